// Soft limits, named positions and a move's time left, as a lab script meets
// them, with the window beside the server: every kind of move against a
// channel's limits (refused ones send nothing and leave the controller where
// it was), limits and positions kept in the session's settings, and the time
// left while a move runs, before and after one at that speed was seen.
#include <QTest>
#include <string>

#include "port_identity.h"
#include "remote_desk.h"
#include "scpi_client.h"

using kvtrn5::ChannelState;
using kvtrn5::Limits;
using kvtrn5::Preset;
using kvtrn5::Session;
using kvtrn5::test::RemoteDesk;
using kvtrn5::test::ScpiClient;
using kvtrn5::test::WindowHarness;

namespace {

const QString kNoError = "0,\"No error\"";
// The text the window logs; the same words follow "Data out of range;" in the client's error.
const QString kOutside45 =
    "Motor 1: 45.000 degrees lies outside its limits (-10.000 to 30.000 degrees); nothing was sent";

// A desk connected to the simulator, with a client on its server.
struct Connected {
    // Members are built in this order: w and session refer into desk, and client needs the port of
    // a server already started. Destruction runs the other way, so the client goes before the
    // desk.
    RemoteDesk desk;
    WindowHarness& w = desk.w;
    Session& session = w.gui->session();
    ScpiClient client{desk.port()};

    // Waits for the window's log to show the client's arrival as well as for the connections.
    // Without that, the arrival line could come later and upset the tests that compare the last
    // log line or the number of lines.
    bool ready() {
        const auto client_in = [this] {
            for (const QString& line : w.log_lines())
                if (line.startsWith("Remote client ") && line.endsWith(" connected")) return true;
            return false;
        };
        return w.connect_window() && client.connected() && QTest::qWaitFor(client_in, 5000);
    }
    // The controller's three step counts.
    std::array<long long, 3> steps() const { return {w.sim.steps(0), w.sim.steps(1), w.sim.steps(2)}; }
};

}  // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. Each run builds its own desk, so limits, positions and step counts do not
// carry over.
class RemoteGuardsTest : public QObject {
    Q_OBJECT

private slots:
    // The limits -10 to 30 degrees on channel 1, then one request from
    // `start` degrees.
    void every_move_against_the_limits_data() {
        // A start of 0 means no move beforehand.
        QTest::addColumn<double>("start");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");    // what SYST:ERR? then gives
        QTest::addColumn<QString>("log");      // the last line of the log after it; empty: as after `start`
        QTest::addColumn<long long>("steps");  // channel 1's count after it
        const QString moved = "Finished!";
        const QString outside = "-222,\"Data out of range;" + kOutside45 + "\"";
        // The counts follow from about 104.9 steps to a degree: 20 degrees end at 2098, 30 at
        // 3148.
        QTest::newRow("inside") << 0.0 << QByteArray("MOT1:POS 20") << kNoError << moved << 2098LL;
        // Both limits belong to the allowed range, so a move ending exactly on one goes through.
        QTest::newRow("exactly on the high limit") << 0.0 << QByteArray("MOT1:POS 30") << kNoError << moved << 3148LL;
        QTest::newRow("exactly on the low limit") << 0.0 << QByteArray("MOT1:POS -10") << kNoError << moved << -1049LL;
        QTest::newRow("outside") << 0.0 << QByteArray("MOT1:POS 45") << outside << kOutside45 << 0LL;
        // A relative move is judged by where it would end, counted from the angle read back and
        // not the one asked for: 20 degrees reads as 19.991 after rounding to whole steps, and
        // 19.991 + 25 = 44.991.
        QTest::newRow("relative move ending outside")
            << 20.0 << QByteArray("MOT1:MOVE 25")
            << "-222,\"Data out of range;Motor 1: 44.991 degrees lies outside its limits (-10.000 to 30.000 degrees); "
               "nothing was sent\""
            << "Motor 1: 44.991 degrees lies outside its limits (-10.000 to 30.000 degrees); nothing was sent"
            << 2098LL;
        // 800 breaks both rules, the 720 range and the limit of 30. The range is the one reported.
        QTest::newRow("beyond 720 says the range first")
            << 0.0 << QByteArray("MOT1:MOVE 800") << "-222,\"Data out of range;Range is From -720 to 720!\""
            << "Range is From -720 to 720!" << 0LL;
        // Standing outside the limits does not block a move that ends inside: from 45 degrees, 20
        // back ends near 25, at 2624 steps.
        QTest::newRow("back inside from beyond") << 45.0 << QByteArray("MOT1:MOVE -20") << kNoError << moved << 2624LL;
        QTest::newRow("reset from beyond") << 45.0 << QByteArray("MOT1:RES") << kNoError << moved << 0LL;
        // The channel stands at 0, well inside, so it is the limits being on that refuses the jog,
        // not the position.
        QTest::newRow("jog with limits on")
            << 0.0 << QByteArray("MOT1:JOG FORW")
            << "-221,\"Settings conflict;Motor 1 has limits set: Forward and Backward stay off; move it by steps\""
            << "Motor 1 has limits set: Forward and Backward stay off; move it by steps" << 0LL;
        QTest::newRow("stop with limits on") << 0.0 << QByteArray("MOT1:STOP") << kNoError << "Motor 1 Stop." << 0LL;
        // Channel 2's target of 10 would be fine alone, but one target outside refuses the whole
        // position. The comparison of all three step counts below shows that channel 2 did not
        // move either.
        QTest::newRow("named position partly outside")
            << 0.0 << QByteArray("POS:PRES:REC \"far\"") << outside << kOutside45 << 0LL;
        QTest::newRow("named position inside")
            << 0.0 << QByteArray("POS:PRES:REC \"near\"") << kNoError << moved << 2098LL;
    }
    void every_move_against_the_limits() {
        QFETCH(double, start);
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        QFETCH(QString, log);
        QFETCH(long long, steps);
        Connected c;
        QVERIFY(c.ready());
        // Must come before the limits are switched on, or the start at 45 degrees would itself be
        // refused. *OPC? answers once the move has ended.
        if (start != 0) QCOMPARE(c.client.ask("MOT1:POS " + QByteArray::number(start) + ";*OPC?"), QString("1"));
        // Channel 2 moves with channel 1 in the named positions: it has no limits.
        c.session.save_preset(Preset{"far", {45.0, 10.0, std::nullopt}});
        c.session.save_preset(Preset{"near", {20.0, 10.0, std::nullopt}});
        // After MOT1:LIM the next command is looked up beneath MOT1, so LIM:STAT needs no prefix,
        // while the leading colon of :SYST:ERR? goes back to the root. Reading "No error" here
        // shows that an error found later comes from the line under test.
        QCOMPARE(c.client.ask("MOT1:LIM -10,30;LIM:STAT ON;*OPC?;:SYST:ERR?"), "1;" + kNoError);
        // Taken after the set-up, so that only what the line under test sends or moves can make a
        // difference.
        const auto before = c.steps();
        const auto sent = c.w.commands().size();

        // *OPC? answers 1 for a refused request too. It tells that the request is over, not that
        // it succeeded; the error queue tells that.
        QCOMPARE(c.client.ask(line + ";*OPC?"), QString("1"));
        QCOMPARE(c.client.ask("SYST:ERR?"), error);
        QCOMPARE(c.w.last_log(), log);
        QCOMPARE(c.w.sim.steps(0), steps);
        QVERIFY(!c.w.sim.running(0));
        if (error != kNoError) {
            QCOMPARE(c.w.commands().size(), sent);
            QCOMPARE(c.steps(), before);
        }
        // Channel 2 is asked as well because the row "named position inside" moves both.
        QCOMPARE(c.client.ask("MOT1:STAT?;:MOT2:STAT?"), QString("IDLE;IDLE"));
        QCOMPARE(c.w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
    }

    // The refusal is in the error queue before the client's next command
    // runs, not only once the request's turn on the line has come.
    void a_refusal_is_queued_before_the_next_command_runs_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("answer");
        const QString outside = "-222,\"Data out of range;" + kOutside45 + "\"";
        QTest::newRow("outside the limits") << QByteArray("MOT1:POS 45;:SYST:ERR?") << outside;
        QTest::newRow("beyond 720") << QByteArray("MOT1:MOVE 800;:SYST:ERR?")
                                    << "-222,\"Data out of range;Range is From -720 to 720!\"";
        // Channel 1's target of 10 lies inside its limits. Channel 2 stands at -100, so reaching
        // 700 is a move of 800 degrees, and the message names that channel.
        QTest::newRow("named position partly beyond 720")
            << QByteArray("POS:PRES:REC \"far\";:SYST:ERR?")
            << "-222,\"Data out of range;Motor 2: Range is From -720 to 720!\"";
        // The limits shift with the new zero. Channel 1 reads 19.991 when it is cleared, so -10
        // becomes -29.991 and 30 becomes 10.009. The move of 25 then starts from 0 and ends at
        // 25.000, beyond the new high limit.
        QTest::newRow("behind a Clear_all that moves the limits")
            << QByteArray("POS:CLE;:MOT1:MOVE 25;:SYST:ERR?")
            << "-222,\"Data out of range;Motor 1: 25.000 degrees lies outside its limits (-29.991 to 10.009 degrees); "
               "nothing was sent\"";
    }
    void a_refusal_is_queued_before_the_next_command_runs() {
        QFETCH(QByteArray, line);
        QFETCH(QString, answer);
        Connected c;
        QVERIFY(c.ready());
        QCOMPARE(c.client.ask("MOT1:POS 20;*OPC?"), QString("1"));
        QCOMPARE(c.client.ask("MOT2:POS -100;*OPC?"), QString("1"));
        c.session.save_preset(Preset{"far", {10.0, 700.0, std::nullopt}});
        QCOMPARE(c.client.ask("MOT1:LIM -10,30;LIM:STAT ON;*OPC?"), QString("1"));
        const auto before = c.steps();
        const auto sent = c.w.commands().size();
        // No *OPC? stands between the request and SYST:ERR?, so the refusal has to be queued by
        // the time the query in the same line runs.
        QCOMPARE(c.client.ask(line), answer);
        QCOMPARE(c.client.ask("*OPC?"), QString("1"));
        // In the Clear_all row POS:CLE itself is accepted and only the move behind it refused, so
        // "nothing sent" does not apply to the whole line.
        if (!line.startsWith("POS:CLE")) {
            QCOMPARE(c.w.commands().size(), sent);
            QCOMPARE(c.steps(), before);
        }
    }

    void limits_are_the_sessions_and_kept_with_its_settings() {
        Connected c;
        QVERIFY(c.ready());
        // 9.9E+37 is SCPI's number for infinity: a channel without limits reports an unbounded
        // range and state 0.
        QCOMPARE(c.client.ask("MOT2:LIM?;LIM:STAT?"), QString("-9.9E+37,9.9E+37;0"));
        // Set: off, as the channel had none; then on.
        QCOMPARE(c.client.ask("MOT2:LIM -10.5,30;:MOT2:LIM?;LIM:STAT?"), QString("-10.5,30.0;0"));
        QVERIFY(c.w.last_log().endsWith(": Motor 2 limits -10.500 to 30.000 degrees, off"));
        QVERIFY(c.w.last_log().startsWith("Remote client 127.0.0.1:"));
        // STAT? is looked up beside STAT, still beneath MOT2:LIM.
        QCOMPARE(c.client.ask("MOT2:LIM:STAT ON;STAT?"), QString("1"));
        QVERIFY(c.w.last_log().endsWith(": Motor 2 limits -10.500 to 30.000 degrees, on"));
        // New limits keep them on; the same again says nothing more.
        QCOMPARE(c.client.ask("MOT2:LIM -720,720;:MOT2:LIM?;LIM:STAT?"), QString("-720.0,720.0;1"));
        const int lines = c.w.log_lines().size();
        QCOMPARE(c.client.ask("MOT2:LIM -720,720;LIM:STAT 1;*OPC?"), QString("1"));
        QCOMPARE(c.w.log_lines().size(), lines);
        // Low and high may be equal; only a low above the high is refused.
        QCOMPARE(c.client.ask("MOT2:LIM 0,0;LIM:STAT?;:SYST:ERR?"), "1;" + kNoError);

        const Limits expected{0.0, 0.0, true};
        // The session counts channels from 0, so index 1 is MOT2. The same limits must also be in
        // the settings, filed under the identity of the port, and the other two channels must stay
        // without any.
        QCOMPARE(c.session.limits(1), std::optional<Limits>(expected));
        QCOMPARE(c.session.settings().limits(kvtrn5::port_identity(c.session.port()), 1),
                 std::optional<Limits>(expected));
        QVERIFY(!c.session.limits(0) && !c.session.limits(2));
        // What the window sets, the client reads.
        c.session.set_limits(2, Limits{-5.0, 5.0, false});
        QCOMPARE(c.client.ask("MOT3:LIM?;LIM:STAT?"), QString("-5.0,5.0;0"));
    }

    void limits_refused_leave_them_as_they_were_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("not a number") << QByteArray("MOT1:LIM abc,30") << "-104,\"Data type error;not a number: abc\"";
        // The whole text has to be a number: "1_0" is not cut short to 1.
        QTest::newRow("high not a number")
            << QByteArray("MOT1:LIM 0,1_0") << "-104,\"Data type error;not a number: 1_0\"";
        QTest::newRow("a string") << QByteArray("MOT1:LIM '0',30") << "-104,\"Data type error;'0'\"";
        QTest::newRow("low above high") << QByteArray("MOT1:LIM 30,-10")
                                        << "-222,\"Data out of range;the low limit lies above the high one\"";
        QTest::newRow("beyond 720") << QByteArray("MOT1:LIM -720.5,0")
                                    << "-222,\"Data out of range;limits lie within -720 to 720 degrees\"";
        // 1e400 is a well-formed number, so the overflow is reported as out of range and not as a
        // data type error.
        QTest::newRow("too large for a double")
            << QByteArray("MOT1:LIM 0,1e400") << "-222,\"Data out of range;limits lie within -720 to 720 degrees\"";
        QTest::newRow("one number") << QByteArray("MOT1:LIM 5") << "-109,\"Missing parameter;MOT1:LIM 5\"";
        QTest::newRow("three numbers") << QByteArray("MOT1:LIM 1,2,3")
                                       << "-108,\"Parameter not allowed;MOT1:LIM 1,2,3\"";
        QTest::newRow("state not a boolean")
            << QByteArray("MOT1:LIM:STAT MAYBE") << "-224,\"Illegal parameter value;MAYBE\"";
        QTest::newRow("state 2") << QByteArray("MOT1:LIM:STAT 2") << "-224,\"Illegal parameter value;2\"";
        // Asks channel 2 because the test gives limits to channel 1 only. A state cannot be
        // switched on before there are limits for it to apply to.
        QTest::newRow("on without limits")
            << QByteArray("MOT2:LIM:STAT ON")
            << "-221,\"Settings conflict;Motor 2 has no limits yet: set them with MOTor2:LIMit\"";
    }
    void limits_refused_leave_them_as_they_were() {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        Connected c;
        QVERIFY(c.ready());
        const Limits set{-10.0, 30.0, true};
        // Set through the session and before the log is copied, so a line that shows up afterwards
        // can only come from the refused command.
        c.session.set_limits(0, set);
        const QStringList log = c.w.log_lines();
        // Sent without waiting for an answer. SYST:ERR? follows on the same connection and is
        // handled after it, so the error is already queued.
        c.client.send(line);
        QCOMPARE(c.client.ask("SYST:ERR?"), error);
        QCOMPARE(c.session.limits(0), std::optional<Limits>(set));
        QVERIFY(!c.session.limits(1));
        QCOMPARE(c.w.log_lines(), log);
    }

    void a_remote_client_cannot_keep_limits_without_a_port() {
        RemoteDesk desk;
        ScpiClient client(desk.port());
        // The desk is not connected here, so the session has no port to file limits under.
        QVERIFY(desk.w.gui->session().port().empty());
        QCOMPARE(client.ask("MOT1:LIM 0,10;:SYST:ERR?"),
                 QString("-221,\"Settings conflict;no port chosen: limits are kept per controller\""));
        QVERIFY(!desk.w.gui->session().limits(0));
    }

    void time_left_unknown_then_learned() {
        Connected c;
        QVERIFY(c.ready());
        // Slows the simulator so that the queries below arrive while the channel is still moving.
        c.w.sim.set_speedup(1.0);  // a 30 degree move takes most of a second
        QCOMPARE(c.client.ask("MOT1:TIME?;PROG?"), QString("0.0;1.0"));

        // No move at this speed seen yet.
        c.client.send("MOT1:MOVE 30");
        // The command was only sent, so wait until the move has begun; asked earlier, the channel
        // could still report itself at rest.
        QTRY_VERIFY(c.session.move_progress().has_value());
        // 9.91E+37 is SCPI's "not a number", used here for unknown. Channel 2 stands still and
        // gives 0.0 seconds left and progress 1.0.
        QCOMPARE(c.client.ask("MOT1:TIME?;PROG?;:MOT2:TIME?;PROG?"), QString("9.91E+37;9.91E+37;0.0;1.0"));
        QCOMPARE(c.client.ask("*OPC?;:MOT1:TIME?;PROG?"), QString("1;0.0;1.0"));

        // Seen once: the next move at this speed comes with an estimate.
        c.client.send("MOT1:MOVE 60");
        QTRY_VERIFY(c.session.move_progress().has_value());
        // value() throws if the move has no estimate, so this line also checks that the first move
        // was learned from.
        const double expected = c.session.move_progress()->expected_seconds.value();
        const QStringList answers = c.client.ask("MOT1:TIME?;PROG?").split(';');
        QCOMPARE(answers.size(), 2);
        // The answer has one decimal, and rounding can lift it by up to 0.05 above the true time:
        // 1.27 would read as 1.3. Time also passes between reading the estimate and asking, which
        // only makes the answer smaller.
        QVERIFY2(answers[0].toDouble() > 0.0 && answers[0].toDouble() <= expected + 0.05, qPrintable(answers[0]));
        QVERIFY2(answers[1].toDouble() >= 0.0 && answers[1].toDouble() < 1.0, qPrintable(answers[1]));
        QCOMPARE(c.client.ask("*OPC?;:MOT1:TIME?"), QString("1;0.0"));

        // A named position: channel 3 waits its turn while channel 1 moves.
        c.session.save_preset(Preset{"both", {60.0, std::nullopt, 10.0}});
        c.client.send("POS:PRES:REC \"both\"");
        QTRY_VERIFY(c.session.move_progress().has_value());
        QCOMPARE(c.session.move_progress()->motor_num, 0);
        const QStringList turns = c.client.ask("MOT1:TIME?;:MOT3:TIME?;STAT?").split(';');
        QVERIFY2(turns[0] != "9.91E+37", qPrintable(turns[0]));
        // A channel waiting its turn already counts as moving, but its time left is unknown until
        // its own move starts.
        QCOMPARE(turns.mid(1), (QStringList{"9.91E+37", "MOV"}));
        QCOMPARE(c.client.ask("*OPC?;:SYST:ERR?"), "1;" + kNoError);

        // A jog runs until its Stop: no time to tell.
        QCOMPARE(c.client.ask("MOT2:JOG BACK;STAT?;TIME?;PROG?"), QString("JOG;9.91E+37;9.91E+37"));
        QCOMPARE(c.client.ask("MOT2:STOP;*OPC?;:MOT2:TIME?"), QString("1;0.0"));
    }

    void named_positions_saved_recalled_and_deleted() {
        Connected c;
        QVERIFY(c.ready());
        QCOMPARE(c.client.ask("POS:PRES:CAT?"), QString("\"\""));
        // Saved once the client's own moves have ended.
        QCOMPARE(c.client.ask("MOT1:POS 30;*WAI;:MOT3:POS -45;:POS:PRES:SAVE \"crossed\";CAT?"),
                 QString("\"crossed\""));
        const Preset crossed = c.session.presets().at(0);
        // What is saved is the angle the session reads, not the 30 or -45 that was asked for.
        QCOMPARE(crossed.targets[0], std::optional<double>(c.session.position(0).angle));
        QCOMPARE(crossed.targets[1], std::optional<double>(0.0));
        QCOMPARE(crossed.targets[2], std::optional<double>(c.session.position(2).angle));
        QCOMPARE(c.w.sim.steps(0), 3148);

        QCOMPARE(c.client.ask("MOT1:RES;*WAI;:MOT3:RES;*OPC?;:POS:PRES:REC \"crossed\";*OPC?;:SYST:ERR?"),
                 "1;1;" + kNoError);
        // Recalling the angles read back gives the same whole steps again, 3148 for 30 degrees and
        // -4722 for -45, so saving and recalling does not drift.
        QCOMPARE(c.steps(), (std::array<long long, 3>{3148, 0, -4722}));
        QVERIFY(c.w.log_lines().contains("Going to \"crossed\""));

        // Quotes inside a name; the same name again replaces it.
        QCOMPARE(c.client.ask("POS:PRES:SAVE 'it''s';SAVE \"crossed\";CAT?"), QString("\"crossed\",\"it's\""));
        QCOMPARE(c.client.ask("POS:PRES:DEL \"crossed\";CAT?;:SYST:ERR?"), "\"it's\";" + kNoError);
        QCOMPARE(c.session.settings().presets(), c.session.presets());
        // One the window named beyond printable ASCII is not listed: no client could name it.
        c.session.save_preset(Preset{QString::fromUtf8("45°"), {45.0, std::nullopt, std::nullopt}});
        QCOMPARE(c.client.ask("POS:PRES:CAT?"), QString("\"it's\""));
    }

    void named_positions_refused_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("log");  // the last line of the log; empty: unchanged
        const QString bad_name =
            "-224,\"Illegal parameter value;a name is 1 to 32 printable characters, no space first or last\"";
        // The message quotes the name, and those quotes are doubled within the error's own string,
        // hence three in a row at the end. A failed recall is also logged in the window; a failed
        // delete is not.
        QTest::newRow("unknown recalled") << QByteArray("POS:PRES:REC \"nowhere\"")
                                          << "-224,\"Illegal parameter value;No position named \"\"nowhere\"\"\""
                                          << "No position named \"nowhere\"";
        QTest::newRow("unknown deleted") << QByteArray("POS:PRES:DEL \"nowhere\"")
                                         << "-224,\"Illegal parameter value;No position named \"\"nowhere\"\"\""
                                         << "";
        QTest::newRow("empty name") << QByteArray("POS:PRES:SAVE \"\"") << bad_name << "";
        QTest::newRow("33 characters") << QByteArray("POS:PRES:SAVE \"" + QByteArray(33, 'n') + "\"") << bad_name << "";
        QTest::newRow("a tab inside") << QByteArray("POS:PRES:SAVE \"a\tb\"") << bad_name << "";
        QTest::newRow("a space first") << QByteArray("POS:PRES:SAVE \" crossed\"") << bad_name << "";
        QTest::newRow("a space last") << QByteArray("POS:PRES:SAVE \"crossed \"") << bad_name << "";
        // Refused as the line is read, before the rule for names applies. The error shows the end
        // of the text up to the first bad byte, written as an escape.
        QTest::newRow("beyond ASCII") << QByteArray("POS:PRES:SAVE \"45\xC2\xB0\"")
                                      << "-101,\"Invalid character;S:SAVE \"\"45\\xC2\""
                                      << "";
        QTest::newRow("unquoted") << QByteArray("POS:PRES:SAVE crossed") << "-104,\"Data type error;crossed\""
                                  << "";
    }
    void named_positions_refused() {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        QFETCH(QString, log);
        Connected c;
        QVERIFY(c.ready());
        // Being the only position, it shows in the catalog afterwards that the refused command
        // neither added nor deleted one.
        c.session.save_preset(Preset{"kept", {10.0, std::nullopt, std::nullopt}});
        const QString last = c.w.last_log();
        const auto sent = c.w.commands().size();
        c.client.send(line);
        QCOMPARE(c.client.ask("SYST:ERR?"), error);
        QCOMPARE(c.client.ask("POS:PRES:CAT?"), QString("\"kept\""));
        QCOMPARE(c.w.last_log(), log.isEmpty() ? last : log);
        QCOMPARE(c.w.commands().size(), sent);
    }

    // The longest name allowed; 33 characters are refused above.
    void a_name_of_32_characters_is_kept() {
        Connected c;
        QVERIFY(c.ready());
        const QByteArray name(32, 'n');
        QCOMPARE(c.client.ask("POS:PRES:SAVE \"" + name + "\";CAT?"), "\"" + QString(name) + "\"");
    }

    void saving_needs_the_channels_known_and_standing_still() {
        Connected c;
        QVERIFY(c.ready());
        ScpiClient other(c.desk.port());
        // Slow enough that the other client's move is still running during the refusals below.
        c.w.sim.set_speedup(0.01);
        other.send("MOT1:MOVE 30");
        QTRY_COMPARE(c.session.channel_state(0), ChannelState::Moving);
        // SAVE waits for the client's own moves, not for another client's, so it is refused at
        // once instead of being held.
        QCOMPARE(c.client.ask("POS:PRES:SAVE \"here\";:SYST:ERR?"),
                 QString("-221,\"Settings conflict;a motion is under way\""));
        c.session.save_preset(Preset{"there", {-30.0, std::nullopt, std::nullopt}});
        QCOMPARE(c.client.ask("POS:PRES:REC \"there\";*OPC?;:SYST:ERR?"),
                 "1;-221,\"Settings conflict;a motion is under way\"");
        c.w.sim.set_speedup(1e6);
        // Waits for the other client's move to end before the controller is disconnected.
        QCOMPARE(other.ask("*OPC?"), QString("1"));
        QCOMPARE(c.client.ask("SYST:DISC;*OPC?;:POS:PRES:SAVE \"here\";:SYST:ERR?"),
                 QString("1;-221,\"Settings conflict;No Device Connect!\""));
        // Neither refused SAVE left a "here" behind.
        QCOMPARE(c.client.ask("POS:PRES:CAT?"), QString("\"there\""));
    }

    void a_client_keeps_the_list_of_positions_bounded() {
        Connected c;
        QVERIFY(c.ready());
        // Fills the list to exactly its bound of 100. The positions have no targets, since only
        // their number matters here.
        for (int n = 0; n < 100; ++n) c.session.save_preset(Preset{QString("p%1").arg(n), {}});
        QCOMPARE(c.client.ask("POS:PRES:SAVE \"one more\";:SYST:ERR?"),
                 QString("-221,\"Settings conflict;at most 100 named positions: delete one first\""));
        // Saving under a name already in the list adds no entry, so it works even when the list is
        // full.
        QCOMPARE(c.client.ask("POS:PRES:SAVE \"p7\";:SYST:ERR?"), kNoError);  // replaces
        // Nor does the window make more: the settings keep a hundred.
        bool kept = true;
        // The exception is turned into a flag so that the check can be made after the catch.
        try {
            c.session.save_preset(Preset{"p100", {}});
        } catch (const kvtrn5::SettingsError&) {
            kept = false;
        }
        QVERIFY(!kept);
        const QString catalog = c.client.ask("POS:PRES:CAT?");
        // None of these names contains a comma, so the pieces of the split are the names
        // themselves.
        QCOMPARE(catalog.split(',').size(), 100);
        QVERIFY(catalog.startsWith("\"p0\",\"p1\","));
        QVERIFY(catalog.endsWith(",\"p99\""));
    }
};

QTEST_MAIN(RemoteGuardsTest)
#include "remote_guards_test.moc"
