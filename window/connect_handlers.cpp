// Connect and Disconnect: they open and close the window's one connection.
#include <QComboBox>
#include <QLabel>
#include <iostream>

#include "main_window.h"
#include "number_format.h"

namespace kvtrn5 {
namespace {

// The level a pulse duration read at connect stands for; other values leave
// the choice as it is.
const char* level_of(int speed) {
    switch (speed) {
        case 50: return "Fast";
        case 100: return "Median";
        case 150: return "Slow";
        default: return nullptr;
    }
}

}  // namespace

void MyGUI::serial_connect() {
    if (connect_flag_ == 1) {
        log_str("Device Already Connected!");
        return;
    }
    std::vector<std::string> types;
    for (const MotorFrame& f : frames_) types.push_back(f.Type_value->currentText().toStdString());
    log_str("Connecting ...");
    const std::string port = Serial_Choose->currentText().toStdString();
    post_to_link([this, port, types](std::unique_ptr<Motor>& motor) { connect_on_link(motor, port, types); });
}

void MyGUI::connect_on_link(std::unique_ptr<Motor>& motor, const std::string& port,
                            const std::vector<std::string>& types) {
    // A Connect clicked while an earlier one was waiting its turn.
    if (motor) {
        log_later("Device Already Connected!");
        return;
    }
    try {
        motor = options_.make_motor(port, types);
        const std::array<double, 3> angles = motor->motor_angle();
        const int speed = motor->speed();
        on_gui([this, angles, speed] { connected(angles, speed); });
    } catch (const NoReplyError& error) {
        std::cerr << "kvtrn5: " << error.what() << std::endl;
        log_later("Controller Not Responding!");
    } catch (const IoError& error) {
        std::cerr << "kvtrn5: " << error.what() << std::endl;
        log_later("Serial Port Not Found!");
    } catch (const std::exception& error) {
        log_later(QString("Communication Error: ") + error.what());
    }
}

void MyGUI::connected(const std::array<double, 3>& angles, int speed) {
    connect_flag_ = 1;
    set_types_selectable(false);
    for (int i = 0; i < 3; ++i) {
        frames_[i].Angle_value->setText(QString::fromStdString(format_fixed(angles[i], 2)));
    }
    SpeedValue->setText(QString::number(speed));
    if (const char* level = level_of(speed)) SpeedLevel->setCurrentText(level);
    log_str("Device Connected!");
}

void MyGUI::serial_disconnect() {
    if (connect_flag_ == 0) {
        log_str("Device Already Disconnected!");
        return;
    }
    post_to_link([this](std::unique_ptr<Motor>& motor) { disconnect_on_link(motor); });
}

void MyGUI::disconnect_on_link(std::unique_ptr<Motor>& motor) {
    // A Disconnect clicked while an earlier one was waiting its turn.
    if (!motor) {
        log_later("Device Already Disconnected!");
        return;
    }
    try {
        motor->disconnect();
        motor.reset();
        on_gui([this] { disconnected(); });
    } catch (const NoReplyError& error) {
        // The line works but the controller did not store the positions: stay
        // connected so that another Disconnect tries again.
        log_later(QString("Communication Error: ") + error.what());
    } catch (const IoError& error) {
        // The port itself is gone (adapter unplugged): nothing can be stored
        // any more; release it so the operator can connect again.
        motor.reset();
        const QString reason = error.what();
        on_gui([this, reason] {
            disconnected();
            log_str("Communication Error: " + reason + "; positions not stored in EEPROM");
        });
    } catch (const std::exception& error) {
        log_later(QString("Communication Error: ") + error.what());
    }
}

void MyGUI::disconnected() {
    connect_flag_ = 0;
    for (const MotorFrame& f : frames_) f.Angle_value->setText("");
    Serial_Choose->setCurrentIndex(-1);
    set_types_selectable(true);
    clear_log();
    log_str("Device Disconnect!");
}

}  // namespace kvtrn5
