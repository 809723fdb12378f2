// The journal: stamped lines in order, a file a day with old ones removed,
// the state folder, failures that never reach the caller, and lines from
// several threads.
#include "journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + milliseconds{millis};
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "journal-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    JournalOptions options(fs::path file = {}) {
        JournalOptions o;
        o.file = std::move(file);
        o.folder = folder;
        o.now = [this] { return now; };
        o.err = &err;
        return o;
    }

    fs::path folder;
    system_clock::time_point now = local(2024, 3, 5, 13, 4, 5, 6);
    std::ostringstream err;
};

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

TEST_F(JournalTest, ExchangesAreTracedWithRepliesAndTimeTaken) {
    Journal journal(options(folder / "chosen.log"));
    journal.trace({"b10", {"3148\\x0D\\x0A", "END\\x0D\\x0A"}, 2, milliseconds{12}, ""});
    journal.trace({"a13148", {}, 0, milliseconds{5000}, "no reply within 5000 ms"});
    journal.trace({"bs0", {"noise 1", "noise 2"}, 300, milliseconds{700}, ""});
    journal.trace({"(late reply to b10)", {"END\\x0A"}, 1, milliseconds{3}, ""});
    journal.trace({"b20", {"31"}, 1, milliseconds{500}, "reply line cut short"});
    EXPECT_THAT(lines_of(folder / "chosen.log"),
                ElementsAre("2024-03-05 13:04:05.006 [trace] b10 -> 3148 | END (2 lines, 12 ms)",
                            "2024-03-05 13:04:05.006 [trace] a13148 -> (no reply) (0 lines, 5000 ms); "
                            "failed: no reply within 5000 ms",
                            "2024-03-05 13:04:05.006 [trace] bs0 -> noise 1 | noise 2 (300 lines, first 2 shown, "
                            "700 ms)",
                            "2024-03-05 13:04:05.006 [trace] (late reply to b10) -> END (1 line, 3 ms)",
                            "2024-03-05 13:04:05.006 [trace] b20 -> 31 (1 line, 500 ms); failed: reply line cut short"));
}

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

TEST_F(JournalTest, DailyFilesOlderThanThirtyDaysGo) {
    const std::vector<std::string> kept{"kvtrn5-2024-02-04.log", "kvtrn5-2024-03-04.log", "kvtrn5-2024-13-01.log",
                                        "kvtrn5-older.log",      "notes.txt",             "other-2020-01-01.log"};
    for (const auto& name : kept) std::ofstream(folder / name) << "x\n";
    std::ofstream(folder / "kvtrn5-2024-02-03.log") << "x\n";
    std::ofstream(folder / "kvtrn5-2023-12-31.log") << "x\n";
    Journal journal(options());
    EXPECT_TRUE(fs::exists(folder / "kvtrn5-2024-02-03.log")) << "nothing goes before the journal is written";
    journal.write("Please Choose the Serial Port");
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_FALSE(fs::exists(folder / "kvtrn5-2024-02-03.log"));
    EXPECT_FALSE(fs::exists(folder / "kvtrn5-2023-12-31.log"));

    // The next day's file removes the next day's oldest.
    now += std::chrono::hours{24};
    journal.write("Device Connected!");
    EXPECT_FALSE(fs::exists(folder / "kvtrn5-2024-02-04.log"));
    EXPECT_TRUE(fs::exists(folder / "kvtrn5-2024-03-04.log"));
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
    for (int i = 0; i < 3; ++i) journal.write("Device Connected!");
    EXPECT_EQ(err.str(), "kvtrn5: cannot write the journal " + file.string() +
                             ": Not a directory; going on without it until it can be written again\n");

    fs::remove(folder / "blocker");
    fs::create_directory(folder / "blocker");
    journal.write("Running......");
    EXPECT_THAT(lines_of(file), ElementsAre("2024-03-05 13:04:05.006 Running......"));
}

TEST_F(JournalTest, FailureIsReportedAgainAfterTheJournalHasWorked) {
    // A day's file name taken by a folder cannot be opened as a file.
    fs::create_directory(folder / "kvtrn5-2024-03-05.log");
    fs::create_directory(folder / "kvtrn5-2024-03-07.log");
    Journal journal(options());
    journal.write("Device Connected!");
    journal.write("Running......");
    EXPECT_THAT(err.str(), HasSubstr("kvtrn5-2024-03-05.log: Is a directory"));
    now += std::chrono::hours{24};
    journal.write("Finished!");
    EXPECT_THAT(lines_of(folder / "kvtrn5-2024-03-06.log"), ElementsAre("2024-03-06 13:04:05.006 Finished!"));
    now += std::chrono::hours{24};
    journal.write("Device Disconnect!");
    journal.write("Device Disconnect!");
    const std::string reports = err.str();
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 2) << reports;
    EXPECT_THAT(reports, HasSubstr("kvtrn5-2024-03-07.log: Is a directory"));
}

TEST_F(JournalTest, FullDiskIsReportedOnce) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Journal journal(options("/dev/full"));
    journal.write("Device Connected!");
    journal.write("Running......");
    EXPECT_EQ(err.str(), "kvtrn5: cannot write the journal /dev/full: No space left on device; "
                         "going on without it until it can be written again\n");
}

class Environment {
public:
    void set(const char* name, const char* value) {
        if (const char* old = std::getenv(name)) {
            saved_.emplace_back(name, std::string(old));
        } else {
            saved_.emplace_back(name, std::nullopt);
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Environment() {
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
    o.folder.clear();
    Journal journal(std::move(o));
    journal.write("Device Connected!");
    EXPECT_THAT(err.str(), HasSubstr("neither XDG_STATE_HOME nor HOME is set"));
}

TEST_F(JournalTest, LinesFromSeveralThreadsStayWholeAndInTimeOrder) {
    std::atomic<long long> ticks{0};
    JournalOptions o = options(folder / "threads.log");
    const auto start = now;
    o.now = [&ticks, start] { return start + milliseconds{ticks++}; };
    Journal journal(std::move(o));
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&journal, t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2 == 0) {
                    journal.write("thread " + std::to_string(t) + " line " + std::to_string(i));
                } else {
                    journal.trace({"thread " + std::to_string(t) + " line " + std::to_string(i), {"END"}, 1,
                                   milliseconds{1}, ""});
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto lines = lines_of(folder / "threads.log");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex shape(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (\[trace\] )?thread (\d) line (\d+)( -> END \(1 line, 1 ms\))?)");
    std::vector<int> next(kThreads, 0);
    std::string previous_time;
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        EXPECT_GE(match[1].str(), previous_time) << line;
        previous_time = match[1].str();
        const int thread = std::stoi(match[3].str());
        EXPECT_EQ(std::stoi(match[4].str()), next[thread]++) << line;
    }
}

}  // namespace
}  // namespace kvtrn5
