// The settings file: kept between runs, written whole, and a damaged or
// unwritable one never costs the program more than its settings.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "settings.h"

namespace kvtrn5 {
namespace {

class SettingsFile : public ::testing::Test {
protected:
    QTemporaryDir folder;
    QString file() const { return folder.filePath("kvtrn5/settings.json"); }
    QStringList reports;
    std::function<void(const QString&)> reporter() {
        return [this](const QString& problem) { reports << problem; };
    }
};

TEST_F(SettingsFile, AbsentIsTheDefaultsAndWhatIsSetIsReadBackNextTime) {
    {
        Settings settings(file(), reporter());
        EXPECT_FALSE(settings.limits("/dev/ttyUSB0", 0));
        EXPECT_TRUE(settings.presets().empty());
        EXPECT_DOUBLE_EQ(settings.step_size(), 0.1);
        settings.set_limits("/dev/ttyUSB0", 1, Limits{-10.0, 30.0, true});
        settings.set_presets({Preset{"crossed", {90.0, std::nullopt, -45.5}}, Preset{"parallel", {0.0, 0.0, 0.0}}});
        settings.set_steps_per_second(100, 5000.0);
        settings.set_step_size(0.01);
    }
    EXPECT_TRUE(QFile::exists(file()));
    Settings again(file(), reporter());
    EXPECT_EQ(again.limits("/dev/ttyUSB0", 1), (Limits{-10.0, 30.0, true}));
    EXPECT_FALSE(again.limits("/dev/ttyUSB0", 0));
    EXPECT_FALSE(again.limits("/dev/ttyUSB1", 1));
    EXPECT_EQ(again.presets(), (std::vector<Preset>{Preset{"crossed", {90.0, std::nullopt, -45.5}},
                                                    Preset{"parallel", {0.0, 0.0, 0.0}}}));
    EXPECT_EQ(again.steps_per_second(100), 5000.0);
    EXPECT_DOUBLE_EQ(again.step_size(), 0.01);
    EXPECT_TRUE(reports.isEmpty()) << reports.join("; ").toStdString();
}

TEST_F(SettingsFile, DamagedIsReportedOnceSetAsideAndReplacedByTheDefaults) {
    for (const QByteArray& damage :
         {QByteArray("{\"limits\": {"), QByteArray("\x00\xff garbage", 10), QByteArray("[1, 2, 3]")}) {
        SCOPED_TRACE(damage.toStdString());
        reports.clear();
        QDir().mkpath(folder.filePath("kvtrn5"));
        QFile broken(file());
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write(damage);
        broken.close();
        Settings settings(file(), reporter());
        ASSERT_EQ(reports.size(), 1);
        EXPECT_TRUE(reports[0].contains("is damaged")) << reports[0].toStdString();
        EXPECT_TRUE(QFile::exists(file() + ".damaged"));
        EXPECT_TRUE(settings.presets().empty());
        settings.set_step_size(1.0);
        EXPECT_EQ(reports.size(), 1);
        Settings again(file(), reporter());
        EXPECT_DOUBLE_EQ(again.step_size(), 1.0);
    }
}

TEST_F(SettingsFile, UnwritableIsReportedOnceAndTheSettingsLastTheRun) {
    // Where the folder should be stands a file: no one, root included, writes there.
    QFile blocker(folder.filePath("kvtrn5"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Settings settings(file(), reporter());
    settings.set_step_size(10.0);
    settings.set_step_size(1.0);
    ASSERT_EQ(reports.size(), 1) << reports.join("; ").toStdString();
    EXPECT_TRUE(reports[0].startsWith("cannot write the settings")) << reports[0].toStdString();
    EXPECT_DOUBLE_EQ(settings.step_size(), 1.0);
}

}  // namespace
}  // namespace kvtrn5
