// The point log: its header and lines read back as written, its folder and
// file kept private, only regular files written, a run cut short found again
// for its controller, and a resumed run continuing the same file.
#include "point_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kvtrn5::sequence {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// getline also returns a last line without a newline, so a cut line would show up here.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// lstat does not follow a symbolic link, so the mode is that of the path itself. The mask leaves
// only the permission bits.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

Sequence three_points() {
    Sequence s;
    // The points differ in which channels have a target, in speed and in dwell, so a field lost or
    // swapped on the way through the file shows up in the comparison.
    s.points = {SequencePoint{{30.0, std::nullopt, std::nullopt}, std::nullopt, 0.5},
                SequencePoint{{60.0, 10.0, std::nullopt}, SpeedLevel::Slow, 0.0},
                SequencePoint{{90.0, std::nullopt, std::nullopt}, std::nullopt, 1.0}};
    // Two passes over three points make six in total, the number the outcomes below count against.
    s.repeat = 2;
    // The comma in the name forces the log to quote it; unquoted it would split into two fields.
    s.on_abort = EndBehaviour{EndMove::Position, "parked, for now"};
    return s;
}

RunSettings settings_of(const std::string& controller) {
    RunSettings settings;
    settings.controller = controller;
    settings.port = "/dev/ttyUSB0";
    settings.types = {MotorType::TsHlq, MotorType::RbxOnk, MotorType::TsHlq};
    settings.pulse_duration = 150;
    // Only motor 2 has limits, so both the set and the unset form go through the file.
    settings.limits[1] = AngleLimits{-10.0, 30.5};
    return settings;
}

PointRecord record(std::size_t index, double target, std::int64_t steps) {
    PointRecord r;
    r.index = index;
    // The angle reached is half a degree off the target, so the two cannot be mistaken for each
    // other. Channels 1 and 2 stay without a record.
    r.channels[0] = ChannelRecord{target, target - 0.5, steps};
    r.move_seconds = 1.25;
    r.dwell_seconds = 0.5;
    return r;
}

class PointLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "point-log-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Only named here and not created, so the log has to make the missing parents too.
        folder = root / "state" / "kvtrn5" / "runs";
    }
    void TearDown() override {
        ::chmod(root.c_str(), 0700);
        fs::remove_all(root);
    }

    std::unique_ptr<PointLog> start(const std::string& controller = "usb-KAVRO_KV-TRN5_A1") {
        // The clock is read through the fixture at each call, so a test can set the time before it
        // starts a log. The steps 0, 100 and -5 are where the motors stand at the start.
        return PointLog::create(folder, three_points(), settings_of(controller), {0, 100, -5},
                                [this] { return clock; });
    }

    fs::path root;
    fs::path folder;
    // Stands still during a test unless the test sets it, so logs started in one test fall in the
    // same second.
    system_clock::time_point clock = system_clock::now();
};

TEST_F(PointLogTest, TheFolderIsPrivateAndTheFileTheUsersAlone) {
    const auto log = start();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(mode_of(log->file()), 0600u);
    EXPECT_EQ(log->file().parent_path(), folder);
    EXPECT_THAT(log->file().filename().string(), MatchesRegex("run-[0-9]{8}-[0-9]{6}\\.csv"));
}

TEST_F(PointLogTest, AFolderOthersCouldReadIsClosedToThem) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    // The returned log is dropped at once; only what creating it does to the folder is of
    // interest.
    start();
    EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(PointLogTest, TwoRunsInOneSecondGetAFileEach) {
    const auto first = start();
    const auto second = start();
    EXPECT_NE(first->file(), second->file());
    // With the clock standing still both runs want the same name, and the second gets -2 instead
    // of overwriting the first.
    EXPECT_THAT(second->file().filename().string(), MatchesRegex("run-[0-9]{8}-[0-9]{6}-2\\.csv"));
}

TEST_F(PointLogTest, ALinkedOrForeignFolderIsRefused) {
    fs::create_directories(root / "elsewhere");
    fs::create_directories(folder.parent_path());
    // The link leads to a real folder that can be written, so only the check for links can refuse
    // it.
    fs::create_symlink(root / "elsewhere", folder);
    try {
        start();
        FAIL() << "the log went through a symbolic link";
    } catch (const PointLogError& error) {
        EXPECT_THAT(error.what(), HasSubstr("it is a symbolic link, not a folder"));
    }
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    // The same problem is reported as a value here, so it can be asked for before a run without
    // catching an exception.
    EXPECT_THAT(log_folder_problem(folder), testing::Optional(HasSubstr("symbolic link")));
}

TEST_F(PointLogTest, AFolderThatCannotBeWrittenIsAProblemBeforeTheRun) {
    // A folder below a plain file cannot be made by anyone, root included.
    std::ofstream(root / "plain") << "not a folder";
    EXPECT_THAT(log_folder_problem(root / "plain" / "runs"), testing::Optional(HasSubstr("Not a directory")));
    if (::geteuid() == 0) return;  // root writes where the permissions say no
    fs::create_directories(root / "locked");
    ::chmod((root / "locked").c_str(), 0500);
    EXPECT_THAT(log_folder_problem(root / "locked" / "runs"), testing::Optional(HasSubstr("Permission denied")));
    ::chmod((root / "locked").c_str(), 0700);
}

TEST_F(PointLogTest, ReadsBackTheSequenceTheSettingsAndThePointsDone) {
    auto log = start();
    log->point(record(0, 30.0, 3148));
    log->point(record(1, 60.0, 6296));
    // The log is still open and unfinished, so each point must have reached the file by the time
    // point() returns. A run that is cut short depends on this.
    const LoggedRun run = read_point_log(log->file());
    EXPECT_EQ(run.sequence, three_points());
    EXPECT_EQ(run.settings, settings_of("usb-KAVRO_KV-TRN5_A1"));
    EXPECT_EQ(run.hash, settings_hash(settings_of("usb-KAVRO_KV-TRN5_A1"), three_points()));
    EXPECT_EQ(run.start_steps, (std::array<std::int64_t, 3>{0, 100, -5}));
    EXPECT_EQ(run.logged_points, 2u);
    // Channel 0 has the steps of its last point. The others were not in any record, so they keep
    // the steps of the start.
    EXPECT_EQ(run.last_steps, (std::array<std::int64_t, 3>{6296, 100, -5}));
    EXPECT_FALSE(run.outcome);
    log->finish(RunOutcome{RunOutcome::Kind::Aborted, 2, 6, "the server is stopping"});
    // The outcome read back is the kind alone, without the reason.
    EXPECT_EQ(read_point_log(log->file()).outcome, "aborted");
}

TEST_F(PointLogTest, APointLineHasItsTimeIndicesChannelsAndTimes) {
    // The 7 milliseconds must appear as .007 with its zeros. The pattern leaves date, hour and
    // offset open, as they depend on the time zone of the machine.
    clock = system_clock::from_time_t(1714565000) + std::chrono::milliseconds{7};
    auto log = start();
    // Index 4 counts from 0 through both passes of three points. The line counts from 1: point 5
    // overall, pass 4 / 3 + 1 = 2, and point 4 % 3 + 1 = 2 within it.
    PointRecord r = record(4, 60.0, 6296);
    r.channels[2] = ChannelRecord{-1.5, -1.49, -157};
    r.note = "exit status 0";
    log->point(r);
    log->finish(RunOutcome{RunOutcome::Kind::Failed, 5, 6, "motor 1 stands at 6000 steps, not at 6296"});
    const std::vector<std::string> lines = lines_of(log->file());
    ASSERT_GE(lines.size(), 3u);
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.007[+-][0-9]{2}:[0-9]{2}";
    // Channel 1 has no record, so its three fields are empty but still there, which keeps channel
    // 2 in its columns.
    EXPECT_THAT(lines[lines.size() - 2], MatchesRegex("point," + stamp +
                                                      ",5,2,2,60\\.0,59\\.5,6296,,,,-1\\.5,-1\\.49,-157,1\\.25,0\\.5,"
                                                      "exit status 0"));
    // The reason contains a comma and is therefore quoted.
    EXPECT_THAT(lines.back(),
                MatchesRegex("outcome," + stamp + ",failed,5,6,\"motor 1 stands at 6000 steps, not at 6296\""));
    EXPECT_EQ(lines.front(), "kvtrn5 point log,1");
}

TEST_F(PointLogTest, ALogChangedAfterItWasWrittenIsRefused) {
    const auto log = start();
    // The lines have to be read before the stream below opens the file, as opening it with trunc
    // empties it.
    std::vector<std::string> lines = lines_of(log->file());
    std::ofstream out(log->file(), std::ios::trunc);
    // Only the line that is exactly "speed,150" changes. The file stays well formed, so nothing
    // but the hash can tell.
    for (std::string line : lines) out << std::regex_replace(line, std::regex("^speed,150$"), "speed,100") << "\n";
    // Without the close the text could still sit in the stream's buffer when the file is read.
    out.close();
    try {
        read_point_log(log->file());
        FAIL() << "a changed header was read";
    } catch (const PointLogError& error) {
        EXPECT_THAT(error.what(), HasSubstr("does not match its hash"));
    }
}

TEST_F(PointLogTest, ALastLineCutShortIsIgnoredAndTheResumeStartsOnANewLine) {
    auto log = start();
    log->point(record(0, 30.0, 3148));
    {
        std::ofstream out(log->file(), std::ios::app);
        out << "point,2024-05-01T14:0";  // the program stopped while it wrote
    }
    const LoggedRun run = read_point_log(log->file());
    // The fragment without a newline is not counted, so the run continues after the one complete
    // point.
    EXPECT_EQ(run.logged_points, 1u);
    // The 1 is the index of the next point, counted from 0, and the steps are where the motors
    // stand now.
    auto resumed = PointLog::resume(log->file(), run.sequence, 1, {3148, 100, -5});
    resumed->point(record(1, 60.0, 6296));
    const LoggedRun after = read_point_log(log->file());
    EXPECT_EQ(after.logged_points, 2u);
    EXPECT_EQ(after.last_steps[0], 6296);
    const std::vector<std::string> lines = lines_of(log->file());
    // The resumed line counts from 1, so index 1 is written as 2. It must start on a new line;
    // joined to the fragment, neither could be read.
    EXPECT_THAT(lines[lines.size() - 2], MatchesRegex("resumed,.*,2,3148,100,-5"));
}

TEST_F(PointLogTest, PointsOutOfOrderAreRefused) {
    auto log = start();
    log->point(record(0, 30.0, 3148));
    // Index 1 is skipped. The writer takes the record as given, and it is the reader that refuses
    // the gap.
    log->point(record(2, 90.0, 9445));
    EXPECT_THROW(read_point_log(log->file()), PointLogError);
}

TEST_F(PointLogTest, FindsTheNewestUnfinishedRunOfTheController) {
    auto finished = start();
    finished->finish(RunOutcome{RunOutcome::Kind::Completed, 6, 6, {}});
    auto other = start("usb-KAVRO_KV-TRN5_B2");
    other->point(record(0, 30.0, 3148));
    auto older = start();
    older->point(record(0, 30.0, 3148));
    auto newer = start();
    newer->point(record(0, 30.0, 3148));
    newer->point(record(1, 60.0, 6296));
    // Modification times tell which was written last.
    const auto now = fs::file_time_type::clock::now();
    // The times are set by hand, because files written this close together could have nearly the
    // same one.
    fs::last_write_time(older->file(), now - std::chrono::hours(1));
    fs::last_write_time(newer->file(), now);
    // Names the right controller and gets the newest time of all, but its header stops early. The
    // search has to pass over it and neither choose it nor fail.
    std::ofstream(folder / "run-garbage.csv") << "kvtrn5 point log,1\ncontroller,usb-KAVRO_KV-TRN5_A1\n";
    fs::last_write_time(folder / "run-garbage.csv", now + std::chrono::hours(1));

    const auto found = find_unfinished_run(folder, "usb-KAVRO_KV-TRN5_A1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file, newer->file());
    // Two points are logged in the newer run and one in the older, so the count confirms which
    // file was read.
    EXPECT_EQ(found->logged_points, 2u);
    EXPECT_EQ(find_unfinished_run(folder, "usb-KAVRO_KV-TRN5_B2")->file, other->file());
    EXPECT_FALSE(find_unfinished_run(folder, "usb-other"));
    // A folder that does not exist means no unfinished run, not an error.
    EXPECT_FALSE(find_unfinished_run(root / "nowhere", "usb-KAVRO_KV-TRN5_A1"));
}

TEST(RunSettingsTest, DifferencesAreNamedWithThenAndNow) {
    RunSettings then = settings_of("usb-A");
    RunSettings now = then;
    EXPECT_TRUE(settings_differences(then, now).empty());
    // Changed in another order than the one expected below: the differences come as types, speed,
    // limits, whatever was changed first.
    now.pulse_duration = 100;
    now.limits[1].reset();
    now.types[2] = MotorType::RbxOnk;
    EXPECT_THAT(settings_differences(then, now),
                ElementsAre("the types (TS-HLQ,RBX-ONK,TS-HLQ then, TS-HLQ,RBX-ONK,RBX-ONK now)",
                            "the speed (pulse duration 150 then, pulse duration 100 now)",
                            "motor 2's limits (-10.0,30.5 then, off now)"));
    EXPECT_NE(settings_hash(then, three_points()), settings_hash(now, three_points()));
    Sequence changed = three_points();
    changed.points[2].dwell = 1.5;
    // The hash covers the points as well as the settings: here only one dwell differs.
    EXPECT_NE(settings_hash(then, three_points()), settings_hash(then, changed));
    EXPECT_EQ(settings_hash(then, three_points()).size(), 16u);
}

TEST(RunOutcomeTest, SaysWhatWasDone) {
    using K = RunOutcome::Kind;
    EXPECT_EQ((RunOutcome{K::Completed, 37, 37, {}}.text()), "completed 37 of 37");
    EXPECT_EQ((RunOutcome{K::Aborted, 5, 37, {}}.text()), "aborted after 5 of 37");
    EXPECT_EQ((RunOutcome{K::Aborted, 5, 37, "the server is stopping"}.text()),
              "aborted after 5 of 37: the server is stopping");
    // Five points are done, so the one that failed is the sixth.
    EXPECT_EQ((RunOutcome{K::Failed, 5, 37, "the line was lost"}.text()), "failed at point 6 of 37: the line was lost");
    // With all 37 done there is no next point to name, so the text says "after" and not "at point
    // 38".
    EXPECT_EQ((RunOutcome{K::Failed, 37, 37, "no position"}.text()), "failed after 37 of 37: no position");
}

TEST(DefaultRunsFolder, FollowsXdgStateHome) {
    const char* saved_state = std::getenv("XDG_STATE_HOME");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string saved = saved_state ? saved_state : "";
    ::setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(default_runs_folder(), fs::path("/srv/state/kvtrn5/runs"));
    ::setenv("XDG_STATE_HOME", "relative", 1);
    ::setenv("HOME", ::getenv("HOME") ? ::getenv("HOME") : "/home/x", 1);
    // A relative XDG_STATE_HOME is ignored, and the folder falls back to .local/state below HOME.
    EXPECT_EQ(default_runs_folder(), fs::path(::getenv("HOME")) / ".local/state/kvtrn5/runs");
    // The pointer still tells whether the variable was set at all. An empty copy alone could not
    // tell unset from empty.
    if (saved_state) {
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
}  // namespace kvtrn5::sequence
