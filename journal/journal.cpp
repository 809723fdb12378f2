/*
 * Appends time-stamped lines to a log, either at one chosen path or in a file per local day.
 * write() takes the mutex, reads the clock once, stamps the lines and asks file_at() for the path;
 * open() runs when no stream is held or the path has changed, and for daily files it also prepares
 * the folder and prunes old files. trace() turns an exchange record into one line of text and
 * hands it to write(). Failures end in report_failure(), which stays quiet until a write succeeds
 * again.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include "private_files.h"

namespace kvtrn5 {
namespace {

using std::chrono::system_clock;

// Daily names are both built and parsed with this pair; if the two sides differed,
// remove_old_files() would no longer recognise the files written here.
constexpr std::string_view kDailyPrefix = "kvtrn5-";
constexpr std::string_view kDailySuffix = ".log";

std::tm local_time(system_clock::time_point when) {
    const std::time_t seconds = system_clock::to_time_t(when);
    std::tm local{};
    // localtime_r fills the caller's own buffer, so threads formatting at the same time do not
    // share localtime's static result.
    localtime_r(&seconds, &local);
    return local;
}

std::string formatted(const std::tm& local, const char* format) {
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

// The date in a daily file's name, "kvtrn5-2024-05-01.log"; nothing for any other name.
std::optional<std::chrono::sys_days> daily_file_date(std::string_view name) {
    if (!name.starts_with(kDailyPrefix) || !name.ends_with(kDailySuffix)) return std::nullopt;
    name.remove_prefix(kDailyPrefix.size());
    name.remove_suffix(kDailySuffix.size());
    // The length is tested first, which keeps offsets 4 and 7 and the fields cut out below within
    // range.
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
    int parts[3]{};
    const std::string_view fields[3] = {name.substr(0, 4), name.substr(5, 2), name.substr(8, 2)};
    for (int i = 0; i < 3; ++i) {
        const auto [end, error] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), parts[i]);
        // from_chars stops without an error at the first character it cannot use, so the end is
        // checked too: "0x" would otherwise pass as 0.
        if (error != std::errc{} || end != fields[i].data() + fields[i].size()) return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{parts[0]}, std::chrono::month(parts[1]),
                                           std::chrono::day(parts[2])};
    // Refuses well-formed dates that the calendar lacks, such as 2023-02-30.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days{date};
}

std::string not_regular(const std::string& kind) {
    return "it is " + kind + ", and the journal is written only to a regular file";
}

// Opens `path` for appending, creating it 0600; anything but a regular file
// is refused. Returns the descriptor, or -1 with `reason` set.
int open_regular_file(const std::filesystem::path& path, std::string& reason) {
    try {
        return files::open_regular(path, O_WRONLY | O_APPEND | O_CREAT).release();
    } catch (const files::FileError& error) {
        reason = error.kind().empty() ? std::strerror(error.error()) : not_regular(error.kind());
        return -1;
    }
}

// A reply line's excerpt without its line end ("3148\x0D\x0A" reads "3148"),
// which every whole line has; a line cut short keeps what it has.
std::string without_line_end(std::string excerpt) {
    // These are the escapes as spelled out in the excerpt, not the bytes themselves. The longer
    // one is tried first, because text ending in \x0D\x0A also ends in \x0A and would keep a stray
    // \x0D.
    for (std::string_view end : {"\\x0D\\x0A", "\\x0A"}) {
        if (excerpt.ends_with(end)) {
            excerpt.resize(excerpt.size() - end.size());
            break;
        }
    }
    return excerpt;
}

std::string trace_line(const ExchangeRecord& record) {
    std::string line = "[trace] " + record.command + " ->";
    if (record.lines.empty()) line += " (no reply)";
    for (std::size_t i = 0; i < record.lines.size(); ++i) {
        line += (i == 0 ? " " : " | ") + without_line_end(record.lines[i]);
    }
    // The count covers the whole reply, while the excerpts may be fewer: 5 lines with 2 kept and
    // 12 ms gives "(5 lines, first 2 shown, 12 ms)".
    line += " (" + std::to_string(record.line_count) + (record.line_count == 1 ? " line" : " lines");
    if (record.line_count > record.lines.size()) line += ", first " + std::to_string(record.lines.size()) + " shown";
    line += ", " + std::to_string(record.took.count()) + " ms)";
    if (!record.failure.empty()) line += "; failed: " + record.failure;
    return line;
}

}  // namespace

std::string journal_timestamp(system_clock::time_point when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    // Rounding down rather than toward zero keeps the remainder within 0 to 999 even before 1970:
    // -6 ms becomes second -1 plus 994 ms.
    const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const long long millis = (since_epoch - whole_seconds).count();
    const std::string fraction = "." + std::to_string(1000 + millis).substr(1);  // 6 ms: ".006"
    return formatted(local_time(system_clock::time_point(whole_seconds)), "%Y-%m-%d %H:%M:%S") + fraction;
}

std::string daily_journal_name(system_clock::time_point when) {
    return std::string(kDailyPrefix) + formatted(local_time(when), "%Y-%m-%d") + std::string(kDailySuffix);
}

std::filesystem::path default_journal_folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && std::filesystem::path(state).is_absolute()) return std::filesystem::path(state) / "kvtrn5";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::filesystem::path(home) / ".local" / "state" / "kvtrn5";
}

Journal::Journal(JournalOptions options) : options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return system_clock::now(); };
    if (options_.err == nullptr) options_.err = &std::cerr;
    if (options_.file.empty() && options_.folder.empty()) options_.folder = default_journal_folder();
}

Journal::~Journal() = default;

std::filesystem::path Journal::file() const {
    // file_at() takes no lock itself, since write() calls it with this non-recursive mutex already
    // held.
    std::lock_guard lock(mutex_);
    return file_at(options_.now());
}

std::filesystem::path Journal::file_at(TimePoint when) const {
    if (!options_.file.empty()) return options_.file;
    if (options_.folder.empty()) return {};
    return options_.folder / daily_journal_name(when);
}

void Journal::write(std::string_view text) noexcept {
    try {
        std::lock_guard lock(mutex_);
        // One reading serves both the stamp and the file name, so a line written around midnight
        // lands in the file of the date it shows.
        const TimePoint now = options_.now();
        const std::string stamp = journal_timestamp(now);
        while (text.ends_with('\n')) text.remove_suffix(1);
        std::string lines;
        std::size_t start = 0;
        // For "a\nb" the ends are 1 and 3, and start moves from 0 to 2 to 4, past the size of 3.
        // Empty text still passes once and gives a line with only the stamp.
        do {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            lines.append(stamp).append(" ").append(text.substr(start, end - start)).append("\n");
            start = end + 1;
        } while (start <= text.size());
        const std::filesystem::path path = file_at(now);
        if (path.empty()) return report_failure(path, "neither XDG_STATE_HOME nor HOME is set");
        // A new day changes the path, which is what moves the journal to the next daily file.
        if ((!out_ || path != open_path_) && !open(path)) return;
        if (std::fputs(lines.c_str(), out_.get()) < 0 || std::fflush(out_.get()) != 0) {
            // Saved before the reset, because closing the stream may change errno.
            const int error = errno;
            out_.reset();  // opened afresh for the next line: the disk may have room again
            return report_failure(path, std::strerror(error));
        }
        // From here on a new failure is reported again.
        failing_ = false;
    } catch (...) {
        // Out of memory: the line is lost, the program goes on.
    }
}

void Journal::trace(const ExchangeRecord& record) noexcept {
    try {
        // Building the line can throw before write() and its own handler are reached; leaving a
        // noexcept function that way would end the program.
        write(trace_line(record));
    } catch (...) {
    }
}

bool Journal::open(const std::filesystem::path& path) {
    out_.reset();
    open_path_.clear();
    if (options_.file.empty()) make_folder();
    std::string reason;
    const int fd = open_regular_file(path, reason);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "a");
    if (file == nullptr) {
        if (fd >= 0) {
            // fdopen failed and did not take over the descriptor, so it is closed here, after
            // errno has been read.
            reason = std::strerror(errno);
            ::close(fd);
        }
        report_failure(path, reason);
        return false;
    }
    out_.reset(file);
    open_path_ = path;
    // Runs after open_path_ is set, because the pruning relies on it to spare the file just
    // opened.
    if (options_.file.empty()) remove_old_files();
    return true;
}

// The daily folder is the user's alone: made 0700, and closed to others when
// an earlier version left it open. Failures show when the file is opened.
void Journal::make_folder() const {
    try {
        files::make_missing_folders(options_.folder);
    } catch (const files::FileError&) {
        return;
    }
    files::close_to_others(options_.folder);
}

// Keeps the newest daily files by the dates in their names, and the file in
// use whatever its date: counting files, not days, a clock that jumps never
// empties the folder.
void Journal::remove_old_files() const noexcept {
    try {
        std::vector<std::pair<std::chrono::sys_days, std::filesystem::path>> daily;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(options_.folder, error)) {
            const auto date = daily_file_date(entry.path().filename().string());
            if (date && entry.path() != open_path_) daily.emplace_back(*date, entry.path());
        }
        std::sort(daily.begin(), daily.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        // Newest come first, so removal starts at index keep: with 30 to keep and 33 others found,
        // entries 30 to 32 go. A negative setting counts as 0, leaving only the file in use.
        const std::size_t keep = static_cast<std::size_t>(std::max(options_.keep_files, 0));
        for (std::size_t i = keep; i < daily.size(); ++i) std::filesystem::remove(daily[i].second, error);
    } catch (...) {
        // Out of memory: nothing removed this time.
    }
}

void Journal::report_failure(const std::filesystem::path& path, const std::string& reason) noexcept {
    if (failing_) return;
    failing_ = true;
    try {
        *options_.err << "kvtrn5: cannot write the journal" << (path.empty() ? "" : " " + path.string()) << ": "
                      << reason << "; going on without it until it can be written again" << std::endl;
    } catch (...) {
    }
}

}  // namespace kvtrn5
