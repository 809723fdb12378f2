// The motor frames' keys: Alt+Right and Alt+Left step the focused frame's
// motor by the step size; Alt+Shift+Right and Alt+Shift+Left jog it while
// held, and whatever ends the hold stops it. Auto-repeat sends nothing.
#include <QApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QTest>

#include "window_harness.h"

using kvtrn5::test::WindowHarness;
using Commands = std::vector<std::string>;

namespace {

// The chord for jogging. A step uses Alt alone, so Shift is what tells the two apart.
constexpr auto kJog = Qt::AltModifier | Qt::ShiftModifier;

// Looked up again for every event, because a jog can disable the focused button and so move the
// focus between two events.
QWidget* focused() { return QApplication::focusWidget(); }

// What the keyboard sends while a key is held down: a release and a press
// again, both marked as repeats.
void auto_repeat(Qt::Key key, Qt::KeyboardModifiers modifiers, int times) {
    // Each round ends with a press, so the key still counts as held afterwards and the caller has
    // to send the real release.
    for (int n = 0; n < times; ++n) {
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, QString(), true);
        QApplication::sendEvent(focused(), &release);
        QKeyEvent press(QEvent::KeyPress, key, modifiers, QString(), true);
        QApplication::sendEvent(focused(), &press);
    }
}

// A key event as a window system delivers it: unmarked, with its time stamp (ms).
void send_key(QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers, quint64 timestamp) {
    // The last argument leaves the repeat mark off, so the window can tell a repeat only from its
    // own record of held keys and from the time stamp.
    QKeyEvent event(type, key, modifiers, QString(), false);
    event.setTimestamp(timestamp);
    QApplication::sendEvent(focused(), &event);
}

// Connected, active, the focus in `entry`, nothing sent since.
bool ready(WindowHarness& w, const QString& entry = "Position1_value") {
    // The window is activated first, since a widget receives the keyboard focus only in the active
    // window. Either step failing, or the focus not arriving in time, gives false, which callers
    // check with QVERIFY.
    if (!w.activate() || !w.connect_window()) return false;
    w.entry(entry)->setFocus();
    return QTest::qWaitFor([&] { return focused() == w.entry(entry); });
}

}  // namespace

// Sends key events to whichever widget has the focus and follows them to the commands on the
// simulated line. A step key must cause one move followed by one read; a jog key causes a start,
// then a stop and a read when the hold ends. Most tests call ready() first, note the command
// count, and then use an empty session queue as proof that a key asked for nothing, because a
// request is queued as soon as the key is handled. The order press, wait until the queue is empty,
// next key matters: a request still pending would blur which key caused it.
class WindowMotorKeysTest : public QObject {
    Q_OBJECT

private slots:
    // With 104.948 steps to a degree and the fraction cut off, 0.01 degrees is 1 step, 0.1 is 10,
    // 1 is 104, 2.5 is 262 and 10 is 1049. The focused widget picks the motor, Right gives a
    // positive and Left a negative count: "a3-1049" is motor 3, 10 degrees backward.
    void a_step_key_moves_by_the_step_size_data() {
        QTest::addColumn<QString>("step");  // the Step size menu's choice, or a size typed in
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<std::string>("command");
        QTest::newRow("0.01 forward") << "step 0.01"
                                      << "Position1_value" << int(Qt::Key_Right) << std::string("a11");
        QTest::newRow("0.1 backward") << "step 0.1"
                                      << "Move1_value" << int(Qt::Key_Left) << std::string("a1-10");
        QTest::newRow("1 forward") << "step 1"
                                   << "Position2_value" << int(Qt::Key_Right) << std::string("a2104");
        QTest::newRow("10 backward, on a button") << "step 10"
                                                  << "Reset3" << int(Qt::Key_Left) << std::string("a3-1049");
        QTest::newRow("2.5 typed") << "2.5"
                                   << "Move1_value" << int(Qt::Key_Right) << std::string("a1262");
    }
    void a_step_key_moves_by_the_step_size() {
        QFETCH(QString, step);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(std::string, command);
        WindowHarness w(kvtrn5::test::paced_simulator());
        // A row that starts with "step " names a menu action. Otherwise it is a bare size that
        // goes through the dialog.
        if (step.startsWith("step ")) {
            w.action(step)->trigger();
            QVERIFY(w.action(step)->isChecked());
        } else {
            w.action("step other")->trigger();
            // The dialog is found right after the trigger, so opening it must not block; a dialog
            // run in its own event loop would keep the test from getting here.
            auto* dialog = w.root.findChild<QInputDialog*>("step_size_dialog");
            QVERIFY(dialog != nullptr);
            dialog->setDoubleValue(step.toDouble());
            dialog->accept();
            QVERIFY(w.action("step other")->isChecked());
            // The menu entry takes on the typed size, so the choice in force can be read from the
            // menu.
            QCOMPARE(w.action("step other")->text(), QString::fromUtf8("&Other (%1°)...").arg(step));
        }
        // remove() changes step itself, cutting "step 0.01" to "0.01". Nothing below may rely on
        // the prefix any more; a typed size has none and stays as it is.
        QCOMPARE(w.label("status_step")->text(), QString::fromUtf8("Step %1°").arg(step.remove("step ")));
        QVERIFY(ready(w));
        w.root.findChild<QWidget*>(focus)->setFocus();
        const auto before = w.commands().size();
        const int lines = w.log_lines().size();
        QTest::keyPress(focused(), Qt::Key(key), Qt::AltModifier);
        auto_repeat(Qt::Key(key), Qt::AltModifier, 5);  // one press, one step
        QTest::keyRelease(focused(), Qt::Key(key), Qt::AltModifier);
        // Exactly one pair of lines: a repeat taken for a new press would add another.
        QTRY_COMPARE(w.log_lines().mid(lines), (QStringList{"Running......", "Finished!"}));
        // The second character of the command is the motor, so "a3-1049" must be followed by
        // "b30".
        const QString channel = QString::fromStdString(command.substr(1, 1));
        QCOMPARE(w.commands_since(before), (Commands{command, "b" + channel.toStdString() + "0"}));
    }

    // The same chords on the speed menu and on the log must reach no motor, since neither widget
    // belongs to a motor frame.
    void keys_outside_the_motor_frames_do_nothing() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w));
        const auto before = w.commands().size();
        const QStringList lines = w.log_lines();
        for (const char* outside : {"SpeedLevel", "log"}) {
            w.root.findChild<QWidget*>(outside)->setFocus();
            QTRY_COMPARE(focused()->objectName(), QString(outside));
            QTest::keyClick(focused(), Qt::Key_Right, Qt::AltModifier);
            QTest::keyPress(focused(), Qt::Key_Right, kJog);
            // Checked while the jog chord is still down, so a start can't be hidden by the stop
            // its release would bring.
            QVERIFY(w.gui->session().queued().isEmpty());  // a request would be queued at once
            QTest::keyRelease(focused(), Qt::Key_Right, kJog);
        }
        QCOMPARE(w.commands().size(), before);
        QCOMPARE(w.log_lines(), lines);
    }

    // Each row names where the hold begins and what ends it. In the endings, "focus " is followed
    // by the name of the widget that takes the focus.
    void a_held_jog_stops_whatever_ends_the_hold_data() {
        QTest::addColumn<QString>("start");  // where the focus is when the key goes down
        QTest::addColumn<QString>("ending");
        QTest::newRow("the arrow released") << "Position1_value"
                                            << "arrow";
        // The jog disables the focused button; the focus moves on within the frame.
        QTest::newRow("the arrow released, pressed on Forward1") << "Forward1"
                                                                 << "arrow";
        QTest::newRow("Shift released first") << "Position1_value"
                                              << "shift";
        QTest::newRow("Alt released first") << "Position1_value"
                                            << "alt";
        QTest::newRow("focus to the log") << "Position1_value"
                                          << "focus log";
        QTest::newRow("focus to another motor frame") << "Position1_value"
                                                      << "focus Move2_value";
        QTest::newRow("another window activated") << "Position1_value"
                                                  << "deactivate";
    }
    void a_held_jog_stops_whatever_ends_the_hold() {
        QFETCH(QString, start);
        QFETCH(QString, ending);
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w));
        w.root.findChild<QWidget*>(start)->setFocus();
        QTRY_COMPARE(focused()->objectName(), start);
        const auto before = w.commands().size();
        QTest::keyPress(focused(), Qt::Key_Right, kJog);
        QTRY_VERIFY(w.sim.running(0));
        QTRY_COMPARE(w.last_log(), QString("Motor 1 Forward Running......"));
        // The start must be completely done first. From here on an empty queue means that no stop
        // has been asked for.
        QTRY_VERIFY(w.gui->session().queued().isEmpty());
        // Moving within the frame keeps it going.
        w.entry("Move1_value")->setFocus();
        QTRY_COMPARE(focused(), w.entry("Move1_value"));
        QVERIFY(w.gui->session().queued().isEmpty());
        // Declared outside the branch so that it lives to the end of the test. Destroyed earlier,
        // it could hand the activation back while the stop is being checked.
        QWidget other;
        if (ending == "arrow") {
            QTest::keyRelease(focused(), Qt::Key_Right, kJog);
        } else if (ending == "shift") {
            QTest::keyRelease(focused(), Qt::Key_Shift, Qt::AltModifier | Qt::ShiftModifier);
        } else if (ending == "alt") {
            QTest::keyRelease(focused(), Qt::Key_Alt, Qt::AltModifier | Qt::ShiftModifier);
        } else if (ending.startsWith("focus ")) {
            // mid(6) drops "focus " and leaves the widget's name.
            w.root.findChild<QWidget*>(ending.mid(6))->setFocus();
        } else {
            other.show();
            other.activateWindow();
            QTRY_COMPARE(QApplication::activeWindow(), &other);
        }
        QTRY_COMPARE(w.last_log(), QString("Motor 1 Stop."));
        QVERIFY(!w.sim.running(0));
        // One start, one stop and one read, whatever ended the hold. A second "c10" would mean
        // that two endings were counted.
        QTRY_COMPARE(w.commands_since(before), (Commands{"c11", "c10", "b10"}));
        QTRY_COMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        // What is left of the chord after it ended sends nothing more.
        QTest::keyRelease(w.entry("Move1_value"), Qt::Key_Right, kJog);
        QVERIFY(w.gui->session().queued().isEmpty());
    }

    void auto_repeat_of_a_held_jog_sends_one_start() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w, "Position3_value"));
        const auto before = w.commands().size();
        QTest::keyPress(focused(), Qt::Key_Left, kJog);
        QTRY_VERIFY(w.sim.running(2));
        QTRY_VERIFY(w.gui->session().queued().isEmpty());
        // Twenty marked release and press pairs. Taken at face value, the first release would
        // already stop the motor.
        auto_repeat(Qt::Key_Left, kJog, 20);
        QVERIFY(w.gui->session().queued().isEmpty());
        // Compared before the real release, so the single start is seen by itself; "c3-1" is motor
        // 3 backward.
        QCOMPARE(w.commands_since(before), Commands{"c3-1"});
        QTest::keyRelease(focused(), Qt::Key_Left, kJog);
        QTRY_COMPARE(w.last_log(), QString("Motor 3 Stop."));
        QCOMPARE(w.commands_since(before), (Commands{"c3-1", "c30", "b30"}));
    }

    // Where Qt cannot tell a repeat: an X server asked to repeat held keys as
    // presses alone sends unmarked presses; one not asked sends a release and
    // a press with one time stamp, which Qt leaves unmarked when the press
    // comes a moment late.
    void unmarked_repeats_of_a_held_step_key_step_once_data() {
        QTest::addColumn<bool>("with_releases");
        QTest::newRow("presses alone") << false;
        QTest::newRow("release and press with one time stamp") << true;
    }
    // Holds the key twice, each time with ten repeats, and expects two steps and not twenty-two.
    // The times run 1000, 1025 up to 1250, the release at 1350 and the next press at 1450. A
    // release that shares its time with the following press is a repeat; one followed by a later
    // press is real.
    void unmarked_repeats_of_a_held_step_key_step_once() {
        QFETCH(bool, with_releases);
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w, "Move1_value"));
        const auto before = w.commands().size();
        quint64 time = 1000;
        for (int press = 0; press < 2; ++press) {
            send_key(QEvent::KeyPress, Qt::Key_Right, Qt::AltModifier, time);
            for (int repeat = 0; repeat < 10; ++repeat) {
                time += 25;
                if (with_releases) send_key(QEvent::KeyRelease, Qt::Key_Right, Qt::AltModifier, time);
                send_key(QEvent::KeyPress, Qt::Key_Right, Qt::AltModifier, time);
                // A step that went out ends before the next repeat, as on a real line.
                QTRY_VERIFY(w.gui->session().queued().isEmpty());
            }
            time += 100;
            send_key(QEvent::KeyRelease, Qt::Key_Right, Qt::AltModifier, time);
            QTRY_VERIFY(w.gui->session().queued().isEmpty());
            time += 100;
        }
        // "a110" is motor 1 by 10 steps, the 0.1 degree step in force when none has been chosen.
        QCOMPARE(w.commands_since(before), (Commands{"a110", "b10", "a110", "b10"}));
    }

    // Here the repeats arrive as presses alone. They must neither start the jog again nor stop it;
    // only the release at the end does that.
    void unmarked_presses_of_a_held_jog_key_keep_it_going() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w));
        const auto before = w.commands().size();
        quint64 time = 1000;
        send_key(QEvent::KeyPress, Qt::Key_Right, kJog, time);
        QTRY_VERIFY(w.sim.running(0));
        QTRY_VERIFY(w.gui->session().queued().isEmpty());
        // The time moves on inside the call, so each press carries a stamp 25 ms after the one
        // before.
        for (int repeat = 0; repeat < 20; ++repeat) send_key(QEvent::KeyPress, Qt::Key_Right, kJog, time += 25);
        QVERIFY(w.gui->session().queued().isEmpty());
        QVERIFY(w.sim.running(0));
        send_key(QEvent::KeyRelease, Qt::Key_Right, kJog, time += 100);
        QTRY_COMPARE(w.last_log(), QString("Motor 1 Stop."));
        QCOMPARE(w.commands_since(before), (Commands{"c11", "c10", "b10"}));
    }

    // The window never sees the release of the first press. If it still took the key as held after
    // coming back, the second press would pass for a repeat and only one step would go out.
    void a_step_key_held_while_the_window_lost_the_keyboard_steps_again() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w));
        const auto before = w.commands().size();
        send_key(QEvent::KeyPress, Qt::Key_Right, Qt::AltModifier, 1000);
        QTRY_VERIFY(w.gui->session().queued().isEmpty());
        // Its release goes to the other window.
        QWidget other;
        other.show();
        other.activateWindow();
        QTRY_COMPARE(QApplication::activeWindow(), &other);
        QVERIFY(w.activate());
        w.entry("Position1_value")->setFocus();
        QTRY_COMPARE(focused(), w.entry("Position1_value"));
        // No release is sent in between: losing the keyboard alone must have cleared the held key.
        send_key(QEvent::KeyPress, Qt::Key_Right, Qt::AltModifier, 3000);
        QTRY_VERIFY(w.gui->session().queued().isEmpty());
        QCOMPARE(w.commands_since(before), (Commands{"a110", "b10", "a110", "b10"}));
    }

    void a_jog_key_on_a_motor_with_limits_is_refused_and_sends_nothing() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w));
        // Set once the window is connected and has the focus, and only on motor 1, the motor whose
        // frame holds the focus.
        w.gui->session().set_limits(0, kvtrn5::Limits{-10.0, 30.0, true});
        const auto before = w.commands().size();
        QTest::keyPress(focused(), Qt::Key_Right, kJog);
        // Compared without waiting, so the refusal has to come while the key press is handled,
        // before anything is queued. The buttons must also stay enabled, since no run began.
        QCOMPARE(w.last_log(), QString("Motor 1 has limits set: Forward and Backward stay off; move it by steps"));
        QTest::keyRelease(focused(), Qt::Key_Right, kJog);
        QVERIFY(w.gui->session().queued().isEmpty());
        QCOMPARE(w.commands().size(), before);
        QCOMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
    }

    void escape_during_a_held_jog_stops_it_once() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(ready(w));
        const auto before = w.commands().size();
        QTest::keyPress(focused(), Qt::Key_Right, kJog);
        QTRY_VERIFY(w.sim.running(0));
        QTRY_VERIFY(w.gui->session().queued().isEmpty());
        // Escape ends the hold while the arrow is still down. The release that follows must then
        // be ignored, or a second stop and read would be sent.
        QTest::keyClick(focused(), Qt::Key_Escape);
        QTRY_COMPARE(w.last_log(), QString("Motor 1 Stop."));
        QTest::keyRelease(focused(), Qt::Key_Right, kJog);
        QVERIFY(w.gui->session().queued().isEmpty());
        QCOMPARE(w.commands_since(before), (Commands{"c11", "c10", "b10"}));
    }
};

QTEST_MAIN(WindowMotorKeysTest)
#include "window_motor_keys_test.moc"
