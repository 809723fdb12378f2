/*
 * Wraps text in double quotes, doubling each quote it finds inside it.
 */
#include "scpi_string.h"

namespace kvtrn5::remote {

std::string quoted_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out += '"';
}

}  // namespace kvtrn5::remote
