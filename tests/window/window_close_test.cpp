// Closing the window and giving up on a move: what was clicked still runs,
// the positions are stored unless the operator says otherwise, a channel left
// running says so, and a move that never ends can be abandoned.
#include <QTest>
#include <iostream>
#include <sstream>

#include "window_harness.h"

using kvtrn5::sim::Fault;
using kvtrn5::test::StandardErrorCapture;
using kvtrn5::test::WindowHarness;

namespace {

// A window whose second close can end the program; `hard_exits` counts the ends.
struct ClosableWindow {
    // Declared before w, so it is initialised before the window exists and outlives it; the
    // hard_exit hook writes to it.
    int hard_exits = 0;
    // The lambda is called on the spot to build the options. The hook counts instead of ending the
    // process, so a test can go on after a confirmed second close. It holds this, so the object
    // must stay where it was built.
    WindowHarness w{kvtrn5::test::fast_simulator(), [this] {
                        kvtrn5::WindowOptions options;
                        options.hard_exit = [this] { ++hard_exits; };
                        return options;
                    }()};

    // The tests take a hidden window as the sign that closing has finished, which means something
    // only if it was shown first.
    ClosableWindow() { w.root.show(); }

    // Starts a Move_run on Motor1 that lasts until the test speeds the
    // simulator up, and waits until the log says so.
    bool start_long_move() {
        // Counted before the click, so that exactly one more command means the move has gone out.
        // The simulator is slowed first, or the move could end before the test acts on it.
        const auto before = w.commands().size();
        w.sim.set_speedup(0.001);
        w.click("Move1_run");
        return QTest::qWaitFor([&] { return w.commands().size() == before + 1 && w.last_log() == "Running......"; },
                               5000);
    }
};

}  // namespace

class WindowCloseTest : public QObject {
    Q_OBJECT

private slots:
    // The close is asked for while the move still runs, with three more operations waiting behind
    // it.
    void operations_clicked_before_the_close_run_in_order_then_the_positions_are_stored() {
        ClosableWindow c;
        WindowHarness& w = c.w;
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        QVERIFY(c.start_long_move());
        w.combo("SpeedLevel")->setCurrentText("Slow");
        w.click("SpeedSet");
        w.click("Clear");
        w.click("Save");
        w.root.close();
        QVERIFY(w.root.isVisible());
        QCOMPARE(w.last_log(), QString("Closing after Motor 1 Move_run, SetSpeed, Clear_all, Save_all; "
                                       "then the positions are stored in EEPROM"));
        // Lets the move end, and with it the queue behind it.
        w.sim.set_speedup(1e6);
        QTRY_VERIFY(!w.root.isVisible());
        // a13148 and b10 belong to the move, d0150 and bs0 to SetSpeed, f00 to Clear. The first
        // e00 is the clicked Save, the second the store made by closing.
        QCOMPARE(w.commands_since(before),
                 (std::vector<std::string>{"a13148", "b10", "d0150", "bs0", "f00", "e00", "e00"}));
        // Clear ran after the move and before both stores, so zeros are stored and not the 3148
        // steps the move reached.
        QCOMPARE(w.sim.eeprom(), (std::array<long long, 3>{0, 0, 0}));
        QCOMPARE(w.sim.pulse_duration(), 150);
        QCOMPARE(c.hard_exits, 0);
        QVERIFY(w.questions.empty());
    }

    // No answer is queued here, and the question then counts as answered with Wait. The first
    // close asks nothing, so two closes give one question.
    void a_second_close_answered_wait_changes_nothing() {
        ClosableWindow c;
        WindowHarness& w = c.w;
        QVERIFY(w.connect_window());
        QVERIFY(c.start_long_move());
        w.root.close();
        w.root.close();
        QCOMPARE(w.questions.size(), std::size_t{1});
        QVERIFY2(w.questions[0].text.contains("Motor 1 Move_run"), qPrintable(w.questions[0].text));
        QCOMPARE(w.questions[0].no, QString("Wait"));
        QCOMPARE(c.hard_exits, 0);
        QVERIFY(w.root.isVisible());
        w.sim.set_speedup(1e6);
        QTRY_VERIFY(!w.root.isVisible());
        // The close waited for the move, so its end position is what was stored.
        QCOMPARE(w.sim.eeprom()[0], 3148);
    }

    void a_second_close_confirmed_ends_at_once_and_says_the_positions_were_not_stored() {
        ClosableWindow c;
        WindowHarness& w = c.w;
        QVERIFY(w.connect_window());
        QVERIFY(c.start_long_move());
        StandardErrorCapture err;
        w.root.close();
        // Queued before the close because the question is asked and answered inside close(); the
        // hook's count is checked right after it, with no waiting.
        w.answers.push_back(true);
        w.root.close();
        QCOMPARE(c.hard_exits, 1);
        QVERIFY2(err.text().find("without storing the positions") != std::string::npos, err.text().c_str());
        w.sim.set_speedup(1e6);  // lets the harness go
    }

    // Channels count from 0 in the simulator and from 1 in the window, so running(1) is Motor 2.
    void a_channel_running_at_close_keeps_running_and_the_window_says_so() {
        ClosableWindow c;
        WindowHarness& w = c.w;
        QVERIFY(w.connect_window());
        w.click("Forward2");
        // The channel must be running before the fault goes in, or the silence could hit the start
        // command instead of the Save.
        QTRY_VERIFY(w.sim.running(1));
        // A slow reply keeps the close waiting, so a second close is asked about.
        w.sim.inject(Fault::Silent);
        w.click("Save");
        w.root.close();
        QVERIFY(w.log_lines().contains("Motor 2 keeps running: closing does not stop it"));
        w.root.close();
        QCOMPARE(w.questions.size(), std::size_t{1});
        QVERIFY2(w.questions[0].text.contains("Motor 2 runs continuously and keeps running"),
                 qPrintable(w.questions[0].text));
        // Longer than the usual wait, because the unanswered exchanges must first run into their
        // time limits.
        QTRY_VERIFY_WITH_TIMEOUT(!w.root.isVisible(), 10000);
        QVERIFY(w.sim.running(1));
        // Looks through every command the simulator received, so a stop sent at any point of the
        // closing would show up.
        for (const std::string& command : w.commands()) QVERIFY(command != "c20");
    }

    void disconnect_during_a_move_that_never_ends_can_abandon_the_wait() {
        // Two ports: the controller that stalls, and one to connect to afterwards.
        kvtrn5::sim::ControllerSim stalling(kvtrn5::test::fast_simulator());
        // Both simulators are declared before w, so they outlive the window whose port_source
        // refers to them.
        kvtrn5::sim::ControllerSim other(kvtrn5::test::fast_simulator());
        kvtrn5::WindowOptions options;
        options.port_source = [&] { return std::vector<std::string>{stalling.port_path(), other.port_path()}; };
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        QVERIFY(w.connect_window());
        // Injected after connecting, so that the connection's own exchanges are answered and the
        // move is the one that stalls.
        stalling.inject(Fault::StallInMove);
        w.click("Move1_run");
        QTRY_VERIFY(stalling.status().stalled);
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        // Taken once Running...... is in the log, so that mid(lines) below holds just what the
        // Disconnect adds.
        const int lines = w.log_lines().size();

        w.answers.push_back(true);
        QElapsedTimer clock;
        clock.start();
        w.click("Disconnect");
        QCOMPARE(w.questions.size(), std::size_t{1});
        QCOMPARE(w.questions[0].no, QString("Wait"));
        // The move never ends, so the flag can drop within a second only if the window stops
        // waiting for it.
        QTRY_COMPARE_WITH_TIMEOUT(w.gui->connect_flag(), 0, 1000);
        QVERIFY(clock.elapsed() < 1000);
        const QStringList logged = w.log_lines().mid(lines);
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged[0].startsWith("Communication Error: ") && logged[0].contains("\"a13148\"") &&
                     logged[0].endsWith("positions not stored in EEPROM"),
                 qPrintable(logged[0]));
        QTRY_COMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());

        // Port 1 is the other simulator: a new connection must work although the first controller
        // is still stalled.
        QVERIFY(w.choose_port(1));
        w.click("Connect");
        QTRY_COMPARE(w.last_log(), QString("Device Connected!"));
    }

    // Counterpart of the test above: with Wait the connection stays up until the move is over,
    // then the normal disconnect stores the positions.
    void disconnect_during_a_move_answered_wait_disconnects_after_it() {
        ClosableWindow c;
        WindowHarness& w = c.w;
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        QVERIFY(c.start_long_move());
        w.click("Disconnect");
        QCOMPARE(w.questions.size(), std::size_t{1});
        QCOMPARE(w.gui->connect_flag(), 1);
        w.sim.set_speedup(1e6);
        // Compares the whole log, not its last line: a disconnect that went well leaves this one
        // line.
        QTRY_COMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
        QCOMPARE(w.commands_since(before), (std::vector<std::string>{"a13148", "b10", "e00"}));
        QCOMPARE(w.sim.eeprom()[0], 3148);
    }
};

// Supplies main, which runs the private slots as tests. The class is declared in a .cpp file, so
// its moc output has to be included below.
QTEST_MAIN(WindowCloseTest)
#include "window_close_test.moc"
