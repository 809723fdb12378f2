#pragma once
// The states and status lines the devices show, worked out from a view of
// the controller. Tango's own state values are chosen in the device files;
// here they are named after the Tango states they become.
#include <chrono>
#include <string>

#include "controller_view.h"

namespace kvtrn5::tango_server {

enum class DeviceState {
    Off,      // not connected
    Init,     // connecting (the controller's greeting takes 3 s)
    On,       // connected and idle
    Moving,   // moving or running
    Running,  // the controller runs a sequence (paused or waiting for a go-ahead too)
    Fault,    // the line was lost, or the server waits to try connecting again
};

using Clock = std::chrono::steady_clock;

DeviceState controller_state(const ControllerView& view);
// Why, in the session's own words, when the server tries again, and what the
// link is busy with.
std::string controller_status(const ControllerView& view);

// `channel` counts from 1. `now` is when the status is read: a Stop waiting
// for a move's end says how long that should still take.
DeviceState motor_state(const ControllerView& view, int channel);
std::string motor_status(const ControllerView& view, int channel, Clock::time_point now = Clock::now());

// What the channels not standing still do: "Motor 1 runs until Stop, Motor 2
// Pos_run under way"; "" when all stand still.
std::string motion_summary(const ControllerView& view);

// "Motor 1 Pos_run" and the like: the first request the link has for the
// channel, or "".
std::string channel_request(const ControllerView& view, int channel);

// "stops after the current move, about 3 s": what a Stop during a positioning
// move does, as Status says it.
std::string stop_after_move(const ChannelView& channel, Clock::time_point now);

}  // namespace kvtrn5::tango_server
