/*
 * Works out the state and status text of the controller and motor devices from a ControllerView,
 * changing nothing. link_state and link_status cover the connection, and both kinds of device
 * start from them; sequence and channel activity only alter the state while the link is On. Motion
 * texts are built per channel by channel_motion, which looks in the view's busy list for the
 * request behind the move, and motion_summary joins them for the controller's status. Channels
 * count from 1, so each lookup uses channel - 1.
 */
#include "device_states.h"

#include <cmath>

#include "number_format.h"

namespace kvtrn5::tango_server {
namespace {

// What the session says of a connection never made.
constexpr char kNotConnected[] = "No Device Connect!";

DeviceState link_state(const ControllerView& view) {
    switch (view.link) {
        // A pending retry makes a disconnected link a Fault; without one it is plainly Off.
        case LinkState::Disconnected: return view.retry ? DeviceState::Fault : DeviceState::Off;
        case LinkState::Connecting: return DeviceState::Init;
        case LinkState::Connected: return DeviceState::On;
        case LinkState::Lost: return DeviceState::Fault;
    }
    return DeviceState::Fault;
}

std::string link_reason(const ControllerView& view) { return view.reason.empty() ? kNotConnected : view.reason; }

// "Connecting to /dev/ttyUSB0 failed 3 times, the last at 12:00:01; trying
// again at 12:00:05", under the reason of the last failure.
std::string retry_line(const RetryView& retry, LinkState link) {
    // While connecting, the attempt under way is one more than the failures so far: after 3
    // failures it reads "Attempt 4 ... since 3 failures".
    if (link == LinkState::Connecting) {
        return "Attempt " + std::to_string(retry.failures + 1) + " to connect to " + retry.port + " since " +
               std::to_string(retry.failures) + (retry.failures == 1 ? " failure" : " failures");
    }
    return "Connecting to " + retry.port + " failed " +
           (retry.failures == 1 ? std::string("once") : std::to_string(retry.failures) + " times") + ", the last at " +
           retry.failed_at + "; trying again at " + retry.next_attempt + " (Disconnect stops trying)";
}

std::string link_status(const ControllerView& view) {
    std::string status = link_reason(view);
    // Retry details may still be in the view once connected; they are shown only while the link is
    // not up.
    if (view.retry && !view.connected()) status += "\n" + retry_line(*view.retry, view.link);
    return status;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// Meant for a channel that is not Idle: with no matching request in the busy list it still says
// the motor moves.
std::string channel_motion(const ControllerView& view, int channel) {
    const std::string motor = "Motor " + std::to_string(channel);
    if (view.channels.at(channel - 1).state == ChannelState::Jogging) return motor + " runs until Stop";
    const std::string request = channel_request(view, channel);
    return request.empty() ? motor + " moves" : request + " under way";
}

}  // namespace

DeviceState controller_state(const ControllerView& view) {
    const DeviceState state = link_state(view);
    // Tested before motion, so a sequence that is moving a motor shows Running, not Moving.
    if (state == DeviceState::On && view.sequence.active) return DeviceState::Running;
    if (state == DeviceState::On && view.in_motion()) return DeviceState::Moving;
    return state;
}

std::string controller_status(const ControllerView& view) {
    std::string status = link_status(view);
    if (const std::string motion = motion_summary(view); !motion.empty()) status += "\n" + motion;
    if (!view.busy.empty()) status += "\nThe link is busy with " + joined(view.busy);
    if (!view.sequence.status.empty()) status += "\n" + view.sequence.status;
    return status;
}

DeviceState motor_state(const ControllerView& view, int channel) {
    const DeviceState state = link_state(view);
    // Its channel cannot be used before the controller has greeted.
    if (state == DeviceState::Init) return DeviceState::Off;
    // Only a link that is On can give Moving: after a lost line a channel still marked as moving
    // shows Fault.
    if (state == DeviceState::On && view.channels.at(channel - 1).state != ChannelState::Idle) {
        return DeviceState::Moving;
    }
    return state;
}

std::string motor_status(const ControllerView& view, int channel, Clock::time_point now) {
    const std::string motor = "Motor " + std::to_string(channel);
    const ChannelView& shown = view.channels.at(channel - 1);
    // Switching on motor_state keeps the text in step with the state. A connecting link arrives
    // here as Off, and link_status still tells of the attempt.
    switch (motor_state(view, channel)) {
        case DeviceState::Off:
        case DeviceState::Init:
        case DeviceState::Fault: return link_status(view);
        case DeviceState::Moving:
            // Jogging comes first because such a run has no end to wait for, so neither the stop
            // estimate nor the promise of a final position fits.
            if (shown.state == ChannelState::Jogging) return channel_motion(view, channel);
            if (shown.stop_asked) return channel_motion(view, channel) + "; " + stop_after_move(shown, now);
            return channel_motion(view, channel) + "; the controller reports its position when it stands still";
        case DeviceState::Running:  // a controller's state, never a motor's
        case DeviceState::On: break;
    }
    return motor + " stands at " + format_fixed(shown.angle, 3) + " degrees (" + std::to_string(shown.steps) +
           " steps)";
}

std::string motion_summary(const ControllerView& view) {
    std::vector<std::string> motions;
    for (int channel = 1; channel <= Session::kChannels; ++channel) {
        if (view.channels[channel - 1].state != ChannelState::Idle) motions.push_back(channel_motion(view, channel));
    }
    return joined(motions);
}

std::string channel_request(const ControllerView& view, int channel) {
    // The trailing space ends the number, so "Motor 1 " cannot match a request for a "Motor 10".
    const std::string prefix = "Motor " + std::to_string(channel) + " ";
    for (const std::string& request : view.busy) {
        if (request.starts_with(prefix)) return request;
    }
    return {};
}

// Without an expected end no time is given. Otherwise the seconds left are rounded and kept to at
// least 1: 2.6 s left reads "about 3 s", while 0.3 s left or an end already past reads "about 1
// s".
std::string stop_after_move(const ChannelView& channel, Clock::time_point now) {
    const std::string stops = "stops after the current move";
    if (!channel.expected_end) return stops;
    const double left = std::chrono::duration<double>(*channel.expected_end - now).count();
    // A move past its estimate is about to end.
    return stops + ", about " + std::to_string(std::max(1L, std::lround(left))) + " s";
}

}  // namespace kvtrn5::tango_server
