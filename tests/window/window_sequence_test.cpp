// The sequence editor against the simulator at the controller's own pace:
// generators and edits in the table, the check's message, the run's buttons
// as the run goes, the status bar's clause, the CSV file and the last
// sequence kept, the command run at each point, closing during a run, and
// going on with a run cut short: offered on connecting, or with Resume.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLineEdit>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "point_log.h"
#include "sequence_file.h"
#include "sequence_plot.h"
#include "sequence_points.h"
#include "sequence_runner.h"
#include "sequence_table_model.h"
#include "sequence_window.h"
#include "window_harness.h"

using kvtrn5::SequenceTableModel;
using kvtrn5::SequenceWindow;
using kvtrn5::sequence::LoggedRun;
using kvtrn5::sequence::RunState;
using kvtrn5::sequence::Sequence;
using kvtrn5::sequence::SequencePoint;
using kvtrn5::test::dwell;
using kvtrn5::test::of;
using kvtrn5::test::to;
using kvtrn5::test::WindowHarness;

namespace {

// The moves among the controller's commands ("a1-2098"): the speed and the reads left out.
std::vector<std::string> moves_in(const std::vector<std::string>& commands) {
    // The digit after the "a" is the motor and the rest the signed steps: "a1-2098" turns motor 1
    // back by 2098, and "a11050" turns it on by 1050. The order of sending is kept.
    std::vector<std::string> moves;
    for (const std::string& c : commands) {
        if (c.starts_with('a')) moves.push_back(c);
    }
    return moves;
}

// The point log's lines that begin with `kind` ("point", "resumed").
int lines_of_kind(const std::filesystem::path& log, const QString& kind) {
    // A log that cannot be opened gives -1, so it cannot be mistaken for a log with no such lines.
    QFile file(QString::fromStdString(log.string()));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    int count = 0;
    // The comma is part of the match, so a kind does not also count longer words that begin with
    // it. Each match adds its true as 1.
    for (const QByteArray& line : file.readAll().split('\n')) count += line.startsWith((kind + ",").toUtf8());
    return count;
}

// A window whose runner logs and whose settings live in a folder of the test's own.
struct Rig {
    // Declared before the window so that it is removed after it: the window may still write its
    // log or settings there while it is being destroyed.
    QTemporaryDir dir;
    std::unique_ptr<WindowHarness> w;

    // `settings`: the settings file, in the rig's folder.
    explicit Rig(double speedup = 1.0, const QString& settings = "settings.conf") {
        kvtrn5::WindowOptions options;
        // cut_short gives its own runner this same folder, which is how the window later finds the
        // run it left behind.
        options.sequence_log_folder = dir.filePath("runs").toStdString();
        options.settings = std::make_shared<kvtrn5::Settings>(dir.filePath(settings));
        w = std::make_unique<WindowHarness>(kvtrn5::test::paced_simulator(speedup), std::move(options));
        w->root.show();
    }
    kvtrn5::sequence::SequenceRunner& runner() const { return w->gui->sequence_runner(); }
    // Triggers the menu action on each call, so it also brings back an editor that a test has
    // closed. The pointer stays the same while the window lives.
    SequenceWindow* editor() {
        w->action("sequence_edit_action")->trigger();
        return w->gui->sequence_window();
    }
    // Gives null when no child has both this name and this type. The generator test relies on
    // that, but a caller that uses the result directly must name an existing widget.
    template <typename T = QWidget>
    T* find(const QString& name) {
        return editor()->findChild<T*>(name);
    }
    bool enabled(const QString& name) { return find<QPushButton>(name)->isEnabled(); }
    QString cell(int row, int column) {
        // A cell without a value reads as an empty string, as for a motor that the point leaves
        // alone.
        return editor()->model()->data(editor()->model()->index(row, column)).toString();
    }
    // The run buttons that can act now.
    QStringList enabled_run_buttons() {
        QStringList names;
        for (const char* name : {"sequence_check", "sequence_run", "sequence_resume", "sequence_pause",
                                 "sequence_continue", "sequence_abort", "sequence_next"}) {
            // Cuts off the nine characters of "sequence_", so "sequence_run" becomes "run". The
            // names come in the order of the list above, and expected lists must keep that order.
            if (enabled(name)) names << QString(name).mid(9);
        }
        return names;
    }

    // A run cut short as the end of a program cuts it: another runner on
    // this controller, logging to the same folder, ends without a word
    // while point 2's command runs; point 1 is logged and point 2's moves
    // are made. The window must be connected; it is left disconnected.
    bool cut_short(const Sequence& s, std::filesystem::path& log) {
        // Returns false when any step is refused or takes longer than ten seconds. On success
        // `log` holds the file of the run, which has no outcome in it.
        kvtrn5::sequence::SequenceRunnerOptions options;
        options.log_folder = dir.filePath("runs").toStdString();
        auto other = std::make_unique<kvtrn5::sequence::SequenceRunner>(w->gui->session(), options);
        bool at_point_2 = false;
        kvtrn5::sequence::PointCommand command;
        command.start = [&at_point_2](const kvtrn5::sequence::PointReached& point, auto done) {
            // The index counts from 0, so this answers for point 1 at once and lets the run go on
            // to point 2.
            if (point.index == 0) return done({});
            at_point_2 = true;  // never answers: the program ends here
        };
        // start() tests true when it refuses, the opposite of the two setters before it, hence no
        // "!" on it.
        if (!other->set_sequence(s) || !other->set_point_command(command) || other->start()) return false;
        if (!QTest::qWaitFor([&] { return at_point_2; }, 10000)) return false;
        // Read before the runner is destroyed, as the path is asked of the runner itself.
        log = other->log_file();
        // The runner goes while its command is unanswered and before the Disconnect, so that the
        // log ends as a killed program would leave it and not with a reason for stopping.
        other.reset();
        w->click("Disconnect");
        return QTest::qWaitFor([this] { return w->log_lines().contains("Device Disconnect!"); }, 10000);
    }
    // Connects again; the log was cleared by the Disconnect.
    bool connect_again() {
        if (!w->choose_port(0)) return false;
        w->click("Connect");
        return QTest::qWaitFor([this] { return w->log_lines().contains("Device Connected!"); }, 10000);
    }
};

}  // namespace

// Each test builds its own Rig, so no sequence, setting or log passes from one to the next. A slot
// whose name ends in _data fills a table, and QTest runs the slot of the same name without the
// ending once for each row.
class WindowSequenceTest : public QObject {
    Q_OBJECT

private slots:
    void the_menu_opens_one_editor_outside_the_grid() {
        Rig r;
        // Taken before the editor opens, so the last check shows that opening it does not stretch
        // the main window.
        const QSize size = r.w->root.size();
        SequenceWindow* first = r.editor();
        QVERIFY(first && first->isVisible());
        QVERIFY(!first->isModal());
        QCOMPARE(r.editor(), first);
        QCOMPARE(r.w->root.size(), size);
    }

    void generators_fill_the_table_data() {
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QStringList>("settings");  // field=value
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("cells");  // row,column=text
        // Steps of 10 from 0 give 0, 10 and 20. The next would be 30, past the stop at 25, so
        // there are three rows and none at 25 itself.
        QTest::newRow("one motor by step")
            << "scan_append" << QStringList{"scan_start=0", "scan_stop=25", "scan_step=10"} << 3
            << QStringList{"0,0=0.0", "2,0=20.0", "2,1="};
        // Choice 1 of scan_by works from a count. Four points up to 30 lie 10 apart, so row 1 is
        // 10 and row 3 is 30. Motor index 2 fills column 2 and leaves column 0 empty.
        QTest::newRow("one motor by count")
            << "scan_append" << QStringList{"scan_motor=2", "scan_stop=30", "scan_by=1", "scan_count=4"} << 4
            << QStringList{"1,2=10.0", "3,2=30.0", "3,0="};
        // Two outer angles with three inner ones give six rows. The inner motor runs 0, 10, 20 and
        // then back 20, 10, 0, so row 3 moves the outer motor while the inner one stays at 20.
        QTest::newRow("grid as a snake") << "grid_append"
                                         << QStringList{"outer_stop=10", "inner_stop=20", "outer_step=10",
                                                        "inner_step=10"}
                                         << 6 << QStringList{"0,1=0.0", "2,1=20.0", "3,0=10.0", "3,1=20.0", "5,1=0.0"};
        // Both motors reach their stops in the same three points: motor 2 goes 0, -15, -30 while
        // motor 1 is at 15 half way. Motor 3 is not part of it and its cells stay empty.
        QTest::newRow("motors together") << "together_append" << QStringList{"together_count=3", "together_stop2=-30"}
                                         << 3 << QStringList{"1,0=15.0", "1,1=-15.0", "2,1=-30.0", "2,2="};
    }
    void generators_fill_the_table() {
        QFETCH(QString, tab);
        QFETCH(QStringList, settings);
        QFETCH(int, rows);
        QFETCH(QStringList, cells);
        Rig r;
        // Set before the append, because generated points take the default dwell of that moment.
        // The last point is checked for it below.
        r.find<QDoubleSpinBox>("default_dwell")->setValue(0.5);
        for (const QString& setting : settings) {
            const QString name = setting.section('=', 0, 0);
            const QString value = setting.section('=', 1);
            // The name is tried as each of three widget types. findChild finds it only under its
            // real type, so the other lookups give null and are passed over.
            if (auto* spin = r.find<QDoubleSpinBox>(name)) spin->setValue(value.toDouble());
            if (auto* count = r.find<QSpinBox>(name)) count->setValue(value.toInt());
            if (auto* choice = r.find<QComboBox>(name)) choice->setCurrentIndex(value.toInt());
        }
        QTest::mouseClick(r.find<QPushButton>(tab), Qt::LeftButton);
        QCOMPARE(r.editor()->model()->rowCount(), rows);
        // The table and the runner must agree: the editor shows the runner's sequence and keeps no
        // separate copy that could drift from it.
        QCOMPARE(r.runner().sequence().points.size(), std::size_t(rows));
        QCOMPARE(r.runner().sequence().points.back().dwell, 0.5);
        for (const QString& c : cells) {
            const int row = c.section(',', 0, 0).toInt();
            // For "3,1=20.0" the part after the comma is "1=20.0", whose piece before "=" is the
            // column 1. The text after "=" is what the cell must show.
            const int column = c.section(',', 1).section('=', 0, 0).toInt();
            QCOMPARE(r.cell(row, column), c.section('=', 1));
        }
        QCOMPARE(r.find<QLabel>("sequence_note")->text(), QString("%1 points appended").arg(rows));
    }

    void a_generator_refusal_appends_nothing() {
        Rig r;
        // With a step of 0 the scan would never reach its stop, so the generator has to refuse it.
        r.find<QDoubleSpinBox>("scan_step")->setValue(0.0);
        QTest::mouseClick(r.find<QPushButton>("scan_append"), Qt::LeftButton);
        QCOMPARE(r.editor()->model()->rowCount(), 0);
        QVERIFY(r.find<QLabel>("sequence_note")->text().startsWith("Not appended: "));
    }

    void edits_change_the_sequence_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("shown");
        // `shown` is the cell after the attempt. For a refused edit it is therefore the old text:
        // 10.0 for motor 1, nothing for the speed and 0.0 for the dwell.
        QTest::newRow("an angle") << 1 << "12.5" << true << "12.5";
        QTest::newRow("an empty angle leaves the motor") << 0 << "" << true << "";
        QTest::newRow("a speed in any case") << SequenceTableModel::kSpeedColumn << "slow" << true << "Slow";
        QTest::newRow("a dwell") << SequenceTableModel::kDwellColumn << "2" << true << "2.0";
        QTest::newRow("not a number") << 0 << "abc" << false << "10.0";
        // A comma is refused outright, so "12,5" is not taken for 12 or 125.
        QTest::newRow("a comma") << 0 << "12,5" << false << "10.0";
        QTest::newRow("not a speed") << SequenceTableModel::kSpeedColumn << "Quick" << false << "";
        QTest::newRow("a negative dwell") << SequenceTableModel::kDwellColumn << "-1" << false << "0.0";
    }
    void edits_change_the_sequence() {
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(bool, kept);
        QFETCH(QString, shown);
        Rig r;
        QVERIFY(r.runner().set_sequence(of({to(10), to(20)})));
        SequenceTableModel* model = r.editor()->model();
        // The whole sequence is kept for comparison, so a refused edit that changed some other
        // cell would show as well.
        const Sequence before = r.runner().sequence();
        // setData itself reports whether the edit was taken, and this must agree with what the
        // cell shows next.
        QCOMPARE(model->setData(model->index(0, column), typed), kept);
        QCOMPARE(r.cell(0, column), shown);
        if (!kept) {
            QCOMPARE(r.runner().sequence(), before);
            QVERIFY(r.find<QLabel>("sequence_note")->text().startsWith("Not changed: "));
        }
    }

    void rows_are_added_removed_and_moved() {
        Rig r;
        QVERIFY(r.runner().set_sequence(of({to(10), to(20), to(30)})));
        SequenceWindow* editor = r.editor();
        auto* table = editor->findChild<QTableView*>("points_table");
        table->selectRow(0);
        // The rows go from 10, 20, 30 to 20, 10, 30. The selection moves along with the row, and
        // the add below depends on that.
        QTest::mouseClick(r.find<QPushButton>("move_down"), Qt::LeftButton);
        QCOMPARE(r.cell(0, 0), QString("20.0"));
        QCOMPARE(r.cell(1, 0), QString("10.0"));
        QTest::mouseClick(r.find<QPushButton>("add_point"), Qt::LeftButton);  // below row 2, a copy of its targets
        QCOMPARE(editor->model()->rowCount(), 4);
        QCOMPARE(r.cell(2, 0), QString("10.0"));
        // Removing the first of 20, 10, 10, 30 leaves 10, 10, 30.
        table->selectRow(0);
        QTest::mouseClick(r.find<QPushButton>("remove_points"), Qt::LeftButton);
        std::vector<double> targets;
        // The target can be dereferenced without a test, since each of these points, the copied
        // one included, has an angle for motor 1.
        for (const SequencePoint& p : r.runner().sequence().points) targets.push_back(*p.targets[0]);
        QCOMPARE(targets, (std::vector<double>{10, 10, 30}));
    }

    void the_check_says_why_it_refuses_and_what_fits() {
        Rig r;
        QVERIFY(r.w->connect_window());
        QVERIFY(r.runner().set_sequence(of({to(10), to(800)})));
        QTest::mouseClick(r.find<QPushButton>("sequence_check"), Qt::LeftButton);
        const QString refused = r.find<QLabel>("check_result")->text();
        // The message counts points and motors from 1, so the second point and the first motor are
        // named as the table shows them.
        QVERIFY2(refused.startsWith("Refused: point 2, motor 1: "), qPrintable(refused));
        QVERIFY(r.w->commands().size() > 0);
        // Counted after the refused check, so the comparison at the end covers what the accepted
        // check sends.
        const std::size_t sent = r.w->commands().size();

        r.w->gui->session().settings().set_steps_per_second(100, 5000.0);
        QVERIFY(r.runner().set_sequence(of({to(10), dwell(to(20), 1.0), to(30)}, 2)));
        // This label also carries the refusals of Resume, and a newly set sequence must not show
        // one.
        QVERIFY(!r.find<QLabel>("check_result")->text().startsWith("Not resumed"));
        QTest::mouseClick(r.find<QPushButton>("sequence_check"), Qt::LeftButton);
        const QString fits = r.find<QLabel>("check_result")->text();
        QVERIFY2(fits.startsWith(QString::fromUtf8("Fits the limits; 3 points × 2; about ")), qPrintable(fits));
        QCOMPARE(r.w->commands().size(), sent);  // a dry run sends nothing
    }

    // At the controller's own pace: 10 degrees is 1049 steps, about 0.2 s.
    void the_buttons_follow_the_run() {
        Rig r;
        // The dwells leave time to act between moves. At about 0.2 s a move and 0.3 s a dwell, the
        // three points take about 1.5 s.
        QVERIFY(r.runner().set_sequence(of({dwell(to(10), 0.3), dwell(to(20), 0.3), dwell(to(30), 0.3)})));
        r.editor();
        QCOMPARE(r.enabled_run_buttons(), QStringList{"check"});  // not connected: no run
        QVERIFY(r.w->connect_window());
        // Polled, because the buttons follow the connection through the event loop.
        QTRY_COMPARE(r.enabled_run_buttons(), (QStringList{"check", "run"}));
        QTest::mouseClick(r.find<QPushButton>("sequence_run"), Qt::LeftButton);
        // No waiting here: the click must start the run before it returns, with the buttons
        // already switched.
        QCOMPARE(r.runner().state(), RunState::Running);
        QCOMPARE(r.enabled_run_buttons(), (QStringList{"pause", "abort"}));
        // The sequence cannot be edited while it runs, neither by the generators nor point by
        // point. Both checks look at a control of each kind.
        QVERIFY(!r.find<QWidget>("generators")->isEnabled());
        QVERIFY(!r.find<QPushButton>("add_point")->isEnabled());
        QTRY_VERIFY(r.w->status_text().startsWith("Sequence: point 1 of 3, "));

        QTest::mouseClick(r.find<QPushButton>("sequence_pause"), Qt::LeftButton);
        QCOMPARE(r.enabled_run_buttons(), (QStringList{"continue", "abort"}));  // continue takes the pause back
        // The pause was only asked for until now. The point in hand, its move and dwell, ends
        // first, which is why the status below counts one point done.
        QTRY_COMPARE(r.runner().state(), RunState::Paused);
        QCOMPARE(r.enabled_run_buttons(), (QStringList{"continue", "abort"}));
        QTRY_VERIFY(r.w->status_text().startsWith("Sequence paused after 1 of 3 points; Connected to "));
        QCOMPARE(r.editor()->plot()->marked_done(), std::size_t(1));

        QTest::mouseClick(r.find<QPushButton>("sequence_continue"), Qt::LeftButton);
        QCOMPARE(r.enabled_run_buttons(), (QStringList{"pause", "abort"}));
        // Longer than the five seconds QTRY_COMPARE allows, so that a slow machine can still
        // finish the last two points.
        QTRY_COMPARE_WITH_TIMEOUT(r.runner().state(), RunState::Done, 15000);
        QCOMPARE(r.enabled_run_buttons(), (QStringList{"check", "run"}));
        QVERIFY(r.find<QPushButton>("add_point")->isEnabled());
        QCOMPARE(r.editor()->plot()->marked_done(), std::size_t(3));
        QCOMPARE(r.find<QLabel>("check_result")->text(), QString("Sequence completed 3 of 3"));
        QTRY_VERIFY(r.w->status_text().startsWith("Sequence completed 3 of 3; Connected to "));
    }

    void pause_during_a_move_says_it_acts_after_it() {
        Rig r(0.25);  // 30 degrees: about 2.5 s
        QVERIFY(r.w->connect_window());
        QVERIFY(r.runner().set_sequence(of({to(30), to(0)})));
        QTest::mouseClick(r.find<QPushButton>("sequence_run"), Qt::LeftButton);
        // Waits until a move is reported under way, so that the pause surely falls inside it and
        // not before it.
        QTRY_VERIFY(r.w->gui->session().move_progress().has_value());
        QTest::mouseClick(r.find<QPushButton>("sequence_pause"), Qt::LeftButton);
        // The request leaves the state as it is. Only the end of the move turns it into Paused.
        QCOMPARE(r.runner().state(), RunState::Running);
        QTRY_VERIFY2(r.w->status_text().contains("; pausing after this move"), qPrintable(r.w->status_text()));
        // The log says it once, although the status bar goes on showing it for as long as the move
        // lasts.
        QVERIFY(r.w->log_lines().filter("Pausing after this move, ").size() == 1);
        QTRY_COMPARE_WITH_TIMEOUT(r.runner().state(), RunState::Paused, 10000);
        // Aborting from a pause has no move to wait for, and afterwards a new run can be started.
        QTest::mouseClick(r.find<QPushButton>("sequence_abort"), Qt::LeftButton);
        QTRY_COMPARE(r.runner().state(), RunState::Aborted);
        QCOMPARE(r.enabled_run_buttons(), (QStringList{"check", "run"}));
    }

    void the_go_ahead_waits_for_next() {
        Rig r;
        QVERIFY(r.w->connect_window());
        SequenceWindow* editor = r.editor();
        QVERIFY(r.runner().set_sequence(of({to(10), to(20)})));
        // Ticked after set_sequence, because the go-ahead is part of the sequence and setting a
        // new one would replace it. The next line shows that the box writes straight to the
        // runner's sequence.
        editor->findChild<QCheckBox*>("go_ahead")->setChecked(true);
        QVERIFY(r.runner().sequence().go_ahead.wait);
        QTest::mouseClick(r.find<QPushButton>("sequence_run"), Qt::LeftButton);
        QTRY_COMPARE(r.runner().state(), RunState::Waiting);
        QCOMPARE(r.enabled_run_buttons(), (QStringList{"pause", "abort", "next"}));
        QTest::mouseClick(r.find<QPushButton>("sequence_next"), Qt::LeftButton);
        // Waiting for the count first makes sure that the Waiting seen next belongs to point 2 and
        // is not left over from point 1.
        QTRY_COMPARE(r.runner().progress().done, std::size_t(1));
        QTRY_COMPARE(r.runner().state(), RunState::Waiting);
        QTest::mouseClick(r.find<QPushButton>("sequence_next"), Qt::LeftButton);
        QTRY_COMPARE(r.runner().state(), RunState::Done);
    }

    void a_csv_file_saved_loads_back_the_same() {
        Rig r;
        // The two points between them have a missing target, a fraction, a negative angle and a
        // dwell, and the sequence repeats, so that each has to survive the file.
        Sequence s = of({dwell(to(10, -5), 0.5), to({}, 7.25)}, 3);
        s.points[1].speed = kvtrn5::SpeedLevel::Fast;
        s.at_end = kvtrn5::sequence::EndBehaviour{kvtrn5::sequence::EndMove::BackToStart, {}};
        // A position named in the sequence need not be saved in this window's settings. The editor
        // marks it as such, and the name must still come back from the file.
        s.on_abort = kvtrn5::sequence::EndBehaviour{kvtrn5::sequence::EndMove::Position, "parked"};
        QVERIFY(r.runner().set_sequence(s));
        SequenceWindow* editor = r.editor();
        QCOMPARE(editor->findChild<QComboBox*>("on_abort")->currentText(),
                 QString("Position \"parked\" (not saved here)"));
        const QString file = r.dir.filePath("series.csv");
        QVERIFY(editor->save_file(file));
        // A different sequence is put in between, so the comparison can hold only if the file
        // brings back each part.
        QVERIFY(r.runner().set_sequence(of({to(1)})));
        QVERIFY(editor->load_file(file));
        QCOMPARE(r.runner().sequence(), s);
        QCOMPARE(editor->model()->rowCount(), 2);
        QCOMPARE(editor->findChild<QSpinBox*>("repeat")->value(), 3);
        QCOMPARE(editor->findChild<QComboBox*>("at_end")->currentData().toString(), QString("start"));

        QFile broken(r.dir.filePath("broken.csv"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("point,motor1\n1,abc\n");
        broken.close();
        QVERIFY(!editor->load_file(broken.fileName()));
        QVERIFY(r.find<QLabel>("sequence_note")->text().contains("line 2"));
        // A file that fails to load leaves the sequence as it was, with none of its points taken
        // over.
        QCOMPARE(r.runner().sequence(), s);
    }

    void the_last_sequence_is_kept_beside_the_settings_data() {
        QTest::addColumn<QString>("folder");
        // The folder is put before the file name as it stands, so it is either empty or ends in a
        // slash.
        QTest::newRow("the settings folder made") << "";
        // The first day: nothing has been kept yet, so the folder is not there.
        QTest::newRow("no settings folder yet") << "kvtrn5/";
    }
    void the_last_sequence_is_kept_beside_the_settings() {
        QFETCH(QString, folder);
        Rig r(1.0, folder + "settings.conf");
        QVERIFY(r.runner().set_sequence(of({to(10)})));
        SequenceWindow* editor = r.editor();
        // Four points are added to the one already set, which makes the five rows expected in the
        // second window.
        QTest::mouseClick(r.find<QPushButton>("scan_append"), Qt::LeftButton);  // 0, 10, 20, 30
        // Closing the editor is what writes the file. The main window stays open.
        editor->close();
        const std::filesystem::path kept = r.dir.filePath(folder + "last-sequence.csv").toStdString();
        QCOMPARE(kvtrn5::sequence::load_sequence(kept), r.runner().sequence());
        QVERIFY(!r.find<QLabel>("sequence_note")->text().contains("not kept"));

        // This rig has its settings directly in its own folder, so the file is copied there under
        // its plain name in both rows.
        Rig again;  // another program, the same settings folder
        // Copied before the editor is first opened, since that is when the kept sequence is
        // loaded. QFile::copy does not overwrite, so success also shows that this rig had no such
        // file.
        QVERIFY(QFile::copy(r.dir.filePath(folder + "last-sequence.csv"), again.dir.filePath("last-sequence.csv")));
        QCOMPARE(again.editor()->model()->rowCount(), 5);
        QCOMPARE(again.runner().sequence(), r.runner().sequence());
    }

    void the_command_runs_at_each_point_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("outcome");
        // The shell takes the argument after its command text as $0, so the path in place of %1 is
        // the file each call appends to. A line holds the point of the run, the pass and motor 1's
        // target.
        QTest::newRow("exit 0") << "sh -c \"echo $KVTRN5_RUN_POINT,$KVTRN5_PASS,$KVTRN5_TARGET1 >> $0\" %1"
                                << "completed 4 of 4";
        QTest::newRow("exit 3") << "sh -c \"echo no detector; exit 3\""
                                << "failed at point 1 of 4: the command \"sh\" exited with 3: no detector";
        // What follows "could not start: " is the system's own wording, so the outcome is compared
        // only by its beginning.
        QTest::newRow("no such program") << "/nonexistent/measure"
                                         << "failed at point 1 of 4: the command "
                                            "\"/nonexistent/measure\" could not start: ";
    }
    void the_command_runs_at_each_point() {
        QFETCH(QString, command);
        QFETCH(QString, outcome);
        Rig r(1000.0);
        QVERIFY(r.w->connect_window());
        // Two points in two passes make the four that the outcomes count.
        QVERIFY(r.runner().set_sequence(of({to(10), to({}, 5)}, 2)));
        const QString record = r.dir.filePath("points.txt");
        // The command is typed into the editor, not set in the runner, and takes effect with a run
        // started by the button.
        r.find<QLineEdit>("point_command")->setText(command.arg(record));
        QTest::mouseClick(r.find<QPushButton>("sequence_run"), Qt::LeftButton);
        // Waits for the end of the run, whichever it is, because two of the rows are meant to
        // fail.
        QTRY_VERIFY(!r.runner().active());
        QVERIFY2(QString::fromStdString(r.runner().outcome()->text()).startsWith(outcome),
                 r.runner().outcome()->text().c_str());
        if (outcome.startsWith("completed")) {
            QFile points(record);
            QVERIFY(points.open(QIODevice::ReadOnly));
            QCOMPARE(QString(points.readAll()), QString("1,1,10.0\n2,1,\n3,2,10.0\n4,2,\n"));
            QFile log(QString::fromStdString(r.runner().log_file().string()));
            QVERIFY(log.open(QIODevice::ReadOnly));
            // The point log records the command's exit for each point as the last field of its
            // line.
            QCOMPARE(QString(log.readAll()).count(",command exit 0\n"), 4);
        }
        // A run started elsewhere afterwards (a remote client) runs no command.
        QVERIFY(!r.runner().start());
        // This holds for the two failing rows too: the same sequence now completes, which it could
        // not do if the command had stayed set.
        QTRY_VERIFY(!r.runner().active());
        QCOMPARE(r.runner().outcome()->text(), std::string("completed 4 of 4"));
    }

    // At the controller's own pace; each point 10 degrees, 1049 or 1050 steps.
    void a_run_cut_short_goes_on_after_its_last_point_data() {
        QTest::addColumn<bool>("offered");
        QTest::newRow("continued when offered") << true;
        QTest::newRow("left, then resumed in the editor") << false;
    }
    void a_run_cut_short_goes_on_after_its_last_point() {
        QFETCH(bool, offered);
        Rig r;
        QVERIFY(r.w->connect_window());
        std::filesystem::path log;
        // Returns with point 1 logged and motor 1 already at point 2's angle of 20 degrees.
        QVERIFY(r.cut_short(of({to(10), to(20), to(30), to(40)}), log));
        // Counted after the cut, so that the moves compared at the end are those of the resumed
        // run alone.
        const std::size_t sent = r.w->commands().size();
        // Queued before connecting, because the question comes up with the connection. With no
        // answer queued, a question counts as answered no.
        if (offered) r.w->answers.push_back(true);
        QVERIFY(r.connect_again());

        QTRY_COMPARE(r.w->questions.size(), std::size_t(1));
        QCOMPARE(r.w->questions[0].title, QString("Continue the sequence?"));
        QVERIFY2(r.w->questions[0].text.startsWith(
                     QString("A sequence on this controller was cut short after 1 of 4 points (log %1).")
                         .arg(QString::fromStdString(log.string()))),
                 qPrintable(r.w->questions[0].text));
        if (!offered) {
            // A run left unfinished offers Resume in place of Check and Run until it is dealt
            // with.
            QCOMPARE(r.runner().state(), RunState::Unfinished);
            QCOMPARE(r.enabled_run_buttons(), QStringList{"resume"});
            QTest::mouseClick(r.find<QPushButton>("sequence_resume"), Qt::LeftButton);
            QCOMPARE(r.w->questions.size(), std::size_t(1));  // the motors stand where the run left them
            QCOMPARE(r.enabled_run_buttons(), (QStringList{"pause", "abort"}));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(r.runner().state() == RunState::Done, qPrintable(r.w->log_lines().join("|")), 15000);
        QCOMPARE(r.runner().outcome()->text(), std::string("completed 4 of 4"));
        // The resumed run goes on in the same log file and does not begin a new one.
        QCOMPARE(r.runner().log_file(), log);
        // Point 2 stands where it was sent: only points 3 and 4 move.
        QCOMPARE(moves_in(r.w->commands_since(sent)), (std::vector<std::string>{"a11050", "a11049"}));
        const LoggedRun logged = kvtrn5::sequence::read_point_log(log);
        // One point was logged before the cut and three after it. Point 2 is logged now, once its
        // command step has been passed, although its motor does not move again.
        QCOMPARE(logged.logged_points, std::size_t(4));
        QCOMPARE(logged.outcome, std::optional<std::string>("completed"));
        QCOMPARE(lines_of_kind(log, "point"), 4);
        QCOMPARE(lines_of_kind(log, "resumed"), 1);
        QCOMPARE(r.editor()->model()->rowCount(), 4);  // the editor shows the run's sequence
        QCOMPARE(r.enabled_run_buttons(), (QStringList{"check", "run"}));
    }

    void a_channel_moved_meanwhile_is_asked_about_again() {
        Rig r;
        QVERIFY(r.w->connect_window());
        std::filesystem::path log;
        QVERIFY(r.cut_short(of({to(10), to(20), to(30)}), log));
        // The run left motor 1 at 1049 steps after point 1, and its move to point 2 ended near 20
        // degrees. At 2623 it stands at neither, so the window cannot tell that it is safe to go
        // on unasked.
        r.w->sim.set_steps(0, 2623);  // turned by hand to 25 degrees while the window was away
        const std::size_t sent = r.w->commands().size();
        r.w->answers.push_back(true);  // Continue; then, moved meanwhile, "Leave it"
        QVERIFY(r.connect_again());

        // The first question offers to continue. The second comes only because the positions do
        // not match.
        QTRY_COMPARE(r.w->questions.size(), std::size_t(2));
        QCOMPARE(r.w->questions[1].title, QString("Continue from where the motors stand?"));
        QVERIFY2(r.w->questions[1].text.startsWith("motor 1 stands at 2623 steps, but the run left it at 1049 after "
                                                   "1 of 3 points: it was moved meanwhile"),
                 qPrintable(r.w->questions[1].text));
        QCOMPARE(r.w->questions[1].yes, QString("Continue anyway"));
        QCOMPARE(r.runner().state(), RunState::Unfinished);
        // Answering no to the second question must leave the motors still and the log without an
        // outcome, so the run can be resumed later.
        QVERIFY(moves_in(r.w->commands_since(sent)).empty());
        QVERIFY(!kvtrn5::sequence::read_point_log(log).outcome);

        // Resume asks the same again: left, nothing moves; told, the run goes on from where the motors stand.
        QCOMPARE(r.enabled_run_buttons(), QStringList{"resume"});
        QTest::mouseClick(r.find<QPushButton>("sequence_resume"), Qt::LeftButton);
        QCOMPARE(r.w->questions.size(), std::size_t(3));
        QCOMPARE(r.w->questions[2].title, QString("Continue from where the motors stand?"));
        QCOMPARE(r.runner().state(), RunState::Unfinished);
        // Leaving the run alone is the user's choice and not a refusal, so the label does not say
        // "Not resumed".
        QVERIFY(!r.find<QLabel>("check_result")->text().startsWith("Not resumed"));
        r.w->answers.push_back(true);
        QTest::mouseClick(r.find<QPushButton>("sequence_resume"), Qt::LeftButton);
        // Counted straight after the click: the question is asked and answered before the click
        // returns, and the run goes on afterwards.
        QCOMPARE(r.w->questions.size(), std::size_t(4));
        QTRY_COMPARE_WITH_TIMEOUT(r.runner().state(), RunState::Done, 15000);
        QCOMPARE(r.runner().outcome()->text(), std::string("completed 3 of 3"));
        // From 2623 steps, 524 back gives 2099 for point 2 at 20 degrees, and 1049 on gives 3148
        // for point 3 at 30. The move to point 2 is worked out from where the motor stands, not
        // from where the run left it.
        QCOMPARE(moves_in(r.w->commands_since(sent)), (std::vector<std::string>{"a1-524", "a11049"}));
        QCOMPARE(kvtrn5::sequence::read_point_log(log).logged_points, std::size_t(3));
    }

    void resume_says_why_it_refuses() {
        Rig r;
        QVERIFY(r.w->connect_window());
        std::filesystem::path log;
        QVERIFY(r.cut_short(of({to(10), to(20), to(30)}), log));
        // Changed while disconnected, after the run was cut short with the limits off. The
        // remaining angles, 20 and 30, lie well inside -90 to 90, so the refusal comes from the
        // difference itself and not from a point out of range.
        r.w->gui->session().set_limits(0, kvtrn5::Limits{-90, 90, true});
        QVERIFY(r.connect_again());
        QTRY_COMPARE(r.w->questions.size(), std::size_t(1));  // Leave it
        QTest::mouseClick(r.find<QPushButton>("sequence_resume"), Qt::LeftButton);
        QCOMPARE(r.find<QLabel>("check_result")->text(),
                 QString("Not resumed: the settings differ from the run's: motor 1's limits (off then, -90.0,90.0 "
                         "now)"));
        QCOMPARE(r.runner().state(), RunState::Unfinished);
        // The count stays at the one question asked on connecting: a refusal is only shown in the
        // label.
        QCOMPARE(r.w->questions.size(), std::size_t(1));
        r.w->click("Disconnect");  // still cut short, but no line to go on on
        // Without a connection even Check is off, since the unfinished run still holds its place.
        QTRY_COMPARE(r.enabled_run_buttons(), QStringList{});
        QCOMPARE(r.runner().state(), RunState::Unfinished);
    }

    void closing_during_a_run_asks_then_stops_after_the_move() {
        Rig r(0.25);
        QVERIFY(r.w->connect_window());
        QVERIFY(r.runner().set_sequence(of({to(30), to(0), to(30)})));
        QTest::mouseClick(r.find<QPushButton>(QString("sequence_run")), Qt::LeftButton);
        // The close has to come while a motor is turning, so the test first waits for a move to be
        // reported.
        QTRY_VERIFY(r.w->gui->session().move_progress().has_value());

        // No answer is queued, which stands for Cancel here.
        r.w->root.close();  // Cancel: the run goes on
        QCOMPARE(r.w->questions.size(), std::size_t(1));
        QCOMPARE(r.w->questions[0].yes, QString("Abort after this move and close"));
        QCOMPARE(r.w->questions[0].no, QString("Cancel"));
        QVERIFY(r.w->root.isVisible());
        QVERIFY(r.runner().active());

        r.w->answers.push_back(true);
        r.w->root.close();
        // The close is put off and not refused: agreeing aborts the run, and the window goes by
        // itself once the move is over.
        QVERIFY(r.w->root.isVisible());  // until the move has ended
        QTRY_VERIFY_WITH_TIMEOUT(!r.w->root.isVisible(), 15000);
        // The move to 30 degrees was completed, but the run was aborted before point 1 counted as
        // done, hence 0 of 3.
        QCOMPARE(r.runner().outcome()->text(), std::string("aborted after 0 of 3: the program is closing"));
        // The window is only hidden, so the rig and its simulator can still be asked for the last
        // command sent.
        QCOMPARE(r.w->sim.commands().back().substr(0, 2), std::string("e0"));  // then the positions are stored
    }
};

QTEST_MAIN(WindowSequenceTest)
#include "window_sequence_test.moc"
