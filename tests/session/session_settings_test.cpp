// The session and its settings file: limits kept for the controller
// whatever its port is called, another program's changes taken in while
// running, a damaged file that stops every move, a change that cannot be
// kept told to the one who made it.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "session_fixture.h"
#include "settings_test_files.h"

namespace kvtrn5::test {
namespace {

using Kind = Outcome::Kind;

class SessionSettings : public ::testing::Test {
protected:
    QTemporaryDir folder;
    QString file() const { return folder.filePath("kvtrn5/settings.json"); }
    std::shared_ptr<Settings> open() { return std::make_shared<Settings>(file()); }
};

// Another program on the same file: a Settings of its own.
TEST_F(SessionSettings, AnotherProgramsLimitsAndPositionsArriveWhileRunning) {
    SessionRig rig(open());
    rig.session->choose_port("/dev/ttyKV0");
    ASSERT_TRUE(rig.connect());
    std::vector<int> changed;
    QObject::connect(rig.session.get(), &Session::limits_changed, [&](int i) { changed.push_back(i); });

    Settings other(file());
    other.set_limits(rig.session->identity(), 1, Limits{-5.0, 5.0, true}, "/dev/ttyKV0");
    other.save_preset(Preset{"from the other", {1.0, std::nullopt, std::nullopt}});
    ASSERT_TRUE(rig.wait_until([&] { return rig.session->limits(1).has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(rig.session->limits(1), (Limits{-5.0, 5.0, true}));
    EXPECT_EQ(changed, std::vector<int>{1});
    ASSERT_TRUE(rig.wait_until([&] { return rig.session->presets().size() == 1; }, std::chrono::seconds(5)));
    // And they guard at once.
    EXPECT_EQ(rig.run([&](Completion done) { rig.session->pos_run(1, "6", done); }).kind, Kind::OutOfRange);
    // This program's own change is the other's too, and loses nothing of it.
    rig.session->save_preset(Preset{"from this one", {2.0, std::nullopt, std::nullopt}});
    ASSERT_TRUE(other.reload());
    EXPECT_EQ(other.presets().size(), 2u);
}

// A damaged file never means "no limits": nothing moves until it is mended.
TEST_F(SessionSettings, ADamagedFileStopsEveryMoveUntilMended) {
    ASSERT_TRUE(write_file(file(), "{\"format\": 2, \"limits\": {},}"));
    SessionRig rig(open());
    ASSERT_FALSE(rig.session->settings_fault().isEmpty());
    ASSERT_TRUE(rig.connect());
    rig.new_writes();
    for (const auto& request : std::vector<std::function<void(Completion)>>{
             [&](Completion done) { rig.session->pos_run(0, "10", done); },
             [&](Completion done) { rig.session->move_run(1, "10", done); },
             [&](Completion done) { rig.session->reset(2, done); },
             [&](Completion done) { rig.session->run_continue(0, 1, done); },
             [&](Completion done) {
                 rig.session->go_to("Point 1", Targets{1.0, 1.0, 1.0}, done);
             },
         }) {
        const Outcome outcome = rig.run(request);
        EXPECT_EQ(outcome.kind, Kind::Refused);
        EXPECT_TRUE(outcome.text.startsWith("Moves are refused until the settings file is mended: "))
            << outcome.text.toStdString();
        EXPECT_TRUE(outcome.text.contains("settings.json")) << outcome.text.toStdString();
    }
    EXPECT_TRUE(rig.new_writes().empty());
    // A Stop still stops, and the store still stores.
    EXPECT_TRUE(rig.run([&](Completion done) { rig.session->run_continue(0, 0, done); }).ok());
    EXPECT_TRUE(rig.run([&](Completion done) { rig.session->save_all(done); }).ok());
    EXPECT_THROW(rig.session->set_limits(0, Limits{-1.0, 1.0, true}), SettingsError);

    // Mended by hand: moves are allowed again without a restart.
    ASSERT_TRUE(write_file(file(), "{\"format\": 2}"));
    ASSERT_TRUE(rig.wait_until([&] { return rig.session->settings_fault().isEmpty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(rig.run([&](Completion done) { rig.session->pos_run(0, "10", done); }).ok());
}

TEST_F(SessionSettings, LimitsThatCannotBeKeptAreAnErrorAndChangeNothing) {
    // Where the folder should be stands a file.
    ASSERT_TRUE(write_file(folder.filePath("kvtrn5"), "not a folder"));
    SessionRig rig(open());
    rig.session->choose_port("/dev/ttyKV0");
    EXPECT_THROW(rig.session->set_limits(0, Limits{-1.0, 1.0, true}), SettingsError);
    EXPECT_FALSE(rig.session->limits(0));
    EXPECT_THROW(rig.session->save_preset(Preset{"p", {1.0, std::nullopt, std::nullopt}}), SettingsError);
    EXPECT_TRUE(rig.session->presets().empty());
}

// The same controller reached through a link (as /dev/serial/by-id gives
// one) has the same limits as through its device name.
TEST_F(SessionSettings, TheSameControllerThroughTwoNamesHasOneSetOfLimits) {
    const QString device = folder.filePath("ttyUSB0");
    const QString link = folder.filePath("usb-Maker_Adapter_A1B2-if00-port0");
    ASSERT_TRUE(write_file(device, ""));
    ASSERT_EQ(::symlink(device.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
    SessionRig rig(open());
    rig.session->choose_port(device.toStdString());
    rig.session->set_limits(2, Limits{0.0, 90.0, true});
    rig.session->choose_port("/dev/ttyOther");
    EXPECT_FALSE(rig.session->limits(2));
    rig.session->choose_port(link.toStdString());
    EXPECT_EQ(rig.session->limits(2), (Limits{0.0, 90.0, true}));
}

}  // namespace
}  // namespace kvtrn5::test
