// The kvtrn5-sim program as a script or another developer starts it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim_client.h"

// POSIX leaves it to the program to declare this; it is handed to posix_spawn so that the child
// runs with the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds first_line and wait_exit, so a program that hangs fails the test instead of blocking it.
constexpr auto deadline = 10s;

// One run of the program with its stdout and stderr captured.
class Program {
public:
    // Starts the program with one pipe each for stdout and stderr. The parent closes its copies of
    // the write ends after the spawn; while it held them, read_all would never see the end of the
    // output.
    explicit Program(std::vector<std::string> args) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The child has no use for the read ends, and holding them would hide from it that its
        // reader has gone.
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        // By convention argv[0] is the program itself. This must come before the pointers are
        // collected, since inserting moves the strings.
        args.insert(args.begin(), KVTRN5_SIM_PROGRAM);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which therefore has to stay unchanged until
        // posix_spawn returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, KVTRN5_SIM_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) throw std::runtime_error("cannot start " KVTRN5_SIM_PROGRAM);
    }
    // Kills a child that is still running and reaps it, so that a failed test leaves no process
    // behind. Once wait_exit has reaped it, its pid may belong to another process and must not be
    // signalled.
    ~Program() {
        if (pid_ > 0 && !exit_status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    // A copy would close the same descriptors and kill the same child a second time.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The first line of stdout without its newline, or nothing if the output ends or the deadline
    // passes first. Polling in slices of 100 ms lets the loop look at the clock. Bytes read beyond
    // the newline are dropped, so stdout_text will not return them.
    std::optional<std::string> first_line() {
        std::string text;
        const auto until = Clock::now() + deadline;
        while (Clock::now() < until) {
            const auto nl = text.find('\n');
            if (nl != std::string::npos) return text.substr(0, nl);
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[256];
                const ssize_t n = ::read(out_, buf, sizeof buf);
                if (n <= 0) return std::nullopt;
                text.append(buf, static_cast<std::size_t>(n));
            }
        }
        return std::nullopt;
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Exit status once the program has ended, or nothing if it does not end.
    std::optional<int> wait_exit() {
        // The status is kept once the child is reaped, because waitpid can deliver it only once;
        // later calls return it at once.
        const auto until = Clock::now() + deadline;
        while (!exit_status_ && Clock::now() < until) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Death by signal is reported as shells do it, for example 137 for SIGKILL (9), so
                // it cannot pass for a normal exit with 0.
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // Bounded polling: nothing to block on for a child's exit here.
            std::this_thread::sleep_for(5ms);
        }
        return exit_status_;
    }

    // Blocks until the write end is closed, so the tests call it after wait_exit. That order works
    // as long as the output fits into the pipe, as nobody empties it while the program runs.
    std::string read_all(int fd) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }
    std::string stdout_text() { return read_all(out_); }
    std::string stderr_text() { return read_all(err_); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Empty until the child has been reaped; the destructor relies on that.
    std::optional<int> exit_status_;
};

struct SignalCase {
    const char* name;
    int sig;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SimProgramSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SimProgramSignalTest, PrintsPortThenServesUntilSignalled) {
    Program prog({"--speedup", "1000"});
    const auto path = prog.first_line();
    ASSERT_TRUE(path);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(path->rfind("/dev/", 0), 0u) << *path;
    {
        // The inner block closes the client's end of the port before the signal is sent.
        kvtrn5::sim::testing::Client client(*path);
        EXPECT_EQ(client.exchange("z00"), (std::vector<std::string>{"KV-TRN5 simulator", "v1.0"}));
    }
    prog.signal(GetParam().sig);
    // A program killed by the signal itself would give 128 plus its number, so 0 shows that it
    // ended in an orderly way.
    EXPECT_EQ(prog.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimProgramSignalTest,
                         ::testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Int", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimProgramTest, FaultOptionsReachTheController) {
    // Uses both spellings, the value as a separate argument and after '='.
    Program prog({"--fault", "position-without-number", "--fault=no-token", "--hang-up-after", "3"});
    const auto path = prog.first_line();
    ASSERT_TRUE(path);
    kvtrn5::sim::testing::Client client(*path);
    // The first query shows the effect of no-token. The plain "0" after it shows that
    // position-without-number is not left over for the second query.
    EXPECT_EQ(client.exchange("b10"), (std::vector<std::string>{}));
    EXPECT_EQ(client.exchange("b10"), (std::vector<std::string>{"0"}));
    // The third command, after which --hang-up-after 3 makes the port vanish.
    EXPECT_EQ(client.exchange("bs0"), (std::vector<std::string>{"100"}));
    EXPECT_TRUE(client.wait_hang_up());
    prog.signal(SIGTERM);
    EXPECT_EQ(prog.wait_exit(), 0);
}

TEST(SimProgramTest, UnwritableEepromFileStopsItWithOneLine) {
    // The folder does not exist, so the file cannot be created in it.
    const std::string file = "/nonexistent-kvtrn5-folder/eeprom";
    Program prog({"--eeprom", file});
    EXPECT_EQ(prog.wait_exit(), 2);
    const std::string err = prog.stderr_text();
    // The first newline must also be the last character. Empty output would pass this check, as
    // both sides are then npos, but not the two searches that follow.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_NE(err.find("'" + file + "'"), std::string::npos) << err;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    EXPECT_EQ(prog.stdout_text(), "") << "no port is announced";
}

TEST(SimProgramTest, FaultValuesReachTheController) {
    Program prog({"--fault", "long-line:5", "--fault=late-reply:200"});
    const auto path = prog.first_line();
    ASSERT_TRUE(path);
    kvtrn5::sim::testing::Client client(*path);
    // Taken before the command goes out, so the measured time covers the whole delay of 200 ms.
    const auto sent = Clock::now();
    // The value 5 is the length of the extra line, which comes ahead of the real answer.
    EXPECT_EQ(client.exchange("b10"), (std::vector<std::string>{"~~~~~", "0"}));
    EXPECT_GE(Clock::now() - sent, 200ms);
    prog.signal(SIGTERM);
    EXPECT_EQ(prog.wait_exit(), 0);
}

TEST(SimProgramTest, HelpNamesEveryOption) {
    Program prog({"--help"});
    EXPECT_EQ(prog.wait_exit(), 0);
    const std::string help = prog.stdout_text();
    for (const char* word :
         {"--speedup", "--baud", "--eeprom", "--transcript", "--fault", "--hang-up-after", "silent", "non-ascii",
          "position-without-number", "no-token", "split-line", "stall-in-move", "garbage-lines", "late-reply",
          "split-end", "chatter", "long-line", "flood-move", "ERR move out of range"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

// The manual page is made from --help and --version, as for the other programs.
TEST(SimProgramTest, VersionIsTheProjects) {
    Program prog({"--version"});
    EXPECT_EQ(prog.wait_exit(), 0);
    // Compares the whole output, so nothing may be printed besides this line.
    EXPECT_EQ(prog.stdout_text(), "kvtrn5-sim " KVTRN5_VERSION "\n");
}

// The complaint need only occur somewhere in stderr, so the text around it may change.
struct BadOptionCase {
    const char* name;
    std::vector<std::string> args;
    const char* complaint;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const BadOptionCase& c, std::ostream* os) { *os << c.name; }

class SimProgramBadOptionTest : public ::testing::TestWithParam<BadOptionCase> {};

TEST_P(SimProgramBadOptionTest, ExitsWithUsageError) {
    Program prog(GetParam().args);
    EXPECT_EQ(prog.wait_exit(), 2);
    const std::string err = prog.stderr_text();
    EXPECT_NE(err.find(GetParam().complaint), std::string::npos) << err;
    EXPECT_EQ(prog.stdout_text(), "") << "no port is announced";
}

// "-1" after --baud has to be taken as its value, not as another option. "inf" does parse as a
// number and is stopped by the upper limit, while "3x" shows that trailing characters are not
// ignored. Fault values follow a colon and are separated by commas, so "split-end:1,2,3" carries
// three where two are allowed.
INSTANTIATE_TEST_SUITE_P(
    Options, SimProgramBadOptionTest,
    ::testing::Values(BadOptionCase{"Unknown", {"--frobnicate"}, "unknown option '--frobnicate'"},
                      BadOptionCase{"MissingValue", {"--speedup"}, "needs a value"},
                      BadOptionCase{"NotANumber", {"--speedup", "fast"}, "wants a number"},
                      BadOptionCase{"ZeroSpeedup", {"--speedup=0"}, "greater than 0"},
                      BadOptionCase{"EndlessSpeedup", {"--speedup=inf"}, "at most 1e18"},
                      BadOptionCase{"NegativeBaud", {"--baud", "-1"}, "must not be negative"},
                      BadOptionCase{"UnknownFault", {"--fault", "gremlins"}, "unknown fault 'gremlins'"},
                      BadOptionCase{"BadCount", {"--hang-up-after", "3x"}, "wants a whole number"},
                      BadOptionCase{"ValueForFaultWithout", {"--fault", "silent:3"}, "takes no values"},
                      BadOptionCase{"TooManyFaultValues", {"--fault", "split-end:1,2,3"}, "at most 2"},
                      BadOptionCase{"NegativeDelay", {"--fault", "late-reply:-5"}, "not below 0"},
                      BadOptionCase{"ZeroChatterRate", {"--fault", "chatter:0"}, "at least 1 byte/s"},
                      BadOptionCase{"EmptyLongLine", {"--fault", "long-line:0"}, "at least 1 byte"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
