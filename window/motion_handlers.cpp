// The motion buttons of the three motor frames and their interlock.
#include <QString>
#include <cmath>

#include "main_window.h"
#include "typed_number.h"

namespace kvtrn5 {
namespace {

// The limit itself is allowed: check_run refuses only magnitudes above it, so 720 and -720 both
// run.
constexpr double kMaxRelativeMove = 720.0;  // degrees either way in one move

QString run_message(int k, int state) {
    switch (state) {
        case 1: return QString("Motor %1 Forward Running......").arg(k);
        case -1: return QString("Motor %1 Backward Running......").arg(k);
        default: return QString("Motor %1 Stop.").arg(k);
    }
}

}  // namespace

// An absolute target. With 90 typed and the motor standing at 30, the lambda gives 60, and the
// limit in check_run applies to that 60, not to the typed 90.
void MyGUI::pos_run(int motor_num, const QString& value) {
    // The relative angle is taken when the move's turn comes, from the angle
    // the last exchange read back.
    positioning_move(motor_num, value, [motor_num](const Motor& motor, double target) {
        return target - motor.motor_angle()[motor_num];
    });
}

void MyGUI::move_run(int motor_num, const QString& value) {
    positioning_move(motor_num, value, [](const Motor&, double angle) { return angle; });
}

// Both refusals return before the first button_state call, so a mistyped number or a missing
// device leaves the buttons as they were.
void MyGUI::positioning_move(int motor_num, const QString& value, RelativeAngle relative) {
    const auto typed = read_typed_number(value.toStdString());
    if (!typed) {
        log_str("Please input digital!");
        return;
    }
    if (connect_flag_ == 0) {
        log_str("No Device Connect!");
        return;
    }
    // The completion callback answers this with button_state(1, 0) and ignores its argument, so a
    // move that fails gives the buttons back too.
    button_state(0, 0);
    with_channels(
        {motor_num},
        [this, motor_num, typed = *typed, relative](Motor& motor) {
            check_run(motor, motor_num, relative(motor, typed));
        },
        [this](bool) { button_state(1, 0); });
}

void MyGUI::check_run(Motor& motor, int motor_num, double angle) {
    if (std::fabs(angle) > kMaxRelativeMove) {
        log_later("Range is From -720 to 720!");
        return;
    }
    // Capturing by reference holds because report_move calls the lambda before it returns.
    report_move(motor, motor_num, [&] { motor.run(motor_num, angle); });
}

void MyGUI::reset(int motor_num) {
    if (connect_flag_ == 0) {
        log_str("No Device Connect!");
        return;
    }
    button_state(0, 0);
    with_channels(
        {motor_num}, [this, motor_num](Motor& motor) { report_move(motor, motor_num, [&] { motor.reset(motor_num); }); },
        [this](bool) { button_state(1, 0); });
}

// If move() throws, the angle and "Finished!" are skipped, so the log does not report a failed
// move as done.
void MyGUI::report_move(Motor& motor, int motor_num, const std::function<void()>& move) {
    log_later("Running......");
    move();
    show_angle_later(motor, motor_num);
    log_later("Finished!");
}

void MyGUI::run_continue(int motor_num, int state) {
    if (connect_flag_ == 0) {
        log_str("No Device Connect!");
        return;
    }
    // Counting from 1 keeps the first motor (k = 1) apart from the 0 that the other handlers pass
    // to button_state.
    const int k = motor_num + 1;
    if (state == 0) {
        button_state(1, k);
        with_channels({motor_num}, [this, motor_num, k](Motor& motor) {
            // The stop is sent before it is logged, so a call that throws leaves no "Stop."
            // message behind.
            motor.run_continue(motor_num, 0);
            log_later(run_message(k, 0));
            show_angle_later(motor, motor_num);
        });
        return;
    }
    // After a successful start this button state stays; the later call with state 0 is what
    // changes it back.
    button_state(0, k);
    // A start that fails leaves the operator every button, Stop included.
    with_channels(
        {motor_num},
        [this, motor_num, state, k](Motor& motor) {
            log_later(run_message(k, state));
            motor.run_continue(motor_num, state);
        },
        [this](bool completed) {
            if (!completed) button_state(1, 0);
        });
}

}  // namespace kvtrn5
