#pragma once
// Numbers the operator types into the position and move entries.
#include <optional>
#include <string_view>

namespace kvtrn5 {

// Reads "12", " -12.5 ", "5.", ".5", "1e2" the same in every locale: optional
// white space, an optional sign, digits with at most one point among them, an
// optional exponent, optional white space. A number too large for a double
// ("1e400") reads as infinity, one too small as zero. Anything else, a comma,
// the words infinity and not-a-number and digit groups included, gives nothing.
std::optional<double> read_typed_number(std::string_view text);

}  // namespace kvtrn5
