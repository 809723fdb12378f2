// The motion requests of the three motor frames and their interlock.
#include <cmath>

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

QString request_name(int motor_num, const char* button) { return QString("Motor %1 %2").arg(motor_num + 1).arg(button); }

// Moves channel `motor_num` by `angle` degrees, saying "Running......" as the
// move goes out and "Finished!" once the controller has made it.
Report move_by(Motor& motor, int motor_num, double angle, const std::function<void(Report)>& started) {
    const std::int64_t steps = motor.steps_for(motor_num, angle);
    Report going;
    going.say("Running......");
    going.add(MoveStarted{motor_num, motor.motor_angle()[motor_num],
                          motor.angle_of(motor_num, motor.motor_pos()[motor_num] + steps), steps, motor.speed()});
    started(std::move(going));
    motor.run(motor_num, angle);
    Report report(Outcome{Outcome::Kind::Done, "Finished!"});
    report.show_position(motor, motor_num);
    report.say("Finished!");
    return report;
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
        [motor_num, typed = *typed, absolute](Motor& motor, const Announce& started) {
            // A target is measured when the move's turn comes, from the angle
            // the last exchange read back.
            const double angle = absolute ? typed - motor.motor_angle()[motor_num] : typed;
            // An infinite angle fails here too; a not-a-number one never gets here.
            if (!(std::fabs(angle) <= kMaxRelativeMove)) {
                return Report::saying(Outcome::Kind::OutOfRange, "Range is From -720 to 720!");
            }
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
        [motor_num](Motor& motor, const Announce& started) {
            // Back by the stored angle, however far: Reset has no range.
            return move_by(motor, motor_num, -motor.motor_angle()[motor_num], started);
        },
        [this, motor_num](const Outcome&) {
            end_motion(motor_num);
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
