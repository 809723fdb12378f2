/*
 * Checks a whole sequence, then carries it out on one Motor and turns the outcome into a returned
 * dict or a raised Python exception. run() plans first, opens the log, then steps index_ through
 * the points. A step that must end the run throws a Stop; run() catches it, makes the abort
 * behaviour's moves if it was an abort, and leaves the log's last line and the exception to
 * finish(). The exception types are shared by all runs, so add_sequence_errors must come before
 * the first one.
 */
#include "script_run.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "bindings.h"
#include "motor_types.h"
#include "point_log.h"
#include "port_identity.h"
#include "run_outcome.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

using sequence::ChannelRecord;
using sequence::EndBehaviour;
using sequence::PlannedPoint;
using sequence::PointLog;
using sequence::PointRecord;
using sequence::RunOutcome;
using sequence::RunPlan;
using sequence::Sequence;
using sequence::SequencePoint;

// How often a dwell looks for Ctrl+C.
constexpr std::chrono::milliseconds kDwellSlice{50};

// Plain handles, which hold no reference of their own: they stay usable only while something else
// keeps the types alive.
struct SequenceErrorTypes {
    py::handle base;
    py::handle refused;
    py::handle failed;
    py::handle aborted;
};

SequenceErrorTypes sequence_errors;

// Why a run stops before its end: an abort or a failure, and the Python
// exception that caused it, if one did.
struct Stop {
    RunOutcome::Kind kind;
    std::string reason;
    py::object cause;
};

// A Python exception caught as a Stop: a Ctrl+C aborts, anything else fails.
Stop stop_for(py::error_already_set& error, const std::string& what) {
    // Taken before the error is given back and cleared below, so that finish() can still attach it
    // as the __cause__.
    py::object cause = error.value();
    if (error.matches(PyExc_KeyboardInterrupt)) {
        error.restore();
        PyErr_Clear();
        return Stop{RunOutcome::Kind::Aborted, "Ctrl+C", cause};
    }
    const std::string type = py::str(py::type::handle_of(cause).attr("__name__"));
    const std::string text = py::str(cause);
    error.restore();
    PyErr_Clear();
    // With `what` "on_point raised ", a ValueError("no signal") reads "on_point raised ValueError:
    // no signal"; an exception without text ends after its type's name.
    return Stop{RunOutcome::Kind::Failed, what + type + (text.empty() ? "" : ": " + text), cause};
}

// A Ctrl+C that came meanwhile aborts the run now.
void check_ctrl_c() {
    // This also runs the script's own signal handlers. Nonzero means one of them raised, and that
    // exception is what the next line fetches; one other than KeyboardInterrupt makes the run
    // fail, not abort.
    if (PyErr_CheckSignals() == 0) return;
    py::error_already_set error;
    throw stop_for(error, "");
}

// Compares exactly, without a tolerance, so only a value equal to a table row's finds its type.
std::optional<MotorType> type_of(double steps_per_turn) {
    for (const MotorTypeRow& row : kMotorTypes) {
        if (row.steps_per_turn == steps_per_turn) return row.type;
    }
    return std::nullopt;
}

// One object makes one run: the plan, the starting steps and index_ are set up by run() and
// describe that run alone.
class ScriptRun {
public:
    ScriptRun(PyMotor& motor, ScriptRunOptions options) : motor_(motor), options_(std::move(options)) {}

    py::dict run() {
        const MotorFields fields = motor_.fields();
        setup_ = script_setup(motor_, options_);
        // Everything that can refuse the run comes before the first point, so a refusal leaves the
        // channels where they stand. The log is created only after the plan has passed.
        plan_ = sequence::check_run(options_.sequence, setup_);
        if (!plan_.ok()) throw_error(sequence_errors.refused, plan_.failure->text);
        start_steps_ = plan_.start_steps;
        if (options_.log_folder) {
            try {
                log_ = PointLog::create(*options_.log_folder, options_.sequence, settings_of(fields), start_steps_);
            } catch (const sequence::PointLogError& error) {
                throw_error(sequence_errors.refused, error.what());
            }
        }
        const std::size_t total = plan_.run_points();
        try {
            // The loop counts in the member so that a Stop leaves it at the points completed: one
            // thrown during the sixth point finds index_ at 5, which finish() reports as done.
            for (index_ = 0; index_ < total; ++index_) run_point();
        } catch (Stop& stop) {
            // Only an abort moves the channels again. After a failure they stay where they
            // stopped.
            if (stop.kind == RunOutcome::Kind::Aborted) end_moves(options_.sequence.on_abort, stop);
            return finish(RunOutcome{stop.kind, index_, total, stop.reason}, stop.cause);
        }
        // Starts as completed, but end_moves() may turn it into a failure. The outcome then still
        // counts every point as done, since only the moves after them went wrong.
        Stop end{RunOutcome::Kind::Completed, {}, py::none()};
        end_moves(options_.sequence.at_end, end);
        return finish(RunOutcome{end.kind, total, total, end.reason}, end.cause);
    }

private:
    sequence::RunSettings settings_of(const MotorFields& fields) const {
        sequence::RunSettings settings;
        // As the program names the controller: a run the script leaves cut
        // short is one the program finds on that controller.
        settings.controller = port_identity(fields.serial);
        settings.port = fields.serial;
        settings.channels = fields.mnum;
        settings.types = setup_.types;
        settings.pulse_duration = fields.speed;
        settings.limits = setup_.limits;
        return settings;
    }

    // index_ runs over all passes, so it wraps around here: with 4 points, index_ 6 is points[2]
    // on the second pass.
    const SequencePoint& point() const { return options_.sequence.points[index_ % options_.sequence.points.size()]; }

    void run_point() {
        check_ctrl_c();
        // The run's first point takes the level speed_in_force gives for it; later ones change the
        // speed only when they set their own. A level set late in one pass therefore carries over
        // into the next, unless its first point sets another.
        const std::optional<SpeedLevel> level = index_ == 0 ? sequence::speed_in_force(options_.sequence, 0)
                                                            : point().speed;
        if (level) set_speed(speed_level_row(*level).pulse_sent);
        const auto started = std::chrono::steady_clock::now();
        move_to(point().targets, "");
        const double moved = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Comes before the look for Ctrl+C, so a channel standing in the wrong place is reported
        // as a failure even when the user interrupted the move.
        check_read_back();
        // A Ctrl+C during the moves: they are made, the point is not done.
        check_ctrl_c();
        dwell(point().dwell);
        go_ahead();
        log_point(moved);
    }

    void set_speed(int pulse) {
        if (motor_.fields().speed == pulse) return;
        auto set = [&] { return motor_.motor().set_speed(pulse); };
        // An exception from the call surfaces at get(), where it becomes a Stop that run() can
        // handle.
        auto outcome = motor_.run_in_turn(set);
        try {
            outcome.get();
        } catch (const std::exception& error) {
            throw Stop{RunOutcome::Kind::Failed, std::string("the speed could not be set: ") + error.what(),
                       py::none()};
        }
    }

    // The moves to `targets`, channel 1 first, each checked against the limits
    // first, as the program's session checks them.
    void move_to(const sequence::ChannelTargets& targets, const std::string& what) {
        auto moves = [&] {
            Motor& motor = motor_.motor();
            for (int i = 0; i < motor.mnum(); ++i) {
                if (!targets[i]) continue;
                // Read afresh for each channel at its turn, because the Motor moves by relative
                // angles while the targets are absolute: from 10 degrees, a target of 25 is a move
                // of 15.
                const double here = motor.motor_angle()[i];
                const double relative = *targets[i] - here;
                // A difference too small to make a step sends nothing, and is passed over before
                // the limits are looked at.
                if (motor.steps_for(i, relative) == 0) continue;
                // Checked just before its own move, so when a later channel is refused, the
                // earlier ones have already moved.
                motor_.limits().check_target(i, here + relative);
                motor.run(i, relative);
            }
            return 0;
        };
        auto outcome = motor_.run_watched(moves);
        try {
            outcome.get();
        } catch (const std::exception& error) {
            // The failure is the run's end; a Ctrl+C meanwhile changes nothing more.
            if (PyErr_CheckSignals() != 0) PyErr_Clear();
            throw Stop{RunOutcome::Kind::Failed, what + error.what(), py::none()};
        }
    }

    void check_read_back() const {
        // The plan has an entry for each point of the run, not of the sequence, hence index_
        // without the wrap that point() applies.
        const PlannedPoint& planned = plan_.planned.at(index_);
        const MotorFields fields = motor_.fields();
        for (int i = 0; i < fields.mnum; ++i) {
            // Compares whole steps, so there is no rounding to allow for. Channels the point
            // leaves alone are not compared.
            if (!point().targets[i] || fields.motor_pos[i] == planned.steps_after[i]) continue;
            throw Stop{RunOutcome::Kind::Failed,
                       "motor " + std::to_string(i + 1) + " stands at " + std::to_string(fields.motor_pos[i]) +
                           " steps, not at " + std::to_string(planned.steps_after[i]) +
                           " where the point should have put it",
                       py::none()};
        }
    }

    static void dwell(double seconds) {
        // A fixed end time, so the time spent between slices does not add up. With 0 seconds the
        // loop is never entered.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            {
                // Lets other Python threads run during the sleep. The inner block ends before
                // check_ctrl_c(), which needs the GIL back.
                py::gil_scoped_release released;
                // A dwell of 0.12 s sleeps about 50, 50 and 20 ms. Should the end pass between the
                // loop's test and here, the remainder is negative and sleep_for returns at once.
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    kDwellSlice, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     end - std::chrono::steady_clock::now())));
            }
            check_ctrl_c();
        }
    }

    // The script's go-ahead: on_point returns once it has measured.
    void go_ahead() {
        if (options_.on_point.is_none()) return;
        const std::size_t n = options_.sequence.points.size();
        const MotorFields fields = motor_.fields();
        py::dict info;
        // With 4 points, index_ 6 gives point 3 of pass 2, and done is 6 because the point under
        // way is not counted yet.
        info["point"] = index_ % n + 1;
        info["pass"] = index_ / n + 1;
        info["done"] = index_;
        info["total"] = plan_.run_points();
        info["angles"] = std::vector<double>(fields.motor_angle.begin(), fields.motor_angle.begin() + fields.mnum);
        info["steps"] = std::vector<std::int64_t>(fields.motor_pos.begin(), fields.motor_pos.begin() + fields.mnum);
        py::object answer;
        try {
            answer = options_.on_point(info);
        } catch (py::error_already_set& error) {
            throw stop_for(error, "on_point raised ");
        }
        // Only the object False aborts. None, which a function without a return gives, and other
        // falsy values such as 0 let the run go on.
        if (answer.is(py::bool_(false))) throw Stop{RunOutcome::Kind::Aborted, "on_point returned False", py::none()};
    }

    void log_point(double moved) {
        if (!log_) return;
        const MotorFields fields = motor_.fields();
        PointRecord record;
        record.index = index_;
        for (int i = 0; i < fields.mnum; ++i) {
            // Channels without a target keep an empty record, which tells them apart from a
            // channel sent to the angle it already had.
            if (point().targets[i]) {
                record.channels[i] = ChannelRecord{*point().targets[i], fields.motor_angle[i], fields.motor_pos[i]};
            }
        }
        record.move_seconds = moved;
        record.dwell_seconds = point().dwell;
        try {
            log_->point(record);
        } catch (const sequence::PointLogError& error) {
            throw Stop{RunOutcome::Kind::Failed, error.what(), py::none()};
        }
    }

    // The end or abort behaviour's moves; a failure among them is told in
    // `stop`'s reason (a completed run then fails).
    void end_moves(const EndBehaviour& behaviour, Stop& stop) {
        // Read now, since an abort can come at any point and the end's moves start from wherever
        // the channels then stand.
        const MotorFields fields = motor_.fields();
        std::array<std::int64_t, sequence::kChannels> here{};
        for (int i = 0; i < fields.mnum; ++i) here[i] = fields.motor_pos[i];
        const auto targets = sequence::end_targets(behaviour, options_.positions, start_steps_, here, setup_.types,
                                                   fields.mnum);
        if (!targets) return;  // the check made sure it exists
        try {
            move_to(*targets, describe(behaviour) + ": ");
        } catch (Stop& failed) {
            // Replaces a completed outcome but only adds to an aborted one: "Ctrl+C" becomes
            // "Ctrl+C; then " and the failure, so the first reason stays in front and the kind
            // stays Aborted.
            if (stop.kind == RunOutcome::Kind::Completed) {
                stop = Stop{RunOutcome::Kind::Failed, "at the end, " + failed.reason, py::none()};
            } else {
                stop.reason += (stop.reason.empty() ? "" : "; ") + std::string("then ") + failed.reason;
            }
        }
        // A Ctrl+C during the end's moves comes too late to change anything.
        if (PyErr_CheckSignals() != 0) PyErr_Clear();
    }

    py::dict finish(const RunOutcome& outcome, const py::object& cause) {
        std::string log_file;
        if (log_) {
            log_file = log_->file().string();
            try {
                log_->finish(outcome);
            } catch (const sequence::PointLogError& error) {
                // Reported, not thrown: a log that cannot take its last line does not change how
                // the run ended.
                motor_.report_error(error.what());
            }
        }
        py::dict result;
        result["outcome"] = outcome.text();
        result["done"] = outcome.done;
        result["total"] = outcome.total;
        result["log"] = log_file.empty() ? py::object(py::none()) : py::object(py::str(log_file));
        if (outcome.kind == RunOutcome::Kind::Completed) return result;
        const py::handle type = outcome.kind == RunOutcome::Kind::Aborted ? sequence_errors.aborted
                                                                          : sequence_errors.failed;
        py::object error = py::reinterpret_borrow<py::object>(type)(outcome.text());
        // The exception gets the same names as the dict, so a script can read e.done or e.log
        // after a run that stopped just as it reads the result of one that completed.
        for (const auto& [key, value] : result) error.attr(key) = value;
        if (!cause.is_none()) error.attr("__cause__") = cause;
        // Raised as the instance built above, since setting the type with a text alone would lose
        // its attributes. The throw then picks up the error set here.
        PyErr_SetObject(type.ptr(), error.ptr());
        throw py::error_already_set();
    }

    [[noreturn]] static void throw_error(py::handle type, const std::string& text) {
        PyErr_SetString(type.ptr(), text.c_str());
        throw py::error_already_set();
    }

    PyMotor& motor_;
    ScriptRunOptions options_;
    sequence::RunSetup setup_;
    RunPlan plan_;
    // Where the channels stood before the first move, kept for an end behaviour that goes back to
    // the start.
    std::array<std::int64_t, sequence::kChannels> start_steps_{};
    // Null when the run writes no log; log_point() and finish() test it.
    std::unique_ptr<PointLog> log_;
    std::size_t index_ = 0;  // the point under way, in the run
};

}  // namespace

// Shared by run() and check_sequence, so both judge a sequence from the same starting state. It
// reads the Motor and moves nothing.
sequence::RunSetup script_setup(PyMotor& motor, const ScriptRunOptions& options) {
    const MotorFields fields = motor.fields();
    sequence::RunSetup setup;
    setup.channels = fields.mnum;
    for (int i = 0; i < fields.mnum; ++i) {
        setup.steps[i] = fields.motor_pos[i];
        // A channel whose steps per turn match no table row is planned as a TsHlq.
        setup.types[i] = type_of(fields.spc[i]).value_or(MotorType::TsHlq);
        // A channel without a range keeps its limits unset in the setup.
        if (const auto& range = motor.limits().range(i)) {
            setup.limits[i] = sequence::AngleLimits{range->low, range->high};
        }
    }
    setup.pulse_duration = fields.speed;
    setup.positions = options.positions;
    if (options.log_folder) setup.log_problem = sequence::log_folder_problem(*options.log_folder);
    return setup;
}

py::dict run_script_sequence(PyMotor& motor, ScriptRunOptions options) {
    return ScriptRun(motor, std::move(options)).run();
}

void add_sequence_errors(py::module_& module) {
    // Created first because the three others take it as a base, so `except SequenceError` catches
    // them all.
    sequence_errors.base = add_error_type(module, "SequenceError",
                                          "A sequence that cannot be run or did not run through.",
                                          py::make_tuple(py::handle(PyExc_Exception)));
    // Also a ValueError, so a script that guards against bad arguments in general catches a
    // refused sequence too.
    sequence_errors.refused = add_error_type(
        module, "SequenceRefused",
        "The check refused the run before anything was sent: a point's move would end outside a\n"
        "channel's limits or go beyond 720 degrees, a point names a channel not in use, the point\n"
        "log cannot be written. The message names the point and the channel.",
        py::make_tuple(sequence_errors.base, py::handle(PyExc_ValueError)));
    sequence_errors.failed = add_error_type(
        module, "RunFailed",
        "The run stopped at a point where something went wrong (a move that failed, a channel read\n"
        "back elsewhere, on_point raised, the log could not be written). `outcome` says so\n"
        "(\"failed at point 6 of 37: ...\"); `done`, `total` and `log` as run_sequence returns them;\n"
        "the exception that caused it, if any, is its __cause__.",
        py::make_tuple(sequence_errors.base));
    sequence_errors.aborted = add_error_type(
        module, "RunAborted",
        "The run was aborted (Ctrl+C, or on_point returned False) once its move had ended, and the\n"
        "abort behaviour's moves were made. `outcome`: \"aborted after 5 of 37\"; a Ctrl+C is its\n"
        "__cause__.",
        py::make_tuple(sequence_errors.base));
}

}  // namespace kvtrn5::python
