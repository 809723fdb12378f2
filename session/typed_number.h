#pragma once
// Numbers the operator types into the position and move entries.
#include <optional>
#include <string_view>

namespace kvtrn5 {

// Reads "12", " -12.5 ", "5.", ".5", "1e2" the same in every locale: optional
// white space, an optional sign, digits with at most one point among them, an
// optional exponent, optional white space. Anything else, a comma, infinity,
// not-a-number, digit groups and numbers too large for a double included,
// gives nothing.
std::optional<double> read_typed_number(std::string_view text);

}  // namespace kvtrn5
