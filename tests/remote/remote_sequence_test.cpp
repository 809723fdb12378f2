// The order a script may rely on: a setting (speed, type, save, clear,
// connect, disconnect) holds the client's next command until it has finished,
// so a query after it answers the new state without *WAI; a motion command
// lets the next one go once the session has accepted it. What a channel is
// doing can be asked by any client.
#include <QTest>

#include "remote_desk.h"
#include "scpi_client.h"

using kvtrn5::test::RemoteDesk;
using kvtrn5::test::ScpiClient;

class RemoteSequenceTest : public QObject {
    Q_OBJECT

private slots:
    void a_setting_holds_the_next_command_until_it_has_finished_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("answer");
        QTest::newRow("speed, then its pulse") << QByteArray("SPE SLOW;SPE:PULS?") << "150";
        QTest::newRow("speed, then pulse and level") << QByteArray("SPE FAST;:SPE:PULS?;LEV?") << "80;FAST";
        QTest::newRow("a move, clear, steps") << QByteArray("MOT1:MOVE 30;:POS:CLE;:MOT1:STEP?") << "0";
        QTest::newRow("a move, save, steps") << QByteArray("MOT1:MOVE 30;:POS:SAVE;:MOT1:STEP?") << "3148";
        QTest::newRow("disconnect, then the state") << QByteArray("SYST:DISC;CONN:STAT?") << "0";
        QTest::newRow("disconnect, connect, the state") << QByteArray("SYST:DISC;CONN;CONN:STAT?") << "1";
        QTest::newRow("over two lines") << QByteArray("SPE SLOW\nSPE:PULS?") << "150";
    }
    void a_setting_holds_the_next_command_until_it_has_finished() {
        QFETCH(QByteArray, line);
        QFETCH(QString, answer);
        RemoteDesk desk;
        QVERIFY(desk.w.connect_window());
        ScpiClient client(desk.port());
        QCOMPARE(client.ask(line), answer);
        QCOMPARE(client.ask("SYST:ERR?"), QString("0,\"No error\""));
        QCOMPARE(desk.w.sim.overlapping_exchanges(), 0);
    }

    void a_motion_lets_the_next_command_go_once_accepted() {
        RemoteDesk desk;
        QVERIFY(desk.w.connect_window());
        ScpiClient client(desk.port());
        // The query runs while the move is under way: the old count.
        QCOMPARE(client.ask("MOT1:MOVE 30;STEP?"), QString("0"));
        QCOMPARE(client.ask("*OPC?;:MOT1:STEP?"), QString("1;3148"));
    }

    // A second client (or the window) waits for a move by asking, without
    // polling errors: the state is the channel's, whoever started it.
    void a_channels_state_follows_its_motion_whoever_started_it() {
        RemoteDesk desk;
        QVERIFY(desk.w.connect_window());
        ScpiClient mover(desk.port());
        ScpiClient watcher(desk.port());
        QCOMPARE(watcher.ask("MOT1:STAT?;:MOT2:STATE?;:MOTOR3:STATE?"), QString("IDLE;IDLE;IDLE"));
        desk.w.sim.set_speedup(0.01);
        QCOMPARE(mover.ask("MOT1:MOVE 30;STAT?"), QString("MOV"));
        QCOMPARE(watcher.ask("MOT1:STAT?;:MOT2:STAT?"), QString("MOV;IDLE"));
        desk.w.sim.set_speedup(1e6);
        QTRY_COMPARE(watcher.ask("MOT1:STAT?"), QString("IDLE"));
        QCOMPARE(watcher.ask("MOT1:STEP?;:SYST:ERR?"), QString("3148;0,\"No error\""));
        QCOMPARE(mover.ask("*OPC?"), QString("1"));

        QCOMPARE(mover.ask("MOT2:JOG FORW;STAT?"), QString("JOG"));
        QTRY_VERIFY(desk.w.sim.running(1));
        QCOMPARE(watcher.ask("MOT2:STAT?"), QString("JOG"));
        QCOMPARE(mover.ask("MOT2:STOP;*OPC?;STAT?"), QString("1;IDLE"));

        desk.w.click("Backward3");
        QTRY_COMPARE(watcher.ask("MOT3:STAT?"), QString("JOG"));
        desk.w.click("Stop3");
        QTRY_COMPARE(watcher.ask("MOT3:STAT?"), QString("IDLE"));
        QCOMPARE(watcher.ask("SYST:ERR?"), QString("0,\"No error\""));
    }
};

QTEST_MAIN(RemoteSequenceTest)
#include "remote_sequence_test.moc"
