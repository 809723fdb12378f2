#pragma once
// SCPI error and event numbers with their standard texts, and the form
// SYSTem:ERRor? gives them in.
#include <cstddef>
#include <string>
#include <string_view>

namespace kvtrn5::remote {

namespace error_code {
inline constexpr int no_error = 0;
inline constexpr int command_error = -100;
inline constexpr int invalid_character = -101;
inline constexpr int syntax_error = -102;
inline constexpr int invalid_separator = -103;
inline constexpr int data_type_error = -104;
inline constexpr int parameter_not_allowed = -108;
inline constexpr int missing_parameter = -109;
inline constexpr int undefined_header = -113;
inline constexpr int header_suffix_out_of_range = -114;
inline constexpr int execution_error = -200;
inline constexpr int settings_conflict = -221;
inline constexpr int data_out_of_range = -222;
inline constexpr int illegal_parameter_value = -224;
inline constexpr int mass_storage_error = -250;  // the settings could not be kept
inline constexpr int queue_overflow = -350;
inline constexpr int input_buffer_overrun = -363;
inline constexpr int query_interrupted = -410;
}  // namespace error_code

// Longest detail an error carries, in characters: room for the program's own
// longest refusal line (a move outside a channel's limits, 99 characters),
// well within SCPI's 255 for a whole error string.
inline constexpr std::size_t max_detail_length = 100;

struct ScpiError {
    int code = error_code::no_error;
    std::string_view text;  // the standard text of the code
    std::string detail;     // what was wrong, printable ASCII, at most max_detail_length characters

    friend bool operator==(const ScpiError&, const ScpiError&) = default;
};

// The standard text of a code; codes without one of their own get the text of
// their class ("Command error" for -1xx, ...).
std::string_view standard_text(int code);

// An error with its standard text and `offending` (input, or a message) as
// the detail: bytes outside printable ASCII shown as \xHH, cut to
// max_detail_length characters with "..." at the end when longer.
ScpiError make_error(int code, std::string_view offending = {});

// `-113,"Undefined header;MOT9X"`: the detail after ';' when there is one,
// quotes inside doubled.
std::string format_error(const ScpiError& error);

}  // namespace kvtrn5::remote
