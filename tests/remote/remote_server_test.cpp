// The remote control as a lab script meets it, with the window beside it:
// commands run in order, *OPC? waits for the move, the window's buttons and
// log follow a remote move, bad input gets its SCPI error and the server goes
// on, and its limits hold (eight clients, a client that vanishes mid-move).
#include <QTest>
#include <memory>

#include "remote_desk.h"
#include "scpi_client.h"

using kvtrn5::test::RemoteDesk;
using kvtrn5::test::ScpiClient;
using kvtrn5::test::WindowHarness;

// Drives the remote server through real sockets while checking the window, the simulator and the
// session beside it. Each test builds its own RemoteDesk, so no connection, position or log line
// carries over to the next. The clients wait on the test's own event loop, which also keeps the
// window going. After an answer to *OPC? the effects are compared at once; what reaches the window
// without an answer is awaited with the QTRY macros. Tests that need the controller from the start
// connect the window before they open a client.
class RemoteServerTest : public QObject {
    Q_OBJECT

private slots:
    void a_whole_session_from_a_script() {
        RemoteDesk desk;
        WindowHarness& w = desk.w;
        ScpiClient client(desk.port());
        QVERIFY(client.connected());
        // The client can see itself connected before the server has taken the connection and
        // logged it, so this has to wait.
        QTRY_VERIFY(w.last_log().startsWith("Remote client 127.0.0.1:"));
        QVERIFY(w.last_log().endsWith(" connected"));

        QCOMPARE(client.ask("*IDN?"), QString("KAVRO,KV-TRN5,0,0.1.0"));
        QCOMPARE(client.ask("SYST:CONN:STAT?"), QString("0"));
        // A common command such as *OPC? leaves the header path alone, so CONN:STAT? is still read
        // under SYST.
        QCOMPARE(client.ask("SYST:CONN;*OPC?;CONN:STAT?"), QString("1;1"));
        QCOMPARE(w.gui->connect_flag(), 1);
        QCOMPARE(w.last_log(), QString("Device Connected!"));

        // 30 degrees are 30 * 37781.28 / 360 = 3148.44 steps. The motor goes 3148 whole steps, and
        // the angle is worked out back from those, so it falls a little short of 30.
        QCOMPARE(client.ask("MOT1:MOVE 30;*OPC?;ANG?;STEP?"), QString("1;29.99580744749781;3148"));
        QCOMPARE(w.sim.steps(0), 3148);
        QCOMPARE(w.label("Angle1_value")->text(), QString("29.996"));
        QCOMPARE(client.ask("MOT2:POS -30;*OPC?;STEP?"), QString("1;-3148"));
        QCOMPARE(client.ask("MOT1:RES;*OPC?;STEP?"), QString("1;0"));
        // SPE? is found at the root, where SPE itself stands. The leading colon starts the second
        // query from the root again, whatever path came before.
        QCOMPARE(client.ask("SPE SLOW;*OPC?;SPE?;:SPE:PULS?"), QString("1;SLOW;150"));
        QCOMPARE(w.combo("SpeedLevel")->currentText(), QString("Slow"));
        QCOMPARE(w.label("SpeedValue")->text(), QString("150"));
        QCOMPARE(client.ask("POS:CLE;*OPC?;:MOT2:ANG?"), QString("1;0.0"));
        QCOMPARE(client.ask("POS:SAVE;*OPC?;:SYST:ERR?"), QString("1;0,\"No error\""));
        // All three are zero because the positions were cleared before the save.
        QCOMPARE(w.sim.eeprom(), (std::array<long long, 3>{0, 0, 0}));
        QCOMPARE(client.ask("SYST:DISC;*OPC?;CONN:STAT?"), QString("1;0"));
        // A disconnect leaves just its own line in the log; the lines from earlier in the session
        // are gone.
        QCOMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
        QCOMPARE(w.sim.overlapping_exchanges(), 0);
    }

    void a_remote_move_is_shown_in_the_window_as_a_click_would_be() {
        RemoteDesk desk;
        WindowHarness& w = desk.w;
        QVERIFY(w.connect_window());
        ScpiClient client(desk.port());
        QTRY_VERIFY(w.last_log().endsWith(" connected"));
        // Slows the simulated motion so that the running state lasts long enough to be seen.
        // Raising the speed again further down lets the move finish.
        w.sim.set_speedup(0.01);
        // Sent without waiting, since a move gives no answer line and ask() would run into its
        // timeout.
        client.send("MOT2:MOVE 30");
        QTRY_VERIFY(w.enabled_motor_buttons().isEmpty());
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        // The window's own click is refused the same way: its buttons are off.
        QVERIFY(!w.button("Move1_run")->isEnabled());
        w.sim.set_speedup(1e6);
        // Once the buttons are back, the log and the label must already be up to date, so the next
        // two checks don't wait.
        QTRY_COMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QCOMPARE(w.last_log(), QString("Finished!"));
        QCOMPARE(w.label("Angle2_value")->text(), QString("29.996"));

        client.send("MOT3:JOG BACK");
        // Unlike a move, which turns every motor button off, a jog has no end of its own and
        // leaves its own Stop button on.
        QTRY_COMPARE(w.enabled_motor_buttons(), QStringList{"Stop3"});
        QTRY_COMPARE(w.last_log(), QString("Motor 3 Backward Running......"));
        w.click("Stop3");
        QTRY_COMPARE(w.last_log(), QString("Motor 3 Stop."));
        client.socket().disconnectFromHost();
        QTRY_VERIFY(w.last_log().endsWith(" left"));
    }

    void what_the_interlock_refuses_is_refused_remotely_and_nothing_is_sent() {
        RemoteDesk desk;
        WindowHarness& w = desk.w;
        QVERIFY(w.connect_window());
        ScpiClient client(desk.port());
        w.click("Forward1");
        // Waits until the jog has reached the simulator; otherwise its own command could still be
        // added after the count below is taken.
        QTRY_VERIFY(w.sim.running(0));
        const auto sent = w.commands().size();
        // The move, the stop of an idle channel and the reset are refused one by one, and each
        // queues its own error. *OPC? still answers 1, since nothing of this client's is left
        // pending.
        QCOMPARE(client.ask("MOT2:MOVE 10;:MOT2:STOP;:MOT1:RES;*OPC?"), QString("1"));
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(client.ask("SYST:ERR?"), QString("-221,\"Settings conflict;a motion is under way\""));
        }
        QCOMPARE(client.ask("SYST:ERR?"), QString("0,\"No error\""));
        QCOMPARE(w.commands().size(), sent);
        // Stopping the channel that is jogging is allowed, even though the jog was started from
        // the window.
        QCOMPARE(client.ask("MOT1:STOP;*OPC?;:SYST:ERR?"), QString("1;0,\"No error\""));
        QVERIFY(!w.sim.running(0));
    }

    void bad_input_gets_its_error_and_the_server_goes_on_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");  // what SYST:ERR? then gives, up to its detail
        QTest::newRow("unknown header") << QByteArray("MOT1:FLY 3") << "-113,";
        QTest::newRow("unknown query") << QByteArray("FOO?") << "-113,";
        QTest::newRow("channel out of range") << QByteArray("MOT4:ANG?") << "-114,";
        QTest::newRow("missing parameter") << QByteArray("MOT1:MOVE") << "-109,";
        QTest::newRow("extra parameter") << QByteArray("MOT1:MOVE 1,2") << "-108,";
        QTest::newRow("not a number") << QByteArray("MOT1:MOVE abc")
                                      << "-104,\"Data type error;Please input digital!\"";
        // In the rows with *WAI, the next command is held until the move has been dealt with, so
        // its error is queued before SYST:ERR? reads it.
        QTest::newRow("too large for a double") << QByteArray("MOT1:MOVE 1e400;*WAI") << "-222,";
        QTest::newRow("too large the other way") << QByteArray("MOT1:POS -1e400;*WAI") << "-222,";
        // A 1 and 399 zeros make 1e399, beyond the largest double of about 1.8e308, although each
        // character is a plain digit.
        QTest::newRow("a 400-digit integer") << QByteArray("MOT1:MOVE 1" + QByteArray(399, '0') + ";*WAI") << "-222,";
        QTest::newRow("digit groups") << QByteArray("MOT1:MOVE 1_000") << "-104,";
        QTest::newRow("beyond 720 degrees") << QByteArray("MOT1:MOVE 720.5;*WAI") << "-222,";
        QTest::newRow("a port not on offer") << QByteArray("SYST:CONN \"/etc/passwd\"") << "-224,";
        QTest::newRow("binary bytes") << QByteArray("MOT1:MOVE \x01\xff") << "-101,";
        // The length is given because the constructor would otherwise stop at the NUL and drop the
        // question mark.
        QTest::newRow("NUL byte") << QByteArray("*IDN\0?", 6) << "-101,";
        QTest::newRow("over-long line") << QByteArray(5000, 'A') << "-363,";
        QTest::newRow("type while connected") << QByteArray("MOT1:TYPE RBX-ONK") << "-221,";
    }
    void bad_input_gets_its_error_and_the_server_goes_on() {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        RemoteDesk desk;
        WindowHarness& w = desk.w;
        QVERIFY(w.connect_window());
        ScpiClient client(desk.port());
        // Counted after connecting, so that a later difference could come only from the bad line.
        const auto sent = w.commands().size();
        // A bad line gets no answer, not even when it is a query; the next line to arrive belongs
        // to SYST:ERR?.
        client.send(line);
        const QString answer = client.ask("SYST:ERR?");
        QVERIFY2(answer.startsWith(error), qPrintable(answer));
        QCOMPARE(client.ask("SYST:ERR?"), QString("0,\"No error\""));
        QCOMPARE(client.ask("*IDN?"), QString("KAVRO,KV-TRN5,0,0.1.0"));
        QCOMPARE(w.commands().size(), sent);
        QCOMPARE(w.gui->connect_flag(), 1);
    }

    void a_ninth_client_is_turned_away_with_a_message() {
        RemoteDesk desk;
        std::vector<std::unique_ptr<ScpiClient>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<ScpiClient>(desk.port()));
            // The answer proves that the server has taken this client in, so all eight slots are
            // in use before the ninth connects.
            QCOMPARE(clients.back()->ask("*OPC?"), QString("1"));
        }
        ScpiClient ninth(desk.port());
        QVERIFY(ninth.closed_by_server());
        // What arrived before the close stays readable in the socket's buffer.
        QVERIFY(QString::fromUtf8(ninth.socket().readAll()).contains("too many remote clients"));
        QCOMPARE(clients.front()->ask("*IDN?"), QString("KAVRO,KV-TRN5,0,0.1.0"));
        clients.pop_back();
        // The server learns of the departure through the event loop. Connecting before the count
        // drops to seven could get the new client turned away as well.
        QTRY_COMPARE(desk.server->client_count(), std::size_t{7});
        ScpiClient again(desk.port());
        QCOMPARE(again.ask("*OPC?"), QString("1"));
    }

    void a_client_that_vanishes_mid_move_changes_nothing() {
        RemoteDesk desk;
        WindowHarness& w = desk.w;
        QVERIFY(w.connect_window());
        auto client = std::make_unique<ScpiClient>(desk.port());
        w.sim.set_speedup(0.01);
        client->send("MOT1:MOVE 30;*OPC?");
        QTRY_VERIFY(w.enabled_motor_buttons().isEmpty());
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        // Destroys the socket while its *OPC? is still unanswered; the move itself must run on to
        // its end.
        client.reset();
        QTRY_VERIFY(w.last_log().endsWith(" left"));
        w.sim.set_speedup(1e6);
        QTRY_COMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QCOMPARE(w.sim.steps(0), 3148);
        QCOMPARE(w.label("Angle1_value")->text(), QString("29.996"));
        QVERIFY(w.log_lines().contains("Finished!"));
    }
};

QTEST_MAIN(RemoteServerTest)
#include "remote_server_test.moc"
