// The status bar below the grid: a move with its estimated time left, a
// jog, the queue behind them, the connection when all is quiet; the window
// keeps its size throughout.
#include <QRegularExpression>
#include <QTest>

#include "window_harness.h"

using kvtrn5::test::WindowHarness;

namespace {

constexpr double kTsHlq = 37781.28;  // steps per turn

// Goes from whole steps back to degrees, so the text shows the angle really reached, not the one
// typed: 3148 steps give 29.996, not 30.000.
QString degrees_at(long long steps) { return QString::number(360.0 * static_cast<double>(steps) / kTsHlq, 'f', 3); }

// The seconds in "about 1.2 s left", or a negative number when there are none.
double seconds_left(const QString& status) {
    // One optional decimal is accepted, so "about 1.2 s left" gives 1.2; "time left unknown"
    // doesn't match and gives -1.0, which callers rule out with a lower bound.
    static const QRegularExpression about("about (\\d+(\\.\\d)?) s left");
    const QRegularExpressionMatch match = about.match(status);
    return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
}

// Qt draws a progress bar whose minimum and maximum are both 0 as busy, with no percentage.
bool busy_indicator(const QProgressBar* bar) { return bar->isVisible() && bar->minimum() == 0 && bar->maximum() == 0; }

}  // namespace

// Each test builds its own WindowHarness. Clicks take effect through the event loop, so results
// are awaited with the QTRY macros, which keep it running; plain QCOMPARE and QVERIFY check what
// must already hold by then.
class WindowStatusTest : public QObject {
    Q_OBJECT

private slots:
    void quiet_states_say_the_connection() {
        WindowHarness w;
        w.root.show();
        QCOMPARE(w.status_text(), QString("Not connected: choose the serial port"));
        QVERIFY(w.choose_port(0));
        const QString port = QString::fromStdString(w.sim.port_path());
        QTRY_COMPARE(w.status_text(), "Not connected; " + port + " chosen");
        w.click("Connect");
        QTRY_COMPARE(w.status_text(), "Connected to " + port + "; pulse duration 100 (Median)");
        QVERIFY(!w.status_progress()->isVisible());
        w.click("Disconnect");
        // Waiting for the log line first makes sure the disconnect is done before the status is
        // read. The status then asks for a port again, not naming the earlier one.
        QTRY_COMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
        QTRY_COMPARE(w.status_text(), QString("Not connected: choose the serial port"));
    }

    // At the controller's own pace: the first move at a speed teaches the
    // estimate, the next one counts down.
    void a_move_shows_a_busy_bar_until_learned_then_the_time_left() {
        WindowHarness w(kvtrn5::test::paced_simulator(1.0));
        w.root.show();
        QVERIFY(w.connect_window());
        // Taken before any move, to show later that neither the long status text nor the bar
        // resizes the window.
        const QSize size = w.root.size();
        w.type("Move1_value", "30");  // 3148 steps, 0.63 s at pulse duration 100
        w.click("Move1_run");
        QTRY_COMPARE(w.status_text(), QString::fromUtf8("Motor 1 → %1° from 0.000°, time left unknown (the first "
                                                        "move at this speed)")
                                          .arg(degrees_at(3148)));
        QVERIFY(busy_indicator(w.status_progress()));
        QCOMPARE(w.root.size(), size);
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QTRY_VERIFY(w.status_text().startsWith("Connected to "));
        QVERIFY(!w.status_progress()->isVisible());

        // The move is relative: 60 degrees is 6296.88 steps, cut to 6296, so it starts at 3148 and
        // ends at 3148 + 6296 = 9444.
        w.type("Move1_value", "60");  // 6296 steps, 1.26 s
        w.click("Move1_run");
        QTRY_VERIFY(w.status_text().startsWith(
            QString::fromUtf8("Motor 1 → %1° from %2°, about ").arg(degrees_at(9444), degrees_at(3148))));
        const double first = seconds_left(w.status_text());
        // Above 0 rules out the -1.0 of a missing estimate; 1.4 leaves a little room over the 1.26
        // s the move takes.
        QVERIFY2(first > 0.0 && first <= 1.4, qPrintable(w.status_text()));
        // A maximum other than 0 tells the counting bar from the busy one.
        QCOMPARE(w.status_progress()->maximum(), 1000);
        // Counts down as the move goes on.
        QTRY_VERIFY(seconds_left(w.status_text()) >= 0.0 && seconds_left(w.status_text()) < first);
        QTRY_VERIFY(w.status_progress()->value() > 0);
        QCOMPARE(w.root.size(), size);
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QTRY_VERIFY(w.status_text().startsWith("Connected to "));
    }

    void a_jog_says_which_motor_and_which_way_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("status");
        QTest::newRow("Forward2") << "Forward2"
                                  << "Motor 2 jogs forward until its Stop (or Escape)";
        QTest::newRow("Backward3") << "Backward3"
                                   << "Motor 3 jogs backward until its Stop (or Escape)";
    }
    void a_jog_says_which_motor_and_which_way() {
        QFETCH(QString, button);
        QFETCH(QString, status);
        // The motor number is the last character of the button's name: "Forward2" gives 2, hence
        // "Stop2" and "Motor 2 Stop.".
        const int k = button.right(1).toInt();
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(w.connect_window());
        w.click(button);
        QTRY_COMPARE(w.status_text(), status);
        w.click(QString("Stop%1").arg(k));
        QTRY_COMPARE(w.last_log(), QString("Motor %1 Stop.").arg(k));
        QTRY_VERIFY(w.status_text().startsWith("Connected to "));
    }

    void what_waits_behind_a_move_is_named() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(w.connect_window());
        // Slowed down before the move starts, so that it is still running when Save and Clear are
        // clicked and both have to queue.
        w.sim.set_speedup(0.01);
        w.click("Move2_run");
        // The move must be under way before the next clicks, or there would be nothing for them to
        // wait behind.
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        w.click("Save");
        w.click("Clear");
        QTRY_VERIFY2(w.status_text().endsWith("; then Save_all, Clear_all"), qPrintable(w.status_text()));
        QVERIFY(w.status_text().startsWith("Motor 2 "));
        // Sped up so the slowed move ends at once and the queue drains; the log line awaited next
        // belongs to Clear, the last in it.
        w.sim.set_speedup(1e6);
        QTRY_COMPARE(w.last_log(), QString("Position Set to Zero!"));
        QTRY_VERIFY(w.status_text().startsWith("Connected to "));
    }

    void disconnect_during_a_jog_says_the_motor_keeps_running() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        QVERIFY(w.connect_window());
        w.click("Forward1");
        // The simulator counts motors from 0, so 0 here is the window's motor 1.
        QTRY_VERIFY(w.sim.running(0));
        w.click("Disconnect");
        QTRY_COMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
        QTRY_COMPARE(w.status_text(),
                     QString("Motor 1 keeps running: Disconnect does not stop it; connect again and click its Stop"));
        // Asks the simulator itself, so the warning is checked against the motor's real state and
        // not just its wording.
        QVERIFY(w.sim.running(0));
        // Stop needs a connection again; this also ends the jog that the disconnect left running.
        QVERIFY(w.connect_window());
        w.click("Stop1");
        QTRY_COMPARE(w.last_log(), QString("Motor 1 Stop."));
        QTRY_VERIFY(w.status_text().startsWith("Connected to "));
    }
};

QTEST_MAIN(WindowStatusTest)
#include "window_status_test.moc"
