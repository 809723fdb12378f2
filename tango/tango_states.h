#pragma once
// The Tango state each device state is shown as.
#include "device_states.h"
#include "tango_glue.h"

namespace kvtrn5::tango_server {

inline Tango::DevState tango_state(DeviceState state) {
    switch (state) {
        case DeviceState::Off: return Tango::OFF;
        case DeviceState::Init: return Tango::INIT;
        case DeviceState::On: return Tango::ON;
        case DeviceState::Moving: return Tango::MOVING;
        case DeviceState::Running: return Tango::RUNNING;
        case DeviceState::Fault: return Tango::FAULT;
    }
    return Tango::UNKNOWN;
}

}  // namespace kvtrn5::tango_server
