// The journal: stamped lines in order, a file a day with old ones removed by
// count whatever the clock does, the state folder and its permissions, only
// regular files written, failures that never reach the caller, and lines
// from several threads.
#include "journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvtrn5 {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A local time, as the journal writes it.
system_clock::time_point local(int year, int month, int day, int hour, int minute, int second, int millis = 0) {
    // std::tm counts years from 1900 and months from 0, so 5 March 2024 is 124, 2, 5. mktime
    // carries days past the end of a month into the next one, which the test of the thirty files
    // relies on.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime work out whether daylight saving holds on that date; a 0 would put summer times
    // an hour off in zones that have it.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + milliseconds{millis};
}

// A file that cannot be opened gives an empty list, not an error, so tests compare the expected
// lines and thereby notice a missing file.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives each test an empty folder, a clock that stands still until the test moves it, and a stream
// that collects the journal's reports. Journals made from options() refer to all of these and so
// must not outlive the test body.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "journal-test-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's, hence the writable buffer. If it fails,
        // folder stays empty and TearDown has nothing to remove.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Without a file the journal keeps its daily files in the test's folder. The folder is set in
    // either case, so that a test does not write to the user's own journal.
    JournalOptions options(fs::path file = {}) {
        JournalOptions o;
        o.file = std::move(file);
        o.folder = folder;
        // Reads the fixture's clock at each call, so "now +=" in a test takes effect on a journal
        // already made.
        o.now = [this] { return now; };
        o.err = &err;
        return o;
    }

    fs::path folder;
    // Single digits throughout, so the expected lines also show the padding with zeros: 6
    // milliseconds are written as ".006".
    system_clock::time_point now = local(2024, 3, 5, 13, 4, 5, 6);
    std::ostringstream err;
};

// From 05.006 the steps of 1994 and 3001 ms lead to 07.000 and 10.001, so the carry into the
// seconds and the zero padding are both seen.
TEST_F(JournalTest, LinesCarryTheirLocalTimeToTheMillisecondInOrder) {
    Journal journal(options(folder / "chosen.log"));
    journal.write("Please Choose the Serial Port");
    now += milliseconds{1994};
    journal.write("Connecting ...");
    now += milliseconds{3001};
    journal.write("Device Connected!");
    EXPECT_THAT(lines_of(folder / "chosen.log"),
                ElementsAre("2024-03-05 13:04:05.006 Please Choose the Serial Port",
                            "2024-03-05 13:04:07.000 Connecting ...", "2024-03-05 13:04:10.001 Device Connected!"));
    EXPECT_EQ(err.str(), "");
}

// The newline at the end closes the second line and does not open a third, empty one. Both lines
// carry the same time, as they belong to one call.
TEST_F(JournalTest, EachLineOfATextIsStamped) {
    Journal journal(options(folder / "chosen.log"));
    journal.write("first\nsecond\n");
    EXPECT_THAT(lines_of(folder / "chosen.log"),
                ElementsAre("2024-03-05 13:04:05.006 first", "2024-03-05 13:04:05.006 second"));
}

TEST_F(JournalTest, ChosenFileIsAppendedTo) {
    { std::ofstream(folder / "chosen.log") << "earlier line\n"; }
    Journal journal(options(folder / "chosen.log"));
    journal.write("Device Disconnect!");
    EXPECT_THAT(lines_of(folder / "chosen.log"),
                ElementsAre("earlier line", "2024-03-05 13:04:05.006 Device Disconnect!"));
}

// A record holds the command, the reply lines kept, how many came in all, the time taken and the
// error, which is empty when the exchange worked.
TEST_F(JournalTest, ExchangesAreTracedWithRepliesAndTimeTaken) {
    Journal journal(options(folder / "chosen.log"));
    // The doubled backslashes make these escapes plain text, as the record carries them; the
    // journal leaves them off at the end of a reply line.
    journal.trace({"b10", {"3148\\x0D\\x0A", "END\\x0D\\x0A"}, 2, milliseconds{12}, ""});
    journal.trace({"a13148", {}, 0, milliseconds{5000}, "no reply within 5000 ms"});
    // 300 lines came but two were kept, so the journal has to say that it shows just the first 2;
    // the count is not the size of the list.
    journal.trace({"bs0", {"noise 1", "noise 2"}, 300, milliseconds{700}, ""});
    journal.trace({"(late reply to b10)", {"END\\x0A"}, 1, milliseconds{3}, ""});
    journal.trace({"b20", {"31"}, 1, milliseconds{500}, "reply line cut short"});
    EXPECT_THAT(
        lines_of(folder / "chosen.log"),
        ElementsAre("2024-03-05 13:04:05.006 [trace] b10 -> 3148 | END (2 lines, 12 ms)",
                    "2024-03-05 13:04:05.006 [trace] a13148 -> (no reply) (0 lines, 5000 ms); "
                    "failed: no reply within 5000 ms",
                    "2024-03-05 13:04:05.006 [trace] bs0 -> noise 1 | noise 2 (300 lines, first 2 shown, "
                    "700 ms)",
                    "2024-03-05 13:04:05.006 [trace] (late reply to b10) -> END (1 line, 3 ms)",
                    "2024-03-05 13:04:05.006 [trace] b20 -> 31 (1 line, 500 ms); failed: reply line cut short"));
}

// One millisecond separates the two lines, and the same Journal object changes files between them:
// the day is looked at on each write, not once when the journal is made.
TEST_F(JournalTest, ADayHasItsOwnFileFromLocalMidnight) {
    now = local(2024, 3, 5, 23, 59, 59, 999);
    Journal journal(options());
    journal.write("Running......");
    EXPECT_EQ(journal.file(), folder / "kvtrn5-2024-03-05.log");
    now += milliseconds{1};
    journal.write("Finished!");
    EXPECT_EQ(journal.file(), folder / "kvtrn5-2024-03-06.log");
    EXPECT_THAT(lines_of(folder / "kvtrn5-2024-03-05.log"), ElementsAre("2024-03-05 23:59:59.999 Running......"));
    EXPECT_THAT(lines_of(folder / "kvtrn5-2024-03-06.log"), ElementsAre("2024-03-06 00:00:00.000 Finished!"));
}

TEST_F(JournalTest, TheThirtyNewestDailyFilesAreKeptBesideTheOneInUse) {
    // 2024-02-01 to 2024-03-04: 33 daily files before today's, 2024-03-05.
    std::vector<std::string> daily;
    // Days past 29 run on into March, as February 2024 has 29: day 33 is 4 March. The check below
    // makes sure of this before the names are used.
    for (int day = 1; day <= 33; ++day) daily.push_back(daily_journal_name(local(2024, 2, day, 12, 0, 0)));
    ASSERT_EQ(daily.back(), "kvtrn5-2024-03-04.log");
    for (const auto& name : daily) std::ofstream(folder / name) << "x\n";
    // Names that come close to a daily file's and must survive. The first has the right form, but
    // there is no month 13; the last has a date but another beginning.
    const std::vector<std::string> others{"kvtrn5-2024-13-01.log", "kvtrn5-older.log", "notes.txt",
                                          "other-2020-01-01.log"};
    for (const auto& name : others) std::ofstream(folder / name) << "x\n";
    Journal journal(options());
    EXPECT_TRUE(fs::exists(folder / daily.front())) << "nothing goes before the journal is written";
    journal.write("Please Choose the Serial Port");
    // 33 older files with 30 to keep: indexes 0 to 2, 1 to 3 February, are gone, and the rest
    // stay. Today's file is not counted among the thirty.
    for (std::size_t i = 0; i < daily.size(); ++i) EXPECT_EQ(fs::exists(folder / daily[i]), i >= 3) << daily[i];
    for (const auto& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;

    // The next day's file takes the oldest one with it.
    now += std::chrono::hours{24};
    journal.write("Device Connected!");
    // The file of 5 March is now one of the older ones, which makes 31, so 4 February, at index 3,
    // has to go.
    EXPECT_FALSE(fs::exists(folder / daily[3]));
    EXPECT_TRUE(fs::exists(folder / daily[4]));
    EXPECT_TRUE(fs::exists(folder / "kvtrn5-2024-03-05.log"));
}

// Files are ranked by the dates in their names and not by the distance from the clock. After 40
// days back the file in use is that of 25 January, the oldest by name, yet it stays because it is
// in use; of the four others 2 March goes.
TEST_F(JournalTest, AClockThatJumpsKeepsTheFilesInUseAndDatedAfterTheJump) {
    const struct {
        const char* what;
        std::chrono::hours jump;
        std::vector<std::string> gone;
    } cases[] = {
        // Three files before today's, three kept beside the one in use: the
        // jump's new file takes only the oldest, never today's nor the ones
        // dated after the day the clock jumped to.
        {"40 days forward", std::chrono::hours{24 * 40}, {"kvtrn5-2024-03-02.log"}},
        {"40 days back", -std::chrono::hours{24 * 40}, {"kvtrn5-2024-03-02.log"}},
        // Back to a day that has its file: no new file, nothing goes.
        {"a day back", -std::chrono::hours{24}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share the test's one folder, so what the previous case left must go first or
        // the counts would be wrong.
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
        const std::vector<std::string> daily{"kvtrn5-2024-03-02.log", "kvtrn5-2024-03-03.log", "kvtrn5-2024-03-04.log"};
        for (const auto& name : daily) std::ofstream(folder / name) << "x\n";
        now = local(2024, 3, 5, 13, 4, 5, 6);
        JournalOptions o = options();
        // With three older files the limit is just reached, so the first write removes nothing,
        // and whatever is missing at the end was taken after the jump.
        o.keep_files = 3;
        Journal journal(std::move(o));
        journal.write("Running......");
        // Taken before the second write, after which file() names the new day's file.
        const fs::path before_jump = journal.file();
        now += c.jump;
        journal.write("Finished!");
        const fs::path after_jump = journal.file();
        // Looks for the line among others, because after a day back the journal appends to a file
        // that already holds a line.
        EXPECT_THAT(lines_of(after_jump), ::testing::Contains(::testing::HasSubstr("Finished!")));
        EXPECT_TRUE(fs::exists(before_jump));
        for (const auto& name : daily) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
            EXPECT_EQ(fs::exists(folder / name), !gone) << name;
        }
        now = local(2024, 3, 5, 13, 4, 5, 6);
    }
}

TEST_F(JournalTest, FilesAreTheUsersAloneInAFolderOfTheirOwn) {
    // With no umask the modes checked below are those the journal itself asks for; the usual umask
    // could hide modes that are too open. It applies to the whole process, so it is put back
    // before the checks.
    const mode_t umask_before = ::umask(0);
    JournalOptions o = options();
    // Neither level exists yet, so the checks also cover the parent folder that the journal makes
    // on the way.
    o.folder = folder / "state" / "kvtrn5";
    {
        Journal journal(o);
        journal.write("Device Connected!");
    }
    Journal chosen(options(folder / "chosen.log"));
    chosen.write("Device Connected!");
    ::umask(umask_before);
    // Leaves out the set-id and sticky bits, which a new folder can inherit from its parent, and
    // compares just the read, write and execute bits.
    const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(folder / "state"), fs::perms::owner_all);
    EXPECT_EQ(mode(o.folder), fs::perms::owner_all);
    EXPECT_EQ(mode(o.folder / "kvtrn5-2024-03-05.log"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(folder / "chosen.log"), fs::perms::owner_read | fs::perms::owner_write);

    // A folder an earlier version left open to everyone is closed.
    fs::permissions(o.folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    // The new day has no file yet, so this journal has to create one in the folder that was opened
    // up.
    now += std::chrono::hours{24};
    Journal journal(o);
    journal.write("Device Connected!");
    EXPECT_EQ(mode(o.folder), fs::perms::owner_all);
    EXPECT_EQ(err.str(), "");
}

TEST_F(JournalTest, OnlyARegularFileIsWrittenNeverALinkAFifoOrADevice) {
    const fs::path victim = folder / "victim";
    // Its one line is compared at the end: a write that followed either link would have added to
    // it.
    std::ofstream(victim) << "precious\n";
    // Nobody reads from this FIFO yet, so a plain open for writing would wait for a reader and the
    // test would hang instead of failing.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    fs::create_symlink(victim, folder / "link.log");
    // Planted at today's path of the daily files.
    fs::create_directory(folder / "daily");
    fs::create_symlink(victim, folder / "daily" / "kvtrn5-2024-03-05.log");
    const struct {
        const char* what;
        fs::path file;  // chosen file; empty: the daily files in folder/daily
        const char* kind;
    } cases[] = {
        {"a FIFO given", folder / "fifo", "a FIFO"},
        {"a link given", folder / "link.log", "a symbolic link"},
        {"a link planted at the daily path", {}, "a symbolic link"},
        {"a device given", "/dev/null", "a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is shared by the cases, and each expects exactly one report of its own.
        err.str("");
        JournalOptions o = options(c.file);
        o.folder = folder / "daily";
        Journal journal(std::move(o));
        journal.write("Device Connected!");
        // A second write, to show that the refusal is reported once and not for each line.
        journal.write("Running......");
        const fs::path path = c.file.empty() ? folder / "daily" / "kvtrn5-2024-03-05.log" : c.file;
        EXPECT_EQ(err.str(), "kvtrn5: cannot write the journal " + path.string() + ": it is " + c.kind +
                                 ", and the journal is written only to a regular file; going on without it until it "
                                 "can be written again\n");
    }
    EXPECT_EQ(lines_of(victim), std::vector<std::string>{"precious"});

    // A FIFO with a reader is refused as well, and the reader gets nothing.
    const int reader = ::open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Now that there is a reader, an open for writing would succeed at once, so the refusal has to
    // come from the kind of file and not from a failed open.
    Journal journal(options(folder / "fifo"));
    journal.write("Device Connected!");
    char byte;
    // Gives 0 when nobody has the FIFO open for writing and -1 when somebody does but has sent
    // nothing; either means that no byte arrived.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}

TEST_F(JournalTest, AChosenFileLeavesTheFolderAlone) {
    std::ofstream(folder / "kvtrn5-2020-01-01.log") << "x\n";
    Journal journal(options(folder / "chosen.log"));
    journal.write("Device Connected!");
    EXPECT_TRUE(fs::exists(folder / "kvtrn5-2020-01-01.log"));
}

TEST_F(JournalTest, MissingFolderIsMade) {
    JournalOptions o = options();
    o.folder = folder / "state" / "kvtrn5";
    Journal journal(std::move(o));
    journal.write("Please Choose the Serial Port");
    EXPECT_THAT(lines_of(folder / "state" / "kvtrn5" / "kvtrn5-2024-03-05.log"), ::testing::SizeIs(1));
}

TEST_F(JournalTest, UnwritableFileIsReportedOnceUntilItWorksAgain) {
    // A path through a plain file cannot be opened, whoever runs the test.
    std::ofstream(folder / "blocker") << "x\n";
    const fs::path file = folder / "blocker" / "journal.log";
    Journal journal(options(file));
    // Three writes fail, but the expected text holds one report.
    for (int i = 0; i < 3; ++i) journal.write("Device Connected!");
    EXPECT_EQ(err.str(), "kvtrn5: cannot write the journal " + file.string() +
                             ": Not a directory; going on without it until it can be written again\n");

    // Turns the plain file into a folder, so the same path can now be opened. The journal tries
    // again on the next write, without being made anew.
    fs::remove(folder / "blocker");
    fs::create_directory(folder / "blocker");
    journal.write("Running......");
    // Lines written while the file could not be opened are lost, not kept back: just the later one
    // is there.
    EXPECT_THAT(lines_of(file), ElementsAre("2024-03-05 13:04:05.006 Running......"));
}

// The days run bad, good, bad. The write that works on 6 March ends the silence, so 7 March is
// reported although it fails for the same reason as 5 March.
TEST_F(JournalTest, FailureIsReportedAgainAfterTheJournalHasWorked) {
    // A day's file name taken by a folder cannot be opened as a file.
    fs::create_directory(folder / "kvtrn5-2024-03-05.log");
    fs::create_directory(folder / "kvtrn5-2024-03-07.log");
    Journal journal(options());
    journal.write("Device Connected!");
    journal.write("Running......");
    EXPECT_THAT(err.str(),
                HasSubstr("kvtrn5-2024-03-05.log: it is a folder, and the journal is written only to a regular file"));
    now += std::chrono::hours{24};
    journal.write("Finished!");
    EXPECT_THAT(lines_of(folder / "kvtrn5-2024-03-06.log"), ElementsAre("2024-03-06 13:04:05.006 Finished!"));
    now += std::chrono::hours{24};
    journal.write("Device Disconnect!");
    journal.write("Device Disconnect!");
    const std::string reports = err.str();
    // Each report is one line, so four failed writes on two days make two newlines.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 2) << reports;
    EXPECT_THAT(reports, HasSubstr("kvtrn5-2024-03-07.log: it is a folder"));
}

// A file that may grow no further, as on a full disk.
class FileSizeLimit {
public:
    // The limit holds for every file the process writes, so an object of this class should live no
    // longer than the write it is meant for.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        // By default this signal ends the process when a write goes past the limit. Ignored, it
        // lets the write fail with EFBIG, whose text is "File too large".
        signal_before_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        // Lowers just the soft limit. The hard one stays as it was, because a process without
        // privileges could not raise it again in the destructor.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, signal_before_);
    }
    // A copy would put the limit back when it is destroyed, while the original is still meant to
    // hold it down.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*signal_before_)(int) = nullptr;
};

TEST_F(JournalTest, AFileThatCannotGrowIsReportedOnce) {
    const fs::path file = folder / "full.log";
    {
        // The time stamp alone has 23 characters, so not even the first line fits into 10 bytes.
        // The journal is declared after the limit and therefore closed before it is lifted.
        FileSizeLimit full(10);
        Journal journal(options(file));
        journal.write("Device Connected!");
        journal.write("Running......");
    }
    EXPECT_EQ(err.str(), "kvtrn5: cannot write the journal " + file.string() +
                             ": File too large; going on without it until it can be written again\n");
}

// Changes environment variables for as long as it lives and puts the old values back at the end,
// also when an ASSERT leaves the test early. The environment belongs to the whole process, so no
// other thread may read it meanwhile.
class Environment {
public:
    void set(const char* name, const char* value) {
        if (const char* old = std::getenv(name)) {
            // Copies the text, since the pointer from getenv may no longer be valid once the
            // variable is set anew.
            saved_.emplace_back(name, std::string(old));
        } else {
            // Remembers that the variable was not set at all, which differs from being set to an
            // empty text.
            saved_.emplace_back(name, std::nullopt);
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Environment() {
        // Goes backwards so that, for a name set twice, the value saved first is put back last and
        // wins.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Null stands for a variable that is not set. A state folder that is empty or relative is passed
// over like one that is missing, and HOME is used; with neither the result is an empty path.
TEST(JournalFolder, FollowsXdgStateHomeThenHome) {
    const struct {
        const char* state;
        const char* home;
        const char* folder;
    } cases[] = {
        {"/var/tmp/state", "/home/op", "/var/tmp/state/kvtrn5"},
        {nullptr, "/home/op", "/home/op/.local/state/kvtrn5"},
        {"", "/home/op", "/home/op/.local/state/kvtrn5"},
        {"relative/state", "/home/op", "/home/op/.local/state/kvtrn5"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        // Made inside the loop, so each row's variables are put back before the next row sets its
        // own.
        Environment environment;
        environment.set("XDG_STATE_HOME", c.state);
        environment.set("HOME", c.home);
        EXPECT_EQ(default_journal_folder(), fs::path(c.folder)) << (c.state ? c.state : "(unset)");
    }
}

TEST_F(JournalTest, NoFolderAtAllIsReportedNotThrown) {
    Environment environment;
    environment.set("XDG_STATE_HOME", nullptr);
    environment.set("HOME", nullptr);
    JournalOptions o = options();
    // An empty folder sends the journal to its default one, which cannot be found here because
    // both variables are gone. The failure has to come out as a report, since an exception from
    // write would fail the test.
    o.folder.clear();
    Journal journal(std::move(o));
    journal.write("Device Connected!");
    EXPECT_THAT(err.str(), HasSubstr("neither XDG_STATE_HOME nor HOME is set"));
}

TEST_F(JournalTest, LinesFromSeveralThreadsStayWholeAndInTimeOrder) {
    // Atomic because the clock below can be called from several threads at once.
    std::atomic<long long> ticks{0};
    JournalOptions o = options(folder / "threads.log");
    const auto start = now;
    // Each call gives a later millisecond. If a line took its time before waiting for its turn to
    // write, a later time could reach the file first, and the comparison of times below would show
    // it.
    o.now = [&ticks, start] { return start + milliseconds{ticks++}; };
    Journal journal(std::move(o));
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&journal, t] {
            for (int i = 0; i < kLines; ++i) {
                // Alternates between the two ways to write, so that plain lines and traces compete
                // for the same file.
                if (i % 2 == 0) {
                    journal.write("thread " + std::to_string(t) + " line " + std::to_string(i));
                } else {
                    journal.trace({"thread " + std::to_string(t) + " line " + std::to_string(i),
                                   {"END"},
                                   1,
                                   milliseconds{1},
                                   ""});
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto lines = lines_of(folder / "threads.log");
    // 4 threads with 500 lines each make 2000: a lost line or one split in two changes the count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // regex_match needs the whole line to fit, so two lines run together or a torn one fail. Group
    // 3 is the thread, one digit, which is enough for up to ten threads, and group 4 the line's
    // number.
    const std::regex shape(
        R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (\[trace\] )?thread (\d) line (\d+)( -> END \(1 line, 1 ms\))?)");
    std::vector<int> next(kThreads, 0);
    std::string previous_time;
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        // The stamps have a fixed width and run from year to millisecond, so comparing them as
        // text compares them in time.
        EXPECT_GE(match[1].str(), previous_time) << line;
        previous_time = match[1].str();
        const int thread = std::stoi(match[3].str());
        // Threads may mix in any way, but each one's own lines must come as 0, 1, 2 and so on; the
        // counter for that thread moves on with each line found.
        EXPECT_EQ(std::stoi(match[4].str()), next[thread]++) << line;
    }
}

}  // namespace
}  // namespace kvtrn5
