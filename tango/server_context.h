#pragma once
// What the program hands to the device classes when Tango asks for them:
// the session, the event thread and the defaults from the command line.
#include <string>

#include "event_publisher.h"
#include "motor_types.h"
#include "session_host.h"

namespace kvtrn5::tango_server {

struct ServerContext {
    SessionHost& host;
    EventPublisher& publisher;
    std::string default_port;  // --port: used when the controller device has no Port property
    MotorTypes default_types;  // --types: used when it has no Types property
    // The name of the one controller device of this server, once made, and
    // the port it connects to.
    std::string controller_name;
    std::string controller_port;
};

}  // namespace kvtrn5::tango_server
