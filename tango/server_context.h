#pragma once
// What the program hands to the device classes when Tango asks for them:
// the controllers served and the defaults from the command line.
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "motor_types.h"
#include "served_controllers.h"

namespace kvtrn5::tango_server {

struct ServerContext {
    ServedControllers& controllers;
    // --port and --types: for a server of one controller whose device has
    // no Port or Types property (and without a database).
    std::string default_port;
    std::optional<MotorTypes> default_types;
    // Said once per controller at start: the settings file holds soft
    // limits for its port, which this server does not use. Given the port.
    std::function<void(const std::string& controller, const std::string& port)> note_file_limits;
    // False while Tango makes the devices at start: the controllers connect
    // once all are made.
    std::atomic<bool> started = false;
};

}  // namespace kvtrn5::tango_server
