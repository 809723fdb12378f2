/*
 * Checks how a remote error is built and written out as the answer to SYST:ERR?. make_error pairs
 * a code's standard text with a printable, bounded form of the offending input, and format_error
 * joins code, text and detail into one quoted line. The last test takes the whole path, from
 * parse_line on binary input to the finished line.
 */
#include "scpi_error.h"

#include <gtest/gtest.h>

#include <string>

#include "scpi_parser.h"
#include "scpi_string.h"

namespace kvtrn5::remote {
namespace {

using namespace std::string_literals;

TEST(StandardText, KnownCodesAndClasses) {
    const std::pair<int, std::string_view> cases[] = {
        {0, "No error"},
        {-100, "Command error"},
        {-101, "Invalid character"},
        {-104, "Data type error"},
        {-108, "Parameter not allowed"},
        {-109, "Missing parameter"},
        {-113, "Undefined header"},
        {-114, "Header suffix out of range"},
        {-200, "Execution error"},
        {-221, "Settings conflict"},
        {-222, "Data out of range"},
        {-224, "Illegal parameter value"},
        {-350, "Queue overflow"},
        {-363, "Input buffer overrun"},
        {-410, "Query INTERRUPTED"},
        // Codes without a text of their own take their class's.
        {-150, "Command error"},
        {-241, "Execution error"},
        {-420, "Query error"},
        {-310, "Device-specific error"},
        {7, "Device-specific error"},
    };
    // The code is added to the message so that a failure tells which row it was.
    for (const auto& [code, text] : cases) EXPECT_EQ(standard_text(code), text) << code;
}

// Without a detail the semicolon is left out too. Quotes inside the detail are doubled, so a
// detail ending in a quote closes with three.
TEST(FormatError, CodeTextAndDetail) {
    EXPECT_EQ(format_error(make_error(0)), "0,\"No error\"");
    EXPECT_EQ(format_error(make_error(-113, "MOT9X")), "-113,\"Undefined header;MOT9X\"");
    EXPECT_EQ(format_error(make_error(-104, "\"30\"")), "-104,\"Data type error;\"\"30\"\"\"");
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A detail of up to 100 characters is kept whole; a longer one gets at most 97 and three dots. An
// escape takes four characters, so after "ab" 23 of them reach 94 and a 24th would pass 97. The s
// suffix keeps the leading NUL in its row.
TEST(MakeError, DetailIsPrintableAndBounded) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {std::string(100, 'x'), std::string(100, 'x')},
        {std::string(101, 'x'), std::string(97, 'x') + "..."},
        {"\0\t\x7F\xFF"s, "\\x00\\x09\\x7F\\xFF"},
        // Twenty-five escapes fill the 100 characters; with a twenty-sixth the
        // cut falls between escapes, never inside one.
        {std::string(25, '\x01'), repeat("\\x01", 25)},
        {std::string(26, '\x01'), repeat("\\x01", 24) + "..."},
        {"ab" + std::string(30, '\x02'), "ab" + repeat("\\x02", 23) + "..."},
        {std::string(99, 'x') + "\x01", std::string(97, 'x') + "..."},
    };
    for (const auto& [offending, detail] : cases) {
        const ScpiError error = make_error(-101, offending);
        EXPECT_EQ(error.detail, detail);
        EXPECT_EQ(error.text, "Invalid character");
    }
}

// Single quotes stay as they are, because only the double quote ends the string.
TEST(QuotedString, DoublesQuotesInside) {
    EXPECT_EQ(quoted_string(""), "\"\"");
    EXPECT_EQ(quoted_string("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(quoted_string("it's"), "\"it's\"");
}

// The detail an error from a line carries goes into SYSTem:ERRor? as is.
TEST(FormatError, OfALineWithBinaryBytesIsOnePrintableLine) {
    const ParsedLine parsed = parse_line("SYST:CONN \"" + std::string(200, '\xFF') + "\"");
    // Stops the test here if there is no error, since the next line dereferences it.
    ASSERT_TRUE(parsed.error);
    const std::string formatted = format_error(*parsed.error);
    // This limit covers code, text and quotes as well, so the detail must stay well below its own
    // 100 characters.
    EXPECT_LE(formatted.size(), 100u) << formatted;
    for (char c : formatted) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << formatted;
}

}  // namespace
}  // namespace kvtrn5::remote
