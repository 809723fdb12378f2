#pragma once
// What the Tango devices show of the controller: one copy of the session's
// state, taken on the session's thread after every change and read on any
// thread. Plain values, no Qt, no Tango.
#include <array>
#include <cstdint>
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

    bool operator==(const ChannelView&) const = default;
};

struct ControllerView {
    LinkState link = LinkState::Disconnected;
    std::string reason;  // the session's own line on the last change of the link
    SpeedLevel level = kDefaultSpeedLevel;
    int pulse_duration = 0;         // as last read from the controller (controller units)
    std::vector<std::string> busy;  // what the link is busy with, the one under way first
    std::array<ChannelView, Session::kChannels> channels{};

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
