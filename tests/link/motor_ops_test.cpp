// The operations of a connected Motor: what each writes, what it keeps from
// the answer, what it prints, and that a failed exchange leaves the stored
// state as it was.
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

// The number is the first token of the reply: a blank line before it is skipped and later tokens
// are ignored, so "\r\n", "8", "9" gives 8. The token must be a whole decimal number that fits 64
// bits; 9223372036854775808 is one past the largest and is refused instead of wrapping.
TEST_F(MotorOps, GetPosKeepsAWholeNumberAndNothingElse) {
    const struct {
        const char* why;
        std::vector<std::string> reply_lines;  // before "END\r\n"
        Failure expected;
        std::int64_t pos;  // when accepted
    } cases[] = {
        {"plain", {"3148\r\n"}, Failure::None, 3148},
        {"signed", {"-12\r\n"}, Failure::None, -12},
        {"plus sign", {"+7\r\n"}, Failure::None, 7},
        {"first word of the line", {"  55 steps\r\n"}, Failure::None, 55},
        {"first token of many", {"\r\n", "8\r\n", "9\r\n"}, Failure::None, 8},
        // A position broken off by a pause is refused, never taken as "-12".
        {"cut by the time-out", {"-12", "34\r\n"}, Failure::Value, 0},
        {"trailing letters", {"12a\r\n"}, Failure::Value, 0},
        {"decimal point", {"1.5\r\n"}, Failure::Value, 0},
        {"hex", {"0x10\r\n"}, Failure::Value, 0},
        {"two signs", {"+-5\r\n"}, Failure::Value, 0},
        {"too large", {"9223372036854775808\r\n"}, Failure::Value, 0},
        {"non-ASCII", {"12\xB0\r\n"}, Failure::Value, 0},
        {"no value", {}, Failure::MissingToken, 0},
        {"only white space", {" \r\n", "\x1E\r\n"}, Failure::MissingToken, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Channel index 1 starts at 3148, so the refused rows can show that the old position
        // survives, which a start at 0 could not tell from a reset.
        auto motor = connect(2, {kTs, kTs}, {.positions = {0, 3148}});
        // END goes in a chunk of its own after the row's chunks, so the rows with no token still
        // get a complete reply and fail for the missing value, not for a missing answer.
        script->chunks(c.reply_lines).chunks({"END\r\n"});
        std::string what;
        EXPECT_EQ(failure_of([&] { motor->get_pos(1, true); }, &what), c.expected) << what;
        // Commands number the channels from 1: index 1 is written as "b20".
        EXPECT_EQ(new_writes(), std::vector<std::string>{"b20"});
        if (c.expected == Failure::None) {
            EXPECT_EQ(motor->motor_pos()[1], c.pos);
            // This is exact equality with no tolerance, so the motor's conversion has to round as
            // this expression does. Regrouping the multiplication and division there can change
            // the last bit and fail the test.
            EXPECT_EQ(motor->motor_angle()[1], 360.0 * static_cast<double>(c.pos) / 37781.28);
            EXPECT_EQ(out.str(), "Motor 2 position: " + format_shortest(motor->motor_angle()[1]) + "\n");
        } else {
            // The error text has to name the command whose reply was refused.
            EXPECT_NE(what.find("b20"), std::string::npos) << what;
            EXPECT_EQ(motor->motor_pos()[1], 3148);
            // The angle that goes with the 3148 steps set at connection: 360 * 3148 / 37781.28.
            // Position and angle must stay a matching pair when a reply is refused.
            EXPECT_EQ(motor->motor_angle()[1], 29.99580744749781);
            EXPECT_EQ(out.str(), "");
        }
        // The neighbouring channel must not be touched by a read of channel index 1.
        EXPECT_EQ(motor->motor_pos()[0], 0);
        // The motor is closed before the fixture is reset, so what closing writes or prints cannot
        // count towards the next row.
        close_quietly(motor);
        start_over();
    }
}

TEST_F(MotorOps, GetPosPrintsNothingUnlessAsked) {
    auto motor = connect(1, {kTs});
    script->reply({"3148"});
    motor->get_pos(0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(motor->motor_pos()[0], 3148);
}

// The command is "c", the channel counted from 1, then the state as a signed number: index 0 with
// state -1 gives "c1-1". Only state 0 is followed by a position read, because a started motor has
// no final position to keep yet.
TEST_F(MotorOps, RunContinueStartsStopsAndReadsBackOnStop) {
    const struct {
        int channel;
        int state;
        std::vector<std::string> writes;
    } cases[] = {
        {0, 1, {"c11"}},
        {0, -1, {"c1-1"}},
        {2, 0, {"c30", "b30"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << " " << c.state);
        auto motor = connect(3, {kTs, kTs, kTs});
        // The answer for the read-back is queued in the starting rows too. If run_continue read a
        // position there, -3148 would show up where 0 is expected.
        script->reply().reply({"-3148"});
        EXPECT_EQ(motor->run_continue(c.channel, c.state), 1);
        EXPECT_EQ(new_writes(), c.writes);
        const bool read_back = c.state == 0;
        EXPECT_EQ(motor->motor_pos()[c.channel], read_back ? -3148 : 0);
        EXPECT_EQ(motor->motor_angle()[c.channel], read_back ? -29.99580744749781 : 0.0);
        close_quietly(motor);
        start_over();
    }
}

// The speed kept is the one read back with "bs0", not the one asked for: asking for 80 and reading
// 100 leaves 100. Only the first token is stored, while the printed list shows the tokens as
// received, so "+90" is printed with its sign but stored as 90.
TEST_F(MotorOps, SetSpeedKeepsTheControllersAnswer) {
    const struct {
        int asked;
        std::string command;
        std::vector<std::string> answer;
        int kept;
        std::string printed;
    } cases[] = {
        {150, "d0150", {"150"}, 150, "Set motor speed : ['150']\n"},
        {80, "d080", {"100"}, 100, "Set motor speed : ['100']\n"},
        {100, "d0100", {"100", "7"}, 100, "Set motor speed : ['100', '7']\n"},
        {-5, "d0-5", {"+90"}, 90, "Set motor speed : ['+90']\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto motor = connect();
        // Two exchanges need two replies in this order: an empty one for the "d0" command, then
        // the speed for "bs0".
        script->reply().reply(c.answer);
        EXPECT_EQ(motor->set_speed(c.asked, true), 1);
        EXPECT_EQ(new_writes(), (std::vector<std::string>{c.command, "bs0"}));
        EXPECT_EQ(motor->speed(), c.kept);
        EXPECT_EQ(out.str(), c.printed);
        close_quietly(motor);
        start_over();
    }
}

// The speed has to fit an int. 2147483648 and -2147483649 lie one step outside the range and must
// be refused, not narrowed. The value is checked before it is stored or printed, so even with
// printing asked for nothing appears.
TEST_F(MotorOps, GetSpeedFailureKeepsTheOldSpeed) {
    const struct {
        const char* why;
        std::vector<std::string> answer;
        Failure expected;
    } cases[] = {
        {"not a number", {"fast"}, Failure::Value},
        {"beyond int", {"2147483648"}, Failure::Value},
        {"below int", {"-2147483649"}, Failure::Value},
        {"no value", {}, Failure::MissingToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Starting from 120 makes a kept speed distinguishable from one that was reset.
        auto motor = connect(3, {}, {.speed = 120});
        script->reply(c.answer);
        EXPECT_EQ(failure_of([&] { motor->get_speed(true); }), c.expected);
        EXPECT_EQ(motor->speed(), 120);
        EXPECT_EQ(out.str(), "");
        close_quietly(motor);
        start_over();
    }
}

TEST_F(MotorOps, GetSpeedAcceptsTheWholeIntRange) {
    auto motor = connect();
    // Both replies are queued up front; the first get_speed must stop at its own END and leave the
    // second for the next call.
    script->reply({"-2147483648"}).reply({"2147483647"});
    motor->get_speed();
    EXPECT_EQ(motor->speed(), std::numeric_limits<int>::min());
    motor->get_speed();
    EXPECT_EQ(motor->speed(), std::numeric_limits<int>::max());
    EXPECT_EQ(out.str(), "");
}

// Both operations are a single exchange whose reply carries no value. They return 1 whether or not
// they print; the flag affects the text alone.
TEST_F(MotorOps, SaveAndClearWriteTheirCommandAndPrintWhenAsked) {
    const struct {
        const char* name;
        std::function<int(Motor&, bool)> call;
        std::string command;
        std::string printed;
    } cases[] = {
        {"save", [](Motor& m, bool p) { return m.save_pos(p); }, "e00", "Save Position to EEPROM!\n"},
        {"clear", [](Motor& m, bool p) { return m.clear_pos(p); }, "f00", "Clear Motor Data!\n"},
    };
    for (const auto& c : cases) {
        for (bool print : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (print ? " printing" : " quiet"));
            auto motor = connect();
            script->reply();
            EXPECT_EQ(c.call(*motor, print), 1);
            EXPECT_EQ(new_writes(), std::vector<std::string>{c.command});
            EXPECT_EQ(out.str(), print ? c.printed : "");
            close_quietly(motor);
            start_over();
        }
    }
}

// The zeros are set locally once the controller has confirmed "f00". No position is read back, as
// the single write shows, and the nonzero starting values, one of them negative, prove that all
// three channels are reset.
TEST_F(MotorOps, ClearZeroesEveryChannelWithoutAsking) {
    auto motor = connect(3, {kTs, kRbx, kTs}, {.positions = {3148, -11, 75562}});
    script->reply();
    motor->clear_pos();
    EXPECT_EQ(new_writes(), std::vector<std::string>{"f00"});
    EXPECT_EQ(motor->motor_pos(), (std::array<std::int64_t, 3>{0, 0, 0}));
    EXPECT_EQ(motor->motor_angle(), (std::array<double, 3>{0.0, 0.0, 0.0}));
}

TEST_F(MotorOps, FailedClearKeepsThePositions) {
    auto motor = connect(1, {kTs}, {.positions = {3148}});
    // The read fails after the command has gone out, so whether the controller cleared its data is
    // unknown. The stored positions may be zeroed only after the confirmation, and the message
    // must wait for it too.
    script->then(Read::failure());
    EXPECT_THROW(motor->clear_pos(true), IoError);
    EXPECT_EQ(motor->motor_pos()[0], 3148);
    EXPECT_EQ(out.str(), "");
}

// --- closing ---------------------------------------------------------------

TEST_F(MotorOps, DisconnectSavesClosesAndIsDoneOnce) {
    // Disconnecting stores first and closes the port afterwards, since the store needs an open
    // line. State goes from 1 to 0 only when both are done.
    auto motor = connect();
    script->reply();
    motor->disconnect();
    EXPECT_EQ(new_writes(), std::vector<std::string>{"e00"});
    EXPECT_EQ(out.str(), "Save Position to EEPROM!\n");
    EXPECT_EQ(motor->state(), 0);
    EXPECT_EQ(script->close_count(), 1);
    EXPECT_FALSE(script->is_open());

    // new_writes() still lists the first "e00", so the unchanged list shows that neither the
    // second disconnect nor the destructor stored again. The close count staying at 1 shows the
    // same for the port.
    motor->disconnect();
    motor.reset();
    EXPECT_EQ(new_writes(), std::vector<std::string>{"e00"});
    EXPECT_EQ(out.str(), "Save Position to EEPROM!\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(script->close_count(), 1);
}

// When the store fails, disconnect throws before closing: state stays 1 and the port stays open,
// so the positions can still be saved. Either a second disconnect or the destructor then completes
// the job, writing "e00" again and closing once.
TEST_F(MotorOps, FailedSaveKeepsThePortOpenForAnotherTry) {
    const struct {
        const char* why;
        std::function<void(std::unique_ptr<Motor>&)> retry;
        std::string printed_by_retry;
    } cases[] = {
        {"disconnect again", [](std::unique_ptr<Motor>& m) { m->disconnect(); }, "Save Position to EEPROM!\n"},
        {"destroy", [](std::unique_ptr<Motor>& m) { m.reset(); }, "Save Position to EEPROM!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto motor = connect();
        script->then(Read::failure("line dropped during save"));
        std::string what;
        EXPECT_EQ(failure_of([&] { motor->disconnect(); }, &what), Failure::Io);
        EXPECT_NE(what.find("line dropped during save"), std::string::npos) << what;
        EXPECT_EQ(motor->state(), 1);
        EXPECT_TRUE(script->is_open());
        EXPECT_EQ(script->close_count(), 0);
        EXPECT_EQ(out.str(), "");

        // The reply is queued only after the first attempt has failed, so it can serve only the
        // retry.
        script->reply();
        c.retry(motor);
        EXPECT_EQ(new_writes(), (std::vector<std::string>{"e00", "e00"}));
        EXPECT_EQ(out.str(), c.printed_by_retry);
        EXPECT_EQ(script->close_count(), 1);
        EXPECT_EQ(err.str(), "");
        start_over();
    }
}

TEST_F(MotorOps, DisconnectAfterAnUnansweredStoreTakesItsLateEndOrStoresAgain) {
    const struct {
        const char* why;
        bool late_end;  // the first store's END has come by the second Disconnect
        std::vector<std::string> writes;
    } cases[] = {
        {"its END came meanwhile", true, {"e00"}},
        {"its END never came", false, {"e00", "e00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto motor = connect();
        // Nothing is scripted to answer "e00", so the exchange ends with NoReply and the
        // controller still owes an END for it.
        EXPECT_EQ(failure_of([&] { motor->disconnect(); }), Failure::NoReply);
        EXPECT_EQ(motor->state(), 1);
        EXPECT_EQ(script->close_count(), 0);
        if (c.late_end) {
            // This END is waiting before the second disconnect starts. It confirms the first
            // store, so no second "e00" is written.
            script->reply();
        } else {
            // The answer is tied to the write, so it exists only once "e00" has been sent again.
            // Queued directly, it would be taken for the first store's late END and this row would
            // repeat the other one.
            script->on_write("e00", [](Script& line) { line.reply(); });
        }
        motor->disconnect();
        EXPECT_EQ(new_writes(), c.writes);
        EXPECT_EQ(out.str(), "Save Position to EEPROM!\n");
        EXPECT_EQ(motor->state(), 0);
        EXPECT_EQ(script->close_count(), 1);
        EXPECT_EQ(err.str(), "");
        start_over();
    }
}

// Two stores unanswered: the controller owes two "END"s. The next exchange
// sets both aside, so that neither passes for the end of its own reply.
TEST_F(MotorOps, AStoreSentAgainAndUnansweredTooLeavesTwoEndsOwed) {
    auto motor = connect();
    EXPECT_EQ(failure_of([&] { motor->disconnect(); }), Failure::NoReply);
    // No END has arrived by now, so this call writes a second "e00", and that one goes unanswered
    // as well.
    EXPECT_EQ(failure_of([&] { motor->disconnect(); }), Failure::NoReply);
    EXPECT_EQ(motor->state(), 1);
    // Both ENDs come late, then the position's reply.
    script->reply();
    script->reply();
    // The position is released only by the write of "b10", after the two late ENDs. If just one of
    // them were set aside, the other would end this exchange with no value and get_pos would fail
    // instead of storing 1234.
    script->on_write("b10", [](Script& line) { line.reply({"1234"}); });
    motor->get_pos(0);
    EXPECT_EQ(motor->motor_pos()[0], 1234);
    EXPECT_EQ(new_writes(), (std::vector<std::string>{"e00", "e00", "b10"}));
}

TEST_F(MotorOps, DestructionSavesAndCloses) {
    auto motor = connect();
    script->reply();
    motor.reset();
    EXPECT_EQ(new_writes(), std::vector<std::string>{"e00"});
    EXPECT_EQ(out.str(), "Save Position to EEPROM!\n");
    EXPECT_EQ(script->close_count(), 1);
    EXPECT_EQ(err.str(), "");
}

// A destructor must not let an exception out, so a failed store is reported on the error stream
// with the device path. Unlike a failed disconnect, it closes the port anyway, because no later
// call could retry.
TEST_F(MotorOps, DestructionNeverThrowsAndReportsAFailedSave) {
    const struct {
        const char* why;
        std::function<void(Script&)> spoil;
    } cases[] = {
        {"line gone", [](Script& s) { s.then(Read::failure("line dropped at close")); }},
        {"no answer", [](Script&) {}},
        {"write fails", [](Script& s) { s.fail_write("e00"); }},
        {"answer outside ASCII",
         [](Script& s) {
             // The END does arrive here, but a byte outside ASCII before it spoils the reply, so
             // the store does not count as confirmed.
             s.chunks({"\x81\r\n", "END\r\n"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto motor = connect();
        c.spoil(*script);
        EXPECT_NO_THROW(motor.reset());
        // The "write fails" row expects "e00" here too: the list holds attempted writes, and the
        // store is tried once, without a retry.
        EXPECT_EQ(new_writes(), std::vector<std::string>{"e00"});
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(script->close_count(), 1);
        EXPECT_FALSE(script->is_open());
        const std::string report = err.str();
        EXPECT_NE(report.find("/dev/ttyKV0"), std::string::npos) << report;
        start_over();
    }
}

}  // namespace
}  // namespace kvtrn5::test
