/*
 * Drives a sequence through a session one point at a time: speed, moves, a check of the steps
 * reached, dwell, the point's command, the go-ahead, the log record, then the next index. The
 * chain is run by callbacks and single-shot timers, so a step that has to wait returns to the
 * event loop and its answer starts the next step. Starting and resuming join in begin, and a run
 * under way ends in finish. Pause, abort and closing set flags that stop_if_asked reads between
 * steps. Callbacks carry the run's id, so an answer that arrives after its run has ended is
 * dropped.
 */
#include "sequence_runner.h"

#include <QPointer>
#include <algorithm>
#include <cmath>

#include "number_format.h"

namespace kvtrn5::sequence {
namespace {

using std::chrono::steady_clock;

// Uses the steady clock, so a change of the system's time during a run does not alter a measured
// duration.
double seconds_since(steady_clock::time_point start) {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// Rounds to the nearest millisecond and turns a negative time into zero: 0.0126 s gives 13 ms, -2
// s gives 0 ms.
std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000.0));
}

QString text(const std::string& s) { return QString::fromStdString(s); }

// The positions the session keeps, as the check takes them.
std::vector<NamedPosition> named_positions(const std::vector<Preset>& presets) {
    std::vector<NamedPosition> positions;
    for (const Preset& preset : presets) positions.push_back(NamedPosition{preset.name.toStdString(), preset.targets});
    return positions;
}

// A point may leave every channel as it is; send_moves and run_end use this to skip the request to
// the session altogether.
bool any_target(const ChannelTargets& targets) {
    return std::any_of(targets.begin(), targets.end(), [](const auto& t) { return t.has_value(); });
}

}  // namespace

// The switch has no default, so a compiler can warn when a state is added without a code; the
// return after it serves a value outside the enumeration.
const char* state_code(RunState state) {
    switch (state) {
        case RunState::Idle: return "IDLE";
        case RunState::Running: return "RUN";
        case RunState::Paused: return "PAUS";
        case RunState::Waiting: return "WAIT";
        case RunState::Done: return "DONE";
        case RunState::Aborted: return "ABOR";
        case RunState::Failed: return "FAIL";
        case RunState::Unfinished: return "UNF";
    }
    return "IDLE";
}

SequenceRunner::SequenceRunner(Session& session, SequenceRunnerOptions options, QObject* parent)
    : QObject(parent), session_(session), options_(std::move(options)) {
    if (options_.log_folder.empty()) options_.log_folder = default_runs_folder();
    // Single shot, because each timeout stands for one step of one point; a repeating dwell timer
    // would run the point's command again.
    for (QTimer* timer : {&dwell_, &go_ahead_, &overtime_}) timer->setSingleShot(true);
    connect(&dwell_, &QTimer::timeout, this, &SequenceRunner::dwell_ended);
    connect(&go_ahead_, &QTimer::timeout, this,
            [this] { fail("no go-ahead came within " + format_shortest(sequence_.go_ahead.timeout) + " s"); });
    // index_ still names the point being moved, since it advances in log_point only. The move
    // itself is not stopped: failing raises run_id_, so the session's later answer to it is
    // ignored.
    connect(&overtime_, &QTimer::timeout, this, [this] {
        const PlannedPoint& point = planned(index_);
        const auto estimate = move_seconds_at()(point.moves, point.steps_moved, point.pulse_duration);
        fail("its moves have taken " + format_fixed(seconds_since(moves_started_), 1) + " s, more than " +
             format_shortest(options_.overtime_factor) + " times their estimate of " +
             format_fixed(estimate.value_or(0), 1) + " s plus " +
             format_shortest(static_cast<double>(options_.overtime_slack.count()) / 1000.0) +
             " s; the move is left to end on its own");
    });
    connect(&session_, &Session::link_state_changed, this, &SequenceRunner::connection_changed);
    // A session that is already connected sends no further signal for it, so the search for a run
    // cut short is made here as well.
    if (session_.link_state() == LinkState::Connected) look_for_unfinished();
}

SequenceRunner::~SequenceRunner() {
    // A run cut by the program's end stays in its log as unfinished: the
    // next start offers to resume it. The session must not stay held.
    if (hold_ != 0) session_.release_motions(hold_);
}

// These are the states in which a run owns the plan, the log and the session's hold. Unfinished is
// not among them: it is a run found in a log that nothing is carrying out yet.
bool SequenceRunner::active() const {
    return state_ == RunState::Running || state_ == RunState::Paused || state_ == RunState::Waiting;
}

// Refused during a run, so that a command started at a point is cancelled by the same object that
// started it.
bool SequenceRunner::set_point_command(PointCommand command) {
    if (active()) return false;
    point_command_ = std::move(command);
    return true;
}

bool SequenceRunner::set_sequence(Sequence sequence) {
    if (active()) return false;
    // The bounds are checked before the assignment, so a sequence rejected by an exception leaves
    // the present one in place. During a run no change is taken, because the plan, the indices and
    // the log all refer to sequence_.
    check_bounds(sequence);
    sequence_ = std::move(sequence);
    emit sequence_changed();
    return true;
}

void SequenceRunner::set_state(RunState state) {
    // Setting the present state again emits nothing, so code that changes a flag without changing
    // the state has to emit progress_changed itself.
    if (state == state_) return;
    state_ = state;
    emit state_changed(state);
    emit progress_changed();
}

void SequenceRunner::say(const QString& line) { session_.announce(line); }

std::optional<CheckFailure> SequenceRunner::refuse(const std::string& why, CheckFailure::Kind kind) {
    return CheckFailure{kind, why};
}

// --- the check ---------------------------------------------------------------

RunSetup SequenceRunner::setup_now() const {
    RunSetup setup;
    setup.types = session_.connected_types();
    for (int i = 0; i < kChannels; ++i) {
        setup.steps[i] = session_.planned_steps(i);
        const std::optional<Limits> limits = session_.limits(i);
        // Limits that exist but are switched off are left out, so the check sees that channel as
        // having none.
        if (limits && limits->enabled) setup.limits[i] = AngleLimits{limits->low, limits->high};
    }
    setup.pulse_duration = session_.speed();
    // The estimate's speeds at every pulse a run can use: the levels' and the one in force.
    constexpr std::int64_t kProbe = 1'000'000;
    // The speed in force may also be one of the levels; it is then worked out twice and stored
    // under the same key with the same result.
    std::vector<int> pulses{session_.speed()};
    for (const SpeedLevelRow& row : kSpeedLevels) pulses.push_back(row.pulse_sent);
    for (const int pulse : pulses) {
        // A pulse without a usable time gets no entry, which also keeps the division away from
        // zero. If 1,000,000 steps take 2000 s, the entry is 500 steps per second.
        if (const auto seconds = session_.estimate().seconds_for(kProbe, pulse); seconds && *seconds > 0.0) {
            setup.steps_per_second[pulse] = static_cast<double>(kProbe) / *seconds;
        }
    }
    setup.positions = named_positions(session_.presets());
    setup.log_problem = log_folder_problem(options_.log_folder);
    return setup;
}

RunPlan SequenceRunner::check() const {
    // What refuses every move refuses the run before its first.
    const QString fault = session_.settings_fault();
    if (session_.connect_flag() == 0 || !fault.isEmpty()) {
        RunPlan plan;
        // A refused plan still carries the number of points and passes, so its size can be shown
        // beside the reason. A settings fault takes precedence over the missing connection in the
        // text.
        plan.points = sequence_.points.size();
        plan.repeat = sequence_.repeat;
        plan.failure = CheckFailure{CheckFailure::Kind::Refused,
                                    fault.isEmpty() ? "No Device Connect!" : fault.toStdString()};
        return plan;
    }
    return check_run(sequence_, setup_now());
}

// Runs the whole check afresh, so the answer follows the present positions and settings; a
// sequence that would be refused has no estimate.
std::optional<double> SequenceRunner::estimate() const {
    const RunPlan plan = check();
    if (!plan.ok()) return std::nullopt;
    return RemainingWork(plan).seconds(move_seconds_at());
}

// start hands this to the new log, and resume compares a fresh one with the logged one to decide
// whether the run may go on. As in setup_now, limits that are switched off are left out.
RunSettings SequenceRunner::settings_now() const {
    RunSettings settings;
    settings.controller = session_.identity();
    settings.port = session_.port();
    settings.types = session_.connected_types();
    settings.pulse_duration = session_.speed();
    for (int i = 0; i < kChannels; ++i) {
        const std::optional<Limits> limits = session_.limits(i);
        if (limits && limits->enabled) settings.limits[i] = AngleLimits{limits->low, limits->high};
    }
    return settings;
}

// --- starting --------------------------------------------------------------------

std::optional<CheckFailure> SequenceRunner::start() {
    // Refusals come back as the return value, and the session is not held until begin. The order
    // matters: check first, then the busy test, then the old run, then the log.
    if (active()) return refuse("a run is under way");
    RunPlan plan = check();
    if (!plan.ok()) return plan.failure;
    if (session_.move_under_way() || session_.pending_operations() > 0) {
        return refuse("the controller is busy: start the run once its requests have ended");
    }
    // Done after the check and the busy test, so a start refused by either leaves the earlier run
    // available to resume.
    if (unfinished_) abandon_unfinished("not resumed: a new run was started");
    std::unique_ptr<PointLog> log;
    try {
        // The log exists before the first move is sent: if it cannot be created, nothing has moved
        // and the run is refused.
        log = PointLog::create(options_.log_folder, sequence_, settings_now(), plan.start_steps, options_.now);
    } catch (const PointLogError& error) {
        return refuse(error.what());
    }
    run_start_ = plan.start_steps;
    return begin(std::move(plan), std::move(log), 0);
}

std::optional<CheckFailure> SequenceRunner::begin(RunPlan plan, std::unique_ptr<PointLog> log, std::size_t first) {
    // The hold is taken before the first request, since every go_to of the run passes hold_ along;
    // finish gives it back.
    hold_ = session_.hold_motions(kHolder);
    plan_ = std::move(plan);
    work_ = RemainingWork(plan_);
    log_ = std::move(log);
    log_file_ = log_->file();
    // first is the number of points already logged: 0 for a new run, 12 when a 30-point run was
    // cut after 12, which is then announced as 18 of 30 points to go. index_ is the point being
    // worked on, done_ counts logged points, and first_ stays where this program began.
    index_ = first_ = done_ = first;
    in_move_ = in_command_ = pausing_ = aborting_ = closing_ = ending_ = false;
    // Raising the id makes callbacks left over from an earlier run fail their comparison.
    ++run_id_;
    outcome_.reset();
    set_state(RunState::Running);
    const auto seconds = work_.seconds(move_seconds_at());
    say(QString("Sequence %1: %2 of %3 points to go (%4), %5; log %6")
            .arg(first == 0 ? "started" : "resumed")
            .arg(plan_.run_points() - first)
            .arg(plan_.run_points())
            .arg(sequence_.repeat == 1 ? QString("1 pass") : QString("%1 passes").arg(sequence_.repeat))
            .arg(seconds ? text(about(*seconds)) : QString("time unknown"))
            .arg(QString::fromStdString(log_file_.string())));
    // The first point may already fail inside this call. begin still returns no failure then, and
    // the reason goes out through finish and its signal.
    run_point();
    return std::nullopt;
}

void SequenceRunner::abandon_unfinished(const std::string& why) {
    // A copy, because the member is reset before the file and the sequence are used. A log that
    // cannot be closed is reported but does not stop the caller.
    const LoggedRun run = *unfinished_;
    unfinished_.reset();
    const RunOutcome outcome{RunOutcome::Kind::Aborted, run.logged_points, run.sequence.run_points(), why};
    try {
        PointLog::end_unfinished(run.file, run.sequence, outcome, options_.now);
    } catch (const PointLogError& error) {
        say(QString("Sequence: %1").arg(error.what()));
    }
    say(text("Sequence cut short " + outcome.text() + "; log " + run.file.string()));
}

// --- one point ---------------------------------------------------------------------

MoveSeconds SequenceRunner::move_seconds_at() const {
    // Times measured by the model come first; the session's general estimate fills in where the
    // model has none. The returned function holds this, so it must not outlive the runner.
    return [this](int moves, std::int64_t steps, int pulse) {
        if (const auto seconds = model_.seconds(pulse, moves, steps)) return seconds;
        return session_.estimate().seconds_for(steps, pulse);
    };
}

void SequenceRunner::run_point() {
    // Requests are looked at before the end of the run is. An abort asked for during the last
    // point therefore leads to on_abort instead of at_end, and a pause there holds back the end's
    // moves until the run continues.
    if (stop_if_asked()) return;
    if (index_ >= plan_.run_points()) {
        return run_end(sequence_.at_end, RunOutcome{RunOutcome::Kind::Completed, done_, plan_.run_points(), {}});
    }
    // Started before the speed is set, so that the time for a change of speed counts towards the
    // point's cost.
    point_started_ = steady_clock::now();
    move_seconds_ = 0.0;
    note_.clear();
    emit progress_changed();
    const SequencePoint& point = sequence_.points[index_ % sequence_.points.size()];
    // The first point this program runs sets the level the run is at, which
    // after a resume may have been set by a point before it.
    const std::optional<SpeedLevel> level = index_ == first_ ? speed_in_force(sequence_, index_) : point.speed;
    // Nothing is sent when the point names no level or the session already uses that pulse.
    if (!level || speed_level_row(*level).pulse_sent == session_.speed()) return send_moves();
    // A pending speed change counts as a move: abort, closing and a lost line then leave it to the
    // callback instead of ending the run underneath it.
    in_move_ = true;
    session_.set_speed(level, [self = QPointer<SequenceRunner>(this), id = run_id_](const Outcome& outcome) {
        // The guarded pointer covers a runner that was destroyed, the id a run that was replaced,
        // and active() a run that has ended.
        if (!self || id != self->run_id_ || !self->active()) return;
        self->in_move_ = false;
        if (!outcome.ok()) return self->fail("the speed could not be set: " + outcome.text.toStdString());
        // index_ has not advanced, so a pause taken here leaves the point undone and continuing
        // runs it from its beginning, with the speed already set.
        if (self->stop_if_asked()) return;
        self->send_moves();
    });
}

void SequenceRunner::send_moves() {
    const SequencePoint& point = sequence_.points[index_ % sequence_.points.size()];
    moves_started_ = steady_clock::now();
    // A point without targets passes through moves_ended as a finished move, so its dwell, command
    // and go-ahead still take place.
    if (!any_target(point.targets)) return moves_ended(Outcome{Outcome::Kind::Done, {}});
    const PlannedPoint& planned_point = planned(index_);
    const auto estimate = move_seconds_at()(planned_point.moves, planned_point.steps_moved,
                                            planned_point.pulse_duration);
    // With a factor of 3, a slack of 10 s and an estimate of 4 s, the limit is 3 * 4 + 10 = 22 s.
    // Without an estimate there is nothing to multiply, and the move is not timed.
    if (estimate) overtime_.start(milliseconds(options_.overtime_factor * *estimate) + options_.overtime_slack);
    in_move_ = true;
    emit progress_changed();
    session_.go_to(
        text("Sequence " + point_name(sequence_, index_)), point.targets,
        [self = QPointer<SequenceRunner>(this), id = run_id_](const Outcome& outcome) {
            if (self && id == self->run_id_ && self->active() && !self->ending_) self->moves_ended(outcome);
        },
        hold_);
}

void SequenceRunner::moves_ended(const Outcome& outcome) {
    overtime_.stop();
    in_move_ = false;
    // Both times are taken before the dwell, the command and the go-ahead, so none of these waits
    // enters them. point_seconds_ also includes a change of speed; move_seconds_ does not.
    move_seconds_ = seconds_since(moves_started_);
    point_seconds_ = seconds_since(point_started_);
    if (!outcome.ok()) {
        return fail(outcome.text.isEmpty() ? std::string("a motion is under way") : outcome.text.toStdString());
    }
    const SequencePoint& point = sequence_.points[index_ % sequence_.points.size()];
    for (int i = 0; i < kChannels; ++i) {
        // Channels the point leaves alone are not compared. For the others the match must be exact
        // to the step, since the plan for the next point starts from steps_after.
        if (!point.targets[i]) continue;
        const std::int64_t expected = planned(index_).steps_after[i];
        const std::int64_t read = session_.position(i).steps;
        if (read != expected) {
            return fail("motor " + std::to_string(i + 1) + " stands at " + std::to_string(read) + " steps, not at " +
                        std::to_string(expected) + " where the point should have put it");
        }
    }
    emit progress_changed();
    // The point's measurement has not been taken: an abort now leaves it undone.
    if ((aborting_ || closing_) && stop_if_asked()) return;
    // A requested pause is not acted on here: the point is still measured and logged, and
    // run_point takes the pause up before the next one.
    if (point.dwell > 0.0) return dwell_.start(milliseconds(point.dwell));
    dwell_ended();
}

// Reached from the timer, or directly when the dwell is zero.
void SequenceRunner::dwell_ended() {
    if (!point_command_.start) return await_go_ahead();
    PointReached reached;
    reached.index = index_;
    // Both numbers are counted from one. With 4 points per pass, index 9 is point 9 % 4 + 1 = 2 of
    // pass 9 / 4 + 1 = 3.
    reached.point = index_ % sequence_.points.size() + 1;
    reached.pass = static_cast<int>(index_ / sequence_.points.size()) + 1;
    reached.targets = sequence_.points[index_ % sequence_.points.size()].targets;
    for (int i = 0; i < kChannels; ++i) reached.angles[i] = session_.position(i).angle;
    reached.log_file = log_file_;
    // Set before the command starts, because the callback accepts a result only while this is
    // true, and a command may answer from within start.
    in_command_ = true;
    emit progress_changed();
    point_command_.start(reached,
                         [self = QPointer<SequenceRunner>(this), id = ++command_id_](PointCommandResult result) {
                             if (self && id == self->command_id_ && self->in_command_) self->command_ended(result);
                         });
}

void SequenceRunner::command_ended(const PointCommandResult& result) {
    in_command_ = false;
    note_ = result.note;
    // The point has not been logged at this stage, so a failed command leaves it out of done_.
    if (result.failure) return fail(*result.failure);
    // A pause asked for meanwhile takes effect once the point is logged (an
    // abort does not wait for the command).
    await_go_ahead();
}

void SequenceRunner::cancel_command() {
    if (!in_command_) return;
    // The flag and the id change before cancel is called, so a result delivered from inside
    // cancel, or later, is ignored.
    in_command_ = false;
    ++command_id_;
    if (point_command_.cancel) point_command_.cancel();
}

void SequenceRunner::await_go_ahead() {
    if (!sequence_.go_ahead.wait) return log_point();
    set_state(RunState::Waiting);
    // The point stays unlogged while waiting. next stops this timer and logs it; if the timer runs
    // out, the run fails without it.
    go_ahead_.start(milliseconds(sequence_.go_ahead.timeout));
    say(text("Sequence waiting for the go-ahead at " + point_name(sequence_, index_)));
}

void SequenceRunner::log_point() {
    const SequencePoint& point = sequence_.points[index_ % sequence_.points.size()];
    PointRecord record;
    record.index = index_;
    for (int i = 0; i < kChannels; ++i) {
        // Channels the point did not target get no entry in the record.
        if (!point.targets[i]) continue;
        const ChannelPosition& read = session_.position(i);
        record.channels[i] = ChannelRecord{*point.targets[i], read.angle, read.steps};
    }
    record.move_seconds = move_seconds_;
    record.dwell_seconds = point.dwell;
    record.note = note_;
    const auto logging = steady_clock::now();
    try {
        log_->point(record);
    } catch (const PointLogError& error) {
        // The index has not moved yet, so a point whose record could not be written is not counted
        // as done.
        return fail(error.what());
    }
    // What the point cost besides its dwell and its wait for a go-ahead, for the next estimates.
    const PlannedPoint& done = planned(index_);
    // With 3.2 s for speed and moves and 0.05 s for writing the record, the model receives 3.25 s
    // for this pulse, number of moves and steps.
    model_.add(done.pulse_duration, done.moves, done.steps_moved, point_seconds_ + seconds_since(logging));
    work_.done(done);
    done_ = ++index_;
    emit progress_changed();
    run_point();
}

// Between two points (or after a move), what was asked for happens now.
bool SequenceRunner::stop_if_asked() {
    // The order sets the priority: closing ends the run without any end moves, an abort goes on to
    // the on_abort behaviour, and a pause counts only if neither was asked for.
    if (closing_) {
        cancel_command();
        finish(RunOutcome{RunOutcome::Kind::Aborted, done_, plan_.run_points(), "the program is closing"});
        return true;
    }
    if (aborting_) {
        // An abort can arrive during a dwell or a go-ahead wait; a timer left running would carry
        // on with the point during the end's moves.
        dwell_.stop();
        go_ahead_.stop();
        cancel_command();
        run_end(sequence_.on_abort, RunOutcome{RunOutcome::Kind::Aborted, done_, plan_.run_points(), {}});
        return true;
    }
    if (pausing_) {
        pausing_ = false;
        set_state(RunState::Paused);
        say(QString("Sequence paused after %1 of %2 points").arg(done_).arg(plan_.run_points()));
        return true;
    }
    return false;
}

// --- the end -----------------------------------------------------------------------

void SequenceRunner::run_end(const EndBehaviour& behaviour, RunOutcome outcome) {
    std::array<std::int64_t, kChannels> here{};
    // Prefers the steps the session plans from and falls back to the position last read when there
    // are none.
    for (int i = 0; i < kChannels; ++i) here[i] = session_.planned_steps(i).value_or(session_.position(i).steps);
    const auto targets = end_targets(behaviour, named_positions(session_.presets()), run_start_, here,
                                     session_.connected_types(), kChannels);
    // The run ends without moving and keeps its kind, completed or aborted; the lost position is
    // added to the reason.
    if (!targets) {
        outcome.reason += std::string(outcome.reason.empty() ? "" : "; ") + "\"" + behaviour.position +
                          "\" is no longer a named position, so the channels stay";
        return finish(outcome);
    }
    if (!any_target(*targets)) {
        work_.end_done();
        return finish(outcome);
    }
    // From here pause is refused, a further abort changes nothing, and closing waits for these
    // moves to end.
    ending_ = true;
    in_move_ = true;
    // An abort while waiting arrives here in the Waiting state; without this change next would
    // still be accepted during the end's moves.
    set_state(RunState::Running);
    moves_started_ = steady_clock::now();
    end_estimate_.reset();
    int moves = 0;
    std::int64_t steps = 0;
    for (int i = 0; i < kChannels; ++i) {
        if (!(*targets)[i]) continue;
        const double spc = motor_type_row(session_.connected_types()[i]).steps_per_turn;
        const std::int64_t sent = std::llabs(steps_to(here[i], *(*targets)[i], spc));
        // A channel already in place adds no move. Distances of +200, -300 and 0 steps give 2
        // moves and 500 steps.
        moves += sent != 0 ? 1 : 0;
        steps += sent;
    }
    const int pulse = session_.speed();
    end_estimate_ = move_seconds_at()(moves, steps, pulse);
    say(text("Sequence " + std::string(outcome.kind == RunOutcome::Kind::Completed ? "at its end" : "aborted") + ": " +
             describe(behaviour)));
    session_.go_to(
        text("Sequence end: " + describe(behaviour)), *targets,
        [self = QPointer<SequenceRunner>(this), id = run_id_, outcome, behaviour, moves, steps,
         pulse](const Outcome& moved) mutable {
            if (!self || id != self->run_id_ || !self->active()) return;
            self->in_move_ = false;
            // Uses the pulse, moves and steps captured when the request was sent, and learns from
            // moves that succeeded only.
            if (moved.ok()) self->model_.add(pulse, moves, steps, seconds_since(self->moves_started_));
            if (!moved.ok()) {
                const std::string why = describe(behaviour) + ": " + moved.text.toStdString();
                // A completed run whose end moves fail becomes a failed one. An aborted run stays
                // aborted and has the trouble appended to its reason.
                if (outcome.kind == RunOutcome::Kind::Completed) {
                    outcome = RunOutcome{RunOutcome::Kind::Failed, outcome.done, outcome.total, "at the end, " + why};
                } else {
                    outcome.reason += std::string(outcome.reason.empty() ? "" : "; ") + "then " + why;
                }
            }
            self->work_.end_done();
            self->finish(outcome);
        },
        hold_);
}

void SequenceRunner::finish(RunOutcome outcome) {
    for (QTimer* timer : {&dwell_, &go_ahead_, &overtime_}) timer->stop();
    cancel_command();
    in_move_ = pausing_ = aborting_ = ending_ = false;
    ++run_id_;  // whatever the link still answers for this run is not waited for
    if (log_) {
        try {
            log_->finish(outcome);
        } catch (const PointLogError& error) {
            say(QString("Sequence: %1").arg(error.what()));
        }
        log_.reset();
    }
    // The hold is released and the outcome stored before the signals go out, so a slot that reads
    // progress or starts another run finds this one fully ended.
    session_.release_motions(hold_);
    hold_ = 0;
    outcome_ = outcome;
    set_state(outcome.kind == RunOutcome::Kind::Completed ? RunState::Done
              : outcome.kind == RunOutcome::Kind::Aborted ? RunState::Aborted
                                                          : RunState::Failed);
    say(text("Sequence " + outcome.text()));
    emit finished(outcome);
    if (closing_) {
        closing_ = false;
        // The callback is moved out of the member before it is called, so it runs once, after the
        // log is closed and the listeners have been told.
        if (auto closed = std::move(closed_)) closed();
    }
}

void SequenceRunner::fail(const std::string& why) {
    // The first failure ends the run and later ones do nothing. No end behaviour is carried out,
    // so the channels stay where they are.
    if (!active()) return;
    finish(RunOutcome{RunOutcome::Kind::Failed, done_, plan_.run_points(), why});
}

// --- pause, continue, abort, next --------------------------------------------------

std::optional<CheckFailure> SequenceRunner::pause() {
    switch (state_) {
        case RunState::Paused: return std::nullopt;
        case RunState::Waiting:
            // The state stays Waiting: the go-ahead is still needed, the point is then logged, and
            // run_point pauses before the next one.
            pausing_ = true;
            say("Sequence: pausing after the go-ahead");
            emit progress_changed();
            return std::nullopt;
        case RunState::Running: {
            if (ending_) return refuse("the run is making its end's moves");
            if (pausing_) return std::nullopt;
            pausing_ = true;
            const auto left = seconds_left_in_point();
            // A pending speed change is also announced as a move, because it sets in_move_.
            const QString after = in_move_      ? QString("this move")
                                  : in_command_ ? QString("this point's command")
                                                : QString("this point's dwell");
            say(QString("Pausing after %1, %2").arg(after, left ? text(about(*left)) : QString("time unknown")));
            emit progress_changed();
            return std::nullopt;
        }
        default: return refuse("no run is under way");
    }
}

std::optional<CheckFailure> SequenceRunner::continue_run() {
    if (state_ == RunState::Running && pausing_) {
        pausing_ = false;  // taken back before it took effect
        emit progress_changed();
        return std::nullopt;
    }
    if (state_ != RunState::Paused) return refuse("the run is not paused");
    if (session_.connect_flag() == 0) return refuse("No Device Connect!");
    set_state(RunState::Running);
    say("Sequence continues");
    // index_ points at the first point not yet logged, so that is where the run goes on.
    run_point();
    return std::nullopt;
}

std::optional<CheckFailure> SequenceRunner::abort() {
    if (state_ == RunState::Unfinished && unfinished_) {
        // No motion is made for a run that was never resumed; its log is closed as aborted with
        // the count it had reached.
        abandon_unfinished("not resumed");
        set_state(RunState::Aborted);
        return std::nullopt;
    }
    if (!active()) return refuse("no run is under way");
    if (ending_) return std::nullopt;  // its end's moves are the last it makes
    aborting_ = true;
    // The callback of the move or speed change acts on the flag. In a dwell, a command, a wait or
    // a pause nothing else is pending, so the abort takes effect at once below.
    if (in_move_) {
        const auto left = seconds_left_in_point();
        say(QString("Aborting after this move, %1").arg(left ? text(about(*left)) : QString("time unknown")));
        emit progress_changed();
        return std::nullopt;
    }
    stop_if_asked();
    return std::nullopt;
}

std::optional<CheckFailure> SequenceRunner::next() {
    if (state_ != RunState::Waiting) return refuse("the run is not waiting for a go-ahead");
    go_ahead_.stop();
    // The state leaves Waiting before the record is written, because log_point may go straight on
    // to the next point, pause, or end the run.
    set_state(RunState::Running);
    log_point();
    return std::nullopt;
}

void SequenceRunner::stop_for_closing(std::function<void()> stopped) {
    // With no run under way the callback is called before this returns. Otherwise finish calls it,
    // which also happens within this call when no move is pending.
    if (!active()) {
        if (stopped) stopped();
        return;
    }
    closing_ = true;
    closed_ = std::move(stopped);
    say(in_move_ ? QString("Sequence stopping after this move: the program is closing")
                 : QString("Sequence stopping: the program is closing"));
    // A move under way ends first (moves_ended, or the end's moves, finish it).
    if (!in_move_) stop_if_asked();
}

// --- resuming ----------------------------------------------------------------------

void SequenceRunner::connection_changed(LinkState state) {
    if (state == LinkState::Connected) return look_for_unfinished();
    if (state == LinkState::Connecting || !active()) return;
    // A move under way reports the lost line itself, with its own words.
    if (in_move_) return;
    fail(state == LinkState::Lost ? "the line was lost: " + session_.link_reason().toStdString()
                                  : std::string("the controller was disconnected"));
}

void SequenceRunner::look_for_unfinished() {
    if (active()) return;
    const std::string identity = session_.identity();
    std::optional<LoggedRun> found;
    // Without an identity no logged run can be matched to this controller, so none is offered.
    if (!identity.empty()) found = find_unfinished_run(options_.log_folder, identity);
    if (!found) {
        unfinished_.reset();
        // Only an offer to resume is withdrawn; the result of a run that ended here stays on
        // display.
        if (state_ == RunState::Unfinished) set_state(RunState::Idle);
        return;
    }
    // Stored before the state changes, since progress reads it as soon as a slot asks.
    unfinished_ = std::move(found);
    set_state(RunState::Unfinished);
    say(QString("Sequence: a run on this controller was cut short after %1 of %2 points (%3); it can be resumed")
            .arg(unfinished_->logged_points)
            .arg(unfinished_->sequence.run_points())
            .arg(QString::fromStdString(unfinished_->file.string())));
}

std::optional<CheckFailure> SequenceRunner::resume(bool force) {
    if (state_ != RunState::Unfinished || !unfinished_) return refuse("there is no run cut short to resume");
    if (session_.connect_flag() == 0) return refuse("No Device Connect!");
    if (session_.move_under_way() || session_.pending_operations() > 0) {
        return refuse("the controller is busy: resume once its requests have ended");
    }
    const LoggedRun& run = *unfinished_;
    // The count of logged points is also the zero-based index of the next: after 12 logged points
    // the run goes on with index 12, its thirteenth.
    const std::size_t next_index = run.logged_points;
    // A level a point set before the cut is set again before the run goes on:
    // the speed then does not have to be the speed now.
    RunSettings now = settings_now();
    if (speed_in_force(run.sequence, next_index)) now.pulse_duration = run.settings.pulse_duration;
    if (const auto differences = settings_differences(run.settings, now); !differences.empty()) {
        std::string list;
        for (const std::string& d : differences) list += (list.empty() ? "" : "; ") + d;
        return refuse("the settings differ from the run's: " + list);
    }
    // Compared after the list of differences, so that a mismatch the list does not name still
    // refuses the run.
    if (settings_hash(now, run.sequence) != run.hash) return refuse("the settings' hash differs from the run's");

    RunSetup setup = setup_now();
    // Taken from the log, so an end that returns to the start means where the run first began and
    // not where it was resumed.
    setup.run_start = run.start_steps;
    // Cut during the next point's moves, a channel may already stand where
    // that point sends it.
    RunSetup logged = setup;
    for (int i = 0; i < kChannels; ++i) logged.steps[i] = run.last_steps[i];
    // Plans from the logged steps to learn where the next point would have sent each channel,
    // which the present positions cannot tell.
    const RunPlan from_log = check_run(run.sequence, logged, next_index);
    for (int i = 0; i < kChannels; ++i) {
        const std::optional<std::int64_t> steps = setup.steps[i];
        const bool where_left = steps == run.last_steps[i];
        const bool where_sent = from_log.ok() && steps == from_log.planned.front().steps_after[i];
        // If the run left a motor at 100 and the next point sends it to 250, both 100 and 250 are
        // accepted, while 180 or an unknown position needs force. Force skips this comparison
        // alone; the settings, the hash and the check below still apply.
        if (where_left || where_sent || force) continue;
        return refuse("motor " + std::to_string(i + 1) + " stands at " +
                      (steps ? std::to_string(*steps) : std::string("an unknown position")) +
                      " steps, but the run left it at " + std::to_string(run.last_steps[i]) + " after " +
                      std::to_string(next_index) + " of " + std::to_string(run.sequence.run_points()) +
                      " points: it was moved meanwhile; resume with force to go on from where it stands");
    }
    // Planned again from where the channels really stand, so the expected steps and the estimate
    // fit the moves that will be made.
    RunPlan plan = check_run(run.sequence, setup, next_index);
    if (!plan.ok()) return plan.failure;
    std::unique_ptr<PointLog> log;
    try {
        log = PointLog::resume(run.file, run.sequence, next_index, plan.start_steps, options_.now);
    } catch (const PointLogError& error) {
        return refuse(error.what());
    }
    // run refers into unfinished_, so everything needed from it is copied before the reset.
    sequence_ = run.sequence;
    run_start_ = run.start_steps;
    unfinished_.reset();
    emit sequence_changed();
    return begin(std::move(plan), std::move(log), next_index);
}

// --- what it is doing ----------------------------------------------------------------

RunProgress SequenceRunner::progress() const {
    RunProgress progress;
    progress.passes = sequence_.repeat;
    progress.total = sequence_.run_points();
    if (state_ == RunState::Unfinished && unfinished_) {
        progress.done = unfinished_->logged_points;
        progress.total = unfinished_->sequence.run_points();
        return progress;
    }
    // Before any run has been made, the size of the loaded sequence is all there is to report.
    // After a run the counts of the last one remain.
    if (!active() && !outcome_) return progress;
    progress.done = done_;
    progress.total = plan_.run_points();
    progress.pausing = pausing_;
    progress.aborting = aborting_;
    // During the end's moves of a completed run index_ is past the last point, so no point or pass
    // is filled in.
    if (active() && index_ < plan_.run_points() && !sequence_.points.empty()) {
        progress.point = index_ % sequence_.points.size() + 1;
        progress.pass = static_cast<int>(index_ / sequence_.points.size()) + 1;
    }
    return progress;
}

std::optional<double> SequenceRunner::seconds_left_in_point() const {
    if (ending_) {
        if (!end_estimate_) return std::nullopt;
        // An overdue move shows zero, not a negative time: 7 s into an estimate of 5 s gives 0.
        return std::max(0.0, *end_estimate_ - seconds_since(moves_started_));
    }
    if (index_ >= plan_.run_points()) return 0.0;
    const auto point = RemainingWork::seconds(planned(index_), move_seconds_at());
    if (!point) return std::nullopt;
    return std::max(0.0, *point - seconds_since(point_started_));
}

std::optional<double> SequenceRunner::seconds_left() const {
    if (!active()) return std::nullopt;
    if (ending_) return seconds_left_in_point();
    const auto all = work_.seconds(move_seconds_at());
    if (!all || index_ >= plan_.run_points()) return all;
    // The point under way (not the one a pause waits before) has begun.
    if (state_ == RunState::Paused) return all;
    const auto point = RemainingWork::seconds(planned(index_), move_seconds_at());
    if (!point) return std::nullopt;
    // The remaining work still contains this point until it is logged. With 60 s in all and 5 s
    // for the point, 2 s in leaves 58 s; from 5 s on it stays at 55 s, so an overdue point does
    // not eat into the others' time. While waiting, the whole point counts as spent.
    const double spent = state_ == RunState::Waiting ? *point : std::min(*point, seconds_since(point_started_));
    return std::max(0.0, *all - spent);
}

QString SequenceRunner::status_line() const {
    const RunProgress p = progress();
    // Counts within the pass, not over the run: index 9 of 4 points in 3 passes reads "point 2 of
    // 4, pass 3 of 3".
    const auto of_points = [&] {
        QString line = QString("point %1 of %2").arg(p.point).arg(sequence_.points.size());
        if (p.passes > 1) line += QString(", pass %1 of %2").arg(p.pass).arg(p.passes);
        return line;
    };
    switch (state_) {
        case RunState::Idle: return {};
        case RunState::Running: {
            if (ending_) return "Sequence: making its end's moves";
            const auto left = seconds_left();
            QString line = "Sequence: " + of_points() + ", " +
                           (left ? text(about(*left)) + " left" : QString("time left unknown"));
            if (pausing_) line += "; pausing after this move";
            if (aborting_) line += "; aborting after this move";
            return line;
        }
        case RunState::Paused: return QString("Sequence paused after %1 of %2 points").arg(p.done).arg(p.total);
        case RunState::Waiting: return "Sequence waiting for the go-ahead at " + of_points();
        case RunState::Unfinished:
            return QString("Sequence cut short after %1 of %2 points; it can be resumed").arg(p.done).arg(p.total);
        case RunState::Done:
        case RunState::Aborted:
        case RunState::Failed: return outcome_ ? text("Sequence " + outcome_->text()) : QString();
    }
    return {};
}

}  // namespace kvtrn5::sequence
