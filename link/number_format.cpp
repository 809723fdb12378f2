/*
 * Turns doubles into decimal text through a stack buffer; fixed-place rounding goes to text and
 * back to a double, so both public functions end in the same shortest form.
 */
#include "number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace kvtrn5 {
namespace {

// Enough for any double in fixed notation (309 integer digits) with its decimals.
using Buffer = std::array<char, 400>;

// The view points into the caller's buffer, so it must not outlive it; negative places selects the
// shortest digits.
std::string_view to_text(Buffer& buffer, double value, int places = -1) {
    const auto result = places < 0
                            ? std::to_chars(buffer.begin(), buffer.end(), value, std::chars_format::fixed)
                            : std::to_chars(buffer.begin(), buffer.end(), value, std::chars_format::fixed, places);
    // A sign, 309 digits and the point leave room for 89 decimals; beyond that the largest values
    // throw.
    if (result.ec != std::errc{}) throw std::logic_error("number display buffer too small");
    return {buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())};
}

}  // namespace

std::string format_shortest(double value) {
    Buffer buffer;
    std::string text{to_text(buffer, value)};
    // Infinities and NaN stay bare words.
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::string format_fixed(double value, int places) {
    if (!std::isfinite(value)) return format_shortest(value);
    Buffer buffer;
    const std::string_view rounded_text = to_text(buffer, value, places);
    double rounded = 0.0;
    // Reading back drops padding zeros: 29.9958 at 2 places becomes "30.00", then 30, then "30.0".
    std::from_chars(rounded_text.data(), rounded_text.data() + rounded_text.size(), rounded);
    return format_shortest(rounded);
}

}  // namespace kvtrn5
