#pragma once
// How kvtrn5-tango ends on SIGTERM, SIGINT or SIGQUIT (a service stop,
// Ctrl+C): every controller lets what was asked of it end (a move under way
// finishes), stores the positions in its EEPROM and closes its port, all at
// once, while the devices still answer (a new request is refused with
// KVTRN5_Closing); then Tango ends the server. A second signal meanwhile
// ends the program at once with status 1, saying so on standard error.
//
// Tango takes these signals on a thread of its own and ends the server
// there; a class registered for them is told first, on that thread. This
// one has no devices: it only waits there, so that Tango never ends the
// server twice, which it cannot survive.
#include <string>

#include "served_controllers.h"
#include "tango_glue.h"

namespace kvtrn5::tango_server {

class StopOnSignal final : public Tango::DeviceClass {
public:
    // `program` names the program in its messages.
    StopOnSignal(ServedControllers& controllers, std::string program);

    void signal_handler(long signo) override;
    void command_factory() override {}
    void device_factory(const Tango::DevVarStringArray*) override {}

private:
    [[noreturn]] static void stopped_again(const std::string& program, bool stored);

    ServedControllers& controllers_;
    std::string program_;
};

}  // namespace kvtrn5::tango_server
