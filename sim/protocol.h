#pragma once

// Byte-level reading of the controller's command stream. The line has no
// terminator, so a command only ends when the next command letter arrives or
// when the line has been quiet for a while; CommandParser implements the
// first rule and leaves the second (a clock matter) to its owner via flush().

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kvtrn5::sim {

using Clock = std::chrono::steady_clock;

// One unit of input as the controller sees it: either a syntactically complete
// command (letter, channel character, signed decimal argument) or a run of
// bytes that cannot be one.
struct Token {
    std::string text;             // raw bytes as received
    Clock::time_point arrival;    // when the first byte came in
    Clock::time_point last_byte;  // when the last byte came in
    bool well_formed = false;
    char letter = 0;
    char channel = 0;
    long long argument = 0;
    std::string problem;  // why it is not well formed, for the ERR line
};

class CommandParser {
public:
    void feed(char byte, Clock::time_point now);
    void feed(std::string_view bytes, Clock::time_point now);
    // As above, for bytes that were seen waiting at first_seen but could only
    // be read now; a command begun by the first of them dates from then.
    void feed(std::string_view bytes, Clock::time_point now, Clock::time_point first_seen);

    // Ends the command in progress; the owner calls this once the line has
    // gone quiet.
    void flush();

    std::optional<Token> take();

    bool has_partial() const { return state_ != State::Idle; }
    bool has_complete() const { return !complete_.empty(); }
    // Anything at all beyond what has been taken: used to spot a client that
    // sent its next command before the previous reply was finished.
    bool has_pending() const { return has_partial() || has_complete(); }
    Clock::time_point last_byte() const { return last_byte_; }

private:
    enum class State { Idle, HaveLetter, HaveChannel, InArgument, Junk };

    void start(char byte, Clock::time_point now);
    void append(char byte, Clock::time_point now);
    void finish();

    State state_ = State::Idle;
    Token partial_;
    std::string digits_;
    bool negative_ = false;
    Clock::time_point last_byte_{};
    std::optional<Clock::time_point> first_seen_;
    std::deque<Token> complete_;
};

bool is_command_letter(char c);

// What a token asks the controller to do.
enum class Kind { Error, Greeting, Move, Position, Speed, Run, SetPulse, Store, Zero };

struct Request {
    Kind kind = Kind::Error;
    int index = 0;      // channel index 0..2, for channel commands
    long long arg = 0;  // the argument as sent
    std::string shown;  // the command as an ERR line quotes it: 'a1x'
    std::string error;  // the ERR line, for Kind::Error
};

// The pulse timer register is 16 bits wide.
inline constexpr long long max_pulse_duration = 65535;  // us

// Reads a token as the controller does: a known command with an argument it
// takes, or the ERR line that answers it.
Request classify(const Token& tok);

// Printable form of wire bytes: CR, LF, backslash and anything outside
// printable ASCII are shown as escapes, so transcripts stay one line each.
std::string escape(std::string_view bytes);

}  // namespace kvtrn5::sim
