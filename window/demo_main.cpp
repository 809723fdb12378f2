// kvtrn5-demo: the control window with a simulated controller started beside
// it, offered first in the port list, so the program can be tried without
// hardware. The machine's own USB ports follow it.
//
// With --self-test or --screenshot FILE the window runs by itself instead:
// it connects to the simulator, moves Motor1 by 30 degrees, checks the
// outcome, closes and exits. The picture is taken during a second move, at
// the controller's own pace, with the status bar counting it down.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "controller_sim.h"
#include "main_window.h"
#include "port_list.h"
#include "programs.h"
#include "stop_signals.h"

namespace {

using namespace std::chrono_literals;

constexpr char kProgram[] = "kvtrn5-demo";

// The scripted run: Motor1, a TS-HLQ unit (37781.28 steps a turn), moves by
// 30 degrees, which the controller takes as 3148 whole steps.
constexpr char kMoveAngle[] = "30";
constexpr long long kMoveSteps = 3148;
// Bound on each wait of the scripted run (the connection alone takes 3 s).
constexpr std::chrono::milliseconds kStepBound = 20s;
// Simulated time runs this much faster in a self-test, so the move is quick;
// a picture is taken at the controller's own pace.
constexpr double kScriptedSpeedup = 100.0;
// The move the picture shows: Motor2 to 45 degrees (0.94 s), taken when
// the status bar's estimate says it is about half-way.
constexpr char kPictureTarget[] = "45";
constexpr int kPictureProgress = 400;  // of the progress bar's 1000
// What the port list says of the simulator's port.
constexpr char kSimulatedPortHint[] = "The simulated controller of kvtrn5-demo (no hardware needed)";

// Drives the window as an operator would, one step after another on the
// event loop: every wait polls a condition and gives up after kStepBound.
class ScriptedRun {
public:
    ScriptedRun(QMainWindow& root, kvtrn5::MyGUI& gui, const kvtrn5::sim::ControllerSim& sim, QString screenshot_file)
        : root_(root), gui_(gui), sim_(sim), screenshot_file_(std::move(screenshot_file)) {}

    void start() {
        QTimer::singleShot(0, &root_, [this] { choose_and_connect(); });
    }

    // After the event loop has ended: 0 when every step went as expected.
    int finish() {
        if (failed_) return 1;
        if (root_.isVisible()) return report_failure("the window did not close");
        // Closing stores the positions in the controller's EEPROM.
        const long long stored = sim_.eeprom()[0];
        if (stored != kMoveSteps) {
            return report_failure("closing stored " + std::to_string(stored) + " steps for Motor1, not " +
                                  std::to_string(kMoveSteps));
        }
        if (screenshot_file_.isEmpty()) {
            std::cout << kProgram << ": self-test passed: connected, moved Motor1 by " << kMoveAngle << " degrees ("
                      << kMoveSteps << " steps), stored the positions and closed" << std::endl;
        } else {
            std::cout << kProgram << ": saved the window to " << screenshot_file_.toStdString() << std::endl;
        }
        return 0;
    }

private:
    QString last_log() const {
        const QStringList lines = gui_.log->toPlainText().split('\n');
        return lines.back();
    }

    void choose_and_connect() {
        // As an operator would, once the port list is in.
        kvtrn5::PortList& ports = gui_.session().ports();
        if (!ports.scanned()) return ports.refresh([this] { choose_and_connect(); });
        const int index = gui_.Serial_Choose->findText(QString::fromStdString(sim_.port_path()));
        if (index < 0) return fail("the simulator's port " + sim_.port_path() + " is not in the port list");
        // The operator can tell it from an adapter.
        const QString hint = gui_.Serial_Choose->itemData(index, Qt::ToolTipRole).toString();
        if (hint != kSimulatedPortHint)
            return fail("the simulator's port is described as \"" + hint.toStdString() + "\"");
        gui_.Serial_Choose->setCurrentIndex(index);
        gui_.Connect->click();
        await_log("Device Connected!", {"Connecting ..."}, [this] { move(); });
    }

    void move() {
        const kvtrn5::MotorFrame& motor1 = gui_.motor_frame(0);
        motor1.Move_value->setText(kMoveAngle);
        motor1.Move_run->click();
        await_log("Finished!", {"Device Connected!", "Running......"}, [this] { check_move(); });
    }

    void check_move() {
        const long long steps = sim_.steps(0);
        if (steps != kMoveSteps) {
            return fail("Motor1 went " + std::to_string(steps) + " steps, not " + std::to_string(kMoveSteps));
        }
        if (screenshot_file_.isEmpty()) return close_window();
        // The buttons come back once the move's last update has been shown.
        await([this] { return gui_.motor_frame(0).Move_run->isEnabled(); }, "the buttons to come back after the move",
              [this] { move_for_the_picture(); });
    }

    // The first move taught the estimate; this one shows it, with a
    // Save_all waiting behind.
    void move_for_the_picture() {
        const kvtrn5::MotorFrame& motor2 = gui_.motor_frame(1);
        motor2.Position_value->setText(kPictureTarget);
        motor2.Position_run->click();
        gui_.Save->click();
        const auto* progress = root_.findChild<QProgressBar*>("status_progress");
        const auto* status = root_.findChild<QLabel*>("status_text");
        if (progress == nullptr || status == nullptr) return fail("the window has no status bar");
        await(
            [progress, status] {
                return progress->maximum() > 0 && progress->value() >= kPictureProgress &&
                       status->text().contains("left");
            },
            "the status bar to count the move down", [this] { save_picture(); });
    }

    void save_picture() {
        const QPixmap picture = root_.grab();
        if (picture.isNull() || !picture.save(screenshot_file_, "PNG")) {
            return fail("cannot save the picture of the window to " + screenshot_file_.toStdString());
        }
        close_window();
    }

    void close_window() {
        root_.close();
        // The window closes once the positions are stored; the program ends with it.
        await([this] { return !root_.isVisible(); }, "the window to close", [] {});
    }

    // Waits for the log's last line to read `wanted`; a line other than those
    // in `passing` (shown on the way) is a failure at once.
    void await_log(const QString& wanted, const QStringList& passing, std::function<void()> then) {
        await(
            [this, wanted, passing] {
                const QString last = last_log();
                if (last != wanted && !passing.contains(last)) {
                    fail("waited for \"" + wanted.toStdString() + "\" in the log, it says \"" + last.toStdString() +
                         "\"");
                }
                return last == wanted;
            },
            "\"" + wanted.toStdString() + "\" in the log", std::move(then));
    }

    void await(std::function<bool()> condition, const std::string& what, std::function<void()> then) {
        auto* timer = new QTimer(&root_);
        timer->setInterval(20);
        QElapsedTimer waited;
        waited.start();
        QObject::connect(timer, &QTimer::timeout, &root_, [this, timer, waited, condition, what, then] {
            const bool done = !failed_ && condition();
            if (!done && !failed_ && !waited.hasExpired(kStepBound.count())) return;
            timer->stop();
            timer->deleteLater();
            if (done) {
                then();
            } else if (!failed_) {
                fail("gave up after " + std::to_string(kStepBound.count() / 1000) + " s waiting for " + what +
                     "; the log's last line is \"" + last_log().toStdString() + "\"");
            }
        });
        timer->start();
    }

    // Ends the event loop; the window closes with the program.
    void fail(const std::string& reason) {
        if (failed_) return;
        report_failure(reason);
        failed_ = true;
        QCoreApplication::exit(1);
    }

    int report_failure(const std::string& reason) const {
        std::cerr << kProgram << ": " << (screenshot_file_.isEmpty() ? "self-test" : "screenshot")
                  << " failed: " << reason << std::endl;
        return 1;
    }

    QMainWindow& root_;
    kvtrn5::MyGUI& gui_;
    const kvtrn5::sim::ControllerSim& sim_;
    const QString screenshot_file_;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    // Read before Qt starts: help, version and usage errors need no display.
    const kvtrn5::CommandLine command_line = kvtrn5::read_command_line(kvtrn5::demo_program(), argc, argv, std::cout,
                                                                       std::cerr);
    if (!command_line.options) return command_line.exit_status;
    const kvtrn5::ProgramOptions& args = *command_line.options;

    QApplication app(argc, argv);
    // Lets the desktop match the window to its menu entry and icon.
    QApplication::setDesktopFileName("kvtrn5-demo");

    kvtrn5::sim::Options sim_options;
    if (args.self_test && args.screenshot_file.empty()) sim_options.speedup = kScriptedSpeedup;
    // The demo may be left running for days; its simulator keeps no records.
    sim_options.keep_records = false;
    kvtrn5::sim::ControllerSim simulator(sim_options);
    std::cout << "Simulated controller on " << simulator.port_path() << std::endl;

    kvtrn5::WindowOptions options;
    // The self-test leaves the operator's settings alone.
    try {
        if (!args.self_test) options.settings = kvtrn5::settings_from_file({}, "kvtrn5-demo");
    } catch (const kvtrn5::SettingsError& error) {
        std::cerr << kProgram << ": " << error.what() << std::endl;
        return 2;
    }
    options.port_source = [&simulator] {
        std::vector<kvtrn5::OfferedPort> ports{{simulator.port_path(), kSimulatedPortHint}};
        for (kvtrn5::OfferedPort& port : kvtrn5::usb_ports()) ports.push_back(std::move(port));
        return kvtrn5::PortsFound(std::move(ports));
    };
    QMainWindow root;
    kvtrn5::MyGUI gui(&root, std::move(options));
    // A logout, a service stop or Ctrl+C closes the window as its close button does.
    const kvtrn5::StopSignals stop_signals(kProgram, [&] {
        if (!gui.session().closing()) root.close();
    });
    root.show();
    if (!args.self_test) return QApplication::exec();

    ScriptedRun run(root, gui, simulator, QString::fromLocal8Bit(args.screenshot_file.c_str()));
    run.start();
    const int status = QApplication::exec();
    const int result = run.finish();
    return status != 0 ? status : result;
}
