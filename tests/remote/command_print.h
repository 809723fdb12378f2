#pragma once
// Commands in failure messages, field by field (gtest finds PrintTo by the
// type's namespace).
#include <ostream>

#include "scpi_parser.h"

namespace kvtrn5::remote {

inline void PrintTo(const Command& command, std::ostream* os) {
    *os << "{op " << static_cast<int>(command.op) << ", channel " << command.channel << ", text \"" << command.text
        << "\", direction " << command.direction << ", level "
        << (command.level ? static_cast<int>(*command.level) : -1) << ", type "
        << (command.type ? static_cast<int>(*command.type) : -1) << ", high \"" << command.high << "\", on "
        << (command.on ? (*command.on ? "yes" : "no") : "-") << "}";
}

}  // namespace kvtrn5::remote
