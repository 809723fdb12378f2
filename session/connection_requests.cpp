// Connect and Disconnect: they open and close the session's one connection.
#include <iostream>

#include "line_interrupt.h"
#include "port_identity.h"
#include "session.h"

namespace kvtrn5 {
namespace {

std::vector<std::string> names_of(const MotorTypes& types) {
    std::vector<std::string> names;
    for (const MotorType type : types) names.emplace_back(motor_type_name(type));
    return names;
}

// A failure to connect: the log's line, and the reason for a caller that waits.
Report failed_to_connect(const QString& line, const std::string& reason) {
    Report report(Outcome{Outcome::Kind::Failed, reason.empty() ? line : QString::fromStdString(reason)});
    report.say(line);
    return report;
}

// What the operator can do about a port that would not open, where the
// reason alone does not say it.
struct Remedy {
    PortFailure failure;
    const char* text;
};
constexpr Remedy kRemedies[] = {
    {PortFailure::NotChosen, "choose the controller's port in Serial Port"},
    {PortFailure::Missing, "the adapter is unplugged or the name is wrong: plug it in, then choose the port again"},
    {PortFailure::NoPermission,
     "serial ports are for the dialout group: join it with \"sudo adduser $USER dialout\", then log out and in again"},
    {PortFailure::InUse, "close that program, or choose another port"},
};

// The reason the port did not open and the remedy, as one line of the log
// after "Serial Port Not Found!" ("Cannot open serial port ...; ...").
QString reason_and_remedy(const PortOpenError& error) {
    QString line = QString::fromStdString(error.what());
    if (!line.isEmpty()) line[0] = line[0].toUpper();
    for (const Remedy& remedy : kRemedies) {
        if (remedy.failure == error.failure()) line += QString("; ") + remedy.text;
    }
    return line;
}

// The status bar and any client keep the reason and the remedy.
Report port_not_opened(const PortOpenError& error) {
    const QString line = reason_and_remedy(error);
    Report report(Outcome{Outcome::Kind::Failed, line});
    report.say("Serial Port Not Found!");
    report.say(line);
    return report;
}

}  // namespace

void Session::serial_connect(const std::string& port, const MotorTypes& types, Completion done) {
    if (connect_flag_ == 1) return refuse(done, Outcome::Kind::NoEffect, "Device Already Connected!");
    set_link_state(LinkState::Connecting, "Connecting ...");
    emit message("Connecting ...");
    // Made here, so that the wait of any exchange of this connection can be
    // given up from this thread.
    auto interrupt = std::make_shared<LineInterrupt>();
    const MotorFactory make_motor = options_.make_motor;
    const auto trace = options_.trace;

    submit(
        request_named("Connect"),
        [=](std::unique_ptr<Motor>& motor, const Announce&) -> Report {
            // A Connect requested while an earlier one was waiting its turn.
            if (motor) return Report::saying(Outcome::Kind::NoEffect, "Device Already Connected!");
            try {
                MotorLink link;
                link.interrupt = interrupt;
                link.trace = trace;
                motor = make_motor(port, names_of(types), std::move(link));
                Opened opened{port, types, {}, motor->speed(), interrupt};
                for (int i = 0; i < kChannels; ++i) {
                    opened.positions[i] = {i, motor->motor_pos()[i], motor->motor_angle()[i], 2};
                }
                Report report(Outcome{Outcome::Kind::Done, "Device Connected!"});
                report.add(std::move(opened));
                return report;
            } catch (const NoReplyError& error) {
                std::cerr << "kvtrn5: " << error.what() << std::endl;
                return failed_to_connect("Controller Not Responding!", error.what());
            } catch (const PortOpenError& error) {
                std::cerr << "kvtrn5: " << error.what() << std::endl;
                return port_not_opened(error);
            } catch (const IoError& error) {
                std::cerr << "kvtrn5: " << error.what() << std::endl;
                return failed_to_connect("Serial Port Not Found!", error.what());
            } catch (const std::exception& error) {
                Report report(Outcome{Outcome::Kind::Failed, error.what()});
                report.say(QString("Communication Error: ") + error.what());
                return report;
            }
        },
        [this](const Outcome& outcome) {
            // A Connect that found one open changes nothing.
            if (link_state_ == LinkState::Connecting && outcome.kind == Outcome::Kind::Failed) {
                set_link_state(LinkState::Disconnected, outcome.text);
            }
        },
        std::move(done));
}

void Session::connected(const Opened& opened) {
    choose_port(opened.port);
    // The adapter may have been plugged in since the port was chosen: its
    // name under /dev/serial/by-id, and so the controller, is known only now.
    if (const std::string identity = port_identity(port_); identity != identity_) {
        identity_ = identity;
        load_limits();
    }
    ports_.keep_offering(opened.port);
    // The types chosen meanwhile stay chosen, for the next Connect.
    connected_types_ = opened.types;
    interrupt_ = opened.interrupt;
    connect_flag_ = 1;
    set_link_state(LinkState::Connected, "Device Connected!");
    emit connection_changed(true);
    for (const ChannelPosition& position : opened.positions) show_position(position);
    speed_ = opened.speed;
    emit speed_shown(speed_);
    if (const auto level = speed_level_recognised(speed_)) choose_speed_level(*level);
    emit message("Device Connected!");
}

void Session::serial_disconnect(Completion done) {
    if (connect_flag_ == 0) return refuse(done, Outcome::Kind::NoEffect, "Device Already Disconnected!");
    if (running_frame_ != 0) {
        emit message(QString("Motor %1 keeps running: Disconnect does not stop it").arg(running_frame_));
    }
    submit(
        request_named("Disconnect"),
        [](std::unique_ptr<Motor>& motor, const Announce&) -> Report {
            // A Disconnect requested while an earlier one was waiting its turn.
            if (!motor) return Report::saying(Outcome::Kind::NoEffect, "Device Already Disconnected!");
            try {
                motor->disconnect();
                motor.reset();
                Report report(Outcome{Outcome::Kind::Done, "Device Disconnect!"});
                report.add(Closed{});
                return report;
            } catch (const NoReplyError& error) {
                // The line works but the controller did not store the
                // positions: stay connected so that another Disconnect tries again.
                Report report(Outcome{Outcome::Kind::Failed, error.what()});
                report.say(QString("Communication Error: ") + error.what());
                return report;
            } catch (const IoError& error) {
                // The port itself is gone (adapter unplugged) or the line is out
                // of step: nothing can be stored any more; release it so the
                // operator can connect again.
                motor.reset();
                Report report(Outcome{Outcome::Kind::Failed, error.what()});
                report.add(
                    Closed{"Communication Error: " + QString(error.what()) + "; positions not stored in EEPROM"});
                return report;
            } catch (const std::exception& error) {
                Report report(Outcome{Outcome::Kind::Failed, error.what()});
                report.say(QString("Communication Error: ") + error.what());
                return report;
            }
        },
        {}, std::move(done));
}

void Session::disconnected(const Closed& closed) {
    forget_connection();
    set_link_state(LinkState::Disconnected, "Device Disconnect!");
    port_.clear();
    emit port_changed(QString());
    emit connection_changed(false);
    emit log_cleared();
    emit message("Device Disconnect!");
    if (!closed.unstored.isEmpty()) emit message(closed.unstored);
}

}  // namespace kvtrn5
