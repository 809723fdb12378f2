// kvtrn5 as its command line starts it: the chosen port and types, and the
// journal of what the log showed, with times, kept past Disconnect.
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <optional>
#include <sstream>

#include "desk_program.h"
#include "fake_adapter.h"
#include "programs.h"
#include "sequence_runner.h"
#include "window_harness.h"

namespace {

using kvtrn5::DeskProgram;
using kvtrn5::ProgramOptions;

// The program started with `args` on a simulated controller, the system
// listing only a USB adapter the simulator is not on.
struct Started {
    // The simulator is made in the initialiser list, because with_port needs its port before the
    // options can be parsed. The body then builds the window options and starts the program last.
    explicit Started(const std::vector<std::string>& args, kvtrn5::JournalOptions journal = {})
        : sim(kvtrn5::test::fast_simulator()) {
        kvtrn5::WindowOptions window;
        window.port_source = [] { return std::vector<std::string>{"/dev/ttyUSB0"}; };
        window.make_motor = kvtrn5::test::quick_motor_factory();
        const ProgramOptions options = kvtrn5::parse_program_options(kvtrn5::window_program(), with_port(args));
        program.emplace(options, std::move(window), std::move(journal));
    }

    // "SIM" in the arguments stands for the simulator's port.
    std::vector<std::string> with_port(std::vector<std::string> args) const {
        // The match is on a whole argument, so a path that merely contains "SIM" is passed on
        // unchanged.
        for (std::string& arg : args) {
            if (arg == "SIM") arg = sim.port_path();
        }
        return args;
    }

    kvtrn5::MyGUI& gui() { return program->gui(); }
    QStringList log() { return gui().log->toPlainText().split('\n', Qt::SkipEmptyParts); }
    // On an empty log the index is -1, for which value() gives an empty string, so a QTRY check
    // can poll this before anything has been logged.
    QString last_log() { return log().value(log().size() - 1); }
    // The button is looked up by its object name and used at once, so the name must belong to a
    // button that exists under the root.
    void click(const char* name) { program->root().findChild<QPushButton*>(name)->click(); }

    // Declared before the program so that it is destroyed after it: closing the window still sends
    // a command, and the controller must be there to take it.
    kvtrn5::sim::ControllerSim sim;
    // Optional because it can be built only in the constructor's body, once the arguments hold the
    // real port.
    std::optional<DeskProgram> program;
};

struct JournalLine {
    QDateTime time;
    QString text;
};

// A file that cannot be opened reads as no lines. One malformed line replaces the whole result
// with a single entry that quotes it, so a later comparison fails with the culprit in its message.
std::vector<JournalLine> read_journal(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    // Date, time to the millisecond, one space, then the text, which may be empty.
    static const QRegularExpression shape(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*)$)");
    std::vector<JournalLine> lines;
    for (const QString& line : QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts)) {
        const auto match = shape.match(line);
        if (!match.hasMatch()) return {{QDateTime(), "malformed: " + line}};
        lines.push_back({QDateTime::fromString(match.captured(1), "yyyy-MM-dd HH:mm:ss.zzz"), match.captured(2)});
    }
    return lines;
}

QStringList texts(const std::vector<JournalLine>& lines, bool traces) {
    QStringList list;
    for (const JournalLine& line : lines) {
        // The two booleans are compared, so `traces` true keeps the lines with the prefix and
        // false keeps those without it, in file order either way.
        if (traces == line.text.startsWith("[trace] ")) list << line.text;
    }
    return list;
}

// Sets an environment variable for the test's span.
class ScopedEnv {
public:
    // The old value is read in the initialiser list, before qputenv overwrites it. The name is
    // kept as a pointer, so it must outlive the object, as a string literal does.
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            // qgetenv gives an empty array for an unset variable as well as for an empty one, so
            // had_ tells them apart and an unset variable is unset again.
            qunsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

}  // namespace

// QTest runs each private slot as a test, and each starts its own program on its own simulator.
// Tests that read the journal first let Started go out of scope, so the file also holds what
// closing writes.
class WindowProgramTest : public QObject {
    Q_OBJECT

private slots:
    // A remote client sees the sequence the window edits, and the window the
    // one the client sets: one runner for both.
    void the_remote_control_shares_the_window_s_sequence() {
        // Port 0 lets the system pick a free port, which is then asked of remote(), so parallel
        // test runs do not collide.
        Started s({"--no-journal", "--remote-listen", "127.0.0.1:0"});
        QVERIFY(s.program->remote());
        kvtrn5::sequence::Sequence three;
        three.points.resize(3, kvtrn5::sequence::SequencePoint{{1.0, std::nullopt, std::nullopt}, std::nullopt, 0.0});
        QVERIFY(s.gui().sequence_runner().set_sequence(three));
        QTcpSocket client;
        client.connectToHost("127.0.0.1", s.program->remote()->port());
        QVERIFY(client.waitForConnected(5000));
        client.write("SEQ:COUN?\n");
        // The wait runs the event loop and asks for a complete line, so a reply that arrives in
        // pieces is not read too early.
        QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine(), 5000);
        QCOMPARE(client.readLine().trimmed(), QByteArray("3"));
        client.write("SEQ:CLE\n");
        // No reply is read for this command. The effect is polled for in the runner itself.
        QTRY_VERIFY(s.gui().sequence_runner().sequence().points.empty());
    }

    void port_and_types_from_the_command_line() {
        Started p({"--port", "SIM", "--types", "TS-HLQ,TS-HLQ,rbx-onk", "--no-journal"});
        QCOMPARE(p.program->journal(), nullptr);
        QComboBox* ports = p.gui().Serial_Choose;
        QCOMPARE(ports->currentText(), QString::fromStdString(p.sim.port_path()));
        // One entry is the listed USB adapter, the other the port named on the command line, which
        // the system's list lacks.
        QTRY_COMPARE(ports->count(), 2);
        QCOMPARE(p.gui().motor_frame(2).Type_value->currentText(), QString("RBX-ONK"));
        // Set before Connect, so the window must read the position and convert it with the third
        // type given. The field shows two decimals, hence 29.99.
        p.sim.set_steps(2, 2012);  // RBX-ONK: 29.988 degrees
        p.click("Connect");
        QTRY_COMPARE(p.last_log(), QString("Device Connected!"));
        QCOMPARE(p.gui().motor_frame(2).Angle_value->text(), QString("29.99"));
    }

    void a_port_given_by_its_stable_name_connects() {
        QTemporaryDir dir;
        const std::filesystem::path root = dir.path().toStdString();
        const std::string link = (root / "serial/by-id/usb-KAVRO_KV-TRN5_KV0001-if00-port0").string();
        Started p({"--port", link, "--no-journal"});
        // Set up after the program has started: the name given on the command line has to stay
        // chosen until Connect uses it.
        const kvtrn5::test::FakeAdapter adapter(root, p.sim.port_path(), "KV-TRN5", "KV0001");
        QCOMPARE(adapter.link.string(), link);
        QCOMPARE(p.gui().Serial_Choose->currentText(), QString::fromStdString(link));
        p.click("Connect");
        QTRY_COMPARE(p.last_log(), QString("Device Connected!"));
        // The session keeps the stable name it was given, not the simulator's path behind it.
        QCOMPARE(p.gui().session().port(), link);
    }

    void the_journal_keeps_why_a_port_did_not_open() {
        QTemporaryDir folder;
        const QString file = folder.filePath("desk.log");
        {
            Started p({"--port", "/dev/kvtrn5-unplugged", "--journal", file.toStdString()});
            p.click("Connect");
            QTRY_VERIFY(p.last_log().startsWith("Cannot open serial port"));
        }
        const QStringList lines = texts(read_journal(file), false);
        // The first line, the prompt to choose a port, is skipped. mid() and value() accept a list
        // that is too short, so missing lines fail the test instead of crashing it.
        QCOMPARE(lines.mid(1, 2), (QStringList{"Connecting ...", "Serial Port Not Found!"}));
        QVERIFY2(lines.value(3).startsWith("Cannot open serial port \"/dev/kvtrn5-unplugged\": No such file"),
                 qPrintable(lines.join('\n')));
    }

    void journal_keeps_the_log_past_disconnect_with_times_in_order() {
        QTemporaryDir folder;
        const QString file = folder.filePath("desk.log");
        // One millisecond of slack, so that an entry stamped in the same millisecond as the start
        // still counts as not earlier.
        const QDateTime started = QDateTime::currentDateTime().addMSecs(-1);
        {
            Started p({"--port", "SIM", "--journal", file.toStdString()});
            p.click("Connect");
            QTRY_COMPARE(p.last_log(), QString("Device Connected!"));
            p.click("Move1_run");
            QTRY_COMPARE(p.last_log(), QString("Finished!"));
            p.click("Disconnect");
            // Disconnect clears the window's log down to this one line, while the journal below
            // must still hold all six.
            QTRY_COMPARE(p.log(), QStringList{"Device Disconnect!"});
        }
        const auto lines = read_journal(file);
        QCOMPARE(texts(lines, false),
                 (QStringList{"Please Choose the Serial Port", "Connecting ...", "Device Connected!", "Running......",
                              "Finished!", "Device Disconnect!"}));
        // Each time must be no earlier than the one before. With the start as the first bound and
        // the present as the last, every entry is held within the test's span.
        QDateTime previous = started;
        for (const JournalLine& line : lines) {
            QVERIFY2(line.time >= previous, qPrintable(line.text));
            previous = line.time;
        }
        QVERIFY(previous <= QDateTime::currentDateTime());
        QVERIFY(texts(lines, true).isEmpty());
    }

    void trace_puts_every_exchange_in_the_journal() {
        QTemporaryDir folder;
        const QString file = folder.filePath("trace.log");
        std::vector<std::string> commands;
        {
            Started p({"--port", "SIM", "--journal", file.toStdString(), "--trace"});
            p.click("Connect");
            QTRY_COMPARE(p.last_log(), QString("Device Connected!"));
            // Copied while the simulator lives, so the command sent on closing is not in it yet
            // and is added by hand below.
            commands = p.sim.commands();
        }
        commands.push_back("e00");  // the window's closing stores the positions
        const QStringList traces = texts(read_journal(file), true);
        // Checked before the loop, which indexes both lists with the same i. A failed QCOMPARE
        // returns from the test.
        QCOMPARE(traces.size(), static_cast<qsizetype>(commands.size()));
        for (std::size_t i = 0; i < commands.size(); ++i) {
            QVERIFY2(traces[i].startsWith(QString::fromStdString("[trace] " + commands[i] + " -> ")),
                     qPrintable(traces[i]));
            QVERIFY2(traces[i].contains(QRegularExpression(R"(\d+ ms\)$)")), qPrintable(traces[i]));
        }
        // The greeting went before the window said it was connected.
        const QStringList all = [&] {
            QStringList list;
            for (const JournalLine& line : read_journal(file)) list << line.text;
            return list;
        }();
        // A missing "Device Connected!" gives index -1, which fails the comparison too.
        QVERIFY(all.indexOf(traces.front()) < all.indexOf("Device Connected!"));
    }

    void a_failed_exchange_is_traced_with_why_before_the_log_says_so() {
        QTemporaryDir folder;
        const QString file = folder.filePath("fault.log");
        {
            Started p({"--port", "SIM", "--journal", file.toStdString(), "--trace"});
            p.click("Connect");
            QTRY_COMPARE(p.last_log(), QString("Device Connected!"));
            // Injected after the connection is made, so that the fault falls on an exchange of the
            // move and not on the greeting.
            p.sim.inject(kvtrn5::sim::Fault::NonAsciiByte);
            p.click("Move1_run");
            QTRY_VERIFY(p.last_log().startsWith("Communication Error: "));
        }
        QStringList all;
        for (const JournalLine& line : read_journal(file)) all << line.text;
        const auto failed = std::find_if(all.begin(), all.end(), [](const QString& line) {
            return line.startsWith("[trace] ") && line.contains("; failed: ");
        });
        QVERIFY2(failed != all.end(), qPrintable(all.join('\n')));
        const auto said = std::find_if(all.begin(), all.end(),
                                       [](const QString& line) { return line.startsWith("Communication Error: "); });
        QVERIFY(said != all.end());
        // Both iterators point into the same list, so this compares places in the journal: the
        // trace with the reason comes first.
        QVERIFY(failed < said);
    }

    void journal_by_default_is_a_file_a_day_in_the_state_folder() {
        QTemporaryDir state;
        const ScopedEnv env("XDG_STATE_HOME", state.path().toLocal8Bit());
        const auto today = std::chrono::system_clock::now();
        { Started p({}); }
        const QString file = state.filePath(QString("kvtrn5/") +
                                            QString::fromStdString(kvtrn5::daily_journal_name(today)));
        QCOMPARE(texts(read_journal(file), false), QStringList{"Please Choose the Serial Port"});
    }

    void no_journal_writes_nothing() {
        QTemporaryDir state;
        const ScopedEnv env("XDG_STATE_HOME", state.path().toLocal8Bit());
        { Started p({"--no-journal"}); }
        // Not even the folder may be made, which is a stronger check than finding no journal file
        // in it.
        QVERIFY(!QFile::exists(state.filePath("kvtrn5")));
    }

    void unwritable_journal_is_said_once_and_the_window_goes_on() {
        if (!QFile::exists("/dev/full")) QSKIP("no /dev/full");
        // Declared before the program, which holds a pointer to it and so must be gone first.
        std::ostringstream err;
        kvtrn5::JournalOptions journal;
        journal.err = &err;
        Started p({"--port", "SIM", "--journal", "/dev/full"}, std::move(journal));
        p.click("Connect");
        QTRY_COMPARE(p.last_log(), QString("Device Connected!"));
        p.click("Move1_run");
        QTRY_COMPARE(p.last_log(), QString("Finished!"));
        // The run goes on as usual, and the complaint about the journal does not appear in the
        // window's log.
        QCOMPARE(p.log(), (QStringList{"Please Choose the Serial Port", "Connecting ...", "Device Connected!",
                                       "Running......", "Finished!"}));
        // Comparing the whole stream shows the message came once, although five log lines were to
        // be journalled.
        QCOMPARE(QString::fromStdString(err.str()),
                 QString("kvtrn5: cannot write the journal /dev/full: it is a device, and the journal is written "
                         "only to a regular file; going on without it until it can be written again\n"));
    }
};

QTEST_MAIN(WindowProgramTest)
#include "window_program_test.moc"
