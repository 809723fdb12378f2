// Many moves through the window against a simulated controller at the
// serial line's own pace: every byte at 9600 baud, moves that last from a
// few milliseconds to about two seconds, so that their closing lines fall
// anywhere against the reads' time-outs. No move may hang, and after each
// one the angle label shows the controller's count.
//
//   window_line_soak [MOVES] [SEED]      (defaults: 2000, 1)
#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>
#include <cstdio>

#include "window_harness.h"

using kvtrn5::test::WindowHarness;

namespace {

constexpr double kTsHlq = 37781.28;  // steps per turn
constexpr int kMoveBound = 20000;    // ms; a move that takes longer hung

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const long moves = argc > 1 ? std::stol(argv[1]) : 2000;
    QRandomGenerator random(argc > 2 ? static_cast<quint32>(std::stoul(argv[2])) : 1u);

    kvtrn5::sim::Options sim_options;
    sim_options.baud = 9600;
    sim_options.speedup = 1.0;  // a move of 90 degrees takes about 1.9 s, as on the bench
    sim_options.keep_records = false;
    kvtrn5::WindowOptions window;
    window.make_motor = kvtrn5::test::quick_motor_factory(std::chrono::milliseconds{5000});
    WindowHarness w(sim_options, std::move(window));
    if (!w.connect_window()) {
        std::fprintf(stderr, "line soak: could not connect\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    long mismatches = 0;
    for (long move = 1; move <= moves; ++move) {
        const int k = 1 + static_cast<int>(random.bounded(3));
        // -90.00 to 90.00 degrees, kept within +-600 of zero so the counts stay small.
        double angle = (static_cast<int>(random.bounded(18001)) - 9000) / 100.0;
        const long long steps = w.sim.steps(k - 1);
        if (std::abs(static_cast<double>(steps) * 360.0 / kTsHlq + angle) > 600.0) angle = -angle;
        w.type(QString("Move%1_value").arg(k), QString::number(angle, 'f', 2));
        w.click(QString("Move%1_run").arg(k));
        if (!QTest::qWaitFor([&] { return w.gui->pending_operations() == 0; }, kMoveBound)) {
            std::fprintf(stderr, "line soak: move %ld (Motor%d by %.2f) did not end within %d s\n", move, k, angle,
                         kMoveBound / 1000);
            return 1;
        }
        for (int i = 0; i < 3; ++i) {
            const QString shown = w.label(QString("Angle%1_value").arg(i + 1))->text();
            if (!kvtrn5::test::label_shows_steps(shown, w.sim.steps(i), kTsHlq)) {
                ++mismatches;
                std::fprintf(stderr, "line soak: after move %ld Angle%d shows %s, the controller is at %lld steps\n",
                             move, i + 1, qPrintable(shown), w.sim.steps(i));
            }
        }
        if (w.last_log() != "Finished!") {
            std::fprintf(stderr, "line soak: move %ld ended with \"%s\"\n", move, qPrintable(w.last_log()));
            return 1;
        }
        if (move % 100 == 0) {
            std::printf("%6ld moves, %.0f s\n", move, clock.elapsed() / 1000.0);
            std::fflush(stdout);
        }
    }
    std::printf("moves %ld in %.0f s, hangs 0, label mismatches %ld, overlapping exchanges %d\n", moves,
                clock.elapsed() / 1000.0, mismatches, w.sim.overlapping_exchanges());
    return mismatches == 0 && w.sim.overlapping_exchanges() == 0 ? 0 : 1;
}
