/*
 * Feeds byte streams to a CommandParser and checks how it cuts them into tokens, which tokens
 * count as well-formed commands and what arrival time they carry. Each test follows the same path:
 * feed bytes with a time, flush to close whatever is still open, then take tokens until none is
 * left. The table tests run one stream per row, while the single tests look at state between feeds
 * and at the optional third argument of feed. The last part checks escape, which makes control and
 * high bytes readable.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "protocol.h"

namespace kvtrn5::sim {
namespace {

// The letter, channel and argument are compared only when well_formed is true, so the zeros in
// malformed rows are not expectations.
struct Expected {
    std::string text;
    bool well_formed;
    char letter;
    char channel;
    long long argument;
};

struct ParseCase {
    std::string name;
    std::string input;
    std::vector<Expected> tokens;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserTest, SplitsStreamIntoTokens) {
    const auto& c = GetParam();
    CommandParser p;
    // Byte by byte, as the line delivers them; quiet at the end.
    for (char b : c.input) p.feed(b, Clock::now());
    // An argument has no end mark of its own: after "a13148" another digit could still follow, so
    // the last command comes out only once flush closes it.
    p.flush();
    std::vector<Token> got;
    while (auto t = p.take()) got.push_back(*t);
    // Must stop the test on a mismatch, because the loop below indexes c.tokens by the position in
    // got.
    ASSERT_EQ(got.size(), c.tokens.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].text, c.tokens[i].text);
        EXPECT_EQ(got[i].well_formed, c.tokens[i].well_formed);
        if (c.tokens[i].well_formed) {
            EXPECT_EQ(got[i].letter, c.tokens[i].letter);
            EXPECT_EQ(got[i].channel, c.tokens[i].channel);
            EXPECT_EQ(got[i].argument, c.tokens[i].argument);
        } else {
            // A malformed token has to say what is wrong, but the wording is left open.
            EXPECT_FALSE(got[i].problem.empty());
        }
    }
    EXPECT_FALSE(p.has_pending());
}

// The second character is the channel and stays a character, so "a13148" is channel '1' with
// argument 3148, and "bs0" has channel 's'. The 19 digits in HugeArgument would still fit a 64-bit
// integer, yet the row expects a malformed token.
INSTANTIATE_TEST_SUITE_P(
    Streams, ParserTest,
    ::testing::Values(ParseCase{"Move", "a13148", {{"a13148", true, 'a', '1', 3148}}},
                      ParseCase{"NegativeMove", "a1-3148", {{"a1-3148", true, 'a', '1', -3148}}},
                      ParseCase{"SpeedQueryLetterInChannelPlace", "bs0", {{"bs0", true, 'b', 's', 0}}},
                      ParseCase{"NextLetterEndsCommand",
                                "b10c1-1z00",
                                {{"b10", true, 'b', '1', 0}, {"c1-1", true, 'c', '1', -1}, {"z00", true, 'z', '0', 0}}},
                      ParseCase{"ZeroPaddingIsStillANumber", "d0080", {{"d0080", true, 'd', '0', 80}}},
                      ParseCase{"PlusSign", "a1+5", {{"a1+5", false, 0, 0, 0}}},
                      ParseCase{"NoNumber", "b1", {{"b1", false, 0, 0, 0}}},
                      ParseCase{"SignOnly", "c1-", {{"c1-", false, 0, 0, 0}}},
                      ParseCase{"LetterAlone", "z", {{"z", false, 0, 0, 0}}},
                      ParseCase{"DoubleSign", "a1--5", {{"a1--5", false, 0, 0, 0}}},
                      ParseCase{"Space", "a1 5", {{"a1 5", false, 0, 0, 0}}},
                      // A one-digit command is complete at its digit; what follows is junk of its own.
                      ParseCase{"Terminator", "b10\r\n", {{"b10", true, 'b', '1', 0}, {"\r\n", false, 0, 0, 0}}},
                      ParseCase{"TerminatorAfterLongArgument", "d0150\r\n", {{"d0150\r\n", false, 0, 0, 0}}},
                      ParseCase{"OneDigitCommandsBackToBack",
                                "b10c1-1e00",
                                {{"b10", true, 'b', '1', 0}, {"c1-1", true, 'c', '1', -1}, {"e00", true, 'e', '0', 0}}},
                      ParseCase{"JunkBeforeCommand", "\r\nz00", {{"\r\n", false, 0, 0, 0}, {"z00", true, 'z', '0', 0}}},
                      ParseCase{"NonAsciiByte", "\xB0", {{"\xB0", false, 0, 0, 0}}},
                      ParseCase{"HugeArgument", "a11234567890123456789", {{"a11234567890123456789", false, 0, 0, 0}}},
                      ParseCase{"Empty", "", {}}),
    [](const auto& info) { return info.param.name; });

TEST(ParserTest, CommandStaysOpenUntilNextLetterOrFlush) {
    CommandParser p;
    // Already a valid command with argument 3, but the next feed turns it into 3148, so it must
    // not be handed out yet.
    p.feed("a13", Clock::now());
    EXPECT_FALSE(p.take());
    EXPECT_TRUE(p.has_partial());
    p.feed("148", Clock::now());
    EXPECT_FALSE(p.take());
    p.flush();
    const auto t = p.take();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->argument, 3148);
}

TEST(ParserTest, BytesLeftWaitingKeepTheirArrival) {
    const auto seen = Clock::now();
    const auto read = seen + std::chrono::seconds(5);
    CommandParser p;
    // The second argument is when the bytes were read, the third when they were first seen
    // waiting.
    p.feed("b10z00", read, seen);
    p.flush();
    const auto first = p.take();
    const auto second = p.take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->arrival, seen);
    EXPECT_EQ(second->arrival, read);
}

TEST(ParserTest, WaitingBytesContinuingACommandDoNotRedateIt) {
    const auto start = Clock::now();
    CommandParser p;
    p.feed("b1", start);
    // The "0" completes the command opened at start, which keeps its date. "z00" begins within
    // this feed and gets the read time, two seconds after start, not the waiting time of one
    // second.
    p.feed("0z00", start + std::chrono::seconds(2), start + std::chrono::seconds(1));
    p.flush();
    const auto first = p.take();
    const auto second = p.take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->arrival, start);
    EXPECT_EQ(second->arrival, start + std::chrono::seconds(2));
}

struct EscapeCase {
    std::string raw;
    std::string shown;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << escape(c.raw); }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ShowsControlAndHighBytes) { EXPECT_EQ(escape(GetParam().raw), GetParam().shown); }

// "31\xB0" and "48" are joined at run time because a hex escape would swallow the digits after it.
// The zero byte needs an explicit length, as a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(Bytes, EscapeTest,
                         ::testing::Values(EscapeCase{"END\r\n", "END\\r\\n"},
                                           EscapeCase{std::string("31\xB0") + "48", "31\\xB048"},
                                           EscapeCase{"a\\b", "a\\\\b"}, EscapeCase{std::string("\0", 1), "\\x00"}));

}  // namespace
}  // namespace kvtrn5::sim
