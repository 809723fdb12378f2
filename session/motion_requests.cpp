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

constexpr Outcome::Kind kInterlocked = Outcome::Kind::Interlocked;

}  // namespace

void Session::pos_run(int motor_num, const QString& value, Completion done) {
    // The relative angle is taken when the move's turn comes, from the angle
    // the last exchange read back.
    positioning_move(motor_num, "Pos_run", value,
                     [motor_num](const Motor& motor, double target) { return target - motor.motor_angle()[motor_num]; },
                     std::move(done));
}

void Session::move_run(int motor_num, const QString& value, Completion done) {
    positioning_move(motor_num, "Move_run", value,
                     [](const Motor&, double angle) { return angle; }, std::move(done));
}

void Session::positioning_move(int motor_num, const char* button, const QString& value, RelativeAngle relative,
                               Completion done) {
    const auto typed = read_typed_number(value.toStdString());
    if (!typed) return refuse(done, Outcome::Kind::NotANumber, "Please input digital!");
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (!motion_enabled_) return refuse(done, kInterlocked, {});
    button_state(0, 0);
    run_with_motor(
        {request_name(motor_num, button), true},
        rereading({motor_num},
                  [this, motor_num, typed = *typed, relative](Motor& motor) {
                      return check_run(motor, motor_num, relative(motor, typed));
                  }),
        [this](const Outcome&) { button_state(1, 0); }, std::move(done));
}

Outcome Session::check_run(Motor& motor, int motor_num, double angle) {
    // An infinite angle fails here too; a not-a-number one never reaches here.
    if (!(std::fabs(angle) <= kMaxRelativeMove)) {
        say_later("Range is From -720 to 720!");
        return Outcome{Outcome::Kind::OutOfRange, "Range is From -720 to 720!"};
    }
    return report_move(motor, motor_num, [&] { motor.run(motor_num, angle); });
}

void Session::reset(int motor_num, Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    if (!motion_enabled_) return refuse(done, kInterlocked, {});
    button_state(0, 0);
    run_with_motor(
        {request_name(motor_num, "Reset"), true},
        rereading({motor_num},
                  [this, motor_num](Motor& motor) {
                      return report_move(motor, motor_num, [&] { motor.reset(motor_num); });
                  }),
        [this](const Outcome&) { button_state(1, 0); }, std::move(done));
}

Outcome Session::report_move(Motor& motor, int motor_num, const std::function<void()>& move) {
    say_later("Running......");
    move();
    show_angle_later(motor, motor_num);
    say_later("Finished!");
    return Outcome{Outcome::Kind::Done, "Finished!"};
}

void Session::run_continue(int motor_num, int state, Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NotConnected, "No Device Connect!");
    const int k = motor_num + 1;
    if (state == 0) {
        if (!stop_enabled_.at(motor_num)) return refuse(done, kInterlocked, {});
        button_state(1, k);
        if (running_frame_ == k) running_frame_ = 0;
        run_with_motor(
            {request_name(motor_num, "Stop")},
            rereading({motor_num},
                      [this, motor_num, k](Motor& motor) {
                          motor.run_continue(motor_num, 0);
                          say_later(run_message(k, 0));
                          show_angle_later(motor, motor_num);
                          return Outcome{Outcome::Kind::Done, run_message(k, 0)};
                      }),
            {}, std::move(done));
        return;
    }
    if (!motion_enabled_) return refuse(done, kInterlocked, {});
    button_state(0, k);
    running_frame_ = k;
    // A start that fails leaves the operator every button, Stop included.
    run_with_motor(
        {request_name(motor_num, state == 1 ? "Forward" : "Backward")},
        rereading({motor_num},
                  [this, motor_num, state, k](Motor& motor) {
                      say_later(run_message(k, state));
                      motor.run_continue(motor_num, state);
                      return Outcome{Outcome::Kind::Done, run_message(k, state)};
                  }),
        [this, k](const Outcome& outcome) {
            if (outcome.ok()) return;
            button_state(1, 0);
            if (running_frame_ == k) running_frame_ = 0;
        },
        std::move(done));
}

}  // namespace kvtrn5
