// The moves of a Motor: degrees into steps, the move read back and checked,
// Reset, and the refusals made before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>

#include "motor_fixture.h"
#include "number_format.h"

namespace kvtrn5::test {
namespace {

using MotorOps = MotorTest;

const std::string kRbx = "RBX-ONK";
const std::string kTs = "TS-HLQ";

struct MoveCase {
    std::string type;
    double angle;
    std::string command;
    std::int64_t reported;
    double reported_angle;
};

TEST_F(MotorOps, RunTurnsDegreesIntoTruncatedStepsAndReadsBack) {
    // A command is "a", the channel counted from 1, and the signed steps. Steps are angle * steps
    // per turn / 360 with the fraction cut off: 30 degrees on RBX-ONK is 2012.8 and is sent as
    // 2012. Turns are not reduced, so 720 degrees is 75562 steps on TS-HLQ, and -0.001 degrees
    // becomes a plain 0 without a sign.
    const MoveCase cases[] = {
        {kTs, 30.0, "a13148", 3148, 29.99580744749781},
        {kRbx, 30.0, "a12012", 2012, 29.988076311605724},
        {kTs, -30.0, "a1-3148", -3148, -29.99580744749781},
        {kRbx, 0.5, "a133", 33, 360.0 * 33 / 24153.6},
        {kTs, 720.0, "a175562", 75562, 360.0 * 75562 / 37781.28},
        {kRbx, 720.0, "a148307", 48307, 360.0 * 48307 / 24153.6},
        {kRbx, -0.001, "a10", 0, 0.0},
        {kTs, 0.0, "a10", 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.angle);
        auto motor = connect(1, {c.type});
        // The empty reply closes the move; the second one answers the "b10" that reads the count
        // back. The count has to match the steps sent, since the channel started at 0.
        script->reply().reply({std::to_string(c.reported)});
        EXPECT_EQ(motor->run(0, c.angle), 1);
        EXPECT_EQ(new_writes(), (std::vector<std::string>{c.command, "b10"}));
        EXPECT_EQ(motor->motor_pos()[0], c.reported);
        // The stored angle comes from the count read back, not from the angle asked for: 30
        // degrees is kept as 29.9958.
        EXPECT_EQ(motor->motor_angle()[0], c.reported_angle);
        EXPECT_EQ(out.str(), "");
        close_quietly(motor);
        start_over();
    }
}

// The controller closes a move's reply also for a move it did not make; the
// count read back tells, and the move fails, saying where the channel stands.
TEST_F(MotorOps, MoveThatDidNotPutTheChannelWhereItShouldFails) {
    // Every case asks for 30 degrees from 0, so the target is 3148 steps. The data lines of the
    // refusal do not fail the move by themselves; the count of 0 does. A difference of a single
    // step in either direction is already an error.
    const struct {
        const char* what;
        std::vector<std::string> reply;  // the move's data lines
        std::int64_t reported;
        std::string message;
    } cases[] = {
        {"a step short", {}, 3147, "motor 1 stands at 3147 steps (29.986 degrees), not at 3148"},
        {"refused, not moved",
         {"ERR", "move", "out", "of", "range"},
         0,
         "motor 1 stands at 0 steps (0.0 degrees), not at 3148"},
        {"overshot", {}, 3149, "motor 1 stands at 3149 steps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto motor = connect(1, {kTs});
        script->reply(c.reply).reply({std::to_string(c.reported)});
        std::string what;
        EXPECT_EQ(failure_of([&] { motor->run(0, 30.0, true); }, &what), Failure::Io);
        EXPECT_THAT(what, testing::HasSubstr(c.message));
        // The count read back is kept: the next move measures from where the channel stands.
        EXPECT_EQ(motor->motor_pos()[0], c.reported);
        EXPECT_EQ(motor->motor_angle()[0], 360.0 * static_cast<double>(c.reported) / 37781.28);
        // The position is printed before the check fails, so the line about the finished rotation
        // must be missing even though printing was asked for.
        EXPECT_EQ(out.str(), "Motor 1 position: " + kvtrn5::format_shortest(motor->motor_angle()[0]) + "\n");
        close_quietly(motor);
        start_over();
    }
}

// The controller counts in signed 32 bits: a move whose end lies beyond is
// refused before anything is written.
TEST_F(MotorOps, MoveBeyondTheControllersCountersIsRefusedUnsent) {
    // What counts is the end of the move, not its length: from 2147480000 a single turn of 37781
    // steps ends at 2147517781, past the limit of 2147483647. From 0, 2.1e7 degrees comes to about
    // 2.2e9 steps.
    const struct {
        std::int64_t start;
        double angle;
    } cases[] = {
        {0, 1e15}, {0, -1e15}, {2'147'480'000, 360.0}, {-2'147'480'000, -360.0}, {0, 2.1e7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " by " << c.angle);
        auto motor = connect(1, {kTs}, {.positions = {c.start}});
        std::string what;
        EXPECT_EQ(failure_of([&] { motor->run(0, c.angle); }, &what), Failure::Value);
        EXPECT_THAT(what, testing::HasSubstr("beyond the controller's counters (-2147483648 to 2147483647)"));
        EXPECT_TRUE(new_writes().empty());
        EXPECT_EQ(motor->motor_pos()[0], c.start);
        close_quietly(motor);
        start_over();
    }
    // Right up to the end of the range is a move like any other.
    auto motor = connect(1, {kRbx}, {.positions = {2'147'483'647 - 48307}});
    // 2147483647 - 48307 plus the 48307 steps of two turns lands exactly on the upper limit, which
    // is still allowed.
    script->reply().reply({"2147483647"});
    EXPECT_EQ(motor->run(0, 720.0), 1);
    EXPECT_EQ(new_writes(), (std::vector<std::string>{"a148307", "b10"}));
}

TEST_F(MotorOps, RunAddressesTheChosenChannel) {
    auto motor = connect(3, {kRbx, kRbx, kTs});
    script->reply().reply({"3148"});
    motor->run(2, 30.0);
    // Channel 2 of the call is motor 3 on the line, in both the move and the query. 3148 steps for
    // 30 degrees also shows that the third channel's type was used and not the first's, which
    // would give 2012.
    EXPECT_EQ(new_writes(), (std::vector<std::string>{"a33148", "b30"}));
    EXPECT_EQ(motor->motor_pos()[2], 3148);
    EXPECT_EQ(motor->motor_pos()[0], 0);
}

TEST_F(MotorOps, RunPrintsPositionAndEndWhenAsked) {
    const struct {
        int channel;
        std::int64_t reported;
        std::string printed;
    } cases[] = {
        {0, 3148, "Motor 1 position: 29.99580744749781\nMotor 1 rotation finished!\n"},
        {1, 0, "Motor 2 position: 0.0\nMotor 2 rotation finished!\n"},
        {2, -37781, "Motor 3 position: -359.99733201204407\nMotor 3 rotation finished!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        // Each channel starts where the move of 3148 steps ends at the count reported.
        std::vector<std::int64_t> start{0, 0, 0};
        // The move is checked against start plus steps, so the start is worked back from the
        // wanted end: for -37781 it is -40929. Any other start would make run throw before it
        // prints the end line.
        start[c.channel] = c.reported - 3148;
        auto motor = connect(3, {kTs, kTs, kTs}, {.positions = start});
        script->reply().reply({std::to_string(c.reported)});
        motor->run(c.channel, 30.0, true);
        EXPECT_EQ(out.str(), c.printed);
        close_quietly(motor);
        start_over();
    }
}

TEST_F(MotorOps, RunRefusesAnAngleThatIsNotFinite) {
    const double cases[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    // One motor serves all the cases because a refused angle must change nothing; the start of
    // 3148 makes a position that was reset or overwritten visible.
    auto motor = connect(1, {kTs}, {.positions = {3148}});
    for (double angle : cases) {
        SCOPED_TRACE(angle);
        EXPECT_THROW(motor->run(0, angle, true), ValueError);
        EXPECT_TRUE(new_writes().empty());
        EXPECT_EQ(motor->motor_pos()[0], 3148);
        EXPECT_EQ(motor->motor_angle()[0], 29.99580744749781);
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(MotorOps, FailedMoveLeavesThePositionAndAsksNothingMore) {
    auto motor = connect(1, {kTs}, {.positions = {3148}});
    // The reply to the move is complete but holds a byte outside ASCII. run gives up there, so
    // "b10" is not sent and the old position stays. 10 degrees is 1049.48 steps, hence "a11049".
    script->chunks({"\xA0\r\n", "END\r\n"});
    EXPECT_THROW(motor->run(0, 10.0, true), ValueError);
    EXPECT_EQ(new_writes(), std::vector<std::string>{"a11049"});
    EXPECT_EQ(motor->motor_pos()[0], 3148);
    EXPECT_EQ(out.str(), "");
}

TEST_F(MotorOps, ChannelsOutsideTheSetupAreRefusedUnsent) {
    auto motor = connect(2);
    // With two channels only 0 and 1 are valid. The same check has to stand in front of each
    // operation that takes a channel, not just run.
    const std::function<void()> calls[] = {
        [&] { motor->run(2, 1.0); },        [&] { motor->run(-1, 1.0); }, [&] { motor->get_pos(2); },
        [&] { motor->run_continue(3, 1); }, [&] { motor->reset(2); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(calls[i](), std::out_of_range);
    }
    EXPECT_TRUE(new_writes().empty());
}

TEST_F(MotorOps, ResetMovesBackByTheStoredAngle) {
    // The way back is computed from the stored angle, and the detour through doubles can lose a
    // step: 11 steps on RBX-ONK become about 0.164 degrees, which turn back into slightly less
    // than 11 and are cut to 10. That leaves the channel at 1, while 3148 on TS-HLQ comes back to
    // exactly 0.
    const struct {
        std::string type;
        std::int64_t start;
        std::string command;
        std::int64_t end;  // where the steps sent leave it: one short of zero, from the side it came
    } cases[] = {
        {kTs, 3148, "a1-3148", 0}, {kRbx, 11, "a1-10", 1}, {kTs, 39, "a1-38", 1},
        {kTs, -39, "a138", -1},    {kRbx, 0, "a10", 0},    {kRbx, -2012, "a12012", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " from " << c.start);
        auto motor = connect(1, {c.type}, {.positions = {c.start}});
        // The end given here must be start plus the steps sent, such as 11 - 10 = 1; reset reads
        // the count back as run does.
        script->reply().reply({std::to_string(c.end)});
        motor->reset(0);
        EXPECT_EQ(new_writes(), (std::vector<std::string>{c.command, "b10"}));
        EXPECT_EQ(motor->motor_pos()[0], c.end);
        EXPECT_EQ(motor->motor_angle()[0], 360.0 * static_cast<double>(c.end) / (c.type == kTs ? 37781.28 : 24153.6));
        close_quietly(motor);
        start_over();
    }
}

TEST_F(MotorOps, ResetPrintsLikeRunWhenAsked) {
    auto motor = connect(1, {kTs}, {.positions = {3148}});
    script->reply().reply({"0"});
    motor->reset(0, true);
    EXPECT_EQ(out.str(), "Motor 1 position: 0.0\nMotor 1 rotation finished!\n");
}

}  // namespace
}  // namespace kvtrn5::test
