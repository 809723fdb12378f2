// The window against a controller whose line behaves as real ones do: replies
// that come after their exchange gave up, a reply that never comes, a huge
// line, a flood of lines in a move's reply. After each step the labels show
// the controller's counts and no command went out while a reply was owed.
#include <QTest>

#include "window_harness.h"

using kvtrn5::sim::Fault;
using kvtrn5::sim::FaultParams;
using kvtrn5::test::WindowHarness;

namespace {

constexpr double kTsHlq = 37781.28;  // steps per turn

// Every label shows what the controller's count gives.
bool labels_match(const WindowHarness& w) {
    for (int i = 0; i < 3; ++i) {
        const QString shown = w.label(QString("Angle%1_value").arg(i + 1))->text();
        if (!kvtrn5::test::label_shows_steps(shown, w.sim.steps(i), kTsHlq)) return false;
    }
    return true;
}

FaultParams late(std::chrono::milliseconds delay) {
    FaultParams params;
    params.delay = delay;
    return params;
}

}  // namespace

class WindowLineTest : public QObject {
    Q_OBJECT

private slots:
    void late_replies_are_never_taken_for_the_next_command() {
        WindowHarness w;  // the window gives up on a reply after 1 s
        w.sim.set_steps(0, 1000);
        w.sim.set_steps(1, 2000);
        w.sim.set_steps(2, 3000);
        QVERIFY(w.connect_window());
        QVERIFY(labels_match(w));

        // A store answered 1.1 s late: the exchange gives up, the reply is set aside.
        w.sim.inject(Fault::LateReply, late(std::chrono::milliseconds(1100)));
        w.click("Save");
        QTRY_VERIFY_WITH_TIMEOUT(w.last_log().startsWith("Communication Error: "), 5000);
        QVERIFY2(w.last_log().contains("\"e00\""), qPrintable(w.last_log()));
        QCOMPARE(w.gui->connect_flag(), 1);

        // Pos_run Motor2 to 0 measures from 2000 steps, not from another reply.
        w.type("Position2_value", "0");
        w.click("Position2_run");
        QTRY_COMPARE_WITH_TIMEOUT(w.last_log(), QString("Finished!"), 5000);
        QCOMPARE(w.sim.steps(1), 0);
        QVERIFY(labels_match(w));

        // A stop answered late: the position is read again once its reply is in.
        w.sim.inject(Fault::LateReply, late(std::chrono::milliseconds(1100)));
        w.click("Stop1");
        QTRY_VERIFY_WITH_TIMEOUT(w.last_log().startsWith("Communication Error: "), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(labels_match(w), 5000);
        w.click("Move3_run");
        QTRY_COMPARE_WITH_TIMEOUT(w.last_log(), QString("Finished!"), 5000);
        QCOMPARE(w.sim.steps(2), 3000 + 3148);
        QVERIFY(labels_match(w));
        QCOMPARE(w.sim.overlapping_exchanges(), 0);

        // Closing stores what the controller holds.
        w.root.show();
        w.root.close();
        QTRY_VERIFY(!w.root.isVisible());
        QCOMPARE(w.sim.eeprom(), (std::array<long long, 3>{1000, 0, 6148}));
    }

    void a_reply_that_never_comes_closes_the_connection() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        w.sim.inject(Fault::Silent);
        w.click("Save");
        w.click("Clear");
        QTRY_COMPARE_WITH_TIMEOUT(w.gui->connect_flag(), 0, 5000);
        QVERIFY2(w.last_log().startsWith("Communication Error: ") && w.last_log().contains("never finished") &&
                     w.last_log().endsWith("disconnected, positions not stored in EEPROM"),
                 qPrintable(w.last_log()));
        QCOMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QVERIFY(w.combo("Type1_value")->isEnabled());
        // Nothing went out after the store that was never answered.
        QCOMPARE(w.commands().back(), std::string("e00"));
    }

    void what_the_controller_sends_reaches_the_log_only_as_an_excerpt() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        FaultParams params;
        params.long_line = std::size_t{4} << 20;
        w.sim.inject(Fault::LongLine, params);
        w.click("Stop1");  // its position reply carries the 4 MB line first
        QTRY_VERIFY_WITH_TIMEOUT(w.last_log().startsWith("Communication Error: "), 10000);
        QVERIFY2(w.last_log().size() < 200, qPrintable(w.last_log().left(300)));
        for (const QString& line : w.log_lines()) QVERIFY(line.size() < 200);
        QTRY_VERIFY(labels_match(w));
    }

    void a_flood_of_lines_in_a_move_reply_is_read_and_set_aside() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        FaultParams params;
        params.flood_bytes = std::size_t{8} << 20;
        w.sim.inject(Fault::FloodMove, params);
        w.click("Move1_run");
        QTRY_COMPARE_WITH_TIMEOUT(w.last_log(), QString("Finished!"), 30000);
        QCOMPARE(w.sim.steps(0), 3148);
        QVERIFY(labels_match(w));
    }
};

QTEST_MAIN(WindowLineTest)
#include "window_line_test.moc"
