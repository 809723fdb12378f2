// The angle display against the standard library's own conversions. Every
// 8 bytes of input are one double; non-finite values are not displayed as
// numbers and are skipped.
//
// Properties, for format_shortest(v) and format_fixed(v, places), places 0..17:
//   - the text is an optional '-', digits, one '.', at least one digit: never
//     an exponent;
//   - format_shortest reads back (from_chars) as v exactly, and no text with
//     fewer decimals does (in fixed notation a large value's integer digits
//     all count, so only the decimals can be short or long);
//   - format_fixed reads back as exactly the value that v correctly rounded
//     to `places` decimals reads as (to_chars fixed with that precision).
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "number_format.h"

namespace {

[[noreturn]] void fail(double value, int places, const std::string& text, const char* what) {
    std::fprintf(stderr, "fuzz_number_display: %a (%.17g), places %d: \"%s\": %s\n", value, value, places, text.c_str(),
                 what);
    std::fflush(stderr);
    std::abort();
}

std::uint64_t bits(double value) {
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

bool plain_decimal(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    std::size_t integer_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++integer_digits;
    if (integer_digits == 0 || i == text.size() || text[i] != '.') return false;
    ++i;
    std::size_t fraction_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++fraction_digits;
    return fraction_digits > 0 && i == text.size();
}

bool read_back(std::string_view text, double& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// Whether a text with one decimal fewer than `text` reads back as `value`:
// only the two neighbours at that precision can be the nearest from either
// side, so both are tried. `text` has two decimals or more.
bool one_decimal_fewer_reads_back(const std::string& text, double value) {
    std::string toward_zero = text.substr(0, text.size() - 1);
    double back = 0.0;
    if (read_back(toward_zero, back) && bits(back) == bits(value)) return true;
    std::string away = toward_zero;
    std::size_t i = away.size();
    for (;;) {
        if (i == 0 || away[i - 1] == '-') {
            away.insert(i, 1, '1');
            break;
        }
        --i;
        if (away[i] == '.') continue;
        if (away[i] != '9') {
            ++away[i];
            break;
        }
        away[i] = '0';
    }
    return read_back(away, back) && bits(back) == bits(value);
}

void check_shortest(double value) {
    const std::string text = kvtrn5::format_shortest(value);
    if (!plain_decimal(text)) fail(value, -1, text, "not a plain decimal with a point");
    double back = 0.0;
    if (!read_back(text, back)) fail(value, -1, text, "does not read back");
    if (bits(back) != bits(value)) fail(value, -1, text, "reads back as another value");

    const std::size_t decimals = text.size() - text.find('.') - 1;
    if (decimals > 1 && one_decimal_fewer_reads_back(text, value)) {
        fail(value, -1, text, "a text with fewer decimals reads back as the value too");
    }
}

void check_fixed(double value, int places) {
    const std::string text = kvtrn5::format_fixed(value, places);
    if (!plain_decimal(text)) fail(value, places, text, "not a plain decimal with a point");
    double back = 0.0;
    if (!read_back(text, back)) fail(value, places, text, "does not read back");

    std::array<char, 400> rounded{};
    const auto result = std::to_chars(rounded.data(), rounded.data() + rounded.size(), value, std::chars_format::fixed,
                                      places);
    if (result.ec != std::errc{}) fail(value, places, text, "reference to_chars failed");
    double expected = 0.0;
    if (!read_back({rounded.data(), static_cast<std::size_t>(result.ptr - rounded.data())}, expected)) {
        fail(value, places, text, "reference text does not read back");
    }
    if (bits(back) != bits(expected)) fail(value, places, text, "not the correctly rounded value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::size_t offset = 0; offset + sizeof(double) <= size; offset += sizeof(double)) {
        double value;
        std::memcpy(&value, data + offset, sizeof value);
        if (!std::isfinite(value)) continue;
        check_shortest(value);
        for (int places = 0; places <= 17; ++places) check_fixed(value, places);
    }
    return 0;
}
