#pragma once
// The journal: every line the operator's log shows, with the date and time
// to the millisecond, in a file that the log's clearing does not touch, and,
// when tracing, every exchange with the controller. By default one file a day
// (kvtrn5-YYYY-MM-DD.log) in the user's state folder, the 30 newest kept.
//
// What the lab did is for its user alone: files are created 0600, the daily
// folder is 0700. The journal writes only to a regular file: a symbolic link,
// a FIFO or a device given or planted at its path is refused, never followed
// nor waited on. Old files go by count, not by age, so a clock that jumps
// (forward or back) never takes more than the oldest, and never the file in use.
//
// Writing never stops the program: a journal that cannot be written says so
// once on standard error and is silent until it can be written again. Lines
// may come from any thread; each is written whole, in the order they came.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "motor_lib.h"

namespace kvtrn5 {

struct JournalOptions {
    std::filesystem::path file;    // one chosen file; empty: a file a day in `folder`
    std::filesystem::path folder;  // the daily files' folder; empty: default_journal_folder()
    int keep_files = 30;           // daily files kept beside the one in use; older ones go when a day's file is opened
    std::function<std::chrono::system_clock::time_point()> now;  // by default the system clock
    std::ostream* err = nullptr;  // where a failure is reported; by default standard error
};

class Journal {
public:
    explicit Journal(JournalOptions options = {});
    ~Journal();

    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // One line for each line of `text`, each after the time it was written.
    void write(std::string_view text) noexcept;
    // "[trace] b10 -> 3148 | END (2 lines, 12 ms)", and why it failed if it did.
    void trace(const ExchangeRecord& record) noexcept;

    // The file written to now: the chosen one, or today's.
    std::filesystem::path file() const;

private:
    using TimePoint = std::chrono::system_clock::time_point;

    void append(std::string_view text) noexcept;
    std::filesystem::path file_at(TimePoint when) const;
    bool open(const std::filesystem::path& path);
    void make_folder() const;
    void remove_old_files() const noexcept;
    void report_failure(const std::filesystem::path& path, const std::string& reason) noexcept;

    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    JournalOptions options_;
    mutable std::mutex mutex_;
    std::unique_ptr<std::FILE, FileCloser> out_;  // open on open_path_
    std::filesystem::path open_path_;
    bool failing_ = false;  // reported; silent until a line is written again
};

// $XDG_STATE_HOME/kvtrn5, or ~/.local/state/kvtrn5 when XDG_STATE_HOME is not
// set or not an absolute path; empty when HOME is not set either.
std::filesystem::path default_journal_folder();

// "2024-05-01 14:03:07.123" in local time.
std::string journal_timestamp(std::chrono::system_clock::time_point when);

// The name of the daily file for the local date of `when`: "kvtrn5-2024-05-01.log".
std::string daily_journal_name(std::chrono::system_clock::time_point when);

}  // namespace kvtrn5
