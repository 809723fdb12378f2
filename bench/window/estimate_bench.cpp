// How good the status bar's estimate of a move's time is: after one learning
// move at a speed, the estimate of the next move against the time that move
// really took, from the moment the status bar starts counting it down to
// the moment it ends. At the controller's own pace (speed-up 1, replies paced
// at 9600 baud), for the three speed levels in turn, round after round; each
// measurement has a window and a simulator of its own, so each estimate has
// seen exactly one move.
//
//   estimate_bench [--rounds N] [--learn DEGREES] [--measure DEGREES]
//
// Prints, per speed level, the ratio estimate / real (goal: within 10 %),
// min / median / max over the rounds, and the median seconds of each.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "choose_port.h"
#include "controller_sim.h"
#include "main_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvtrn5::SpeedLevel;

constexpr int kBound = 60000;  // ms, the longest any one step of a round may take

struct Plan {
    int rounds = 5;
    QString learn = "30";    // degrees, the learning move
    QString measure = "90";  // degrees, the move measured
};

struct Measured {
    double estimate = 0.0;  // seconds, as the status bar had it when the move went out
    double real = 0.0;      // seconds, from then until the move had ended
};

kvtrn5::sim::Options real_pace() {
    kvtrn5::sim::Options options;
    options.speedup = 1.0;
    options.baud = 9600;
    return options;
}

bool wait_until(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, kBound); }

// Moves Motor1 by `degrees` and waits for the buttons to come back.
bool move(kvtrn5::MyGUI& gui, const QString& degrees) {
    const kvtrn5::MotorFrame& motor1 = gui.motor_frame(0);
    motor1.Move_value->setText(degrees);
    motor1.Move_run->click();
    return wait_until([&] { return gui.pending_operations() == 0 && motor1.Move_run->isEnabled(); });
}

std::optional<Measured> measure_once(SpeedLevel level, const Plan& plan) {
    kvtrn5::sim::ControllerSim sim(real_pace());
    kvtrn5::WindowOptions options;
    options.port_source = [&sim] { return std::vector<std::string>{sim.port_path()}; };
    options.make_motor = [](const std::string& port, const std::vector<std::string>& types, kvtrn5::MotorLink link) {
        static std::ostream discarded(nullptr);  // the link's own reports ("Motor Connected!")
        link.out = &discarded;
        link.timing.settle_wait = std::chrono::milliseconds{0};
        return std::make_unique<kvtrn5::Motor>(port, 3, types, std::move(link));
    };
    QMainWindow root;
    kvtrn5::MyGUI gui(&root, std::move(options));
    root.show();
    if (!kvtrn5::bench::choose_first_port(gui)) return std::nullopt;
    gui.Connect->click();
    if (!wait_until([&] { return gui.connect_flag() == 1 && gui.pending_operations() == 0; })) return std::nullopt;
    const std::string_view label = kvtrn5::speed_level_label(level);
    gui.SpeedLevel->setCurrentIndex(gui.SpeedLevel->findText(QString::fromUtf8(label.data(), int(label.size()))));
    gui.SpeedSet->click();
    if (!wait_until([&] { return gui.pending_operations() == 0; })) return std::nullopt;
    if (!move(gui, plan.learn)) return std::nullopt;

    kvtrn5::Session& session = gui.session();
    std::optional<double> estimate;
    Clock::time_point started{};
    std::optional<double> real;
    QObject::connect(&session, &kvtrn5::Session::move_progress_changed, &root, [&] {
        if (const auto& progress = session.move_progress()) {
            estimate = progress->expected_seconds;
            started = progress->started;
        } else if (started != Clock::time_point{}) {
            real = std::chrono::duration<double>(Clock::now() - started).count();
        }
    });
    if (!move(gui, plan.measure) || !estimate || !real) return std::nullopt;
    gui.Disconnect->click();
    if (!wait_until([&] { return gui.connect_flag() == 0 && gui.pending_operations() == 0; })) return std::nullopt;
    return Measured{*estimate, *real};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

Plan read_plan(int argc, char** argv) {
    Plan plan;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            plan.rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--learn") == 0) {
            plan.learn = argv[i + 1];
        } else if (std::strcmp(argv[i], "--measure") == 0) {
            plan.measure = argv[i + 1];
        }
    }
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Plan plan = read_plan(argc, argv);
    std::printf(
        "estimate of a %s-degree move after one %s-degree move, Motor1 TS-HLQ, speed-up 1, 9600 baud, "
        "%d rounds\n",
        qPrintable(plan.measure), qPrintable(plan.learn), plan.rounds);

    struct Series {
        SpeedLevel level;
        std::vector<double> ratios, estimates, reals;
    };
    std::vector<Series> all;
    for (const kvtrn5::SpeedLevelRow& row : kvtrn5::kSpeedLevels) all.push_back({row.level, {}, {}, {}});
    for (int round = 0; round < plan.rounds; ++round) {
        for (Series& series : all) {
            const auto measured = measure_once(series.level, plan);
            if (!measured) {
                std::fprintf(stderr, "estimate_bench: round %d at %s did not finish\n", round + 1,
                             kvtrn5::speed_level_label(series.level).data());
                return 1;
            }
            series.ratios.push_back(measured->estimate / measured->real);
            series.estimates.push_back(measured->estimate);
            series.reals.push_back(measured->real);
        }
    }
    std::printf("%-7s %6s  %17s  %10s  %8s\n", "level", "pulse", "estimate/real", "estimate", "real");
    std::printf("%-7s %6s  %5s %5s %5s  %10s  %8s\n", "", "", "min", "med", "max", "median s", "median s");
    for (const Series& series : all) {
        const auto [low, high] = std::minmax_element(series.ratios.begin(), series.ratios.end());
        std::printf("%-7s %6d  %5.3f %5.3f %5.3f  %10.3f  %8.3f\n", kvtrn5::speed_level_label(series.level).data(),
                    kvtrn5::speed_level_row(series.level).pulse_sent, *low, median(series.ratios), *high,
                    median(series.estimates), median(series.reals));
    }
    return 0;
}
