#pragma once
// The controller's command and reply format, apart from any transport.
//
// A command is a letter, a channel character and a plain decimal argument,
// written with no terminator. A reply is zero or more data lines closed by the
// line "END\r\n"; a data line carries its data in its first word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvtrn5::wire {

inline constexpr char kWholeController = '0';
inline constexpr std::string_view kEndLine = "END\r\n";
inline constexpr std::string_view kSpeedQuery = "bs0";

// Channel character of a motor index 0..2: '1'..'3'.
char channel_digit(int motor_index);

std::string make_command(char letter, char channel, std::int64_t argument);

// The shape of a command: one lower-case letter, a channel character (a digit,
// or "s" as in the speed query) and a plain decimal argument ("-" when
// negative, no "+", no leading zeros), at most kMaxCommandBytes in all.
inline constexpr std::size_t kMaxCommandBytes = 24;
bool is_command(std::string_view text);

// A move's reply ends when the move does, however long that takes.
bool is_move(std::string_view command);

// The line as text; throws ValueError when a byte lies outside ASCII. When
// only the start of a longer line is at hand, `length` is the whole line's
// and `outside_ascii_beyond` tells whether the rest held such a byte.
std::string_view decode_ascii(std::string_view raw, std::string_view command, std::uint64_t length = 0,
                              bool outside_ascii_beyond = false);

bool is_end_line(std::string_view text);

// The line's first word, or empty when the line holds only white space.
// White space is space, \t \n \v \f \r and the separators 0x1C to 0x1F.
std::string_view reply_token(std::string_view text);

// A whole decimal integer with an optional sign; throws ValueError otherwise.
std::int64_t parse_integer(std::string_view token, std::string_view command);

// What the controller sent, for a message: control and high bytes escaped,
// cut to a short excerpt; `length` is the whole text's length in bytes when
// more of it came than `raw` holds.
std::string excerpt(std::string_view raw, std::uint64_t length = 0);

}  // namespace kvtrn5::wire
