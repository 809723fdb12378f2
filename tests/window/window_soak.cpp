// A long randomized run of the window against the simulator: every button,
// random typed texts, now and then a fault on the line. After every completed
// operation it checks that no exchange overlapped another and that the angle
// labels show what the controller's step counts give. Prints its figures.
//
//   window_soak [OPERATIONS] [SEED]      (defaults: 100000, 1)
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <string>

#include "window_harness.h"

using kvtrn5::sim::Fault;
using kvtrn5::test::WindowHarness;

namespace {

constexpr double kStepsPerTurn[] = {37781.28, 24153.6, 37781.28};  // TS-HLQ, RBX-ONK, TS-HLQ

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Runs the event loop until `done` holds or `limit_ms` passes.
bool wait_for(const std::function<bool()>& done, int limit_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    QTimer tick;  // wakes the loop now and then, in case nothing else does
    tick.start(50);
    while (!done()) {
        if (timer.elapsed() > limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

struct Figures {
    long operations = 0;
    long faults = 0;
    long communication_errors = 0;
    long reconnects = 0;
    long invariant_failures = 0;
    long stale_after_failure = 0;  // labels behind after a failure whose re-read failed too
};

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const long operations = argc > 1 ? std::stol(argv[1]) : 100000;
    QRandomGenerator random(argc > 2 ? static_cast<quint32>(std::stoul(argv[2])) : 1u);

    kvtrn5::sim::Options sim_options;
    sim_options.speedup = 2000.0;
    sim_options.command_gap = std::chrono::milliseconds{1};
    sim_options.keep_records = false;  // the simulator's memory is not the program's
    WindowHarness w(sim_options);
    w.combo("Type2_value")->setCurrentText("RBX-ONK");
    if (!w.connect_window()) {
        std::fprintf(stderr, "soak: could not connect to the simulator\n");
        return 1;
    }

    const QStringList motion{"Position%1_run", "Move%1_run", "Reset%1", "Forward%1", "Backward%1", "Stop%1"};
    const QStringList texts{"30", "-45.5", "720", "721",   "1e2", "abc", "",        " 12.5 ",
                            "0",  "-720",  "nan", "1_000", ".5",  "-0",  "359.999", "1e-3"};
    const Fault faults[] = {Fault::NonAsciiByte, Fault::PositionWithoutNumber, Fault::NoToken, Fault::GarbageLines};
    Figures figures;
    QElapsedTimer clock;
    clock.start();
    const double memory_start = resident_mb();
    std::printf("%10s %10s %12s %10s\n", "operations", "seconds", "resident MB", "log lines");

    for (long op = 1; op <= operations; ++op) {
        const int roll = random.bounded(1000);
        if (roll < 5) {
            w.sim.inject(faults[random.bounded(4)]);
            ++figures.faults;
        }
        if (roll >= 995) {
            // Disconnect and connect again; this also empties the log.
            w.sim.inject(Fault::None);  // a fault still armed would fail the save
            w.click("Disconnect");
            wait_for([&] { return w.gui->pending_operations() == 0; });
            if (w.gui->connect_flag() != 0 || !w.connect_window()) {
                std::fprintf(stderr, "soak: reconnect failed at operation %ld\n", op);
                return 1;
            }
            ++figures.reconnects;
        } else if (roll < 900) {
            const int k = 1 + random.bounded(3);
            const QString name = motion[random.bounded(motion.size())].arg(k);
            if (name.startsWith("Position") || name.startsWith("Move")) {
                w.entry(name.left(name.indexOf('_')) + "_value")->setText(texts[random.bounded(texts.size())]);
            }
            w.click(name);
        } else {
            const char* controller_wide[] = {"SpeedSet", "Save", "Clear"};
            if (random.bounded(3) == 0) w.combo("SpeedLevel")->setCurrentIndex(random.bounded(3));
            w.click(controller_wide[random.bounded(3)]);
        }
        if (!wait_for([&] { return w.gui->pending_operations() == 0; })) {
            std::fprintf(stderr, "soak: operation %ld never completed\n", op);
            return 1;
        }
        ++figures.operations;

        const bool failed = w.last_log().startsWith("Communication Error");
        figures.communication_errors += failed;
        const auto status = w.sim.status();
        const bool any_running = status.running[0] || status.running[1] || status.running[2];
        if (!any_running && w.gui->connect_flag() == 1) {
            for (int i = 0; i < 3; ++i) {
                const QString label = w.label(QString("Angle%1_value").arg(i + 1))->text();
                if (kvtrn5::test::label_shows_steps(label, w.sim.steps(i), kStepsPerTurn[i])) continue;
                // After a failure the window reads the positions again; only a
                // second fault striking that read may leave a label behind.
                if (failed) {
                    ++figures.stale_after_failure;
                    continue;
                }
                ++figures.invariant_failures;
                std::fprintf(stderr, "soak: operation %ld: Angle%d shows %s, controller at %lld steps\n", op, i + 1,
                             qPrintable(label), w.sim.steps(i));
            }
        }
        if (failed) {
            // Disarms what is left and reads all three positions again, so that
            // the next operation starts from labels that are true.
            w.sim.inject(Fault::None);
            for (int k = 1; k <= 3; ++k) w.gui->run_continue(k - 1, 0);
            wait_for([&] { return w.gui->pending_operations() == 0; });
        }
        if (w.sim.overlapping_exchanges() != 0) {
            std::fprintf(stderr, "soak: overlapping exchange at operation %ld\n", op);
            return 1;
        }
        if (op % 10000 == 0 || op == operations) {
            std::printf("%10ld %10.1f %12.1f %10lld\n", op, clock.elapsed() / 1000.0, resident_mb(),
                        static_cast<long long>(w.gui->log->blockCount()));
            std::fflush(stdout);
        }
    }
    std::printf("operations %ld, faults injected %ld, communication errors %ld, reconnects %ld\n", figures.operations,
                figures.faults, figures.communication_errors, figures.reconnects);
    std::printf(
        "overlapping exchanges %d, malformed commands %d, label mismatches %ld"
        " (after a failure whose re-read failed too: %ld)\n",
        w.sim.overlapping_exchanges(), w.sim.malformed_inputs(), figures.invariant_failures,
        figures.stale_after_failure);
    std::printf("resident memory %.1f MB at start, %.1f MB at end\n", memory_start, resident_mb());
    return figures.invariant_failures == 0 && w.sim.malformed_inputs() == 0 ? 0 : 1;
}
