#pragma once
// The point log: one CSV file per run in the user's state folder
// ($XDG_STATE_HOME/kvtrn5/runs/, ~/.local/state/kvtrn5/runs/ by default),
// the format docs/sequences.md describes. Every line's first field says what
// it is: a header (the whole sequence, the settings that matter and a hash
// of them, where the channels stood), one "point" line per point done, a
// "resumed" line where a run went on after a restart, and a last "outcome"
// line. A log without its outcome line is a run that was cut short: it is
// what a resume starts from.
//
// Each line is written whole, flushed and synced to the disk (fsync) before
// the call returns, so the runner sends no move until the point before it is
// safely logged. Files are made 0600 in a 0700 folder; only regular files are
// written, as the journal writes its own.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "motor_types.h"
#include "private_files.h"
#include "run_check.h"
#include "run_outcome.h"
#include "sequence.h"

namespace kvtrn5::sequence {

// The log cannot be made, written or read: the message names the file and why.
class PointLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest log read back: a run's most points, each with room to spare.
inline constexpr std::size_t kMaxLogBytes = std::size_t{64} << 20;

// The settings a run depends on. A resumed run must find the same ones: its
// hash says whether it does.
struct RunSettings {
    std::string controller;  // the controller's stable identity
    std::string port;
    int channels = kChannels;
    MotorTypes types{MotorType::TsHlq, MotorType::TsHlq, MotorType::TsHlq};
    int pulse_duration = 100;                                    // in force at the start
    std::array<std::optional<AngleLimits>, kChannels> limits{};  // those switched on
    bool operator==(const RunSettings&) const = default;
};

// A short hash of the settings and the sequence: 16 hexadecimal digits of
// 64-bit FNV-1a over their text as the log writes it. It tells a change, not
// an attack.
std::string settings_hash(const RunSettings& settings, const Sequence& sequence);

// What differs between two sets of settings, for a refusal to resume:
// "the speed (pulse duration 150 then, 100 now)". Empty when none does.
std::vector<std::string> settings_differences(const RunSettings& then, const RunSettings& now);

// One channel moved at a point.
struct ChannelRecord {
    double target = 0.0;     // degrees asked for
    double angle = 0.0;      // degrees read back
    std::int64_t steps = 0;  // read back
};

struct PointRecord {
    std::size_t index = 0;                                           // in the run, from 0
    std::array<std::optional<ChannelRecord>, kChannels> channels{};  // the channels the point moved
    double move_seconds = 0.0;                                       // the point's moves, all of them
    double dwell_seconds = 0.0;                                      // waited after them
    std::string note;  // anything else worth keeping (a command's exit status); may be empty
};

// $XDG_STATE_HOME/kvtrn5/runs, or ~/.local/state/kvtrn5/runs when
// XDG_STATE_HOME is not set or not absolute; empty when HOME is not set either.
std::filesystem::path default_runs_folder();

// Why no log could be made in `folder`, or none when one can: the folder is
// made (0700) if missing, and must be a folder this user can write.
std::optional<std::string> log_folder_problem(const std::filesystem::path& folder);

// "2024-05-01T14:03:07.123+02:00": ISO 8601, local time with its offset.
std::string iso_timestamp(std::chrono::system_clock::time_point when);

class PointLog {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    // Starts a new log in `folder` (made 0700 if missing), its header
    // written and synced. Throws PointLogError.
    static std::unique_ptr<PointLog> create(const std::filesystem::path& folder, const Sequence& sequence,
                                            const RunSettings& settings,
                                            const std::array<std::int64_t, kChannels>& start_steps, Now now = {});
    // Goes on with the unfinished log `file`, adding a "resumed" line with the
    // positions found; a last line cut short is dropped first. Throws PointLogError.
    static std::unique_ptr<PointLog> resume(const std::filesystem::path& file, const Sequence& sequence,
                                            std::size_t next_index, const std::array<std::int64_t, kChannels>& steps,
                                            Now now = {});

    // Ends the unfinished log `file` with `outcome` and nothing else (a run
    // cut short that will not be resumed). Throws PointLogError.
    static void end_unfinished(const std::filesystem::path& file, const Sequence& sequence, const RunOutcome& outcome,
                               Now now = {});

    // One point done: written and synced before this returns. Throws PointLogError.
    void point(const PointRecord& record);
    // The last line. Throws PointLogError.
    void finish(const RunOutcome& outcome);

    const std::filesystem::path& file() const { return file_; }

private:
    PointLog(std::filesystem::path file, files::FileDescriptor fd, const Sequence& sequence, Now now);
    void write(const std::vector<std::string>& fields);
    // Cuts a last line that has no line end: it was being written when the program stopped.
    void drop_unfinished_line();

    std::filesystem::path file_;
    files::FileDescriptor fd_;
    std::size_t points_;  // in one pass
    Now now_;
};

// A log read back.
struct LoggedRun {
    std::filesystem::path file;
    Sequence sequence;
    RunSettings settings;
    std::string hash;  // as logged
    std::array<std::int64_t, kChannels> start_steps{};
    std::size_t logged_points = 0;  // points done: the run index to go on from
    // Where the points logged left the channels: the start, then each
    // channel's last read-back.
    std::array<std::int64_t, kChannels> last_steps{};
    std::optional<std::string> outcome;  // the outcome line's words; none: the run was cut short
};

// Reads a log; throws PointLogError naming the file and the line for one it
// cannot read. A last line cut short (no line end) is ignored: it was being
// written when the program stopped.
LoggedRun read_point_log(const std::filesystem::path& file);

// The newest log in `folder` of a run on `controller` that was cut short;
// logs that cannot be read are passed over.
std::optional<LoggedRun> find_unfinished_run(const std::filesystem::path& folder, const std::string& controller);

}  // namespace kvtrn5::sequence
