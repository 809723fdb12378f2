#pragma once
// Turns the reads of one reply into its tokens by the controller's read
// rules, keeping memory bounded whatever the controller sends: at most
// kMaxTokens tokens of at most LineRead::kKeptBytes bytes each.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link_errors.h"
#include "serial_port.h"

namespace kvtrn5 {

class ReplyReader {
public:
    static constexpr std::size_t kMaxTokens = 256;
    static constexpr std::size_t kTracedLines = 16;

    // With `traced`, excerpts of the first lines are kept for a trace.
    explicit ReplyReader(std::string command, bool traced = false);

    // Takes one read of the line; true when it was the closing "END".
    bool take(const LineRead& read);

    const std::string& command() const { return command_; }
    std::vector<std::string>& tokens() { return tokens_; }
    // A data line came in pieces, broken off by the read time-out.
    bool cut() const { return cut_; }
    // A token ran past what a read keeps of its line.
    bool token_truncated() const { return token_truncated_; }
    // Throws the ValueError of the first line that could not be decoded.
    void throw_if_unreadable() const;
    // One line on what was read but not kept, or nothing when all was kept.
    std::optional<std::string> overflow_report() const;
    // Excerpts of the first lines, for a trace of the exchange.
    const std::vector<std::string>& traced_lines() const { return traced_lines_; }
    std::uint64_t lines() const { return lines_; }
    // The pieces read since the last whole line: the start of a line the
    // controller had not finished when the reading stopped.
    const LineRead& unfinished() const { return unfinished_; }

private:
    void trace(const LineRead& read);

    std::string command_;
    bool traced_;
    std::vector<std::string> tokens_;
    std::vector<std::string> traced_lines_;
    LineRead unfinished_;
    std::optional<ValueError> unreadable_;
    std::uint64_t lines_ = 0;           // non-empty reads taken
    std::uint64_t dropped_tokens_ = 0;  // tokens beyond kMaxTokens
    std::uint64_t dropped_bytes_ = 0;   // bytes of over-long lines beyond what a read keeps
    bool cut_ = false;
    bool token_truncated_ = false;
};

}  // namespace kvtrn5
