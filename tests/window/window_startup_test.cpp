// The window as the operator first sees it, the port list, and the log.
#include <QDir>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include "port_list.h"
#include "window_harness.h"

using kvtrn5::test::WindowHarness;

// Checks the window from outside through a fresh WindowHarness in each test that needs one, so no
// window state passes from one slot to the next. The tests go from the untouched window (texts,
// layout, icon, captions) to the rule that picks USB ports, a connection attempt with no port, and
// the log. Qt Test runs each private slot as a test, except that usb_port_rule_data only supplies
// the rows for usb_port_rule. The working directory is the one thing shared by the whole process,
// and the icon test puts it back.
class WindowStartupTest : public QObject {
    Q_OBJECT

private slots:
    void starts_disconnected_with_one_log_line() {
        WindowHarness w;
        QCOMPARE(w.root.windowTitle(), QString("KV-TRN5"));
        QCOMPARE(w.log_lines(), QStringList{"Please Choose the Serial Port"});
        QCOMPARE(w.gui->connect_flag(), 0);
        QVERIFY(w.gui->log->isReadOnly());
        QCOMPARE(w.gui->Serial_Choose->currentText(), QString());
        // The port list may fill only once the event loop runs, hence the retrying compare. One
        // port is then listed, though the line above found none selected.
        QTRY_COMPARE(w.gui->Serial_Choose->count(), 1);
        QCOMPARE(w.label("SpeedValue")->text(), QString("100"));
        QCOMPARE(w.combo("SpeedLevel")->currentText(), QString("Median"));
        for (int k = 1; k <= 3; ++k) {
            QCOMPARE(w.label(QString("Angle%1_value").arg(k))->text(), QString("0"));
            QCOMPARE(w.entry(QString("Position%1_value").arg(k))->text(), QString("0"));
            QCOMPARE(w.entry(QString("Move%1_value").arg(k))->text(), QString("30"));
            QComboBox* type = w.combo(QString("Type%1_value").arg(k));
            QCOMPARE(type->currentText(), QString("TS-HLQ"));
            QCOMPARE(type->count(), 2);
            QCOMPARE(type->itemText(1), QString("RBX-ONK"));
            QVERIFY(type->isEnabled());
        }
        // Six buttons for each of three motors: Position, Move, Reset, Forward, Backward and Stop.
        // They are enabled even before a connection.
        QCOMPARE(w.enabled_motor_buttons().size(), 18);
        // Building the window must send nothing to the controller.
        QVERIFY(w.sim.commands().empty());
    }

    void frames_carry_their_captions_and_places() {
        WindowHarness w;
        const struct {
            const char* name;
            const char* caption;
        } frames[] = {{"frame", "Connect"}, {"frame1", "Motor1"}, {"frame2", "Motor2"},
                      {"frame3", "Motor3"}, {"frame4", "Speed"},  {"frame5", "Save_Clear"}};
        for (const auto& f : frames) {
            auto* box = w.root.findChild<QGroupBox*>(f.name);
            QVERIFY2(box != nullptr, f.name);
            QCOMPARE(box->title(), QString(f.caption));
        }
        w.root.show();
        // Positions mean something only after the layout has run, so the test waits until the
        // window is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&w.root));
        // Motor frames side by side, Speed and Save_Clear below them, the log at the foot.
        auto top = [&](const char* name) { return w.root.findChild<QWidget*>(name)->mapTo(&w.root, QPoint()).y(); };
        // Mapping to the root puts all frames in one coordinate system, whichever parent widget
        // holds them.
        auto left = [&](const char* name) { return w.root.findChild<QWidget*>(name)->mapTo(&w.root, QPoint()).x(); };
        QCOMPARE(top("frame1"), top("frame2"));
        QCOMPARE(top("frame2"), top("frame3"));
        QVERIFY(left("frame1") < left("frame2") && left("frame2") < left("frame3"));
        QVERIFY(top("frame") < top("frame1"));
        QVERIFY(top("frame1") < top("frame4"));
        QCOMPARE(top("frame4"), top("frame5"));
        QVERIFY(top("frame5") < top("log"));
        // The window keeps its size.
        QCOMPARE(w.root.minimumSize(), w.root.maximumSize());
    }

    void icon_comes_from_the_working_directory() {
        // The current directory belongs to the whole process, so it is remembered here and
        // restored at the end for the tests that follow.
        const QString start = QDir::currentPath();
        QVERIFY(QDir::setCurrent(KVTRN5_ICON_DIR));
        {
            WindowHarness w;
            QVERIFY(!w.root.windowIcon().isNull());
        }
        QTemporaryDir elsewhere;
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        {
            WindowHarness w;  // no icon file here: the window still comes up
            // A QIcon made from a missing file need not be null, so the test asks whether it has
            // any sizes to draw.
            QVERIFY(w.root.windowIcon().availableSizes().isEmpty());
            QCOMPARE(w.log_lines(), QStringList{"Please Choose the Serial Port"});
        }
        // Leaves the temporary directory before its destructor removes it; some platforms refuse
        // to delete a current directory.
        QVERIFY(QDir::setCurrent(start));
    }

    void buttons_have_their_captions() {
        WindowHarness w;
        const struct {
            const char* name;
            const char* caption;
        } buttons[] = {
            {"Connect", "Connect"},  {"Disconnect", "Disconnect"}, {"SpeedSet", "SetSpeed"},  {"Clear", "Clear_all"},
            {"Save", "Save_all"},    {"Position2_run", "Pos_run"}, {"Move2_run", "Move_run"}, {"Reset2", "Reset"},
            {"Forward2", "Forward"}, {"Backward2", "Backward"},    {"Stop2", "Stop"}};
        for (const auto& b : buttons) {
            // Stops with the button's name in the message before the next line would use a null
            // pointer.
            QVERIFY2(w.button(b.name) != nullptr, b.name);
            QCOMPARE(w.button(b.name)->text(), QString(b.caption));
        }
    }

    void usb_port_rule_data() {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("offered");  // empty: left out
        QTest::newRow("windows usb") << "COM5 - USB Serial Port"
                                     << "COM5";
        QTest::newRow("windows builtin") << "COM1 - Communications Port"
                                         << "";
        QTest::newRow("linux adapter") << "/dev/ttyUSB0 - USB Serial: FT232R USB UART"
                                       << "/dev/ttyUSB0";
        QTest::newRow("lower case u") << "/dev/ttyACM0 - usb modem"
                                      << "/dev/ttyACM0";
        // The split falls at the last separator, so a port name may itself contain " - ": "a - b -
        // USB x" gives "a - b".
        QTest::newRow("last dash wins") << "a - b - USB x"
                                        << "a - b";
        // A description that does not begin with u or U after the dash is left out, as both
        // "Bluetooth" and "link" show.
        QTest::newRow("dash not before u") << "COM3 - Bluetooth - link"
                                           << "";
        QTest::newRow("no separator") << "/dev/ttyS0"
                                      << "";
    }
    void usb_port_rule() {
        QFETCH(QString, display);
        QFETCH(QString, offered);
        const auto name = kvtrn5::usb_port_name(display.toStdString());
        // An empty expected value stands for no result at all: the "COM1" row needs has_value() to
        // be false, and the next compare is then skipped.
        QCOMPARE(name.has_value(), !offered.isEmpty());
        if (name) QCOMPARE(QString::fromStdString(*name), offered);
    }

    void no_port_offered_means_connect_fails() {
        kvtrn5::WindowOptions options;
        // Replaces the source of port names with an empty list, so the outcome does not depend on
        // the machine running the test.
        options.port_source = [] { return std::vector<std::string>{}; };
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        QCOMPARE(w.gui->Serial_Choose->count(), 0);
        // With nothing to select, the attempt goes ahead with an empty name, which is why the
        // expected message quotes "".
        w.click("Connect");
        // The reason and the remedy follow on a line of their own.
        QTRY_COMPARE(w.log_lines(),
                     (QStringList{"Please Choose the Serial Port", "Connecting ...", "Serial Port Not Found!",
                                  "Cannot open serial port \"\": no port chosen; choose the controller's port in "
                                  "Serial Port"}));
        QCOMPARE(w.gui->connect_flag(), 0);
    }

    void log_appends_and_scrolls_to_the_end() {
        WindowHarness w;
        w.root.show();
        // Forty lines are enough to overflow the view, which the check on the bar's maximum
        // confirms; without a scroll range, the position checks would prove nothing.
        for (int i = 0; i < 40; ++i) w.gui->log_str(QString("line %1").arg(i));
        QScrollBar* bar = w.gui->log->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // Moves away from the end first, so that the last position check can pass only if log_str
        // scrolls again.
        bar->setValue(0);
        const int lines = w.log_lines().size();
        // An empty text adds no line to the log but still brings its end into view.
        w.gui->log_str("");
        QCOMPARE(w.log_lines().size(), lines);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(w.gui->log->isReadOnly());
    }
};

QTEST_MAIN(WindowStartupTest)
#include "window_startup_test.moc"
