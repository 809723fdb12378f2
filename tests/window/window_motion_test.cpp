// The motion buttons with their interlock, and speed, save and clear.
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTest>
#include <cmath>
#include <limits>

#include "number_format.h"
#include "typed_number.h"
#include "window_harness.h"

using kvtrn5::sim::Fault;
using kvtrn5::test::WindowHarness;

namespace {

// One degree is 37781.28 / 360 = 104.948 steps. The expected step counts in the tables below come
// from this factor with the fraction cut off: 30 degrees is 3148.44 and is sent as 3148.
constexpr double kTsHlq = 37781.28;  // steps per turn

// Turns a step count into the text an angle label is expected to show: 3148 steps give 1133280 /
// 37781.28 = 29.9958, so "29.996". The count is made a double before the division, which keeps
// fractions of a degree. It is used where the final count depends on timing or rounding and no
// fixed text can be written down.
QString angle_text(long long steps, double steps_per_turn) {
    return QString::fromStdString(kvtrn5::format_fixed(360.0 * static_cast<double>(steps) / steps_per_turn, 3));
}

}  // namespace

// Drives the window through its own widgets against a simulated controller, then compares what
// went over the line, what the log says, what the labels show and which motor buttons are enabled.
// Most tests connect first and then note the number of commands or log lines, so that only the
// effect of the following clicks is compared. Requests run after the click returns: results that
// need the controller are awaited with QTRY macros, while refusals and interlock changes are
// checked at once. Every test builds its own harness, so no state passes from one to the next.
// Motors count from 1 in widget names and commands, from 0 in the simulator.
class WindowMotionTest : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs a typed text with whether it is accepted and the number it yields. In
    // rejected rows the 0.0 only fills the column and is never compared.
    void typed_number_reading_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("value");
        QTest::newRow("whole") << "30" << true << 30.0;
        QTest::newRow("blanks around") << " 12.5 " << true << 12.5;
        QTest::newRow("tabs around") << "\t-7\n" << true << -7.0;
        QTest::newRow("exponent") << "1e2" << true << 100.0;
        QTest::newRow("signed exponent") << "-2.5E-1" << true << -0.25;
        QTest::newRow("trailing point") << "5." << true << 5.0;
        QTest::newRow("leading point") << ".5" << true << 0.5;
        QTest::newRow("plus sign") << "+720" << true << 720.0;
        // 1e-400 lies below the smallest positive double, about 4.9e-324, so it reads as zero. It
        // is still a well-formed number and must not be turned down.
        QTest::newRow("underflow is zero") << "1e-400" << true << 0.0;
        QTest::newRow("comma") << "12,5" << false << 0.0;
        QTest::newRow("empty") << "" << false << 0.0;
        QTest::newRow("blank") << "   " << false << 0.0;
        QTest::newRow("letters") << "abc" << false << 0.0;
        QTest::newRow("inf") << "inf" << false << 0.0;
        QTest::newRow("infinity") << "-Infinity" << false << 0.0;
        QTest::newRow("nan") << "nan" << false << 0.0;
        QTest::newRow("digit groups") << "1_000" << false << 0.0;
        QTest::newRow("hexadecimal") << "0x10" << false << 0.0;
        // A number too large for a double is accepted and becomes infinite, while the word "inf"
        // is refused. The reader judges only the spelling, so a caller that needs a bounded value
        // has to check the range itself.
        QTest::newRow("overflow is infinite") << "1e400" << true << std::numeric_limits<double>::infinity();
        QTest::newRow("negative overflow") << "-1e400" << true << -std::numeric_limits<double>::infinity();
        QTest::newRow("point alone") << "." << false << 0.0;
        QTest::newRow("two points") << "1.2.3" << false << 0.0;
        QTest::newRow("bare exponent") << "1e" << false << 0.0;
        QTest::newRow("two signs") << "+-1" << false << 0.0;
        QTest::newRow("inner blank") << "1 2" << false << 0.0;
    }
    void typed_number_reading() {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(double, value);
        const auto read = kvtrn5::read_typed_number(text.toStdString());
        // A wrong verdict ends the test here. The value is looked at only when there is one, since
        // an empty optional must not be dereferenced.
        QCOMPARE(read.has_value(), accepted);
        if (read) QCOMPARE(*read, value);
    }

    // Rows that move expect one command and the usual two log lines; refused rows expect a single
    // message and no traffic. A text that is no number gets a different message from a number
    // outside -720 to 720.
    void move_entry_through_the_window_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("command");  // empty: nothing sent
        QTest::addColumn<QStringList>("log");
        const QStringList moved{"Running......", "Finished!"};
        // 720 x 104.948 = 75562.56, sent as 75562 behind the prefix "a1". The limit itself is
        // still allowed.
        QTest::newRow("720 moves") << "720"
                                   << "a175562" << moved;
        // The fraction is cut toward zero, so -75562.56 becomes -75562; rounding down would give
        // -75563.
        QTest::newRow("-720 moves") << "-720"
                                    << "a1-75562" << moved;
        QTest::newRow("720.5 is out of range") << "720.5"
                                               << "" << QStringList{"Range is From -720 to 720!"};
        QTest::newRow("1e2") << "1e2"
                             << "a110494" << moved;
        QTest::newRow("blanks") << " 12.5 "
                                << "a11311" << moved;
        QTest::newRow("comma") << "12,5"
                               << "" << QStringList{"Please input digital!"};
        QTest::newRow("empty") << ""
                               << "" << QStringList{"Please input digital!"};
        QTest::newRow("inf") << "inf"
                             << "" << QStringList{"Please input digital!"};
        QTest::newRow("nan") << "nan"
                             << "" << QStringList{"Please input digital!"};
        QTest::newRow("digit groups") << "1_000"
                                      << "" << QStringList{"Please input digital!"};
    }
    void move_entry_through_the_window() {
        QFETCH(QString, text);
        QFETCH(QString, command);
        QFETCH(QStringList, log);
        WindowHarness w;
        QVERIFY(w.connect_window());
        // Both counts are taken after connecting, so whatever the connection itself sent or logged
        // stays out of the comparison.
        const auto before = w.commands().size();
        const int lines = w.log_lines().size();
        w.type("Move1_value", text);
        w.click("Move1_run");
        QTRY_COMPARE(w.log_lines().mid(lines), log);
        // The buttons come back once the request is over. Waiting for that before reading the
        // commands ensures that the closing "b10" has been sent too.
        QTRY_COMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        const auto sent = w.commands_since(before);
        if (command.isEmpty()) {
            QVERIFY(sent.empty());
        } else {
            QCOMPARE(sent, (std::vector<std::string>{command.toStdString(), "b10"}));
        }
    }

    // Follows one move through its stages: the buttons go off at the click, stay off while the
    // motor turns, and come back when it finishes. The entry is left alone, and the expected 3148
    // steps show that it starts out at 30 degrees.
    void move_on_motor2_end_to_end() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        // Slows the simulated motor so that the move is surely still under way when the interlock
        // is checked. At full speed it could finish before the checks in between.
        w.sim.set_speedup(0.01);
        w.click("Move2_run");
        QVERIFY(w.enabled_motor_buttons().isEmpty());
        QTRY_COMPARE(w.commands_since(before), std::vector<std::string>{"a23148"});
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        QVERIFY(w.enabled_motor_buttons().isEmpty());
        // Speeds the same move up so that it ends within the time QTRY_COMPARE waits.
        w.sim.set_speedup(1e6);
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QCOMPARE(w.commands_since(before), (std::vector<std::string>{"a23148", "b20"}));
        // The label shows the position reached, 3148 whole steps or 29.996 degrees, and not the 30
        // that was asked for. Label and buttons are compared without waiting, so they must be up
        // to date by the time "Finished!" is seen.
        QCOMPARE(w.label("Angle2_value")->text(), QString("29.996"));
        QCOMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
    }

    void pos_run_measures_from_the_stored_angle() {
        WindowHarness w;
        // Set before connecting, because the window has to pick up the channel's position while it
        // connects.
        w.sim.set_steps(0, 3148);  // 29.99580744749781 degrees
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        w.type("Position1_value", "30");
        w.click("Position1_run");
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        // The distance left is 30 - 29.9958 = 0.0042 degrees, or 0.44 steps, which is cut to 0.
        // The move is sent all the same as "a10"; measured from zero it would have been "a13148".
        QCOMPARE(w.commands_since(before), (std::vector<std::string>{"a10", "b10"}));
        QCOMPARE(w.label("Angle1_value")->text(), QString("29.996"));
    }

    // The 720 degree limit applies to the distance travelled, not to the target. From 700 to 1000
    // degrees is a move of 300, so it goes through although a Move entry of 1000 would be refused.
    void pos_run_target_is_not_limited_only_the_move() {
        WindowHarness w;
        const long long at_700 = static_cast<long long>(700 * kTsHlq / 360);
        w.sim.set_steps(0, at_700);
        QVERIFY(w.connect_window());
        const int lines = w.log_lines().size();
        w.type("Position1_value", "1000");
        w.click("Position1_run");
        QTRY_COMPARE(w.log_lines().mid(lines), (QStringList{"Running......", "Finished!"}));
        QCOMPARE(w.label("Angle1_value")->text(), angle_text(w.sim.steps(0), kTsHlq));
        // One step is about 0.0095 degrees, so the tolerance of 0.01 allows the move to fall one
        // step short through truncation, and no more.
        QVERIFY(std::fabs(360.0 * static_cast<double>(w.sim.steps(0)) / kTsHlq - 1000.0) < 0.01);
    }

    // Reset has to travel back about 1000 degrees in one go, more than a Move entry accepts, and
    // must land on exactly zero steps.
    void reset_returns_from_beyond_the_move_range() {
        WindowHarness w;
        w.sim.set_steps(0, static_cast<long long>(1000 * kTsHlq / 360));
        QVERIFY(w.connect_window());
        const int lines = w.log_lines().size();
        w.click("Reset1");
        QTRY_COMPARE(w.log_lines().mid(lines), (QStringList{"Running......", "Finished!"}));
        QCOMPARE(w.sim.steps(0), 0);
        QCOMPARE(w.label("Angle1_value")->text(), QString("0.0"));
    }

    void forward_then_stop_on_motor2() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        w.click("Forward2");
        // Checked right after the click: the interlock engages before the controller has answered
        // and leaves only the Stop of the running motor.
        QCOMPARE(w.enabled_motor_buttons(), QStringList{"Stop2"});
        QTRY_COMPARE(w.last_log(), QString("Motor 2 Forward Running......"));
        QTRY_VERIFY(w.sim.running(1));
        // The start must have taken effect before Stop is clicked, and a growing count shows the
        // direction.
        QTRY_VERIFY(w.sim.steps(1) > 0);
        w.click("Stop2");
        QCOMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QTRY_COMPARE(w.last_log(), QString("Motor 2 Stop."));
        QVERIFY(!w.sim.running(1));
        // A stop is followed by a read of the channel, "b20", since a free run ends at a position
        // the window can't work out. The label is awaited afterwards because it depends on that
        // answer.
        QCOMPARE(w.commands_since(before), (std::vector<std::string>{"c21", "c20", "b20"}));
        QTRY_COMPARE(w.label("Angle2_value")->text(), angle_text(w.sim.steps(1), kTsHlq));
    }

    void backward_runs_the_other_way() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        w.click("Backward3");
        QCOMPARE(w.enabled_motor_buttons(), QStringList{"Stop3"});
        QTRY_COMPARE(w.last_log(), QString("Motor 3 Backward Running......"));
        QTRY_VERIFY(w.sim.steps(2) < 0);
        w.click("Stop3");
        QTRY_COMPARE(w.last_log(), QString("Motor 3 Stop."));
    }

    // Stop isn't skipped for an idle channel: the stop and the read go out as usual, and the angle
    // stays where it was.
    void stop_on_a_channel_that_is_not_running() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        w.click("Stop1");
        QTRY_COMPARE(w.last_log(), QString("Motor 1 Stop."));
        QCOMPARE(w.commands_since(before), (std::vector<std::string>{"c10", "b10"}));
        QCOMPARE(w.label("Angle1_value")->text(), QString("0.0"));
    }

    void pos_run_after_stop_measures_from_where_the_stop_left_it() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        w.sim.set_speedup(1.0);  // slow enough to stop within one turn
        w.click("Forward1");
        QTRY_VERIFY(w.sim.steps(0) > 1000);
        w.click("Stop1");
        w.type("Position1_value", "0");
        // Clicked without waiting for the stop to finish. The distance must therefore be worked
        // out when the move's turn comes, after the stop has refreshed the stored angle; worked
        // out at the click it would start from an old position.
        w.click("Position1_run");  // queued behind the stop
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        // The move back is worked out from where the Stop left the channel
        // (the rounding of the angle may leave it one step short of zero).
        const auto sent = w.commands();
        // The last command is the read that follows the move, so the move itself is the one before
        // it.
        const std::string move = sent[sent.size() - 2];
        QVERIFY2(move.rfind("a1-", 0) == 0, move.c_str());
        const long long moved = std::stoll(move.substr(2));
        // Works back to the starting point: a move of -1500 steps that ends at 0 must have begun
        // at 1500.
        const long long stopped_at = w.sim.steps(0) - moved;
        QVERIFY(stopped_at > 1000);
        // Repeats the window's arithmetic, steps to degrees and back to steps, then the cut toward
        // zero. The detour through degrees can turn 1500 into 1499.999..., which is cut to 1499
        // and leaves the channel one step from zero.
        QCOMPARE(moved, static_cast<long long>(
                            std::trunc(-(360.0 * static_cast<double>(stopped_at) / kTsHlq) * kTsHlq / 360.0)));
        QVERIFY(std::llabs(w.sim.steps(0)) <= 1);
        QCOMPARE(w.sim.overlapping_exchanges(), 0);
    }

    // Disconnecting sends no stop, so the window has to remember that the motor is running. The
    // interlock outlives the connection, and Stop works again only after reconnecting.
    void disconnect_leaves_a_running_channel_running() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        w.click("Forward1");
        QTRY_VERIFY(w.sim.running(0));
        w.click("Disconnect");
        QTRY_COMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
        QVERIFY(w.sim.running(0));
        QCOMPARE(w.enabled_motor_buttons(), QStringList{"Stop1"});
        const auto before = w.commands().size();
        w.click("Stop1");
        // A refused Stop must not release the interlock, because the motor is still turning.
        QCOMPARE(w.last_log(), QString("No Device Connect!"));
        QCOMPARE(w.enabled_motor_buttons(), QStringList{"Stop1"});
        QVERIFY(w.commands_since(before).empty());
        QVERIFY(w.connect_window());
        w.click("Stop1");
        QTRY_COMPARE(w.last_log(), QString("Motor 1 Stop."));
        QVERIFY(!w.sim.running(0));
        QCOMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
    }

    void set_speed_shows_what_the_controller_reports() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        w.combo("SpeedLevel")->setCurrentText("Slow");
        w.click("SpeedSet");
        QTRY_COMPARE(w.last_log(), QString("Already Set Motor Speed!"));
        QCOMPARE(w.commands_since(before), (std::vector<std::string>{"d0150", "bs0"}));
        // The label is compared with the simulator's own value first, then with the expected
        // number: "d0150" sets the duration and "bs0" reads it back.
        QCOMPARE(w.label("SpeedValue")->text(), QString::number(w.sim.pulse_duration()));
        QCOMPARE(w.label("SpeedValue")->text(), QString("150"));
        w.combo("SpeedLevel")->setCurrentText("Fast");
        w.click("SpeedSet");
        // Waits for the label and not for the log line, which already reads the same from the
        // first setting and would match at once.
        QTRY_COMPARE(w.label("SpeedValue")->text(), QString("80"));
    }

    void set_speed_without_a_level_sends_nothing() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        // Index -1 leaves the combo box with no choice. The click is refused on the spot and the
        // label keeps its earlier 100.
        w.combo("SpeedLevel")->setCurrentIndex(-1);
        w.click("SpeedSet");
        QCOMPARE(w.last_log(), QString("Speed Set Error!"));
        QCOMPARE(w.label("SpeedValue")->text(), QString("100"));
        QVERIFY(w.commands_since(before).empty());
    }

    void save_changes_no_display() {
        WindowHarness w;
        w.sim.set_steps(1, 3148);
        QVERIFY(w.connect_window());
        w.click("Move1_run");
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        // Motors 1 and 2 now stand away from zero, so a save that reset or swapped the labels
        // would show up.
        const QString angles[] = {w.label("Angle1_value")->text(), w.label("Angle2_value")->text(),
                                  w.label("Angle3_value")->text(), w.label("SpeedValue")->text()};
        w.click("Save");
        QTRY_COMPARE(w.last_log(), QString("Position Saved to EEPROM!"));
        // "e00" must be the last command: saving is not followed by a read.
        QCOMPARE(w.commands().back(), std::string("e00"));
        QCOMPARE(w.sim.eeprom()[0], w.sim.steps(0));
        const QString after[] = {w.label("Angle1_value")->text(), w.label("Angle2_value")->text(),
                                 w.label("Angle3_value")->text(), w.label("SpeedValue")->text()};
        for (int i = 0; i < 4; ++i) QCOMPARE(after[i], angles[i]);
    }

    void clear_zeroes_every_angle_and_the_next_move_starts_from_zero() {
        WindowHarness w;
        w.sim.set_steps(0, 3148);
        w.sim.set_steps(1, 5000);
        QVERIFY(w.connect_window());
        w.click("Clear");
        QTRY_COMPARE(w.last_log(), QString("Position Set to Zero!"));
        QCOMPARE(w.commands().back(), std::string("f00"));
        for (int k = 1; k <= 3; ++k) QCOMPARE(w.label(QString("Angle%1_value").arg(k))->text(), QString("0.0"));
        const auto before = w.commands().size();
        w.type("Position1_value", "30");
        w.click("Position1_run");
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        // With the stored angle cleared, 30 degrees is the full 3148 steps. Had the old 29.996
        // been kept, the command would have been "a10".
        QCOMPARE(w.commands_since(before).front(), std::string("a13148"));
    }

    void every_button_refuses_while_disconnected_data() {
        QTest::addColumn<QString>("button");
        for (const char* name :
             {"Position1_run", "Move2_run", "Reset3", "Forward1", "Backward2", "Stop3", "SpeedSet", "Save", "Clear"}) {
            QTest::newRow(name) << name;
        }
    }
    // The window is never connected here. The first log line is there from the start and the
    // second comes from the click. The buttons must stay enabled, since no request began that
    // could release them later.
    void every_button_refuses_while_disconnected() {
        QFETCH(QString, button);
        WindowHarness w;
        w.click(button);
        QCOMPARE(w.log_lines(), (QStringList{"Please Choose the Serial Port", "No Device Connect!"}));
        QCOMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QVERIFY(w.commands().empty());
    }

    void click_storm_keeps_exchanges_apart_and_labels_true() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        // The fixed seed repeats the same choice of clicks, entries and waits on every run, so a
        // failure can be looked into.
        QRandomGenerator random(20261215);
        const QStringList buttons = kvtrn5::test::all_motor_buttons() + QStringList{"SpeedSet", "Save", "Clear"};
        const QStringList texts{"30", "-45.5", "720", "721", "1e2", "abc", "", " 12.5 ", "0", "-720", "nan"};
        for (int click = 0; click < 300; ++click) {
            const QString name = buttons[random.bounded(buttons.size())];
            if (name.startsWith("Position") || name.startsWith("Move")) {
                // "Position1_run" becomes "Position1_value", the entry the button reads. The texts
                // mix valid angles, one just out of range and some that are no numbers.
                const QString entry = name.left(name.indexOf('_')) + "_value";
                w.entry(entry)->setText(texts[random.bounded(texts.size())]);
            }
            if (name == "SpeedSet") w.combo("SpeedLevel")->setCurrentIndex(random.bounded(3));
            w.click(name);
            // About one click in four lets the event loop run for a moment. The others pile up, so
            // requests meet both an empty and a busy queue.
            if (random.bounded(4) == 0) QTest::qWait(1);
        }
        // Leave every channel stopped, then wait for the queue to drain.
        for (int k = 1; k <= 3; ++k) {
            // Stop is disabled while a move runs, so each one is awaited before it is clicked.
            QTRY_VERIFY(w.button(QString("Stop%1").arg(k))->isEnabled());
            w.click(QString("Stop%1").arg(k));
        }
        QTRY_COMPARE(w.last_log(), QString("Motor 3 Stop."));
        QTRY_COMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QCOMPARE(w.sim.overlapping_exchanges(), 0);
        QCOMPARE(w.sim.malformed_inputs(), 0);
        QCOMPARE(w.log_lines().filter("Communication Error").size(), 0);
        for (int i = 0; i < 3; ++i) {
            // After all the queued, refused and interrupted requests, each label must still match
            // the simulator's true position.
            QCOMPARE(w.label(QString("Angle%1_value").arg(i + 1))->text(), angle_text(w.sim.steps(i), kTsHlq));
        }
    }
};

QTEST_MAIN(WindowMotionTest)
#include "window_motion_test.moc"
