// Costs the operator feels, each beside a reference measured in the same
// run, in interleaved rounds: a log line beside a bare text edit's, start-up
// beside a plain copy of it, the click to the command's first byte beside a
// bare write on a pseudo-terminal, and the controller's "END" to the angle
// label beside the same exchanges done by hand. Every figure is printed as
// min / median / max over the rounds.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <chrono>
#include <functional>

#include "bare_line.h"
#include "bench_samples.h"
#include "choose_port.h"
#include "controller_sim.h"
#include "main_window.h"
#include "offscreen_main.h"
#include "plain_copy.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtrn5::bench::BareLine;
using kvtrn5::bench::median_of;
using kvtrn5::bench::PlainCopy;
using kvtrn5::bench::publish_spread;
using kvtrn5::bench::show_and_settle;
using kvtrn5::sim::TranscriptEntry;

kvtrn5::WindowOptions quiet_window(const std::string& port = "/dev/null") {
    kvtrn5::WindowOptions options;
    options.port_source = [port] { return std::vector<std::string>{port}; };
    options.make_motor = [](const std::string& name, const std::vector<std::string>& types, kvtrn5::MotorLink link) {
        link.timing.settle_wait = std::chrono::milliseconds{0};
        return std::make_unique<kvtrn5::Motor>(name, 3, types, std::move(link));
    };
    return options;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Microseconds one call of `line` takes, median of `count` single calls.
// `undo` takes the line out again untimed, so that every call sees the same log.
double median_us(int count, const std::function<void()>& line, const std::function<void()>& undo) {
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        line();
        us.push_back(seconds(Clock::now() - start) * 1e6);
        undo();
    }
    return median_of(us);
}

void remove_last_line(QPlainTextEdit* log) {
    QTextCursor cursor(log->document()->lastBlock());
    cursor.select(QTextCursor::BlockUnderCursor);
    cursor.removeSelectedText();
}

void fill(QPlainTextEdit* log, int lines) {
    for (int i = 0; i < lines; ++i) log->appendPlainText(QString("earlier line %1").arg(i));
}

// A log of `lines` lines: the window's, and a bare text edit of the same size
// in a bare main window.
struct Logs {
    QMainWindow root;
    kvtrn5::MyGUI gui{&root, quiet_window()};
    QMainWindow bare_root;
    QPlainTextEdit* bare = new QPlainTextEdit(&bare_root);

    explicit Logs(int lines) {
        bare_root.setCentralWidget(bare);
        bare->setFixedSize(gui.log->size());
        root.show();
        bare_root.show();
        fill(gui.log, lines);
        fill(bare, lines);
        QCoreApplication::processEvents();
    }
    double window_us(int count) {
        return median_us(
            count, [this] { gui.log_str("Running......"); }, [this] { remove_last_line(gui.log); });
    }
    // The line appended, and nothing more.
    double bare_append_us(int count) {
        return median_us(
            count, [this] { bare->appendPlainText("Running......"); }, [this] { remove_last_line(bare); });
    }
    // The line appended and shown at once at the end of the log, as the
    // window must show it before the caller goes on.
    double bare_shown_us(int count) {
        return median_us(
            count,
            [this] {
                bare->appendPlainText("Running......");
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                bare->verticalScrollBar()->setValue(bare->verticalScrollBar()->maximum());
            },
            [this] { remove_last_line(bare); });
    }
};

// One log line with 1,000 and with 100,000 lines in the log, beside a bare
// text edit holding as many; each iteration is one round of 100 single lines
// of each, in turns.
void BM_LogStr(benchmark::State& state) {
    constexpr int kLines = 100;
    Logs small(1000);
    Logs large(100000);
    std::vector<double> window_small, window_large, vs_append_small, vs_append_large, vs_shown_small, vs_shown_large,
        large_vs_small;
    for (auto _ : state) {
        const double ws = small.window_us(kLines);
        const double wl = large.window_us(kLines);
        const double as = small.bare_append_us(kLines);
        const double al = large.bare_append_us(kLines);
        const double ss = small.bare_shown_us(kLines);
        const double sl = large.bare_shown_us(kLines);
        window_small.push_back(ws);
        window_large.push_back(wl);
        vs_append_small.push_back(ws / as);
        vs_append_large.push_back(wl / al);
        vs_shown_small.push_back(ws / ss);
        vs_shown_large.push_back(wl / sl);
        large_vs_small.push_back(wl / ws);
        state.SetIterationTime((ws + wl + as + al + ss + sl) * kLines / 1e6);
    }
    publish_spread(state, "us_1k", window_small);
    publish_spread(state, "us_100k", window_large);
    publish_spread(state, "per_append_1k", vs_append_small);
    publish_spread(state, "per_append_100k", vs_append_large);
    publish_spread(state, "per_shown_1k", vs_shown_small);
    publish_spread(state, "per_shown_100k", vs_shown_large);
    publish_spread(state, "100k_per_1k", large_vs_small);
}
BENCHMARK(BM_LogStr)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

double window_start_ms() {
    const auto start = Clock::now();
    QMainWindow root;
    kvtrn5::MyGUI gui(&root);
    show_and_settle(root);
    return seconds(Clock::now() - start) * 1e3;
}

// From nothing to the window shown with its first log line and no event
// pending, beside a plain copy of it (the same widgets, texts, places and
// size, nothing behind them); each iteration is one round of one of each,
// their order alternating.
void BM_StartUpToIdleWindow(benchmark::State& state) {
    const PlainCopy copy = [] {
        QMainWindow first;
        kvtrn5::MyGUI gui(&first);
        show_and_settle(first);
        return PlainCopy(first);
    }();
    QCoreApplication::processEvents();
    copy.start_ms();
    QCoreApplication::processEvents();
    std::vector<double> window_ms, copy_ms, ratio;
    bool window_first = true;
    for (auto _ : state) {
        double w = 0;
        double c = 0;
        if (window_first) {
            w = window_start_ms();
            QCoreApplication::processEvents();
            c = copy.start_ms();
        } else {
            c = copy.start_ms();
            QCoreApplication::processEvents();
            w = window_start_ms();
        }
        QCoreApplication::processEvents();
        window_first = !window_first;
        window_ms.push_back(w);
        copy_ms.push_back(c);
        ratio.push_back(w / c);
        state.SetIterationTime((w + c) / 1e3);
    }
    state.counters["plain_widgets"] = static_cast<double>(copy.count());
    publish_spread(state, "window_ms", window_ms);
    publish_spread(state, "plain_copy_ms", copy_ms);
    publish_spread(state, "ratio", ratio);
}
BENCHMARK(BM_StartUpToIdleWindow)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

kvtrn5::sim::Options fast_sim() {
    kvtrn5::sim::Options options;
    options.speedup = 100.0;
    options.command_gap = std::chrono::milliseconds{1};
    return options;
}

// The first entry from `from` on in direction `dir`, at or after `after`, whose text contains `what`.
Clock::time_point entry_time(const kvtrn5::sim::ControllerSim& sim, std::size_t from, TranscriptEntry::Dir dir,
                             const std::string& what, Clock::time_point after = {}) {
    const auto entries = sim.transcript();
    for (std::size_t i = from; i < entries.size(); ++i) {
        if (entries[i].dir == dir && entries[i].time >= after && entries[i].text.find(what) != std::string::npos) {
            return entries[i].time;
        }
    }
    return {};
}

// The window connected to one simulator, and a bare line on a second one
// alike, to do by hand what the window did.
struct Connected {
    kvtrn5::sim::ControllerSim sim{fast_sim()};
    kvtrn5::sim::ControllerSim bare_sim{fast_sim()};
    QMainWindow root;
    kvtrn5::MyGUI gui{&root, quiet_window(sim.port_path())};
    BareLine bare{bare_sim.port_path()};
    QPushButton* move = nullptr;
    QLabel* angle = nullptr;
    bool connected = false;

    Connected() {
        kvtrn5::bench::choose_first_port(gui);
        gui.Connect->click();
        connected = QTest::qWaitFor([this] { return gui.connect_flag() == 1; }, 10000);
        move = root.findChild<QPushButton*>("Move1_run");
        angle = root.findChild<QLabel*>("Angle1_value");
    }
    bool wait_move_done() {
        return QTest::qWaitFor([&] { return move->isEnabled(); }, 10000);
    }
    // The commands the window's simulator received from `from` on, at or after `after`.
    std::vector<std::string> commands_since(std::size_t from, Clock::time_point after = {},
                                            Clock::time_point before = Clock::time_point::max()) const {
        std::vector<std::string> commands;
        const auto entries = sim.transcript();
        for (std::size_t i = from; i < entries.size(); ++i) {
            if (entries[i].dir == TranscriptEntry::Dir::Received && entries[i].time >= after &&
                entries[i].time <= before) {
                commands.push_back(entries[i].text);
            }
        }
        return commands;
    }
};

// Rounds of `per_round` single timings of the window and of the reference,
// in turns; publishes the window's milliseconds and the ratio of the round medians.
class Rounds {
public:
    explicit Rounds(int per_round) : per_round_(per_round) {}
    void add(benchmark::State& state, double window_s, double reference_s) {
        window_.push_back(window_s * 1e3);
        reference_.push_back(reference_s * 1e3);
        state.SetIterationTime(window_s);
        if (static_cast<int>(window_.size()) < per_round_) return;
        const double w = median_of(window_);
        const double r = median_of(reference_);
        window_ms_.push_back(w);
        reference_ms_.push_back(r);
        ratio_.push_back(r > 0 ? w / r : 0.0);
        window_.clear();
        reference_.clear();
    }
    void publish(benchmark::State& state) {
        publish_spread(state, "window_ms", window_ms_);
        publish_spread(state, "bare_ms", reference_ms_);
        publish_spread(state, "ratio", ratio_);
    }

private:
    int per_round_;
    std::vector<double> window_, reference_, window_ms_, reference_ms_, ratio_;
};

constexpr int kMovesPerRound = 10;
constexpr int kMoveRounds = 5;

// Click on Move_run to the command's first byte on the line, beside the same
// command written by hand on a raw terminal to its first byte at the
// simulator; each round 10 of each, in turns.
void BM_ClickToFirstByte(benchmark::State& state) {
    Connected c;
    if (!c.connected) {
        state.SkipWithError("no connection to the simulator");
        return;
    }
    Rounds rounds(kMovesPerRound);
    for (auto _ : state) {
        const std::size_t from = c.sim.transcript().size();
        const auto clicked = Clock::now();
        c.move->click();
        if (!c.wait_move_done()) state.SkipWithError("move never ended");
        const auto first_byte = entry_time(c.sim, from, TranscriptEntry::Dir::Received, "a1");
        const std::string command = c.commands_since(from, first_byte, first_byte).at(0);

        const std::size_t bare_from = c.bare_sim.transcript().size();
        const auto written = Clock::now();
        c.bare.write(command);
        c.bare.read_to_end();
        const auto bare_first_byte = entry_time(c.bare_sim, bare_from, TranscriptEntry::Dir::Received, "a1");
        rounds.add(state, seconds(first_byte - clicked), seconds(bare_first_byte - written));
    }
    rounds.publish(state);
}
BENCHMARK(BM_ClickToFirstByte)->UseManualTime()->Iterations(kMovesPerRound* kMoveRounds)->Unit(benchmark::kMillisecond);

// The controller's "END" of a move to the angle label showing the new angle,
// the position read that follows the move included; beside the same
// exchanges done by hand on a raw terminal: from the move's "END" going out
// to the last reply of the commands the window sent before its label changed
// read. Each round 10 of each, in turns.
void BM_MoveEndToLabel(benchmark::State& state) {
    Connected c;
    if (!c.connected) {
        state.SkipWithError("no connection to the simulator");
        return;
    }
    Rounds rounds(kMovesPerRound);
    for (auto _ : state) {
        const std::size_t from = c.sim.transcript().size();
        const QString before = c.angle->text();
        c.move->click();
        Clock::time_point shown{};
        while (shown == Clock::time_point{}) {
            QCoreApplication::processEvents();
            if (c.angle->text() != before) shown = Clock::now();
        }
        // The reply to the move is the first "END" sent after the move arrived.
        const auto moved = entry_time(c.sim, from, TranscriptEntry::Dir::Received, "a1");
        const auto end = entry_time(c.sim, from, TranscriptEntry::Dir::Sent, "END", moved);
        const std::string move_command = c.commands_since(from, moved, moved).at(0);
        const std::vector<std::string> then = c.commands_since(from, end, shown);
        if (!c.wait_move_done()) state.SkipWithError("move never ended");

        const std::size_t bare_from = c.bare_sim.transcript().size();
        c.bare.write(move_command);
        c.bare.read_to_end();
        for (const std::string& command : then) {
            c.bare.write(command);
            c.bare.read_to_end();
        }
        const auto bare_done = Clock::now();
        const auto bare_moved = entry_time(c.bare_sim, bare_from, TranscriptEntry::Dir::Received, "a1");
        const auto bare_end = entry_time(c.bare_sim, bare_from, TranscriptEntry::Dir::Sent, "END", bare_moved);
        rounds.add(state, seconds(shown - end), seconds(bare_done - bare_end));
    }
    rounds.publish(state);
}
BENCHMARK(BM_MoveEndToLabel)->UseManualTime()->Iterations(kMovesPerRound* kMoveRounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return kvtrn5::bench::run_window_benchmarks(argc, argv); }
