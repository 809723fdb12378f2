/*
 * Drives a simulated controller through its port with a Client and compares two views of the same
 * exchange: what the client reads, and the counts, commands and transcript the simulator reports.
 * Replies and malformed input run as tables, each case on a simulator of its own, so no position
 * or count leaks between cases. Timing tests start at speedup 1.0 to catch a move or run in
 * progress, and two of them raise the speed to let the move finish. They wait for the simulator to
 * report a state before acting on it, since sending alone doesn't show that a command has been
 * taken up. The last tests cover destruction, reconnecting and refused arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "controller_sim.h"
#include "sim_client.h"
#include "sim_fixtures.h"

namespace kvtrn5::sim {
namespace {

using namespace testing;

// A file that can't be opened reads as an empty string, so a missing transcript shows up as
// missing rows and not as an error here.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- replies to well-formed commands -----------------------------------------

struct Step {
    // Sent exactly as written, with no line end: a CR LF counts as malformed input of its own.
    std::string command;
    // The lines before END, without their CR LF; empty when END is the whole reply.
    Lines reply;
};

// One conversation with a fresh simulator. The steps run in order on one connection, so a later
// step sees what earlier ones changed.
struct ReplyCase {
    std::string name;
    // Indexed 0 to 2 for the channels that commands call 1 to 3; an empty list puts all three at
    // 0.
    std::array<long long, 3> start;
    std::vector<Step> steps;
    std::array<long long, 3> end;
    // Checked in every case, so those that never set it must still end at 100.
    int pulse_duration;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Checks each reply first and the state left behind afterwards, so a command that answers
// correctly but moves the wrong channel still fails.
TEST_P(ReplyTest, AnswersAsTheControllerDoes) {
    const auto& c = GetParam();
    ControllerSim sim(fast_options());
    for (int i = 0; i < 3; ++i) sim.set_steps(i, c.start[i]);
    Client client(sim.port_path());
    for (const auto& step : c.steps) {
        SCOPED_TRACE(step.command);
        // EXPECT lets the remaining steps run after a mismatch, and the trace names the command
        // concerned.
        EXPECT_EQ(client.exchange(step.command), step.reply);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sim.steps(i), c.end[i]) << "channel index " << i;
    EXPECT_EQ(sim.pulse_duration(), c.pulse_duration);
    EXPECT_EQ(sim.violations(), 0);
    // One recorded command per step shows that none was split in two, merged with the next or
    // dropped.
    EXPECT_EQ(sim.commands().size(), c.steps.size());
}

// Apart from bs0, a command here is a letter, one channel digit (0 for the whole controller) and a
// number that follows directly. So a35 moves channel 3 by 5, not channel 35, and MoveIsRelative
// ends at 10 - 3148 + 5 = -3133. Likewise d080 sets 80.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReplyTest,
    ::testing::Values(
        ReplyCase{"Greeting", {}, {{"z00", {"KV-TRN5 simulator", "v1.0"}}}, {}, 100},
        ReplyCase{"PositionPerChannel",
                  {3148, -3148, 0},
                  {{"b10", {"3148"}}, {"b20", {"-3148"}}, {"b30", {"0"}}},
                  {3148, -3148, 0},
                  100},
        ReplyCase{"PulseDurationStartsAt100", {}, {{"bs0", {"100"}}}, {}, 100},
        ReplyCase{"SetPulseDuration", {}, {{"d0150", {}}, {"bs0", {"150"}}, {"d080", {}}, {"bs0", {"80"}}}, {}, 80},
        ReplyCase{"MoveForward", {}, {{"a13148", {}}, {"b10", {"3148"}}}, {3148, 0, 0}, 100},
        ReplyCase{"MoveIsRelative", {0, 0, 10}, {{"a3-3148", {}}, {"a35", {}}, {"b30", {"-3133"}}}, {0, 0, -3133}, 100},
        ReplyCase{"MoveOfNothing", {0, 7, 0}, {{"a20", {}}, {"b20", {"7"}}}, {0, 7, 0}, 100},
        ReplyCase{"MoveLeavesOtherChannels", {1, 2, 3}, {{"a2100", {}}}, {1, 102, 3}, 100},
        ReplyCase{"ZeroAll", {5, -6, 7}, {{"f00", {}}, {"b20", {"0"}}}, {0, 0, 0}, 100},
        ReplyCase{"StopWhenNotRunning", {0, 0, 9}, {{"c30", {}}}, {0, 0, 9}, 100},
        ReplyCase{"Store", {1, 2, 3}, {{"e00", {}}}, {1, 2, 3}, 100}),
    [](const auto& info) { return info.param.name; });

// The positions and the stored copy are separate state: e00 copies all three positions, including
// the untouched 0 in the middle, and f00 afterwards clears only the live ones.
TEST(ControllerSimTest, StoreKeepsPositionsInEeprom) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    sim.set_steps(0, 11);
    sim.set_steps(2, -13);
    ASSERT_EQ(client.exchange("e00"), Lines{});
    // The extra parentheses stop the macro from splitting the braced list at its commas.
    EXPECT_EQ(sim.eeprom(), (std::array<long long, 3>{11, 0, -13}));
    ASSERT_EQ(client.exchange("f00"), Lines{});
    EXPECT_EQ(sim.eeprom(), (std::array<long long, 3>{11, 0, -13})) << "zeroing must not touch the stored copy";
}

// --- malformed input --------------------------------------------------------------

struct MalformedCase {
    std::string name;
    // Raw bytes for the port, which may hold line ends or bytes outside ASCII.
    std::string input;
    // Only the beginning of the error line, so a case can leave out the part it doesn't care
    // about.
    std::string error_start;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// Bad input must cost one error line, END and one count, and leave the simulator able to answer
// the next command normally.
TEST_P(MalformedTest, IsAnsweredAndCounted) {
    const auto& c = GetParam();
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    const auto reply = client.exchange(c.input);
    // Must stop the test here, because the lines below dereference the reply.
    ASSERT_TRUE(reply) << "malformed input must still be closed with END";
    ASSERT_EQ(reply->size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(reply->front().rfind(c.error_start, 0), 0u) << reply->front();
    EXPECT_EQ(sim.malformed_inputs(), 1);
    EXPECT_EQ(sim.overlapping_exchanges(), 0);
    // Violations take in malformed inputs as well as overlaps: here 1 + 0.
    EXPECT_EQ(sim.violations(), 1);
    // And the controller carries on.
    EXPECT_EQ(client.exchange("bs0"), Lines{"100"});
    // Still 1: the good query added nothing to the count.
    EXPECT_EQ(sim.malformed_inputs(), 1);
}

// Several inputs sit right at a limit. Pulse durations of 0 and 65536 are refused, the latter one
// above the largest 16-bit value; c12 asks channel 1 to run with argument 2, where runs use 1, -1
// and 0; b11 gives a position query 1 where 0 belongs. Errors quote unprintable bytes in escaped
// form.
INSTANTIATE_TEST_SUITE_P(Inputs, MalformedTest,
                         ::testing::Values(MalformedCase{"UnknownLetter", "x9", "ERR unknown command 'x9'"},
                                           MalformedCase{"UnknownChannel", "b40", "ERR unknown command 'b40'"},
                                           MalformedCase{"MoveOnWholeController", "a0100", "ERR unknown command"},
                                           MalformedCase{"RunArgumentOutOfRange", "c12", "ERR bad argument 'c12'"},
                                           MalformedCase{"PulseDurationZero", "d00", "ERR bad argument"},
                                           MalformedCase{"PulseDurationTooLong", "d065536", "ERR bad argument"},
                                           MalformedCase{"QueryWithArgument", "b11", "ERR bad argument"},
                                           MalformedCase{"MissingNumber", "b1", "ERR malformed input"},
                                           MalformedCase{"PlusSign", "a1+5", "ERR malformed input"},
                                           MalformedCase{"NonAsciiByte", "\xB0", "ERR malformed input '\\xB0'"},
                                           MalformedCase{"Terminator", "\r\n", "ERR malformed input '\\r\\n'"},
                                           MalformedCase{"Uppercase", "Z00", "ERR unknown command"}),
                         [](const auto& info) { return info.param.name; });

// --- timing of moves and runs ------------------------------------------------

TEST(ControllerSimTest, MoveAnswersOnlyWhenSimulatedTimeHasPassed) {
    // Speedup 1.0 leaves time to look at the move while it is still going on.
    Options o;
    o.speedup = 1.0;
    ControllerSim sim(o);
    Client client(sim.port_path());
    client.send("a1" + std::to_string(endless_move));
    // Without this wait the checks below could run before the move has begun.
    ASSERT_TRUE(sim.wait_for_commands(1, deadline));
    EXPECT_TRUE(sim.wait_until([](const Status& s) { return s.steps[0] > 0; }, deadline))
        << "the count advances during the move";
    // With the check above, this puts the count strictly between start and target, so the position
    // can't have jumped at either end.
    EXPECT_LT(sim.steps(0), endless_move);
    EXPECT_FALSE(any_sent(sim.transcript())) << "END before the move is over";
    EXPECT_EQ(client.pending(), "");

    // The new speed must apply to the move already in progress, or the read below would have to
    // wait for it at the old pace.
    sim.set_speedup(1e9);
    EXPECT_EQ(client.read_reply(), Lines{});
    EXPECT_EQ(sim.steps(0), endless_move);
}

struct RunCase {
    int channel;  // 1..3, as on the wire
    // 1 or -1. It is both the command's argument and the sign that the checks multiply by.
    int direction;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const RunCase& c, std::ostream* os) { *os << "c" << c.channel << c.direction; }

class RunTest : public ::testing::TestWithParam<RunCase> {};

// Follows one channel from start to stop: a run is answered at once, unlike a move, and then
// counts until the stop command.
TEST_P(RunTest, RunsUntilStoppedInItsDirection) {
    const int channel = GetParam().channel;
    const int direction = GetParam().direction;
    // Commands number channels from 1, the simulator's accessors from 0.
    const int index = channel - 1;
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    const std::string ch = std::to_string(channel);

    ASSERT_EQ(client.exchange("c" + ch + std::to_string(direction)), Lines{}) << "END comes at once";
    EXPECT_TRUE(sim.running(index));
    // Multiplying by the direction lets one comparison serve both ways: a count of -40 in
    // direction -1 gives 40.
    ASSERT_TRUE(sim.wait_until([&](const Status& s) { return s.steps[index] * direction > 0; }, deadline));

    // Queries while it runs are ordinary exchanges, not overlaps.
    const auto during = client.exchange("b" + ch + "0");
    // Both this and the size check must hold before front() may be used.
    ASSERT_TRUE(during);
    ASSERT_EQ(during->size(), 1u);
    EXPECT_GT(std::stoll(during->front()) * direction, 0);

    ASSERT_EQ(client.exchange("c" + ch + "0"), Lines{});
    EXPECT_FALSE(sim.running(index));
    // Read only after the stop has been answered; the query below must then give the same number,
    // which it wouldn't if the channel were still counting.
    const long long stopped = sim.steps(index);
    EXPECT_GT(stopped * direction, 0);
    EXPECT_EQ(client.exchange("b" + ch + "0"), Lines{std::to_string(stopped)}) << "count holds once stopped";
    for (int other = 0; other < 3; ++other) {
        if (other != index) {
            EXPECT_EQ(sim.steps(other), 0);
        }
    }
    EXPECT_EQ(sim.violations(), 0);
}

// Covers each channel and both directions without running all six combinations.
INSTANTIATE_TEST_SUITE_P(Channels, RunTest,
                         ::testing::Values(RunCase{1, 1}, RunCase{1, -1}, RunCase{2, 1}, RunCase{3, -1}));

// Starts a million steps up and runs backwards. If zeroing were lost under the run, the count
// would still be near 1,000,000 and fail the upper bound. The lower bound is far out of reach: at
// 200 us a step, a million steps take 200 s.
TEST(ControllerSimTest, ZeroingWhileRunningCountsOnFromZero) {
    Options o;
    o.speedup = 1.0;  // one step per 200 us
    ControllerSim sim(o);
    Client client(sim.port_path());
    sim.set_steps(0, 1'000'000);
    ASSERT_EQ(client.exchange("c1-1"), Lines{});
    ASSERT_EQ(client.exchange("f00"), Lines{});
    ASSERT_EQ(client.exchange("c10"), Lines{});
    EXPECT_LE(sim.steps(0), 0);
    EXPECT_GT(sim.steps(0), -1'000'000);
}

// --- overlapping exchanges --------------------------------------------------------------

TEST(ControllerSimTest, CommandsSentTogetherAreOverlapsAnsweredInOrder) {
    // One write holds three commands with no separator, so the simulator must find the boundaries
    // itself: b20, z00, bs0. The last has nothing behind it, hence two overlaps and not three.
    ControllerSim sim(fast_options());
    sim.set_steps(1, 42);
    Client client(sim.port_path());
    client.send("b20z00bs0");
    EXPECT_EQ(client.read_reply(), Lines{"42"});
    EXPECT_EQ(client.read_reply(), (Lines{"KV-TRN5 simulator", "v1.0"}));
    EXPECT_EQ(client.read_reply(), Lines{"100"});
    EXPECT_EQ(sim.overlapping_exchanges(), 2) << "b20 and z00 were each overrun by the next command";
    EXPECT_EQ(sim.malformed_inputs(), 0);
}

// An overlap is counted when the early bytes arrive, but the command is taken up only after the
// move has been answered.
TEST(ControllerSimTest, CommandDuringMoveIsAnOverlapAndWaitsItsTurn) {
    Options o;
    o.speedup = 1.0;
    ControllerSim sim(o);
    Client client(sim.port_path());
    client.send("a1" + std::to_string(endless_move));
    // Makes sure the move has been taken up before the query is sent, so that the query arrives in
    // the middle of it.
    ASSERT_TRUE(sim.wait_for_commands(1, deadline));
    client.send("b10");
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.overlapping_exchanges == 1; }, deadline));
    // The overlap has been noticed by now, yet the list still holds only the move.
    EXPECT_EQ(sim.commands().size(), 1u) << "the query must not jump the queue";

    sim.set_speedup(1e9);
    EXPECT_EQ(client.read_reply(), Lines{}) << "the move's END comes first";
    EXPECT_EQ(client.read_reply(), Lines{std::to_string(endless_move)});
    EXPECT_EQ(sim.overlapping_exchanges(), 1);
    EXPECT_EQ(sim.malformed_inputs(), 0);
    // One overlap and no malformed input add up to 1.
    EXPECT_EQ(sim.violations(), 1);

    // The transcript keeps the true arrival: the query came before the END.
    const auto t = sim.transcript();
    // Guards the indexing below, which reaches entry 2.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[1].dir, TranscriptEntry::Dir::Sent);
    EXPECT_EQ(t[1].text, "END\r\n");
    EXPECT_EQ(t[2].text, "b10");
    // Entries stand in the order they were dealt with while their times tell when the bytes came,
    // so here a later entry has the earlier time.
    EXPECT_LT(t[2].time, t[1].time);
}

// A reply still going out counts as an unfinished exchange too. The greeting is 19 + 6 bytes with
// line ends, and END adds 5: 30 bytes at 33 ms each leave about a second in which to send bs0.
TEST(ControllerSimTest, CommandDuringPacedReplyIsAnOverlap) {
    Options o = fast_options();
    o.baud = 300;  // ~33 ms a byte: the greeting takes about a second
    ControllerSim sim(o);
    Client client(sim.port_path());
    client.send("z00");
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.commands >= 1; }, deadline));
    client.send("bs0");
    EXPECT_EQ(client.read_reply(), (Lines{"KV-TRN5 simulator", "v1.0"}));
    EXPECT_EQ(client.read_reply(), Lines{"100"});
    EXPECT_EQ(sim.overlapping_exchanges(), 1);
}

// The counterpart of the overlap tests: ten commands, some sent while channel 1 runs, none of them
// early because each waits for the END before it.
TEST(ControllerSimTest, WaitingForEndIsNoOverlap) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    for (const char* cmd : {"z00", "a1100", "b10", "c11", "b10", "c10", "d0120", "bs0", "e00", "f00"})
        ASSERT_TRUE(client.exchange(cmd)) << cmd;
    EXPECT_EQ(sim.violations(), 0);
    EXPECT_EQ(sim.commands().size(), 10u);
}

// --- transcript -----------------------------------------------------------------------------------

TEST(ControllerSimTest, TranscriptRecordsBothDirectionsInOrder) {
    ControllerSim sim(fast_options());
    sim.set_steps(0, 5);
    Client client(sim.port_path());
    ASSERT_TRUE(client.exchange("b10"));
    ASSERT_TRUE(client.exchange("q7"));
    const auto t = sim.transcript();
    using D = TranscriptEntry::Dir;
    // Each reply line is an entry of its own with its CR LF, and so is END. A refused command is
    // recorded as received like a good one.
    const std::vector<std::pair<D, std::string>> expected = {
        {D::Received, "b10"},
        {D::Sent, "5\r\n"},
        {D::Sent, "END\r\n"},
        {D::Received, "q7"},
        {D::Sent, "ERR unknown command 'q7'\r\n"},
        {D::Sent, "END\r\n"},
    };
    // Must stop on a mismatch, since the loop indexes both lists by the same number.
    ASSERT_EQ(t.size(), expected.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t[i].dir, expected[i].first);
        EXPECT_EQ(t[i].text, expected[i].second);
        if (i > 0) {
            // Equal times are allowed, as neighbouring entries may fall on the same clock reading.
            EXPECT_LE(t[i - 1].time, t[i].time);
        }
    }
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"b10", "q7"}));
}

// Waiting for commands and the status count must work from a counter and not from the length of
// the list, which stays empty here.
TEST(ControllerSimTest, WithoutRecordsOnlyTheCountsAreKept) {
    Options o = fast_options();
    o.keep_records = false;
    ControllerSim sim(o);
    Client client(sim.port_path());
    ASSERT_TRUE(client.exchange("b10"));
    ASSERT_TRUE(client.exchange("e00"));
    EXPECT_TRUE(sim.wait_for_commands(2, deadline));
    EXPECT_EQ(sim.status().commands, 2u);
    EXPECT_TRUE(sim.commands().empty());
    EXPECT_TRUE(sim.transcript().empty());
}

TEST(ControllerSimTest, TranscriptFileHasOneEscapedLinePerEntry) {
    TempPath file("kvtrn5-transcript");
    Options o = fast_options();
    o.transcript_file = file.str();
    {
        // The inner scope destroys the simulator before the file is read, so the result doesn't
        // depend on when its lines are flushed.
        ControllerSim sim(o);
        Client client(sim.port_path());
        ASSERT_TRUE(client.exchange("bs0"));
    }
    std::istringstream in(read_file(file.str()));
    std::vector<std::pair<std::string, std::string>> rows;  // direction, text
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // An empty line leaves this at -1, because extraction gives up before storing anything,
        // and the check below then fails.
        double seconds = -1;
        std::string dir;
        std::string text;
        // Reading by whitespace is enough only because none of these three texts contains a space;
        // the greeting would be cut short.
        fields >> seconds >> dir >> text;
        EXPECT_GE(seconds, 0.0) << line;
        rows.emplace_back(dir, text);
    }
    // The doubled backslashes stand for a literal backslash and letter in the file. A raw CR LF
    // there would break an entry over two lines.
    EXPECT_EQ(rows,
              (std::vector<std::pair<std::string, std::string>>{{"<", "bs0"}, {">", "100\\r\\n"}, {">", "END\\r\\n"}}));
}

// --- lifetime ----------------------------------------------------------------------------------------

TEST(ControllerSimTest, DestructionDuringLongMoveDoesNotWait) {
    Options o;
    o.speedup = 1.0;
    // Held by pointer so that it can be destroyed while the client is still connected.
    auto sim = std::make_unique<ControllerSim>(o);
    Client client(sim->port_path());
    client.send("a1" + std::to_string(endless_move * 1000));  // days long
    ASSERT_TRUE(sim->wait_for_commands(1, deadline));
    sim.reset();  // a hang here is caught by the test's time limit
    // The client must also notice that the other end has gone.
    EXPECT_TRUE(client.wait_hang_up());
}

TEST(ControllerSimTest, PortStaysUsableAcrossClients) {
    ControllerSim sim(fast_options());
    {
        // This client closes at the end of the block, and the simulator has to outlive that. The 7
        // steps it moved are still there for the second client.
        Client first(sim.port_path());
        EXPECT_EQ(first.exchange("a17"), Lines{});
    }
    Client second(sim.port_path());
    EXPECT_EQ(second.exchange("b10"), Lines{"7"});
}

TEST(ControllerSimTest, RejectsBadOptionsAndIndexes) {
    Options o;
    // NaN needs a case of its own: every ordered comparison with it is false, so a check written
    // as "zero or less" would let it through.
    for (double bad : {0.0, -1.0, 1e19, std::numeric_limits<double>::infinity(), std::nan("")}) {
        o.speedup = bad;
        EXPECT_THROW(ControllerSim{o}, std::invalid_argument) << bad;
    }
    ControllerSim sim(fast_options());
    // A change of speed on a live simulator is held to the same limit as the option at
    // construction.
    EXPECT_THROW(sim.set_speedup(1e19), std::invalid_argument);
    // Indexes run from 0 to 2; this and the next line try the nearest value on either side.
    EXPECT_THROW(sim.steps(3), std::out_of_range);
    EXPECT_THROW(sim.set_steps(-1, 0), std::out_of_range);
    EXPECT_EQ(sim.port_path().rfind("/dev/", 0), 0u);
}

}  // namespace
}  // namespace kvtrn5::sim
