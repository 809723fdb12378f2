#pragma once
// Runs a sequence through the session, one point at a time, as one more
// client of its one queue: the window, the remote control and the Tango
// server edit, start and watch the same runner, and nothing here knows a
// widget, a socket or a device server.
//
// One point: the speed level, if the point sets one; the point's moves as ONE
// request (Session::go_to, channel 1 first), during which the motions of
// everyone else are held off; the dwell (a timer, never a sleep); the wait
// for a go-ahead, if the sequence asks for one; then its line in the point
// log, written and synced, before the next point's moves are sent.
//
// A positioning move cannot be stopped, so pause and abort act between moves:
// asked for during a move, they take effect once it has ended ("Pausing after
// this move, about 4 s"). A dwell or a wait for a go-ahead ends at once on an
// abort. Abort then runs the sequence's abort behaviour; a failure does not
// move anything more. A move that fails, a channel read back elsewhere than
// planned, a point's moves that take longer than 3 times their estimate plus
// 5 s (SequenceRunnerOptions), a lost line, a point log that cannot be written: the
// run stops there, failed, with one line saying why.
//
// When the session connects, the runner looks for a run on that controller
// that was cut short (its point log has no outcome line): state Unfinished.
// resume() goes on with it after its last logged point, in the same log,
// once the settings match the run's and every channel stands where the run
// left it (or where the next point sends it, for a run cut during that
// point's moves); otherwise it says why and goes on only when forced.
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "move_time_model.h"
#include "point_log.h"
#include "remaining_work.h"
#include "run_check.h"
#include "run_outcome.h"
#include "sequence.h"
#include "session.h"

namespace kvtrn5::sequence {

enum class RunState {
    Idle,        // no run since the program started
    Running,     // a point's moves, its dwell, its command or its speed under way
    Paused,      // between two points, until continued or aborted
    Waiting,     // for a go-ahead (next()) after a point's dwell
    Done,        // the last run completed
    Aborted,     // the last run was aborted
    Failed,      // the last run failed
    Unfinished,  // a run cut short before this program started; resume() goes on with it
};

// "IDLE", "RUN", "PAUS", "WAIT", "DONE", "ABOR", "FAIL", "UNF": as SEQuence:STATe? answers.
const char* state_code(RunState state);

struct RunProgress {
    std::size_t done = 0;   // points of the run done and logged
    std::size_t total = 0;  // points of the whole run (points times passes)
    std::size_t point = 0;  // the point under way or next, 1-based within its pass; 0 when none
    int pass = 0;           // its pass, 1-based; 0 when none
    int passes = 0;
    bool pausing = false;   // a pause takes effect after the move under way
    bool aborting = false;  // an abort takes effect after the move under way
};

// A point whose moves and dwell are over, as its command learns it.
struct PointReached {
    std::size_t index = 0;                   // in the run, from 0
    std::size_t point = 0;                   // within its pass, from 1
    int pass = 0;                            // from 1
    ChannelTargets targets{};                // the point's own; none: it leaves the channel
    std::array<double, kChannels> angles{};  // where each channel stands, degrees, as read back
    std::filesystem::path log_file;          // the run's point log
};

// How a point's command ended.
struct PointCommandResult {
    std::string note;                    // kept in the point's log line ("command exit 0")
    std::optional<std::string> failure;  // the run fails at that point, for this reason
};

// A step of the program's own at each point, after the dwell and before the
// wait for a go-ahead (the window runs the operator's command line there).
// `start` calls `done` once, on the runner's thread, when the step is over;
// the run waits for it. An abort or the program's close does not wait: the
// runner calls `cancel`, and an answer that comes after is ignored.
struct PointCommand {
    std::function<void(const PointReached& point, std::function<void(PointCommandResult)> done)> start;
    std::function<void()> cancel;
};

struct SequenceRunnerOptions {
    // Where point logs go; empty: default_runs_folder().
    std::filesystem::path log_folder;
    // The point log's clock; by default the system clock.
    PointLog::Now now;
    // A point's moves that take longer than this many times their estimate,
    // plus the slack, are taken as stuck: the run fails there. The slack
    // covers short moves, whose time is mostly the exchanges'.
    double overtime_factor = 3.0;
    std::chrono::milliseconds overtime_slack{5000};
};

class SequenceRunner : public QObject {
    Q_OBJECT

public:
    // What the session's refusals name while a run holds the motions.
    static constexpr const char* kHolder = "Sequence";

    explicit SequenceRunner(Session& session, SequenceRunnerOptions options = {}, QObject* parent = nullptr);
    ~SequenceRunner() override;

    SequenceRunner(const SequenceRunner&) = delete;
    SequenceRunner& operator=(const SequenceRunner&) = delete;

    // --- the sequence ------------------------------------------------------
    const Sequence& sequence() const { return sequence_; }
    // Replaces the sequence; refused (false, nothing changed) while a run is
    // under way (running, paused or waiting). Throws SequenceError for one
    // out of bounds.
    bool set_sequence(Sequence sequence);
    // A run is under way: the sequence cannot change, another cannot start.
    bool active() const;
    // Sets the step run at each point after its dwell (none: no step);
    // refused (false, nothing changed) while a run is under way. Only the
    // program sets it, never a remote client.
    bool set_point_command(PointCommand command);
    bool has_point_command() const { return static_cast<bool>(point_command_.start); }

    // --- the check ------------------------------------------------------------
    // The dry run: the check and the plan of the sequence as things stand,
    // nothing sent.
    RunPlan check() const;
    // What the check starts from, taken from the session now.
    RunSetup setup_now() const;
    // The whole run's estimated seconds, as check() plans it, from the times
    // of this runner's earlier points (a time a move and a time a step, at
    // each speed), else from the session's learned speeds; none when a
    // speed was never seen or the check fails.
    std::optional<double> estimate() const;

    // --- the run -----------------------------------------------------------
    // Each returns none when done, else the reason it was refused (nothing
    // sent); CheckFailure::Kind::OutOfRange for a move outside the limits or
    // the range.
    std::optional<CheckFailure> start();
    // Pauses after the move under way (at once between moves).
    std::optional<CheckFailure> pause();
    // Goes on after a pause.
    std::optional<CheckFailure> continue_run();
    // Stops after the move under way, then runs the abort behaviour.
    std::optional<CheckFailure> abort();
    // The go-ahead while the run waits for one.
    std::optional<CheckFailure> next();
    // Goes on with the run cut short (state Unfinished); `force` goes on
    // although the channels stand elsewhere than the run left them.
    std::optional<CheckFailure> resume(bool force = false);
    // The program is closing: a run under way stops after its move, without
    // its abort behaviour, its log closed as aborted; then `stopped` runs
    // (at once when no run is under way).
    void stop_for_closing(std::function<void()> stopped);

    // --- what it is doing ------------------------------------------------------
    RunState state() const { return state_; }
    // The end or abort behaviour's moves are under way: the run can no longer be paused or aborted.
    bool making_end_moves() const { return ending_; }
    RunProgress progress() const;
    // Seconds until the run ends, the end behaviour's moves included, at the
    // speeds learned so far; none when not known or no run is under way.
    std::optional<double> seconds_left() const;
    // The last run's outcome; none before the first ends.
    const std::optional<RunOutcome>& outcome() const { return outcome_; }
    // The point log of the run under way or the last one; empty when none.
    const std::filesystem::path& log_file() const { return log_file_; }
    // The run cut short that resume() would go on with.
    const std::optional<LoggedRun>& unfinished() const { return unfinished_; }
    // One line for a status bar: "Sequence: point 5 of 37, pass 1 of 2, about
    // 4 min 10 s left", "Sequence paused after 4 of 74 points", "Sequence
    // completed 74 of 74"; empty while idle.
    QString status_line() const;

signals:
    void state_changed(kvtrn5::sequence::RunState state);
    // A point began or ended, a pause or abort was asked for: progress() and
    // seconds_left() have changed.
    void progress_changed();
    void sequence_changed();
    // A run ended: outcome() tells how.
    void finished(const kvtrn5::sequence::RunOutcome& outcome);

private:
    void set_state(RunState state);
    std::optional<CheckFailure> refuse(const std::string& why, CheckFailure::Kind kind = CheckFailure::Kind::Refused);
    std::optional<CheckFailure> begin(RunPlan plan, std::unique_ptr<PointLog> log, std::size_t first);
    RunSettings settings_now() const;
    void abandon_unfinished(const std::string& why);

    // One point, step by step.
    void run_point();
    void send_moves();
    void moves_ended(const Outcome& outcome);
    void dwell_ended();
    void command_ended(const PointCommandResult& result);
    void cancel_command();
    void await_go_ahead();
    void log_point();
    bool stop_if_asked();
    // The end of a run: the end or abort behaviour's moves, then the outcome.
    void run_end(const EndBehaviour& behaviour, RunOutcome outcome);
    void finish(RunOutcome outcome);
    void fail(const std::string& why);

    void connection_changed(LinkState state);
    void look_for_unfinished();
    const PlannedPoint& planned(std::size_t index) const { return plan_.planned.at(index - plan_.first); }
    // Seconds a move of so many steps takes at a pulse duration, as the session has learned.
    MoveSeconds move_seconds_at() const;
    // What is left of the point under way (or of the end's moves).
    std::optional<double> seconds_left_in_point() const;
    void say(const QString& line);

    Session& session_;
    SequenceRunnerOptions options_;
    Sequence sequence_;
    RunState state_ = RunState::Idle;

    // The run under way.
    RunPlan plan_;
    RemainingWork work_;
    std::unique_ptr<PointLog> log_;
    std::filesystem::path log_file_;
    std::uint64_t hold_ = 0;
    std::size_t index_ = 0;               // the point under way or next, in the run
    std::size_t first_ = 0;               // where this program's part of the run started
    std::size_t done_ = 0;                // points done and logged
    bool in_move_ = false;                // its moves are on the link
    bool in_command_ = false;             // its command runs
    std::uint64_t command_id_ = 0;        // an answer for an earlier command is ignored
    std::string note_;                    // for its log line
    bool pausing_ = false;                // pause after the move under way
    bool aborting_ = false;               // abort after the move under way
    bool closing_ = false;                // the program closes: no abort behaviour
    bool ending_ = false;                 // the end or abort behaviour's moves are under way
    std::optional<double> end_estimate_;  // their seconds, when known
    std::function<void()> closed_;
    std::uint64_t run_id_ = 0;  // a request's answer for an earlier run is ignored
    std::chrono::steady_clock::time_point point_started_;
    std::chrono::steady_clock::time_point moves_started_;
    double move_seconds_ = 0.0;   // of the point under way, once its moves ended
    double point_seconds_ = 0.0;  // the same from the point's start, its speed level included
    std::array<std::int64_t, kChannels> run_start_{};

    QTimer dwell_;
    QTimer go_ahead_;
    QTimer overtime_;
    MoveTimeModel model_;  // learned from this runner's points
    std::optional<RunOutcome> outcome_;
    std::optional<LoggedRun> unfinished_;
    PointCommand point_command_;
};

}  // namespace kvtrn5::sequence
