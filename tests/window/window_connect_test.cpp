// Connect and Disconnect, their failures, and how the one link thread keeps
// exchanges apart and lets the window close.
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <sstream>

#include "fake_adapter.h"
#include "port_list.h"
#include "scripted_port.h"
#include "window_harness.h"

using kvtrn5::sim::Fault;
using kvtrn5::test::WindowHarness;

// Drives the real window against a simulated controller, or a scripted motor in one test, and
// checks the log, the widgets and the exact commands sent. Clicks return before the exchange is
// over, so the tests poll with QTRY_ macros, which keep the event loop running, before they look
// at results. Faults are injected just before the click they are meant to hit, and command counts
// are taken before an action so that commands_since shows what it added. The connect flag, the
// locked type boxes and the log must agree after each success or failure.
class WindowConnectTest : public QObject {
    Q_OBJECT

private slots:
    // The steps and the third type are set before connecting, because connecting reads the
    // positions and locks the type boxes.
    void connect_shows_angles_to_two_places_and_locks_types() {
        WindowHarness w;
        w.sim.set_steps(0, 3148);  // TS-HLQ: 29.99580744749781 degrees
        w.sim.set_steps(1, -3148);
        w.combo("Type3_value")->setCurrentText("RBX-ONK");
        w.sim.set_steps(2, 2012);  // RBX-ONK: 29.988076311605724 degrees
        QVERIFY(w.connect_window());
        QCOMPARE(w.log_lines(), (QStringList{"Please Choose the Serial Port", "Connecting ...", "Device Connected!"}));
        QCOMPARE(w.gui->connect_flag(), 1);
        // 29.9958 rounds to 30.00 and is shown as 30.0, with one zero dropped; 29.988 below keeps
        // both places as 29.99.
        QCOMPARE(w.label("Angle1_value")->text(), QString("30.0"));
        QCOMPARE(w.label("Angle2_value")->text(), QString("-30.0"));
        QCOMPARE(w.label("Angle3_value")->text(), QString("29.99"));
        QCOMPARE(w.label("SpeedValue")->text(), QString("100"));
        for (int k = 1; k <= 3; ++k) QVERIFY(!w.combo(QString("Type%1_value").arg(k))->isEnabled());
        // The order matters: z00 opens the exchange, then the three positions are read, then the
        // pulse duration.
        QCOMPARE(w.commands(), (std::vector<std::string>{"z00", "b10", "b20", "b30", "bs0"}));
        QCOMPARE(w.sim.overlapping_exchanges(), 0);
    }

    // Qt Test pairs this with the slot of the same name without _data and runs that slot once per
    // row.
    void pulse_duration_picks_the_level_data() {
        QTest::addColumn<int>("speed");
        QTest::addColumn<QString>("level");
        QTest::newRow("50 is Fast") << 50 << "Fast";
        QTest::newRow("100 is Median") << 100 << "Median";
        QTest::newRow("150 is Slow") << 150 << "Slow";
        // 80 belongs to no level, so the box must keep the Slow that the test chose before
        // connecting.
        QTest::newRow("80 leaves the choice") << 80 << "Slow";
    }
    void pulse_duration_picks_the_level() {
        QFETCH(int, speed);
        QFETCH(QString, level);
        auto script = std::make_shared<kvtrn5::test::Script>();
        kvtrn5::test::add_connect_replies(*script, {.speed = speed});
        std::ostringstream out;
        kvtrn5::WindowOptions options;
        options.make_motor = kvtrn5::test::scripted_motor_factory(script, out);
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        // Set beforehand so that the Fast and Median rows show a change made by connecting, and
        // the 80 row shows that none was made.
        w.combo("SpeedLevel")->setCurrentText("Slow");
        QVERIFY(w.connect_window());
        QCOMPARE(w.label("SpeedValue")->text(), QString::number(speed));
        QCOMPARE(w.combo("SpeedLevel")->currentText(), level);
        script->reply();  // the save when the window goes
    }

    void connect_while_connected_only_says_so() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        const auto sent = w.commands().size();
        w.click("Connect");
        QCOMPARE(w.last_log(), QString("Device Already Connected!"));
        // Three lines come from the start and the first connection, the fourth from this click.
        QCOMPARE(w.log_lines().size(), 4);
        QCOMPARE(w.commands().size(), sent);
    }

    void second_connect_during_the_first_waits_and_opens_nothing() {
        WindowHarness w;
        QVERIFY(w.choose_port(0));
        // The test does not wait between the two clicks, so the second comes before the first
        // attempt has reported its result.
        w.click("Connect");
        w.click("Connect");
        QTRY_COMPARE(w.last_log(), QString("Device Already Connected!"));
        QCOMPARE(w.log_lines(), (QStringList{"Please Choose the Serial Port", "Connecting ...", "Connecting ...",
                                             "Device Connected!", "Device Already Connected!"}));
        const auto sent = w.commands();
        // z00 begins a connection, so a single one shows that the second click opened nothing.
        QCOMPARE(std::count(sent.begin(), sent.end(), "z00"), 1);
        QCOMPARE(w.sim.overlapping_exchanges(), 0);
    }

    // The angles are emptied and the types unlocked because they belonged to the connection that
    // has ended.
    void disconnect_stores_positions_and_resets_the_window() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        w.click("Disconnect");
        QTRY_COMPARE(w.gui->connect_flag(), 0);
        QCOMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
        QCOMPARE(w.commands().back(), std::string("e00"));
        for (int k = 1; k <= 3; ++k) {
            QCOMPARE(w.label(QString("Angle%1_value").arg(k))->text(), QString());
            QVERIFY(w.combo(QString("Type%1_value").arg(k))->isEnabled());
        }
        QCOMPARE(w.gui->Serial_Choose->currentText(), QString());
        // The box is refilled with the ports found, so the count is polled and not read at once.
        QTRY_COMPARE(w.gui->Serial_Choose->count(), 1);
        // The port is free again: a new connection opens it.
        QVERIFY(w.connect_window());
    }

    void disconnect_while_disconnected_keeps_the_log() {
        WindowHarness w;
        w.click("Disconnect");
        QCOMPARE(w.log_lines(), (QStringList{"Please Choose the Serial Port", "Device Already Disconnected!"}));
        QVERIFY(w.commands().empty());
    }

    // The fault spoils the answer to the store. The connection stays up and the types stay locked,
    // so the second Disconnect can store again; it succeeds with no reset of the fault in between.
    void failed_save_keeps_the_connection_for_another_try() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        w.sim.inject(Fault::NonAsciiByte);
        w.click("Disconnect");
        QTRY_VERIFY(w.last_log().startsWith("Communication Error: "));
        QCOMPARE(w.gui->connect_flag(), 1);
        QVERIFY(!w.combo("Type1_value")->isEnabled());
        w.click("Disconnect");
        QTRY_COMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
        QCOMPARE(w.gui->connect_flag(), 0);
    }

    // A store the controller left unanswered: the next Disconnect takes its
    // late END as its answer, or else sends the store again.
    void a_later_disconnect_stores_after_an_unanswered_store_data() {
        QTest::addColumn<bool>("late_end");  // the first store's END comes after its bound
        // What the second Disconnect is expected to send: one e00 if the store must be repeated,
        // nothing if the late END already settles it.
        QTest::addColumn<std::vector<std::string>>("sent");
        QTest::newRow("no END ever came") << false << std::vector<std::string>{"e00"};
        QTest::newRow("its END came late") << true << std::vector<std::string>{};
    }
    void a_later_disconnect_stores_after_an_unanswered_store() {
        QFETCH(bool, late_end);
        QFETCH(std::vector<std::string>, sent);
        WindowHarness w;  // replies are due within 1 s
        QVERIFY(w.connect_window());
        w.sim.set_steps(0, 3148);
        if (late_end) {
            kvtrn5::sim::FaultParams late;
            // Replies are due within 1 s, so at 1.5 s the first Disconnect has already failed when
            // the END arrives.
            late.delay = std::chrono::milliseconds{1500};
            w.sim.inject(Fault::LateReply, late);
        } else {
            w.sim.inject(Fault::Silent);
        }
        w.click("Disconnect");
        QTRY_VERIFY_WITH_TIMEOUT(w.last_log().startsWith("Communication Error: "), 10000);
        QVERIFY2(w.last_log().contains("did not answer \"e00\""), qPrintable(w.last_log()));
        QCOMPARE(w.gui->connect_flag(), 1);
        if (late_end) {
            // The END has gone out on the line before the second click.
            QTRY_VERIFY_WITH_TIMEOUT(w.sim.transcript().back().dir == kvtrn5::sim::TranscriptEntry::Dir::Sent, 10000);
            // The controller did store the positions although the window reported an error; just
            // its answer was late.
            QCOMPARE(w.sim.eeprom()[0], 3148LL);
        } else {
            // Silence lasts until it is cleared; without this the second store would go unanswered
            // too.
            w.sim.inject(Fault::None);
        }
        // Counted after the first attempt, so its e00 is left out of the comparison.
        const auto before = w.commands().size();
        w.click("Disconnect");
        QTRY_COMPARE(w.log_lines(), QStringList{"Device Disconnect!"});
        QCOMPARE(w.gui->connect_flag(), 0);
        QCOMPARE(w.commands_since(before), sent);
        QCOMPARE(w.sim.eeprom()[0], 3148LL);
    }

    void an_adapter_shows_by_its_stable_name_with_what_it_is_and_connects() {
        QTemporaryDir dir;
        const std::filesystem::path root = dir.path().toStdString();
        const kvtrn5::PortFolders folders{root / "serial" / "by-id", root / "sys"};
        kvtrn5::WindowOptions options;
        // Lists ports from folders inside the temporary directory, so the adapters of the machine
        // running the test have no influence.
        options.port_source = [folders] { return kvtrn5::usb_ports(folders); };
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        // The machine's ports are scanned once the window has started.
        const kvtrn5::test::FakeAdapter adapter(root, w.sim.port_path(), "KV-TRN5_interface", "KV0001");
        const QString name = QString::fromStdString(adapter.link.string());
        QComboBox* ports = w.combo("Serial_Choose");
        // The adapter was added after the window was built, so its entry appears with a later scan
        // and has to be waited for.
        QTRY_VERIFY(ports->findText(name) >= 0);
        const QString hint = ports->itemData(ports->findText(name), Qt::ToolTipRole).toString();
        QCOMPARE(
            hint,
            QString("KV-TRN5_interface, serial number KV0001; now %1").arg(QString::fromStdString(w.sim.port_path())));
        QCOMPARE(ports->currentIndex(), -1);  // offered, not chosen
        ports->setCurrentIndex(ports->findText(name));
        QVERIFY2(ports->toolTip().contains(name + "\n" + hint), qPrintable(ports->toolTip()));
        w.click("Connect");
        QTRY_COMPARE(w.last_log(), QString("Device Connected!"));
        // The status shows the stable name the user chose, not the device path behind it.
        QTRY_COMPARE(w.status_text(), QString("Connected to %1; pulse duration 100 (Median)").arg(name));
        QCOMPARE(w.commands().front(), std::string("z00"));
    }

    // With 0 the line is hung up without waiting for another command, so no failed exchange can
    // give the loss away.
    void unplugged_adapter_is_noticed_while_idle() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        const int lines = w.log_lines().size();
        w.sim.inject(Fault::HangUpAfterCommands, 0);
        // Nobody clicks: the window notices by itself.
        QTRY_COMPARE_WITH_TIMEOUT(w.gui->connect_flag(), 0, 3000);
        const QStringList logged = w.log_lines().mid(lines);
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged[0].startsWith("Communication Error: ") && logged[0].contains("hung up") &&
                     logged[0].endsWith("disconnected, positions not stored in EEPROM"),
                 qPrintable(logged[0]));
        QVERIFY(w.combo("Type1_value")->isEnabled());
        // The same reset as after a Disconnect, except that the chosen port is kept.
        for (int k = 1; k <= 3; ++k) QCOMPARE(w.label(QString("Angle%1_value").arg(k))->text(), QString());
        // The port stays chosen, for Connect once the adapter is back.
        QCOMPARE(w.gui->Serial_Choose->currentText(), QString::fromStdString(w.sim.port_path()));
        // The window must treat itself as disconnected and refuse the Save, not try the dead line.
        w.click("Save");
        QCOMPARE(w.last_log(), QString("No Device Connect!"));
    }

    void silent_controller_ends_the_attempt() {
        WindowHarness w;
        w.sim.inject(Fault::Silent);
        QVERIFY(w.choose_port(0));
        w.click("Connect");
        // The long limit leaves room for the attempt to run into its own time limits before it
        // gives up.
        QTRY_COMPARE_WITH_TIMEOUT(w.last_log(), QString("Controller Not Responding!"), 15000);
        QCOMPARE(w.gui->connect_flag(), 0);
        QVERIFY(w.combo("Type1_value")->isEnabled());
        w.click("Save");
        QCOMPARE(w.last_log(), QString("No Device Connect!"));
    }

    void unreadable_reply_at_connect_is_reported() {
        WindowHarness w;
        w.sim.inject(Fault::PositionWithoutNumber);
        QVERIFY(w.choose_port(0));
        w.click("Connect");
        QTRY_VERIFY(w.last_log().startsWith("Communication Error: "));
        // b10 is the first position read, so the fault strikes after z00 was answered, with the
        // connection half built.
        QVERIFY(w.last_log().contains("b10"));
        QCOMPARE(w.gui->connect_flag(), 0);
        // The half-built connection stored the positions and let the port go.
        QTRY_COMPARE(w.commands().back(), std::string("e00"));
        QVERIFY(w.connect_window());
    }

    void save_clicked_during_a_move_runs_after_it() {
        WindowHarness w;
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        w.sim.set_speedup(0.01);  // the move lasts until the test lets it go
        // A step of a TS-HLQ is about 0.0095285 degrees, so 90 degrees are 9445.3 steps, sent as
        // a19445: channel 1, 9445 steps.
        w.type("Move1_value", "90");
        w.click("Move1_run");
        // Waits until the move is on the line, so that Save and Disconnect really queue up behind
        // it.
        QTRY_COMPARE(w.commands_since(before).size(), std::size_t{1});
        w.click("Save");
        w.click("Disconnect");
        // The window answers while the move runs: the log shows the start and
        // the entries take typing.
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        w.type("Position2_value", "45");
        QCOMPARE(w.entry("Position2_value")->text(), QString("45"));
        QCOMPARE(w.gui->connect_flag(), 1);
        w.sim.set_speedup(1e6);
        QTRY_COMPARE(w.gui->connect_flag(), 0);
        const auto sent = w.commands_since(before);
        // One e00 comes from Save and one from Disconnect; the two are not merged. Both follow
        // b10, the position read that completes the move.
        QCOMPARE(sent, (std::vector<std::string>{"a19445", "b10", "e00", "e00"}));
        QCOMPARE(w.sim.overlapping_exchanges(), 0);
    }

    void closing_during_a_move_saves_after_it() {
        WindowHarness w;
        w.root.show();
        QVERIFY(w.connect_window());
        const auto before = w.commands().size();
        w.sim.set_speedup(0.01);
        w.click("Move1_run");
        // The move must have been sent before the close, or the test would not show a close that
        // has to wait.
        QTRY_COMPARE(w.commands_since(before).size(), std::size_t{1});
        w.root.close();
        // close() has returned but the window stays up, since the move and the store are still to
        // come.
        QVERIFY(w.root.isVisible());
        w.sim.set_speedup(1e6);
        QTRY_VERIFY(!w.root.isVisible());
        // Nobody clicked Save here, so the single e00 is the store that closing makes by itself.
        QCOMPARE(w.commands_since(before), (std::vector<std::string>{"a13148", "b10", "e00"}));
        QCOMPARE(w.sim.overlapping_exchanges(), 0);
    }
};

QTEST_MAIN(WindowConnectTest)
#include "window_connect_test.moc"
