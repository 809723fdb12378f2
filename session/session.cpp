/*
 * Keeps the session's state on one thread while the controller's exchanges run on another.
 * submit() hands a request to link_ and records it in queue_; the link thread runs its steps and
 * builds a Report, and a queued call brings that back to apply(), which updates the state and
 * emits the signals. A request leaves queue_ after its callbacks have run, so the front entry is
 * the one still being carried out or reported. Its atomic turn is shared by both threads and
 * settles whether it starts or is dropped.
 */
#include "session.h"

#include <algorithm>

#include "line_interrupt.h"
#include "number_format.h"
#include "port_identity.h"
#include "port_list.h"

namespace kvtrn5 {

namespace {

SessionOptions with_defaults(SessionOptions options) {
    if (!options.make_motor) {
        options.make_motor = [](const std::string& port, const std::vector<std::string>& types, MotorLink link) {
            return std::make_unique<Motor>(port, Session::kChannels, types, std::move(link));
        };
    }
    return options;
}

}  // namespace

// Works on a copy. `value` switches the motion buttons and the stop buttons on or off together,
// except that stop button `value2` (1 to 3) keeps its state; 0 spares none. changed(0, 2) turns
// off motion, stop[0] and stop[2] and leaves stop[1] as it was, so the channel in motion can still
// be stopped.
ButtonArrangement ButtonArrangement::changed(int value, int value2) const {
    ButtonArrangement next = *this;
    const bool enabled = value != 0;
    next.motion = enabled;
    for (int k = 1; k <= 3; ++k) {
        if (value2 != k) next.stop[k - 1] = enabled;
    }
    return next;
}

Report Report::saying(Outcome::Kind kind, const QString& line) {
    Report report(Outcome{kind, line});
    report.say(line);
    return report;
}

void Report::show_position(const Motor& motor, int motor_num, int places) {
    updates.emplace_back(
        ChannelPosition{motor_num, motor.motor_pos()[motor_num], motor.motor_angle()[motor_num], places});
}

// The settings are taken from options_, not from the parameter, which has been moved from by then.
// estimate_ holds a reference to *settings_, so the settings must be set up before it and outlive
// it.
Session::Session(SessionOptions options, QObject* parent)
    : QObject(parent),
      options_(with_defaults(std::move(options))),
      settings_(options_.settings ? options_.settings : std::make_shared<Settings>()),
      estimate_(*settings_),
      presets_(settings_->presets()),
      ports_(options_.port_source, options_.fixed_port),
      // An idle connection whose line hangs up (the adapter pulled) is
      // released at once, without an exchange.
      link_([this](std::unique_ptr<Motor>& motor) {
          // Stands as the reason when check_line() returns without throwing.
          QString why = "the line hung up";
          try {
              motor->check_line();
          } catch (const ConnectionLostError& error) {
              why = QString::fromStdString(error.what());
          }
          motor.reset();
          Report report;
          report.add(Lost{"Communication Error: " + why + "; disconnected, positions not stored in EEPROM"});
          // This handler runs on the link thread, so the loss is posted to the session's thread
          // and takes the same path as one found during a request.
          QMetaObject::invokeMethod(
              this, [this, report] { apply(report); }, Qt::QueuedConnection);
      }) {
    for (int i = 0; i < kChannels; ++i) positions_[i].motor_num = i;
    load_limits();
    watch_settings_folder();
    connect(&settings_watcher_, &QFileSystemWatcher::directoryChanged, this, &Session::settings_touched);
    connect(&settings_watcher_, &QFileSystemWatcher::fileChanged, this, &Session::settings_touched);
    // A write behind that fails (or works again) is told from the writer's thread.
    problem_listener_ = settings_->on_problem_change(
        [this] { QMetaObject::invokeMethod(this, &Session::settings_state_changed, Qt::QueuedConnection); });
}

// The listener captures `this`, and the settings may be shared and outlive the session.
Session::~Session() { settings_->forget_listener(problem_listener_); }

std::array<double, Session::kChannels> Session::motor_angle() const {
    std::array<double, kChannels> angles{};
    for (int i = 0; i < kChannels; ++i) angles[i] = positions_[i].angle;
    return angles;
}

std::array<std::int64_t, Session::kChannels> Session::motor_pos() const {
    std::array<std::int64_t, kChannels> steps{};
    for (int i = 0; i < kChannels; ++i) steps[i] = positions_[i].steps;
    return steps;
}

// The front request counts until its report has been applied and its callbacks have returned, not
// just until the controller has answered.
bool Session::move_under_way() const { return !queue_.empty() && queue_.front().positioning; }

std::optional<std::int64_t> Session::planned_steps(int motor_num) const {
    if (connect_flag_ == 0) return std::nullopt;
    // From where the last report put it, through what each request still
    // queued does to it: each says where it leaves the channel, not by how
    // much it moves it, so a report that came before its request ended
    // counts once.
    std::optional<std::int64_t> steps;
    // Frames count from 1 and motors from 0. A jogging channel has no settled position, so it
    // starts as unknown and stays so unless a queued request says where it will end.
    if (running_frame_ != motor_num + 1) steps = positions_.at(motor_num).steps;
    for (const Queued& request : queue_) {
        const ChannelEnd& end = request.ends.at(motor_num);
        // The last request that changes the channel wins: standing at 1000 with ends of 1500 and
        // then 1200 queued, the plan is 1200. Dropped requests stay in the queue until their turn
        // comes and must be passed over.
        if (end.changes && request.turn->load() != Turn::Dropped) steps = end.steps;
    }
    return steps;
}

std::optional<double> Session::planned_angle(int motor_num) const {
    const std::optional<std::int64_t> steps = planned_steps(motor_num);
    if (!steps) return std::nullopt;
    // Uses the types the connection was made with, not the ones currently chosen.
    return angle_at(connected_types_.at(motor_num), *steps);
}

std::string Session::identity() const { return identity_; }

int Session::drop_queued(int motor_num) {
    int dropped = 0;
    for (Queued& request : queue_) {
        if (!request.ends.at(motor_num).changes) continue;
        // Set afresh for each request, because a failed exchange overwrites it with the turn it
        // found.
        Turn waiting = Turn::Waiting;
        // The link thread makes the same exchange towards Started, so exactly one side wins: a
        // request is either dropped here or runs, not both. A dropped one keeps its place in
        // queue_, and its callbacks run when the link thread reaches it.
        if (request.turn->compare_exchange_strong(waiting, Turn::Dropped)) ++dropped;
    }
    if (dropped > 0) {
        emit message(QString("Motor %1: dropped %2 waiting request%3")
                         .arg(motor_num + 1)
                         .arg(dropped)
                         .arg(dropped == 1 ? "" : "s"));
    }
    return dropped;
}

// Returns a token for release_motions(). A second hold replaces the first, whose token then
// releases nothing.
std::uint64_t Session::hold_motions(const QString& holder) {
    holder_ = holder;
    hold_ = ++last_hold_;
    // The motion buttons stay off for as long as the hold lasts.
    if (buttons_.motion) {
        buttons_.motion = false;
        emit buttons_changed(buttons_);
    }
    return hold_;
}

void Session::release_motions(std::uint64_t hold) {
    // An outdated token must not end a newer hold, and 0 stands for no hold, which would otherwise
    // match when none is in force.
    if (hold != hold_ || hold == 0) return;
    hold_ = 0;
    holder_.clear();
    // While a channel still moves or jogs the buttons are left alone; with the hold gone, a later
    // button_state() can turn motion on again.
    const bool still = std::none_of(moving_.begin(), moving_.end(), [](bool m) { return m; }) && running_frame_ == 0;
    if (still) button_state(1, 0);
}

// The id under which submit() arms the interrupt, so it can be passed to abandon_wait(); 0 when
// the front request is not a positioning move.
std::uint64_t Session::waiting_request() const { return move_under_way() ? queue_.front().id : 0; }

QStringList Session::queued() const {
    QStringList names;
    for (const Queued& request : queue_) names << request.what;
    return names;
}

void Session::choose_port(const std::string& port) {
    if (port == port_) return;
    port_ = port;
    // Worked out before load_limits(), since soft limits are kept under the identity rather than
    // the port's name.
    identity_ = port_.empty() ? std::string() : port_identity(port_);
    emit port_changed(QString::fromStdString(port));
    load_limits();
}

void Session::choose_types(const MotorTypes& types) {
    // The types stay fixed while connected; a choice made then is ignored without a message.
    if (connect_flag_ == 1 || types == types_) return;
    types_ = types;
    emit types_changed(types);
}

void Session::choose_speed_level(SpeedLevel level) {
    if (level == speed_level_) return;
    speed_level_ = level;
    emit speed_level_changed(level);
}

// --- between the two threads ----------------------------------------------

Session::Queued Session::request_named(const QString& what, bool positioning, Ends ends) {
    Queued request;
    request.id = ++last_request_id_;
    request.what = what;
    request.positioning = positioning;
    request.ends = ends;
    return request;
}

// Call on the session's thread. `steps` runs on the link thread and may touch the motor but not
// the session's state; `after` and then `done` run back on the session's thread with the outcome.
void Session::submit(Queued request, SlotSteps steps, After after, Completion done) {
    const std::uint64_t id = request.id;
    const bool positioning = request.positioning;
    const bool taken = link_.post([this, id, positioning, turn = request.turn, steps = std::move(steps),
                                   after = std::move(after), done](std::unique_ptr<Motor>& motor) {
        Turn waiting = Turn::Waiting;
        // Claims the request against drop_queued(). Once it is Started it can no longer be
        // dropped.
        if (!turn->compare_exchange_strong(waiting, Turn::Started)) {
            // Dropped while it waited: it ends without a word on the line.
            QMetaObject::invokeMethod(
                this,
                [this, after, done] {
                    // A dropped request still ends through both callbacks, so a caller waiting on
                    // it gets an answer.
                    const Outcome dropped{Outcome::Kind::Refused, "dropped before its turn came"};
                    if (after) after(dropped);
                    if (done) done(dropped);
                    queue_.pop_front();
                },
                Qt::QueuedConnection);
            return;
        }
        // Lets the steps send a report while they are still running, such as a move's start. It is
        // queued before the final report and so is applied first.
        const Announce started = [this](Report report) {
            QMetaObject::invokeMethod(
                this, [this, report = std::move(report)] { apply(report); }, Qt::QueuedConnection);
        };
        // Only a positioning move's wait can be abandoned, and only while it lasts.
        const std::shared_ptr<LineInterrupt> interrupt = motor ? motor->interrupt() : nullptr;
        if (interrupt && positioning) interrupt->arm(id);
        Report report = steps(motor, started);
        // The steps may have released the motor; the shared pointer taken before them keeps the
        // interrupt alive for this call.
        if (interrupt) interrupt->disarm();
        QMetaObject::invokeMethod(
            this,
            [this, report = std::move(report), after, done] {
                // The order matters: the callbacks see the state the report has brought, while the
                // request still counts as queued. A request submitted from a callback joins the
                // back, so pop_front() still removes this one.
                apply(report);
                if (after) after(report.outcome);
                if (done) done(report.outcome);
                queue_.pop_front();
            },
            Qt::QueuedConnection);
    });
    if (taken) {
        // Adding it after the post is in time even if the link thread is already finished: its
        // completion is a queued call, which cannot run before this function returns to the event
        // loop.
        queue_.push_back(std::move(request));
    } else if (done) {
        // Not taken, so it never enters queue_, and `after` is not called.
        done(Outcome{Outcome::Kind::Closing, "the program is closing"});
    }
}

// Wraps steps that need an open connection: without a motor they do not run, and exceptions become
// reports. `rereads` names the channels whose position is in doubt after a failure that leaves the
// connection usable.
void Session::submit_with_motor(Queued request, std::vector<int> rereads, Steps steps, After after, Completion done) {
    submit(
        std::move(request),
        [rereads = std::move(rereads), steps = std::move(steps)](std::unique_ptr<Motor>& motor,
                                                                 const Announce& started) -> Report {
            if (!motor) return Report::saying(Outcome::Kind::NotConnected, "No Device Connect!");
            try {
                return steps(*motor, started);
            } catch (const ConnectionLostError& error) {
                // The line is gone or out of step: nothing more can be asked of
                // it. The connection is released, storing nothing it cannot trust.
                motor.reset();
                // The Lost update carries the log line, so no separate line is said; apply()
                // passes it to connection_lost().
                Report report(Outcome{Outcome::Kind::Failed, QString::fromStdString(error.what())});
                report.add(Lost{"Communication Error: " + QString::fromStdString(error.what()) +
                                "; disconnected, positions not stored in EEPROM"});
                return report;
            } catch (const std::exception& error) {
                Report report(Outcome{Outcome::Kind::Failed, QString::fromStdString(error.what())});
                // The controller may have done what it was told although its
                // report was lost: without the positions read again, the next
                // Pos_run would measure from a stale angle.
                for (const int motor_num : rereads) {
                    // Caught per channel, so that one failed reading does not keep the others from
                    // being read.
                    try {
                        motor->get_pos(motor_num);
                        report.show_position(*motor, motor_num);
                    } catch (const std::exception&) {
                        // The failure that brought us here is the one reported.
                    }
                }
                report.say(QString("Communication Error: ") + error.what());
                return report;
            }
        },
        std::move(after), std::move(done));
}

// Updates take effect in the order they were added, which is the order they happened. An Update
// type without a branch below compiles and is passed over, so a new one needs its branch here.
void Session::apply(const Report& report) {
    for (const Report::Update& update : report.updates) {
        std::visit(
            [this](const auto& u) {
                using U = std::decay_t<decltype(u)>;
                if constexpr (std::is_same_v<U, QString>) {
                    emit message(u);
                } else if constexpr (std::is_same_v<U, ChannelPosition>) {
                    show_position(u);
                } else if constexpr (std::is_same_v<U, SpeedRead>) {
                    speed_ = u.pulse_duration;
                    emit speed_shown(speed_);
                } else if constexpr (std::is_same_v<U, Opened>) {
                    connected(u);
                } else if constexpr (std::is_same_v<U, Closed>) {
                    disconnected(u);
                } else if constexpr (std::is_same_v<U, Lost>) {
                    connection_lost(u.line);
                } else if constexpr (std::is_same_v<U, MoveStarted>) {
                    start_progress(u);
                } else if constexpr (std::is_same_v<U, MoveTimed>) {
                    // The pointer hands over the measured time; end_motion() passes null when
                    // there is none.
                    end_progress(&u);
                }
            },
            update);
    }
}

// --- session-thread state -------------------------------------------------

void Session::refuse(const Completion& done, Outcome::Kind kind, const QString& line) {
    // An empty line refuses silently: `done` still learns the kind.
    if (!line.isEmpty()) emit message(line);
    if (done) done(Outcome{kind, line});
}

void Session::button_state(int value, int value2) {
    buttons_ = buttons_.changed(value, value2);
    // A hold masks the motion buttons whatever the caller asks for. The stop buttons are not
    // affected.
    if (hold_ != 0) buttons_.motion = false;
    emit buttons_changed(buttons_);
}

void Session::begin_motion(int motor_num) {
    moving_.at(motor_num) = true;
    refresh_channel_states();
}

void Session::end_motion(int motor_num) {
    moving_.at(motor_num) = false;
    // A move that failed half-way reported no time.
    if (progress_ && progress_->motor_num == motor_num) end_progress(nullptr);
    refresh_channel_states();
}

// `frame` is the jogging motor's number counted from 1, or 0 when none jogs.
void Session::set_running_frame(int frame) {
    running_frame_ = frame;
    refresh_channel_states();
}

void Session::refresh_channel_states() {
    for (int i = 0; i < kChannels; ++i) {
        // Moving takes precedence over jogging. Frame 2 marks index 1 as Jogging unless that
        // channel is also moving.
        const ChannelState now = moving_[i]                ? ChannelState::Moving
                                 : running_frame_ == i + 1 ? ChannelState::Jogging
                                                           : ChannelState::Idle;
        if (now == channel_states_[i]) continue;
        channel_states_[i] = now;
        emit channel_state_changed(i, now);
    }
}

void Session::set_link_state(LinkState state, const QString& reason) {
    // Stored before the comparison: a new reason for the same state is kept, though no signal
    // follows. Listeners to the signal find the reason already in place.
    link_reason_ = reason;
    if (state == link_state_) return;
    link_state_ = state;
    emit link_state_changed(state);
}

void Session::show_position(const ChannelPosition& position) {
    // Stored before the signal, so a slot that asks for the angle or the steps gets the new ones.
    positions_.at(position.motor_num) = position;
    emit angle_shown(position.motor_num, QString::fromStdString(format_fixed(position.angle, position.places)));
}

void Session::forget_connection() {
    // positions_ keeps its last values; planned_steps() goes by this flag to give none while
    // disconnected.
    connect_flag_ = 0;
    ports_.keep_offering({});
    interrupt_.reset();
    // An empty text blanks the label.
    for (int i = 0; i < kChannels; ++i) emit angle_shown(i, QString());
}

void Session::connection_lost(const QString& line) {
    // The state is cleared before the signals, so their listeners already find the session
    // disconnected.
    forget_connection();
    set_link_state(LinkState::Lost, line);
    emit connection_changed(false);
    emit message(line);
}

void Session::abandon_wait(std::uint64_t id) {
    // Answered after the move had ended: nothing is left to give up.
    if (interrupt_ && interrupt_->trigger_armed(id)) return;
    serial_disconnect();
}

void Session::close(std::function<void()> closed) {
    // A second call does nothing, and its callback is not run.
    if (closing_) return;
    closing_ = true;
    const QStringList waiting = queued();
    if (!waiting.isEmpty()) {
        emit message("Closing after " + waiting.join(", ") + "; then the positions are stored in EEPROM");
    }
    if (running_frame_ != 0 && connect_flag_ == 1) {
        emit message(QString("Motor %1 keeps running: closing does not stop it").arg(running_frame_));
    }
    // Releasing the motor is left to the link thread, which owns it; `closed` then runs on the
    // session's thread.
    link_.finish([this, closed = std::move(closed)](std::unique_ptr<Motor>& motor) {
        motor.reset();  // stores the positions and closes the port
        QMetaObject::invokeMethod(this, closed, Qt::QueuedConnection);
    });
}

}  // namespace kvtrn5
