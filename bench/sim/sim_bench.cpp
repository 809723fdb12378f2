// How closely the simulator keeps the controller's and the wire's timing,
// and what an exchange or a fault costs on top of that.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_samples.h"
#include "controller_sim.h"
#include "sim_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtrn5::bench::publish_spread;
using kvtrn5::sim::ControllerSim;
using kvtrn5::sim::Fault;
using kvtrn5::sim::FaultParams;
using kvtrn5::sim::Options;
using kvtrn5::sim::testing::Client;

constexpr auto gap = 1ms;
constexpr int baud = 9600;

void exchange_or_fail(Client& client, const std::string& command) {
    if (!client.exchange(command)) throw std::runtime_error("no END for " + command);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Resident memory of this process in bytes.
double resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// Round trip of a query: "bs0" is complete at its digit, so no command gap,
// only the simulator's own overhead; each exchange a round.
void BM_QueryExchange(benchmark::State& state) {
    Options o;
    o.command_gap = gap;
    ControllerSim sim(o);
    Client client(sim.port_path());
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        exchange_or_fail(client, "bs0");
        us.push_back(seconds_since(t0) * 1e6);
    }
    publish_spread(state, "us", us);
}
BENCHMARK(BM_QueryExchange)->Unit(benchmark::kMillisecond)->Iterations(200);

// A move at real speed: |steps| x pulse (100 us) x 2. Reports how late END
// comes beyond that and the command gap, and the time as a ratio to them;
// each move a round.
void BM_MoveTiming(benchmark::State& state) {
    const long long steps = state.range(0);
    Options o;
    o.command_gap = gap;
    ControllerSim sim(o);
    Client client(sim.port_path());
    const std::chrono::duration<double> expected = std::chrono::duration<double>(steps * 200e-6) + gap;
    double late_s = 0;
    std::vector<double> ratio;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        exchange_or_fail(client, "a1" + std::to_string(steps));
        const std::chrono::duration<double> took = Clock::now() - t0;
        state.SetIterationTime(took.count());
        late_s += std::chrono::duration<double>(took - expected).count();
        ratio.push_back(took / expected);
    }
    state.counters["late_us"] = benchmark::Counter(late_s * 1e6, benchmark::Counter::kAvgIterations);
    publish_spread(state, "per_expected", ratio);
}
BENCHMARK(BM_MoveTiming)->Arg(50)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same number of bytes paced by one sleep per byte, as the simulator
// used to, where every wake-up's lateness adds to the next: the reference.
double per_byte_sleep_seconds(std::size_t bytes) {
    const auto per_byte = std::chrono::duration<double>(10.0 / baud);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < bytes; ++i) std::this_thread::sleep_for(per_byte);
    return seconds_since(t0);
}

// A reply of range(0) bytes at 9600 baud (a long line, the position, END),
// from the command to the last byte read, against its ideal wire time of
// 10/9600 s a byte; beside it, in turns, the same bytes paced by one sleep a
// byte. "b10" is complete at its digit, so no command gap. Each iteration is
// one round of one of each, their order alternating.
void BM_PacedReply(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Options o;
    o.baud = baud;
    ControllerSim sim(o);
    Client client(sim.port_path());
    FaultParams p;
    p.long_line = bytes - 2 - 3 - 5;  // its CR LF, "0\r\n", "END\r\n"
    const double wire_s = static_cast<double>(bytes) * 10.0 / baud;
    const auto paced_reply_seconds = [&] {
        sim.inject(Fault::LongLine, p);
        const auto t0 = Clock::now();
        exchange_or_fail(client, "b10");
        return seconds_since(t0);
    };
    std::vector<double> ratio, reference_ratio;
    bool reply_first = true;
    for (auto _ : state) {
        double took = 0;
        double slept = 0;
        if (reply_first) {
            took = paced_reply_seconds();
            slept = per_byte_sleep_seconds(bytes);
        } else {
            slept = per_byte_sleep_seconds(bytes);
            took = paced_reply_seconds();
        }
        reply_first = !reply_first;
        state.SetIterationTime(took);
        ratio.push_back(took / wire_s);
        reference_ratio.push_back(slept / wire_s);
    }
    state.counters["wire_ms"] = wire_s * 1e3;
    publish_spread(state, "ratio", ratio);
    publish_spread(state, "per_byte_sleep_ratio", reference_ratio);
}
BENCHMARK(BM_PacedReply)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// Chatter asked for at 1 MB/s on an unpaced line: the rate the client
// receives over one second, as a ratio to the rate asked for.
void BM_ChatterRate(benchmark::State& state) {
    ControllerSim sim(Options{});
    Client client(sim.port_path());
    FaultParams p;
    p.chatter_rate = 1e6;
    std::vector<double> ratio;
    for (auto _ : state) {
        sim.inject(Fault::Chatter, p);
        const auto t0 = Clock::now();
        std::size_t got = 0;
        while (Clock::now() - t0 < 1s) got += client.discard(1, 100ms);
        const double took = seconds_since(t0);
        sim.inject(Fault::None);
        client.discard(1 << 30, 50ms);  // whatever was still on its way
        state.SetIterationTime(took);
        ratio.push_back(static_cast<double>(got) / took / p.chatter_rate);
    }
    publish_spread(state, "ratio", ratio);
}
BENCHMARK(BM_ChatterRate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A 64 MiB flood after a move, read and thrown away by the client as fast as
// the pseudo-terminal carries it: throughput, and how much the process's
// resident memory grows meanwhile, as a ratio to the flood's size; each
// flood a round.
void BM_FloodMemory(benchmark::State& state) {
    ControllerSim sim(Options{});
    Client client(sim.port_path());
    const FaultParams p;  // 64 MiB
    std::vector<double> growth_mb, growth_ratio, mb_per_s;
    for (auto _ : state) {
        double peak_growth = 0;
        const double before = resident_bytes();
        sim.inject(Fault::FloodMove, p);
        const auto t0 = Clock::now();
        client.send("a11");
        std::size_t got = 0;
        while (got < p.flood_bytes) {
            const std::size_t n = client.discard(1, 10s);
            if (n == 0) throw std::runtime_error("flood stopped after " + std::to_string(got) + " bytes");
            got += n;
            peak_growth = std::max(peak_growth, resident_bytes() - before);
        }
        const double took = seconds_since(t0);
        client.discard(1 << 30, 50ms);  // the END
        state.SetIterationTime(took);
        mb_per_s.push_back(static_cast<double>(got) / took / 1e6);
        growth_mb.push_back(peak_growth / 1e6);
        growth_ratio.push_back(peak_growth / static_cast<double>(p.flood_bytes));
    }
    publish_spread(state, "MB_per_s", mb_per_s);
    publish_spread(state, "rss_growth_MB", growth_mb);
    publish_spread(state, "growth_ratio", growth_ratio);
}
BENCHMARK(BM_FloodMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
