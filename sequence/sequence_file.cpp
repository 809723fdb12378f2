/*
 * Turns a sequence into CSV text and back, and saves and loads that text as a file. The text has
 * setting rows, then a header naming the columns, then one row for each point. The reader goes
 * through it line by line, filling one sequence, and the list of columns decides how a row is
 * taken: while it is empty the row is a setting or the header, afterwards a point. The whole
 * sequence is checked against its bounds after reading and again before saving. Faults found in a
 * row are reported with the line number, and loading adds the file's path in front.
 */
#include "sequence_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "csv_fields.h"
#include "number_format.h"
#include "private_files.h"

namespace kvtrn5::sequence {
namespace {

// The columns a point row may have, in the order they are written.
enum class Column { Point, Motor1, Motor2, Motor3, Speed, Dwell };
// Indexed by Column, so the names must stand in the enum's order: header() turns a place in this
// array into a Column, and cell() goes the other way.
constexpr std::array<std::string_view, 6> kColumnNames{"point", "motor1", "motor2", "motor3", "speed", "dwell"};

// The setting rows' first fields.
constexpr std::string_view kRepeat = "repeat";
constexpr std::string_view kEnd = "end";
constexpr std::string_view kAbort = "abort";
constexpr std::string_view kGoAhead = "go-ahead";

// Folds only A to Z, whatever the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// Cuts what a message quotes to 40 bytes, so that a very long field cannot swamp it.
std::string shown(std::string_view text) { return "\"" + std::string(text.substr(0, 40)) + "\""; }

// A number as a file holds it: C's decimal form whatever the locale, a
// leading '+' allowed; none for anything else, infinities and NaN included.
std::optional<double> read_number(std::string_view text) {
    // from_chars accepts a leading '-' but no '+', so the '+' is taken off first.
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end must be compared too:
    // "12abc" gives 12 with three characters left over and is refused. It also reads "inf" and
    // "nan", which isfinite turns away.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Reads the rows of one text, keeping count of the line for messages.
class Reader {
public:
    // A Reader serves one text: the sequence, the columns and the line count build up from row to
    // row and are not cleared at the start.
    Sequence read(std::string_view text) {
        if (text.size() > kMaxFileBytes) {
            throw SequenceError("a sequence file holds at most " + std::to_string(kMaxFileBytes) + " bytes");
        }
        for (const std::string_view line : text_lines(text)) {
            // Counted before blank lines and comments are skipped, so that the number in a message
            // is the line's place in the text.
            ++line_;
            if (line.size() > kMaxLineBytes) fail("longer than " + std::to_string(kMaxLineBytes) + " bytes");
            const std::string_view content = trimmed(line);
            // A '#' starts a comment only as the first character of the trimmed line; further on
            // it belongs to a field.
            if (content.empty() || content.starts_with('#')) continue;
            std::vector<std::string> fields;
            try {
                fields = csv_fields(content);
            } catch (const CsvError& error) {
                fail(error.what());
            }
            // header() either throws or leaves at least one column, so this switches once.
            // Settings are therefore recognised only above the header; below it "repeat,3" is read
            // as a point.
            if (columns_.empty()) {
                // Any row that is no setting must be the header, so a misspelt setting is reported
                // as an unknown column.
                if (!setting(fields)) header(fields);
            } else {
                point(fields);
            }
        }
        line_ = 0;
        if (columns_.empty()) fail("no header row naming the columns (point,motor1,motor2,motor3,speed,dwell)");
        try {
            // The rows were checked one at a time; this finds what shows only in the sum of them,
            // such as 6000 points with repeat 20, which make 120000.
            check_bounds(sequence_);
        } catch (const SequenceError& error) {
            fail(error.what());
        }
        return sequence_;
    }

private:
    // Callers count on this not returning: several use an optional's value right after the test
    // that calls it.
    [[noreturn]] void fail(const std::string& why) const {
        throw SequenceError(line_ == 0 ? why : "line " + std::to_string(line_) + ": " + why);
    }

    static std::string_view trimmed(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    }

    // A setting row before the header; false for a row that is no setting.
    bool setting(const std::vector<std::string>& fields) {
        const std::string_view key = fields.front();
        // A setting given twice is no error: the later row replaces the earlier one.
        if (same_word(key, kRepeat)) {
            expect_fields(fields, 2);
            const std::optional<double> n = read_number(fields[1]);
            // The number is read as a double, so "3.0" and "1e2" pass as whole numbers. The range
            // is tested before the cast to int, which could not hold a very large value.
            if (!n || *n != std::floor(*n) || *n < 1 || *n > kMaxRepeat) {
                fail("repeat " + shown(fields[1]) + " is not a whole number from 1 to " + std::to_string(kMaxRepeat));
            }
            sequence_.repeat = static_cast<int>(*n);
        } else if (same_word(key, kEnd)) {
            sequence_.at_end = end_behaviour(fields);
        } else if (same_word(key, kAbort)) {
            sequence_.on_abort = end_behaviour(fields);
        } else if (same_word(key, kGoAhead)) {
            expect_fields(fields, 2);
            const std::optional<double> seconds = read_number(fields[1]);
            if (!seconds || !(*seconds > 0.0 && *seconds <= kMaxGoAheadWait)) {
                fail("go-ahead " + shown(fields[1]) + " is not a number of seconds above 0 and at most " +
                     format_shortest(kMaxGoAheadWait));
            }
            // The row itself switches the waiting on; without it the sequence keeps the default,
            // which does not wait.
            sequence_.go_ahead = GoAhead{true, *seconds};
        } else {
            return false;
        }
        return true;
    }

    // `count` includes the key, while the message counts only the values after it: "end,start,5"
    // has 3 fields and reports 1 value expected, not 2.
    void expect_fields(const std::vector<std::string>& fields, std::size_t count) const {
        if (fields.size() != count) {
            fail(fields.front() + " takes " + std::to_string(count - 1) + (count == 2 ? " value" : " values") +
                 ", not " + std::to_string(fields.size() - 1));
        }
    }

    // Takes the whole row, key included, so that one function serves both end and abort and its
    // messages name the right one. The size is tested before fields[1] is read, since the row may
    // be the key alone.
    EndBehaviour end_behaviour(const std::vector<std::string>& fields) const {
        if (fields.size() >= 2 && same_word(fields[1], "stay")) {
            expect_fields(fields, 2);
            return {};
        }
        if (fields.size() >= 2 && same_word(fields[1], "start")) {
            expect_fields(fields, 2);
            return EndBehaviour{EndMove::BackToStart, {}};
        }
        if (fields.size() >= 2 && same_word(fields[1], "position")) {
            expect_fields(fields, 3);
            if (fields[2].empty()) fail(fields.front() + ",position needs the position's name");
            return EndBehaviour{EndMove::Position, fields[2]};
        }
        fail(fields.front() + " is one of stay, start or position,<name>, not " +
             shown(fields.size() >= 2 ? fields[1] : ""));
    }

    void header(const std::vector<std::string>& fields) {
        for (const std::string& name : fields) {
            // Columns may come in any order and some may be left out; columns_ keeps the file's
            // order, by which point() later matches fields to columns.
            const auto known = std::ranges::find_if(kColumnNames,
                                                    [&](std::string_view n) { return same_word(n, name); });
            if (known == kColumnNames.end()) {
                fail("unknown column " + shown(name) + "; the columns are point, motor1, motor2, motor3, speed, dwell");
            }
            const auto column = static_cast<Column>(known - kColumnNames.begin());
            if (std::ranges::find(columns_, column) != columns_.end()) fail("column " + shown(name) + " twice");
            columns_.push_back(column);
        }
        const bool any_motor = std::ranges::any_of(
            columns_, [](Column c) { return c == Column::Motor1 || c == Column::Motor2 || c == Column::Motor3; });
        if (!any_motor) fail("the header names no motor column (motor1, motor2, motor3)");
    }

    void point(const std::vector<std::string>& fields) {
        // More fields than columns would index past the end of columns_. Fewer are accepted, and
        // the missing ones keep the point's defaults: under point,motor1,motor2 the row "1,45"
        // leaves motor 2 where it is.
        if (fields.size() > columns_.size()) {
            fail(std::to_string(fields.size()) + " fields, but the header names " + std::to_string(columns_.size()) +
                 " columns");
        }
        // Stops at the first row too many, so that the message can name its line and no more
        // points are stored.
        if (sequence_.points.size() >= kMaxPoints) fail("more than " + std::to_string(kMaxPoints) + " points");
        SequencePoint point;
        for (std::size_t i = 0; i < fields.size(); ++i) cell(point, columns_[i], fields[i]);
        try {
            check_point(point, sequence_.points.size() + 1);
        } catch (const SequenceError& error) {
            fail(error.what());
        }
        sequence_.points.push_back(point);
    }

    void cell(SequencePoint& point, Column column, const std::string& text) const {
        const std::string_view name = kColumnNames[static_cast<std::size_t>(column)];
        switch (column) {
            case Column::Point:
                // Only a label for the reader: rows run in the order they stand.
                if (!text.empty() && !read_number(text)) fail("point " + shown(text) + " is not a number");
                return;
            case Column::Motor1:
            case Column::Motor2:
            case Column::Motor3: {
                if (text.empty()) return;  // the channel is left where it is
                const std::optional<double> angle = read_number(text);
                if (!angle) fail(std::string(name) + " " + shown(text) + " is not a number of degrees");
                // The motor columns follow one another in the enum, so the difference is the
                // channel from 0: Motor2 gives 2 - 1 = 1.
                point.targets[static_cast<std::size_t>(column) - static_cast<std::size_t>(Column::Motor1)] = *angle;
                return;
            }
            case Column::Speed: {
                // An empty cell sets no speed, so the point runs at the one in force.
                if (text.empty()) return;
                for (const SpeedLevelRow& row : kSpeedLevels) {
                    if (same_word(text, row.label)) {
                        point.speed = row.level;
                        return;
                    }
                }
                fail("speed " + shown(text) + " is not Fast, Median or Slow");
            }
            case Column::Dwell: {
                if (text.empty()) return;
                const std::optional<double> seconds = read_number(text);
                // Only the form is tested here; point() has check_point judge the range once the
                // row's cells are in.
                if (!seconds) fail("dwell " + shown(text) + " is not a number of seconds");
                point.dwell = *seconds;
                return;
            }
        }
    }

    // Filled as the rows are read; handed out only after the check of the whole.
    Sequence sequence_;
    std::vector<Column> columns_;
    std::size_t line_ = 0;
};

std::string end_row(std::string_view key, const EndBehaviour& behaviour) {
    switch (behaviour.move) {
        case EndMove::Stay: break;
        case EndMove::BackToStart: return std::string(key) + ",start\n";
        // The name is free text and may hold a comma, so this row goes through csv_line; the other
        // rows are made of fixed words.
        case EndMove::Position: return csv_line({std::string(key), "position", behaviour.position}) + "\n";
    }
    return std::string(key) + ",stay\n";
}

}  // namespace

// Settings go above the header because the reader looks for them only there. The go-ahead row is
// written only when the run waits, so the time-out of a sequence that does not wait is not kept.
std::string to_csv(const Sequence& sequence) {
    std::string text;
    text += std::string(kRepeat) + "," + std::to_string(sequence.repeat) + "\n";
    text += end_row(kEnd, sequence.at_end);
    text += end_row(kAbort, sequence.on_abort);
    if (sequence.go_ahead.wait) text += std::string(kGoAhead) + "," + format_shortest(sequence.go_ahead.timeout) + "\n";
    text += "point,motor1,motor2,motor3,speed,dwell\n";
    for (std::size_t k = 0; k < sequence.points.size(); ++k) {
        const SequencePoint& point = sequence.points[k];
        std::vector<std::string> fields{std::to_string(k + 1)};
        for (const std::optional<double>& target : point.targets) {
            // No target becomes an empty cell, which reads back as no target; a 0 would send the
            // channel to 0 degrees.
            fields.push_back(target ? format_shortest(*target) : std::string());
        }
        fields.push_back(point.speed ? std::string(speed_level_label(*point.speed)) : std::string());
        fields.push_back(format_shortest(point.dwell));
        text += csv_line(fields) + "\n";
    }
    return text;
}

Sequence from_csv(std::string_view text) { return Reader().read(text); }

void save_sequence(const std::filesystem::path& file, const Sequence& sequence) {
    try {
        // Checked before the file is replaced, so a sequence out of bounds leaves an existing file
        // as it was. SequenceError is a runtime_error, so the catch below gives it the same
        // opening words as a failed write.
        check_bounds(sequence);
        // The added first line starts with '#', so the reader skips it.
        files::replace_file(file, "# A kvtrn5 sequence: see docs/sequences.md\n" + to_csv(sequence));
    } catch (const std::runtime_error& error) {
        throw SequenceError(std::string("cannot save the sequence: ") + error.what());
    }
}

Sequence load_sequence(const std::filesystem::path& file) {
    std::string text;
    try {
        text = files::read_regular_file(file, kMaxFileBytes);
    } catch (const std::runtime_error& error) {
        throw SequenceError(std::string("cannot read the sequence: ") + error.what());
    }
    try {
        return from_csv(text);
    } catch (const SequenceError& error) {
        throw SequenceError(file.string() + ", " + error.what());
    }
}

}  // namespace kvtrn5::sequence
