// The order a script may rely on: a setting (speed, type, save, clear,
// connect, disconnect) holds the client's next command until it has finished,
// so a query after it answers the new state without *WAI; a motion command
// lets the next one go once the session has accepted it.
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
};

QTEST_MAIN(RemoteSequenceTest)
#include "remote_sequence_test.moc"
