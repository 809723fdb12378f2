// A client's bytes into lines: the 1 KiB bound counts the line without its
// "\r\n", an over-long line is refused once and dropped up to its newline, and
// a line may come in any number of pieces.
#include "line_splitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvtrn5::remote {
namespace {

constexpr std::size_t kMax = LineSplitter::kMaxLineBytes;
const std::string kOverrun = "<overrun>";

// Every line taken from `pieces`, fed one after another; an over-long line shows as kOverrun.
std::vector<std::string> split(const std::vector<std::string>& pieces) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const std::string& piece : pieces) {
        std::string_view input = piece;
        while (auto line = splitter.next(input)) lines.push_back(line->overrun ? kOverrun : line->text);
        EXPECT_TRUE(input.empty()) << "a piece was not taken whole";
    }
    return lines;
}

std::string bytes(std::size_t count) { return std::string(count, 'A'); }

TEST(LineSplitter, CutsLines) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"one line", {"*IDN?\n"}, {"*IDN?"}},
        {"CR LF", {"*IDN?\r\n"}, {"*IDN?"}},
        {"several in one piece", {"A\nB\r\n\nC\n"}, {"A", "B", "", "C"}},
        {"a line in pieces", {"MOT1:", "MOVE", " 30", "\r", "\n"}, {"MOT1:MOVE 30"}},
        {"no newline yet", {"*IDN?"}, {}},
        {"a CR inside stays", {"A\rB\n"}, {"A\rB"}},
        {"1024 bytes", {bytes(kMax) + "\n"}, {bytes(kMax)}},
        {"1024 bytes and CR LF", {bytes(kMax) + "\r\n"}, {bytes(kMax)}},
        {"1024 bytes, CR and LF apart", {bytes(kMax), "\r", "\n"}, {bytes(kMax)}},
        {"1025 bytes", {bytes(kMax + 1) + "\n", "B\n"}, {kOverrun, "B"}},
        {"1024 bytes, CR, then more", {bytes(kMax) + "\rX\n", "B\n"}, {kOverrun, "B"}},
        {"1025 bytes and CR LF", {bytes(kMax + 1) + "\r\n", "B\n"}, {kOverrun, "B"}},
        {"refused before its newline", {bytes(kMax + 1)}, {kOverrun}},
        {"a megabyte in pieces", {bytes(300000), bytes(300000), bytes(400000) + "\nB\n"}, {kOverrun, "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.pieces), c.lines);
    }
}

// What it holds of a line is bounded, however long the line.
TEST(LineSplitter, StopsAtEachLine) {
    LineSplitter splitter;
    std::string_view input = "A\nB\nC";
    EXPECT_EQ(splitter.next(input)->text, "A");
    EXPECT_EQ(input, "B\nC");
    EXPECT_EQ(splitter.next(input)->text, "B");
    EXPECT_FALSE(splitter.next(input));
    EXPECT_TRUE(input.empty());
    std::string_view rest = "D\n";
    EXPECT_EQ(splitter.next(rest)->text, "CD");
}

}  // namespace
}  // namespace kvtrn5::remote
