#pragma once

// Output a noisy unit puts on the line, generated as it is sent so that even
// megabytes of it never sit in memory.

#include <cstddef>
#include <string>

namespace kvtrn5::sim {

// Numbered lines "# noise 01234\r\n"; the number runs on across calls.
class NoiseLines {
public:
    static constexpr std::size_t line_size = 15;

    // Appends `count` whole lines.
    void append_lines(std::string& out, std::size_t count);

    // Appends exactly `bytes` bytes of whole lines (0, or at least 2): the
    // last line is cut short or widened with spaces to make the total exact.
    void append_bytes(std::string& out, std::size_t bytes);

private:
    void append_line(std::string& out, std::size_t size);

    unsigned number_ = 0;
};

// Appends `bytes` bytes of one overlong line: '~' throughout, with its CR LF
// at the end of the last piece.
void append_long_line_piece(std::string& out, std::size_t bytes, bool last);

}  // namespace kvtrn5::sim
