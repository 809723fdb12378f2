// The settings store on its file: the layout written and read back, the
// earlier layout carried over, another store's changes taken in, changes
// that cannot be written refused with memory left as the file is, the
// bounds, the permissions, and the bookkeeping written behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <chrono>
#include <functional>
#include <thread>

#include "settings.h"
#include "settings_format.h"
#include "settings_test_files.h"

namespace kvtrn5 {
namespace {

using test::file_bytes;
using test::mode_of;
using test::write_file;

// Polls `condition` until it holds or ten seconds pass.
bool eventually(const std::function<bool()>& condition) {
    // Steady time keeps a change of the system clock from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline on each round, so it runs at least once, and a
    // state reached during the last sleep still counts as success.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives an empty object when the file can't be read, isn't JSON or holds something other than an
// object. Lookups then yield default values such as 0 or "", so a missing file shows up as a
// failed expectation and not as a crash.
QJsonObject json_of(const QString& file) {
    return QJsonDocument::fromJson(file_bytes(file).value_or(QByteArray())).object();
}

// Each test gets its own temporary folder, store path and list of reports. The folder kvtrn5
// doesn't exist at the start, so a test that writes nothing there itself also makes the store
// create it. The reporter keeps a pointer to the fixture, so a store given one must not outlive
// the test; stores local to the test body are destroyed first.
class SettingsFileTest : public ::testing::Test {
protected:
    QTemporaryDir folder;
    QString file() const { return folder.filePath("kvtrn5/settings.json"); }
    QStringList reports;
    std::function<void(const QString&)> reporter() {
        return [this](const QString& problem) { reports << problem; };
    }
};

const std::string kUsb = "usb:0403:6001:A1B2";
const std::string kById = "by-id:usb-KAVRO_KV-TRN5_C3D4-if00-port0";

TEST_F(SettingsFileTest, WhatIsSetIsWrittenInTheCurrentLayoutAndReadBack) {
    {
        // This store lives in its own block because speeds and the step size are written behind.
        // Its destructor puts them on disk before the file is read below.
        Settings settings(file(), reporter());
        EXPECT_EQ(settings.file(), file());
        EXPECT_FALSE(settings.limits(kUsb, 0));
        EXPECT_TRUE(settings.presets().empty());
        // The step size that holds while no file has set another.
        EXPECT_DOUBLE_EQ(settings.step_size(), 0.1);
        settings.set_limits(kUsb, 1, Limits{-10.0, 30.0, true}, "/dev/ttyUSB0");
        settings.set_limits(kById, 0, Limits{-1.5, 1.0, false});
        settings.save_preset(Preset{"crossed", {90.0, std::nullopt, -45.5}});
        settings.save_preset(Preset{"parallel", {0.0, 0.0, 0.0}});
        settings.save_preset(Preset{"b", {1.0, std::nullopt, std::nullopt}});
        settings.save_preset(Preset{"crossed", {80.0, std::nullopt, std::nullopt}});  // replaced where it stands
        settings.set_steps_per_second(100, 5000.0);
        settings.set_step_size(0.01);
    }
    const QJsonObject root = json_of(file());
    EXPECT_EQ(root["format"].toInt(), 2);
    const QJsonObject usb = root["limits"][QString::fromStdString(kUsb)].toObject();
    EXPECT_EQ(usb["port"].toString(), "/dev/ttyUSB0");
    // Channels count from 0 in the calls and from 1 in the file: channel 1 is kept as "motor2".
    // Channel 0 was never set, so "motor1" has to be absent rather than empty.
    EXPECT_EQ(usb["motor2"].toObject(), (QJsonObject{{"low", -10}, {"high", 30}, {"enabled", true}}));
    EXPECT_FALSE(usb.contains("motor1"));
    const QJsonArray presets = root["presets"].toArray();
    ASSERT_EQ(presets.size(), 3);
    // A second save under the same name replaces the whole preset and merges nothing. The earlier
    // -45.5 for motor3 is gone, and targets without a value are left out of the file.
    EXPECT_EQ(presets[0].toObject(), (QJsonObject{{"name", "crossed"}, {"motor1", 80}}));
    EXPECT_EQ(presets[2].toObject()["name"].toString(), "b");
    EXPECT_EQ(root["speeds"]["pulse100"].toDouble(), 5000.0);
    EXPECT_EQ(root["window"]["step"].toDouble(), 0.01);

    Settings again(file(), reporter());
    EXPECT_EQ(again.limits(kUsb, 1), (Limits{-10.0, 30.0, true}));
    EXPECT_EQ(again.limits(kById, 0), (Limits{-1.5, 1.0, false}));
    EXPECT_FALSE(again.limits(kUsb, 0));
    // Limits belong to the controller's identity. The port recorded beside them is no second key,
    // so asking by that port finds nothing.
    EXPECT_FALSE(again.limits("path:/dev/ttyUSB0", 1));
    EXPECT_EQ(again.presets(), (std::vector<Preset>{Preset{"crossed", {80.0, std::nullopt, std::nullopt}},
                                                    Preset{"parallel", {0.0, 0.0, 0.0}},
                                                    Preset{"b", {1.0, std::nullopt, std::nullopt}}}));
    EXPECT_EQ(again.steps_per_second(100), 5000.0);
    EXPECT_DOUBLE_EQ(again.step_size(), 0.01);
    EXPECT_TRUE(again.fault().isEmpty());
    EXPECT_TRUE(reports.isEmpty()) << reports.join("; ").toStdString();

    // A controller whose last limits are cleared leaves the file.
    again.set_limits(kById, 0, std::nullopt);
    EXPECT_FALSE(json_of(file())["limits"].toObject().contains(QString::fromStdString(kById)));
}

// The store has no setting for "comment" or "sequences". Saving a preset rewrites the file, so
// this fails if the store writes out just what it understands.
TEST_F(SettingsFileTest, KeysOfANewerVersionAndAHandEditAreKeptThroughAChange) {
    ASSERT_TRUE(write_file(file(), R"({"format": 2, "comment": "the lab's notes", "sequences": [1, 2]})"));
    Settings settings(file(), reporter());
    settings.save_preset(Preset{"far", {10.0, 700.0, std::nullopt}});
    const QJsonObject root = json_of(file());
    EXPECT_EQ(root["comment"].toString(), "the lab's notes");
    EXPECT_EQ(root["sequences"].toArray(), (QJsonArray{1, 2}));
}

// The layout of the earlier version, as it wrote it.
const QByteArray kEarlierLayout = R"({
    "limits": {
        "dev_ttyUSB0": {"motor1": {"enabled": true, "high": 30, "low": -10},
                        "motor3": {"enabled": false, "high": 5, "low": -5}},
        "dev_ttyUSB1": {"motor2": {"enabled": true, "high": 1, "low": -1}}
    },
    "presets": {
        "001": {"motor1": 90, "motor3": -45.5, "name": "crossed"},
        "002": {"motor1": 0, "motor2": 0, "motor3": 0, "name": "parallel"},
        "010": {"motor2": 7, "name": "tenth"}
    },
    "speeds": {"pulse100": 5000},
    "window": {"step": 0.01}
})";

// Follows one file of the earlier layout through reading, claiming and the next change. Presets
// come out in the order of their numbered keys, 001, 002, 010, and gaps in the numbers leave no
// empty places in the list.
TEST_F(SettingsFileTest, TheEarlierLayoutIsReadAndWrittenInTheCurrentOneWithTheNextChange) {
    ASSERT_TRUE(write_file(file(), kEarlierLayout));
    Settings settings(file(), reporter());
    EXPECT_TRUE(settings.fault().isEmpty()) << settings.fault().toStdString();
    EXPECT_EQ(settings.presets(),
              (std::vector<Preset>{Preset{"crossed", {90.0, std::nullopt, -45.5}}, Preset{"parallel", {0.0, 0.0, 0.0}},
                                   Preset{"tenth", {std::nullopt, 7.0, std::nullopt}}}));
    EXPECT_EQ(settings.steps_per_second(100), 5000.0);
    EXPECT_DOUBLE_EQ(settings.step_size(), 0.01);
    // Limits under a port's name guard no controller until one claims them.
    EXPECT_FALSE(settings.limits(kUsb, 0));

    // Claims the entry "dev_ttyUSB0" for this controller. The text returned names channels
    // counting from 1, so "channel 1, 3" stands for the indexes 0 and 2 checked below.
    const auto carried = settings.adopt_legacy_limits(kUsb, "/dev/ttyUSB0");
    ASSERT_TRUE(carried);
    EXPECT_TRUE(carried->contains("channel 1, 3")) << carried->toStdString();
    EXPECT_TRUE(carried->contains(QString::fromStdString(kUsb))) << carried->toStdString();
    EXPECT_EQ(settings.limits(kUsb, 0), (Limits{-10.0, 30.0, true}));
    EXPECT_EQ(settings.limits(kUsb, 2), (Limits{-5.0, 5.0, false}));
    // Claiming changes memory alone. Comparing the exact bytes also catches a rewrite that would
    // keep the meaning and alter just the layout.
    EXPECT_EQ(file_bytes(file()), kEarlierLayout) << "nothing is written until a change";

    settings.save_preset(Preset{"new", {1.0, std::nullopt, std::nullopt}});
    const QJsonObject root = json_of(file());
    EXPECT_EQ(root["format"].toInt(), 2);
    // The three presets carried over plus the new one.
    EXPECT_EQ(root["presets"].toArray().size(), 4);
    EXPECT_EQ(root["limits"][QString::fromStdString(kUsb)]["port"].toString(), "/dev/ttyUSB0");
    // Limits no controller has claimed yet wait under their port's name.
    EXPECT_EQ(root["legacy_limits"].toObject().keys(), QStringList{"dev_ttyUSB1"});
    // A fresh store has only the rewritten file to go by, so this shows that the claimed limits
    // and the carried values really reached the disk.
    Settings again(file(), reporter());
    EXPECT_EQ(again.limits(kUsb, 0), (Limits{-10.0, 30.0, true}));
    EXPECT_EQ(again.presets().size(), 4u);
    EXPECT_EQ(again.steps_per_second(100), 5000.0);
    EXPECT_TRUE(reports.isEmpty()) << reports.join("; ").toStdString();
}

TEST_F(SettingsFileTest, EarlierLimitsAreFoundThroughThePortAsGivenOrAsItResolves) {
    // A file standing for the device, reached through a link as by-id names are.
    const QString device = folder.filePath("dev/ttyUSB9");
    const QString link = folder.filePath("by-id/usb-X");
    ASSERT_TRUE(write_file(device, ""));
    ASSERT_TRUE(QDir().mkpath(folder.filePath("by-id")));
    ASSERT_TRUE(QFile::link(device, link));
    const auto key = [](const QString& port) { return legacy_port_key(port.toStdString()); };
    struct Case {
        const char* what;
        QString kept_under;  // the earlier version's key
        QString port;        // the port the session chose
        // Own limits block the claim as a whole, not channel by channel: the case sets channel 0
        // while the earlier limits are for motor2, which is channel 1, and still nothing is
        // carried over.
        bool own_limits;     // the controller has limits of its own already
        bool carried;
    };
    const Case cases[] = {
        {"the same text", key(device), device, false, true},
        {"the link's text", key(link), link, false, true},
        {"the device the link leads to", key(device), link, false, true},
        {"another port", key(folder.filePath("dev/ttyUSB8")), device, false, false},
        {"a controller with limits of its own", key(device), device, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Limits saved or left by the case before must not decide this one.
        QFile::remove(file());
        ASSERT_TRUE(
            write_file(file(), QString(R"({"limits": {"%1": {"motor2": {"low": -1, "high": 2, "enabled": true}}}})")
                                   .arg(c.kept_under)
                                   .toUtf8()));
        Settings settings(file(), reporter());
        if (c.own_limits) settings.set_limits(kUsb, 0, Limits{-3.0, 3.0, true});
        EXPECT_EQ(settings.adopt_legacy_limits(kUsb, c.port.toStdString()).has_value(), c.carried);
        EXPECT_EQ(settings.limits(kUsb, 1), c.carried ? std::optional<Limits>(Limits{-1.0, 2.0, true}) : std::nullopt);
        if (c.own_limits) {
            EXPECT_EQ(settings.limits(kUsb, 0), (Limits{-3.0, 3.0, true}));
        }
    }
}

// The result of reload() tells whether limits or presets differ from what this store last
// announced, which isn't the same as whether this call found something new in the file. A caller
// can therefore rely on it to learn of guards that came in by another way, such as during its own
// save.
TEST_F(SettingsFileTest, AnotherStoresChangesAreSeenAfterReload) {
    Settings one(file(), reporter());
    Settings other(file(), reporter());
    EXPECT_FALSE(other.reload());

    one.set_limits(kUsb, 2, Limits{-1.0, 1.0, true});
    EXPECT_FALSE(other.limits(kUsb, 2)) << "seen only through reload()";
    EXPECT_TRUE(other.reload());
    EXPECT_EQ(other.limits(kUsb, 2), (Limits{-1.0, 1.0, true}));
    EXPECT_FALSE(other.reload()) << "nothing changed since";

    one.save_preset(Preset{"far", {10.0, 700.0, std::nullopt}});
    other.save_preset(Preset{"near", {1.0, std::nullopt, std::nullopt}});  // the change reads the file first
    // Both presets are in memory before any reload, because the save read "far" from the file
    // before adding "near". The next reload() must still return true once for "far", and the one
    // after it false.
    EXPECT_EQ(other.presets().size(), 2u);
    EXPECT_TRUE(other.reload()) << "the change took in another's";
    EXPECT_FALSE(other.reload());
    EXPECT_TRUE(one.reload());
    EXPECT_EQ(one.presets(), other.presets());

    // Bookkeeping alone changes no guard.
    one.set_steps_per_second(150, 42.0);
    // Speeds are written behind, so without flush() the other store could reload the file before
    // the new value is in it.
    one.flush();
    // False although something was read: the new speed is taken in, as the next line shows, but it
    // isn't a change the result reports.
    EXPECT_FALSE(other.reload());
    EXPECT_EQ(other.steps_per_second(150), 42.0);
}

TEST_F(SettingsFileTest, AChangeThatCannotBeWrittenIsRefusedAndMemoryStaysAsTheFile) {
    // Where the folder should be stands a file: nobody, root included, writes there.
    ASSERT_TRUE(write_file(folder.filePath("kvtrn5"), "not a folder"));
    // Opening the store on an impossible path must succeed without a problem; the failure comes
    // with the first change.
    Settings settings(file(), reporter());
    EXPECT_TRUE(settings.problem().isEmpty()) << "nothing has failed yet";
    // Caught by hand instead of with EXPECT_THROW so that the message can be checked: it has to
    // name the file.
    try {
        settings.set_limits(kUsb, 0, Limits{-5.0, 5.0, true});
        ADD_FAILURE() << "the limits were said to be kept";
    } catch (const SettingsError& error) {
        EXPECT_TRUE(QString(error.what()).startsWith("cannot lock the settings file " + file())) << error.what();
    }
    EXPECT_FALSE(settings.limits(kUsb, 0));
    EXPECT_THROW(settings.save_preset(Preset{"far", {10.0, std::nullopt, std::nullopt}}), SettingsError);
    EXPECT_TRUE(settings.presets().empty());
    // No preset "far" exists in memory, yet the call has to throw rather than answer that there
    // was nothing to delete.
    EXPECT_THROW(settings.delete_preset("far"), SettingsError);
    EXPECT_TRUE(settings.problem().startsWith("cannot lock the settings file")) << settings.problem().toStdString();
    // Three changes failed above, and the reporter was called for one of them. Each caller still
    // got its own exception.
    EXPECT_EQ(reports.size(), 1) << "once, however often it happens: " << reports.join("; ").toStdString();
}

TEST_F(SettingsFileTest, AChangeBeyondTheBoundsIsRefusedAndNothingIsWritten) {
    Settings settings(file(), reporter());
    // Names run from p0 upwards and are kept in the order saved, so p7 stands at index 7 for the
    // replacement below.
    for (std::size_t i = 0; i < max_presets; ++i) settings.save_preset(Preset{QString("p%1").arg(i), {double(i)}});
    const auto full = file_bytes(file());
    EXPECT_THROW(settings.save_preset(Preset{"one more", {1.0}}), SettingsError);
    EXPECT_EQ(settings.presets().size(), max_presets);
    EXPECT_EQ(file_bytes(file()), full);
    // Replacing keeps the count at max_presets, so the bound must be tested against the result and
    // not simply refuse every save once the list is full.
    settings.save_preset(Preset{"p7", {-7.0}});  // a replacement still is one
    EXPECT_EQ(settings.presets()[7].targets[0], -7.0);
    EXPECT_TRUE(settings.problem().isEmpty()) << "a refusal is the asker's, not the file's";

    // The file is filled directly and then taken in with reload(), which avoids one locked write
    // for each entry.
    SettingsContent many;
    for (std::size_t i = 0; i < max_limit_entries; ++i) {
        many.limits[QString("path:/dev/ttyX%1").arg(i)].channels[0] = Limits{-1.0, 1.0, true};
    }
    ASSERT_TRUE(write_file(file(), settings_json(many)));
    ASSERT_TRUE(settings.reload());
    EXPECT_THROW(settings.set_limits(kUsb, 0, Limits{-1.0, 1.0, true}), SettingsError);
    // The bound counts controllers, not channels: a second channel for an identity already there
    // adds no entry and is accepted even when the table is full.
    settings.set_limits("path:/dev/ttyX7", 1, Limits{-2.0, 2.0, true});
    EXPECT_EQ(settings.limits("path:/dev/ttyX7", 1), (Limits{-2.0, 2.0, true}));

    EXPECT_THROW(settings.set_limits(kUsb, 0, Limits{5.0, -5.0, true}), SettingsError);
    EXPECT_THROW(settings.set_limits(kUsb, 3, Limits{-5.0, 5.0, true}), SettingsError);
    EXPECT_THROW(settings.set_limits("", 0, Limits{-5.0, 5.0, true}), SettingsError);
    // The file written above holds no presets, so their bound plays no part here; it is the blank
    // name that is refused.
    EXPECT_THROW(settings.save_preset(Preset{" ", {1.0}}), SettingsError);
}

// Covers both sides of the rule on permissions: folders the store has to create, including the one
// in between, are closed to others, while one that was already there keeps its mode. The settings
// file itself ends as 0600 either way.
TEST_F(SettingsFileTest, TheFileIsTheUsersAloneInFoldersTheStoreMakes) {
    const QString deep = folder.filePath("a/b/settings.json");
    Settings settings(deep, reporter());
    settings.set_limits(kUsb, 0, Limits{-1.0, 1.0, true});
    EXPECT_EQ(mode_of(deep), 0600);
    EXPECT_EQ(mode_of(deep + ".lock"), 0600);
    EXPECT_EQ(mode_of(folder.filePath("a/b")), 0700);
    EXPECT_EQ(mode_of(folder.filePath("a")), 0700);

    // A file left open to others by an earlier version is closed with the next change;
    // a folder the store did not make is left as it is.
    const QString shared = folder.filePath("shared/settings.json");
    ASSERT_TRUE(write_file(shared, "{}"));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder.filePath("shared")).constData(), 0755), 0);
    Settings other(shared, reporter());
    other.save_preset(Preset{"far", {1.0}});
    EXPECT_EQ(mode_of(shared), 0600);
    EXPECT_EQ(mode_of(folder.filePath("shared")), 0755);
}

TEST_F(SettingsFileTest, TheProgramsOwnFolderIsClosedToOthers) {
    const QByteArray home = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    const QString own = Settings::default_file();
    // Where the variable has no effect, the path would be the user's real settings file, so the
    // test stops before it writes anything.
    if (!own.startsWith(folder.path())) {
        qputenv("XDG_CONFIG_HOME", home);
        GTEST_SKIP() << "the config folder does not follow XDG_CONFIG_HOME here";
    }
    ASSERT_TRUE(QDir().mkpath(QFileInfo(own).path()));
    // The program's own folder is made here beforehand and left open to others. Unlike the shared
    // folder in the test before, the store must close this one even though it didn't create it.
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(own).path()).constData(), 0755), 0);
    {
        Settings settings(own, reporter());
        settings.set_limits(kUsb, 0, Limits{-1.0, 1.0, true});
    }
    // qgetenv gives a null array for a variable that isn't set, as distinct from one set to
    // nothing. Unsetting it in that case gives later tests the environment they would have had.
    if (home.isNull()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        qputenv("XDG_CONFIG_HOME", home);
    }
    EXPECT_EQ(mode_of(QFileInfo(own).path()), 0700);
    EXPECT_EQ(mode_of(own), 0600);
}

// Holds the store's lock as another program would.
class HeldLock {
public:
    // An flock lock belongs to the open file, not to the process, so this separate open keeps the
    // store out even though both run in one program. O_CLOEXEC keeps a program started meanwhile
    // from inheriting the descriptor and with it the lock. The folder must exist already, since
    // O_CREAT makes only the file.
    explicit HeldLock(const QString& file)
        : fd_(::open(QFile::encodeName(file + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    ~HeldLock() { release(); }
    bool held() const { return held_; }
    // Closing the descriptor gives up the lock. Setting it to -1 lets the destructor call this
    // again without closing a number that may by then belong to another file.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool held_ = false;
};

TEST_F(SettingsFileTest, LearnedSpeedsAreWrittenBehindNeverOnTheCallersThread) {
    Settings settings(file(), reporter());
    // Makes the folder, which HeldLock needs to open its lock file, and gives the file contents to
    // compare with while the lock is held.
    settings.save_preset(Preset{"far", {1.0}});
    const auto before = file_bytes(file());
    {
        // While another program holds the lock, a write would wait: the caller does not.
        HeldLock lock(file());
        ASSERT_TRUE(lock.held());
        settings.set_steps_per_second(100, 5000.0);
        settings.set_step_size(0.5);
        EXPECT_EQ(settings.steps_per_second(100), 5000.0);
        EXPECT_DOUBLE_EQ(settings.step_size(), 0.5);
        // Both values can be read back at once from memory while the file stays as it was, because
        // the writer can't get the lock yet.
        EXPECT_EQ(file_bytes(file()), before);
    }
    // Leaving the block has released the lock. The write happens on another thread, so its result
    // has to be waited for.
    EXPECT_TRUE(eventually([&] { return json_of(file())["speeds"].toObject()["pulse100"].toDouble() == 5000.0; }));
    // No second wait: both values were set before the lock was released, so the write that brings
    // the speed has to bring the step size as well.
    EXPECT_EQ(json_of(file())["window"].toObject()["step"].toDouble(), 0.5);
    EXPECT_TRUE(settings.problem().isEmpty()) << settings.problem().toStdString();
}

TEST_F(SettingsFileTest, LearnedSpeedsAreWrittenInBatches) {
    Settings settings(file(), reporter());
    // The folder must exist before it can be watched, and this save is finished before the watch
    // starts, so it isn't counted.
    settings.save_preset(Preset{"far", {1.0}});
    // Nonblocking, so that the read loop below ends when no events are left instead of waiting for
    // more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watches for names moved into the folder. The store's new contents arrive under settings.json
    // by a rename, so each such event stands for one finished write.
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(folder.filePath("kvtrn5")).constData(), IN_MOVED_TO), 0);
    constexpr int kLessons = 50;
    for (int i = 1; i <= kLessons; ++i) settings.set_steps_per_second(100, 1000.0 + i);
    // The last value set is 1050. Once it is in the file, nothing remains to be written and the
    // events can be counted.
    EXPECT_TRUE(
        eventually([&] { return json_of(file())["speeds"].toObject()["pulse100"].toDouble() == 1000.0 + kLessons; }));
    int writes = 0;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char* at = events; at < events + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Other files moved into the folder don't count. The name is padded with zero bytes to
            // len, and building the array from the pointer stops at the first of them.
            if (event->len > 0 && QByteArray(event->name) == "settings.json") ++writes;
            // Events vary in size: the next one begins after the fixed part and the len bytes of
            // name that follow it.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_GE(writes, 1);
    // Two are allowed because the writer may wake while the loop is still setting values: one
    // write then takes what is there and a second takes the rest, ending with 1050.
    EXPECT_LE(writes, 2) << kLessons << " lessons at once were written " << writes << " times";
}

// There is no flush() here on purpose: closing the store alone has to write what is still waiting.
TEST_F(SettingsFileTest, BookkeepingLeftIsWrittenWhenTheStoreCloses) {
    {
        Settings settings(file(), reporter());
        settings.set_step_size(0.25);
        settings.set_steps_per_second(150, 77.0);
    }
    Settings again(file(), reporter());
    EXPECT_DOUBLE_EQ(again.step_size(), 0.25);
    EXPECT_EQ(again.steps_per_second(150), 77.0);
}

TEST_F(SettingsFileTest, BookkeepingThatCannotBeWrittenIsReportedOnceAndNeverThrown) {
    ASSERT_TRUE(write_file(folder.filePath("kvtrn5"), "not a folder"));
    Settings settings(file(), reporter());
    settings.set_steps_per_second(100, 5000.0);
    // The write fails behind the caller's back, so flush() makes sure it was tried before the
    // results are checked. It must not throw, and the second failure below must not add a second
    // report.
    settings.flush();
    settings.set_step_size(2.0);
    settings.flush();
    EXPECT_TRUE(settings.problem().startsWith("cannot lock the settings file")) << settings.problem().toStdString();
    EXPECT_EQ(reports.size(), 1) << reports.join("; ").toStdString();
    // It lasts the run.
    EXPECT_EQ(settings.steps_per_second(100), 5000.0);
    EXPECT_DOUBLE_EQ(settings.step_size(), 2.0);
}

// A store made without a path follows the same rules in memory. Changes succeed without any file
// to lock, reload() has nothing to take in and returns false, and set_aside(), which needs a file,
// throws.
TEST(SettingsInMemory, KeepsEverythingForTheRunAndHasNoFile) {
    Settings settings;
    EXPECT_TRUE(settings.file().isEmpty());
    settings.set_limits(kUsb, 0, Limits{-1.0, 1.0, true});
    settings.save_preset(Preset{"far", {1.0}});
    EXPECT_TRUE(settings.rename_preset("far", "near"));
    // The first rename took the name "far" away, so a second one finds nothing; that is answered
    // with false and not with an exception.
    EXPECT_FALSE(settings.rename_preset("far", "x"));
    settings.set_steps_per_second(100, 5.0);
    EXPECT_EQ(settings.limits(kUsb, 0), (Limits{-1.0, 1.0, true}));
    EXPECT_EQ(settings.presets(), (std::vector<Preset>{Preset{"near", {1.0}}}));
    EXPECT_EQ(settings.steps_per_second(100), 5.0);
    EXPECT_FALSE(settings.reload());
    EXPECT_TRUE(settings.problem().isEmpty());
    EXPECT_THROW(settings.set_aside(), SettingsError);
}

}  // namespace
}  // namespace kvtrn5
