// The entry reader against a grammar written out here on its own, and the C
// library's strtod as the reference for the value:
//
//   number := space* sign? (digits ('.' digits?)? | '.' digits) exponent? space*
//   exponent := ('e' | 'E') sign? digits
//   space := ' ' '\t' '\n' '\v' '\f' '\r'
//
// Properties: read_typed_number accepts exactly the texts of that shape whose
// value does not overflow a double; what it gives is finite and equals, bit
// for bit, what strtod makes of the same text in the "C" locale (underflow to
// zero or to a subnormal included, the sign of zero included).
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "typed_number.h"

namespace {

[[noreturn]] void fail(std::string_view text, const std::string& what) {
    std::fprintf(stderr, "fuzz_typed_number: \"%.*s\": %s\n", static_cast<int>(text.size()), text.data(), what.c_str());
    std::fflush(stderr);
    std::abort();
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The text between the surrounding white space when `text` has the number's
// shape; empty otherwise.
std::string_view number_shape(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    const std::string_view body = text.substr(begin, end - begin);

    std::size_t i = 0;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return {};
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && digit(body[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return {};
    }
    if (i != body.size()) return {};
    return body;
}

std::uint64_t bits(double value) {
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reference must not depend on the environment's locale.
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<double> read = kvtrn5::read_typed_number(text);
    const std::string_view body = number_shape(text);

    if (body.empty()) {
        if (read) fail(text, "accepted although it is not a number");
        return 0;
    }

    const std::string terminated(body);
    char* end = nullptr;
    const double expected = std::strtod(terminated.c_str(), &end);
    if (end != terminated.c_str() + terminated.size()) fail(text, "the reference strtod stopped early");

    if (std::isinf(expected)) {
        // Too large for a double: an infinite angle, of the number's sign.
        if (!read || bits(*read) != bits(expected)) fail(text, "an overflow did not read as the infinity strtod gives");
        return 0;
    }
    if (!read) fail(text, "refused although it is a number within range");
    if (!std::isfinite(*read)) fail(text, "read as a non-finite value");
    if (bits(*read) != bits(expected)) {
        char message[160];
        std::snprintf(message, sizeof message, "read as %a, strtod gives %a", *read, expected);
        fail(text, message);
    }
    return 0;
}
