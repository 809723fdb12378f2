// What the operator sees of the drop-downs, the port list as adapters come
// and go, numbers too large to be angles, the log's place, and the window
// under a dark desktop palette.
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <future>
#include <sstream>

#include "window_harness.h"

using kvtrn5::test::WindowHarness;

namespace {

// These names stand in the same order as the list "shown" in drop_downs_choose_what_they_show,
// which is compared index by index: the port, the three types, the level. A name added here needs
// its expected text added there, or shown[i] runs past its end.
const QStringList kDropDowns{"Serial_Choose", "Type1_value", "Type2_value", "Type3_value", "SpeedLevel"};

// The texts come in list order, so a comparison checks the order as well as the contents. The list
// need not be open.
QStringList items(const QComboBox* box) {
    QStringList list;
    for (int i = 0; i < box->count(); ++i) list << box->itemText(i);
    return list;
}

// The operator clicks the drop-down open, reads it and closes it again.
void open_and_close(QComboBox* box) {
    // A check that fails in this helper marks the test as failed but, by default, returns from the
    // helper alone; the calling slot runs on to its next check.
    QTest::mouseClick(box, Qt::LeftButton);
    QTRY_VERIFY(box->view()->isVisible());
    box->hidePopup();
    QTRY_VERIFY(!box->view()->isVisible());
}

// Looks through the direct children that the widget shows to assistive technology. A widget
// without an accessible interface counts as having no text field.
bool has_text_field(QWidget* widget) {
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(widget);
    for (int i = 0; box != nullptr && i < box->childCount(); ++i) {
        if (box->child(i)->role() == QAccessible::EditableText) return true;
    }
    return false;
}

// WCAG contrast ratio of two colours: 1 (none) to 21 (black on white).
double contrast(const QColor& a, const QColor& b) {
    // The inner step undoes the sRGB gamma, so that the weights apply to linear light. The weights
    // add up to 1: white comes to 1, black to 0, and their ratio to 1.05 / 0.05 = 21.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

// Each test builds its own WindowHarness, so no window or simulator carries over to the next. A
// slot ending in _data fills the table for the slot of the same name without the ending, which
// then runs once per row.
class WindowDeskTest : public QObject {
    Q_OBJECT

private slots:
    // --- drop-downs -----------------------------------------------------
    void drop_downs_choose_what_they_show_data() {
        QTest::addColumn<int>("pulse");  // the controller's at connect; 0: not connected
        QTest::addColumn<bool>("disconnect");
        QTest::addColumn<QString>("level");
        QTest::addColumn<bool>("port_chosen");
        QTest::newRow("at start") << 0 << false << "Median" << false;
        QTest::newRow("connected, pulse 50") << 50 << false << "Fast" << true;
        QTest::newRow("connected, pulse 100") << 100 << false << "Median" << true;
        QTest::newRow("connected, pulse 150") << 150 << false << "Slow" << true;
        // 80 is none of the three pulses above that select a level, so the level shown at start is
        // expected to stand.
        QTest::newRow("connected, pulse 80 keeps the choice") << 80 << false << "Median" << true;
        // Disconnecting clears the port but leaves the level that the controller's pulse had
        // selected.
        QTest::newRow("disconnected after pulse 150") << 150 << true << "Slow" << false;
    }
    void drop_downs_choose_what_they_show() {
        QFETCH(int, pulse);
        QFETCH(bool, disconnect);
        QFETCH(QString, level);
        QFETCH(bool, port_chosen);
        auto script = std::make_shared<kvtrn5::test::Script>();
        kvtrn5::test::add_connect_replies(*script, {.speed = pulse});
        // The motor factory keeps a reference to this stream, so it is declared before the harness
        // and outlives it.
        std::ostringstream out;
        kvtrn5::WindowOptions options;
        options.make_motor = kvtrn5::test::scripted_motor_factory(script, out);
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        const QStringList types{"TS-HLQ", "RBX-ONK", "TS-HLQ"};
        // Index 1 is RBX-ONK. Setting one type apart from the other two before connecting shows
        // that neither connecting nor disconnecting puts it back.
        w.combo("Type2_value")->setCurrentIndex(1);
        if (pulse != 0) QVERIFY(w.connect_window());
        if (disconnect) {
            // Queued before the click, so that the answer is there when the disconnect asks for
            // it.
            script->reply();  // the save
            w.click("Disconnect");
            QTRY_COMPARE(w.last_log(), QString("Device Disconnect!"));
        }

        // An empty text stands for no choice, for which the loop below expects index -1.
        const QString port = port_chosen ? QString::fromStdString(w.sim.port_path()) : QString();
        const QStringList shown{port, types[0], types[1], types[2], level};
        for (int i = 0; i < kDropDowns.size(); ++i) {
            QComboBox* box = w.combo(kDropDowns[i]);
            QVERIFY2(!box->isEditable(), qPrintable(kDropDowns[i]));
            QVERIFY2(!has_text_field(box), qPrintable(kDropDowns[i] + " shows assistive technology a text field"));
            QCOMPARE(box->currentText(), shown[i]);
            // The list opens on the item shown.
            QCOMPARE(box->currentIndex(), shown[i].isEmpty() ? -1 : box->findText(shown[i]));
        }
        if (pulse != 0 && !disconnect) script->reply();  // the save when the window goes
    }

    void arrow_keys_move_from_the_item_shown() {
        WindowHarness w;
        QComboBox* level = w.combo("SpeedLevel");
        // The level at start is Median, so one Up gives Fast, and two Downs from there pass Median
        // and end on Slow.
        QTest::keyClick(level, Qt::Key_Up);
        QCOMPARE(level->currentText(), QString("Fast"));
        QTest::keyClick(level, Qt::Key_Down);
        QTest::keyClick(level, Qt::Key_Down);
        QCOMPARE(level->currentText(), QString("Slow"));
        // The session is checked besides the text, since the drop-down could move without the
        // choice reaching it.
        QVERIFY(w.gui->session().speed_level() == kvtrn5::SpeedLevel::Slow);
        QComboBox* type = w.combo("Type3_value");
        QTest::keyClick(type, Qt::Key_Down);
        QCOMPARE(type->currentText(), QString("RBX-ONK"));
        QVERIFY(w.gui->session().types()[2] == kvtrn5::MotorType::RbxOnk);
    }

    // --- the port list --------------------------------------------------
    void port_list_is_read_again_each_time_it_opens() {
        // scan() hands the window a function that shares this object's list, so each later set()
        // changes what the next scan finds.
        kvtrn5::test::PluggedPorts plugged({"/dev/ttyUSB0"});
        kvtrn5::WindowOptions options;
        options.port_source = plugged.scan();
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        w.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.root));
        QComboBox* list = w.gui->Serial_Choose;
        const QString sim = QString::fromStdString(w.sim.port_path());
        QTRY_COMPARE(items(list), QStringList{"/dev/ttyUSB0"});
        // A port that is found is not chosen for the operator, even when it is the only one.
        QCOMPARE(list->currentIndex(), -1);

        // Plugged in after start.
        plugged.set({"/dev/ttyUSB0", w.sim.port_path()});
        // Opening the list is what asks for a new scan. The result comes in later from another
        // thread, hence the comparison that waits.
        open_and_close(list);
        QTRY_COMPARE(items(list), (QStringList{"/dev/ttyUSB0", sim}));
        QCOMPARE(list->currentIndex(), -1);
        list->setCurrentIndex(1);
        QCOMPARE(w.gui->session().port(), w.sim.port_path());

        // Another one pulled out: the choice stays, and nobody hears of a change.
        QSignalSpy port_changes(&w.gui->session(), &kvtrn5::Session::port_changed);
        // The chosen port moves from index 1 to index 0, so the choice has to follow the name.
        // Keeping the index would select /dev/ttyACM0.
        plugged.set({w.sim.port_path(), "/dev/ttyACM0"});
        open_and_close(list);
        QTRY_COMPARE(items(list), (QStringList{sim, "/dev/ttyACM0"}));
        QCOMPARE(list->currentText(), sim);
        QCOMPARE(port_changes.count(), 0);
        // connect_window() chooses index 0, which is the simulator's port because of the order set
        // above.
        QVERIFY(w.connect_window());

        // The open connection's port stays offered while the system lists it no more.
        plugged.set({"/dev/ttyACM0"});
        // The scan finds /dev/ttyACM0 alone; the port in use is expected after it.
        open_and_close(list);
        QTRY_COMPARE(items(list), (QStringList{"/dev/ttyACM0", sim}));
        QCOMPARE(list->currentText(), sim);
        w.click("Disconnect");
        QTRY_COMPARE(w.last_log(), QString("Device Disconnect!"));

        // The chosen one pulled out: nothing is chosen.
        list->setCurrentIndex(list->findText(sim));
        // With the connection closed, nothing keeps the simulator's port on offer any more. This
        // scan does not find it, so the item goes and the choice with it.
        open_and_close(list);
        QTRY_COMPARE(items(list), QStringList{"/dev/ttyACM0"});
        QCOMPARE(list->currentIndex(), -1);
        QCOMPARE(w.gui->session().port(), std::string());
    }

    // The machine is scanned off the window's thread; a list opened before the
    // first scan is in opens once it is, with the ports found.
    void port_list_opened_before_the_first_scan_opens_once_it_is_in() {
        // The promise holds the first scan back until the test lets it end. A shared future can be
        // copied along with the scan function and waited on again: once the value is set, later
        // scans return at once.
        std::promise<void> let_scan;
        std::shared_future<void> scan_may_end = let_scan.get_future().share();
        kvtrn5::WindowOptions options;
        options.port_source = [scan_may_end] {
            scan_may_end.wait();
            return std::vector<std::string>{"/dev/ttyUSB7"};
        };
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        w.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.root));
        QComboBox* list = w.gui->Serial_Choose;
        QCOMPARE(list->count(), 0);
        QTest::mouseClick(list, Qt::LeftButton);
        // No port is known yet, so the click must not bring up an empty list.
        QVERIFY(!list->view()->isVisible());
        // There is no second click: the list that opens now answers the one made while the scan
        // was still held back.
        let_scan.set_value();
        QTRY_VERIFY(list->view()->isVisible());
        QCOMPARE(items(list), QStringList{"/dev/ttyUSB7"});
        QCOMPARE(list->currentIndex(), -1);
        list->hidePopup();
    }

    void port_and_types_given_at_start_are_chosen() {
        kvtrn5::test::PluggedPorts plugged({"/dev/ttyUSB0"});
        kvtrn5::WindowOptions options;
        options.port_source = plugged.scan();
        // The scan finds only /dev/ttyUSB0, so /dev/ttyS9 can reach the list through this option
        // alone.
        options.port = "/dev/ttyS9";
        options.types = kvtrn5::MotorTypes{kvtrn5::MotorType::RbxOnk, kvtrn5::MotorType::TsHlq,
                                           kvtrn5::MotorType::RbxOnk};
        WindowHarness w(kvtrn5::test::fast_simulator(), std::move(options));
        w.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.root));
        QComboBox* list = w.gui->Serial_Choose;
        QTRY_COMPARE(items(list), (QStringList{"/dev/ttyS9", "/dev/ttyUSB0"}));
        QCOMPARE(list->currentText(), QString("/dev/ttyS9"));
        QCOMPARE(w.gui->session().port(), std::string("/dev/ttyS9"));
        QCOMPARE(w.combo("Type1_value")->currentText(), QString("RBX-ONK"));
        QCOMPARE(w.combo("Type2_value")->currentText(), QString("TS-HLQ"));
        QCOMPARE(w.combo("Type3_value")->currentText(), QString("RBX-ONK"));
        QVERIFY((w.gui->session().types() ==
                 kvtrn5::MotorTypes{kvtrn5::MotorType::RbxOnk, kvtrn5::MotorType::TsHlq, kvtrn5::MotorType::RbxOnk}));
        // The system does not list it: it stays offered all the same.
        plugged.set({});
        open_and_close(list);
        QTRY_COMPARE(items(list), QStringList{"/dev/ttyS9"});
        QCOMPARE(list->currentText(), QString("/dev/ttyS9"));
        // A single line in the log shows that neither the given port nor the second scan added a
        // message.
        QCOMPARE(w.log_lines(), QStringList{"Please Choose the Serial Port"});
    }

    // --- numbers --------------------------------------------------------
    // The usual decimal reading takes them as infinite angles, which no range lets through.
    void numbers_too_large_for_a_double_are_out_of_range_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("said");
        // A 1 and 399 zeros make 400 digits, or 1e399, beyond the largest double of about 1.8e308.
        const QString huge = "1" + QString(399, '0');
        for (const char* entry : {"Move1_value", "Position1_value"}) {
            const QString e(entry);
            QTest::newRow(qPrintable(e + " 1e400")) << e << "1e400"
                                                    << "Range is From -720 to 720!";
            QTest::newRow(qPrintable(e + " -1e400")) << e << "-1e400"
                                                     << "Range is From -720 to 720!";
            QTest::newRow(qPrintable(e + " 400 digits")) << e << huge << "Range is From -720 to 720!";
            QTest::newRow(qPrintable(e + " -400 digits")) << e << "-" + huge << "Range is From -720 to 720!";
            // 1e300 still fits a double. It gets the same answer as the entries that do not, so
            // the operator sees no difference between them.
            QTest::newRow(qPrintable(e + " 1e300 is a number")) << e << "1e300"
                                                                << "Range is From -720 to 720!";
        }
    }
    void numbers_too_large_for_a_double_are_out_of_range() {
        QFETCH(QString, entry);
        QFETCH(QString, text);
        QFETCH(QString, said);
        WindowHarness w;
        QVERIFY(w.connect_window());
        // Counted after the connect exchange, so that an equal count at the end means the entry
        // was refused before anything was sent.
        const auto sent = w.commands().size();
        w.type(entry, text);
        w.click(entry.startsWith("Move") ? "Move1_run" : "Position1_run");
        QTRY_COMPARE(w.last_log(), said);
        // The buttons are waited for before the commands are counted, so that a command still on
        // its way is not missed.
        QTRY_COMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QCOMPARE(w.commands().size(), sent);
    }

    // --- the log's place ------------------------------------------------
    void log_stands_off_the_window_edge_as_the_frames_do() {
        WindowHarness w;
        w.root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w.root));
        QWidget* content = w.root.centralWidget();
        // Both rectangles are mapped to the central widget, because positions relative to
        // different parents could not be compared.
        const QRect log(w.gui->log->mapTo(content, QPoint()), w.gui->log->size());
        const QRect connect(w.gui->frame->mapTo(content, QPoint()), w.gui->frame->size());
        const int top_gap = connect.top();
        QVERIFY(top_gap > 0);
        // QRect::bottom() is the last row inside the rectangle, hence the -1. With a content
        // height of 600 and a log ending at row 589, the gap is 600 - 1 - 589 = 10.
        QCOMPARE(content->height() - 1 - log.bottom(), top_gap);
    }

    // --- a dark desktop -------------------------------------------------
    void text_stays_dark_on_the_light_backgrounds_under_a_dark_palette() {
        // The palette belongs to the whole application and would reach the tests that follow, so
        // it is kept here and put back at the end.
        const QPalette desktop = QApplication::palette();
        // What a dark desktop theme sets: dark backgrounds, light text.
        QApplication::setPalette(QPalette(QColor("#353535"), QColor("#2A2A2A")));
        {
            // Built after the dark palette is set, so that the window starts under it, and
            // destroyed by the inner block before the old palette returns.
            WindowHarness w;
            w.root.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w.root));
            // The dark palette has #2A2A2A for this role, so the light grey can only be the
            // window's own colour.
            QCOMPARE(w.root.palette().color(QPalette::Window), QColor("#F0F0F0"));
            QCOMPARE(w.gui->log->palette().color(QPalette::Base), QColor("#DCDCDC"));
            int checked = 0;
            for (QWidget* widget : w.root.findChildren<QWidget*>()) {
                if (!widget->isVisible()) continue;
                QPalette::ColorRole text = QPalette::WindowText;
                QPalette::ColorRole ground = QPalette::Window;
                // Each kind of widget paints its text with its own pair of palette roles: text
                // fields use Text on Base, buttons and drop-downs ButtonText on Button, labels and
                // group boxes WindowText on Window.
                if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget)) {
                    text = QPalette::Text;
                    ground = QPalette::Base;
                } else if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)) {
                    text = QPalette::ButtonText;
                    ground = QPalette::Button;
                } else if (!qobject_cast<QLabel*>(widget) && !qobject_cast<QGroupBox*>(widget)) {
                    // Other widgets, such as plain containers, are neither measured nor counted.
                    continue;
                }
                const QPalette p = widget->palette();
                // The Active colours are read for disabled widgets too, so greyed-out text does
                // not enter the measurement.
                const double ratio = contrast(p.color(QPalette::Active, text), p.color(QPalette::Active, ground));
                // 4.5 is the WCAG AA minimum for text of normal size.
                QVERIFY2(ratio >= 4.5, qPrintable(widget->objectName() + QString(" contrast %1").arg(ratio)));
                // Light text on a dark ground would pass the contrast check as well. Lightness
                // runs from 0 to 255, so a value below 100 makes sure that the text is the dark
                // one.
                QVERIFY2(p.color(QPalette::Active, text).lightness() < 100, qPrintable(widget->objectName()));
                ++checked;
            }
            // Keeps the test from passing on a loop that found little or nothing to measure, for
            // example because the widgets were not visible.
            QVERIFY(checked > 50);
        }
        QApplication::setPalette(desktop);
    }
};

QTEST_MAIN(WindowDeskTest)
#include "window_desk_test.moc"
