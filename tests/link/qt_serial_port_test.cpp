// The Qt serial port against a real pseudo-terminal: a line in each
// direction, a read cut by the time-out, and a hang-up that must surface as
// IoError at once instead of reading nothing forever.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "link_errors.h"
#include "qt_serial_port.h"

namespace kvtrn5 {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The controller's end of a pseudo-terminal: the test plays the controller on
// the master side while the port under test opens the slave by its path.
class PseudoTerminal {
public:
    PseudoTerminal() {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        termios mode{};
        tcgetattr(slave_, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        path_ = name;
    }
    ~PseudoTerminal() {
        close_master();
        if (slave_ >= 0) ::close(slave_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Our own slave descriptor only keeps the terminal alive until the port
    // under test has it open; after that it would hide a hang-up.
    void release_slave() {
        if (slave_ >= 0) ::close(slave_);
        slave_ = -1;
    }

    void send(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // Whatever arrives within `wait`, up to `expected` bytes.
    std::string receive(std::size_t expected, std::chrono::milliseconds wait = 2000ms) {
        std::string got;
        const auto deadline = SteadyClock::now() + wait;
        while (got.size() < expected) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left <= 0ms) break;
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

class QtPortOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal available";
        port.open(pty.path(), 9600, kReadTimeout);
        pty.release_slave();
    }

    static constexpr std::chrono::milliseconds kReadTimeout{200};
    PseudoTerminal pty;
    QtSerialPort port;
};

TEST_F(QtPortOnPty, ExchangesACommandAndItsReplyLines) {
    port.write("b10");
    EXPECT_EQ(pty.receive(3), "b10");
    pty.send("3148\r\nEND\r\n");
    EXPECT_EQ(port.read_line(), "3148\r\n");
    EXPECT_EQ(port.read_line(), "END\r\n");
}

TEST_F(QtPortOnPty, ReadCutByTheTimeOutReturnsWhatCame) {
    pty.send("-12");
    const auto start = SteadyClock::now();
    EXPECT_EQ(port.read_line(), "-12");
    EXPECT_GE(SteadyClock::now() - start, kReadTimeout - 20ms);
    pty.send("34\r\n");
    EXPECT_EQ(port.read_line(), "34\r\n");
}

TEST_F(QtPortOnPty, SilentLineReadsEmptyAfterTheTimeOut) {
    const auto start = SteadyClock::now();
    EXPECT_EQ(port.read_line(), "");
    const auto waited = SteadyClock::now() - start;
    EXPECT_GE(waited, kReadTimeout - 20ms);
    EXPECT_LT(waited, kReadTimeout + 1000ms);
}

TEST_F(QtPortOnPty, HangUpFailsReadsAndWritesPromptly) {
    pty.close_master();
    const auto start = SteadyClock::now();
    int calls = 0;
    bool failed = false;
    // Two calls at most: the first may still come back empty if the hang-up
    // is noticed late, but a port that keeps reading nothing would spin its
    // caller forever.
    while (!failed && calls < 2) {
        ++calls;
        try {
            EXPECT_EQ(port.read_line(), "");
        } catch (const IoError&) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed) << "read_line() returned " << calls << " times after the hang-up";
    EXPECT_LT(SteadyClock::now() - start, 2 * kReadTimeout + 1000ms);
    EXPECT_THROW(port.write("b10"), IoError);
}

TEST(QtPort, OpeningAMissingPathNamesIt) {
    QtSerialPort port;
    const std::string path = "/dev/kvtrn5-no-such-port";
    try {
        port.open(path, 9600, 500ms);
        FAIL() << "opened " << path;
    } catch (const IoError& error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
}

TEST(QtPort, OpeningNoPortFails) {
    QtSerialPort port;
    EXPECT_THROW(port.open("", 9600, 500ms), IoError);
}

TEST(QtPort, UnopenedPortRefusesReadsAndWrites) {
    QtSerialPort port;
    EXPECT_THROW(port.read_line(), IoError);
    EXPECT_THROW(port.write("b10"), IoError);
    port.close();
    EXPECT_THROW(port.read_line(), IoError);
}

TEST(QtPort, ClosedPortRefusesReadsAndWrites) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    QtSerialPort port;
    port.open(pty.path(), 9600, 100ms);
    port.close();
    EXPECT_THROW(port.read_line(), IoError);
    EXPECT_THROW(port.write("b10"), IoError);
}

TEST(QtPort, ListedPortsDescribeThemselvesByName) {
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

int main(int argc, char** argv) {
    // QSerialPort wants an application object even without an event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
