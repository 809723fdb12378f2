// How closely the simulator keeps the controller's timing, and what an exchange
// with it costs on top of that.

#include "controller_sim.h"
#include "sim_client.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtrn5::sim::ControllerSim;
using kvtrn5::sim::Options;
using kvtrn5::sim::testing::Client;

constexpr auto gap = 1ms;

void exchange_or_fail(Client& client, const std::string& command)
{
    if (!client.exchange(command))
        throw std::runtime_error("no END for " + command);
}

// Round trip of a query: the command gap plus the simulator's own overhead.
void BM_QueryExchange(benchmark::State& state)
{
    Options o;
    o.command_gap = gap;
    ControllerSim sim(o);
    Client client(sim.port_path());
    for (auto _ : state)
        exchange_or_fail(client, "bs0");
    state.counters["gap_ms"] = static_cast<double>(gap.count());
}
BENCHMARK(BM_QueryExchange)->Unit(benchmark::kMillisecond);

// A move at real speed: |steps| x pulse (100 us) x 2. Reports how late END
// comes beyond that and the command gap.
void BM_MoveTiming(benchmark::State& state)
{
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

// Greeting paced at 9600 baud: 30 bytes should take about 31 ms.
void BM_PacedGreeting(benchmark::State& state)
{
    Options o;
    o.command_gap = gap;
    o.baud = 9600;
    ControllerSim sim(o);
    Client client(sim.port_path());
    for (auto _ : state)
        exchange_or_fail(client, "z00");
    state.counters["wire_ms"] = 30 * 10.0 / 9600 * 1000;
}
BENCHMARK(BM_PacedGreeting)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
