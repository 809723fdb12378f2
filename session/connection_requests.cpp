// Connect and Disconnect: they open and close the session's one connection.
#include <iostream>

#include "line_interrupt.h"
#include "number_format.h"
#include "session.h"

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

Outcome failed(const QString& line, const std::string& reason) {
    return Outcome{Outcome::Kind::Failed, reason.empty() ? line : QString::fromStdString(reason)};
}

}  // namespace

void Session::serial_connect(const std::string& port, const std::vector<std::string>& types, Completion done) {
    if (connect_flag_ == 1) return refuse(done, Outcome::Kind::NoEffect, "Device Already Connected!");
    emit message("Connecting ...");
    // Made here, so that the wait of any exchange of this connection can be
    // given up from this thread.
    auto interrupt = std::make_shared<LineInterrupt>();
    post(
        {"Connect"},
        [this, port, types, interrupt, done](std::unique_ptr<Motor>& motor) {
            const Outcome outcome = connect_on_link(motor, port, types, interrupt);
            on_session_thread([done, outcome] {
                if (done) done(outcome);
            });
        },
        done);
}

Outcome Session::connect_on_link(std::unique_ptr<Motor>& motor, const std::string& port,
                                 const std::vector<std::string>& types, std::shared_ptr<LineInterrupt> interrupt) {
    // A Connect requested while an earlier one was waiting its turn.
    if (motor) {
        say_later("Device Already Connected!");
        return Outcome{Outcome::Kind::NoEffect, "Device Already Connected!"};
    }
    try {
        MotorLink link;
        link.interrupt = interrupt;
        link.trace = options_.trace;
        motor = options_.make_motor(port, types, std::move(link));
        std::array<std::int64_t, kChannels> steps{};
        std::array<double, kChannels> angles{};
        for (int i = 0; i < kChannels; ++i) {
            steps[i] = motor->motor_pos()[i];
            angles[i] = motor->motor_angle()[i];
        }
        const int speed = motor->speed();
        on_session_thread([=, this] {
            interrupt_ = interrupt;
            connected(port, types, steps, angles, speed);
        });
        return Outcome{Outcome::Kind::Done, "Device Connected!"};
    } catch (const NoReplyError& error) {
        std::cerr << "kvtrn5: " << error.what() << std::endl;
        say_later("Controller Not Responding!");
        return failed("Controller Not Responding!", error.what());
    } catch (const IoError& error) {
        std::cerr << "kvtrn5: " << error.what() << std::endl;
        say_later("Serial Port Not Found!");
        return failed("Serial Port Not Found!", error.what());
    } catch (const std::exception& error) {
        say_later(QString("Communication Error: ") + error.what());
        return failed({}, error.what());
    }
}

void Session::connected(const std::string& port, const std::vector<std::string>& types,
                        const std::array<std::int64_t, kChannels>& steps, const std::array<double, kChannels>& angles,
                        int speed) {
    choose_port(port);
    choose_types(types);
    connect_flag_ = 1;
    emit connection_changed(true);
    for (int i = 0; i < kChannels; ++i) update_angle(i, steps[i], angles[i], 2);
    speed_ = speed;
    emit speed_shown(speed);
    if (const char* level = level_of(speed)) choose_speed_level(level);
    emit message("Device Connected!");
}

void Session::serial_disconnect(Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NoEffect, "Device Already Disconnected!");
    post(
        {"Disconnect"},
        [this, done](std::unique_ptr<Motor>& motor) {
            const Outcome outcome = disconnect_on_link(motor);
            on_session_thread([done, outcome] {
                if (done) done(outcome);
            });
        },
        done);
}

Outcome Session::disconnect_on_link(std::unique_ptr<Motor>& motor) {
    // A Disconnect requested while an earlier one was waiting its turn.
    if (!motor) {
        say_later("Device Already Disconnected!");
        return Outcome{Outcome::Kind::NoEffect, "Device Already Disconnected!"};
    }
    try {
        motor->disconnect();
        motor.reset();
        on_session_thread([this] { disconnected(); });
        return Outcome{Outcome::Kind::Done, "Device Disconnect!"};
    } catch (const NoReplyError& error) {
        // The line works but the controller did not store the positions: stay
        // connected so that another Disconnect tries again.
        say_later(QString("Communication Error: ") + error.what());
        return failed({}, error.what());
    } catch (const IoError& error) {
        // The port itself is gone (adapter unplugged) or the line is out of
        // step: nothing can be stored any more; release it so the operator
        // can connect again.
        motor.reset();
        const QString reason = error.what();
        on_session_thread([this, reason] {
            disconnected();
            emit message("Communication Error: " + reason + "; positions not stored in EEPROM");
        });
        return failed({}, error.what());
    } catch (const std::exception& error) {
        say_later(QString("Communication Error: ") + error.what());
        return failed({}, error.what());
    }
}

void Session::disconnected() {
    forget_connection();
    port_.clear();
    emit port_changed(QString());
    emit connection_changed(false);
    emit log_cleared();
    emit message("Device Disconnect!");
}

}  // namespace kvtrn5
