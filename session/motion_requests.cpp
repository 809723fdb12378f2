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
// none when the move may go.
std::optional<Report> refusal(int motor_num, double angle, double target, const std::optional<Limits>& limits) {
    // An infinite angle fails here too; a not-a-number one never gets here.
    if (!(std::fabs(angle) <= Session::kMaxRelativeMove)) {
        return Report::saying(Outcome::Kind::OutOfRange, "Range is From -720 to 720!");
    }
    if (const auto line = check_limits(motor_num, target, limits)) {
        return Report::saying(Outcome::Kind::OutOfRange, *line);
    }
    return std::nullopt;
}

}  // namespace

void Session::pos_run(int motor_num, const QString& value, Completion done) {
    positioning_move(motor_num, "Pos_run", value, true, std::move(done));
}

void Session::move_run(int motor_num, const QString& value, Completion done) {
    positioning_move(motor_num, "Move_run", value, false, std::move(done));
}

void Session::positioning_move(int motor_num, const char* button, const QString& value, bool absolute,
                               Completion done) {
    const auto typed = read_typed_number(value.toStdString());
    if (!typed) return refuse(done, Outcome::Kind::NotANumber, "Please input digital!");
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (!motion_enabled()) return refuse(done, Outcome::Kind::Interlocked, {});
    button_state(0, 0);
    begin_motion(motor_num);
    submit_with_motor(
        request_named(request_name(motor_num, button), true), {motor_num},
        [motor_num, typed = *typed, absolute, limits = limits_[motor_num]](Motor& motor, const Announce& started) {
            // A target is measured when the move's turn comes, from the angle
            // the last exchange read back.
            const double here = motor.motor_angle()[motor_num];
            const double angle = absolute ? typed - here : typed;
            if (auto refused = refusal(motor_num, angle, here + angle, limits)) return std::move(*refused);
            return move_by(motor, motor_num, angle, started);
        },
        [this, motor_num](const Outcome&) {
            end_motion(motor_num);
            button_state(1, 0);
        },
        std::move(done));
}

void Session::reset(int motor_num, Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (!motion_enabled()) return refuse(done, Outcome::Kind::Interlocked, {});
    button_state(0, 0);
    begin_motion(motor_num);
    submit_with_motor(
        request_named(request_name(motor_num, "Reset"), true), {motor_num},
        [motor_num, limits = limits_[motor_num]](Motor& motor, const Announce& started) {
            // Back by the stored angle, however far: Reset has no range. Zero
            // may still lie outside the channel's limits.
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

void Session::go_to_preset(const QString& name, Completion done) {
    const auto preset = std::find_if(presets_.begin(), presets_.end(), [&](const Preset& p) { return p.name == name; });
    if (preset == presets_.end()) return refuse(done, Outcome::Kind::Refused, "No position named \"" + name + "\"");
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (!motion_enabled()) return refuse(done, Outcome::Kind::Interlocked, {});
    // All or nothing: a setup is never left half-way to a position.
    for (int i = 0; i < kChannels; ++i) {
        if (!preset->targets[i]) continue;
        if (const auto line = check_limits(i, *preset->targets[i], limits_[i])) {
            return refuse(done, Outcome::Kind::OutOfRange, *line);
        }
    }
    emit message("Going to \"" + name + "\"");
    button_state(0, 0);
    for (int i = 0; i < kChannels; ++i) {
        if (preset->targets[i]) begin_motion(i);
    }
    submit_with_motor(
        request_named("Position \"" + name + "\"", true), {0, 1, 2},
        [targets = preset->targets](Motor& motor, const Announce& started) {
            for (int i = 0; i < kChannels; ++i) {
                if (!targets[i]) continue;
                const double angle = *targets[i] - motor.motor_angle()[i];
                if (auto refused = refusal(i, angle, *targets[i], std::nullopt)) return std::move(*refused);
                // A channel already there (within a step) is left alone.
                if (motor.steps_for(i, angle) == 0) continue;
                // Each move's report goes out as it ends.
                started(move_by(motor, i, angle, started));
            }
            return Report(Outcome{Outcome::Kind::Done, "Finished!"});
        },
        [this](const Outcome&) {
            for (int i = 0; i < kChannels; ++i) end_motion(i);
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
            request_named(request_name(motor_num, "Stop")), {motor_num},
            [motor_num, k](Motor& motor, const Announce&) {
                motor.run_continue(motor_num, 0);
                Report report = Report::saying(Outcome::Kind::Done, run_message(k, 0));
                report.show_position(motor, motor_num);
                return report;
            },
            [this, motor_num](const Outcome&) { end_motion(motor_num); }, std::move(done));
        return;
    }
    if (!motion_enabled()) return refuse(done, Outcome::Kind::Interlocked, {});
    // The controller says nothing while a channel runs and cannot be told
    // where to stop: a channel kept within limits is not run, only stepped.
    if (limits_[motor_num] && limits_[motor_num]->enabled) {
        return refuse(done, Outcome::Kind::Refused,
                      QString("Motor %1 has limits set: Forward and Backward stay off; move it by steps").arg(k));
    }
    button_state(0, k);
    set_running_frame(k);
    submit_with_motor(
        request_named(request_name(motor_num, state == 1 ? "Forward" : "Backward")), {motor_num},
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
