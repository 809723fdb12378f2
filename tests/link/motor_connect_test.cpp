// Opening a connection: the order of the greeting, refusals that must come
// before the port is touched, and the clean-up when construction fails half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "motor_fixture.h"

namespace kvtrn5::test {
namespace {

using namespace std::chrono_literals;

using MotorConnect = MotorTest;

// Walks one whole construction in order: open, settle, greet, then one position query per channel
// and one for the speed. The types alternate so that each channel's angle shows which steps per
// turn it was given.
TEST_F(MotorConnect, OpensSettlesGreetsAndReadsTheState) {
    // Starts below zero so that a greeting that is never written also fails the comparison with
    // 3000 ms.
    std::chrono::milliseconds elapsed_at_greeting{-1};
    // Runs at the moment "z00" is written, so it catches the fake clock's time then, which the
    // list of sleeps alone could not prove.
    script->on_write("z00", [&](Script&) { elapsed_at_greeting = clock->elapsed(); });
    add_connect_replies(*script, {.greeting = {"KV-TRN5", "v1.0", "ready"}, .positions = {3148, -11, 0}, .speed = 140});

    auto motor = make_motor(3, {"TS-HLQ", "RBX-ONK", "TS-HLQ"});

    EXPECT_EQ(script->open_name(), "/dev/ttyKV0");
    EXPECT_EQ(script->open_baud(), 9600);
    EXPECT_EQ(script->open_read_timeout(), 500ms);
    // Compares the whole list: a second sleep anywhere in construction would fail here as well as
    // a wrong length.
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::milliseconds>{3000ms});
    EXPECT_GE(elapsed_at_greeting, 3000ms) << "greeted before the controller settled";
    EXPECT_EQ(script->writes(), connect_commands(3));
    EXPECT_EQ(out.str(), "KV-TRN5\nv1.0\nready\nMotor Connected!\n");
    EXPECT_EQ(err.str(), "");
    // Nothing left over means every scripted reply was read by the command it was meant for; a
    // leftover would answer the next command.
    EXPECT_EQ(script->pending_reads(), 0u);

    EXPECT_EQ(motor->state(), 1);
    EXPECT_EQ(motor->mnum(), 3);
    EXPECT_EQ(motor->speed(), 140);
    EXPECT_EQ(motor->motor_pos()[0], 3148);
    EXPECT_EQ(motor->motor_pos()[1], -11);
    EXPECT_EQ(motor->motor_pos()[2], 0);
    // The angle is 360 * steps / steps per turn: 360 * 3148 / 37781.28 for the first channel, 360
    // * -11 / 24153.6 for the second. The doubles are compared exactly, so a change in the order
    // of the arithmetic can show up here.
    EXPECT_EQ(motor->motor_angle()[0], 29.99580744749781);
    EXPECT_EQ(motor->motor_angle()[1], -0.16395071542130366);
    EXPECT_EQ(motor->motor_angle()[2], 0.0);
    EXPECT_EQ(motor->serial(), "/dev/ttyKV0");
}

TEST_F(MotorConnect, KnownTypesAndTheirStepsPerTurn) {
    auto motor = connect(1);
    // The two arrays run in parallel: index 0 is RBX-ONK with 24153.6 steps, index 1 is TS-HLQ
    // with 37781.28. Reordering one without the other would give channels the wrong scale.
    EXPECT_EQ(motor->mtype(), (std::array<std::string, 2>{"RBX-ONK", "TS-HLQ"}));
    EXPECT_EQ(motor->PSClib(), (std::array<double, 2>{24153.6, 37781.28}));
}

TEST_F(MotorConnect, EmptyGreetingStillConnects) {
    // The reply holds no data lines but is still closed by its END, which is what lets
    // construction go on; nothing is printed for it.
    add_connect_replies(*script, {.greeting = {}});
    auto motor = make_motor();
    EXPECT_EQ(out.str(), "Motor Connected!\n");
    EXPECT_EQ(motor->state(), 1);
}

// A program killed during a long move leaves that move's "END" in the line
// (the adapter keeps it). Taken for the end of the greeting's reply, it would
// shift every later reply by one: the greeting's own lines would answer "b10".
// At 9600 baud a byte takes about a millisecond, so the greeting may find
// such a reply half arrived, its rest still on the wire.
TEST_F(MotorConnect, WholeRepliesWaitingBeforeTheGreetingAreSetAside) {
    // The last END decides: lines up to it are set aside and counted by their ENDs, lines after it
    // are kept and printed with the greeting. So "1200", "END", "BOOT" reports one reply and still
    // prints BOOT, and "END", "\xFF", "END" reports two. Lines set aside may hold bytes outside
    // ASCII without failing the connection.
    const struct {
        const char* why;
        std::vector<std::string> waiting;  // in the line when the port opens
        // The short delays of 2 to 5 ms lie well inside the default read timeout of 500 ms, so the
        // rest of the line is still waited for; the 600 ms of the last case lies beyond it.
        std::vector<Read> arriving;        // then on its way, each its cost after the read that finds it begins
        const char* printed;               // the greeting as printed
        const char* err;
    } cases[] = {
        {"nothing waiting", {}, {}, "KV-TRN5\nv1.0\n", ""},
        {"a move's END",
         {"END\r\n"},
         {},
         "KV-TRN5\nv1.0\n",
         "A reply waiting on /dev/ttyKV0 before the greeting was set aside\n"},
        {"a banner without END", {"BOOT\r\n"}, {}, "BOOT\nKV-TRN5\nv1.0\n", ""},
        {"a reply with tokens, then a banner",
         {"1200\r\n", "END\r\n", "BOOT\r\n"},
         {},
         "BOOT\nKV-TRN5\nv1.0\n",
         "A reply waiting on /dev/ttyKV0 before the greeting was set aside\n"},
        {"two replies, one outside ASCII",
         {"END\r\n", "\xFF\r\n", "END\r\n"},
         {},
         "KV-TRN5\nv1.0\n",
         "2 replies waiting on /dev/ttyKV0 before the greeting were set aside\n"},
        {"an END half arrived, its rest on the wire",
         {"EN"},
         {Read::data("D\r\n", 3ms)},
         "KV-TRN5\nv1.0\n",
         "A reply waiting on /dev/ttyKV0 before the greeting was set aside\n"},
        {"a reply cut inside its value, its END still to come",
         {"31"},
         {Read::data("48\r\n", 2ms), Read::data("END\r\n", 5ms)},
         "KV-TRN5\nv1.0\n",
         "A reply waiting on /dev/ttyKV0 before the greeting was set aside\n"},
        {"an END in pieces, both in already, is one line",
         {"E", "ND\r\n"},
         {},
         "KV-TRN5\nv1.0\n",
         "A reply waiting on /dev/ttyKV0 before the greeting was set aside\n"},
        {"a banner line half arrived stays whole with the greeting",
         {"BO"},
         {Read::data("OT\r\n", 2ms)},
         "BOOT\nKV-TRN5\nv1.0\n",
         ""},
        // The controller paused inside the line for longer than the greeting
        // waits: the rest comes after the greeting is written and is read as
        // the start of its reply, not as an END.
        {"an END whose rest comes after a long pause stays with the greeting",
         {"E"},
         {Read::data("ND\r\n", 600ms)},
         "E\nND\nKV-TRN5\nv1.0\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Has to come before anything is scripted: make_motor hands the current script and clock
        // to the new Motor, and what an earlier case left queued would answer this one.
        start_over();
        script->waiting(c.waiting);
        script->arriving(c.arriving);
        add_connect_replies(*script, {.positions = {3148, -11, 0}});

        std::unique_ptr<Motor> motor;
        EXPECT_NO_THROW(motor = make_motor());
        // A case that throws has already failed above; skipping its remaining checks avoids using
        // a null pointer and lets the rest of the table run.
        if (!motor) continue;

        EXPECT_EQ(out.str(), std::string(c.printed) + "Motor Connected!\n");
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(script->writes(), connect_commands(3));
        // These values are the real proof that the replies line up. If one stale END were taken
        // for the greeting's, "b10" would read the greeting's text and each later query the answer
        // to the one before. The speed is not set here, so 100 is the default of the scripted
        // replies.
        EXPECT_EQ(motor->motor_pos(), (std::array<std::int64_t, 3>{3148, -11, 0}));
        EXPECT_EQ(motor->speed(), 100);
        EXPECT_EQ(script->pending_reads(), 0u);
        close_quietly(motor);
    }
}

TEST_F(MotorConnect, TimingComesFromTheLink) {
    add_connect_replies(*script);
    // The values differ from the defaults of 3000 ms and 500 ms seen in the first test, so a Motor
    // that ignored its link's timing would fail.
    auto motor = make_motor(3, {}, MotorTiming{.settle_wait = 1234ms, .read_timeout = 250ms, .reply_bound = 2000ms});
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::milliseconds>{1234ms});
    EXPECT_EQ(script->open_read_timeout(), 250ms);
}

TEST(MotorChannels, TypesChooseStepsPerTurnAndChannelCountChoosesQueries) {
    // With no types given every channel is an RBX-ONK. A list longer than the channel count is
    // accepted and its surplus ignored, and zero channels is a valid setup that asks for no
    // positions.
    const struct {
        int mnum;
        std::vector<std::string> types;
        std::vector<double> spc;
    } cases[] = {
        {3, {}, {24153.6, 24153.6, 24153.6}},
        {2, {}, {24153.6, 24153.6}},
        {1, {"TS-HLQ"}, {37781.28}},
        {3, {"TS-HLQ", "RBX-ONK", "TS-HLQ"}, {37781.28, 24153.6, 37781.28}},
        {2, {"RBX-ONK", "TS-HLQ", "RBX-ONK"}, {24153.6, 37781.28}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mnum << " channels, " << testing::PrintToString(c.types));
        auto clock = std::make_shared<FakeClock>();
        auto script = std::make_shared<Script>();
        std::ostringstream out, err;
        // One position per channel, because each channel in use sends one query; a surplus
        // position would be read as the speed.
        add_connect_replies(*script, {.positions = std::vector<std::int64_t>(static_cast<std::size_t>(c.mnum), 0)});
        Motor motor("/dev/ttyKV0", c.mnum, c.types, scripted_link(script, clock, &out, &err));
        EXPECT_EQ(motor.mnum(), c.mnum);
        EXPECT_EQ(script->writes(), connect_commands(c.mnum));
        // Bounded by the expected values, so entries of SPC for channels not in use are left
        // unchecked.
        for (std::size_t i = 0; i < c.spc.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(motor.SPC()[i], c.spc[i]);
        }
    }
}

TEST(MotorSetup, RefusesBadSetupBeforeTouchingThePort) {
    // The accepted channel counts are 0 to 3, and a list of types that is not empty must cover
    // every channel. "Four channels with four types" shows that the count itself is refused, not
    // just a list that is too short.
    const struct {
        const char* why;
        int mnum;
        std::vector<std::string> types;
    } cases[] = {
        {"four channels", 4, {}},
        {"negative channel count", -1, {}},
        {"unknown type", 2, {"RBX-ONK", "RBX-ONX"}},
        {"type names are case sensitive", 1, {"ts-hlq"}},
        {"empty type name", 1, {""}},
        {"fewer types than channels", 3, {"TS-HLQ", "TS-HLQ"}},
        {"four channels with four types", 4, {"TS-HLQ", "TS-HLQ", "TS-HLQ", "TS-HLQ"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto clock = std::make_shared<FakeClock>();
        auto script = std::make_shared<Script>();
        std::ostringstream out, err;
        // A full set of replies is ready, so a setup accepted by mistake would connect normally
        // and fail on the missing exception instead of on a silent port.
        add_connect_replies(*script);
        EXPECT_THROW(Motor("/dev/ttyKV0", c.mnum, c.types, scripted_link(script, clock, &out, &err)),
                     std::invalid_argument);
        // Opening comes before settling and greeting, so a refusal made in time leaves all these
        // traces empty.
        EXPECT_EQ(script->open_count(), 0);
        EXPECT_TRUE(script->writes().empty());
        EXPECT_TRUE(clock->sleeps().empty());
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(MotorConnect, OpenFailureIsAnIoErrorWithNothingElseDone) {
    script->fail_open();
    add_connect_replies(*script);
    std::string what;
    // failure_of catches NoReplyError before IoError, so Failure::Io here also says that the error
    // was not a missing reply.
    EXPECT_EQ(failure_of([&] { make_motor(); }, &what), Failure::Io);
    EXPECT_NE(what.find("/dev/ttyKV0"), std::string::npos) << what;
    // One attempt only: a failed open is not retried. With no port there is also no save to send,
    // hence no "e00" among the writes.
    EXPECT_EQ(script->open_count(), 1);
    EXPECT_TRUE(script->writes().empty());
    EXPECT_EQ(script->close_count(), 0) << "a port that never opened is not torn down";
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

// Construction that fails after the port opened stores the positions, closes
// the port and lets the first error out, whatever the clean-up meets.
struct HalfwayCase {
    const char* why;
    // Queues the answers to the commands before the failure and then the fault itself, so it has
    // to agree with writes_before.
    std::function<void(Script&)> script_until_failure;
    Failure expected;
    const char* in_message;                  // proves the error is the original one
    std::vector<std::string> writes_before;  // up to the failing command
};

TEST_F(MotorConnect, FailureAfterOpenTearsDownAndRethrowsTheOriginalError) {
    // The cases follow the order of construction: greeting, positions, speed. Apart from the
    // dropped line and the failed write, each failing reply is complete with its END, so the line
    // is in step again when the save goes out. The last value, 4294967296, is 2^32: cut down to 32
    // bits it would pass as a speed of 0, so it must be refused instead.
    const HalfwayCase cases[] = {
        {"greeting line gone",
         [](Script& s) { s.then(Read::failure("line dropped at greeting")); },
         Failure::Io,
         "line dropped at greeting",
         {"z00"}},
        {"greeting outside ASCII",
         [](Script& s) {
             // Sent as raw chunks to control the bytes exactly. The END still arrives after the
             // bad line, so the error is about the content and not about a reply that never
             // finished.
             s.chunks({"KV\xC3\xA9\r\n", "END\r\n"});
         },
         Failure::Value,
         "z00",
         {"z00"}},
        {"greeting write fails",
         [](Script& s) { s.fail_write("z00"); },
         Failure::Io,
         "scripted write failure",
         {"z00"}},
        // A move still under way when the greeting is written: its END comes
        // first and ends the greeting's reply, so the greeting's own reply
        // answers "b10". That is refused whatever the greeting says.
        {"a move's END after the greeting is written",
         [](Script& s) {
             // The first, empty reply is the move's bare END and closes the answer to "z00". The
             // second then answers "b10", where "KV-TRN5" is no number and is quoted in the error.
             s.reply().reply({"KV-TRN5", "v1.0"});
         },
         Failure::Value,
         "\"KV-TRN5\"",
         {"z00", "b10"}},
        {"a move's END after the greeting is written, the greeting empty",
         [](Script& s) { s.reply().reply(); },
         Failure::MissingToken,
         "b10",
         {"z00", "b10"}},
        {"first position not a number",
         [](Script& s) { s.reply({"hello"}).reply({"12a"}); },
         Failure::Value,
         "12a",
         {"z00", "b10"}},
        {"third position missing",
         [](Script& s) { s.reply({"hello"}).reply({"1"}).reply({"2"}).reply({}); },
         Failure::MissingToken,
         "b30",
         {"z00", "b10", "b20", "b30"}},
        {"second position line gone",
         [](Script& s) { s.reply({"hello"}).reply({"1"}).then(Read::failure("line dropped at b20")); },
         Failure::Io,
         "line dropped at b20",
         {"z00", "b10", "b20"}},
        {"speed not a number",
         [](Script& s) { s.reply({"hello"}).reply({"1"}).reply({"2"}).reply({"3"}).reply({"fast"}); },
         Failure::Value,
         "fast",
         {"z00", "b10", "b20", "b30", "bs0"}},
        {"speed beyond int",
         [](Script& s) { s.reply({"hello"}).reply({"1"}).reply({"2"}).reply({"3"}).reply({"4294967296"}); },
         Failure::Value,
         "bs0",
         {"z00", "b10", "b20", "b30", "bs0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto clock = std::make_shared<FakeClock>();
        auto script = std::make_shared<Script>();
        std::ostringstream out, err;
        c.script_until_failure(*script);
        // The queue is used up by the failure; the clean-up's save finds its reply.
        script->on_write("e00", [](Script& s) { s.reply(); });

        std::string what;
        // The constructor throws, so the caller never holds a Motor; the save and the close
        // checked below can only come from the failed construction itself.
        EXPECT_EQ(failure_of([&] { Motor("/dev/ttyKV0", 3, {}, scripted_link(script, clock, &out, &err)); }, &what),
                  c.expected);
        EXPECT_NE(what.find(c.in_message), std::string::npos) << what;

        auto expected_writes = c.writes_before;
        // Comparing the full list shows that the save follows the failing command directly, with
        // no further query in between.
        expected_writes.push_back("e00");
        EXPECT_EQ(script->writes(), expected_writes);
        EXPECT_EQ(script->close_count(), 1);
        EXPECT_FALSE(script->is_open());
        // The greeting may have been printed before the failure, so the output is searched rather
        // than compared as a whole. The save's message shows it was answered, and the empty err
        // that the clean-up had nothing to report.
        EXPECT_NE(out.str().find("Save Position to EEPROM!\n"), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find("Motor Connected!"), std::string::npos) << out.str();
        EXPECT_EQ(err.str(), "");
    }
}

// A reply the controller still owes would be taken for the save's answer: the
// clean-up waits for it, bounded, and stores nothing when it does not come.
TEST_F(MotorConnect, FailureByASilentControllerStoresNothingOnTheLineItLeftOutOfStep) {
    // Neither script closes the reply being waited for: the first sends nothing at all, the second
    // sends the value "100" but no END, and a value alone does not complete a reply.
    const struct {
        const char* why;
        std::function<void(Script&)> script_until_failure;
        std::vector<std::string> writes;
    } cases[] = {
        {"greeting never ends", [](Script&) {}, {"z00"}},
        {"speed never ends",
         [](Script& s) { s.reply({"hello"}).reply({"1"}).reply({"2"}).reply({"3"}).chunks({"100\r\n"}); },
         {"z00", "b10", "b20", "b30", "bs0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto clock = std::make_shared<FakeClock>();
        auto script = std::make_shared<Script>();
        std::ostringstream out, err;
        c.script_until_failure(*script);
        // The save would be answered if it were sent, so its absence from the writes shows that it
        // was withheld, not that it failed.
        script->on_write("e00", [](Script& s) { s.reply(); });

        EXPECT_EQ(failure_of([&] { Motor("/dev/ttyKV0", 3, {}, scripted_link(script, clock, &out, &err)); }),
                  Failure::NoReply);
        EXPECT_EQ(script->writes(), c.writes);
        EXPECT_EQ(script->close_count(), 1);
        EXPECT_NE(err.str().find("Positions not stored on closing /dev/ttyKV0"), std::string::npos) << err.str();
        // The bound, and the same again for the owed reply; no more.
        EXPECT_LE(clock->elapsed(), std::chrono::milliseconds(3000 + 2 * 5000 + 500));
    }
}

TEST_F(MotorConnect, FailedCleanUpIsReportedButTheOriginalErrorWins) {
    // Each entry spoils only the answer to "e00". The failure that starts the clean-up is the same
    // for all of them: the position "12a", in a complete reply, so that the save is attempted.
    const struct {
        const char* why;
        std::function<void(Script&)> spoil_save;
    } cases[] = {
        {"save write fails", [](Script& s) { s.fail_write("e00"); }},
        {"save reply line gone",
         [](Script& s) { s.on_write("e00", [](Script& t) { t.then(Read::failure("gone during save")); }); }},
        {"save never answered", [](Script&) {}},
        {"save answered outside ASCII",
         [](Script& s) { s.on_write("e00", [](Script& t) {
                             t.chunks({"\xFF\r\n", "END\r\n"});
                         }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto clock = std::make_shared<FakeClock>();
        auto script = std::make_shared<Script>();
        std::ostringstream out, err;
        script->reply({"hello"}).reply({"12a"});
        c.spoil_save(*script);

        std::string what;
        EXPECT_EQ(failure_of([&] { Motor("/dev/ttyKV0", 3, {}, scripted_link(script, clock, &out, &err)); }, &what),
                  Failure::Value);
        // The kind of error is not enough: a save answered outside ASCII could raise a ValueError
        // of its own, and only the text "12a" tells the two apart.
        EXPECT_NE(what.find("12a"), std::string::npos) << what;
        // A save that fails is not repeated, and the port is closed all the same.
        EXPECT_EQ(script->writes(), (std::vector<std::string>{"z00", "b10", "e00"}));
        EXPECT_EQ(script->close_count(), 1);
        // The message is printed only for a save that was answered properly, so none of these
        // cases may show it.
        EXPECT_EQ(out.str().find("Save Position to EEPROM!"), std::string::npos) << out.str();
        const std::string report = err.str();
        EXPECT_NE(report.find("/dev/ttyKV0"), std::string::npos) << report;
        // One line for the whole clean-up, so a failed save does not produce a second report when
        // the port is closed.
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    }
}

}  // namespace
}  // namespace kvtrn5::test
