// The sequence editor on a real X server (tests/window/on_xvfb.sh starts
// one), driven from the keyboard through XTEST while busy processes load
// every core: opened from the menu bar, a cell typed into, Tab through its
// controls, and, during a run, closed as a window manager closes it or with
// Escape. The run goes on and shows; the control window keeps the keyboard;
// closing it during the run asks in the program's own question box, which
// is answered from the keyboard too.
#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <optional>

#include "sequence_runner.h"
#include "sequence_table_model.h"
#include "sequence_window.h"
#include "window_harness.h"
#include "x11_desktop.h"

using kvtrn5::Question;
using kvtrn5::SequenceWindow;
using kvtrn5::sequence::RunState;
using kvtrn5::sequence::Sequence;
using kvtrn5::sequence::SequencePoint;
using kvtrn5::test::CpuLoad;
using kvtrn5::test::WindowHarness;
using kvtrn5::test::XClient;
using kvtrn5::test::XKeyboard;

namespace {

// How long a step may take on the loaded machine before the test gives up on it.
constexpr int kWait = 10000;  // ms
// More than the editor has controls: Tab has gone round by then.
constexpr int kMostTabStops = 100;

Sequence of(std::vector<double> targets, bool go_ahead = false) {
    Sequence s;
    for (double target : targets) s.points.push_back(SequencePoint{{target, std::nullopt, std::nullopt}, {}, 0.0});
    s.go_ahead = kvtrn5::sequence::GoAhead{go_ahead, kvtrn5::sequence::kMaxGoAheadWait};
    return s;
}

QString name_of(const QWidget* widget) {
    if (widget == nullptr) return "(nothing)";
    return widget->objectName().isEmpty() ? QString(widget->metaObject()->className()) : widget->objectName();
}

// The control window at the controller's own pace, its settings and point
// logs in a folder of the test's own, the keyboard and another X client at
// hand. Its questions come up in the program's own box, which the keys in
// `answer` answer once the box has the keyboard.
struct Rig {
    QTemporaryDir dir;
    XClient x;
    XKeyboard keyboard;
    std::unique_ptr<WindowHarness> w;
    std::vector<Question> questions;
    QStringList answer;
    // The button that had the keyboard when the box came up; none while the
    // box never had it (the box is then answered "no" without keys).
    std::optional<QString> focus_on_question;

    Rig() {
        kvtrn5::WindowOptions options;
        options.sequence_log_folder = dir.filePath("runs").toStdString();
        options.settings = std::make_shared<kvtrn5::Settings>(dir.filePath("settings.conf"));
        options.ask = [this](const Question& question) {
            questions.push_back(question);
            focus_on_question.reset();
            QTimer::singleShot(0, &w->root, [this] { answer_from_keyboard(); });
            return kvtrn5::ask_in_message_box(&w->root, question);
        };
        w = std::make_unique<WindowHarness>(kvtrn5::test::paced_simulator(1.0), std::move(options));
    }

    bool ready() { return x.connected() && keyboard.started() && w->activate(); }
    kvtrn5::sequence::SequenceRunner& runner() const { return w->gui->sequence_runner(); }
    SequenceWindow* editor() const { return w->gui->sequence_window(); }
    template <typename T = QWidget>
    T* find(const QString& name) const {
        return editor()->findChild<T*>(name);
    }

    // The window the operator works in: Qt's active window, and the one the
    // server sends the keys to.
    bool has_keyboard(QWidget* window) { return QApplication::activeWindow() == window && x.has_keyboard(*window); }

    // Sequence > Edit... from the keyboard: Alt+E opens the menu, E its item.
    bool open_editor() {
        auto* menu = w->root.findChild<QMenu*>("sequence_menu");
        if (!keyboard.send("key alt+e")) return false;
        if (!QTest::qWaitFor([menu] { return QApplication::activePopupWidget() == menu; }, kWait)) return false;
        if (!keyboard.send("key e")) return false;
        return QTest::qWaitFor([this] { return editor() && editor()->isVisible() && has_keyboard(editor()); }, kWait);
    }

    // Presses Tab until the keyboard is in the control `name`; the controls
    // passed on the way, `name` last, or none once Tab goes round without it.
    QStringList tab_to(const QString& name) {
        QStringList passed;
        QWidget* from = QApplication::focusWidget();
        for (QWidget* at = from; passed.size() < kMostTabStops;) {
            if (!keyboard.send("key Tab")) return {};
            if (!QTest::qWaitFor([at] { return QApplication::focusWidget() != at; }, kWait)) return {};
            at = QApplication::focusWidget();
            passed << name_of(at);
            if (passed.back() == name) return passed;
            if (at == from) return {};
        }
        return {};
    }

    static QMessageBox* question_box() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) return box;
        }
        return nullptr;
    }

    // Runs while the box waits for its answer.
    void answer_from_keyboard() {
        const bool up = QTest::qWaitFor(
            [this] { return question_box() && has_keyboard(question_box()) && QApplication::focusWidget(); }, kWait);
        if (!up) {
            if (QMessageBox* box = question_box()) box->reject();
            return;
        }
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        focus_on_question = button ? button->text() : name_of(QApplication::focusWidget());
        for (const QString& key : answer) keyboard.send(key);
    }
};

}  // namespace

class WindowX11SequenceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QString("xcb")); }

    void the_menu_opens_the_editor_with_the_keyboard_in_its_table() {
        Rig r;
        QVERIFY(r.ready());
        QVERIFY(r.runner().set_sequence(of({10, 20})));
        CpuLoad load;
        QVERIFY(r.open_editor());
        QTRY_COMPARE_WITH_TIMEOUT(name_of(QApplication::focusWidget()), QString("points_table"), kWait);
    }

    void cells_are_typed_into_and_tab_leaves_the_table() {
        Rig r;
        QVERIFY(r.ready());
        QVERIFY(r.runner().set_sequence(of({10, 20})));
        CpuLoad load;
        QVERIFY(r.open_editor());
        auto* table = r.find<QTableView>("points_table");
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), table, kWait);
        const auto targets = [&r](int motor) { return r.runner().sequence().points[0].targets[motor]; };

        // Typing starts an edit of the current cell, the first; Enter keeps it.
        QVERIFY(r.keyboard.send("type 12.5"));
        QVERIFY(r.keyboard.send("key Return"));
        QTRY_COMPARE_WITH_TIMEOUT(targets(0), std::optional<double>(12.5), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), table, kWait);
        // Tab keeps the cell too, and goes on to edit the next one, where
        // Escape drops what was typed and leaves the editor open.
        QVERIFY(r.keyboard.send("key Right"));
        QVERIFY(r.keyboard.send("type 7"));
        QVERIFY(r.keyboard.send("key Tab"));
        QTRY_COMPARE_WITH_TIMEOUT(targets(1), std::optional<double>(7.0), kWait);
        QVERIFY(r.keyboard.send("type 9"));
        QTRY_VERIFY_WITH_TIMEOUT(
            QApplication::focusWidget() && QApplication::focusWidget()->parentWidget() == table->viewport(),
            kWait);  // a cell's own entry
        QVERIFY(r.keyboard.send("key Escape"));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), table, kWait);
        QCOMPARE(targets(2), std::nullopt);
        QVERIFY(r.editor()->isVisible());

        // Out of the table with Tab, through the editor's controls and round to the table again.
        const QStringList passed = r.tab_to("points_table");
        QVERIFY2(passed.size() > 1, qPrintable("Tab went nowhere from the table: " + passed.join(' ')));
        QCOMPARE(passed.front(), QString("add_point"));
        for (const char* control : {"scan_append", "repeat", "go_ahead", "point_command", "sequence_check"}) {
            QVERIFY2(passed.contains(control), qPrintable(QString("Tab skips %1: ").arg(control) + passed.join(' ')));
        }
        QVERIFY(r.keyboard.send("key Tab"));
        QTRY_COMPARE_WITH_TIMEOUT(name_of(QApplication::focusWidget()), QString("add_point"), kWait);
        QVERIFY(r.keyboard.send("key shift+Tab"));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), table, kWait);
    }

    // Enter in a field keeps its value and presses nothing: not Run, though
    // it had the keyboard a moment before, nor the first button.
    void enter_in_a_field_presses_no_button() {
        Rig r;
        QVERIFY(r.ready());
        QVERIFY(r.w->connect_window());
        QVERIFY(r.runner().set_sequence(of({10, 20})));
        CpuLoad load;
        QVERIFY(r.open_editor());
        QVERIFY(!r.tab_to("sequence_run").isEmpty());
        QVERIFY(!r.tab_to("repeat").isEmpty());
        QVERIFY(r.keyboard.send("key ctrl+a"));
        QVERIFY(r.keyboard.send("type 3"));
        QVERIFY(r.keyboard.send("key Return"));
        // Enter leaves the field's text selected: what is typed next
        // replaces it, which shows that Enter has been dealt with.
        QVERIFY(r.keyboard.send("type 4"));
        QTRY_COMPARE_WITH_TIMEOUT(r.runner().sequence().repeat, 4, kWait);
        QCOMPARE(r.runner().state(), RunState::Idle);
        QCOMPARE(r.runner().sequence().points.size(), std::size_t(2));
        QVERIFY(r.editor()->isVisible());
        QCOMPARE(name_of(QApplication::focusWidget()), QString("repeat"));
    }

    void closing_the_editor_during_a_run_leaves_the_run_going_data() {
        QTest::addColumn<QString>("close");
        QTest::newRow("the window manager's close") << "window manager";
        QTest::newRow("Escape") << "Escape";
    }
    void closing_the_editor_during_a_run_leaves_the_run_going() {
        QFETCH(QString, close);
        Rig r;
        QVERIFY(r.ready());
        QVERIFY(r.w->connect_window());
        // Each point waits for Next: the run stays under way as long as the test needs.
        QVERIFY(r.runner().set_sequence(of({10, 20}, true)));
        CpuLoad load;
        QVERIFY(r.open_editor());
        QVERIFY(!r.tab_to("sequence_run").isEmpty());
        QVERIFY(r.keyboard.send("key space"));
        QTRY_COMPARE_WITH_TIMEOUT(r.runner().state(), RunState::Waiting, kWait);

        if (close == "Escape") {
            QVERIFY(r.keyboard.send("key Escape"));
        } else {
            QVERIFY(r.x.ask_to_close(*r.editor()));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!r.editor()->isVisible(), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(r.has_keyboard(&r.w->root), kWait);
        QCOMPARE(r.runner().state(), RunState::Waiting);
        QVERIFY(r.questions.empty());
        QVERIFY2(r.w->status_text().startsWith("Sequence waiting for the go-ahead at point 1 of 2; "),
                 qPrintable(r.w->status_text()));

        // Opened again, the editor shows the run and steers it.
        QVERIFY(r.open_editor());
        QVERIFY(r.find<QPushButton>("sequence_next")->isEnabled());
        QVERIFY(r.find<QPushButton>("sequence_abort")->isEnabled());

        // Closing the control window asks; Enter takes the default, Cancel, and the run goes on.
        r.answer = QStringList{"key Return"};
        QVERIFY(r.x.ask_to_close(r.w->root));
        QTRY_COMPARE_WITH_TIMEOUT(r.questions.size(), std::size_t(1), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kWait);
        QCOMPARE(r.focus_on_question, std::optional<QString>("Cancel"));
        QCOMPARE(r.questions[0].title, QString("Abort the sequence?"));
        QVERIFY(r.w->root.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(r.has_keyboard(r.editor()), kWait);  // back where it was
        QCOMPARE(r.runner().state(), RunState::Waiting);

        // Tab, then Enter: the run ends and the window closes.
        r.answer = QStringList{"key Tab", "key Return"};
        QVERIFY(r.x.ask_to_close(r.w->root));
        QTRY_VERIFY_WITH_TIMEOUT(!r.w->root.isVisible(), kWait);
        QCOMPARE(r.questions.size(), std::size_t(2));
        QCOMPARE(r.focus_on_question, std::optional<QString>("Cancel"));
        // The point waiting for its go-ahead counts as not done.
        QCOMPARE(QString::fromStdString(r.runner().outcome()->text()),
                 QString("aborted after 0 of 2: the program is closing"));
    }
};

QTEST_MAIN(WindowX11SequenceTest)
#include "window_x11_sequence_test.moc"
