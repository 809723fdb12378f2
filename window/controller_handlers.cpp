// The controller-wide buttons: speed, save and clear. They are never disabled.
#include <QComboBox>
#include <QLabel>

#include "main_window.h"

namespace kvtrn5 {
namespace {

struct SpeedLevelValue {
    const char* level;
    int pulse_duration;  // controller units; larger is slower
};
constexpr SpeedLevelValue kSpeedLevels[] = {{"Fast", 80}, {"Median", 100}, {"Slow", 150}};

}  // namespace

// The choice is read here, before the work is posted, so a later change of the drop-down cannot
// alter it: Median sends 100. The speed is then read back, and SpeedValue shows what the motor
// reports, not what was asked for.
void MyGUI::set_speed() {
    if (connect_flag_ == 0) {
        log_str("No Device Connect!");
        return;
    }
    const QString level = SpeedLevel->currentText();
    const SpeedLevelValue* chosen = nullptr;
    for (const SpeedLevelValue& entry : kSpeedLevels) {
        if (level == entry.level) chosen = &entry;
    }
    // With nothing chosen currentText is empty and matches no entry, so the motor is left alone.
    if (chosen == nullptr) {
        log_str("Speed Set Error!");
        return;
    }
    with_motor([this, value = chosen->pulse_duration](Motor& motor) {
        motor.set_speed(value);
        const int speed = motor.speed();
        on_gui([this, speed] {
            SpeedValue->setText(QString::number(speed));
            log_str("Already Set Motor Speed!");
        });
    });
}

void MyGUI::save_all() {
    if (connect_flag_ == 0) {
        log_str("No Device Connect!");
        return;
    }
    with_motor([this](Motor& motor) {
        // The log line follows the save, so a save_pos that throws is never reported as stored.
        motor.save_pos();
        log_later("Position Saved to EEPROM!");
    });
}

void MyGUI::clear_all() {
    if (connect_flag_ == 0) {
        log_str("No Device Connect!");
        return;
    }
    // A zeroing whose report is lost may still have zeroed the counts.
    with_channels({0, 1, 2}, [this](Motor& motor) {
        motor.clear_pos();
        // The angles shown come from the motor after the zeroing, not from assumed zeros, and are
        // copied into the closure because it may run after this function has returned.
        const std::array<double, 3> angles = motor.motor_angle();
        on_gui([this, angles] {
            log_str("Position Set to Zero!");
            for (int i = 0; i < 3; ++i) get_motor_angle(i, angles[i]);
        });
    });
}

}  // namespace kvtrn5
