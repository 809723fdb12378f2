// Costs the operator feels: a log line, start-up, and the delays between a
// click and the line, and between the controller's "END" and the label.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>

#include "bench_samples.h"
#include "choose_port.h"
#include "offscreen_main.h"
#include "controller_sim.h"
#include "main_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtrn5::sim::TranscriptEntry;

kvtrn5::WindowOptions quiet_window(const std::string& port = "/dev/null") {
    kvtrn5::WindowOptions options;
    options.port_source = [port] { return std::vector<std::string>{port}; };
    options.make_motor = [](const std::string& name, const std::vector<std::string>& types,
                            kvtrn5::MotorLink link) {
        link.timing.settle_wait = std::chrono::milliseconds{0};
        return std::make_unique<kvtrn5::Motor>(name, 3, types, std::move(link));
    };
    return options;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One log line, with `state.range(0)` lines already in the log. The line is
// taken out again untimed, so every iteration sees the same log length.
void BM_LogStrPerLine(benchmark::State& state) {
    QMainWindow root;
    kvtrn5::MyGUI gui(&root, quiet_window());
    root.show();
    for (int i = 0; i < state.range(0); ++i) gui.log->appendPlainText(QString("earlier line %1").arg(i));
    QCoreApplication::processEvents();
    kvtrn5::bench::Samples samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        gui.log_str("Running......");
        samples.add(state, seconds(Clock::now() - start));
        QTextCursor cursor(gui.log->document()->lastBlock());
        cursor.select(QTextCursor::BlockUnderCursor);
        cursor.removeSelectedText();
    }
    samples.publish(state, "us");
}
BENCHMARK(BM_LogStrPerLine)->Arg(1000)->Arg(100000)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// From nothing to the window shown with its first log line and no event pending.
void BM_StartUpToIdleWindow(benchmark::State& state) {
    kvtrn5::bench::Samples samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            QMainWindow root;
            kvtrn5::MyGUI gui(&root);
            root.show();
            if (!QTest::qWaitForWindowExposed(&root)) state.SkipWithError("window never shown");
            QCoreApplication::processEvents();
            samples.add(state, seconds(Clock::now() - start));
        }
        QCoreApplication::processEvents();
    }
    samples.publish(state, "ms");
}
BENCHMARK(BM_StartUpToIdleWindow)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

struct Connected {
    kvtrn5::sim::ControllerSim sim{[] {
        kvtrn5::sim::Options options;
        options.speedup = 100.0;
        options.command_gap = std::chrono::milliseconds{1};
        return options;
    }()};
    QMainWindow root;
    kvtrn5::MyGUI gui{&root, quiet_window(sim.port_path())};

    Connected() {
        kvtrn5::bench::choose_first_port(gui);
        gui.Connect->click();
        connected = QTest::qWaitFor([this] { return gui.connect_flag() == 1; }, 10000);
    }
    bool connected = false;
    std::size_t transcript_size() const { return sim.transcript().size(); }
    // The first entry from `from` on in direction `dir` whose text contains `what`.
    Clock::time_point entry_time(std::size_t from, TranscriptEntry::Dir dir, const std::string& what) const {
        const auto entries = sim.transcript();
        for (std::size_t i = from; i < entries.size(); ++i) {
            if (entries[i].dir == dir && entries[i].text.find(what) != std::string::npos) return entries[i].time;
        }
        return {};
    }
};

// Click on Move_run to the command's first byte on the line.
void BM_ClickToFirstByte(benchmark::State& state) {
    Connected c;
    if (!c.connected) state.SkipWithError("no connection to the simulator");
    QPushButton* move = c.root.findChild<QPushButton*>("Move1_run");
    kvtrn5::bench::Samples samples;
    for (auto _ : state) {
        const std::size_t from = c.transcript_size();
        const auto clicked = Clock::now();
        move->click();
        if (!QTest::qWaitFor([&] { return move->isEnabled(); }, 10000)) state.SkipWithError("move never ended");
        samples.add(state, seconds(c.entry_time(from, TranscriptEntry::Dir::Received, "a1") - clicked));
    }
    samples.publish(state, "ms");
}
BENCHMARK(BM_ClickToFirstByte)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The controller's "END" of a move to the angle label showing the new angle:
// the position read that follows the move is part of it.
void BM_MoveEndToLabel(benchmark::State& state) {
    Connected c;
    if (!c.connected) state.SkipWithError("no connection to the simulator");
    QPushButton* move = c.root.findChild<QPushButton*>("Move1_run");
    QLabel* angle = c.root.findChild<QLabel*>("Angle1_value");
    kvtrn5::bench::Samples samples;
    for (auto _ : state) {
        const std::size_t from = c.transcript_size();
        const QString before = angle->text();
        move->click();
        Clock::time_point shown{};
        while (shown == Clock::time_point{}) {
            QCoreApplication::processEvents();
            if (angle->text() != before) shown = Clock::now();
        }
        const auto entries = c.sim.transcript();
        // The reply to the move is the first "END" sent after the move arrived.
        const auto moved = c.entry_time(from, TranscriptEntry::Dir::Received, "a1");
        Clock::time_point end{};
        for (std::size_t i = from; i < entries.size() && end == Clock::time_point{}; ++i) {
            if (entries[i].dir == TranscriptEntry::Dir::Sent && entries[i].time >= moved &&
                entries[i].text.find("END") != std::string::npos) {
                end = entries[i].time;
            }
        }
        samples.add(state, seconds(shown - end));
        if (!QTest::qWaitFor([&] { return move->isEnabled(); }, 10000)) state.SkipWithError("move never ended");
    }
    samples.publish(state, "ms");
}
BENCHMARK(BM_MoveEndToLabel)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return kvtrn5::bench::run_window_benchmarks(argc, argv); }
