#pragma once
// Refused connections, told without filling the log or the disk: the first
// of a spell is told on its own line; those after it are counted and told as
// one line when the period (a minute) ends, and counting goes on while they
// keep coming. A spell ends with a period in which none came.
#include <cstddef>
#include <optional>
#include <string>

namespace kvtrn5::remote {

class RefusalTally {
public:
    // One refusal: true when it is the first of a spell and is to be told;
    // then the caller ends the period a minute later with end_period().
    bool refuse();
    // The period is over: the line telling how many were refused in it
    // untold, when any were ("... and 2,374 more refused in the last minute"),
    // and then another period runs; none when the spell is over.
    std::optional<std::string> end_period();

    bool in_spell() const { return in_spell_; }

private:
    bool in_spell_ = false;
    std::size_t untold_ = 0;
};

// 2374 -> "2,374".
std::string with_thousands(std::size_t count);

}  // namespace kvtrn5::remote
