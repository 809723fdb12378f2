#pragma once
// What the Tango devices show of the controller: one copy of the session's
// state, taken on the session's thread after every change and read on any
// thread. Plain values, no Qt, no Tango.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "motor_types.h"
#include "session.h"
#include "speed_levels.h"

namespace kvtrn5::tango_server {

struct ChannelView {
    ChannelState state = ChannelState::Idle;
    double angle = 0.0;      // degrees, as last read from the controller, unrounded
    std::int64_t steps = 0;  // motor steps, as last read
    MotorType type = MotorType::TsHlq;
    std::optional<Limits> limits;  // the soft limits the session keeps for it
    // Stop came during its positioning move: it stops when that move ends.
    bool stop_asked = false;
    // When its positioning move should end, by the session's estimate.
    std::optional<std::chrono::steady_clock::time_point> expected_end;

    bool operator==(const ChannelView&) const = default;
};

// The server tries to connect again on its own after a failed attempt or a
// lost line, with a growing pause.
struct RetryView {
    std::string port;
    int failures = 0;          // attempts that failed in a row (a lost line counts as one)
    std::string failed_at;     // local time of the last failure, "12:00:01"
    std::string next_attempt;  // local time of the next attempt, "12:00:05"

    bool operator==(const RetryView&) const = default;
};

// The controller's sequence run, as its runner last told.
struct SequenceView {
    std::string state = "IDLE";  // IDLE, RUN, PAUS, WAIT, DONE, ABOR, FAIL or UNF, as SCPI answers
    bool active = false;         // a run is under way: running, paused or waiting for a go-ahead
    std::size_t done = 0;        // points completed (and logged)
    std::size_t total = 0;       // points of the whole run
    // Seconds left when taken, and whether they run down from then (while
    // points are being run); none when not known or no run is under way.
    std::optional<double> seconds_left;
    bool counting_down = false;
    std::chrono::steady_clock::time_point taken_at{};
    std::string log;     // the point log of the run under way or the last one
    std::string status;  // one line: "Sequence: point 5 of 37, about 4 min 10 s left"

    bool operator==(const SequenceView&) const = default;

    // Seconds left at `now`.
    std::optional<double> seconds_left_at(std::chrono::steady_clock::time_point now) const {
        if (!seconds_left || !counting_down) return seconds_left;
        const double spent = std::chrono::duration<double>(now - taken_at).count();
        return *seconds_left > spent ? *seconds_left - spent : 0.0;
    }
};

struct ControllerView {
    LinkState link = LinkState::Disconnected;
    std::string reason;  // the session's own line on the last change of the link
    SpeedLevel level = kDefaultSpeedLevel;
    int pulse_duration = 0;         // as last read from the controller (controller units)
    std::vector<std::string> busy;  // what the link is busy with, the one under way first
    std::array<ChannelView, Session::kChannels> channels{};
    std::optional<RetryView> retry;  // while the next attempt to connect waits
    SequenceView sequence;

    bool operator==(const ControllerView&) const = default;

    bool connected() const { return link == LinkState::Connected; }
    // Any channel moving or running.
    bool in_motion() const {
        for (const ChannelView& channel : channels) {
            if (channel.state != ChannelState::Idle) return true;
        }
        return false;
    }
};

}  // namespace kvtrn5::tango_server
