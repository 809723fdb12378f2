#pragma once
// What a request's exchanges found, as the link thread hands it back: the
// updates for the views in the order they happened, and how the request
// ended. Code on the link thread only builds reports; the session applies
// them on its own thread (Session::apply), and nothing else crosses over.
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "motor_types.h"

namespace kvtrn5 {

class LineInterrupt;
class Motor;

// What became of a request, for a caller that waits on it.
struct Outcome {
    enum class Kind {
        Done,          // carried out
        NoEffect,      // nothing to do ("Device Already Connected!")
        NotANumber,    // "Please input digital!"
        NotConnected,  // "No Device Connect!"
        Interlocked,   // its button is disabled: a motion is under way
        OutOfRange,    // "Range is From -720 to 720!", or beyond the channel's limits
        UnknownLevel,  // "Speed Set Error!"
        Refused,       // not allowed as things stand (a jog on a channel with limits, an unknown preset)
        Failed,        // the exchange failed or the connection could not be made
        Closing,       // the session is closing and takes no more requests
    };
    Kind kind = Kind::Done;
    QString text;  // the log line that said so, or the reason of the failure

    bool ok() const { return kind == Kind::Done || kind == Kind::NoEffect; }
};

// A channel's position as read from the controller, and how the view shows it.
struct ChannelPosition {
    int motor_num = 0;
    std::int64_t steps = 0;  // the controller's count
    double angle = 0.0;      // degrees
    int places = 3;          // decimals of the angle label: 2 right after connecting
};

// The connection was opened: what it found.
struct Opened {
    std::string port;
    MotorTypes types{};
    std::array<ChannelPosition, 3> positions{};
    int speed = 0;  // pulse duration read
    std::shared_ptr<LineInterrupt> interrupt;
};

// Disconnect released the connection; `unstored` says why the positions could
// not be stored first (the port was gone), empty when they were.
struct Closed {
    QString unstored;
};

// The line failed or went out of step: the connection is gone, nothing stored.
struct Lost {
    QString line;
};

struct SpeedRead {
    int pulse_duration = 0;
};

// A move went out on the line: what the views may say while it runs.
struct MoveStarted {
    int motor_num = 0;
    double from = 0.0;       // degrees
    double to = 0.0;         // degrees, where the steps sent should put it
    std::int64_t steps = 0;  // sent
    int pulse_duration = 0;  // at which it runs
};

// A move's reply came: how long its steps took, for the estimates.
struct MoveTimed {
    int motor_num = 0;
    std::int64_t steps = 0;
    double seconds = 0.0;
    int pulse_duration = 0;
};

class Report {
public:
    using Update = std::variant<QString, ChannelPosition, SpeedRead, Opened, Closed, Lost, MoveStarted, MoveTimed>;

    Report() = default;
    explicit Report(Outcome outcome) : outcome(std::move(outcome)) {}
    // A report of one line that is also its outcome.
    static Report saying(Outcome::Kind kind, const QString& line);

    void say(const QString& line) { updates.emplace_back(line); }
    // The channel's position as the Motor last read it.
    void show_position(const Motor& motor, int motor_num, int places = 3);
    void add(Update update) { updates.push_back(std::move(update)); }

    std::vector<Update> updates;
    Outcome outcome;
};

}  // namespace kvtrn5
