/*
 * Limits refusal messages with a flag for the running spell and a count of refusals not yet told.
 */
#include "refusal_tally.h"

namespace kvtrn5::remote {

bool RefusalTally::refuse() {
    if (in_spell_) {
        ++untold_;
        return false;
    }
    in_spell_ = true;
    return true;
}

std::optional<std::string> RefusalTally::end_period() {
    // A spell whose single refusal was already told ends here, at its first period's end.
    if (untold_ == 0) {
        in_spell_ = false;
        return std::nullopt;
    }
    const std::string line = "... and " + with_thousands(untold_) + " more refused in the last minute";
    untold_ = 0;
    return line;
}

std::string with_thousands(std::size_t count) {
    std::string digits = std::to_string(count);
    // Works from the right, so earlier insertions do not shift later positions: 1234567 gets
    // commas at 4, then at 1.
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

}  // namespace kvtrn5::remote
