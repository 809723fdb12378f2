// The reply and command format, checked directly: cheaper than going through
// a Motor, and a wrong token here would be misread everywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "link_errors.h"
#include "wire_protocol.h"

namespace kvtrn5::wire {
namespace {

using namespace std::string_literals;

struct TokenCase {
    std::string line;
    std::string token;
};

TEST(ReplyToken, TakesFirstWordAfterLeadingWhiteSpace) {
    const TokenCase cases[] = {
        {"3148\r\n", "3148"},
        {"-12", "-12"},
        {"  42 rest\r\n", "42"},
        {"\t\v\f\r7\n", "7"},
        {"\x1C\x1D\x1E\x1Fword\x1Ctail", "word"},
        {"abc\x1F"
         "def",
         "abc"},
        {"KV-TRN5 v1.0\r\n", "KV-TRN5"},
        // Control bytes other than the white space ones belong to the word.
        {"a\x01z b", "a\x01z"},
        {"\x1B[0m x", "\x1B[0m"},
        {"x\x7F y", "x\x7F"},
        {"ab\0cd ef"s, "ab\0cd"s},
        {"\0 9"s, "\0"s},
        {"END\n", "END"},
        {" END\r\n", "END"},
        // Nothing but white space carries no token.
        {"", ""},
        {"\r\n", ""},
        {" \t\n\v\f\r\x1C\x1D\x1E\x1F", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(reply_token(c.line), c.token);
    }
}

TEST(EndLine, OnlyTheExactClosingLineEndsAReply) {
    const struct {
        std::string line;
        bool ends;
    } cases[] = {
        {"END\r\n", true}, {"END\n", false},       {" END\r\n", false}, {"end\r\n", false}, {"END", false},
        {"EN", false},     {"END\r\n\r\n", false}, {"END \r\n", false}, {"D\r\n", false},   {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(is_end_line(c.line), c.ends);
    }
}

TEST(ParseInteger, AcceptsWholeDecimalsWithOptionalSign) {
    const struct {
        std::string token;
        std::int64_t value;
    } cases[] = {
        {"0", 0},
        {"3148", 3148},
        {"-12", -12},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(parse_integer(c.token, "b10"), c.value);
    }
}

TEST(ParseInteger, RejectsAnythingElseAsValueError) {
    const std::string cases[] = {
        "",
        "+",
        "-",
        "12a",
        "a12",
        "1.5",
        "1e3",
        "0x10",
        "+-5",
        "-+5",
        "++5",
        "--5",
        " 5",
        "5 ",
        "1,000",
        "END",
        "\x00"s,
        "9223372036854775808",
        "-9223372036854775809",
        "99999999999999999999999",
    };
    for (const auto& token : cases) {
        SCOPED_TRACE(testing::PrintToString(token));
        EXPECT_THROW(parse_integer(token, "b10"), ValueError);
    }
}

TEST(ParseInteger, ErrorNamesCommandAndToken) {
    try {
        parse_integer("12a", "b20");
        FAIL() << "no ValueError";
    } catch (const ValueError& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find("b20"), std::string::npos) << what;
        EXPECT_NE(what.find("12a"), std::string::npos) << what;
    }
}

TEST(DecodeAscii, PassesEverySevenBitByte) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
    EXPECT_EQ(decode_ascii(all, "b10"), all);
}

TEST(DecodeAscii, RejectsAnyByteFromHexEighty) {
    const std::string cases[] = {"\x80", "12\xFF\r\n", "\xC3\xA9", "END\r\n\x80", "\xBF"};
    for (const auto& raw : cases) {
        SCOPED_TRACE(testing::PrintToString(raw));
        EXPECT_THROW(decode_ascii(raw, "b10"), ValueError);
    }
}

TEST(MakeCommand, LetterChannelAndPlainDecimal) {
    const struct {
        char letter;
        char channel;
        std::int64_t argument;
        std::string command;
    } cases[] = {
        {'a', '1', 3148, "a13148"},
        {'a', '1', -3148, "a1-3148"},
        {'a', '1', 0, "a10"},
        {'b', '2', 0, "b20"},
        {'c', '1', -1, "c1-1"},
        {'c', '3', 0, "c30"},
        {'d', '0', 150, "d0150"},
        {'d', '0', 80, "d080"},
        {'e', '0', 0, "e00"},
        {'f', '0', 0, "f00"},
        {'z', '0', 0, "z00"},
        {'a', '3', 75562, "a375562"},
        {'a', '2', std::numeric_limits<std::int64_t>::min(), "a2-9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(make_command(c.letter, c.channel, c.argument), c.command);
    }
}

TEST(IsCommand, TakesALetterAChannelCharacterAndAPlainDecimal) {
    const struct {
        std::string_view text;
        bool command;
    } cases[] = {
        {"b10", true},
        {"bs0", true},
        {"a1-3148", true},
        {"d0150", true},
        {"z00", true},
        {"a3-2147483648", true},
        {"", false},
        {"b1", false},
        {"B10", false},
        {"b 10", false},
        {"bx0", false},
        {"b1+1", false},
        {"b1-0", false},
        {"b1-", false},
        {"b101", false},
        {"b110", true},
        {"b10\r", false},
        {"b10\n", false},
        {"a1012", false},
        {"a1-012", false},
        {"a10x", false},
        {"END", false},
        {"b1 0", false},
        {"\xb0"
         "10",
         false},
        {"a1123456789012345678901234", false},  // longer than any argument a counter takes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(wire::is_command(c.text), c.command);
    }
    // Every command the link makes is one.
    for (const std::int64_t argument : {0LL, 1LL, -1LL, 150LL, 2147483647LL, -2147483648LL}) {
        EXPECT_TRUE(wire::is_command(wire::make_command('a', '1', argument))) << argument;
    }
}

TEST(ChannelDigit, MapsIndexToDigitAndRefusesOthers) {
    EXPECT_EQ(channel_digit(0), '1');
    EXPECT_EQ(channel_digit(1), '2');
    EXPECT_EQ(channel_digit(2), '3');
    for (int bad : {-1, 3, 10}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(channel_digit(bad), std::out_of_range);
    }
}

}  // namespace
}  // namespace kvtrn5::wire
