// The menu bar and the windows it opens: named positions (the Positions
// menu, Ctrl+1 to Ctrl+9, saving the current angles, the Positions window),
// the Limits window, and Help.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QUrl>

#include "window_harness.h"

using kvtrn5::Limits;
using kvtrn5::Preset;
using kvtrn5::test::WindowHarness;
using Commands = std::vector<std::string>;

namespace {

constexpr double kTsHlq = 37781.28;  // steps per turn

// The cast cuts toward zero, matching the counts the window sends: 45 degrees is 4722.66 steps and
// gives 4722, and -12.5 is -1311.85 and gives -1311. Rounding here would be one step off in both
// cases.
long long steps_of(double degrees) { return static_cast<long long>(degrees * kTsHlq / 360.0); }

// An absent angle means that the position has no target for that motor, which stays where it is;
// 0.0 is a real target.
Preset preset(const QString& name, std::optional<double> m1, std::optional<double> m2, std::optional<double> m3) {
    return Preset{name, {m1, m2, m3}};
}

QStringList preset_names(const kvtrn5::Session& session) {
    QStringList names;
    for (const Preset& p : session.presets()) names << p.name;
    return names;
}

// Finds a window or control by type and object name, polling for up to 2 s while the event loop
// runs. What it returns belongs to the main window's object tree, so callers must not delete it,
// nor keep it once a dialog has closed.
template <typename T>
T* tool(const WindowHarness& w, const QString& name) {
    T* found = nullptr;
    // A tool that never shows is a null the caller's check reports.
    static_cast<void>(QTest::qWaitFor([&] { return (found = w.root.findChild<T*>(name)) != nullptr; }, 2000));
    return found;
}

// The name of the first picture of `document` whose name ends in `ending`.
QString image_named(const QTextDocument* document, const QString& ending) {
    // Pictures sit in the text as fragments with an image format, so each block's fragments are
    // searched in document order. An empty string means there was no match.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat() && format.toImageFormat().name().endsWith(ending)) {
                return format.toImageFormat().name();
            }
        }
    }
    return {};
}

// The picture as the browser loads it to show it.
QImage loaded_image(QTextBrowser* browser, const QString& name) {
    const QVariant resource = browser->document()->resource(QTextDocument::ImageResource, QUrl(name));
    // The document may hold the picture already decoded or as the file's bytes, so both are
    // handled. A picture that was not found gives no bytes and so a null image, which the caller
    // checks for.
    if (resource.canConvert<QImage>()) return resource.value<QImage>();
    return QImage::fromData(resource.toByteArray());
}

// Clicks the first link to `target` as the operator does, with the mouse.
bool click_link(QTextBrowser* browser, const QString& target) {
    for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().anchorHref() != target) continue;
            QTextCursor cursor(browser->document());
            // The middle of the link's text, so that the click lands inside the link and not on
            // its edge.
            cursor.setPosition(fragment.position() + fragment.length() / 2);
            browser->setTextCursor(cursor);
            // Scrolls first: cursorRect() is in viewport coordinates, and a link further down the
            // page would otherwise lie outside the area that can be clicked.
            browser->ensureCursorVisible();
            QTest::mouseClick(browser->viewport(), Qt::LeftButton, {}, browser->cursorRect(cursor).center());
            return true;
        }
    }
    return false;
}

}  // namespace

// Each test has its own harness and so its own session, with positions and limits put there by the
// test itself. A question with no answer queued is answered "no", so a test that wants "yes"
// pushes it before the click that asks.
class WindowMenusTest : public QObject {
    Q_OBJECT

private slots:
    void ctrl_digit_goes_to_that_position() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        kvtrn5::Session& session = w.gui->session();
        session.save_preset(preset("crossed", 0.0, 90.0, std::nullopt));
        // Second in the list, so it gets Ctrl+2. It has no target for Motor 2, which must stay at
        // 0.
        session.save_preset(preset("parallel", 30.0, std::nullopt, 45.0));
        QVERIFY(w.activate());
        QVERIFY(w.connect_window());
        // The shortcut has to work while an entry has the focus, the usual place for it during
        // work.
        w.entry("Move2_value")->setFocus();
        const auto before = w.commands().size();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_2, Qt::ControlModifier);
        // Motor 3 is the last to move, so its count is the one to wait for; Motor 1 is done by
        // then.
        QTRY_COMPARE(w.sim.steps(2), steps_of(45.0));
        QTRY_VERIFY(w.button("Move1_run")->isEnabled());
        QCOMPARE(w.sim.steps(0), steps_of(30.0));
        QCOMPARE(w.sim.steps(1), 0LL);
        // Starting from zero, the moves are 3148 steps for Motor 1 and 4722 for Motor 3, one after
        // the other. No command names Motor 2.
        QCOMPARE(w.commands_since(before), (Commands{"a13148", "b10", "a34722", "b30"}));
        QCOMPARE(w.log_lines().mid(3),
                 (QStringList{"Going to \"parallel\"", "Running......", "Finished!", "Running......", "Finished!"}));
    }

    void the_positions_menu_lists_them_with_their_keys() {
        WindowHarness w;
        // Ten positions, one more than there are keys. The "&" in the names would mark a mnemonic
        // in a menu, so the menu has to double it to show it: "P&1" becomes "P&&1", behind the
        // item's own "&1".
        for (int n = 1; n <= 10; ++n)
            w.gui->session().save_preset(preset(QString("P&%1").arg(n), n, std::nullopt, std::nullopt));
        QCOMPARE(w.action("go to position 1")->text(), QString("&1 P&&1"));
        QCOMPARE(w.action("go to position 1")->shortcut(), QKeySequence("Ctrl+1"));
        QCOMPARE(w.action("go to position 9")->shortcut(), QKeySequence("Ctrl+9"));
        QCOMPARE(w.action("go to position 10")->text(), QString("P&&10"));
        QVERIFY(w.action("go to position 10")->shortcut().isEmpty());
        // The keys belong to places in the list, not to names: with the first position gone, "P&2"
        // moves up to place 1 and the tenth action disappears.
        QVERIFY(w.gui->session().delete_preset("P&1"));
        QCOMPARE(w.action("go to position 1")->text(), QString("&1 P&&2"));
        QCOMPARE(w.action("go to position 10"), nullptr);
    }

    void a_position_key_during_a_move_does_nothing() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        w.gui->session().save_preset(preset("home", 0.0, 0.0, 0.0));
        QVERIFY(w.activate());
        QVERIFY(w.connect_window());
        QVERIFY(w.action("save_position_action")->isEnabled());
        // Keeps the move running while the position's key is tried.
        w.sim.set_speedup(0.01);
        w.click("Move1_run");
        QTRY_COMPARE(w.last_log(), QString("Running......"));
        QVERIFY(!w.action("go to position 1")->isEnabled());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_1, Qt::ControlModifier);
        // The queue still holds just the running move: the key neither started a move nor lined
        // one up for later.
        QCOMPARE(w.gui->session().queued(), QStringList{"Motor 1 Move_run"});
        w.sim.set_speedup(1e6);
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        QTRY_VERIFY(w.action("go to position 1")->isEnabled());
    }

    void saving_the_current_angles_as_a_position() {
        WindowHarness w;
        // 3148 steps are 3148 * 360 / 37781.28 = 29.9958 degrees, which the dialog shows as
        // 29.996.
        w.sim.set_steps(0, 3148);
        QVERIFY(!w.action("save_position_action")->isEnabled());  // no angles to save yet
        QVERIFY(w.connect_window());
        QVERIFY(w.action("save_position_action")->isEnabled());
        // Saves the angles as `name`; the dialog shows Motor 1 at `shown`.
        const auto save_as = [&w](const QString& name, const QString& shown) {
            // trigger() returns while the dialog is still open, so the test can go on to find it,
            // fill it in and accept it.
            w.action("save_position_action")->trigger();
            auto* dialog = tool<QInputDialog>(w, "position_name_dialog");
            QVERIFY(dialog != nullptr);
            QVERIFY2(dialog->labelText().contains(QString::fromUtf8("Motor 1 at %1°,").arg(shown)),
                     qPrintable(dialog->labelText()));
            dialog->setTextValue(name);
            dialog->accept();
            // Waits until the dialog is gone, so that the next call cannot find this one again by
            // its name.
            QTRY_COMPARE(w.root.findChild<QInputDialog*>("position_name_dialog"), nullptr);
        };
        // The spaces around the name are dropped, so the position is saved as "aligned".
        save_as("  aligned ", "29.996");
        QCOMPARE(w.gui->session().presets().size(), std::size_t{1});
        const Preset& saved = w.gui->session().presets().front();
        QCOMPARE(saved.name, QString("aligned"));
        QVERIFY(saved.targets[0] && std::abs(*saved.targets[0] - 29.9958) < 1e-3);
        // Motor 2 stands at zero and is saved with 0.0 as its target, not left out.
        QCOMPARE(saved.targets[1], std::optional<double>(0.0));
        // The same name again asks first; "Keep" leaves it as it was.
        w.click("Move1_run");
        // The move adds another 3148 steps: 6296 in all, or 59.9916 degrees, shown as 59.992.
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
        save_as("aligned", "59.992");
        QCOMPARE(w.questions.size(), std::size_t{1});
        QCOMPARE(w.questions[0].no, QString("Keep"));
        QVERIFY(std::abs(*w.gui->session().presets().front().targets[0] - 29.9958) < 1e-3);
        // With a "yes" queued, the same save now replaces the position, where the one before left
        // it at 29.9958.
        w.answers.push_back(true);
        save_as("aligned", "59.992");
        QVERIFY(std::abs(*w.gui->session().presets().front().targets[0] - 59.9916) < 1e-3);
    }

    void the_positions_window_renames_retargets_deletes_and_goes() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        kvtrn5::Session& session = w.gui->session();
        session.save_preset(preset("crossed", 0.0, 90.0, std::nullopt));
        session.save_preset(preset("parallel", 29.99580744749781, std::nullopt, std::nullopt));
        QVERIFY(w.connect_window());
        w.action("edit_positions_action")->trigger();
        auto* table = tool<QTableWidget>(w, "positions_table");
        QVERIFY(table != nullptr);
        QCOMPARE(table->rowCount(), 2);
        // Angles to three decimals, as the window shows them everywhere.
        QCOMPARE(table->item(0, 2)->text(), QString("90.0"));
        QCOMPARE(table->item(1, 1)->text(), QString("29.996"));
        QCOMPARE(table->item(1, 2)->text(), QString());
        auto* note = w.root.findChild<QLabel*>("positions_note");

        // Setting a cell's text counts as the operator's edit. A refused one puts the old text
        // back into the cell and gives the reason in the note.
        table->item(0, 0)->setText("parallel");  // taken
        QVERIFY(note->text().contains("already a position named \"parallel\""));
        QCOMPARE(table->item(0, 0)->text(), QString("crossed"));
        table->item(0, 0)->setText("crossed 90");
        QCOMPARE(preset_names(session), (QStringList{"crossed 90", "parallel"}));

        table->item(1, 3)->setText("12,5");  // not a number: kept as it was
        QVERIFY(note->text().contains("is not a number"));
        QCOMPARE(table->item(1, 3)->text(), QString());
        table->item(1, 3)->setText("-12.5");
        QCOMPARE(session.presets()[1].targets[2], std::optional<double>(-12.5));
        // Clearing a cell removes that motor's target. This is allowed while another is left, here
        // Motor 3's -12.5; clearing that one too is refused below.
        table->item(1, 1)->setText("");
        QCOMPARE(session.presets()[1].targets[0], std::optional<double>());
        table->item(1, 3)->setText("");  // the last target: refused
        QVERIFY(note->text().contains("at least one motor"));
        QCOMPARE(session.presets()[1].targets[2], std::optional<double>(-12.5));

        QTRY_COMPARE(table->item(1, 0)->text(), QString("parallel"));
        table->selectRow(1);
        w.click("positions_go");
        // Motor 3 ends at -1311 steps. The position's only target left is this one, as Motor 1's
        // was cleared above.
        QTRY_COMPARE(w.sim.steps(2), steps_of(-12.5));
        QTRY_VERIFY(w.button("Move1_run")->isEnabled());

        // No answer is queued, so the question gets "no" and both positions stay.
        w.click("positions_delete");  // "Keep"
        QCOMPARE(preset_names(session), (QStringList{"crossed 90", "parallel"}));
        w.answers.push_back(true);
        table->selectRow(0);
        w.click("positions_delete");
        QCOMPARE(preset_names(session), QStringList{"parallel"});
        QTRY_COMPARE(table->rowCount(), 1);
    }

    void the_limits_window_applies_limits_all_or_nothing() {
        WindowHarness w(kvtrn5::test::paced_simulator());
        kvtrn5::Session& session = w.gui->session();
        w.action("limits_action")->trigger();
        auto* window = tool<QWidget>(w, "limits_window");
        QVERIFY(window != nullptr);
        auto* port = w.root.findChild<QLabel*>("limits_port");
        QVERIFY(port->text().startsWith("No serial port is chosen"));
        // The limits cannot be edited until a port is chosen; the open window follows the
        // connection made next and enables its entries.
        QVERIFY(!w.entry("limits_low1")->isEnabled());
        QVERIFY(w.connect_window());
        QTRY_VERIFY(port->text().contains(QString::fromStdString(w.sim.port_path())));
        QVERIFY(w.entry("limits_low1")->isEnabled());

        w.type("limits_low1", "-10");
        w.type("limits_high1", "30");
        w.root.findChild<QCheckBox*>("limits_on1")->setChecked(true);
        w.type("limits_low2", "50");
        w.type("limits_high2", "40");  // upside down: nothing is applied
        w.click("limits_apply");
        auto* note = w.root.findChild<QLabel*>("limits_note");
        // Motor 1's limits were in order, yet they are not applied either: one bad pair holds back
        // the whole form.
        QCOMPARE(note->text(), QString("Motor 2: the lowest angle lies above the highest\nNothing was changed."));
        QCOMPARE(session.limits(0), std::optional<Limits>());
        // 50 to 60 is now a valid pair. The box for Motor 2 was never ticked, so the limits are
        // stored but switched off, while Motor 3's empty entries give no limits at all.
        w.type("limits_high2", "60");  // kept, but off
        w.click("limits_apply");
        QCOMPARE(session.limits(0), std::optional<Limits>(Limits{-10.0, 30.0, true}));
        QCOMPARE(session.limits(1), std::optional<Limits>(Limits{50.0, 60.0, false}));
        QCOMPARE(session.limits(2), std::optional<Limits>());

        const auto before = w.commands().size();
        // 45 lies above Motor 1's upper limit of 30, so the move is refused before anything goes
        // out, and the command count below stays the same.
        w.type("Position1_value", "45");
        w.click("Position1_run");
        QTRY_COMPARE(w.last_log(), QString("Motor 1: 45.000 degrees lies outside its limits (-10.000 to 30.000 "
                                           "degrees); nothing was sent"));
        QTRY_COMPARE(w.enabled_motor_buttons(), kvtrn5::test::all_motor_buttons());
        QCOMPARE(w.commands().size(), before);

        w.type("limits_low1", "");
        w.type("limits_high1", "");
        w.root.findChild<QCheckBox*>("limits_on1")->setChecked(false);
        w.click("limits_apply");
        QCOMPARE(session.limits(0), std::optional<Limits>());
        // The entry still holds 45. The same move that was refused now runs, since Motor 1's
        // limits are gone.
        w.click("Position1_run");
        QTRY_COMPARE(w.last_log(), QString("Finished!"));
    }

    void the_user_guide_opens_inside_the_program_with_its_picture_and_its_links() {
        WindowHarness w;
        QVERIFY(w.activate());
        QTest::keyClick(&w.root, Qt::Key_F1);
        auto* guide = tool<QTextBrowser>(w, "user_guide_text");
        QVERIFY(guide != nullptr);
        QTRY_VERIFY(guide->window()->isVisible());
        // The README's first heading, as a heading.
        const QTextBlock first = guide->document()->firstBlock();
        QCOMPARE(first.text(), QString("kvtrn5"));
        QCOMPARE(first.blockFormat().headingLevel(), 1);
        QVERIFY(guide->source().toLocalFile().endsWith("README.md"));
        // The screenshot, read from beside the guide.
        const QString picture = image_named(guide->document(), "screenshot.png");
        QVERIFY2(!picture.isEmpty(), "the guide shows no screenshot");
        const QImage image = loaded_image(guide, picture);
        QVERIFY2(!image.isNull(), qPrintable("not loaded: " + picture));
        // Compared with the file beside the guide, so that some other picture shown in its place
        // would be noticed by its size.
        QCOMPARE(image.size(), QImage(QFileInfo(guide->source().toLocalFile()).dir().filePath(picture)).size());
        // A link to another guide opens it here, and Back returns.
        QVERIFY(click_link(guide, "docs/remote.md"));
        QTRY_VERIFY(guide->source().toLocalFile().endsWith("docs/remote.md"));
        QCOMPARE(guide->document()->firstBlock().text(), QString("Remote control"));
        auto* back = tool<QPushButton>(w, "user_guide_back");
        QVERIFY(back->isEnabled());
        // Back has to load the first guide again, so its heading is waited for.
        back->click();
        QTRY_COMPARE(guide->document()->firstBlock().text(), QString("kvtrn5"));
        QVERIFY(w.root.findChild<QMessageBox*>("user_guide_box") == nullptr);
    }

    void help_lists_the_keys_and_tells_the_version() {
        WindowHarness w(kvtrn5::test::fast_simulator());
        w.action("shortcuts_action")->trigger();
        auto* keys = tool<QTableWidget>(w, "shortcuts_table");
        QVERIFY(keys != nullptr);
        QStringList listed;
        // The first column holds the keys as text. The test asks only that the ones below are
        // among them, so more rows may be added freely.
        for (int row = 0; row < keys->rowCount(); ++row) listed << keys->item(row, 0)->text();
        for (const char* key : {"Alt+Right", "Alt+Left", "Alt+Shift+Right (held)", "Alt+Shift+Left (held)",
                                "Ctrl+1 ... Ctrl+9", "Escape"}) {
            QVERIFY2(listed.contains(key), key);
        }

        w.action("about_action")->trigger();
        auto* about = tool<QMessageBox>(w, "about_box");
        QVERIFY(about != nullptr);
        QVERIFY(about->text().startsWith(QString("kvtrn5 ") + KVTRN5_VERSION));
    }
};

QTEST_MAIN(WindowMenusTest)
#include "window_menus_test.moc"
