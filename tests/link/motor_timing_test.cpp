// Motor against a controller with real timing on a pseudo-terminal, bytes
// paced at 9600 baud: closing lines that straddle a read's end, pauses inside
// a line, replies that come after their exchange gave up, a line that hangs
// up, a move that never ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <future>
#include <sstream>
#include <string>

#include "line_interrupt.h"
#include "link_errors.h"
#include "motor_lib.h"
#include "pty_controller.h"

namespace kvtrn5 {
namespace {

using namespace std::chrono_literals;
using test::PtyController;
using SteadyClock = std::chrono::steady_clock;

constexpr int kLineRate = 9600;

// A healthy controller: answers every command at once, holding `steps` for
// its three channels; a move adds to them and ends `move_time` later.
struct HealthyController {
    std::array<long long, 3> steps{};
    std::chrono::milliseconds move_time{0};

    PtyController::Answer operator()(const std::string& command) {
        if (command == "bs0") return PtyController::reply({"100"});
        const int channel = command.size() > 1 ? command[1] - '1' : -1;
        if (command[0] == 'b' && channel >= 0 && channel < 3) {
            return PtyController::reply({std::to_string(steps[channel])});
        }
        if (command[0] == 'a' && channel >= 0 && channel < 3) {
            steps[channel] += std::stoll(command.substr(2));
            return PtyController::reply({}, move_time);
        }
        if (command == "z00") return PtyController::reply({"KV-TRN5"});
        return PtyController::reply({});
    }
};

class MotorOnTimedLine : public ::testing::Test {
protected:
    std::unique_ptr<Motor> connect(PtyController& controller, std::chrono::milliseconds reply_bound = 5000ms) {
        MotorLink link;
        link.timing.settle_wait = 0ms;
        link.timing.reply_bound = reply_bound;
        link.out = &out;
        link.err = &err;
        link.interrupt = interrupt;
        return std::make_unique<Motor>(controller.path(), 3, std::vector<std::string>{"TS-HLQ", "TS-HLQ", "TS-HLQ"},
                                       std::move(link));
    }

    // Runs `operation` with a watchdog: an operation that has not ended after
    // `bound` is a hang; the wait is then abandoned so that the test ends.
    template <typename Operation>
    ::testing::AssertionResult ends_within(std::chrono::milliseconds bound, Operation&& operation) {
        auto done = std::async(std::launch::async, std::forward<Operation>(operation));
        if (done.wait_for(bound) == std::future_status::ready) {
            done.get();
            return ::testing::AssertionSuccess();
        }
        interrupt->trigger();
        done.wait();
        return ::testing::AssertionFailure() << "still waiting after " << bound.count() << " ms";
    }

    std::shared_ptr<LineInterrupt> interrupt = std::make_shared<LineInterrupt>();
    std::ostringstream out;
    std::ostringstream err;
};

TEST_F(MotorOnTimedLine, AClosingLineSplitAroundAReadsEndStillEndsTheMove) {
    // "E", then "ND\r\n" 30 ms later, placed every 20 ms across the end of
    // the first read (500 ms after the command).
    for (int offset = 400; offset <= 600; offset += 20) {
        SCOPED_TRACE("split " + std::to_string(offset) + " ms after the command");
        PtyController controller(kLineRate);
        HealthyController unit;
        const auto at = std::chrono::milliseconds(offset);
        controller.answer_with([&unit, at](const std::string& command) {
            if (command[0] != 'a') return unit(command);
            unit(command);
            return PtyController::Answer{{at, "E"}, {at + 30ms, "ND\r\n"}};
        });
        auto motor = connect(controller);
        EXPECT_TRUE(ends_within(3s, [&] { motor->run(0, 30.0); }));
        EXPECT_EQ(motor->motor_pos()[0], 3148);
    }
}

TEST_F(MotorOnTimedLine, APauseLongerThanAReadInsideALineStillMakesTwoTokens) {
    PtyController controller(kLineRate);
    controller.answer_with(HealthyController{});
    auto motor = connect(controller);
    controller.answer({{0ms, "31"}, {800ms, "48\r\nEND\r\n"}});
    EXPECT_EQ(motor->send_cmd("b10"), (std::vector<std::string>{"31", "48"}));
    controller.answer({{0ms, "31"}, {800ms, "48\r\nEND\r\n"}});
    EXPECT_THROW(motor->get_pos(0), ValueError);
}

TEST_F(MotorOnTimedLine, ALateReplyIsSetAsideAndNeverTakenByTheNextCommand) {
    PtyController controller(kLineRate);
    controller.answer_with(HealthyController{{1000, 2000, 3000}});
    auto motor = connect(controller, 1000ms);
    // One answer 1.1 s late against a bound of 1 s.
    controller.answer(PtyController::reply({"1000"}, 1100ms));
    EXPECT_THROW(motor->get_pos(0), NoReplyError);
    motor->get_pos(1);
    EXPECT_EQ(motor->motor_pos()[1], 2000);
    motor->get_speed();
    EXPECT_EQ(motor->speed(), 100);
    motor->get_pos(0);
    EXPECT_EQ(motor->motor_pos()[0], 1000);
    EXPECT_FALSE(motor->lost());
    EXPECT_NE(err.str().find("late reply to \"b10\""), std::string::npos) << err.str();
}

// The exchange that gives up at the bound may already have read the first
// piece of the closing line ("E"); the late reply is still set aside whole,
// wherever its "END" was split, and the next exchanges go on.
TEST_F(MotorOnTimedLine, ALateEndSplitAcrossTheBoundIsSetAsideAndTheConnectionKept) {
    const struct {
        std::chrono::milliseconds bound;
        std::chrono::milliseconds e_at;  // after the command
        std::chrono::milliseconds gap;   // from "E" to "ND\r\n"
    } cases[] = {
        {5000ms, 4990ms, 30ms},  // the bound itself, "E" just inside it
        {1000ms, 990ms, 30ms},  {1000ms, 900ms, 200ms},
        {1000ms, 300ms, 900ms},  // "E" cut off by the read time-out before the bound
        {1000ms, 1000ms, 30ms},  // "E" on the bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bound " << c.bound.count() << " ms, E at " << c.e_at.count() << " ms, ND "
                                        << c.gap.count() << " ms later");
        PtyController controller(kLineRate);
        controller.answer_with(HealthyController{{1000, 2000, 3000}});
        auto motor = connect(controller, c.bound);
        controller.answer({{0ms, "1000\r\n"}, {c.e_at, "E"}, {c.e_at + c.gap, "ND\r\n"}});
        EXPECT_THROW(motor->get_pos(0), NoReplyError);
        EXPECT_TRUE(ends_within(c.bound + 2s, [&] { motor->get_pos(1); }));
        EXPECT_EQ(motor->motor_pos()[1], 2000);
        EXPECT_FALSE(motor->lost());
        motor->save_pos();
        EXPECT_EQ(controller.commands().back(), "e00");
        EXPECT_NE(err.str().find("late reply to \"b10\""), std::string::npos) << err.str();
        err.str("");
    }
}

TEST_F(MotorOnTimedLine, AReplyThatNeverComesLosesTheConnectionAndClosingStoresNothing) {
    PtyController controller(kLineRate);
    controller.answer_with(HealthyController{{1000, 2000, 3000}});
    auto motor = connect(controller, 500ms);
    // Later than the exchange's bound and the next exchange's wait together.
    controller.answer(PtyController::reply({"1000"}, 2000ms));
    EXPECT_THROW(motor->get_pos(0), NoReplyError);
    EXPECT_THROW(motor->get_pos(1), ConnectionLostError);
    ASSERT_TRUE(motor->lost());
    const std::size_t written = controller.commands().size();
    EXPECT_THROW(motor->save_pos(), ConnectionLostError);
    motor.reset();
    EXPECT_EQ(controller.commands().size(), written) << "a command went out on a line out of step";
    EXPECT_NE(err.str().find("Positions not stored"), std::string::npos) << err.str();
}

TEST_F(MotorOnTimedLine, AHangUpDuringAMoveEndsItAtOnce) {
    PtyController controller(kLineRate);
    controller.answer_with(HealthyController{{}, 60s});
    auto motor = connect(controller);
    auto move = std::async(std::launch::async, [&] { motor->run(0, 30.0); });
    ASSERT_TRUE(controller.wait_for_commands(6, 2s));
    controller.hang_up();
    ASSERT_EQ(move.wait_for(2s), std::future_status::ready) << "the move's wait went on after the hang-up";
    EXPECT_THROW(move.get(), ConnectionLostError);
    const auto start = SteadyClock::now();
    EXPECT_THROW(motor->get_pos(0), ConnectionLostError);
    EXPECT_LT(SteadyClock::now() - start, 100ms) << "a hung-up line was waited on";
}

TEST_F(MotorOnTimedLine, AnAbandonedMoveSaysWhatWasAbandonedAndClosingStoresNothing) {
    PtyController controller(kLineRate);
    controller.answer_with(HealthyController{{}, 600s});
    auto motor = connect(controller);
    auto move = std::async(std::launch::async, [&] { motor->run(0, 30.0); });
    ASSERT_TRUE(controller.wait_for_commands(6, 2s));
    interrupt->trigger();
    ASSERT_EQ(move.wait_for(1s), std::future_status::ready);
    try {
        move.get();
        FAIL() << "the move ended normally";
    } catch (const AbandonedError& error) {
        EXPECT_NE(std::string(error.what()).find("\"a13148\""), std::string::npos) << error.what();
    }
    motor.reset();
    EXPECT_EQ(controller.commands().back(), "a13148") << "closing sent a store on a line still owing a move";
}

TEST_F(MotorOnTimedLine, UsedWithoutAQtApplicationItWritesNothingOnStandardError) {
    // Standard error goes to a file while the Motor lives.
    char path[] = "/tmp/kvtrn5-stderr-XXXXXX";
    const int capture = ::mkstemp(path);
    ASSERT_GE(capture, 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture, STDERR_FILENO);
    {
        PtyController controller(kLineRate);
        controller.answer_with(HealthyController{});
        auto motor = connect(controller);
        motor->run(0, 1.0);
        motor->disconnect();
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    const off_t written = ::lseek(capture, 0, SEEK_END);
    ::close(capture);
    ::unlink(path);
    EXPECT_EQ(written, 0) << "the link wrote on standard error";
}

}  // namespace
}  // namespace kvtrn5
