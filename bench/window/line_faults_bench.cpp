// What a misbehaving line costs the window: a hung-up line (while idle and in
// the middle of a move), a 4 MB line, 1 MB/s of chatter for 20 s, 64 MB of
// lines in a move's reply. For each: how long until the window says so, the
// CPU used afterwards, the resident memory it took, and the longest stall of
// the window's event loop. The references are measured in the same run: the
// CPU and memory of the same window connected and idle.
//
//   line_faults_bench [CHATTER_SECONDS]     (default 20)
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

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

void report(const char* what, const Watch& watch, double memory_reference) {
    std::printf("%-42s %9.0f %12.1f %13.1f\n", what, watch.waited_ms, watch.peak_mb - memory_reference,
                watch.longest_stall_ms);
}

void hang_up(bool mid_move, double idle_cpu) {
    WindowHarness w(simulator());
    w.connect_window();
    if (mid_move) {
        w.sim.set_speedup(0.001);
        w.click("Move1_run");
        if (!QTest::qWaitFor([&] { return w.sim.status().commands >= 6; }, 5000)) {
            std::fprintf(stderr, "line_faults_bench: the move did not start; the figure below is for an idle line\n");
        }
    }
    const double memory = resident_mb();
    w.sim.inject(Fault::HangUpAfterCommands, 0);
    const Watch noticed = run_loop(5000, [&] { return w.gui->connect_flag() == 0; });
    report(mid_move ? "hang-up during a move: noticed after (ms)" : "hang-up while idle: noticed after (ms)", noticed,
           memory);
    const double after = cpu_share(3000);
    std::printf("  CPU afterwards %.2f %% of a core; connected and idle %.2f %%; ratio %.2f\n", 100 * after,
                100 * idle_cpu, idle_cpu > 0 ? after / idle_cpu : 0.0);
}

// A connected window, the fault armed, one click, and what the click's
// exchanges cost until they are done.
void a_click_struck_by(const char* what, Fault fault, const FaultParams& params, const QString& button) {
    WindowHarness w(simulator());
    w.connect_window();
    const double memory = resident_mb();
    w.sim.inject(fault, params);
    w.click(button);
    report(what, run_loop(300000, [&] { return w.gui->pending_operations() == 0; }), memory);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int chatter_seconds = argc > 1 ? std::atoi(argv[1]) : 20;

    double idle_cpu = 0;
    double idle_memory = 0;
    {
        WindowHarness w(simulator());
        if (!w.connect_window()) return 1;
        run_loop(500);
        idle_memory = resident_mb();
        idle_cpu = cpu_share(3000);
    }
    std::printf("reference: connected and idle, %.1f MB resident, %.2f %% of a core\n\n", idle_memory,
                100 * idle_cpu);
    std::printf("%-42s %9s %12s %13s\n", "", "time ms", "memory +MB", "longest stall ms");

    hang_up(false, idle_cpu);
    hang_up(true, idle_cpu);

    FaultParams long_line;
    long_line.long_line = std::size_t{4} << 20;
    a_click_struck_by("a 4 MB line in a position reply", Fault::LongLine, long_line, "Stop1");
    {
        WindowHarness w(simulator());
        w.connect_window();
        const double memory = resident_mb();
        FaultParams params;
        params.chatter_rate = 1e6;
        w.sim.inject(Fault::Chatter, params);
        Watch chatter = run_loop(chatter_seconds * 1000);
        w.click("Stop1");  // reads what piled up as the reply's first lines
        const Watch reading = run_loop(60000, [&] { return w.gui->pending_operations() == 0; });
        chatter.peak_mb = std::max(chatter.peak_mb, reading.peak_mb);
        chatter.longest_stall_ms = std::max(chatter.longest_stall_ms, reading.longest_stall_ms);
        char what[64];
        std::snprintf(what, sizeof what, "1 MB/s of chatter for %d s, then a click", chatter_seconds);
        report(what, chatter, memory);
        w.sim.inject(Fault::None);
    }
    FaultParams flood;
    flood.flood_bytes = std::size_t{64} << 20;
    a_click_struck_by("64 MB of lines in a move's reply", Fault::FloodMove, flood, "Move1_run");
    return 0;
}
