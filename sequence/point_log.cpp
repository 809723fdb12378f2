/*
 * Keeps a run's log on disk as CSV lines and reads it back, so that an interrupted run can go on.
 * A new log starts with a header holding the settings, the sequence, a hash over both and the
 * start steps; point lines are then appended, and an outcome line marks the end. Reading takes
 * whole lines only, rebuilds the settings and sequence, and hashes them again to compare. The
 * header and the hash get their text from the same two functions, so what is written must parse
 * back to values that give the same text.
 */
#include "point_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "csv_fields.h"
#include "number_format.h"
#include "sequence_file.h"

namespace kvtrn5::sequence {
namespace {

using std::chrono::system_clock;

// With the format these make the first line, "kvtrn5 point log,1". The reader demands both fields,
// while peek tests only this text.
constexpr std::string_view kMagic = "kvtrn5 point log";
constexpr std::string_view kFormat = "1";
// New logs get this suffix and the search for an unfinished run skips files without it, so both
// must use the same one.
constexpr std::string_view kSuffix = ".csv";
// How much of a log's start and end tells whose it is and whether it ended.
constexpr std::size_t kPeekBytes = 4096;

using Fields = std::vector<std::string>;

// Fills the digits from the last to the first and keeps leading zeros, so the text has 16 digits:
// 255 gives "00000000000000ff".
std::string hex64(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}

// The settings as the header writes them, one line each.
std::vector<Fields> settings_lines(const RunSettings& settings) {
    // The order counts: settings_differences picks lines by index, and the reader needs the
    // channel count before it can check the types.
    std::vector<Fields> lines;
    lines.push_back({"controller", settings.controller});
    lines.push_back({"port", settings.port});
    lines.push_back({"channels", std::to_string(settings.channels)});
    Fields types{"types"};
    // Only the channels in use have a type here, so two channels give a line of three fields.
    for (int i = 0; i < settings.channels; ++i) types.emplace_back(motor_type_name(settings.types[i]));
    lines.push_back(types);
    lines.push_back({"speed", std::to_string(settings.pulse_duration)});
    // Limits are written for all kChannels, in use or not, so the number of lines does not depend
    // on the settings.
    for (int i = 0; i < kChannels; ++i) {
        const auto& limits = settings.limits[i];
        Fields line{"limits", std::to_string(i + 1)};
        if (limits) {
            // The reader hashes the numbers it parsed, so a limit must survive the way to text and
            // back without changing its text.
            line.push_back(format_shortest(limits->low));
            line.push_back(format_shortest(limits->high));
        } else {
            line.emplace_back("off");
        }
        lines.push_back(line);
    }
    return lines;
}

// The sequence's own CSV with "sequence" put before each line, which keeps its rows apart from the
// settings in the same file.
std::vector<Fields> sequence_lines(const Sequence& sequence) {
    std::vector<Fields> lines;
    // Held in a variable because text_lines returns views into it.
    const std::string csv = to_csv(sequence);
    for (const std::string_view line : text_lines(csv)) {
        Fields fields = csv_fields(line);
        fields.insert(fields.begin(), "sequence");
        lines.push_back(std::move(fields));
    }
    return lines;
}

std::string log_error(const std::filesystem::path& file, const std::string& why) {
    return "point log " + file.string() + ": " + why;
}

// The whole text must be the number: "12a", " 12" and an empty field all give nothing.
std::optional<std::int64_t> read_integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Follows the same whole-text rule. from_chars ignores the locale, so the decimal sign is a point
// wherever the log is read.
std::optional<double> read_double(std::string_view text) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The part of a log's text made of whole lines: a last line without its line
// end was being written when the program stopped.
std::string_view whole_lines(std::string_view text) {
    // "a\nb" is cut to "a\n"; text without any line end gives nothing.
    const std::size_t end = text.rfind('\n');
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// Reads a log's lines into a LoggedRun.
class LogReader {
public:
    // The path is stored first because fail names the file in its messages.
    explicit LogReader(std::filesystem::path file) { run_.file = std::move(file); }

    // Goes through the lines once, sorting them by their first field, and checks the header as a
    // whole afterwards. run_ and line_ build up on the way, so a reader serves for one log.
    LoggedRun read(std::string_view text) {
        std::string sequence_csv;
        for (const std::string_view line : text_lines(whole_lines(text))) {
            // Counted before the line is parsed, so that an error names the right line, starting
            // from 1.
            ++line_;
            Fields fields;
            try {
                fields = csv_fields(line);
            } catch (const CsvError& error) {
                fail(error.what());
            }
            const std::string& kind = fields.front();
            if (line_ == 1) {
                if (fields.size() != 2 || kind != kMagic || fields[1] != kFormat) fail("not a kvtrn5 point log");
            } else if (kind == "sequence") {
                // Undoes sequence_lines: the leading word goes and the rest is quoted again as
                // needed, which gives from_csv the rows it expects.
                sequence_csv += csv_line(Fields(fields.begin() + 1, fields.end())) + "\n";
            } else if (kind == "point") {
                point(fields);
            } else if (kind == "outcome") {
                // An outcome line too short to hold its word still counts as an end, with "?" as
                // the outcome.
                run_.outcome = fields.size() >= 3 ? fields[2] : std::string("?");
            } else if (kind == "hash") {
                run_.hash = value(fields);
            } else if (kind == "start") {
                run_.start_steps = steps(fields, 1);
                // The last known steps begin as the start steps; point lines then replace them
                // channel by channel.
                run_.last_steps = run_.start_steps;
            } else {
                setting(fields);
            }
        }
        // From here errors concern the log as a whole, and 0 keeps a line number out of their
        // messages.
        line_ = 0;
        // The hash follows the settings and the sequence in the header, so a header cut off before
        // it is refused here.
        if (run_.hash.empty()) fail("no hash line: the header is incomplete");
        try {
            run_.sequence = from_csv(sequence_csv);
        } catch (const SequenceError& error) {
            fail(std::string("its sequence: ") + error.what());
        }
        // The hash is taken from the parsed values, not from the bytes read. A change to how
        // settings or sequences are written would therefore make logs already on disk fail here.
        if (settings_hash(run_.settings, run_.sequence) != run_.hash) {
            fail("its header does not match its hash: it was changed after it was written");
        }
        return run_;
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw PointLogError(log_error(run_.file, line_ == 0 ? why : "line " + std::to_string(line_) + ": " + why));
    }

    // Returns a reference into `fields`, valid only as long as the caller keeps them.
    const std::string& value(const Fields& fields) const {
        if (fields.size() != 2) fail(fields.front() + " takes one value");
        return fields[1];
    }

    // `from` is the index of the first count. Fields beyond the last channel's are ignored.
    std::array<std::int64_t, kChannels> steps(const Fields& fields, std::size_t from) const {
        std::array<std::int64_t, kChannels> steps{};
        if (fields.size() < from + kChannels) fail("fewer step counts than channels");
        for (std::size_t i = 0; i < kChannels; ++i) {
            const auto n = read_integer(fields[from + i]);
            if (!n) fail("\"" + fields[from + i] + "\" is not a step count");
            steps[i] = *n;
        }
        return steps;
    }

    void setting(const Fields& fields) {
        const std::string& kind = fields.front();
        RunSettings& s = run_.settings;
        // These lines are accepted without being read; the steps on a resumed line do not change
        // last_steps.
        if (kind == "started" || kind == "columns" || kind == "resumed") return;
        if (kind == "controller") {
            s.controller = value(fields);
        } else if (kind == "port") {
            s.port = value(fields);
        } else if (kind == "channels") {
            const auto n = read_integer(value(fields));
            if (!n || *n < 1 || *n > kChannels) fail("channels is not 1, 2 or 3");
            s.channels = static_cast<int>(*n);
        } else if (kind == "types") {
            // Relies on the channels line having come before: with two channels the line must have
            // three fields.
            if (fields.size() != static_cast<std::size_t>(s.channels) + 1) fail("not one type a channel");
            for (int i = 0; i < s.channels; ++i) {
                const auto type = motor_type_named(fields[static_cast<std::size_t>(i) + 1]);
                if (!type) fail("unknown motor type \"" + fields[static_cast<std::size_t>(i) + 1] + "\"");
                s.types[i] = *type;
            }
        } else if (kind == "speed") {
            const auto n = read_integer(value(fields));
            if (!n) fail("speed is not a pulse duration");
            s.pulse_duration = static_cast<int>(*n);
        } else if (kind == "limits") {
            limits(fields);
        } else {
            // An unknown first field fails the whole log. This includes an empty line, which
            // parses to one empty field.
            fail("unknown line \"" + kind + "\"");
        }
    }

    void limits(const Fields& fields) {
        // Channels are numbered from 1 in the log and from 0 in the array; the number is checked
        // before it is used as an index.
        const auto channel = fields.size() >= 2 ? read_integer(fields[1]) : std::nullopt;
        if (!channel || *channel < 1 || *channel > kChannels) fail("limits of no channel");
        auto& limits = run_.settings.limits[static_cast<std::size_t>(*channel - 1)];
        if (fields.size() == 3 && fields[2] == "off") {
            limits.reset();
            return;
        }
        // A wrong number of fields leaves both empty, so it ends in the same error as a limit that
        // is not a number.
        const auto low = fields.size() == 4 ? read_double(fields[2]) : std::nullopt;
        const auto high = fields.size() == 4 ? read_double(fields[3]) : std::nullopt;
        if (!low || !high) fail("limits are \"off\" or two angles");
        limits = AngleLimits{*low, *high};
    }

    // "point,<time>,<run point>,<point>,<pass>", three fields a channel, then
    // the move's and the dwell's seconds and the note.
    void point(const Fields& fields) {
        constexpr std::size_t kFirstChannel = 5;
        // With three channels this asks for 5 + 9 + 2 = 16 fields. The writer puts 17, so only the
        // note may be missing.
        if (fields.size() < kFirstChannel + 3 * kChannels + 2) fail("a point line with too few fields");
        const auto index = read_integer(fields[2]);
        // Run points must count up by one from 1, across a resumed line too. After point 4 only 5
        // is accepted; a gap or a repeat fails.
        if (!index || static_cast<std::size_t>(*index) != run_.logged_points + 1) {
            fail("point " + fields[2] + " does not follow point " + std::to_string(run_.logged_points));
        }
        run_.logged_points = static_cast<std::size_t>(*index);
        for (std::size_t i = 0; i < kChannels; ++i) {
            // The steps are the third field of a channel's group, after target and angle: fields
            // 7, 10 and 13, counted from 0.
            const std::string& steps = fields[kFirstChannel + 3 * i + 2];
            // A channel without a record in this point has empty fields, and its last known count
            // stays.
            if (steps.empty()) continue;
            const auto n = read_integer(steps);
            if (!n) fail("\"" + steps + "\" is not a step count");
            run_.last_steps[i] = *n;
        }
    }

    LoggedRun run_;
    std::size_t line_ = 0;
};

// Whose a log is and whether it ended, from its first and last few kilobytes.
struct LogPeek {
    std::string controller;
    bool finished = false;
};

// Reads two blocks instead of the whole file, so a folder of long logs can be searched cheaply.
// Nothing is returned for a file that cannot be opened or does not start as a point log.
std::optional<LogPeek> peek(const std::filesystem::path& file) {
    files::FileDescriptor fd;
    try {
        fd = files::open_regular(file, O_RDONLY);
    } catch (const files::FileError&) {
        return std::nullopt;  // not a log of ours to look into
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::nullopt;
    const auto read_at = [&](off_t offset) {
        std::string text(kPeekBytes, '\0');
        const ssize_t got = ::pread(fd.get(), text.data(), text.size(), offset);
        // The text shrinks to what was read; a failed read gives empty text, which then fails the
        // test for the log's first words.
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return text;
    };
    const std::string head = read_at(0);
    if (!head.starts_with(kMagic)) return std::nullopt;
    LogPeek found;
    // The block may end in the middle of a line, so only its whole lines are looked at.
    for (const std::string_view line : text_lines(whole_lines(head))) {
        if (!line.starts_with("controller,")) continue;
        try {
            const Fields fields = csv_fields(line);
            if (fields.size() == 2) found.controller = fields[1];
        } catch (const CsvError&) {
        }
        // Only the first controller line counts. If it does not parse, the controller stays empty.
        break;
    }
    const off_t size = status.st_size;
    // A file shorter than the block is read from 0, where the offset would otherwise be negative;
    // one of 10000 bytes is read from 5904.
    const std::string tail = read_at(std::max<off_t>(0, size - static_cast<off_t>(kPeekBytes)));
    const std::vector<std::string_view> lines = text_lines(whole_lines(tail));
    // The block may start in the middle of a line, which is harmless as only the last line is
    // used. Whatever follows an outcome, such as a resumed line, makes the log unfinished again.
    found.finished = !lines.empty() && lines.back().starts_with("outcome,");
    return found;
}

std::string local_stamp(system_clock::time_point when, const char* format) {
    const std::time_t seconds = system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    // strftime returns the length it wrote, or 0 when the result does not fit, which gives an
    // empty string.
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

}  // namespace

// Covers the settings and the sequence in the text form the header has. The start time, the start
// steps and the points are not part of it.
std::string settings_hash(const RunSettings& settings, const Sequence& sequence) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto add = [&hash](const std::vector<Fields>& lines) {
        for (const Fields& fields : lines) {
            for (const char c : csv_line(fields) + "\n") {
                // The cast keeps a negative char from setting the upper bits of the hash. Xor
                // comes before the multiplication, the FNV-1a order, and swapping them would
                // change every hash.
                hash ^= static_cast<unsigned char>(c);
                hash *= 0x100000001b3ULL;
            }
        }
    };
    add(settings_lines(settings));
    add(sequence_lines(sequence));
    return hex64(hash);
}

std::vector<std::string> settings_differences(const RunSettings& then, const RunSettings& now) {
    std::vector<std::string> differences;
    const auto differ = [&](const std::string& what, const std::string& a, const std::string& b) {
        // Equal texts add nothing; otherwise an entry reads like "the port (A then, B now)".
        if (a != b) differences.push_back(what + " (" + a + " then, " + b + " now)");
    };
    differ("the controller", then.controller, now.controller);
    differ("the port", then.port, now.port);
    differ("the channels", std::to_string(then.channels), std::to_string(now.channels));
    const std::vector<Fields> a = settings_lines(then);
    const std::vector<Fields> b = settings_lines(now);
    // Index 3 is the types line in settings_lines. Its first field is dropped, which leaves the
    // types themselves.
    differ("the types", csv_line(Fields(a[3].begin() + 1, a[3].end())), csv_line(Fields(b[3].begin() + 1, b[3].end())));
    differ("the speed", "pulse duration " + std::to_string(then.pulse_duration),
           "pulse duration " + std::to_string(now.pulse_duration));
    for (std::size_t i = 0; i < kChannels; ++i) {
        const Fields& x = a[5 + i];  // after controller, port, channels, types and speed
        const Fields& y = b[5 + i];
        // Skips the word "limits" and the motor's number, leaving "off" or the two angles, as in
        // "-10,20".
        differ("motor " + std::to_string(i + 1) + "'s limits", csv_line(Fields(x.begin() + 2, x.end())),
               csv_line(Fields(y.begin() + 2, y.end())));
    }
    return differences;
}

// Prefers XDG_STATE_HOME, then falls back to .local/state under HOME. The path is empty when
// neither can be used, so a caller must be ready for that.
std::filesystem::path default_runs_folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative or empty value is passed over, as the folder would otherwise depend on the
    // working directory.
    if (state != nullptr && std::filesystem::path(state).is_absolute()) {
        return std::filesystem::path(state) / "kvtrn5" / "runs";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::filesystem::path(home) / ".local" / "state" / "kvtrn5" / "runs";
}

// Creates the folder if it can, so asking is not without effect. Nothing returned means that a log
// can be made there.
std::optional<std::string> log_folder_problem(const std::filesystem::path& folder) {
    try {
        files::make_private_folder(folder);
    } catch (const std::runtime_error& error) {
        return std::string(error.what());
    }
    // Making a file in a folder takes the right to write to it and the right to search it.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return folder.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

std::string iso_timestamp(system_clock::time_point when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    // Floor rather than truncation keeps the milliseconds from 0 to 999 for times before the epoch
    // as well.
    const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const long long millis = (since_epoch - whole).count();
    const system_clock::time_point second{whole};
    std::string offset = local_stamp(second, "%z");  // "+0200"
    // Turns "+0200" into "+02:00"; an offset of another length is left as it is.
    if (offset.size() == 5) offset.insert(3, ":");
    // Adding 1000 and dropping the first digit pads the milliseconds: 7 becomes 1007, then "007".
    return local_stamp(second, "%Y-%m-%dT%H:%M:%S") + "." + std::to_string(1000 + millis).substr(1) + offset;
}

// points_ is at least 1 because point() divides by it, and an empty sequence would make it 0.
// Without a clock given, the system clock is used.
PointLog::PointLog(std::filesystem::path file, files::FileDescriptor fd, const Sequence& sequence, Now now)
    : file_(std::move(file)),
      fd_(std::move(fd)),
      points_(std::max<std::size_t>(sequence.points.size(), 1)),
      now_(now ? std::move(now) : [] { return system_clock::now(); }) {}

// The name and the started line come from one clock reading, so they agree. The log is returned
// only once its header is written, so a point line cannot come before it.
std::unique_ptr<PointLog> PointLog::create(const std::filesystem::path& folder, const Sequence& sequence,
                                           const RunSettings& settings,
                                           const std::array<std::int64_t, kChannels>& start_steps, Now now) {
    // Set here as well as in the constructor, because the clock is read before the object exists.
    if (!now) now = [] { return system_clock::now(); };
    const system_clock::time_point started = now();
    if (const auto problem = log_folder_problem(folder)) throw PointLogError("cannot make the point log: " + *problem);
    const std::string stem = "run-" + local_stamp(started, "%Y%m%d-%H%M%S");
    std::filesystem::path file;
    files::FileDescriptor fd;
    // Two runs started in the same second get names of their own.
    for (int n = 1; n == 1 || std::filesystem::exists(file); ++n) {
        // The first turn tries the plain name. While the name is taken, the next turns try "-2",
        // "-3" and so on before the suffix.
        file = folder / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + std::string(kSuffix));
    }
    try {
        fd = files::open_for_append(file, true);
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot make the point log: ") + error.what());
    }
    std::unique_ptr<PointLog> log(new PointLog(file, std::move(fd), sequence, std::move(now)));
    std::string header = csv_line({std::string(kMagic), std::string(kFormat)}) + "\n";
    header += csv_line({"started", iso_timestamp(started)}) + "\n";
    for (const Fields& line : settings_lines(settings)) header += csv_line(line) + "\n";
    for (const Fields& line : sequence_lines(sequence)) header += csv_line(line) + "\n";
    // Follows the lines it covers; the reader takes a log without it for an incomplete header.
    header += csv_line({"hash", settings_hash(settings, sequence)}) + "\n";
    Fields start{"start"};
    for (const std::int64_t steps : start_steps) start.push_back(std::to_string(steps));
    header += csv_line(start) + "\n";
    Fields columns{"columns", "time", "run point", "point", "pass"};
    for (int i = 1; i <= kChannels; ++i) {
        for (const char* what : {" target", " angle", " steps"}) columns.push_back("motor" + std::to_string(i) + what);
    }
    for (const char* what : {"move s", "dwell s", "note"}) columns.emplace_back(what);
    header += csv_line(columns) + "\n";
    try {
        // The header is collected first and handed over in one call rather than line by line.
        files::write_synced(log->fd_.get(), header, file);
        // Syncing a file does not by itself secure its entry in the folder, so a new log's folder
        // is synced too.
        files::sync_folder(folder);
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot write the point log: ") + error.what());
    }
    return log;
}

// Goes on in the same file: the header stays as it is and a resumed line marks the break.
// `next_index` counts from 0, so 7 is written as run point 8.
std::unique_ptr<PointLog> PointLog::resume(const std::filesystem::path& file, const Sequence& sequence,
                                           std::size_t next_index, const std::array<std::int64_t, kChannels>& steps,
                                           Now now) {
    files::FileDescriptor fd;
    try {
        fd = files::open_for_append(file, false);
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot go on with the point log: ") + error.what());
    }
    std::unique_ptr<PointLog> log(new PointLog(file, std::move(fd), sequence, std::move(now)));
    // A line cut short by the crash is dropped, so the log reads on as whole lines.
    try {
        log->drop_unfinished_line();
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot go on with the point log: ") + error.what());
    }
    // Reads the clock through the log, since `now` has been moved from and the constructor may
    // have put the system clock in its place.
    Fields resumed{"resumed", iso_timestamp(log->now_()), std::to_string(next_index + 1)};
    for (const std::int64_t s : steps) resumed.push_back(std::to_string(s));
    try {
        files::write_synced(log->fd_.get(), csv_line(resumed) + "\n", file);
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot write the point log: ") + error.what());
    }
    return log;
}

// Closes a log whose run will not go on, so that find_unfinished_run no longer offers it.
void PointLog::end_unfinished(const std::filesystem::path& file, const Sequence& sequence, const RunOutcome& outcome,
                              Now now) {
    files::FileDescriptor fd;
    try {
        fd = files::open_for_append(file, false);
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot end the point log: ") + error.what());
    }
    PointLog log(file, std::move(fd), sequence, std::move(now));
    try {
        // Without this the outcome would be joined to a half-written line, and the log would not
        // show as ended.
        log.drop_unfinished_line();
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot end the point log: ") + error.what());
    }
    log.finish(outcome);
}

// Steps back from the end until the byte before `end` is a line end, then cuts the file there.
// With "a\nbc", `end` goes from 4 to 2 and "bc" is dropped. It reads only the last line's bytes,
// however long the log is.
void PointLog::drop_unfinished_line() {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) throw std::runtime_error(file_.string() + ": " + std::strerror(errno));
    off_t end = status.st_size;
    char c = '\n';
    while (end > 0) {
        if (::pread(fd_.get(), &c, 1, end - 1) != 1)
            throw std::runtime_error(file_.string() + ": " + std::strerror(errno));
        if (c == '\n') break;
        --end;
    }
    // A file that is empty or ends in a line end is left untouched.
    if (end != status.st_size && ::ftruncate(fd_.get(), end) != 0) {
        throw std::runtime_error(file_.string() + ": " + std::strerror(errno));
    }
}

// Appends one line through write_synced and turns its failure into a PointLogError, which point()
// and finish() let through to their caller.
void PointLog::write(const Fields& fields) {
    try {
        files::write_synced(fd_.get(), csv_line(fields) + "\n", file_);
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot write the point log: ") + error.what());
    }
}

// Index counts from 0 over all passes. With three points, index 7 is run point 8: 7 % 3 + 1 =
// point 2 of pass 7 / 3 + 1 = 3.
void PointLog::point(const PointRecord& record) {
    Fields fields{"point", iso_timestamp(now_()), std::to_string(record.index + 1),
                  std::to_string(record.index % points_ + 1), std::to_string(record.index / points_ + 1)};
    for (const auto& channel : record.channels) {
        if (channel) {
            fields.push_back(format_shortest(channel->target));
            fields.push_back(format_shortest(channel->angle));
            fields.push_back(std::to_string(channel->steps));
        } else {
            // Three empty fields keep the later columns in place; the reader takes them as no new
            // step count.
            fields.insert(fields.end(), 3, std::string());
        }
    }
    fields.push_back(format_fixed(record.move_seconds, 3));
    fields.push_back(format_fixed(record.dwell_seconds, 3));
    fields.push_back(record.note);
    write(fields);
}

// Must be the last line written, as peek looks for it at the end. The outcome's word must stay the
// third field, where the reader picks it up.
void PointLog::finish(const RunOutcome& outcome) {
    write({"outcome", iso_timestamp(now_()), outcome_word(outcome.kind), std::to_string(outcome.done),
           std::to_string(outcome.total), outcome.reason});
}

LoggedRun read_point_log(const std::filesystem::path& file) {
    std::string text;
    try {
        // The size is bounded because the whole log is held in memory while it is parsed.
        text = files::read_regular_file(file, kMaxLogBytes);
    } catch (const std::runtime_error& error) {
        throw PointLogError(std::string("cannot read the point log: ") + error.what());
    }
    return LogReader(file).read(text);
}

// Finds the most recently written log of this controller that has no outcome. Nothing is returned
// when there is none, or when the folder cannot be opened.
std::optional<LoggedRun> find_unfinished_run(const std::filesystem::path& folder, const std::string& controller) {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> candidates;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::filesystem::path& path = entry.path();
        if (path.extension() != kSuffix || !entry.is_regular_file(error)) continue;
        const std::optional<LogPeek> found = peek(path);
        // The peek rules out other files, ended runs and other controllers' logs before any log is
        // read in full.
        if (!found || found->finished || found->controller != controller) continue;
        candidates.emplace_back(entry.last_write_time(error), path);
    }
    // The newest comes first, so the search ends at the first log that reads well.
    std::ranges::sort(candidates, [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& candidate : candidates) {
        try {
            LoggedRun run = read_point_log(candidate.second);
            // Stricter than the peek: an outcome line anywhere in the log rules it out, not only
            // one at its end.
            if (!run.outcome) return run;
        } catch (const PointLogError&) {
            // A log that cannot be read is no run to go on with.
        }
    }
    return std::nullopt;
}

}  // namespace kvtrn5::sequence
