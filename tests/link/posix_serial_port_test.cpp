// The serial port against a real pseudo-terminal with a controller of chosen
// timing: a read waits for each byte rather than for the whole line, never
// waits past its budget, keeps only so much of an endless line, fails at once
// on a hung-up line and can be interrupted from another thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "files_as_user.h"
#include "line_interrupt.h"
#include "link_errors.h"
#include "posix_serial_port.h"
#include "pty_controller.h"

namespace kvtrn5 {
namespace {

using namespace std::chrono_literals;
using test::PtyController;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReadTimeout{300};

class PortOnPty : public ::testing::Test {
protected:
    void SetUp() override { port.open(controller.path(), LineSettings{9600, kReadTimeout, interrupt}); }

    // Writes a command so that the controller plays `answer` for it.
    void ask(PtyController::Answer answer) {
        controller.answer(std::move(answer));
        port.write("b10");
        ASSERT_TRUE(controller.wait_for_commands(++asked, 2s));
    }

    std::shared_ptr<LineInterrupt> interrupt = std::make_shared<LineInterrupt>();
    PtyController controller;
    PosixSerialPort port;
    std::size_t asked = 0;
};

TEST_F(PortOnPty, ExchangesACommandAndItsReplyLines) {
    ask(PtyController::reply({"3148"}));
    EXPECT_EQ(controller.commands().back(), "b10");
    EXPECT_EQ(port.read_line(kNoBudget).bytes, "3148\r\n");
    const LineRead end = port.read_line(kNoBudget);
    EXPECT_EQ(end.bytes, "END\r\n");
    EXPECT_TRUE(end.closed);
}

TEST_F(PortOnPty, ALinePausedForLessThanTheTimeOutComesWhole) {
    // Each pause shorter than the read time-out: the time-out bounds the wait
    // for each byte, not for the whole line, which here takes 0.5 s.
    ask({{0ms, "3"}, {200ms, "1"}, {400ms, "48\r\n"}});
    const LineRead line = port.read_line(kNoBudget);
    EXPECT_EQ(line.bytes, "3148\r\n");
    EXPECT_TRUE(line.closed);
}

TEST_F(PortOnPty, APauseLongerThanTheTimeOutCutsTheLine) {
    ask({{0ms, "31"}, {kReadTimeout + 400ms, "48\r\n"}});
    const LineRead first = port.read_line(kNoBudget);
    EXPECT_EQ(first.bytes, "31");
    EXPECT_FALSE(first.closed);
    LineRead rest;
    for (int read = 0; read < 5 && rest.empty(); ++read) rest = port.read_line(kNoBudget);
    EXPECT_EQ(rest.bytes, "48\r\n");
}

TEST_F(PortOnPty, ASilentLineReadsNothingAfterTheTimeOut) {
    const auto start = SteadyClock::now();
    EXPECT_TRUE(port.read_line(kNoBudget).empty());
    EXPECT_GE(SteadyClock::now() - start, kReadTimeout - 20ms);
}

TEST_F(PortOnPty, AReadNeverWaitsPastItsBudget) {
    // A line that trickles in, a byte every 100 ms, would keep a read going
    // for as long as it lasts; the budget ends the read all the same.
    PtyController::Answer trickle;
    for (int i = 0; i < 30; ++i) trickle.push_back({std::chrono::milliseconds(100 * i), "7"});
    ask(trickle);
    const auto start = SteadyClock::now();
    const LineRead line = port.read_line(450ms);
    const auto took = SteadyClock::now() - start;
    EXPECT_FALSE(line.empty());
    EXPECT_FALSE(line.closed);
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 1500ms) << "the read went on with the line";
}

TEST_F(PortOnPty, ANoughtBudgetTakesOnlyWhatHasArrived) {
    ask(PtyController::reply({"5"}));
    ASSERT_EQ(port.read_line(kNoBudget).bytes, "5\r\n");
    EXPECT_EQ(port.read_line(0ms).bytes, "END\r\n");  // already in
    const auto start = SteadyClock::now();
    EXPECT_TRUE(port.read_line(0ms).empty());
    EXPECT_LT(SteadyClock::now() - start, kReadTimeout);
}

TEST_F(PortOnPty, AnEndlessLineIsKeptOnlyInPart) {
    const std::size_t length = 1 << 20;
    ask({{0ms, std::string(length, 'x') + "\xB0\r\n"}});
    const LineRead line = port.read_line(kNoBudget);
    EXPECT_EQ(line.bytes, std::string(LineRead::kKeptBytes, 'x'));
    EXPECT_EQ(line.length(), length + 3);
    EXPECT_TRUE(line.closed);
    EXPECT_TRUE(line.dropped_outside_ascii);
}

TEST_F(PortOnPty, AHungUpLineFailsAtOnceNamingTheCause) {
    EXPECT_NO_THROW(port.check_line());
    controller.hang_up();
    const auto start = SteadyClock::now();
    for (const auto& [what, action] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"check", [&] { port.check_line(); }},
             {"read", [&] { port.read_line(kNoBudget); }},
             {"write", [&] { port.write("b10"); }},
         }) {
        SCOPED_TRACE(what);
        try {
            action();
            ADD_FAILURE() << "no failure after the hang-up";
        } catch (const ConnectionLostError& error) {
            EXPECT_NE(std::string(error.what()).find("hung up"), std::string::npos) << error.what();
        }
    }
    EXPECT_LT(SteadyClock::now() - start, kReadTimeout) << "a hung-up line was waited on";
}

TEST_F(PortOnPty, AnInterruptEndsAWaitThatWouldNotEnd) {
    std::thread other([this] {
        std::this_thread::sleep_for(200ms);
        interrupt->trigger();
    });
    const auto start = SteadyClock::now();
    EXPECT_THROW(
        {
            for (;;) port.read_line(kNoBudget);  // a silent line, read for ever
        },
        AbandonedError);
    other.join();
    EXPECT_LT(SteadyClock::now() - start, 1s);
    EXPECT_THROW(port.read_line(0ms), AbandonedError) << "an interrupt stays given";
}

TEST_F(PortOnPty, APortInUseIsNotOpenedTwice) {
    PosixSerialPort second;
    try {
        second.open(controller.path(), LineSettings{});
        FAIL() << "opened a port another program holds";
    } catch (const PortOpenError& error) {
        EXPECT_EQ(error.failure(), PortFailure::InUse);
        EXPECT_NE(std::string(error.what()).find("in use"), std::string::npos) << error.what();
    }
    port.close();
    EXPECT_NO_THROW(second.open(controller.path(), LineSettings{}));
}

// The port's failure to open, if it fails.
std::optional<PortOpenError> open_failure(const std::string& name) {
    try {
        PosixSerialPort port;
        port.open(name, LineSettings{});
        return std::nullopt;
    } catch (const PortOpenError& error) {
        return error;
    }
}

TEST(PosixPort, OpeningFailuresNameThePortTheReasonAndTheirKind) {
    const struct {
        std::string name;
        const char* reason;
        PortFailure failure;
    } cases[] = {
        {"/dev/kvtrn5-no-such-port", "No such file", PortFailure::Missing},
        {"", "no port chosen", PortFailure::NotChosen},
        {"/dev/null", "not a serial line", PortFailure::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = open_failure(c.name);
        ASSERT_TRUE(error) << "opened";
        const std::string what = error->what();
        EXPECT_NE(what.find("\"" + c.name + "\""), std::string::npos) << what;
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        EXPECT_EQ(error->failure(), c.failure) << what;
    }
}

TEST(PosixPort, APortThisUserMayNotOpenIsRefusedForWantOfPermission) {
    PtyController controller;
    ASSERT_EQ(::chmod(controller.path().c_str(), 0), 0);
    // Opened on a thread of its own, as an ordinary user (root opens anything).
    std::optional<PortOpenError> error;
    std::thread([&] {
        test::FilesAsUser user;
        error = open_failure(controller.path());
    }).join();
    ASSERT_TRUE(error) << "opened a port of mode 000";
    EXPECT_EQ(error->failure(), PortFailure::NoPermission) << error->what();
    EXPECT_NE(std::string(error->what()).find("Permission denied"), std::string::npos) << error->what();
}

TEST(PosixPort, APortAnotherProgramKeepsToItselfNamesThatProgram) {
    // Another program has the port open for itself alone (flock), without a
    // lock file. The child only makes system calls, as a fork of a process
    // with threads may.
    PtyController controller;
    const std::string path = controller.path();
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(go[1]);  // the test's closing of its end lets this one go
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        [[maybe_unused]] auto written = ::write(ready[1], &held, 1);
        char byte;
        [[maybe_unused]] auto got = ::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y');
    const auto error = open_failure(path);
    ::close(go[1]);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(error) << "opened a port another program holds";
    EXPECT_EQ(error->failure(), PortFailure::InUse) << error->what();
    const std::string named = "(process " + std::to_string(holder) + " (" + program_invocation_short_name + "))";
    EXPECT_NE(std::string(error->what()).find(named), std::string::npos) << error->what();
}

TEST(PosixPort, AClosedPortRefusesReadsAndWrites) {
    PtyController controller;
    PosixSerialPort port;
    EXPECT_THROW(port.read_line(0ms), ConnectionLostError);
    port.open(controller.path(), LineSettings{});
    port.close();
    EXPECT_THROW(port.read_line(0ms), ConnectionLostError);
    EXPECT_THROW(port.write("b10"), ConnectionLostError);
}

TEST(PosixPort, ListedPortsDescribeThemselvesByName) {
    const auto ports = list_serial_ports();
    if (ports.empty()) GTEST_SKIP() << "this machine lists no serial ports";
    for (const auto& port : ports) {
        SCOPED_TRACE(port.name);
        EXPECT_FALSE(port.name.empty());
        EXPECT_EQ(port.display.rfind(port.name + " - ", 0), 0u) << port.display;
    }
}

}  // namespace
}  // namespace kvtrn5
