#pragma once
// The fields of one CSV line, as spreadsheets write them: separated by
// commas, a field in double quotes may hold commas and doubled quotes. A
// field never spans lines here: sequences and point logs hold none that would.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvtrn5::sequence {

// A line that cannot be read as CSV; the message says why.
class CsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The fields of `line` (without its line end), white space around unquoted
// fields dropped. Throws CsvError for a quote left open or text after a
// closing quote.
std::vector<std::string> csv_fields(std::string_view line);

// `text` as one field: quoted when it holds a comma, a quote, or white space
// at either end; quotes doubled.
std::string csv_field(std::string_view text);

// The fields as one line, without its line end.
std::string csv_line(const std::vector<std::string>& fields);

// The lines of `text`, each without its "\n" or "\r\n"; a first line's UTF-8
// byte order mark (which spreadsheets write) dropped.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace kvtrn5::sequence
