// The program against the serial line's physical limit: a simulated
// controller that paces its replies at 9600 baud (10 bits a byte).
//  - each exchange's time over its wire time (command plus reply bytes);
//  - Connect from the click to "Device Connected!", with the real 3 s settle wait;
//  - CPU used by the program while it waits through a 12 s move.
// Each prints min / median / max over 5 rounds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <chrono>
#include <sstream>

#include "bench_samples.h"
#include "choose_port.h"
#include "controller_sim.h"
#include "main_window.h"
#include "offscreen_main.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtrn5::sim::TranscriptEntry;
// At this rate 96 bytes take 0.1 s, a little over 1 ms each.
constexpr double kSecondsPerByte = 10.0 / 9600.0;

// The baud rate makes replies take their real time on the line, while the high speedup keeps
// simulated motion from adding much to it.
kvtrn5::sim::Options paced() {
    kvtrn5::sim::Options options;
    options.baud = 9600;
    options.speedup = 1000.0;
    return options;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `from` is a transcript length noted before the exchange, so only entries added since then count.
// Received entries are left out because the callers add the command bytes themselves.
std::size_t bytes_sent_since(const kvtrn5::sim::ControllerSim& sim, std::size_t from) {
    const auto entries = sim.transcript();
    std::size_t bytes = 0;
    for (std::size_t i = from; i < entries.size(); ++i) {
        if (entries[i].dir == TranscriptEntry::Dir::Sent) bytes += entries[i].text.size();
    }
    return bytes;
}

// Each round is 40 exchanges; its figure their median ratio.
constexpr std::size_t kExchangesPerRound = 40;

// One motor serves every iteration, so opening the line is never part of a timing. `ratios` keeps
// every exchange for the tail figure, while `round` is emptied after each 40 to give one median.
void BM_ExchangeOverWireTime(benchmark::State& state, const std::string& command) {
    kvtrn5::sim::ControllerSim sim(paced());
    std::ostringstream sink;
    kvtrn5::MotorLink link;
    // No settle wait here: it would only delay the setup, which is not measured.
    link.timing.settle_wait = std::chrono::milliseconds{0};
    // `sink` takes the link's output, keeping it out of the printed results. It is declared before
    // `motor` and so outlives it, as the pointers need.
    link.out = &sink;
    link.err = &sink;
    kvtrn5::Motor motor(sim.port_path(), 3, {}, std::move(link));
    std::vector<double> ratios;
    std::vector<double> round, round_medians;
    kvtrn5::bench::Samples samples;
    for (auto _ : state) {
        // Read before the clock starts, since fetching the transcript grows with the run and must
        // not count as exchange time.
        const std::size_t from = sim.transcript().size();
        const auto start = Clock::now();
        motor.send_cmd(command);
        const double took = seconds(Clock::now() - start);
        samples.add(state, took);
        // With a 3-byte command and 21 bytes of reply, 24 bytes make 25 ms of wire time; an
        // exchange that took 27.5 ms then has a ratio of 1.1.
        const double wire = static_cast<double>(command.size() + bytes_sent_since(sim, from)) * kSecondsPerByte;
        ratios.push_back(took / wire);
        round.push_back(took / wire);
        // Only full rounds give a median. The 200 iterations registered below make exactly 5, so a
        // changed count should stay a multiple of 40.
        if (round.size() == kExchangesPerRound) {
            round_medians.push_back(kvtrn5::bench::median_of(round));
            round.clear();
        }
    }
    samples.publish(state, "ms");
    std::sort(ratios.begin(), ratios.end());
    kvtrn5::bench::publish_spread(state, "ratio", round_medians);
    // Needs the sorted order. For 200 ratios the index is 0.99 * 199 = 197.01, cut to 197: the
    // third largest.
    state.counters["p99_ratio"] = ratios[static_cast<std::size_t>(0.99 * static_cast<double>(ratios.size() - 1))];
}
BENCHMARK_CAPTURE(BM_ExchangeOverWireTime, b10, std::string("b10"))
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeOverWireTime, bs0, std::string("bs0"))
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeOverWireTime, e00, std::string("e00"))
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// With the real settle wait of 3 s: the budget is 3 s + wire time + 50 ms.
void BM_ConnectClickToConnected(benchmark::State& state) {
    kvtrn5::sim::ControllerSim sim(paced());
    kvtrn5::WindowOptions options;
    // The simulator's port is the only one offered, so choosing the first port always picks it.
    // The lambda holds a reference, so `sim` must outlive the window.
    options.port_source = [&sim] { return std::vector<std::string>{sim.port_path()}; };
    QMainWindow root;
    kvtrn5::MyGUI gui(&root, std::move(options));
    root.show();
    std::vector<double> over;
    kvtrn5::bench::Samples samples;
    for (auto _ : state) {
        const std::size_t from = sim.transcript().size();
        const std::size_t commands_before = sim.commands().size();
        kvtrn5::bench::choose_first_port(gui);
        const auto start = Clock::now();
        gui.Connect->click();
        // The clock's zero point stands for "not seen yet".
        Clock::time_point shown{};
        while (shown == Clock::time_point{}) {
            // The window's work needs the event loop to turn, so the log is looked at after each
            // turn.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            if (gui.log->document()->lastBlock().text() == "Device Connected!") shown = Clock::now();
        }
        const double took = seconds(shown - start);
        samples.add(state, took);
        // The window decides itself what to send on connecting, so the command bytes are taken
        // from what the simulator recorded since the click.
        std::size_t command_bytes = 0;
        const auto commands = sim.commands();
        for (std::size_t i = commands_before; i < commands.size(); ++i) command_bytes += commands[i].size();
        const double wire = static_cast<double>(command_bytes + bytes_sent_since(sim, from)) * kSecondsPerByte;
        // For example, 3.120 s with 96 bytes on the wire leaves 3.120 - 3.0 - 0.100 = 0.020 s,
        // stored as 20 ms.
        over.push_back((took - 3.0 - wire) * 1e3);
        gui.Disconnect->click();
        // Untimed. Waiting for the pending operations too keeps late exchanges of this round out
        // of the next one's counts.
        if (!QTest::qWaitFor([&] { return gui.connect_flag() == 0 && gui.pending_operations() == 0; }, 10000)) {
            state.SkipWithError("disconnect did not finish");
        }
    }
    samples.publish(state, "ms");
    kvtrn5::bench::publish_spread(state, "beyond_3s_and_wire_ms", over);
}
BENCHMARK(BM_ConnectClickToConnected)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// User plus system time of all threads of this process; a child that is still running is not
// included.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto to_s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return to_s(usage.ru_utime) + to_s(usage.ru_stime);
}

// The simulator runs as a program of its own, so that only the window's CPU is counted.
void BM_CpuWhileWaitingThroughAMove(benchmark::State& state) {
    // Declared first, so it is destroyed after the window. On the early returns its destructor
    // kills a simulator that is still running.
    QProcess simulator;
    simulator.start(KVTRN5_SIM_PROGRAM, {"--speedup", "1.25"});  // a 720-degree move takes 12 s
    if (!simulator.waitForReadyRead(10000)) {
        state.SkipWithError("simulator did not start");
        return;
    }
    // The simulator's first output line is its port path; trimming removes the newline, which
    // would otherwise become part of the name.
    const std::string port = simulator.readLine().trimmed().toStdString();
    kvtrn5::WindowOptions options;
    options.port_source = [&port] { return std::vector<std::string>{port}; };
    options.make_motor = [](const std::string& name, const std::vector<std::string>& types, kvtrn5::MotorLink link) {
        link.timing.settle_wait = std::chrono::milliseconds{0};
        return std::make_unique<kvtrn5::Motor>(name, 3, types, std::move(link));
    };
    QMainWindow root;
    kvtrn5::MyGUI gui(&root, std::move(options));
    root.show();
    kvtrn5::bench::choose_first_port(gui);
    gui.Connect->click();
    if (!QTest::qWaitFor([&] { return gui.connect_flag() == 1; }, 10000)) {
        state.SkipWithError("no connection");
        return;
    }
    auto* move = root.findChild<QPushButton*>("Move1_run");
    auto* angle = root.findChild<QLineEdit*>("Move1_value");
    std::vector<double> cpu_percent, move_s;
    for (auto _ : state) {
        // Forth and back, so that no round runs into a channel's limits.
        angle->setText(cpu_percent.size() % 2 == 0 ? "720" : "-720");
        const double cpu_before = cpu_seconds();
        const auto start = Clock::now();
        // click() runs directly connected slots before it returns. The button must be disabled by
        // then, or the loop below would end at once and measure nothing.
        move->click();
        // Sleeps in the event loop as the program does; the tick only
        // re-checks the buttons.
        QTimer tick;
        tick.start(1000);
        while (!move->isEnabled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double wall = seconds(Clock::now() - start);
        state.SetIterationTime(wall);
        // CPU time over wall time: 0.06 s used during a 12 s move is 0.5 percent.
        cpu_percent.push_back(100.0 * (cpu_seconds() - cpu_before) / wall);
        move_s.push_back(wall);
    }
    kvtrn5::bench::publish_spread(state, "cpu_percent_of_a_core", cpu_percent);
    kvtrn5::bench::publish_spread(state, "move_s", move_s);
    gui.Disconnect->click();
    if (!QTest::qWaitFor([&] { return gui.connect_flag() == 0; }, 10000))
        state.SkipWithError("disconnect did not finish");
    // Stopped only after the wait for the disconnect, so the window is not cut off while still
    // using the port.
    simulator.terminate();
    simulator.waitForFinished(5000);
}
BENCHMARK(BM_CpuWhileWaitingThroughAMove)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace

// The QApplication has to exist before any benchmark body runs, since two of them build widgets.
int main(int argc, char** argv) { return kvtrn5::bench::run_window_benchmarks(argc, argv); }
