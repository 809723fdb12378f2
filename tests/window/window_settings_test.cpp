// The window over a settings file that is absent, damaged or cannot be
// written: it starts as ever and says on the status bar what went wrong.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "window_harness.h"

using kvtrn5::Settings;
using kvtrn5::test::WindowHarness;

namespace {

std::unique_ptr<WindowHarness> window_over(const QString& file) {
    kvtrn5::WindowOptions options;
    options.settings = std::make_shared<Settings>(file);
    return std::make_unique<WindowHarness>(kvtrn5::test::paced_simulator(), std::move(options));
}

bool write_file(const QString& file, const QByteArray& bytes) {
    QFile out(file);
    return QDir().mkpath(QFileInfo(file).absolutePath()) && out.open(QIODevice::WriteOnly) &&
           out.write(bytes) == bytes.size();
}

// The window as it always starts, whatever the settings hold.
void starts_as_ever(const WindowHarness& w) {
    QCOMPARE(w.log_lines(), QStringList{"Please Choose the Serial Port"});
    QCOMPARE(w.gui->Serial_Choose->currentIndex(), -1);
    for (int k = 1; k <= 3; ++k) QCOMPARE(w.combo(QString("Type%1_value").arg(k))->currentText(), QString("TS-HLQ"));
    QCOMPARE(w.combo("SpeedLevel")->currentText(), QString("Median"));
}

// Connects and moves Motor 1 by 30 degrees.
bool still_moves(WindowHarness& w) {
    if (!w.connect_window()) return false;
    w.click("Move1_run");
    return QTest::qWaitFor([&w] { return w.last_log() == "Finished!" && w.sim.steps(0) == 3148; }, 10000);
}

}  // namespace

class WindowSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void an_absent_file_gives_the_defaults_and_is_written_on_a_change() {
        QTemporaryDir home;
        const QString file = home.filePath("kvtrn5/settings.json");
        {
            auto w = window_over(file);
            starts_as_ever(*w);
            QCOMPARE(w->status_text(), QString("Not connected: choose the serial port"));
            QCOMPARE(w->label("status_step")->text(), QString::fromUtf8("Step 0.1°"));
            QVERIFY(w->action("step 0.1")->isChecked());
            QVERIFY(!QFile::exists(file));
            w->action("step 1")->trigger();
            QTRY_VERIFY(QFile::exists(file));  // written behind
        }
        auto again = window_over(file);
        starts_as_ever(*again);
        QVERIFY(again->action("step 1")->isChecked());
        QCOMPARE(again->label("status_step")->text(), QString::fromUtf8("Step 1°"));
    }

    void a_damaged_file_is_said_and_kept_where_it_is_with_a_copy() {
        QTemporaryDir home;
        const QString file = home.filePath("kvtrn5/settings.json");
        const QByteArray damaged = "{\"window\": {\"step\": 1";
        QVERIFY(write_file(file, damaged));
        auto w = window_over(file);
        starts_as_ever(*w);
        const QString refused = "Moves refused until the settings file is mended: " + file +
                                " line 1, column 22: not valid JSON";
        QVERIFY2(w->status_text().startsWith(refused), qPrintable(w->status_text()));
        QCOMPARE(QDir(home.filePath("kvtrn5")).entryList({"settings.json.damaged-*"}).size(), 1);
        QFile kept(file);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), damaged);
        QVERIFY(w->action("step 0.1")->isChecked());  // the defaults
        // It may have held limits: nothing moves, and the log says why.
        QVERIFY(w->connect_window());
        const auto sent = w->commands().size();
        w->click("Move1_run");
        QTRY_VERIFY(w->last_log().startsWith("Moves are refused until the settings file is mended: " + file));
        QCOMPARE(w->commands().size(), sent);
        // Mended in place, by hand: the window moves again, without a restart.
        QVERIFY(write_file(file, "{\"window\": {\"step\": 1}}"));
        QTRY_VERIFY(!w->status_text().startsWith("Moves refused"));
        w->click("Move1_run");
        QTRY_COMPARE(w->last_log(), QString("Finished!"));
        QCOMPARE(w->sim.steps(0), 3148LL);
    }

    void a_file_that_cannot_be_written_is_said_once_and_the_window_works() {
        QTemporaryDir home;
        // A file where its folder should be: nobody, root included, can write there.
        QVERIFY(write_file(home.filePath("kvtrn5"), "not a folder"));
        const QString file = home.filePath("kvtrn5/settings.json");
        auto w = window_over(file);
        starts_as_ever(*w);
        QCOMPARE(w->status_text(), QString("Not connected: choose the serial port"));
        w->action("step 10")->trigger();
        // It holds for this run.
        QCOMPARE(w->label("status_step")->text(), QString::fromUtf8("Step 10°"));
        // Written behind: the failure is known a moment later, and the status
        // bar says it when it next refreshes.
        QTRY_VERIFY(!w->gui->session().settings().problem().isEmpty());
        w->action("step 1")->trigger();
        const QString said = w->status_text();
        QVERIFY2(said.startsWith("Settings not being saved: cannot lock the settings file " + file), qPrintable(said));
        QVERIFY(still_moves(*w));
        // It is said for as long as it lasts, moves or not.
        QTRY_VERIFY(w->status_text().startsWith("Settings not being saved: cannot lock the settings file"));
    }
};

QTEST_MAIN(WindowSettingsTest)
#include "window_settings_test.moc"
