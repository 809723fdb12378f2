// Round trip of one position query through the real serial port, against a
// responder that answers at once on a pseudo-terminal: what the link itself
// costs per exchange, apart from any controller or cable, beside the same
// exchange done by hand with the terminal interface.
#include <benchmark/benchmark.h>

#include "bench_samples.h"

#include <fcntl.h>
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

#include "instant_responder.h"
#include "motor_lib.h"

#ifdef KVTRN5_BENCH_WITH_SIM
#include "controller_sim.h"
#endif

namespace {

using SteadyClock = std::chrono::steady_clock;

using kvtrn5::bench::InstantResponder;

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

// The least a program can do for one exchange: write the command, then read
// until the closing line has come. Raw mode, blocking reads, no time-outs,
// no parsing: the reference the link's own cost is measured against.
class BareTermiosLine {
public:
    explicit BareTermiosLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios mode{};
        tcgetattr(fd_, &mode);
        cfmakeraw(&mode);
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        cfsetspeed(&mode, B9600);
        tcsetattr(fd_, TCSANOW, &mode);
    }
    ~BareTermiosLine() { ::close(fd_); }
    BareTermiosLine(const BareTermiosLine&) = delete;
    BareTermiosLine& operator=(const BareTermiosLine&) = delete;

    // With `bounded`, each read first waits for the line with poll(), as
    // any read with a time-out must.
    bool exchange(std::string_view command, bool bounded = false) {
        if (::write(fd_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
        std::string reply;
        char buffer[256];
        while (reply.size() < 5 || reply.compare(reply.size() - 5, 5, "END\r\n") != 0) {
            if (bounded) {
                pollfd ready{fd_, POLLIN, 0};
                if (::poll(&ready, 1, 500) != 1) return false;
            }
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return false;
            reply.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

private:
    int fd_;
};

kvtrn5::MotorLink quiet_link(std::ostream& sink) {
    kvtrn5::MotorLink link;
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

double us_since(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

// send_cmd and the bare exchange in turns, each on a responder of its own
// (the port is opened for exclusive use), so both see the same machine at the
// same moment. Each iteration is one round of 2,000 exchanges of each, one
// after the other; the figures are the ratios of the round's medians, printed
// as min / median / max over the rounds.
void BM_SendCmdVersusBareTermios(benchmark::State& state) {
    constexpr int kPerRound = 2000;
    InstantResponder link_responder;
    InstantResponder bare_responder;
    std::ostringstream sink;
    kvtrn5::Motor motor(link_responder.path(), 3, {}, quiet_link(sink));
    BareTermiosLine bare(bare_responder.path());
    std::vector<double> link_medians, bare_medians, bounded_medians, ratio, ratio_bounded;
    for (auto _ : state) {
        std::vector<double> link_us, bare_us, bounded_us;
        for (int i = 0; i < kPerRound; ++i) {
            auto start = SteadyClock::now();
            auto tokens = motor.send_cmd("b10");
            link_us.push_back(us_since(start));
            start = SteadyClock::now();
            bool answered = bare.exchange("b10");
            bare_us.push_back(us_since(start));
            start = SteadyClock::now();
            answered = bare.exchange("b10", true) && answered;
            bounded_us.push_back(us_since(start));
            if (tokens.empty() || !answered) state.SkipWithError("reply without a position");
        }
        link_medians.push_back(kvtrn5::bench::median_of(link_us));
        bare_medians.push_back(kvtrn5::bench::median_of(bare_us));
        bounded_medians.push_back(kvtrn5::bench::median_of(bounded_us));
        ratio.push_back(link_medians.back() / bare_medians.back());
        ratio_bounded.push_back(link_medians.back() / bounded_medians.back());
    }
    kvtrn5::bench::publish_spread(state, "send_cmd_us", link_medians);
    kvtrn5::bench::publish_spread(state, "bare_us", bare_medians);
    kvtrn5::bench::publish_spread(state, "bare_bounded_us", bounded_medians);
    kvtrn5::bench::publish_spread(state, "ratio", ratio);
    kvtrn5::bench::publish_spread(state, "ratio_bounded", ratio_bounded);
}
BENCHMARK(BM_SendCmdVersusBareTermios)->Unit(benchmark::kMillisecond)->Iterations(7);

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
