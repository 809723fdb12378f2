#pragma once
// A sequence as CSV text, the format docs/sequences.md describes: optional
// setting rows (repeat, end, abort, go-ahead), then a header row naming the
// columns (point, motor1, motor2, motor3, speed, dwell), then one row per
// point; an empty motor cell leaves that channel. Lines starting with '#'
// are comments.
//
// Reading is bounded (kMaxFileBytes, kMaxLineBytes, the sequence's own
// bounds) and every refusal names the line: "line 7: motor2 \"abc\" is not a
// number".
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "sequence.h"

namespace kvtrn5::sequence {

inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLineBytes = 1024;

// The sequence as CSV, every column written, numbers as the shortest text
// that reads back as the same double.
std::string to_csv(const Sequence& sequence);

// Reads a sequence from CSV text. Throws SequenceError, its message starting
// with the line ("line 7: ...") where the fault lies in one.
Sequence from_csv(std::string_view text);

// Writes the file whole or not at all (a temporary file renamed over it).
// Throws SequenceError naming the file and the reason.
void save_sequence(const std::filesystem::path& file, const Sequence& sequence);

// Reads a regular file of at most kMaxFileBytes; anything else (a folder, a
// FIFO, a device) is refused without waiting on it. Throws SequenceError
// naming the file.
Sequence load_sequence(const std::filesystem::path& file);

}  // namespace kvtrn5::sequence
