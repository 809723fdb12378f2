// How closely the simulator keeps the controller's and the wire's timing,
// and what an exchange or a fault costs on top of that.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "controller_sim.h"
#include "sim_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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

// Round trip of a query: the command gap plus the simulator's own overhead.
void BM_QueryExchange(benchmark::State& state) {
    Options o;
    o.command_gap = gap;
    ControllerSim sim(o);
    Client client(sim.port_path());
    for (auto _ : state) exchange_or_fail(client, "bs0");
    state.counters["gap_ms"] = static_cast<double>(gap.count());
}
BENCHMARK(BM_QueryExchange)->Unit(benchmark::kMillisecond);

// A move at real speed: |steps| x pulse (100 us) x 2. Reports how late END
// comes beyond that and the command gap.
void BM_MoveTiming(benchmark::State& state) {
    const long long steps = state.range(0);
    Options o;
    o.command_gap = gap;
    ControllerSim sim(o);
    Client client(sim.port_path());
    const std::chrono::duration<double> expected = std::chrono::duration<double>(steps * 200e-6) + gap;
    double late_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        exchange_or_fail(client, "a1" + std::to_string(steps));
        const std::chrono::duration<double> took = Clock::now() - t0;
        state.SetIterationTime(took.count());
        late_s += std::chrono::duration<double>(took - expected).count();
    }
    state.counters["late_us"] = benchmark::Counter(late_s * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MoveTiming)->Arg(50)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

// A reply of range(0) bytes at 9600 baud (a long line, the position, END),
// from the command to the last byte read, against its ideal wire time of
// 10/9600 s a byte. "b10" is complete at its digit, so no command gap.
void BM_PacedReply(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    Options o;
    o.baud = baud;
    ControllerSim sim(o);
    Client client(sim.port_path());
    FaultParams p;
    p.long_line = bytes - 2 - 3 - 5;  // its CR LF, "0\r\n", "END\r\n"
    const double wire_s = static_cast<double>(bytes) * 10.0 / baud;
    double ratio_sum = 0;
    for (auto _ : state) {
        sim.inject(Fault::LongLine, p);
        const auto t0 = Clock::now();
        exchange_or_fail(client, "b10");
        const double took = seconds_since(t0);
        state.SetIterationTime(took);
        ratio_sum += took / wire_s;
    }
    state.counters["wire_ms"] = wire_s * 1e3;
    state.counters["ratio"] = benchmark::Counter(ratio_sum, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PacedReply)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Reference for the above, measured in the same run: the same number of
// bytes paced by one sleep per byte, as the simulator used to, where every
// wake-up's lateness adds to the next.
void BM_PerByteSleepReference(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const auto per_byte = std::chrono::duration<double>(10.0 / baud);
    const double wire_s = static_cast<double>(bytes) * per_byte.count();
    double ratio_sum = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < bytes; ++i) std::this_thread::sleep_for(per_byte);
        const double took = seconds_since(t0);
        state.SetIterationTime(took);
        ratio_sum += took / wire_s;
    }
    state.counters["ratio"] = benchmark::Counter(ratio_sum, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PerByteSleepReference)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Chatter asked for at 1 MB/s on an unpaced line: the rate the client
// receives over one second, as a ratio to the rate asked for.
void BM_ChatterRate(benchmark::State& state) {
    ControllerSim sim(Options{});
    Client client(sim.port_path());
    FaultParams p;
    p.chatter_rate = 1e6;
    double ratio_sum = 0;
    for (auto _ : state) {
        sim.inject(Fault::Chatter, p);
        const auto t0 = Clock::now();
        std::size_t got = 0;
        while (Clock::now() - t0 < 1s) got += client.discard(1, 100ms);
        const double took = seconds_since(t0);
        sim.inject(Fault::None);
        client.discard(1 << 30, 50ms);  // whatever was still on its way
        state.SetIterationTime(took);
        ratio_sum += static_cast<double>(got) / took / p.chatter_rate;
    }
    state.counters["ratio"] = benchmark::Counter(ratio_sum, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChatterRate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A 64 MiB flood after a move, read and thrown away by the client as fast as
// the pseudo-terminal carries it: throughput, and how much the process's
// resident memory grows meanwhile, as a ratio to the flood's size.
void BM_FloodMemory(benchmark::State& state) {
    ControllerSim sim(Options{});
    Client client(sim.port_path());
    const FaultParams p;  // 64 MiB
    double peak_growth = 0;
    double bytes_per_s = 0;
    for (auto _ : state) {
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
        bytes_per_s = static_cast<double>(got) / took;
    }
    state.counters["MB_per_s"] = bytes_per_s / 1e6;
    state.counters["rss_growth_MB"] = peak_growth / 1e6;
    state.counters["growth_ratio"] = peak_growth / static_cast<double>(p.flood_bytes);
}
BENCHMARK(BM_FloodMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
