#pragma once
// The states and status lines the devices show, worked out from a view of
// the controller. Tango's own state values are chosen in the device files;
// here they are named after the Tango states they become.
#include <string>

#include "controller_view.h"

namespace kvtrn5::tango_server {

enum class DeviceState {
    Off,     // not connected
    Init,    // connecting (the controller's greeting takes 3 s)
    On,      // connected and idle
    Moving,  // moving or running
    Fault,   // the line was lost; Connect works again
};

DeviceState controller_state(const ControllerView& view);
// Why, in the session's own words, and what the link is busy with.
std::string controller_status(const ControllerView& view);

// `channel` counts from 1.
DeviceState motor_state(const ControllerView& view, int channel);
std::string motor_status(const ControllerView& view, int channel);

// What the channels not standing still do: "Motor 1 runs until Stop, Motor 2
// Pos_run under way"; "" when all stand still.
std::string motion_summary(const ControllerView& view);

// "Motor 1 Pos_run" and the like: the first request the link has for the
// channel, or "".
std::string channel_request(const ControllerView& view, int channel);

}  // namespace kvtrn5::tango_server
