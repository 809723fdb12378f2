// The window with the keyboard alone: Tab, Space, the arrow keys, Enter in
// the entries, Escape for the running channel; where the focus goes back to
// after a move; the hints on the controls.
#include <QAbstractItemView>
#include <QApplication>
#include <QTest>
#include <cmath>

#include "window_harness.h"

using kvtrn5::test::WindowHarness;

namespace {

// The window shown and active, as the operator has it, keys going to the
// focused control.
bool activate(WindowHarness& w) {
    w.root.show();
    w.root.activateWindow();
    // activateWindow() only asks for the activation, which arrives through the event loop, so the
    // result is waited for. On a time-out this returns false, and the callers check it, because
    // without an active window there is no focus widget for key() to type into.
    return QTest::qWaitFor([&w] { return QApplication::activeWindow() == &w.root; });
}

// Replies paced as a controller sends them at 9600 baud, so that a move's
// report takes the time it takes on the line.
kvtrn5::sim::Options paced_simulator() {
    kvtrn5::sim::Options options = kvtrn5::test::fast_simulator();
    options.baud = 9600;
    return options;
}

QWidget* focused() { return QApplication::focusWidget(); }

QString focused_name() { return focused() != nullptr ? focused()->objectName() : QString("(nothing)"); }

// Looks up the focused control at the moment of each press, so the key goes wherever the window
// has moved the focus by then. QVERIFY2 leaves only this helper when it fails: the failure is
// recorded, but the calling test runs on to its next line.
void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QVERIFY2(focused() != nullptr, "no control has the focus");
    QTest::keyClick(focused(), k, modifiers);
}

// Presses Tab until `name` has the focus; false when a whole round of the
// window does not reach it.
bool tab_to(const QString& name) {
    for (int presses = 0; presses < 60; ++presses) {
        // The name is compared before each press, so a control that already has the focus is found
        // without a key being sent. Tab passes over disabled controls, which is why callers wait
        // for a button to be enabled before they look for it here.
        if (focused_name() == name) return true;
        if (focused() == nullptr) return false;
        QTest::keyClick(focused(), Qt::Key_Tab);
    }
    return false;
}

// The angle motor `k` shows is within a step or two of `degrees`.
bool near(const WindowHarness& w, int k, double degrees) {
    // One step is 360 / 37781.28, about 0.0095 degrees, so 0.03 allows roughly three steps. A
    // target of 45 degrees is 4722.66 steps; the motor goes 4722, which is 44.994 degrees and
    // still counts as near.
    return std::abs(w.label(QString("Angle%1_value").arg(k))->text().toDouble() - degrees) < 0.03;
}

// Selects what the entry holds and types over it.
void type_over(const QString& text) {
    key(Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(focused(), text);
}

}  // namespace

// Each test builds its own WindowHarness, so log, focus and simulated counts start afresh. The
// tests that press keys call activate() first. The simulator numbers its channels from 0 and the
// window its motors from 1: running(2) belongs to Motor 3.
class WindowKeyboardTest : public QObject {
    Q_OBJECT

private slots:
    // One long session in which each step relies on the state the one before it left: angles, log
    // lines and focus carry over. The steps therefore cannot be reordered or run singly.
    void the_users_guide_walked_with_the_keyboard_alone() {
        WindowHarness w(paced_simulator());
        QVERIFY(activate(w));
        // 1. Port and types.
        QVERIFY(tab_to("Serial_Choose"));
        key(Qt::Key_F4);  // opens the list
        // The list has to be showing before Down and Return are sent, since key() types into
        // whatever has the focus at that moment.
        QTRY_VERIFY(w.gui->Serial_Choose->view()->isVisible());
        key(Qt::Key_Down);
        key(Qt::Key_Return);
        QTRY_VERIFY(!w.gui->Serial_Choose->view()->isVisible());
        QCOMPARE(w.gui->Serial_Choose->currentText(), QString::fromStdString(w.sim.port_path()));
        // The offscreen platform activates the list's window late, after it
        // has closed; a desktop gives the activation back to the window.
        QCoreApplication::processEvents();
        QVERIFY(activate(w));
        QCOMPARE(focused_name(), QString("Serial_Choose"));
        QVERIFY(tab_to("Type2_value"));
        // With the list closed, Down changes the selection directly, so no Return is needed here.
        key(Qt::Key_Down);
        QCOMPARE(w.combo("Type2_value")->currentText(), QString("RBX-ONK"));
        // 2. Connect.
        QVERIFY(tab_to("Connect"));
        key(Qt::Key_Space);
        QTRY_COMPARE(w.last_log(), QString("Device Connected!"));
        // 3. Move: absolute, again, relative, back to zero.
        QVERIFY(tab_to("Position1_value"));
        type_over("45");
        key(Qt::Key_Return);
        // mid(3) leaves out the three lines that were in the log before this move, so exactly the
        // two lines of the move are compared.
        QTRY_COMPARE(w.log_lines().mid(3), (QStringList{"Running......", "Finished!"}));
        // "Finished!" in the log does not yet mean that the buttons are back. Waiting for the
        // button makes sure the move is over before the label and the focus are read.
        QTRY_VERIFY(w.button("Position1_run")->isEnabled());
        QVERIFY(near(w, 1, 45.0));
        QCOMPARE(focused_name(), QString("Position1_value"));
        // No Ctrl+A here, on purpose: after a move the entry's text is selected, so typing
        // replaces it. Were it not selected, the entry would hold both numbers run together, and
        // the angle checked below would not be -10.
        QTest::keyClicks(focused(), "-10");  // replaces the last target
        key(Qt::Key_Enter);
        QTRY_VERIFY(w.button("Move1_run")->isEnabled());
        QVERIFY(near(w, 1, -10.0));
        QVERIFY(tab_to("Move1_value"));
        // A relative move: from -10 degrees by 10 ends at 0, where an absolute one would end at
        // 10.
        type_over("10");
        key(Qt::Key_Return);
        QTRY_VERIFY(w.button("Reset2")->isEnabled());
        QVERIFY(near(w, 1, 0.0));
        QVERIFY(tab_to("Move2_value"));
        key(Qt::Key_Return);  // 30 degrees, the entry's start value
        // Waits until Motor 2 has really left zero. Reset2 was enabled just before, so the next
        // check alone could pass before the move had begun, and the reset would have nothing to
        // undo.
        QTRY_VERIFY(w.sim.steps(1) != 0);
        QTRY_VERIFY(w.button("Reset2")->isEnabled());
        QVERIFY(tab_to("Reset2"));
        key(Qt::Key_Space);
        QTRY_COMPARE(w.sim.steps(1), 0LL);
        // Tab skips a disabled button, so Forward3 must be enabled again before tab_to() looks for
        // it.
        QTRY_VERIFY(w.button("Forward3")->isEnabled());
        // 4. Jog, and Escape to stop it.
        QVERIFY(tab_to("Forward3"));
        key(Qt::Key_Space);
        QTRY_VERIFY(w.sim.running(2));
        key(Qt::Key_Escape);
        QTRY_COMPARE(w.last_log(), QString("Motor 3 Stop."));
        QVERIFY(!w.sim.running(2));
        // 5. Speed.
        QVERIFY(tab_to("SpeedLevel"));
        key(Qt::Key_Up);
        QVERIFY(tab_to("SpeedSet"));
        key(Qt::Key_Space);
        QTRY_COMPARE(w.last_log(), QString("Already Set Motor Speed!"));
        QCOMPARE(w.label("SpeedValue")->text(), QString("80"));
        // 6. Save and zero.
        QVERIFY(tab_to("Save"));
        key(Qt::Key_Space);
        QTRY_COMPARE(w.last_log(), QString("Position Saved to EEPROM!"));
        QVERIFY(tab_to("Clear"));
        key(Qt::Key_Space);
        QTRY_COMPARE(w.last_log(), QString("Position Set to Zero!"));
        // 7. Disconnect.
        QVERIFY(tab_to("Disconnect"));
        key(Qt::Key_Space);
        // Compares the whole log, not just its last line: after disconnecting, the lines of the
        // session are gone and this one stands alone.
        QTRY_COMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
    }

    void tab_reaches_every_control_in_reading_order() {
        WindowHarness w;
        QVERIFY(activate(w));
        QVERIFY(tab_to("Serial_Choose"));
        QStringList order;
        // The round starts on Serial_Choose, so the end condition would hold at once; the do loop
        // records the control and presses Tab before it first tests. The limit of 60 ends a round
        // that never comes back, and is well above the 34 names expected.
        do {
            order << focused_name();
            key(Qt::Key_Tab);
        } while (focused_name() != "Serial_Choose" && order.size() < 60);
        QStringList expected{"Serial_Choose", "Connect", "Disconnect"};
        for (int k = 1; k <= 3; ++k) {
            for (const char* name : {"Type%1_value", "Position%1_value", "Position%1_run", "Move%1_value", "Move%1_run",
                                     "Reset%1", "Forward%1", "Backward%1", "Stop%1"}) {
                expected << QString(name).arg(k);
            }
        }
        expected << "SpeedLevel"
                 << "SpeedSet"
                 << "Clear"
                 << "Save";
        order.removeAll("log");  // the log takes the focus for copying its text
        QCOMPARE(order, expected);
    }

    void enter_runs_the_button_beside_the_entry_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("text");
        // The first command expected after Enter. 30 degrees is 30 / 360 * 37781.28 = 3148.44
        // steps, cut to 3148, so Motor 2 gets "a23148"; for -30 the sign follows the motor's
        // digit, as in "a3-3148".
        QTest::addColumn<std::string>("command");
        QTest::newRow("Position2") << "Position2_value"
                                   << "30" << std::string("a23148");
        QTest::newRow("Move3") << "Move3_value"
                               << "-30" << std::string("a3-3148");
        QTest::newRow("keypad Enter") << "Move1_value"
                                      << "30" << std::string("a13148");
    }
    void enter_runs_the_button_beside_the_entry() {
        QFETCH(QString, entry);
        QFETCH(QString, text);
        QFETCH(std::string, command);
        WindowHarness w;
        QVERIFY(activate(w));
        QVERIFY(w.connect_window());
        // Connecting sends commands of its own, so only those past this count belong to the key
        // press. More may follow the move command, hence the check of the front one alone.
        const auto before = w.commands().size();
        w.entry(entry)->setFocus();
        type_over(text);
        key(QString(QTest::currentDataTag()).startsWith("keypad") ? Qt::Key_Enter : Qt::Key_Return);
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QCOMPARE(w.commands_since(before).front(), command);
        QCOMPARE(focused_name(), entry);
        // The text is left selected, which is what lets the operator type the next target straight
        // over it.
        QCOMPARE(w.entry(entry)->selectedText(), text);
    }

    void enter_does_nothing_while_its_button_is_disabled() {
        WindowHarness w(paced_simulator());
        QVERIFY(activate(w));
        QVERIFY(w.connect_window());
        // Slowed to a hundredth of a real unit's pace only after connecting, so that the move is
        // still running, and its buttons disabled, while the keys are tried.
        w.sim.set_speedup(0.01);
        // One more than now, for the move's own command. Waiting for that count below keeps a late
        // arrival from being mistaken for something Enter had sent.
        const auto before = w.commands().size() + 1;
        w.click("Move1_run");
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        QTRY_COMPARE(w.commands().size(), before);
        const QStringList lines = w.log_lines();
        // Pos_run would say "Please input digital!" for this; its disabled button says nothing.
        w.entry("Position2_value")->setFocus();
        type_over("abc");
        key(Qt::Key_Return);
        QTest::qWait(100);  // what would have come, had the key done anything
        QCOMPARE(w.log_lines(), lines);
        QCOMPARE(w.commands().size(), before);
        // Lets the slowed move end within the time the next check waits.
        w.sim.set_speedup(1e6);
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
    }

    void escape_stops_the_channel_that_runs_continuously_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("focus");
        QTest::newRow("Forward2, focus in an entry") << "Forward2"
                                                     << "Move1_value";
        QTest::newRow("Backward1, focus on a drop-down") << "Backward1"
                                                         << "SpeedLevel";
        QTest::newRow("Forward3, focus on its Stop") << "Forward3"
                                                     << "Stop3";
    }
    void escape_stops_the_channel_that_runs_continuously() {
        QFETCH(QString, start);
        QFETCH(QString, focus);
        // The last character of the button's name is the motor number: "Forward2" gives 2, which
        // is channel 1 in the simulator.
        const int channel = start.right(1).toInt();
        WindowHarness w;
        QVERIFY(activate(w));
        QVERIFY(w.connect_window());
        w.click(start);
        // Escape does nothing when no channel runs, so the jog must have reached the simulator
        // before the key is pressed.
        QTRY_VERIFY(w.sim.running(channel - 1));
        w.root.findChild<QWidget*>(focus)->setFocus();
        key(Qt::Key_Escape);
        QTRY_COMPARE(w.last_log(), QString("Motor %1 Stop.").arg(channel));
        QVERIFY(!w.sim.running(channel - 1));
        QCOMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
    }

    void escape_with_nothing_running_does_nothing() {
        WindowHarness w;
        QVERIFY(activate(w));
        QVERIFY(w.connect_window());
        const QStringList lines = w.log_lines();
        const auto before = w.commands().size();
        w.entry("Move1_value")->setFocus();
        key(Qt::Key_Escape);
        QTest::qWait(100);  // what would have come, had the key done anything
        QCOMPARE(w.log_lines(), lines);
        QCOMPARE(w.commands().size(), before);
    }

    void focus_goes_back_after_the_move_data() {
        QTest::addColumn<QString>("pressed");   // focused and pressed with Space
        QTest::addColumn<QString>("moved_to");  // where the operator puts the focus meanwhile, if anywhere
        QTest::addColumn<QString>("focus_after");
        QTest::newRow("Pos_run") << "Position1_run"
                                 << ""
                                 << "Position1_run";
        QTest::newRow("Reset") << "Reset2"
                               << ""
                               << "Reset2";
        QTest::newRow("moved meanwhile") << "Move1_run"
                                         << "Position3_value"
                                         << "Position3_value";
    }
    void focus_goes_back_after_the_move() {
        QFETCH(QString, pressed);
        QFETCH(QString, moved_to);
        QFETCH(QString, focus_after);
        WindowHarness w(paced_simulator());
        QVERIFY(activate(w));
        // Set before connecting, so that the window reads 3148 steps, about 30 degrees, as Motor
        // 2's starting angle.
        w.sim.set_steps(1, 3148);  // Reset2 has a way to go
        QVERIFY(w.connect_window());
        w.type("Position1_value", "30");
        w.sim.set_speedup(0.01);
        w.button(pressed)->setFocus();
        key(Qt::Key_Space);
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        QVERIFY(focused_name() != pressed);  // a disabled button holds no focus
        // Stands for an operator who goes elsewhere during the move. The focus must then stay
        // there and not jump back to the pressed button.
        if (!moved_to.isEmpty()) w.root.findChild<QWidget*>(moved_to)->setFocus();
        w.sim.set_speedup(1e6);
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        // A disabled button cannot take the focus, so where it ends up is read only once the
        // button is enabled again.
        QTRY_VERIFY(w.button(pressed)->isEnabled());
        QCOMPARE(focused_name(), focus_after);
    }

    void a_click_leaves_the_focus_in_the_entry() {
        WindowHarness w;
        QVERIFY(activate(w));
        QVERIFY(w.connect_window());
        w.entry("Move2_value")->setFocus();
        // A real mouse click, since what is tested is that pressing the button by mouse does not
        // take the focus from the entry.
        QTest::mouseClick(w.button("Move2_run"), Qt::LeftButton);
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QCOMPARE(focused_name(), QString("Move2_value"));
    }

    void every_control_says_what_it_does_and_in_which_unit() {
        WindowHarness w;
        for (QWidget* control : w.root.findChildren<QWidget*>()) {
            // Only controls the operator can work are held to this. SpeedValue is a label and
            // passes through here unchecked, so it is looked up by name at the end.
            if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLineEdit*>(control) &&
                !qobject_cast<QComboBox*>(control)) {
                continue;
            }
            QVERIFY2(!control->toolTip().isEmpty(), qPrintable(control->objectName()));
        }
        for (int k = 1; k <= 3; ++k) {
            for (const char* name : {"Position%1_value", "Position%1_run", "Move%1_value", "Move%1_run"}) {
                const QString control = QString(name).arg(k);
                QVERIFY2(w.root.findChild<QWidget*>(control)->toolTip().contains("degrees"), qPrintable(control));
                QVERIFY2(w.root.findChild<QWidget*>(control)->toolTip().contains(QString("Motor %1").arg(k)),
                         qPrintable(control));
            }
        }
        for (const char* control : {"SpeedValue", "SpeedLevel"}) {
            QVERIFY2(w.root.findChild<QWidget*>(control)->toolTip().contains("controller units (larger is slower)"),
                     control);
        }
    }
};

QTEST_MAIN(WindowKeyboardTest)
#include "window_keyboard_test.moc"
