// A damaged or mistyped settings file is never taken for "no limits": the
// store names the file, the entry and why, keeps a copy that nothing
// overwrites, writes nothing over the file until the operator mends it or
// sets it aside, and refuses every change of the guards meanwhile.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "settings.h"
#include "settings_bounds.h"
#include "settings_test_files.h"

namespace kvtrn5 {
namespace {

using test::damaged_copies;
using test::file_bytes;
using test::write_file;

// Must stay the same text as the key in with_channel() and in the faults expected below; otherwise
// the tests would ask for the limits of a controller the file does not hold.
const std::string kUsb = "usb:0403:6001:A1B2";

// A file in the current layout with one limits entry, the channel as given.
QByteArray with_channel(const char* channel) {
    // The channel goes in as raw text, so a test can leave out a member or give it the wrong type.
    // The entry is always "motor2", which is channel 1 in calls to the store; the three closing
    // braces end the controller, the limits and the file.
    return QByteArray(R"({"format": 2, "limits": {"usb:0403:6001:A1B2": {"motor2": )") + channel + "}}}";
}

QByteArray many_presets(std::size_t count) {
    QJsonArray presets;
    // The names p0, p1 and so on differ, so that the count is the only fault and not a name used
    // twice.
    for (std::size_t i = 0; i < count; ++i) presets.append(QJsonObject{{"name", QString("p%1").arg(i)}});
    return QJsonDocument(QJsonObject{{"format", 2}, {"presets", presets}}).toJson();
}

QByteArray many_controllers(std::size_t count) {
    QJsonObject limits;
    for (std::size_t i = 0; i < count; ++i) {
        // Every entry is sound and has a key of its own: insert() replaces the value of a key
        // already there, which would leave fewer controllers than asked for.
        limits.insert(QString("path:/dev/tty%1").arg(i),
                      QJsonObject{{"motor1", QJsonObject{{"low", -1}, {"high", 1}, {"enabled", true}}}});
    }
    return QJsonDocument(QJsonObject{{"format", 2}, {"limits", limits}}).toJson();
}

struct Damage {
    const char* what;
    QByteArray bytes;
    const char* said;  // what the fault says after the file's name
    // False where the store keeps no copy, as for a file over the size limit.
    bool copied = true;
};

// Each entry has one fault, so the text expected is that fault's alone. Places in a list count
// from 1: the second of two presets named "far" is presets/2. Columns do too: the file cut short
// has 12 characters, and its fault is at column 13. The entry that is not text gives its length,
// 10, because it starts with a zero byte, where a plain C string would end. The entries made by
// count or size go one past the limit, such as 101 presets where 100 are kept.
std::vector<Damage> damages() {
    return {
        {"cut short", R"({"limits": {)", " line 1, column 13: not valid JSON"},
        {"a trailing comma", "{\n  \"presets\": [\n    {\"name\": \"far\"},\n  ],\n}\n",
         " line 4, column 4: not valid JSON (object is missing after a comma)"},
        {"not text", QByteArray("\x00\xff garbage", 10), " line 1, column 2: not valid JSON"},
        {"a list", "[1, 2, 3]", ": holds a list, not the settings object"},
        {"low null", with_channel(R"({"low": null, "high": 30, "enabled": true})"),
         ": limits/usb:0403:6001:A1B2/motor2/low is null, not a number"},
        {"low a text", with_channel(R"({"low": "-10,5", "high": 30, "enabled": true})"),
         ": limits/usb:0403:6001:A1B2/motor2/low is the text \"-10,5\", not a number"},
        {"high missing", with_channel(R"({"low": -10, "enabled": true})"),
         ": limits/usb:0403:6001:A1B2/motor2/high is missing"},
        {"low above high", with_channel(R"({"low": 30, "high": -10, "enabled": true})"),
         ": limits/usb:0403:6001:A1B2/motor2 has low 30 above high -10"},
        {"enabled missing", with_channel(R"({"low": -10, "high": 30})"),
         ": limits/usb:0403:6001:A1B2/motor2/enabled is missing"},
        {"enabled a text", with_channel(R"({"low": -10, "high": 30, "enabled": "yes"})"),
         ": limits/usb:0403:6001:A1B2/motor2/enabled is the text \"yes\", not true or false"},
        {"a channel mistyped", R"({"format": 2, "limits": {"x": {"moter1": {}}}})",
         ": limits/x/moter1 is not a channel (motor1, motor2 or motor3)"},
        {"limits a list", R"({"format": 2, "limits": []})", ": limits is a list, not an object"},
        {"earlier layout, low null",
         R"({"limits": {"dev_ttyUSB0": {"motor1": {"low": null, "high": 1, "enabled": true}}}})",
         ": limits/dev_ttyUSB0/motor1/low is null, not a number"},
        {"a preset without a name", R"({"format": 2, "presets": [{"motor1": 10}]})", ": presets/1/name is missing"},
        {"a preset target a text", R"({"format": 2, "presets": [{"name": "far", "motor2": "700"}]})",
         ": presets/1 (\"far\")/motor2 is the text \"700\", not a number"},
        {"two presets of one name", R"({"format": 2, "presets": [{"name": "far"}, {"name": "far"}]})",
         ": presets/2 has the name \"far\" of an earlier one"},
        {"a newer format", R"({"format": 3, "limits": {}})", ": format is 3; this version reads the formats 1 and 2"},
        {"too many presets", many_presets(max_presets + 1), ": presets has 101 entries, more than the 100 kept"},
        {"too many controllers", many_controllers(max_limit_entries + 1),
         ": limits has 1001 controllers, more than the 1000 kept"},
        {"too large", QByteArray(max_settings_bytes + 1, ' '), " is larger than the 1024 KiB the settings may hold",
         false},
    };
}

class SettingsDamage : public ::testing::Test {
protected:
    QTemporaryDir folder;
    QString file() const { return folder.filePath("settings.json"); }
    QStringList reports;
    // The callback holds a pointer to the fixture, so a store given it must not outlive the test;
    // the stores here are locals of the test bodies.
    std::function<void(const QString&)> reporter() {
        return [this](const QString& problem) { reports << problem; };
    }
};

TEST_F(SettingsDamage, IsNamedRefusesEveryGuardChangeAndIsNeverWrittenOver) {
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.what);
        // All the damages share one folder, so copies left by the one before would spoil the count
        // of one below.
        for (const QString& copy : damaged_copies(file())) QFile::remove(copy);
        reports.clear();
        ASSERT_TRUE(write_file(file(), damage.bytes));
        Settings settings(file(), reporter());
        // Only the start is compared, which leaves room for details after it, such as the JSON
        // parser's own words.
        EXPECT_TRUE(settings.fault().startsWith(file() + damage.said)) << settings.fault().toStdString();
        EXPECT_EQ(settings.problem(), settings.fault());
        // Opening a damaged file does not throw; it makes one report, which is the fault followed
        // by where the copy is, if one was kept.
        ASSERT_EQ(reports.size(), 1) << reports.join("; ").toStdString();
        EXPECT_TRUE(reports[0].startsWith(settings.fault())) << reports[0].toStdString();

        EXPECT_THROW(settings.set_limits(kUsb, 0, Limits{-1.0, 1.0, true}), SettingsError);
        // Taking limits away is refused like setting them, for it changes the guards as well.
        EXPECT_THROW(settings.set_limits(kUsb, 1, std::nullopt), SettingsError);
        EXPECT_THROW(settings.save_preset(Preset{"near", {1.0}}), SettingsError);
        EXPECT_THROW(settings.delete_preset("far"), SettingsError);
        // A learned speed is no guard, so setting it does not throw, but neither it nor the flush
        // may reach the damaged file.
        settings.set_steps_per_second(100, 5000.0);
        settings.flush();
        EXPECT_EQ(file_bytes(file()), damage.bytes) << "the damaged file stays as it is, for the operator to mend";

        const QStringList copies = damaged_copies(file());
        if (damage.copied) {
            ASSERT_EQ(copies.size(), 1);
            EXPECT_EQ(file_bytes(copies[0]), damage.bytes);
            EXPECT_TRUE(reports[0].endsWith("; a copy is kept as " + copies[0])) << reports[0].toStdString();
            // The copy can be read and written by its owner alone.
            EXPECT_EQ(test::mode_of(copies[0]), 0600);
        } else {
            EXPECT_TRUE(copies.isEmpty()) << "too large to copy whole; it stays where it is";
        }
        // The same damage met again is not copied again.
        Settings again(file(), reporter());
        // A new store remembers nothing of the first, so it has to find from what is on disk that
        // these bytes are already kept.
        EXPECT_EQ(damaged_copies(file()), copies);
    }
}

TEST_F(SettingsDamage, EachDifferentDamageKeepsItsOwnCopy) {
    const QByteArray first = with_channel(R"({"low": null, "high": 30, "enabled": true})");
    const QByteArray second = with_channel(R"({"low": -10, "high": 30})");
    ASSERT_TRUE(write_file(file(), first));
    { Settings settings(file(), reporter()); }
    ASSERT_TRUE(write_file(file(), second));
    { Settings settings(file(), reporter()); }
    const QStringList copies = damaged_copies(file());
    ASSERT_EQ(copies.size(), 2) << copies.join(", ").toStdString();
    // Both contents are looked for in either place, so the test does not depend on the order in
    // which the copies are listed.
    QList<QByteArray> kept{*file_bytes(copies[0]), *file_bytes(copies[1])};
    EXPECT_TRUE(kept.contains(first));
    EXPECT_TRUE(kept.contains(second));

    // Damaged again while a store runs, with the same fault in other words.
    Settings running(file(), reporter());
    ASSERT_TRUE(write_file(file(), "[1]"));
    // The fault changes from a missing "enabled" to a list in place of the object, and a changed
    // fault is news.
    EXPECT_TRUE(running.reload());
    ASSERT_TRUE(write_file(file(), "[2]"));
    // What counts as news goes by the fault's text, while copies go by the file's bytes: "[1]" and
    // "[2]" read as the same fault but bring the copies from two to four.
    EXPECT_FALSE(running.reload()) << "the same fault";
    EXPECT_EQ(damaged_copies(file()).size(), 4) << "but other bytes, kept as well";
}

TEST_F(SettingsDamage, SetAsideStartsAnEmptyStoreAndKeepsTheFileAsACopy) {
    const QByteArray damaged = with_channel(R"({"low": null, "high": 30, "enabled": true})");
    ASSERT_TRUE(write_file(file(), damaged));
    Settings settings(file(), reporter());
    ASSERT_FALSE(settings.fault().isEmpty());
    // Opening the store has already kept a copy of these bytes, so setting the file aside must end
    // with that one copy and not a second.
    const QString copy = settings.set_aside();
    EXPECT_EQ(file_bytes(copy), damaged);
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_EQ(damaged_copies(file()), QStringList{copy}) << "one copy of one damage";
    EXPECT_TRUE(settings.fault().isEmpty());
    // The file is gone from its place, yet reload() must not take that for a change made by
    // another program.
    EXPECT_FALSE(settings.reload()) << "its own doing is no news to the store";
    settings.set_limits(kUsb, 1, Limits{-10.0, 30.0, true});
    // A second store reads the file afresh, which shows that the limits reached the disk and not
    // just the first store's memory.
    EXPECT_EQ(Settings(file()).limits(kUsb, 1), (Limits{-10.0, 30.0, true}));
    EXPECT_THROW(settings.set_aside(), SettingsError) << "a sound file is not set aside";
}

TEST_F(SettingsDamage, SetAsideMovesAFileNotCopiedYet) {
    // Damaged while the store ran, and noticed by a change rather than a reload.
    Settings settings(file(), reporter());
    // Writes a sound file first, so the store has good contents before the damage comes.
    settings.set_limits(kUsb, 0, Limits{-1.0, 1.0, true});
    ASSERT_TRUE(write_file(file(), "{,}"));
    // No reload() comes before this: the change itself must look at the file again, or it would
    // write over damage the store has not yet seen.
    EXPECT_THROW(settings.save_preset(Preset{"far", {1.0}}), SettingsError);
    EXPECT_EQ(file_bytes(file()), QByteArray("{,}"));
    // With every copy removed, set_aside() cannot rely on an earlier one and has to keep the
    // file's bytes itself.
    for (const QString& copy : damaged_copies(file())) QFile::remove(copy);
    const QString copy = settings.set_aside();
    EXPECT_EQ(file_bytes(copy), QByteArray("{,}"));
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(SettingsDamage, ARunningStoreKeepsItsLastGoodGuardsWhileTheFileIsDamagedAndTakesTheMend) {
    Settings settings(file(), reporter());
    settings.set_limits(kUsb, 1, Limits{-10.0, 30.0, true});
    // The damaged entry is for the same controller and channel as the limits just set, so the
    // checks below can tell whether those limits were lost.
    ASSERT_TRUE(write_file(file(), with_channel(R"({"low": -10, "high": 30})")));
    EXPECT_TRUE(settings.reload());
    EXPECT_TRUE(settings.fault().contains("motor2/enabled is missing")) << settings.fault().toStdString();
    // The limits read before the damage go on guarding; dropping them would leave the channel
    // without any.
    EXPECT_EQ(settings.limits(kUsb, 1), (Limits{-10.0, 30.0, true}));
    EXPECT_THROW(settings.set_limits(kUsb, 1, std::nullopt), SettingsError);
    EXPECT_FALSE(settings.reload()) << "the same damage is no news";

    // The mended values differ from the ones kept, -5 to 5 instead of -10 to 30, so the check
    // shows that the file was read and the old limits replaced.
    ASSERT_TRUE(write_file(file(), with_channel(R"({"low": -5, "high": 5, "enabled": false})")));
    EXPECT_TRUE(settings.reload());
    EXPECT_TRUE(settings.fault().isEmpty());
    EXPECT_EQ(settings.limits(kUsb, 1), (Limits{-5.0, 5.0, false}));
    settings.set_limits(kUsb, 0, Limits{-1.0, 1.0, true});  // changes go through again
}

TEST_F(SettingsDamage, MistypedBookkeepingIsIgnoredWithANoteAndGuardsStillChange) {
    // One sound speed stands beside the mistyped one, to show that a bad entry is dropped alone
    // and does not take its neighbours with it.
    ASSERT_TRUE(
        write_file(file(), R"({"format": 2, "speeds": {"pulse100": "fast", "pulse150": 40}, "window": {"step": -1}})"));
    Settings settings(file(), reporter());
    EXPECT_TRUE(settings.fault().isEmpty()) << settings.fault().toStdString();
    // The ignored speed reads as not known, and the ignored step gives way to 0.1.
    EXPECT_FALSE(settings.steps_per_second(100));
    EXPECT_EQ(settings.steps_per_second(150), 40.0);
    EXPECT_DOUBLE_EQ(settings.step_size(), 0.1);
    EXPECT_TRUE(
        settings.problem().contains("speeds/pulse100 is the text \"fast\", not a positive number; it is ignored"))
        << settings.problem().toStdString();
    EXPECT_TRUE(settings.problem().contains("window/step is -1")) << settings.problem().toStdString();
    // One report for each ignored entry, while problem() holds both notes at once.
    EXPECT_EQ(reports.size(), 2);
    // The change goes through although there are notes, for only a fault stops it; the file is
    // then written from what the store holds, and the ignored entries are not part of that.
    settings.save_preset(Preset{"far", {1.0}});
    EXPECT_TRUE(settings.problem().isEmpty()) << "the mistyped entries are not written back";
}

}  // namespace
}  // namespace kvtrn5
