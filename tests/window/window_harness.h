#pragma once
// The control window driven as an operator drives it, against a simulated
// controller on a pseudo-terminal. The connection skips the real 3 s settle
// wait; the simulator runs moves fast unless a test slows it down.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "controller_sim.h"
#include "main_window.h"
#include "scripted_port.h"

namespace kvtrn5::test {

// Motors that open at once and give up on a silent controller after `reply_bound`.
MotorFactory quick_motor_factory(std::chrono::milliseconds reply_bound = std::chrono::milliseconds{1000});

// Motors on a scripted port instead of the simulator, for an exact fault
// shape; their reports go to `out`.
MotorFactory scripted_motor_factory(std::shared_ptr<Script> script, std::ostream& out);

sim::Options fast_simulator();

// Replies paced as a controller sends them at 9600 baud; moves and runs
// `speedup` times faster than a real unit (1: at its own pace).
sim::Options paced_simulator(double speedup = 1000.0);

// The machine's ports as a test plugs adapters in and pulls them out; the
// window scans them on a worker thread.
class PluggedPorts {
public:
    explicit PluggedPorts(std::vector<std::string> ports = {});
    void set(std::vector<std::string> ports);
    PortList::Scan scan() const;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> ports;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class WindowHarness {
public:
    explicit WindowHarness(sim::Options options = fast_simulator(), WindowOptions window = {});
    ~WindowHarness();

    // The questions the window asked the operator, and the answers it gets:
    // queued ones first, then "no".
    std::vector<Question> questions;
    std::deque<bool> answers;

    sim::ControllerSim sim;
    QMainWindow root;
    std::unique_ptr<MyGUI> gui;

    QPushButton* button(const QString& name) const;
    QLabel* label(const QString& name) const;
    QComboBox* combo(const QString& name) const;
    QLineEdit* entry(const QString& name) const;
    // The menu bar's action of that object name ("limits_action", "step 0.1").
    QAction* action(const QString& name) const;
    // What the status bar below the grid says, and its progress bar.
    QString status_text() const;
    QProgressBar* status_progress() const;
    // The window shown and active, as the operator has it: keys go to its
    // focused control and its shortcuts work.
    bool activate();

    void click(const QString& name) const;
    // Types into an entry as the operator does, replacing its text.
    void type(const QString& entry_name, const QString& text) const;
    QStringList log_lines() const;
    QString last_log() const;
    // Chooses the port list's item `index` once the machine's ports are in.
    bool choose_port(int index);
    // Chooses the simulator's port, clicks Connect and waits for the result.
    bool connect_window();
    std::vector<std::string> commands() const { return sim.commands(); }
    // The commands received since `from` of them had been.
    std::vector<std::string> commands_since(std::size_t from) const;
    // Names of the motion and Stop buttons of the three frames that are enabled.
    QStringList enabled_motor_buttons() const;
};

// Collects what the program writes on standard error (std::cerr) while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() : previous_(std::cerr.rdbuf(captured_.rdbuf())) {}
    ~StandardErrorCapture() { std::cerr.rdbuf(previous_); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* previous_;
};

// Whether an angle label shows what `steps` give on a unit of `steps_per_turn`:
// to 3 places, or to 2 as right after connecting.
bool label_shows_steps(const QString& label, long long steps, double steps_per_turn);

// Every motion and Stop button of the three frames, frame by frame.
const QStringList& all_motor_buttons();

}  // namespace kvtrn5::test
