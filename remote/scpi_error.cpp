/*
 * Turns an error number and the offending input into the text a client reads. make_error pairs the
 * code's standard text with a detail already escaped and cut, and format_error joins and quotes
 * the two. The standard texts are views of string literals, so they outlive the error that refers
 * to them, while the detail is its own copy of the input.
 */
#include "scpi_error.h"

#include <array>
#include <utility>

#include "scpi_string.h"

namespace kvtrn5::remote {
namespace {

using namespace error_code;

// One entry more than the written size does not compile; one fewer leaves a zero code with an
// empty text at the end, hidden because no_error is found first.
constexpr std::array<std::pair<int, std::string_view>, 18> standard_texts{{
    {no_error, "No error"},
    {command_error, "Command error"},
    {invalid_character, "Invalid character"},
    {syntax_error, "Syntax error"},
    {invalid_separator, "Invalid separator"},
    {data_type_error, "Data type error"},
    {parameter_not_allowed, "Parameter not allowed"},
    {missing_parameter, "Missing parameter"},
    {undefined_header, "Undefined header"},
    {header_suffix_out_of_range, "Header suffix out of range"},
    {execution_error, "Execution error"},
    {settings_conflict, "Settings conflict"},
    {data_out_of_range, "Data out of range"},
    {illegal_parameter_value, "Illegal parameter value"},
    {mass_storage_error, "Mass storage error"},
    {queue_overflow, "Queue overflow"},
    {input_buffer_overrun, "Input buffer overrun"},
    {query_interrupted, "Query INTERRUPTED"},
}};

constexpr std::string_view ellipsis = "...";

bool is_printable(char c) { return c >= 0x20 && c <= 0x7e; }

std::string printable(char c) {
    if (is_printable(c)) return std::string(1, c);
    constexpr std::string_view hex = "0123456789ABCDEF";
    // Where char is signed, a byte such as 0xE9 is negative and would index outside hex; unsigned,
    // it gives \xE9.
    const auto byte = static_cast<unsigned char>(c);
    return {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
}

// Printable and at most max_detail_length characters; an escape is never cut.
std::string bounded_detail(std::string_view offending) {
    std::string detail;
    std::size_t fits_with_ellipsis = 0;  // length of the longest prefix that leaves room for "..."
    for (char c : offending) {
        const std::string piece = printable(c);
        // With a limit of 100, the prefix may reach 97: 100 plain characters stay whole, 101
        // become 97 and the dots. A four-character escape after 95 would end at 99, so the cut
        // falls back to 95.
        if (detail.size() + piece.size() <= max_detail_length - ellipsis.size())
            fits_with_ellipsis = detail.size() + piece.size();
        if (detail.size() + piece.size() > max_detail_length) {
            detail.resize(fits_with_ellipsis);
            return detail += ellipsis;
        }
        detail += piece;
    }
    return detail;
}

}  // namespace

std::string_view standard_text(int code) {
    for (const auto& [known, text] : standard_texts)
        if (known == code) return text;
    // Reached only by codes not in the table: -151 gets its class's text, while -310 or a positive
    // code falls through to the last line.
    if (code <= -100 && code > -200) return "Command error";
    if (code <= -200 && code > -300) return "Execution error";
    if (code <= -400 && code > -500) return "Query error";
    return "Device-specific error";
}

ScpiError make_error(int code, std::string_view offending) {
    return {code, standard_text(code), bounded_detail(offending)};
}

std::string format_error(const ScpiError& error) {
    std::string message(error.text);
    if (!error.detail.empty()) message += ';' + error.detail;
    // Quoting comes after the cut, so doubled quotes can make the reply longer than
    // max_detail_length allows the detail.
    return std::to_string(error.code) + ',' + quoted_string(message);
}

}  // namespace kvtrn5::remote
