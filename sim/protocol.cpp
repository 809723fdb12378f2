#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

namespace kvtrn5::sim {

namespace {

// More digits than this cannot be a step count the controller's counters hold,
// and refusing them here keeps the conversion free of overflow.
constexpr std::size_t max_argument_digits = 18;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Queries, runs, save, clear and the greeting take a single digit ("b10",
// "c1-1", "e00"): they are complete with it, without waiting for the line to
// go quiet. Moves and the speed take numbers of any length.
bool takes_one_digit(char letter) {
    return letter == 'b' || letter == 'c' || letter == 'e' || letter == 'f' || letter == 'z';
}

}  // namespace

bool is_command_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void CommandParser::feed(std::string_view bytes, Clock::time_point now) {
    for (char b : bytes) feed(b, now);
}

void CommandParser::feed(std::string_view bytes, Clock::time_point now, Clock::time_point first_seen) {
    if (bytes.empty()) return;
    // Only the first byte can be dated back; it may also just continue a
    // command already in progress, which keeps its own date.
    first_seen_ = first_seen;
    feed(bytes.front(), now);
    first_seen_.reset();
    feed(bytes.substr(1), now);
}

void CommandParser::feed(char byte, Clock::time_point now) {
    last_byte_ = now;
    switch (state_) {
        case State::Idle: start(byte, now); return;
        case State::HaveLetter:
            // The channel place takes any byte, letters included: the speed query
            // puts an 's' there.
            append(byte, now);
            partial_.channel = byte;
            state_ = State::HaveChannel;
            return;
        case State::HaveChannel:
        case State::InArgument:
            if (is_command_letter(byte)) {
                finish();
                start(byte, now);
                return;
            }
            append(byte, now);
            if (is_digit(byte)) {
                digits_ += byte;
                state_ = State::InArgument;
                if (takes_one_digit(partial_.letter)) finish();
            } else if (byte == '-' && state_ == State::HaveChannel && !negative_) {
                negative_ = true;
            } else {
                partial_.problem = "malformed input";
                state_ = State::Junk;
            }
            return;
        case State::Junk:
            if (is_command_letter(byte)) {
                finish();
                start(byte, now);
                return;
            }
            append(byte, now);
            return;
    }
}

void CommandParser::append(char byte, Clock::time_point now) {
    partial_.text += byte;
    partial_.last_byte = now;
}

void CommandParser::start(char byte, Clock::time_point now) {
    partial_ = Token{};
    partial_.arrival = first_seen_.value_or(now);
    partial_.last_byte = now;
    first_seen_.reset();
    partial_.text = std::string(1, byte);
    digits_.clear();
    negative_ = false;
    if (is_command_letter(byte)) {
        partial_.letter = byte;
        state_ = State::HaveLetter;
    } else {
        partial_.problem = "malformed input";
        state_ = State::Junk;
    }
}

void CommandParser::flush() {
    if (state_ != State::Idle) finish();
}

void CommandParser::finish() {
    Token t = std::move(partial_);
    if (state_ == State::InArgument) {
        if (digits_.size() > max_argument_digits) {
            t.problem = "argument out of range";
        } else {
            long long v = 0;
            for (char d : digits_) v = v * 10 + (d - '0');
            t.argument = negative_ ? -v : v;
            t.well_formed = true;
        }
    } else if (t.problem.empty()) {
        t.problem = "malformed input";
    }
    complete_.push_back(std::move(t));
    partial_ = Token{};
    state_ = State::Idle;
}

std::optional<Token> CommandParser::take() {
    if (complete_.empty()) return std::nullopt;
    Token t = std::move(complete_.front());
    complete_.pop_front();
    return t;
}

namespace {

// The controller's commands, one row each. Channel '0' is the whole
// controller, 'n' any of the channels 1..3, 's' the speed query's 's'.
struct CommandRow {
    char letter;
    char channel;
    long long min_arg;
    long long max_arg;
    Kind kind;
};

constexpr long long any_arg = std::numeric_limits<long long>::max();

constexpr CommandRow command_rows[] = {
    {'z', '0', 0, 0, Kind::Greeting},                   // z00: who is there
    {'a', 'n', -any_arg, any_arg, Kind::Move},          // a1-3148: the parser takes at most 18 digits
    {'b', 'n', 0, 0, Kind::Position},                   // b10
    {'b', 's', 0, 0, Kind::Speed},                      // bs0: the pulse duration
    {'c', 'n', -1, 1, Kind::Run},                       // c1-1, c10 (stop), c11
    {'d', '0', 1, max_pulse_duration, Kind::SetPulse},  // d0150
    {'e', '0', 0, 0, Kind::Store},                      // e00: into the EEPROM
    {'f', '0', 0, 0, Kind::Zero},                       // f00
};

bool known_letter(char letter) {
    return std::any_of(std::begin(command_rows), std::end(command_rows),
                       [letter](const CommandRow& row) { return row.letter == letter; });
}

const CommandRow* find_command(char letter, char channel) {
    const bool each = channel >= '1' && channel <= '3';
    for (const CommandRow& row : command_rows)
        if (row.letter == letter && (row.channel == channel || (row.channel == 'n' && each))) return &row;
    return nullptr;
}

}  // namespace

Request classify(const Token& tok) {
    Request req;
    req.arg = tok.argument;
    req.index = tok.channel - '1';
    req.shown = "'" + escape(tok.text) + "'";
    // An unknown letter is reported as such even when the rest is garbled:
    // that is the more useful clue to whoever reads the client's log.
    if (tok.letter != 0 && !known_letter(tok.letter)) {
        req.error = "ERR unknown command " + req.shown;
        return req;
    }
    if (!tok.well_formed) {
        req.error = "ERR " + tok.problem + " " + req.shown;
        return req;
    }
    const CommandRow* row = find_command(tok.letter, tok.channel);
    if (!row)
        req.error = "ERR unknown command " + req.shown;
    else if (tok.argument < row->min_arg || tok.argument > row->max_arg)
        req.error = "ERR bad argument " + req.shown;
    else
        req.kind = row->kind;
    return req;
}

std::string escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += ch;
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
                    out += buf;
                }
        }
    }
    return out;
}

}  // namespace kvtrn5::sim
