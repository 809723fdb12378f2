#include "stop_on_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>

namespace kvtrn5::tango_server {
namespace {

// Tango's DeviceClass keeps a reference to its name.
std::string& class_name() {
    static std::string name = "Kvtrn5StopOnSignal";
    return name;
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals) sigaddset(&set, signal);
    return set;
}

}  // namespace

StopOnSignal::StopOnSignal(ServedControllers& controllers, std::string program)
    : Tango::DeviceClass(class_name()), controllers_(controllers), program_(std::move(program)) {
    for (const int signal : kStopSignals) register_signal(signal);
}

void StopOnSignal::signal_handler(long) {
    // Once the server is ended, this class may be gone while its thread waits here.
    const std::string program = program_;
    std::cout << program << ": stopping: what was asked ends, then the positions are stored in EEPROM" << std::endl;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    controllers_.begin_close([closed] { *closed = true; });
    // Tango's signal thread has these signals blocked: it takes the next one
    // here, while the controllers close.
    const sigset_t stops = stop_signals();
    const timespec tick{0, 50'000'000};
    while (!*closed) {
        if (sigtimedwait(&stops, nullptr, &tick) > 0) stopped_again(program, false);
    }
    Tango::Util::instance()->shutdown_ds();
    // The server is ended: Tango would end it again on the next signal.
    while (true) {
        int signal = 0;
        if (sigwait(&stops, &signal) == 0) stopped_again(program, true);
    }
}

void StopOnSignal::stopped_again(const std::string& program, bool stored) {
    std::cerr << program
              << (stored ? ": stopped again; ending now (the positions are stored)"
                         : ": stopped again; ending without storing the positions in EEPROM")
              << std::endl;
    std::cout.flush();
    _exit(1);
}

}  // namespace kvtrn5::tango_server
