/*
 * Puts a real window in front of a simulated controller and gives tests short ways to operate and
 * read it. The harness fills in the port source, motor factory and question hooks that a test
 * leaves empty, then builds the window with them. Tests act through widgets found by object name
 * and read results from the widgets and from the simulator's commands. Because the hooks use the
 * harness itself, the window has to go before the simulator and the queues.
 */
#include "window_harness.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include "number_format.h"

namespace kvtrn5::test {

MotorFactory quick_motor_factory(std::chrono::milliseconds reply_bound) {
    return [reply_bound](const std::string& port, const std::vector<std::string>& types, MotorLink link) {
        // Only these two timings are replaced; the rest of the link reaches the motor as the
        // window gave it.
        link.timing.settle_wait = std::chrono::milliseconds{0};
        link.timing.reply_bound = reply_bound;
        return std::make_unique<Motor>(port, 3, types, std::move(link));
    };
}

// Motors made by one factory share the script and the clock, so a second connection goes on where
// the first left the script. The stream is held by reference and must outlive the factory.
MotorFactory scripted_motor_factory(std::shared_ptr<Script> script, std::ostream& out) {
    auto clock = std::make_shared<FakeClock>();
    return [script, clock, &out](const std::string& port, const std::vector<std::string>& types, MotorLink given) {
        MotorLink link = scripted_link(script, clock, &out, &out);
        // Of the link the window gave, the interrupt alone is carried over to the scripted one.
        link.interrupt = std::move(given.interrupt);
        return std::make_unique<Motor>(port, 3, types, std::move(link));
    };
}

PluggedPorts::PluggedPorts(std::vector<std::string> ports) { set(std::move(ports)); }

void PluggedPorts::set(std::vector<std::string> ports) {
    std::lock_guard lock(shared_->mutex);
    shared_->ports = std::move(ports);
}

// The function shares ownership of the list, so it stays valid after this object is gone. The lock
// is held while the list is copied, since a scan may run on another thread.
PortList::Scan PluggedPorts::scan() const {
    return [shared = shared_] {
        std::lock_guard lock(shared->mutex);
        return shared->ports;
    };
}

sim::Options fast_simulator() {
    sim::Options options;
    options.speedup = 1000.0;
    return options;
}

sim::Options paced_simulator(double speedup) {
    sim::Options options;
    options.speedup = speedup;
    options.baud = 9600;
    return options;
}

WindowHarness::WindowHarness(sim::Options options, WindowOptions window) : sim(std::move(options)) {
    if (!window.port_source) {
        window.port_source = [this] { return std::vector<std::string>{sim.port_path()}; };
    }
    if (!window.make_motor) window.make_motor = quick_motor_factory();
    if (!window.ask) {
        window.ask = [this](const Question& question) {
            questions.push_back(question);
            // With no answer queued the question gets "no", yet it is still recorded for the test
            // to inspect.
            if (answers.empty()) return false;
            const bool answer = answers.front();
            answers.pop_front();
            return answer;
        };
    }
    gui = std::make_unique<MyGUI>(&root, std::move(window));
}

WindowHarness::~WindowHarness() {
    // A test that failed half-way may leave a slowed move running; the window
    // waits for it before it goes.
    sim.set_speedup(1e9);
    // Destroyed by hand, while the members that its hooks use still exist.
    gui.reset();
}

// The lookups search all levels below the root and return null for an unknown name.
QPushButton* WindowHarness::button(const QString& name) const { return root.findChild<QPushButton*>(name); }
QLabel* WindowHarness::label(const QString& name) const { return root.findChild<QLabel*>(name); }
QComboBox* WindowHarness::combo(const QString& name) const { return root.findChild<QComboBox*>(name); }
QLineEdit* WindowHarness::entry(const QString& name) const { return root.findChild<QLineEdit*>(name); }

QAction* WindowHarness::action(const QString& name) const { return root.findChild<QAction*>(name); }

QString WindowHarness::status_text() const {
    const QLabel* text = label("status_text");
    return text ? text->text() : QString("(no status bar)");
}

QProgressBar* WindowHarness::status_progress() const { return root.findChild<QProgressBar*>("status_progress"); }

bool WindowHarness::activate() {
    root.show();
    root.activateWindow();
    return QTest::qWaitFor([this] { return QApplication::activeWindow() == &root; });
}

// A disabled button ignores click(), so a test that needs the effect has to wait until the button
// is enabled.
void WindowHarness::click(const QString& name) const {
    QPushButton* target = button(name);
    QVERIFY2(target != nullptr, qPrintable("no button " + name));
    target->click();
}

void WindowHarness::type(const QString& entry_name, const QString& text) const {
    QLineEdit* target = entry(entry_name);
    QVERIFY2(target != nullptr, qPrintable("no entry " + entry_name));
    // The old text is cleared first; the new one then arrives key by key, as from an operator.
    target->selectAll();
    target->del();
    QTest::keyClicks(target, text);
}

QStringList WindowHarness::log_lines() const {
    const QString text = gui->log->toPlainText();
    // Splitting an empty text would give one empty line, so an empty log is handled apart and
    // counts 0 lines.
    return text.isEmpty() ? QStringList{} : text.split('\n');
}

QString WindowHarness::last_log() const {
    const QStringList lines = log_lines();
    return lines.isEmpty() ? QString() : lines.back();
}

bool WindowHarness::choose_port(int index) {
    // The port list is filled once the machine's ports have been scanned.
    if (!QTest::qWaitFor([this, index] { return gui->Serial_Choose->count() > index; }, 10000)) return false;
    gui->Serial_Choose->setCurrentIndex(index);
    return true;
}

// Returns false on a timeout instead of failing the test, so callers wrap it in QVERIFY.
bool WindowHarness::connect_window() {
    if (!choose_port(0)) return false;
    click("Connect");
    return QTest::qWaitFor([this] { return last_log() == "Device Connected!"; }, 10000);
}

std::vector<std::string> WindowHarness::commands_since(std::size_t from) const {
    const auto all = sim.commands();
    // A start beyond the end is cut back and gives an empty list. With 7 commands, from = 5 gives
    // the last two.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

QStringList WindowHarness::enabled_motor_buttons() const {
    QStringList names;
    for (const QString& name : all_motor_buttons()) {
        if (button(name)->isEnabled()) names << name;
    }
    return names;
}

bool label_shows_steps(const QString& label, long long steps, double steps_per_turn) {
    // 9000 steps at 36000 per turn make 90 degrees; the label may show the angle to three or to
    // two places.
    const double angle = 360.0 * static_cast<double>(steps) / steps_per_turn;
    const std::string shown = label.toStdString();
    return shown == format_fixed(angle, 3) || shown == format_fixed(angle, 2);
}

const QStringList& all_motor_buttons() {
    // Built once, on the first call: six names for each of three channels, 18 in all, from
    // Position1_run to Stop3.
    static const QStringList names = [] {
        QStringList list;
        for (int k = 1; k <= 3; ++k) {
            for (const char* name : {"Position%1_run", "Move%1_run", "Reset%1", "Forward%1", "Backward%1", "Stop%1"}) {
                list << QString(name).arg(k);
            }
        }
        return list;
    }();
    return names;
}

}  // namespace kvtrn5::test
