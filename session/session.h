#pragma once
// The controller as the operator's desk and remote clients see it, without
// a single widget: the connection, the interlock of the motor frames' buttons,
// the link thread that carries every exchange, and the messages for the log.
//
// Views and servers make requests on the session's thread and subscribe to
// its signals; every exchange runs on the link thread, one at a time, in the
// order the requests were made, whoever made them. A request's exchanges
// return a Report, which the session applies on its own thread: its signals
// come in the order the exchanges found things.
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link_thread.h"
#include "motor_lib.h"
#include "motor_types.h"
#include "move_estimate.h"
#include "move_plan.h"
#include "port_list.h"
#include "report.h"
#include "settings.h"
#include "speed_levels.h"

namespace kvtrn5 {

// Opens the connection. The session fills `link` with what it needs (the
// interrupt, the trace); the factory may set the rest (timing, port).
using MotorFactory = std::function<std::unique_ptr<Motor>(const std::string& port,
                                                          const std::vector<std::string>& types, MotorLink link)>;

struct SessionOptions {
    // The machine's ports to offer, scanned on a worker; by default its USB ports.
    PortList::Scan port_source;
    // Offered first and always, whether the machine lists it or not (a
    // simulator's pseudo-terminal, the port given on the command line).
    std::string fixed_port;
    // By default a Motor on the named port with 3 channels.
    MotorFactory make_motor;
    // Every exchange, on the link thread.
    std::function<void(const ExchangeRecord&)> trace;
    // Limits, named positions and learned speeds; by default kept in memory only.
    std::shared_ptr<Settings> settings;
    // The limits come from elsewhere (a facility's database): the settings'
    // limits are neither read nor written, and set_limits() keeps them in
    // memory only.
    bool limits_kept_elsewhere = false;
};

// Target angles for the three channels, degrees; none: the channel stays
// where it is.
using Targets = std::array<std::optional<double>, 3>;

using Completion = std::function<void(const Outcome&)>;

// What one channel is doing, as far as the session knows.
enum class ChannelState {
    Idle,
    Moving,   // a positioning move or a Stop was accepted and has not finished yet
    Jogging,  // it runs continuously (Forward or Backward) until its Stop is accepted
};

// The connection to the controller.
enum class LinkState {
    Disconnected,
    Connecting,  // Connect was accepted; the port is being opened and the controller greeted
    Connected,
    Lost,  // the line failed or went out of step; Connect works again
};

// Which buttons of the three motor frames can be clicked. The one place
// that works out an arrangement; the window only shows it.
struct ButtonArrangement {
    bool motion = true;  // Pos_run, Move_run, Reset, Forward and Backward of every frame
    std::array<bool, 3> stop{true, true, true};

    // `value` 0 disables the motion and Stop buttons of the three frames, any
    // other value enables them; the Stop of frame `value2` (1..3) keeps its state.
    ButtonArrangement changed(int value, int value2) const;
    bool operator==(const ButtonArrangement&) const = default;
};

// How a request leaves one channel, as far as can be told when it is made.
struct ChannelEnd {
    bool changes = false;               // false: where it stood
    std::optional<std::int64_t> steps;  // where the request leaves it; none: not known (a jog, a Stop)
};

class Session : public QObject {
    Q_OBJECT

public:
    static constexpr int kChannels = 3;
    static constexpr double kMaxRelativeMove = kvtrn5::kMaxRelativeMove;  // degrees either way in one move

    explicit Session(SessionOptions options = {}, QObject* parent = nullptr);
    ~Session() override;

    // --- requests --------------------------------------------------------
    // Each checks what it can at once and then queues its exchanges; `done`
    // runs on this thread once the outcome is known and every update of the
    // request has been emitted.
    void serial_connect(const std::string& port, const MotorTypes& types, Completion done = {});
    void serial_disconnect(Completion done = {});
    void pos_run(int motor_num, const QString& value, Completion done = {});
    void move_run(int motor_num, const QString& value, Completion done = {});
    void reset(int motor_num, Completion done = {});
    // state 1 forward, -1 backward, 0 stop.
    void run_continue(int motor_num, int state, Completion done = {});
    // No level (the drop-down shows none) is refused with "Speed Set Error!".
    void set_speed(std::optional<SpeedLevel> level, Completion done = {});
    void save_all(Completion done = {});
    void clear_all(Completion done = {});
    // Moves each channel the preset names to its target, one after another,
    // as one request; refused whole when a target lies outside its limits.
    void go_to_preset(const QString& name, Completion done = {});
    // The same for any targets; `what` names the request in the queue. Every
    // move is checked before any is sent (range and limits, each from where
    // the requests already accepted leave its channel): refused whole, at
    // once, naming the channel. `hold` lets it past a hold_motions().
    void go_to(const QString& what, const Targets& targets, Completion done = {}, std::uint64_t hold = 0);

    // Keeps every other motion request out (refused "<holder> is running")
    // until released: a series' own moves pass with the hold's number.
    std::uint64_t hold_motions(const QString& holder);
    void release_motions(std::uint64_t hold);
    // The holder while motions are held, else empty.
    const QString& motion_holder() const { return holder_; }

    // Drops the requests that move channel `motor_num` and have not started
    // (the one under way goes on: the controller cannot stop a positioning
    // move); how many were dropped. Each ends as Refused.
    int drop_queued(int motor_num);

    // The request whose wait an Abandon would give up: the positioning move
    // under way, or 0 when there is none.
    std::uint64_t waiting_request() const;
    // Gives up the wait of request `id` (a move that never ends): the port is
    // closed at once without storing positions. Once that request has ended,
    // the wait is over and this is the ordinary Disconnect.
    void abandon_wait(std::uint64_t id);
    // Runs the requests already made, in order, stores the positions and
    // closes the port; then `closed`. Later requests are refused.
    void close(std::function<void()> closed);

    // A line for the log from another client of the session (a remote
    // client's arrival, say), in order with the session's own.
    void announce(const QString& line) { emit message(line); }

    // --- choices the views share ------------------------------------------
    // The port a Connect without one uses (what the port drop-down shows).
    void choose_port(const std::string& port);
    // The channels' types for the next Connect; ignored while connected. A
    // choice made while a Connect runs is kept for the next one.
    void choose_types(const MotorTypes& types);
    void choose_speed_level(SpeedLevel level);

    // --- guards and named positions -----------------------------------------
    // A channel's soft limits on the chosen port's controller; kept per
    // controller (its identity, whatever the port is called) and channel.
    // Enabled ones refuse every move whose end lies outside, and jogging.
    std::optional<Limits> limits(int motor_num) const { return limits_.at(motor_num); }
    // Throws SettingsError when they cannot be kept; nothing changes then.
    void set_limits(int motor_num, std::optional<Limits> limits);
    const std::vector<Preset>& presets() const { return presets_; }
    // Adds `preset`, or replaces the one of the same name. These three throw
    // SettingsError when the change cannot be kept; nothing changes then.
    void save_preset(const Preset& preset);
    // False when there is no such preset, or the new name is taken.
    bool rename_preset(const QString& name, const QString& new_name);
    bool delete_preset(const QString& name);
    // Why every motion is refused until the settings file is mended ("" when
    // none is): a damaged file never means "no limits".
    QString settings_fault() const;
    // The channels' angles now, as a preset named `name`.
    Preset preset_here(const QString& name) const;
    // The move under way, for a view of its progress.
    const std::optional<MoveProgress>& move_progress() const { return progress_; }
    // How long moves take, as learned.
    const MoveEstimate& estimate() const { return estimate_; }
    // Where a channel will stand once the requests already accepted have run:
    // none while disconnected, while it jogs, and until a Stop has read it
    // back (a move made meanwhile is checked when its turn comes).
    std::optional<std::int64_t> planned_steps(int motor_num) const;
    std::optional<double> planned_angle(int motor_num) const;
    // The chosen port's controller, as the limits are kept for it.
    std::string identity() const;
    Settings& settings() { return *settings_; }

    // --- state, as last reported ------------------------------------------
    int connect_flag() const { return connect_flag_; }
    const ButtonArrangement& buttons() const { return buttons_; }
    bool motion_enabled() const { return buttons_.motion; }
    bool stop_enabled(int motor_num) const { return buttons_.stop.at(motor_num); }
    // The frame (1..3) whose channel runs continuously, or 0.
    int running_frame() const { return running_frame_; }
    std::array<double, kChannels> motor_angle() const;
    std::array<std::int64_t, kChannels> motor_pos() const;
    const ChannelPosition& position(int motor_num) const { return positions_.at(motor_num); }
    int speed() const { return speed_; }
    SpeedLevel speed_level() const { return speed_level_; }
    const std::string& port() const { return port_; }
    // The types chosen for the next Connect.
    const MotorTypes& types() const { return types_; }
    // The types of the open connection (those of the last Connect).
    const MotorTypes& connected_types() const { return connected_types_; }
    ChannelState channel_state(int motor_num) const { return channel_states_.at(motor_num); }
    LinkState link_state() const { return link_state_; }
    // The session's own line on the last change of the connection: why it was
    // lost, for one.
    const QString& link_reason() const { return link_reason_; }
    // Requests queued or running whose updates have not all come through.
    int pending_operations() const { return static_cast<int>(queue_.size()); }
    // What the link is busy with, first the one under way ("Motor 1 Move_run").
    QStringList queued() const;
    // A positioning move's exchange is under way or next.
    bool move_under_way() const;
    bool closing() const { return closing_; }
    // The ports on offer, as last scanned; ports().refresh() scans (the
    // session's clients start the first scan when it suits them: the window
    // after its first paint).
    std::vector<std::string> offered_ports() const { return ports_.names(); }
    PortList& ports() { return ports_; }

signals:
    void message(const QString& line);  // one line for the log
    void log_cleared();                 // Disconnect empties the log
    void buttons_changed(const kvtrn5::ButtonArrangement& buttons);
    void angle_shown(int motor_num, const QString& text);  // "" empties the label
    void speed_shown(int speed);
    void speed_level_changed(kvtrn5::SpeedLevel level);
    void connection_changed(bool connected);
    void port_changed(const QString& port);  // "" when none is chosen
    void types_changed(const kvtrn5::MotorTypes& types);
    void channel_state_changed(int motor_num, kvtrn5::ChannelState state);
    void link_state_changed(kvtrn5::LinkState state);
    void limits_changed(int motor_num);
    void presets_changed();
    // The settings file's fault or problem may have changed (settings().fault(), .problem()).
    void settings_state_changed();
    // A move went out or ended: move_progress() tells which.
    void move_progress_changed();

private:
    // A report the link thread hands over before its request ends ("Running......").
    using Announce = std::function<void(Report)>;
    // Link-thread side: a request's exchanges with the open Motor.
    using Steps = std::function<Report(Motor& motor, const Announce& started)>;
    // The same with the connection slot itself, for Connect and Disconnect.
    using SlotSteps = std::function<Report(std::unique_ptr<Motor>& slot, const Announce& started)>;
    using After = std::function<void(const Outcome&)>;

    using Ends = std::array<ChannelEnd, 3>;

    // A request's turn on the link: it may still be dropped until it starts.
    enum class Turn { Waiting, Started, Dropped };

    // A request as the link's queue knows it.
    struct Queued {
        std::uint64_t id = 0;
        QString what;              // "Motor 1 Move_run", "Save_all"
        bool positioning = false;  // a move whose reply comes when the channel stands still
        Ends ends{};
        std::shared_ptr<std::atomic<Turn>> turn = std::make_shared<std::atomic<Turn>>(Turn::Waiting);
    };

    // Queues `steps`; their report is applied here, then `after` and `done` run.
    void submit(Queued request, SlotSteps steps, After after, Completion done);
    // The same for steps that need the open connection. `rereads` are the
    // channels whose positions are read again when the steps fail, since the
    // controller may have moved them all the same.
    void submit_with_motor(Queued request, std::vector<int> rereads, Steps steps, After after, Completion done);
    void apply(const Report& report);
    void refuse(const Completion& done, Outcome::Kind kind, const QString& line);
    Queued request_named(const QString& what, bool positioning = false, Ends ends = {});
    // Why a motion request must wait for another's: none when it may go.
    std::optional<Outcome> motion_blocked(std::uint64_t hold) const;
    // The moves to `targets`, worked out from where the queue leaves each
    // channel; the refusal when one may not go.
    std::optional<Outcome> plan_targets(const Targets& targets, Ends& ends) const;
    static ChannelEnd ends_at(std::int64_t steps) { return ChannelEnd{true, steps}; }
    static ChannelEnd unknown_end() { return ChannelEnd{true, std::nullopt}; }

    // Session-thread state changes.
    void button_state(int value, int value2);
    void begin_motion(int motor_num);
    void end_motion(int motor_num);
    void set_running_frame(int frame);
    void refresh_channel_states();
    void set_link_state(LinkState state, const QString& reason);
    void show_position(const ChannelPosition& position);
    void connected(const Opened& opened);
    void disconnected(const Closed& closed);
    void connection_lost(const QString& line);
    void forget_connection();

    // The positioning moves (motion_requests.cpp).
    void positioning_move(int motor_num, const char* button, const QString& value, bool absolute, Completion done);
    // go_to, saying `going` once the request is accepted.
    void move_to_targets(const QString& what, const Targets& targets, Completion done, std::uint64_t hold,
                         const QString& going);
    void load_limits();
    // Another program may have changed the settings file: takes its changes in.
    void settings_touched();
    void watch_settings_folder();
    // Clear_all moves the zero; the limits keep guarding the same stretch of
    // travel. `planned`: where each channel was to stand when Clear_all was
    // made (none: it ran); what the link found when its turn came.
    struct ZeroShift {
        std::array<std::optional<double>, kChannels> planned{};
    };
    struct ZeroFound {
        std::array<double, kChannels> from{};  // degrees of the old zero
        bool zeroed = false;
    };
    void shift_limits(const std::array<std::optional<double>, kChannels>& by, int sign);
    void limits_followed_zero(const ZeroShift& shift, const ZeroFound& found);
    void start_progress(const MoveStarted& started);
    void end_progress(const MoveTimed* timed);

    SessionOptions options_;
    int connect_flag_ = 0;
    ButtonArrangement buttons_;
    int running_frame_ = 0;
    std::array<ChannelPosition, kChannels> positions_{};  // the one copy this side of the link
    int speed_ = 100;
    SpeedLevel speed_level_ = kDefaultSpeedLevel;
    std::string port_;
    MotorTypes types_{MotorType::TsHlq, MotorType::TsHlq, MotorType::TsHlq};
    MotorTypes connected_types_ = types_;
    std::array<bool, kChannels> moving_{};  // a positioning move or Stop accepted and not finished
    std::array<ChannelState, kChannels> channel_states_{};
    LinkState link_state_ = LinkState::Disconnected;
    QString link_reason_;
    std::deque<Queued> queue_;  // the requests on the link, oldest first
    std::uint64_t last_request_id_ = 0;
    std::shared_ptr<LineInterrupt> interrupt_;  // of the open connection
    bool closing_ = false;
    std::shared_ptr<Settings> settings_;
    QFileSystemWatcher settings_watcher_;  // the settings file's folder, for other programs' changes
    int problem_listener_ = 0;
    std::string identity_;  // of the chosen port's controller
    MoveEstimate estimate_;
    std::array<std::optional<Limits>, kChannels> limits_{};  // of the chosen port
    std::vector<Preset> presets_;
    std::optional<MoveProgress> progress_;
    QString holder_;          // who holds the motions, or empty
    std::uint64_t hold_ = 0;  // the number of that hold
    std::uint64_t last_hold_ = 0;
    PortList ports_;
    LinkThread link_;  // last: stopped first, while the rest still stands
};

}  // namespace kvtrn5
