#pragma once
// A remote client's bytes cut into lines. A line ends at "\n"; a "\r" right
// before it is not part of the line. A line of more than kMaxLineBytes (not
// counting its "\r\n") is refused as soon as it is seen to be too long, and
// the rest of it is dropped up to its newline, so no line is held whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvtrn5::remote {

struct SplitLine {
    std::string text;      // without its "\n" or "\r\n"
    bool overrun = false;  // the line was too long; `text` is empty
};

class LineSplitter {
public:
    static constexpr std::size_t kMaxLineBytes = 1024;

    // Takes bytes from the front of `input` up to the end of the first line
    // or the point where it is seen to be too long, and returns that; none
    // when `input` ran out first (what was taken is kept for the next call).
    std::optional<SplitLine> next(std::string_view& input);

private:
    std::string partial_;      // the line being received
    bool discarding_ = false;  // the rest of an over-long line, up to its newline
};

}  // namespace kvtrn5::remote
