#pragma once
// How the program writes angles: the shortest decimal text that reads back as
// the value, with at least one digit after the point and never an exponent.
#include <string>

namespace kvtrn5 {

// The value unrounded: 29.99580744749781, 0.0, -12.5.
std::string format_shortest(double value);

// The value correctly rounded to `places` decimals, then written shortest:
// 29.99580744749781 gives "29.996" at 3 places and "30.0" at 2.
std::string format_fixed(double value, int places);

}  // namespace kvtrn5
