#pragma once
// SCPI's special numbers, as replies write them.
#include <string_view>

namespace kvtrn5::remote {

// "Not a number": the answer for a value that is not known.
inline constexpr std::string_view not_a_number = "9.91E+37";
// Infinity either way: the answer for a bound there is none of.
inline constexpr std::string_view plus_infinity = "9.9E+37";
inline constexpr std::string_view minus_infinity = "-9.9E+37";

}  // namespace kvtrn5::remote
