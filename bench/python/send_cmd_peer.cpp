// The C++ side of get_pos_bench.py, in two processes apart from the Python
// one, so that each client talks to its responder across processes alike:
//
//   send_cmd_peer serve        two responders that answer every command at
//                              once on a pseudo-terminal; prints their ports,
//                              one a line, and serves until its input ends.
//   send_cmd_peer time PORT    a C++ Motor on PORT; answers each line
//                              "send_cmd N" on its input with one line: the
//                              processor time the process used for them,
//                              then the times of N round trips of
//                              send_cmd("b10"), each timed alone, all in
//                              microseconds.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "instant_responder.h"
#include "motor_lib.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

using kvtrn5::bench::InstantResponder;

// Processor time the process has used, all its threads, microseconds: the
// clock Python's time.process_time() reads.
double processor_us() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

std::vector<double> send_cmd_us(kvtrn5::Motor& motor, int count) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = SteadyClock::now();
        const auto tokens = motor.send_cmd("b10");
        us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
        if (tokens.empty()) throw std::runtime_error("reply without a position");
    }
    return us;
}

}  // namespace

int serve() {
    InstantResponder for_python;
    InstantResponder for_cpp;
    std::cout << for_python.path() << '\n' << for_cpp.path() << std::endl;
    for (std::string ignored; std::getline(std::cin, ignored);) {
    }
    return 0;
}

int time_send_cmd(const std::string& port) {
    std::ostringstream sink;
    kvtrn5::MotorLink link;
    link.timing.settle_wait = std::chrono::milliseconds{0};
    link.out = &sink;
    link.err = &sink;
    kvtrn5::Motor motor(port, 3, {}, std::move(link));
    std::cout << "ready" << std::endl;
    for (std::string word; std::cin >> word;) {
        int count = 0;
        if (word != "send_cmd" || !(std::cin >> count) || count <= 0) {
            std::cerr << "send_cmd_peer: expected \"send_cmd N\"" << std::endl;
            return 2;
        }
        const double cpu_before = processor_us();
        const std::vector<double> took = send_cmd_us(motor, count);
        std::cout << processor_us() - cpu_before;
        for (const double us : took) std::cout << ' ' << us;
        std::cout << std::endl;
    }
    return 0;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "serve" && argc == 2) return serve();
        if (mode == "time" && argc == 3) return time_send_cmd(argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "send_cmd_peer: " << error.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: send_cmd_peer serve | send_cmd_peer time PORT" << std::endl;
    return 2;
}
