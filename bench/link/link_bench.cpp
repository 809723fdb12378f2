// Round trip of one position query through the real Qt serial port, against
// a responder that answers at once on a pseudo-terminal: what the link itself
// costs per exchange, apart from any controller or cable.
#include <benchmark/benchmark.h>

#include "bench_samples.h"

#include <QCoreApplication>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "motor_lib.h"
#include "qt_serial_port.h"

#ifdef KVTRN5_BENCH_WITH_SIM
#include "controller_sim.h"
#endif

namespace {

using SteadyClock = std::chrono::steady_clock;

// Answers every chunk that arrives on the master side with one position line
// and the closing line. A command has no terminator, but the link writes one
// command and then waits, so a chunk is a command.
class InstantResponder {
public:
    InstantResponder() {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        termios mode{};
        tcgetattr(slave_, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        path_ = name;
        if (pipe(stop_) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~InstantResponder() {
        const char byte = 0;
        [[maybe_unused]] const auto n = ::write(stop_[1], &byte, 1);
        thread_.join();
        for (int fd : {master_, slave_, stop_[0], stop_[1]}) ::close(fd);
    }
    InstantResponder(const InstantResponder&) = delete;
    InstantResponder& operator=(const InstantResponder&) = delete;

    const std::string& path() const { return path_; }

private:
    void serve() {
        static constexpr char kReply[] = "3148\r\nEND\r\n";
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) return;
            if (fds[1].revents != 0) return;
            char buffer[256];
            if (::read(master_, buffer, sizeof buffer) <= 0) return;
            if (::write(master_, kReply, sizeof kReply - 1) < 0) return;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    std::thread thread_;
};

// Each round trip is timed alone so that the median and the 99th percentile
// are those of single exchanges, not of batch averages.
void time_round_trips(benchmark::State& state, kvtrn5::Motor& motor) {
    kvtrn5::bench::Samples samples;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        auto tokens = motor.send_cmd("b10");
        const std::chrono::duration<double> took = SteadyClock::now() - start;
        benchmark::DoNotOptimize(tokens);
        if (tokens.empty()) state.SkipWithError("reply without a position");
        samples.add(state, took.count());
    }
    samples.publish(state, "us");
}

kvtrn5::MotorLink quiet_link(std::ostream& sink) {
    kvtrn5::MotorLink link;
    link.port = std::make_unique<kvtrn5::QtSerialPort>();
    link.timing.settle_wait = std::chrono::milliseconds{0};
    link.out = &sink;
    link.err = &sink;
    return link;
}

void BM_SendCmdRoundTrip(benchmark::State& state) {
    InstantResponder responder;
    std::ostringstream sink;
    kvtrn5::Motor motor(responder.path(), 3, {}, quiet_link(sink));
    time_round_trips(state, motor);
}
BENCHMARK(BM_SendCmdRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

#ifdef KVTRN5_BENCH_WITH_SIM
// The same query against the simulator: adds its command-gap wait, so it shows
// the simulator's pace rather than the link's.
void BM_SendCmdRoundTripSim(benchmark::State& state) {
    kvtrn5::sim::Options options;
    options.speedup = 1000.0;
    options.command_gap = std::chrono::milliseconds{1};
    kvtrn5::sim::ControllerSim sim(options);
    std::ostringstream sink;
    kvtrn5::Motor motor(sim.port_path(), 3, {}, quiet_link(sink));
    time_round_trips(state, motor);
}
BENCHMARK(BM_SendCmdRoundTripSim)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
#endif

}  // namespace

int main(int argc, char** argv) {
    // QSerialPort wants an application object even without an event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
