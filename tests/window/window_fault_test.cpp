// What the operator sees when the line or the controller misbehaves: one clear
// log line, a window that is usable again, and exchanges that stay apart.
#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QProcess>
#include <QSerialPort>
#include <QTest>
#include <iostream>
#include <optional>
#include <sstream>

#include "files_as_user.h"
#include "scripted_port.h"
#include "window_harness.h"

using kvtrn5::sim::Fault;
using kvtrn5::test::StandardErrorCapture;
using kvtrn5::test::WindowHarness;

Q_DECLARE_METATYPE(Fault)

namespace {

// Another program that holds a serial port open, as a terminal program would.
// It is this test executable started again with --hold-port.
class PortHolder {
public:
    explicit PortHolder(const std::string& port) {
        process_.start(QCoreApplication::applicationFilePath(), {"--hold-port", QString::fromStdString(port)});
        held_ = process_.waitForReadyRead(10000) && process_.readLine().trimmed() == "held";
    }
    ~PortHolder() {
        process_.closeWriteChannel();  // the holder lets go when its input ends
        if (!process_.waitForFinished(10000)) process_.kill();
    }
    bool held() const { return held_; }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
    bool held_ = false;
};

int hold_port(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QSerialPort serial;
    const char* port = argv[2];
    serial.setPortName(port);
    if (!serial.open(QIODevice::ReadWrite)) return 1;
    std::cout << "held" << std::endl;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

}  // namespace

class WindowFaultTest : public QObject {
    Q_OBJECT

private slots:
    void reply_fault_in_a_move_data() {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("reason");  // in the error line
        QTest::newRow("byte outside ASCII") << Fault::NonAsciiByte << "outside ASCII";
        QTest::newRow("position without a number") << Fault::PositionWithoutNumber << "not a whole number";
        QTest::newRow("position without a token") << Fault::NoToken << "carries no value";
        QTest::newRow("line split by a pause") << Fault::SplitReplyLine << "came in pieces";
        QTest::newRow("line noise around the position") << Fault::GarbageLines << "not a whole number";
    }
    void reply_fault_in_a_move() {
        QFETCH(Fault, fault);
        QFETCH(QString, reason);
        WindowHarness w;
        QVERIFY(w.connect_window());
        w.sim.inject(fault);
        const int lines = w.log_lines().size();
        w.click("Move1_run");
        QTRY_COMPARE_WITH_TIMEOUT(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons(), 10000);
        const QStringList logged = w.log_lines().mid(lines);
        QCOMPARE(logged.size(), 2);
        QCOMPARE(logged[0], QString("Running......"));
        QVERIFY2(logged[1].startsWith("Communication Error: ") && logged[1].contains(reason), qPrintable(logged[1]));
        QCOMPARE(w.gui->connect_flag(), 1);
        // The move was made although its report was lost: the position is read
        // again, so a Pos_run to where the channel stands does not move it.
        QCOMPARE(w.sim.steps(0), 3148);
        QTRY_COMPARE(w.label("Angle1_value")->text(), QString("29.996"));
        const auto before = w.commands().size();
        w.type("Position1_value", "30");
        w.click("Position1_run");
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QCOMPARE(w.commands_since(before), (std::vector<std::string>{"a10", "b10"}));
        QCOMPARE(w.sim.steps(0), 3148);
        QCOMPARE(w.sim.overlapping_exchanges(), 0);
    }

    void zeroing_whose_report_is_lost_still_shows_the_zeroed_positions() {
        WindowHarness w;
        w.sim.set_steps(0, 3148);
        w.sim.set_steps(2, -2000);
        QVERIFY(w.connect_window());
        QCOMPARE(w.label("Angle1_value")->text(), QString("30.0"));
        w.sim.inject(Fault::NonAsciiByte);
        w.click("Clear");
        QTRY_VERIFY(w.last_log().startsWith("Communication Error: "));
        // The controller did zero the counts; the window reads them again.
        QCOMPARE(w.sim.steps(0), 0);
        for (int k = 1; k <= 3; ++k) QTRY_COMPARE(w.label(QString("Angle%1_value").arg(k))->text(), QString("0.0"));
        const auto before = w.commands().size();
        w.type("Position1_value", "30");
        w.click("Position1_run");
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QCOMPARE(w.commands_since(before).front(), std::string("a13148"));
        QCOMPARE(w.sim.steps(0), 3148);
    }

    void adapter_unplugged_mid_move_then_plugged_in_again() {
        // Two ports on offer: the adapter as first plugged in, and as plugged in again.
        kvtrn5::sim::ControllerSim first(kvtrn5::test::fast_simulator());
        kvtrn5::sim::ControllerSim replugged(kvtrn5::test::fast_simulator());
        kvtrn5::WindowOptions options;
        options.port_source = [&] { return std::vector<std::string>{first.port_path(), replugged.port_path()}; };
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));

        QVERIFY(w.choose_port(0));
        w.click("Connect");
        QTRY_COMPARE(w.last_log(), QString("Device Connected!"));
        first.set_speedup(0.01);
        const auto sent = first.commands().size();
        w.click("Move1_run");
        QTRY_COMPARE(first.commands().size(), sent + 1);
        first.inject(Fault::HangUpAfterCommands, 0);
        QTRY_COMPARE(w.gui->connect_flag(), 0);
        QCOMPARE(w.log_lines().filter("Communication Error: ").size(), 1);
        QVERIFY2(w.last_log().contains("hung up") && w.last_log().endsWith("positions not stored in EEPROM"),
                 qPrintable(w.last_log()));
        QCOMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QVERIFY(w.combo("Type1_value")->isEnabled());

        QVERIFY(w.choose_port(1));
        w.click("Connect");
        QTRY_COMPARE(w.last_log(), QString("Device Connected!"));
        w.click("Move1_run");
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QCOMPARE(replugged.steps(0), 3148);
        QCOMPARE(replugged.overlapping_exchanges(), 0);
    }

    // Why the port would not open and what to do, in the log after "Serial
    // Port Not Found!" and on the status bar, for the three reasons a lab
    // meets on its first day.
    void a_port_that_will_not_open_says_why_and_what_to_do_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("said");
        QTest::newRow("not allowed") << "not allowed"
                                     << QStringList{"Permission denied", "dialout",
                                                    "\"sudo adduser $USER dialout\", then log out and in again"};
        QTest::newRow("held by another program")
            << "held" << QStringList{"it is in use by another program", "(window_fault_test)", "close that program"};
        QTest::newRow("not there") << "missing"
                                   << QStringList{"No such file or directory", "the adapter is unplugged",
                                                  "plug it in, then choose the port again"};
    }
    void a_port_that_will_not_open_says_why_and_what_to_do() {
        QFETCH(QString, reason);
        QFETCH(QStringList, said);
        kvtrn5::WindowOptions options;
        if (reason == "not allowed") {
            // Opened as a user outside the group that owns serial ports would
            // (tests run as root, who opens anything).
            options.make_motor = [quick = kvtrn5::test::quick_motor_factory()](const std::string& port,
                                                                               const std::vector<std::string>& types,
                                                                               kvtrn5::MotorLink link) {
                kvtrn5::test::FilesAsUser user;
                return quick(port, types, std::move(link));
            };
        }
        if (reason == "missing") options.port = "/dev/kvtrn5-unplugged";
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        std::optional<PortHolder> holder;
        if (reason == "held") {
            holder.emplace(w.sim.port_path());
            QVERIFY(holder->held());
            said << QString("process %1 (window_fault_test)").arg(holder->pid());
        }
        if (reason == "not allowed") QVERIFY(::chmod(w.sim.port_path().c_str(), 0) == 0);
        if (reason != "missing") QVERIFY(w.choose_port(0));
        const QString port = w.gui->Serial_Choose->currentText();
        StandardErrorCapture err;
        w.click("Connect");
        QTRY_COMPARE(w.log_lines().size(), 4);
        QCOMPARE(w.log_lines().at(2), QString("Serial Port Not Found!"));
        const QString line = w.last_log();
        QVERIFY2(line.startsWith("Cannot open serial port \"" + port + "\": "), qPrintable(line));
        for (const QString& words : said) QVERIFY2(line.contains(words), qPrintable(line + " lacks " + words));
        QTRY_COMPARE(w.status_text(), "Not connected: " + line);
        QCOMPARE(w.gui->connect_flag(), 0);
        QVERIFY(w.commands().empty());
        // The same reason on standard error, for a program started from a terminal.
        QVERIFY2(err.text().find("cannot open serial port \"" + port.toStdString() + "\"") != std::string::npos,
                 err.text().c_str());
        // Choosing the port again leaves the reason behind.
        if (reason != "missing") {
            w.gui->Serial_Choose->setCurrentIndex(-1);
            QVERIFY(w.choose_port(0));
            QTRY_VERIFY(!w.status_text().contains("Cannot open"));
        }
    }

    void port_refused_by_the_system() {
        // A port the operator may not open (not in the dialout group): the
        // system's reason goes to standard error.
        auto script = std::make_shared<kvtrn5::test::Script>();
        script->fail_open();
        std::ostringstream out;
        kvtrn5::WindowOptions options;
        options.make_motor = kvtrn5::test::scripted_motor_factory(script, out);
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        StandardErrorCapture err;
        QVERIFY(w.choose_port(0));
        w.click("Connect");
        QTRY_COMPARE(w.last_log(), QString("Serial Port Not Found!"));
        QVERIFY2(err.text().find(w.sim.port_path()) != std::string::npos, err.text().c_str());
        QCOMPARE(script->writes().size(), std::size_t{0});
    }

    void silent_mid_move_controller_lets_the_window_close_on_a_second_try() {
        int hard_exits = 0;
        kvtrn5::WindowOptions options;
        options.hard_exit = [&hard_exits] { ++hard_exits; };
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        w.root.show();
        QVERIFY(w.connect_window());
        w.sim.inject(Fault::StallInMove);
        w.click("Move2_run");
        QTRY_VERIFY(w.sim.status().stalled);
        // The window still answers: typing, the log, other clicks queue.
        w.type("Position1_value", "12");
        w.click("Save");
        w.root.close();
        QVERIFY(w.root.isVisible());
        w.root.close();  // answered "Wait"
        QCOMPARE(hard_exits, 0);
        QVERIFY(w.root.isVisible());
        w.answers.push_back(true);
        w.root.close();
        QCOMPARE(hard_exits, 1);
        QCOMPARE(w.questions.size(), std::size_t{2});
        QCOMPARE(w.questions.back().no, QString("Wait"));
        w.sim.inject(Fault::HangUpAfterCommands, 0);  // lets the stalled move end so the harness can go
    }
};

int main(int argc, char* argv[]) {
    if (argc == 3 && std::string(argv[1]) == "--hold-port") return hold_port(argc, argv);
    QApplication app(argc, argv);
    WindowFaultTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_fault_test.moc"
