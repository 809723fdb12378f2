// The motor frames' keys on a real X server (tests/window/on_xvfb.sh starts
// one), held through XTEST as a finger holds them, while busy processes keep
// every core loaded as a lab PC's acquisition and plots do. The server's
// auto-repeat sends the held arrow again and again; the controller must see
// one start and one stop for a held jog, one step per press, and the stop
// soon after the key comes up.
#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <chrono>
#include <vector>

#include "window_harness.h"
#include "x11_desktop.h"

using kvtrn5::test::CpuLoad;
using kvtrn5::test::WindowHarness;
using kvtrn5::test::XKeyboard;
using Commands = std::vector<std::string>;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long a key is held: long enough for the server to repeat it dozens of times.
constexpr auto kHold = 1500ms;
// The longest a held jog may go on after its key comes up.
constexpr auto kStopBound = 100ms;

// Counts the presses of one key the application receives, repeats included:
// proof that the server did repeat it.
class PressCounter : public QObject {
public:
    explicit PressCounter(Qt::Key key) : key_(key) { qApp->installEventFilter(this); }
    ~PressCounter() override { qApp->removeEventFilter(this); }
    int presses() const { return presses_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Every widget on the way sees the event; the window is where it arrives once.
        if (event->type() == QEvent::KeyPress && watched->isWindowType() &&
            static_cast<QKeyEvent*>(event)->key() == key_) {
            ++presses_;
        }
        return false;
    }

private:
    Qt::Key key_;
    int presses_ = 0;
};

// When the simulator received `command`, the last time it did.
std::optional<SteadyClock::time_point> received_at(const WindowHarness& w, const std::string& command) {
    std::optional<SteadyClock::time_point> at;
    for (const auto& entry : w.sim.transcript()) {
        if (entry.dir == kvtrn5::sim::TranscriptEntry::Dir::Received && entry.text == command) at = entry.time;
    }
    return at;
}

// Commands as one line, for a comparison that shows them when it fails.
QString joined(const Commands& commands) {
    QStringList list;
    for (const std::string& command : commands) list << QString::fromStdString(command);
    return list.join(' ');
}

// Connected, the window active on the X server, the focus in `entry`.
bool ready(WindowHarness& w, const QString& entry) {
    if (!w.activate() || !w.connect_window()) return false;
    w.entry(entry)->setFocus();
    return QTest::qWaitFor([&] { return QApplication::focusWidget() == w.entry(entry); });
}

}  // namespace

class WindowX11KeysTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QString("xcb")); }

    void a_held_jog_sends_one_start_and_one_stop() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w, "Position1_value"));
        const auto before = w.commands().size();
        PressCounter arrow(Qt::Key_Right);
        XKeyboard keyboard;
        QVERIFY(keyboard.started());
        SteadyClock::time_point up;
        {
            CpuLoad load;
            QVERIFY(keyboard.send("keydown alt+shift+Right"));
            QTRY_VERIFY_WITH_TIMEOUT(w.sim.running(0), 5000);
            // The hold itself: the server repeats the arrow meanwhile.
            QTest::qWait(static_cast<int>(kHold.count()));
            QVERIFY(w.sim.running(0));
            up = SteadyClock::now();
            QVERIFY(keyboard.send("keyup Right"));
            QTRY_VERIFY_WITH_TIMEOUT(received_at(w, "c10").has_value(), 5000);
            QVERIFY(keyboard.send("keyup shift+alt"));
        }
        QTRY_COMPARE(w.last_log(), QString("Motor 1 Stop."));
        QVERIFY2(arrow.presses() > 5,
                 qPrintable(QString("the server repeated the held arrow only %1 times").arg(arrow.presses() - 1)));
        QCOMPARE(joined(w.commands_since(before)), QString("c11 c10 b10"));
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(*received_at(w, "c10") - up);
        QVERIFY2(late <= kStopBound,
                 qPrintable(QString("the stop reached the controller %1 ms after the key came up").arg(late.count())));
        QVERIFY(!w.sim.running(0));
    }

    void a_held_step_key_steps_once_per_press() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w, "Move2_value"));
        const auto before = w.commands().size();
        PressCounter arrow(Qt::Key_Left);
        XKeyboard keyboard;
        QVERIFY(keyboard.started());
        {
            CpuLoad load;
            for (int press = 0; press < 2; ++press) {
                QVERIFY(keyboard.send("keydown alt+Left"));
                QTest::qWait(static_cast<int>(kHold.count()));
                QVERIFY(keyboard.send("keyup Left"));
                QVERIFY(keyboard.send("keyup alt"));
                QTRY_VERIFY_WITH_TIMEOUT(w.gui->session().queued().isEmpty(), 10000);
            }
        }
        QVERIFY2(arrow.presses() > 10,
                 qPrintable(QString("the server repeated the held arrows only %1 times").arg(arrow.presses() - 2)));
        // The default step, 0.1 degrees, of a TS-HLQ unit: 10 steps back.
        QCOMPARE(joined(w.commands_since(before)), QString("a2-10 b20 a2-10 b20"));
    }
};

QTEST_MAIN(WindowX11KeysTest)
#include "window_x11_keys_test.moc"
