#include "typed_number.h"

#include <cctype>
#include <charconv>
#include <cstddef>
#include <limits>

namespace kvtrn5 {
namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Checks the shape of a number after its sign; on success tells where the
// first significant digit stands relative to the point, counting the exponent,
// so that an out-of-range result can be told apart as too small or too large.
struct Shape {
    bool valid = false;
    bool all_zero = true;
    long long magnitude = 0;  // power of ten of the leading significant digit
};

Shape check_shape(std::string_view body) {
    Shape shape;
    std::size_t pos = 0;
    long long integer_digits = 0;
    long long leading_fraction_zeros = 0;
    bool seen_point = false;
    bool seen_digit = false;
    for (; pos < body.size(); ++pos) {
        const char c = body[pos];
        if (c == '.' && !seen_point) {
            seen_point = true;
        } else if (is_digit(c)) {
            seen_digit = true;
            if (c != '0') {
                if (shape.all_zero) shape.magnitude = seen_point ? -leading_fraction_zeros - 1 : 0;
                shape.all_zero = false;
            }
            if (!seen_point && !shape.all_zero) ++integer_digits;
            if (seen_point && shape.all_zero) ++leading_fraction_zeros;
        } else {
            break;
        }
    }
    if (!seen_digit) return shape;
    if (!shape.all_zero && integer_digits > 0) shape.magnitude = integer_digits - 1;
    if (pos < body.size()) {
        if (body[pos] != 'e' && body[pos] != 'E') return shape;
        ++pos;
        bool negative = false;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) negative = body[pos++] == '-';
        if (pos == body.size()) return shape;
        long long exponent = 0;
        for (; pos < body.size(); ++pos) {
            if (!is_digit(body[pos])) return shape;
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[pos] - '0');
        }
        shape.magnitude += negative ? -exponent : exponent;
    }
    shape.valid = true;
    return shape;
}

}  // namespace

std::optional<double> read_typed_number(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const Shape shape = check_shape(text);
    if (!shape.valid) return std::nullopt;

    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                              std::chars_format::general);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // As the usual decimal reading does: too small to represent reads as
        // zero, too large as infinity (which no range check lets through).
        value = shape.all_zero || shape.magnitude < 0 ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace kvtrn5
