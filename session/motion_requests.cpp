// The motion requests of the three motor frames and their interlock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "limits_check.h"
#include "session.h"
#include "typed_number.h"

namespace kvtrn5 {
namespace {

QString run_message(int k, int state) {
    switch (state) {
        case 1: return QString("Motor %1 Forward Running......").arg(k);
        case -1: return QString("Motor %1 Backward Running......").arg(k);
        default: return QString("Motor %1 Stop.").arg(k);
    }
}

QString request_name(int motor_num, const char* button) {
    return QString("Motor %1 %2").arg(motor_num + 1).arg(button);
}

// Moves channel `motor_num` by `angle` degrees, saying "Running......" as the
// move goes out and "Finished!" once the controller has made it.
Report move_by(Motor& motor, int motor_num, double angle, const std::function<void(Report)>& started) {
    const std::int64_t steps = motor.steps_for(motor_num, angle);
    Report going;
    going.say("Running......");
    going.add(MoveStarted{motor_num, motor.motor_angle()[motor_num],
                          motor.angle_of(motor_num, motor.motor_pos()[motor_num] + steps), steps, motor.speed()});
    started(std::move(going));
    const auto start = std::chrono::steady_clock::now();
    motor.run(motor_num, angle);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Report report(Outcome{Outcome::Kind::Done, "Finished!"});
    report.show_position(motor, motor_num);
    report.add(MoveTimed{motor_num, steps, seconds, motor.speed()});
    report.say("Finished!");
    return report;
}

// The ±720 rule for one move, then the channel's limits for where it ends;
// none when the move may go. Checked again here, when the move's turn has
// come, against the angle the last exchange read back.
std::optional<Report> refusal(int motor_num, const PlannedMove& move, const std::optional<Limits>& limits) {
    if (const auto line = move_refusal(motor_num, move, limits))
        return Report::saying(Outcome::Kind::OutOfRange, *line);
    return std::nullopt;
}

PlannedMove plan_on_link(const Motor& motor, int motor_num, MotorType type, double value, bool absolute) {
    return plan_move(type, motor.motor_pos()[motor_num], value, absolute);
}

// A channel that runs, or whose Stop has not read it back yet, stands
// nobody knows where until the Stop's exchange has read it.
std::array<ChannelEnd, Session::kChannels> stopped_ends(int motor_num) {
    std::array<ChannelEnd, Session::kChannels> ends{};
    ends.at(motor_num) = ChannelEnd{true, std::nullopt};
    return ends;
}

}  // namespace

void Session::pos_run(int motor_num, const QString& value, Completion done) {
    positioning_move(motor_num, "Pos_run", value, true, std::move(done));
}

void Session::move_run(int motor_num, const QString& value, Completion done) {
    positioning_move(motor_num, "Move_run", value, false, std::move(done));
}

std::optional<Outcome> Session::motion_blocked(std::uint64_t hold) const {
    // A damaged settings file may have held limits: nothing moves until someone looks.
    if (const QString fault = settings_fault(); !fault.isEmpty()) {
        return Outcome{Outcome::Kind::Refused, "Moves are refused until the settings file is mended: " + fault};
    }
    if (hold != 0 && hold == hold_) {
        // A series' own move still waits for every channel to stand still.
        const bool still = std::none_of(moving_.begin(), moving_.end(), [](bool m) { return m; }) &&
                           running_frame_ == 0;
        if (still) return std::nullopt;
        return Outcome{Outcome::Kind::Interlocked, {}};
    }
    if (hold_ != 0) return Outcome{Outcome::Kind::Interlocked, holder_ + " is running"};
    if (!motion_enabled()) return Outcome{Outcome::Kind::Interlocked, {}};
    return std::nullopt;
}

void Session::positioning_move(int motor_num, const char* button, const QString& value, bool absolute,
                               Completion done) {
    const auto typed = read_typed_number(value.toStdString());
    if (!typed) return refuse(done, Outcome::Kind::NotANumber, "Please input digital!");
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (const auto blocked = motion_blocked(0)) return refuse(done, blocked->kind, blocked->text);
    // Decided now, from where the requests already accepted leave the channel.
    const MotorType type = connected_types_[motor_num];
    Ends ends{};
    ends[motor_num] = unknown_end();
    if (const auto from = planned_steps(motor_num)) {
        const PlannedMove move = plan_move(type, *from, *typed, absolute);
        if (const auto line = move_refusal(motor_num, move, limits_[motor_num])) {
            return refuse(done, Outcome::Kind::OutOfRange, *line);
        }
        ends[motor_num] = ends_at(move.end_steps);
    }
    button_state(0, 0);
    begin_motion(motor_num);
    submit_with_motor(
        request_named(request_name(motor_num, button), true, ends), {motor_num},
        [motor_num, type, typed = *typed, absolute, limits = limits_[motor_num]](Motor& motor,
                                                                                 const Announce& started) {
            // A target is measured when the move's turn comes, from the angle
            // the last exchange read back.
            const PlannedMove move = plan_on_link(motor, motor_num, type, typed, absolute);
            if (auto refused = refusal(motor_num, move, limits)) return std::move(*refused);
            return move_by(motor, motor_num, move.relative, started);
        },
        [this, motor_num](const Outcome&) {
            end_motion(motor_num);
            button_state(1, 0);
        },
        std::move(done));
}

void Session::reset(int motor_num, Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (const auto blocked = motion_blocked(0)) return refuse(done, blocked->kind, blocked->text);
    // Back by the stored angle, however far: Reset has no range. Zero may
    // still lie outside the channel's limits.
    if (const auto line = check_limits(motor_num, 0.0, limits_[motor_num])) {
        return refuse(done, Outcome::Kind::OutOfRange, *line);
    }
    const MotorType type = connected_types_[motor_num];
    Ends ends{};
    ends[motor_num] = unknown_end();
    if (const auto from = planned_steps(motor_num)) {
        ends[motor_num] = ends_at(plan_move(type, *from, -angle_at(type, *from), false).end_steps);
    }
    button_state(0, 0);
    begin_motion(motor_num);
    submit_with_motor(
        request_named(request_name(motor_num, "Reset"), true, ends), {motor_num},
        [motor_num, limits = limits_[motor_num]](Motor& motor, const Announce& started) {
            if (const auto line = check_limits(motor_num, 0.0, limits)) {
                return Report::saying(Outcome::Kind::OutOfRange, *line);
            }
            return move_by(motor, motor_num, -motor.motor_angle()[motor_num], started);
        },
        [this, motor_num](const Outcome&) {
            end_motion(motor_num);
            button_state(1, 0);
        },
        std::move(done));
}

std::optional<Outcome> Session::plan_targets(const Targets& targets, Ends& ends) const {
    for (int i = 0; i < kChannels; ++i) {
        if (!targets[i]) continue;
        const auto from = planned_steps(i);
        if (!from) {
            // Behind a Stop: measured when the turn comes, from where it stopped.
            ends[i] = unknown_end();
            continue;
        }
        const PlannedMove move = plan_move(connected_types_[i], *from, *targets[i], true);
        if (const auto line = move_refusal(i, move, limits_[i])) {
            // The range's own line does not say which channel.
            const QString named = line->startsWith("Motor") ? *line : QString("Motor %1: %2").arg(i + 1).arg(*line);
            return Outcome{Outcome::Kind::OutOfRange, named};
        }
        ends[i] = ends_at(move.end_steps);
    }
    return std::nullopt;
}

void Session::go_to_preset(const QString& name, Completion done) {
    const auto preset = std::find_if(presets_.begin(), presets_.end(), [&](const Preset& p) { return p.name == name; });
    if (preset == presets_.end()) return refuse(done, Outcome::Kind::Refused, "No position named \"" + name + "\"");
    move_to_targets("Position \"" + name + "\"", preset->targets, std::move(done), 0, "Going to \"" + name + "\"");
}

void Session::go_to(const QString& what, const Targets& targets, Completion done, std::uint64_t hold) {
    move_to_targets(what, targets, std::move(done), hold, {});
}

void Session::move_to_targets(const QString& what, const Targets& targets, Completion done, std::uint64_t hold,
                              const QString& going) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (const auto blocked = motion_blocked(hold)) return refuse(done, blocked->kind, blocked->text);
    // All or nothing: a setup is never left half-way to a position.
    Ends ends{};
    if (const auto refused = plan_targets(targets, ends)) return refuse(done, refused->kind, refused->text);
    if (!going.isEmpty()) emit message(going);
    button_state(0, 0);
    for (int i = 0; i < kChannels; ++i) {
        if (targets[i]) begin_motion(i);
    }
    std::array<std::optional<Limits>, kChannels> limits{};
    for (int i = 0; i < kChannels; ++i) limits[i] = limits_[i];
    submit_with_motor(
        request_named(what, true, ends), {0, 1, 2},
        [targets, limits, types = connected_types_](Motor& motor, const Announce& started) {
            // Every move is checked again before the first goes out.
            std::array<std::optional<PlannedMove>, kChannels> moves{};
            for (int i = 0; i < kChannels; ++i) {
                if (!targets[i]) continue;
                moves[i] = plan_on_link(motor, i, types[i], *targets[i], true);
                if (auto refused = refusal(i, *moves[i], limits[i])) return std::move(*refused);
            }
            for (int i = 0; i < kChannels; ++i) {
                // A channel already there (within a step) is left alone.
                if (!moves[i] || moves[i]->steps == 0) continue;
                // Each move's report goes out as it ends.
                started(move_by(motor, i, moves[i]->relative, started));
            }
            return Report(Outcome{Outcome::Kind::Done, "Finished!"});
        },
        [this, targets](const Outcome&) {
            for (int i = 0; i < kChannels; ++i) {
                if (targets[i]) end_motion(i);
            }
            button_state(1, 0);
        },
        std::move(done));
}

void Session::run_continue(int motor_num, int state, Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    const int k = motor_num + 1;
    if (state == 0) {
        if (!stop_enabled(motor_num)) return refuse(done, Outcome::Kind::Interlocked, {});
        button_state(1, k);
        // Moving until the stop has been confirmed and the position read.
        begin_motion(motor_num);
        if (running_frame_ == k) set_running_frame(0);
        submit_with_motor(
            request_named(request_name(motor_num, "Stop"), false, stopped_ends(motor_num)), {motor_num},
            [motor_num, k](Motor& motor, const Announce&) {
                motor.run_continue(motor_num, 0);
                Report report = Report::saying(Outcome::Kind::Done, run_message(k, 0));
                report.show_position(motor, motor_num);
                return report;
            },
            [this, motor_num](const Outcome&) { end_motion(motor_num); }, std::move(done));
        return;
    }
    if (const auto blocked = motion_blocked(0)) return refuse(done, blocked->kind, blocked->text);
    // The controller says nothing while a channel runs and cannot be told
    // where to stop: a channel kept within limits is not run, only stepped.
    if (limits_[motor_num] && limits_[motor_num]->enabled) {
        return refuse(done, Outcome::Kind::Refused,
                      QString("Motor %1 has limits set: Forward and Backward stay off; move it by steps").arg(k));
    }
    button_state(0, k);
    set_running_frame(k);
    submit_with_motor(
        request_named(request_name(motor_num, state == 1 ? "Forward" : "Backward"), false, stopped_ends(motor_num)),
        {motor_num},
        [motor_num, state, k](Motor& motor, const Announce& started) {
            // A start is logged before its command goes out.
            started(Report::saying(Outcome::Kind::Done, run_message(k, state)));
            motor.run_continue(motor_num, state);
            return Report(Outcome{Outcome::Kind::Done, run_message(k, state)});
        },
        // A start that fails leaves the operator every button, Stop included.
        [this, k](const Outcome& outcome) {
            if (outcome.ok()) return;
            button_state(1, 0);
            if (running_frame_ == k) set_running_frame(0);
        },
        std::move(done));
}

}  // namespace kvtrn5
