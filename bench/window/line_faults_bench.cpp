// What a misbehaving line costs the window: a hung-up line (while idle and in
// the middle of a move), a 4 MB line, 1 MB/s of chatter for 20 s, 64 MB of
// lines in a move's reply. For each: how long until the window says so, the
// CPU used afterwards, the resident memory it took, and the longest stall of
// the window's event loop. The references are measured in the same run: the
// CPU and memory of the same window connected and idle.
//
// Each figure is printed as min / median / max over the rounds; a round
// takes about 20 s with the default 10 s of chatter.
//
//   line_faults_bench [ROUNDS [CHATTER_SECONDS]]     (default 5 and 10)
#include <sys/resource.h>
#include <time.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "spread.h"
#include "window_harness.h"

using kvtrn5::sim::Fault;
using kvtrn5::sim::FaultParams;
using kvtrn5::test::WindowHarness;

namespace {

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs the event loop while `condition` is false (or for `ms` when there is
// none), watching how long the loop goes without turning and the memory peak.
struct Watch {
    double longest_stall_ms = 0;
    double peak_mb = 0;
    double waited_ms = 0;
    bool met = false;
};

Watch run_loop(int ms, const std::function<bool()>& condition = {}) {
    Watch watch;
    watch.peak_mb = resident_mb();
    QElapsedTimer total;
    total.start();
    QElapsedTimer since_tick;
    since_tick.start();
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        watch.longest_stall_ms = std::max(watch.longest_stall_ms, since_tick.nsecsElapsed() / 1e6 - 10.0);
        since_tick.restart();
        watch.peak_mb = std::max(watch.peak_mb, resident_mb());
        if (condition && condition()) {
            watch.met = true;
            loop.quit();
        }
        if (total.elapsed() >= ms) loop.quit();
    });
    tick.start(10);
    loop.exec();
    watch.waited_ms = static_cast<double>(total.elapsed());
    return watch;
}

constexpr int kCpuWindowMs = 2000;

// CPU used by the whole program while the loop runs for `ms`, as a share of one core.
double cpu_share(int ms) {
    const double before = cpu_seconds();
    run_loop(ms);
    return (cpu_seconds() - before) / (ms / 1000.0);
}

kvtrn5::sim::Options simulator() {
    kvtrn5::sim::Options options = kvtrn5::test::fast_simulator();
    options.keep_records = false;
    return options;
}

// Every figure of every round, printed at the end as min / median / max.
class Figures {
public:
    void add(const std::string& name, double value) {
        for (auto& [known, values] : figures_) {
            if (known == name) {
                values.push_back(value);
                return;
            }
        }
        figures_.push_back({name, {value}});
    }
    void add(const std::string& what, const Watch& watch, double memory_reference) {
        add(what + ": time ms", watch.waited_ms);
        add(what + ": memory +MB", watch.peak_mb - memory_reference);
        add(what + ": longest stall ms", watch.longest_stall_ms);
    }
    void print() const {
        for (const auto& [name, values] : figures_) {
            std::printf("%-62s %s\n", name.c_str(),
                        kvtrn5::bench::spread_text(kvtrn5::bench::spread_of(values), "%8.2f").c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::vector<double>>> figures_;
};

void hang_up(bool mid_move, double idle_cpu, Figures& figures) {
    WindowHarness w(simulator());
    w.connect_window();
    if (mid_move) {
        w.sim.set_speedup(0.001);
        w.click("Move1_run");
        if (!QTest::qWaitFor([&] { return w.sim.status().commands >= 6; }, 5000)) {
            std::fprintf(stderr, "line_faults_bench: the move did not start; the figure below is for an idle line\n");
        }
    }
    w.sim.inject(Fault::HangUpAfterCommands, 0);
    const Watch noticed = run_loop(5000, [&] { return w.gui->connect_flag() == 0; });
    const std::string what = mid_move ? "hang-up during a move" : "hang-up while idle";
    figures.add(what + ": noticed after ms", noticed.waited_ms);
    figures.add(what + ": longest stall ms", noticed.longest_stall_ms);
    const double after = cpu_share(kCpuWindowMs);
    figures.add(what + ": CPU afterwards / connected and idle", idle_cpu > 0 ? after / idle_cpu : 0.0);
}

// A connected window, the fault armed, one click, and what the click's
// exchanges cost until they are done.
void a_click_struck_by(const char* what, Fault fault, const FaultParams& params, const QString& button,
                       Figures& figures) {
    WindowHarness w(simulator());
    w.connect_window();
    const double memory = resident_mb();
    w.sim.inject(fault, params);
    w.click(button);
    figures.add(what, run_loop(300000, [&] { return w.gui->pending_operations() == 0; }), memory);
}

void chatter_then_click(int chatter_seconds, Figures& figures) {
    WindowHarness w(simulator());
    w.connect_window();
    const double memory = resident_mb();
    FaultParams params;
    params.chatter_rate = 1e6;
    w.sim.inject(Fault::Chatter, params);
    Watch chatter = run_loop(chatter_seconds * 1000);
    w.click("Stop1");  // reads what piled up as the reply's first lines
    const Watch reading = run_loop(60000, [&] { return w.gui->pending_operations() == 0; });
    const std::string what = "1 MB/s of chatter for " + std::to_string(chatter_seconds) + " s, then a click";
    figures.add(what + ": memory +MB", std::max(chatter.peak_mb, reading.peak_mb) - memory);
    figures.add(what + ": longest stall ms", std::max(chatter.longest_stall_ms, reading.longest_stall_ms));
    figures.add(what + ": click to done ms", reading.waited_ms);
    w.sim.inject(Fault::None);
}

// One round: the reference, then every fault once.
bool run_round(int chatter_seconds, Figures& figures) {
    double idle_cpu = 0;
    {
        WindowHarness w(simulator());
        if (!w.connect_window()) return false;
        run_loop(500);
        figures.add("reference: connected and idle, resident MB", resident_mb());
        idle_cpu = cpu_share(kCpuWindowMs);
        figures.add("reference: connected and idle, % of a core", 100 * idle_cpu);
    }
    hang_up(false, idle_cpu, figures);
    hang_up(true, idle_cpu, figures);

    FaultParams long_line;
    long_line.long_line = std::size_t{4} << 20;
    a_click_struck_by("a 4 MB line in a position reply", Fault::LongLine, long_line, "Stop1", figures);
    chatter_then_click(chatter_seconds, figures);
    FaultParams flood;
    flood.flood_bytes = std::size_t{64} << 20;
    a_click_struck_by("64 MB of lines in a move's reply", Fault::FloodMove, flood, "Move1_run", figures);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int chatter_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    Figures figures;
    for (int round = 1; round <= rounds; ++round) {
        if (!run_round(chatter_seconds, figures)) return 1;
        std::fprintf(stderr, "line_faults_bench: round %d of %d done\n", round, rounds);
    }
    std::printf("%d rounds; memory is beyond the same window connected just before the fault\n", rounds);
    figures.print();
    return 0;
}
