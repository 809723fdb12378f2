/*
 * Splits CSV lines into fields and writes fields back as lines, so that a field written by
 * csv_field comes back unchanged through csv_fields. Text is first cut into lines, then each line
 * is parsed alone, so a field's text must not contain a line end.
 */
#include "csv_fields.h"

namespace kvtrn5::sequence {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_white(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Each turn of the loop reads one field and stops at a comma or the line's end. A comma is
// followed by another field even at the end: "a," gives "a" and "". An empty line gives one empty
// field, so the result is never empty.
std::vector<std::string> csv_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (true) {
        while (pos < line.size() && is_white(line[pos])) ++pos;
        std::string field;
        if (pos < line.size() && line[pos] == '"') {
            ++pos;
            while (true) {
                if (pos >= line.size()) throw CsvError("a quote is left open");
                if (line[pos] == '"') {
                    // Two quotes in a row stand for one; a single quote closes the field.
                    if (pos + 1 < line.size() && line[pos + 1] == '"') {
                        field += '"';
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                field += line[pos++];
            }
            while (pos < line.size() && is_white(line[pos])) ++pos;
            if (pos < line.size() && line[pos] != ',') throw CsvError("text follows a closing quote");
        } else {
            // Without a further comma, find gives npos and the field runs to the line's end.
            const std::size_t end = std::min(line.find(',', pos), line.size());
            const std::string_view raw = trimmed(line.substr(pos, end - pos));
            if (raw.find('"') != std::string_view::npos) throw CsvError("a quote inside a field that is not quoted");
            field = raw;
            pos = end;
        }
        fields.push_back(std::move(field));
        if (pos >= line.size()) return fields;
        ++pos;  // the comma
    }
}

std::string csv_field(std::string_view text) {
    // White space at either end needs quotes because csv_fields trims unquoted fields.
    const bool quote = text.find_first_of(",\"") != std::string_view::npos ||
                       (!text.empty() && (is_white(text.front()) || is_white(text.back())));
    if (!quote) return std::string(text);
    std::string field = "\"";
    for (const char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + '"';
}

std::string csv_line(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += csv_field(fields[i]);
    }
    return line;
}

// The lines are views into `text`, so its owner must outlive them. "a\n" gives one line, not a
// second empty one.
std::vector<std::string_view> text_lines(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // A last line without a line end has end equal to the size; the bound keeps remove_prefix
        // within the text.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

}  // namespace kvtrn5::sequence
