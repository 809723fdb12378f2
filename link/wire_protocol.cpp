/*
 * Builds and checks commands, and takes reply lines apart. A received line goes through
 * decode_ascii(), then is_end_line() or reply_token(), and a token that should be a number through
 * parse_integer(). The first and third return views into the caller's bytes, which must outlive
 * them. Errors quote the reply through excerpt(), so raw control bytes do not reach a message.
 */
#include "wire_protocol.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "link_errors.h"

namespace kvtrn5::wire {
namespace {

bool is_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

// Enough to recognise a reply in a message, short enough to keep a log line.
constexpr std::size_t kExcerptBytes = 40;

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

char channel_digit(int motor_index) {
    if (motor_index < 0 || motor_index > 2) {
        throw std::out_of_range("motor index " + std::to_string(motor_index) + " is not 0, 1 or 2");
    }
    return static_cast<char>('1' + motor_index);
}

// The braces make a string of the two characters. The longest 64-bit argument has 20 characters,
// so a command has at most 22, within kMaxCommandBytes. For example 'a', '1' and -50 give "a1-50".
std::string make_command(char letter, char channel, std::int64_t argument) {
    std::string command{letter, channel};
    command += std::to_string(argument);
    return command;
}

bool is_command(std::string_view text) {
    if (text.size() < 3 || text.size() > kMaxCommandBytes) return false;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text[0] < 'a' || text[0] > 'z') return false;
    if (!is_digit(text[1]) && text[1] != 's') return false;
    std::string_view argument = text.substr(2);
    if (argument.front() == '-') {
        argument.remove_prefix(1);
        // Zero has one spelling: "a10" passes, "a1-0" does not.
        if (argument.empty() || argument == "0") return false;
    }
    if (argument.empty() || (argument.size() > 1 && argument.front() == '0')) return false;
    for (const char c : argument) {
        if (!is_digit(c)) return false;
    }
    return true;
}

bool is_move(std::string_view command) { return !command.empty() && command.front() == 'a'; }

std::string excerpt(std::string_view raw, std::uint64_t length) {
    // With the default length of 0 the size of `raw` counts. A line of 300 bytes of which 256 were
    // kept shows its first 40 and "... (300 bytes)".
    length = std::max<std::uint64_t>(length, raw.size());
    if (length <= kExcerptBytes) return printable(raw);
    return printable(raw.substr(0, kExcerptBytes)) + "... (" + std::to_string(length) + " bytes)";
}

std::string_view decode_ascii(std::string_view raw, std::string_view command, std::uint64_t length,
                              bool outside_ascii_beyond) {
    bool outside_ascii = outside_ascii_beyond;
    for (unsigned char c : raw) outside_ascii = outside_ascii || c >= 0x80;
    if (outside_ascii) {
        throw ValueError("reply to \"" + std::string(command) + "\" holds a byte outside ASCII: \"" +
                         excerpt(raw, length) + "\"");
    }
    return raw;
}

bool is_end_line(std::string_view text) { return text == kEndLine; }

// For "  12 ok\r\n" this is "12". The result stays a view into `text`, which lets ReplyReader
// compare the two ends to detect a truncated token.
std::string_view reply_token(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size() && is_white(static_cast<unsigned char>(text[begin]))) ++begin;
    std::size_t end = begin;
    while (end < text.size() && !is_white(static_cast<unsigned char>(text[end]))) ++end;
    return text.substr(begin, end - begin);
}

std::int64_t parse_integer(std::string_view token, std::string_view command) {
    std::string_view digits = token;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // std::from_chars takes "-" but no "+", so the plus is removed above; without this check "+-5"
    // would then pass as -5.
    const bool signed_twice = !digits.empty() && digits.front() == '-' && token.front() == '+';
    // Trailing characters ("12a") and numbers beyond 64 bits are refused too.
    if (digits.empty() || error != std::errc{} || end != last || signed_twice) {
        throw ValueError("reply to \"" + std::string(command) + "\" is not a whole number: \"" + excerpt(token) + "\"");
    }
    return value;
}

}  // namespace kvtrn5::wire
