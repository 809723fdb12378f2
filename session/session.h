#pragma once
// The controller as the operator's desk and remote clients see it, without
// a single widget: the connection, the interlock of the motor frames' buttons,
// the link thread that carries every exchange, and the messages for the log.
//
// Views and servers make requests on the session's thread and subscribe to
// its signals; every exchange runs on the link thread, one at a time, in the
// order the requests were made, whoever made them. What an exchange shows
// comes back to the session's thread as queued updates, in order.
#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link_thread.h"
#include "motor_lib.h"

namespace kvtrn5 {

class LineInterrupt;

// Opens the connection. The session fills `link` with what it needs (the
// interrupt, the trace); the factory may set the rest (timing, port).
using MotorFactory = std::function<std::unique_ptr<Motor>(const std::string& port,
                                                          const std::vector<std::string>& types, MotorLink link)>;

struct SessionOptions {
    // The ports on offer; by default the USB ports of this machine.
    std::function<std::vector<std::string>()> port_source;
    // By default a Motor on the named port with 3 channels.
    MotorFactory make_motor;
    // How often an idle connection is checked for a hung-up line.
    std::chrono::milliseconds line_watch{500};
    // Every exchange, on the link thread.
    std::function<void(const ExchangeRecord&)> trace;
};

// What became of a request, for a caller that waits on it.
struct Outcome {
    enum class Kind {
        Done,          // carried out
        NoEffect,      // nothing to do ("Device Already Connected!")
        NotANumber,    // "Please input digital!"
        NotConnected,  // "No Device Connect!"
        Interlocked,   // its button is disabled: a motion is under way
        OutOfRange,    // "Range is From -720 to 720!"
        UnknownLevel,  // "Speed Set Error!"
        Failed,        // the exchange failed or the connection could not be made
        Closing,       // the session is closing and takes no more requests
    };
    Kind kind = Kind::Done;
    QString text;  // the log line that said so, or the reason of the failure

    bool ok() const { return kind == Kind::Done || kind == Kind::NoEffect; }
};
using Completion = std::function<void(const Outcome&)>;

class Session : public QObject {
    Q_OBJECT

public:
    static constexpr int kChannels = 3;
    static constexpr double kMaxRelativeMove = 720.0;  // degrees either way in one move

    explicit Session(SessionOptions options = {}, QObject* parent = nullptr);
    ~Session() override;

    // --- requests --------------------------------------------------------
    // Each checks what it can at once and then queues its exchanges; `done`
    // runs on this thread once the outcome is known and every update of the
    // request has been emitted.
    void serial_connect(const std::string& port, const std::vector<std::string>& types, Completion done = {});
    void serial_disconnect(Completion done = {});
    void pos_run(int motor_num, const QString& value, Completion done = {});
    void move_run(int motor_num, const QString& value, Completion done = {});
    void reset(int motor_num, Completion done = {});
    // state 1 forward, -1 backward, 0 stop.
    void run_continue(int motor_num, int state, Completion done = {});
    void set_speed(const QString& level, Completion done = {});
    void save_all(Completion done = {});
    void clear_all(Completion done = {});
    // Gives up the wait of the exchange under way (a move that never ends):
    // the port is closed at once without storing positions.
    void abandon_wait();
    // Runs the requests already made, in order, stores the positions and
    // closes the port; then `closed`. Later requests are refused.
    void close(std::function<void()> closed);

    // A line for the log from another client of the session (a remote
    // client's arrival, say), in order with the session's own.
    void announce(const QString& line) { emit message(line); }

    // --- choices the views share ------------------------------------------
    // The port a Connect without one uses (what the port drop-down shows).
    void choose_port(const std::string& port);
    // The channels' types for the next Connect; ignored while connected.
    void choose_types(const std::vector<std::string>& types);
    void choose_speed_level(const QString& level);

    // --- state, as last reported ------------------------------------------
    int connect_flag() const { return connect_flag_; }
    bool motion_enabled() const { return motion_enabled_; }
    bool stop_enabled(int motor_num) const { return stop_enabled_.at(motor_num); }
    // The frame (1..3) whose channel runs continuously, or 0.
    int running_frame() const { return running_frame_; }
    const std::array<double, kChannels>& motor_angle() const { return angles_; }
    const std::array<std::int64_t, kChannels>& motor_pos() const { return steps_; }
    int speed() const { return speed_; }
    const QString& speed_level() const { return speed_level_; }
    const std::string& port() const { return port_; }
    const std::vector<std::string>& types() const { return types_; }
    // Requests queued or running whose updates have not all come through.
    int pending_operations() const { return static_cast<int>(queue_.size()); }
    // What the link is busy with, first the one under way ("Motor 1 Move_run").
    QStringList queued() const;
    // A positioning move's exchange is under way or next.
    bool move_under_way() const;
    bool closing() const { return closing_; }
    std::vector<std::string> offered_ports() const;

    static const QStringList& speed_levels();
    static const QStringList& motor_types();

signals:
    void message(const QString& line);  // one line for the log
    void log_cleared();                 // Disconnect empties the log
    // value 0 disables the motion and Stop buttons of the three frames, any
    // other value enables them; Stop of frame `value2` (1..3) is left alone.
    void buttons_changed(int value, int value2);
    void angle_shown(int motor_num, const QString& text);  // "" empties the label
    void speed_shown(int speed);
    void speed_level_changed(const QString& level);
    void connection_changed(bool connected);
    void port_changed(const QString& port);  // "" when none is chosen
    void types_changed(const QStringList& types);

private:
    // Link-thread side. Steps run with the open Motor and say how they ended.
    using Steps = std::function<Outcome(Motor& motor)>;
    using After = std::function<void(const Outcome&)>;

    // A request as the link's queue knows it.
    struct Queued {
        QString what;             // "Motor 1 Move_run", "Save_all"
        bool positioning = false; // a move whose reply comes when the channel stands still
    };
    void post(Queued request, LinkThread::Job job, Completion done);
    // Runs `steps` with the open Motor; a missing connection, a failed
    // exchange or a lost line is reported; then `after` and `done` run here.
    void run_with_motor(Queued request, Steps steps, After after, Completion done);
    // Steps that change where `channels` stand: when they fail, those
    // positions are read again where the line allows.
    Steps rereading(std::vector<int> channels, Steps steps);
    Outcome attempt(std::unique_ptr<Motor>& motor, const Steps& steps);
    Outcome lose_connection(std::unique_ptr<Motor>& motor, const std::string& reason);
    void reread_positions(Motor& motor, const std::vector<int>& channels) noexcept;
    void on_session_thread(std::function<void()> update);
    void say_later(const QString& line);
    void show_angle_later(const Motor& motor, int motor_num, int places = 3);
    void watch_line(std::unique_ptr<Motor>& motor);

    Outcome connect_on_link(std::unique_ptr<Motor>& motor, const std::string& port,
                            const std::vector<std::string>& types, std::shared_ptr<LineInterrupt> interrupt);
    Outcome disconnect_on_link(std::unique_ptr<Motor>& motor);
    using RelativeAngle = std::function<double(const Motor& motor, double typed)>;
    void positioning_move(int motor_num, const char* button, const QString& value, RelativeAngle relative,
                          Completion done);
    Outcome check_run(Motor& motor, int motor_num, double angle);
    Outcome report_move(Motor& motor, int motor_num, const std::function<void()>& move);

    // Session-thread side.
    void refuse(const Completion& done, Outcome::Kind kind, const QString& line);
    void button_state(int value, int value2);
    void connected(const std::string& port, const std::vector<std::string>& types,
                   const std::array<std::int64_t, kChannels>& steps, const std::array<double, kChannels>& angles,
                   int speed);
    void disconnected();
    void connection_lost(const QString& line);
    void forget_connection();
    void update_angle(int motor_num, std::int64_t steps, double angle, int places);

    SessionOptions options_;
    int connect_flag_ = 0;
    bool motion_enabled_ = true;
    std::array<bool, kChannels> stop_enabled_{true, true, true};
    int running_frame_ = 0;
    std::array<double, kChannels> angles_{};
    std::array<std::int64_t, kChannels> steps_{};
    int speed_ = 100;
    QString speed_level_ = "Median";
    std::string port_;
    std::vector<std::string> types_;
    std::deque<Queued> queue_;                  // the requests on the link, oldest first
    std::shared_ptr<LineInterrupt> interrupt_;  // of the open connection
    bool closing_ = false;
    LinkThread link_;  // last: stopped first, while the rest still stands
};

}  // namespace kvtrn5
