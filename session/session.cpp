#include "session.h"

#include <iostream>

#include "line_interrupt.h"
#include "number_format.h"
#include "port_list.h"

namespace kvtrn5 {

namespace {

SessionOptions with_defaults(SessionOptions options) {
    if (!options.port_source) options.port_source = serial_get;
    if (!options.make_motor) {
        options.make_motor = [](const std::string& port, const std::vector<std::string>& types, MotorLink link) {
            return std::make_unique<Motor>(port, Session::kChannels, types, std::move(link));
        };
    }
    return options;
}

}  // namespace

Session::Session(SessionOptions options, QObject* parent)
    : QObject(parent), options_(with_defaults(std::move(options))) {
    types_.assign(kChannels, motor_types().front().toStdString());
    link_.watch(options_.line_watch, [this](std::unique_ptr<Motor>& motor) { watch_line(motor); });
}

Session::~Session() = default;

const QStringList& Session::speed_levels() {
    static const QStringList levels{"Fast", "Median", "Slow"};
    return levels;
}

const QStringList& Session::motor_types() {
    static const QStringList types{"TS-HLQ", "RBX-ONK"};
    return types;
}

std::vector<std::string> Session::offered_ports() const { return options_.port_source(); }

bool Session::move_under_way() const { return !queue_.empty() && queue_.front().positioning; }

QStringList Session::queued() const {
    QStringList names;
    for (const Queued& request : queue_) names << request.what;
    return names;
}

void Session::choose_port(const std::string& port) {
    if (port == port_) return;
    port_ = port;
    emit port_changed(QString::fromStdString(port));
}

void Session::choose_types(const std::vector<std::string>& types) {
    if (connect_flag_ == 1 || types == types_) return;
    types_ = types;
    QStringList names;
    for (const std::string& type : types) names << QString::fromStdString(type);
    emit types_changed(names);
}

void Session::choose_speed_level(const QString& level) {
    if (level == speed_level_) return;
    speed_level_ = level;
    emit speed_level_changed(level);
}

// --- plumbing between the two threads ---------------------------------------

void Session::on_session_thread(std::function<void()> update) {
    QMetaObject::invokeMethod(this, std::move(update), Qt::QueuedConnection);
}

void Session::say_later(const QString& line) {
    on_session_thread([this, line] { emit message(line); });
}

void Session::show_angle_later(const Motor& motor, int motor_num, int places) {
    const std::int64_t steps = motor.motor_pos()[motor_num];
    const double angle = motor.motor_angle()[motor_num];
    on_session_thread([=, this] { update_angle(motor_num, steps, angle, places); });
}

void Session::update_angle(int motor_num, std::int64_t steps, double angle, int places) {
    steps_[motor_num] = steps;
    angles_[motor_num] = angle;
    emit angle_shown(motor_num, QString::fromStdString(format_fixed(angle, places)));
}

void Session::post(Queued request, LinkThread::Job job, Completion done) {
    const bool taken = link_.post([this, job = std::move(job)](std::unique_ptr<Motor>& motor) {
        job(motor);
        // Last in line behind the job's own updates.
        on_session_thread([this] { queue_.pop_front(); });
    });
    if (taken) {
        queue_.push_back(std::move(request));
    } else if (done) {
        done(Outcome{Outcome::Kind::Closing, "the program is closing"});
    }
}

void Session::run_with_motor(Queued request, Steps steps, After after, Completion done) {
    post(
        std::move(request),
        [this, steps = std::move(steps), after = std::move(after), done](std::unique_ptr<Motor>& motor) {
            Outcome outcome;
            if (!motor) {
                say_later("No Device Connect!");
                outcome = Outcome{Outcome::Kind::NotConnected, "No Device Connect!"};
            } else {
                outcome = attempt(motor, steps);
            }
            on_session_thread([after, done, outcome] {
                if (after) after(outcome);
                if (done) done(outcome);
            });
        },
        done);
}

Outcome Session::attempt(std::unique_ptr<Motor>& motor, const Steps& steps) {
    try {
        return steps(*motor);
    } catch (const ConnectionLostError& error) {
        return lose_connection(motor, error.what());
    } catch (const std::exception& error) {
        const QString line = QString("Communication Error: ") + error.what();
        say_later(line);
        return Outcome{Outcome::Kind::Failed, error.what()};
    }
}

// The line is gone or out of step: nothing more can be asked of it. The
// connection is released (it stores nothing it cannot trust) and the session
// goes back to where Connect works.
Outcome Session::lose_connection(std::unique_ptr<Motor>& motor, const std::string& reason) {
    motor.reset();
    const QString line = "Communication Error: " + QString::fromStdString(reason) +
                         "; disconnected, positions not stored in EEPROM";
    on_session_thread([this, line] { connection_lost(line); });
    return Outcome{Outcome::Kind::Failed, QString::fromStdString(reason)};
}

Session::Steps Session::rereading(std::vector<int> channels, Steps steps) {
    return [this, channels = std::move(channels), steps = std::move(steps)](Motor& motor) {
        try {
            return steps(motor);
        } catch (const ConnectionLostError&) {
            throw;
        } catch (...) {
            reread_positions(motor, channels);
            throw;
        }
    };
}

// The controller may have done what it was told although its report was
// lost. Without the positions read again, the next Pos_run would measure from
// a stale angle and drive the channel past its target.
void Session::reread_positions(Motor& motor, const std::vector<int>& channels) noexcept {
    for (const int motor_num : channels) {
        try {
            motor.get_pos(motor_num);
            show_angle_later(motor, motor_num);
        } catch (const std::exception&) {
            // The failure that brought us here is the one reported.
        }
    }
}

// An idle connection whose line hangs up (the adapter pulled) is noticed
// here, between jobs, without an exchange.
void Session::watch_line(std::unique_ptr<Motor>& motor) {
    if (!motor) return;
    try {
        motor->check_line();
    } catch (const ConnectionLostError& error) {
        lose_connection(motor, error.what());
    }
}

// --- session-thread side ------------------------------------------------------

void Session::refuse(const Completion& done, Outcome::Kind kind, const QString& line) {
    if (!line.isEmpty()) emit message(line);
    if (done) done(Outcome{kind, line});
}

void Session::button_state(int value, int value2) {
    const bool enabled = value != 0;
    motion_enabled_ = enabled;
    for (int k = 1; k <= kChannels; ++k) {
        if (value2 != k) stop_enabled_[k - 1] = enabled;
    }
    emit buttons_changed(value, value2);
}

void Session::forget_connection() {
    connect_flag_ = 0;
    interrupt_.reset();
    for (int i = 0; i < kChannels; ++i) emit angle_shown(i, QString());
}

void Session::connection_lost(const QString& line) {
    forget_connection();
    emit connection_changed(false);
    emit message(line);
}

void Session::abandon_wait() {
    if (interrupt_) interrupt_->trigger();
}

void Session::close(std::function<void()> closed) {
    if (closing_) return;
    closing_ = true;
    const QStringList waiting = queued();
    if (!waiting.isEmpty()) {
        emit message("Closing after " + waiting.join(", ") + "; then the positions are stored in EEPROM");
    }
    if (running_frame_ != 0 && connect_flag_ == 1) {
        emit message(QString("Motor %1 keeps running: closing does not stop it").arg(running_frame_));
    }
    link_.finish([this, closed = std::move(closed)](std::unique_ptr<Motor>& motor) {
        motor.reset();  // stores the positions and closes the port
        on_session_thread(closed);
    });
}

}  // namespace kvtrn5
