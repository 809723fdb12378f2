// The timing faults as a client sees them on the line: when bytes come, in
// what pieces, how many, and that the unit carries on normally afterwards.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "controller_sim.h"
#include "sim_client.h"
#include "sim_fixtures.h"

namespace kvtrn5::sim {
namespace {

using namespace testing;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The data lines expected back from z00, without the closing END. Where raw bytes are compared,
// ending_with_end adds it; replies from client.exchange are compared without it.
const Lines greeting = {"KV-TRN5 simulator", "v1.0"};
// Counts the line end: 8 characters of "# noise ", 5 digits and CR LF make 15. A line already
// split off is therefore noise_line - 2 = 13 characters long.
constexpr std::size_t noise_line = 15;  // "# noise 01234\r\n"

// Sets the speedup alone and leaves the other options at their defaults. At 1.0 a step takes 200
// us, which the move cases below rely on.
Options with_speedup(double speedup) {
    Options o;
    o.speedup = speedup;
    return o;
}

// Takes a line without its CR LF. The %c after the number must find nothing, so sscanf has to
// return exactly 1: "# noise 1234x" has the right length but returns 2 and is refused. The length
// check refuses shorter numbers, such as "# noise 12".
bool is_noise(const std::string& line) {
    unsigned n = 0;
    char extra = 0;
    return line.size() == noise_line - 2 && std::sscanf(line.c_str(), "# noise %5u%c", &n, &extra) == 1;
}

// When the client had received byte number `count` (counting from 1).
SteadyClock::time_point arrival_of(const Received& r, std::size_t count) {
    // Each arrival's total is the running byte count up to and including that read, so the first
    // total to reach `count` marks the read that brought the byte. With totals 5 and 10, byte 6
    // came with the second read.
    for (const auto& a : r.arrivals)
        if (a.total >= count) return a.time;
    // The ASSERT macros cannot be used in a function that returns a value, so the failure is
    // recorded and the caller goes on. The latest possible time keeps the callers' lower bounds
    // true, so one missing byte is reported once.
    ADD_FAILURE() << "byte " << count << " never arrived";
    return SteadyClock::time_point::max();
}

// Keeps the transcript's order, so back() is the last piece the simulator sent.
std::vector<TranscriptEntry> sent_entries(const ControllerSim& sim) {
    std::vector<TranscriptEntry> sent;
    for (auto& e : sim.transcript())
        if (e.dir == TranscriptEntry::Dir::Sent) sent.push_back(e);
    return sent;
}

// --- late reply ----------------------------------------------------------------------

struct LateCase {
    std::string name;
    std::string command;
    // Data lines only; the test adds END.
    Lines reply;
    double speedup;
    milliseconds delay;
    milliseconds earliest;  // the first byte comes no sooner after the command
};

// Short names in test listings instead of a byte dump.
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

// Only carries the parameter type. The plain TEST below can share the suite name without this
// fixture, because the parameterised suite runs under its prefixed name, Replies/LateReplyTest.
class LateReplyTest : public ::testing::TestWithParam<LateCase> {};

// The fault is armed before the command goes out. Time is checked from below only: a slow machine
// can make bytes later but not earlier, so it cannot fail the test.
TEST_P(LateReplyTest, NothingBeforeTheDelayThenTheWholeReply) {
    const auto& c = GetParam();
    ControllerSim sim(with_speedup(c.speedup));
    Client client(sim.port_path());
    FaultParams p;
    p.delay = c.delay;
    sim.inject(Fault::LateReply, p);
    const auto r = timed_exchange(client, c.command);
    ASSERT_TRUE(r);
    EXPECT_GE(r->reply.arrivals.front().time - r->sent, c.earliest);
    EXPECT_EQ(lines_of(r->reply.bytes), ending_with_end(c.reply));
    EXPECT_EQ(sim.violations(), 0);
}

// In the fast cases the delay alone sets the earliest time. In the last one the move's 400 ms
// outlast the 100 ms delay, so the reply must wait for the later of the two.
INSTANTIATE_TEST_SUITE_P(Replies, LateReplyTest,
                         ::testing::Values(LateCase{"Query", "bs0", {"100"}, fast, 300ms, 300ms},
                                           LateCase{"Greeting", "z00", greeting, fast, 300ms, 300ms},
                                           LateCase{"ShortMove", "a1100", {}, fast, 300ms, 300ms},
                                           // 2000 steps of 200 us: the move's own end comes later.
                                           LateCase{"MoveEndingAfterTheDelay", "a12000", {}, 1.0, 100ms, 400ms}),
                         [](const auto& info) { return info.param.name; });

// The same bound is used from both sides: the first reply takes at least 2 s, the second less. A
// delay that long leaves the second reply plenty of room on a busy machine.
TEST(LateReplyTest, StrikesOnce) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    FaultParams p;
    p.delay = 2s;
    sim.inject(Fault::LateReply, p);
    auto sent = SteadyClock::now();
    ASSERT_EQ(client.exchange("bs0"), Lines{"100"});
    EXPECT_GE(SteadyClock::now() - sent, p.delay);
    sent = SteadyClock::now();
    ASSERT_EQ(client.exchange("bs0"), Lines{"100"});
    EXPECT_LT(SteadyClock::now() - sent, p.delay) << "the second reply was held back too";
}

// --- END split in two ------------------------------------------------------------------

struct SplitEndCase {
    std::string name;
    std::string command;
    Lines reply;
    double speedup;
    // Earliest time for the "E", counted from the command. With 0 it waits only for the data or
    // the end of the move.
    milliseconds at;
    milliseconds gap;
    milliseconds earliest_e;  // the "E" comes no sooner after the command
};

// Short names in test listings instead of a byte dump.
void PrintTo(const SplitEndCase& c, std::ostream* os) { *os << c.name; }

class SplitEndTest : public ::testing::TestWithParam<SplitEndCase> {};

// Checks the split on both sides: by when the client received the bytes, and by the simulator's
// own transcript, where the two parts must be separate entries.
TEST_P(SplitEndTest, EThenAGapThenTheRest) {
    const auto& c = GetParam();
    ControllerSim sim(with_speedup(c.speedup));
    Client client(sim.port_path());
    FaultParams p;
    p.end_at = c.at;
    p.end_gap = c.gap;
    sim.inject(Fault::SplitEnd, p);
    const auto r = timed_exchange(client, c.command);
    ASSERT_TRUE(r);
    EXPECT_EQ(lines_of(r->reply.bytes), ending_with_end(c.reply));
    // For "100\r\nEND\r\n" the size is 10, so this gives 6: bytes 1 to 5 are the data line and
    // byte 6 is the "E".
    const std::size_t e = r->reply.bytes.size() - 4;  // counting from 1: "E" of "END\r\n"
    EXPECT_GE(arrival_of(r->reply, e) - r->sent, c.earliest_e);
    // Measured from the command and not from the arrival of "E": a client that read the "E" late
    // would see a shorter gap than the one that was kept.
    EXPECT_GE(arrival_of(r->reply, e + 1) - r->sent, c.earliest_e + c.gap);

    // On the simulator's side the two parts went out a gap apart.
    const auto out = sent_entries(sim);
    // Must stop the test on failure, since the lines below index the last two entries.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2].text, "E");
    EXPECT_EQ(out.back().text, "ND\r\n");
    EXPECT_GE(out.back().time - out[out.size() - 2].time, c.gap);

    // Once only.
    EXPECT_EQ(client.exchange("bs0"), Lines{"100"});
    // A fresh transcript, whose last entry is now the second reply's END, sent in one piece again.
    EXPECT_EQ(sent_entries(sim).back().text, "END\r\n");
    EXPECT_EQ(sim.violations(), 0);
}

// The cases cover both orders of the two limits. In the last, 100 fast steps are over long before
// 300 ms, so the chosen time holds the "E" back; in the one before, the time is 0 and the move's
// 400 ms do.
INSTANTIATE_TEST_SUITE_P(Replies, SplitEndTest,
                         ::testing::Values(SplitEndCase{"AtAChosenTime", "bs0", {"100"}, fast, 200ms, 100ms, 200ms},
                                           SplitEndCase{"RightAfterTheData", "z00", greeting, fast, 0ms, 100ms, 0ms},
                                           // 2000 steps of 200 us: "E" follows the move's end.
                                           SplitEndCase{"AtTheEndOfAMove", "a12000", {}, 1.0, 0ms, 100ms, 400ms},
                                           SplitEndCase{
                                               "MoveOverBeforeTheTime", "a1100", {}, fast, 300ms, 50ms, 300ms}),
                         [](const auto& info) { return info.param.name; });

// --- chatter ----------------------------------------------------------------------------

struct ChatterCase {
    std::string name;
    int baud;
    double rate;        // bytes/s asked for
    // A minimum: the loop ends with the line that reaches it, so 300 bytes are 20 lines of 15.
    std::size_t bytes;  // read this many
};

// Short names in test listings instead of a byte dump.
void PrintTo(const ChatterCase& c, std::ostream* os) { *os << c.name; }

class ChatterTest : public ::testing::TestWithParam<ChatterCase> {};

TEST_P(ChatterTest, NumberedNoiseLinesNoFasterThanTheRate) {
    const auto& c = GetParam();
    ControllerSim sim(fast_options(c.baud));
    Client client(sim.port_path());
    // A byte takes 10 bits on the wire, so 9600 baud carries 960 bytes/s however much more is
    // asked for. Baud 0 means no pacing and must be left out of the minimum, or the limit would be
    // 0.
    const double carried = c.baud > 0 ? std::min(c.rate, c.baud / 10.0) : c.rate;
    // Taken before the fault is armed, so the time allowed below is never too short.
    const auto armed = SteadyClock::now();
    FaultParams p;
    p.chatter_rate = c.rate;
    sim.inject(Fault::Chatter, p);

    std::size_t total = 0;
    int expected_number = 0;
    while (total < c.bytes) {
        const auto r = client.read_until("\r\n");
        ASSERT_TRUE(r) << "chatter stopped after " << total << " bytes";
        const auto line = lines_of(r->bytes).front();
        ASSERT_TRUE(is_noise(line)) << line;
        // The number starts after the 8 characters of "# noise "; stoi reads "00012" as decimal
        // 12. A gap or a repeat means a line was lost or sent twice.
        EXPECT_EQ(std::stoi(line.substr(8)), expected_number++) << "lines are numbered on";
        total += r->bytes.size();
        // Bytes cannot come before their time: a bound that holds however
        // slow the machine is.
        const double allowed = carried * std::chrono::duration<double>(r->arrivals.back().time - armed).count();
        // One whole line of grace on top of the rate. At 960 bytes/s, 0.1 s allows 96 + 15 = 111
        // bytes: seven lines (105) pass, eight (120) do not.
        EXPECT_LE(static_cast<double>(total), allowed + noise_line) << "after " << total << " bytes";
    }
    EXPECT_EQ(sim.violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ChatterTest,
                         ::testing::Values(ChatterCase{"Unpaced", 0, 20'000, 3000},
                                           ChatterCase{"CappedByThePacedWire", 9600, 1e6, 300}),
                         [](const auto& info) { return info.param.name; });

FaultParams chatter_at(double rate) {
    FaultParams p;
    p.chatter_rate = rate;
    return p;
}

// Chatter stays armed through twenty exchanges, so noise and replies meet at varying moments. A
// noise line inside a reply would push a greeting line out of the last two places.
TEST(ChatterTest, NeverInsideAReply) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    sim.inject(Fault::Chatter, chatter_at(200'000));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto reply = client.exchange("z00");
        ASSERT_TRUE(reply);
        ASSERT_GE(reply->size(), 2u);
        // Noise may come before the reply; the reply itself is whole.
        EXPECT_EQ(Lines(reply->end() - 2, reply->end()), greeting);
        // Written as k + 2 < size so that nothing is subtracted from an unsigned size. With 5
        // lines it checks 0 to 2, all but the greeting.
        for (std::size_t k = 0; k + 2 < reply->size(); ++k) EXPECT_TRUE(is_noise((*reply)[k])) << (*reply)[k];
    }
    EXPECT_EQ(sim.violations(), 0);
}

// The move needs 1,000,000 steps of 200 us, far longer than the test, so noise counted while it
// runs can only come from the wait.
TEST(ChatterTest, FillsTheWaitForAMove) {
    ControllerSim sim(with_speedup(1.0));
    Client client(sim.port_path());
    sim.inject(Fault::Chatter, chatter_at(100'000));
    client.send("a11000000");  // 200 s
    // The count of bytes must start after the command was taken, or noise from before the move
    // would count towards the 1000.
    ASSERT_TRUE(sim.wait_for_commands(1, deadline));
    const auto before = sim.status().bytes_sent;
    ASSERT_TRUE(sim.wait_until([&](const Status& s) { return s.bytes_sent >= before + 1000; }, deadline));
    EXPECT_TRUE(sim.wait_until([](const Status& s) { return s.steps[0] > 0 && s.steps[0] < 1'000'000; }, deadline))
        << "still moving";
    // Lets the rest of the move finish almost at once, so that END comes. A move has no data of
    // its own, so every line before END has to be noise.
    sim.set_speedup(1e9);
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->empty());
    for (const auto& line : *reply) EXPECT_TRUE(is_noise(line)) << line;
}

TEST(ChatterTest, FaultNoneEndsIt) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    sim.inject(Fault::Chatter, chatter_at(1e6));
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.bytes_sent >= 10'000; }, deadline));
    sim.inject(Fault::None);
    // Only its success is checked, since noise sent before the fault ended may still precede this
    // reply.
    ASSERT_TRUE(client.exchange("bs0"));  // after any batch already on its way
    // The client may have END before the simulator has counted the command as handled. Waiting for
    // the count settles the first exchange before its bytes are taken as the baseline.
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.handled >= 1; }, deadline));
    const auto before = sim.status().bytes_sent;
    EXPECT_EQ(client.exchange("bs0"), Lines{"100"});
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.handled >= 2; }, deadline));
    // Exactly 5 + 5 = 10 bytes; a single noise line would make it 25.
    EXPECT_EQ(sim.status().bytes_sent - before, std::string("100\r\nEND\r\n").size()) << "nothing but the reply";
}

// --- long line ---------------------------------------------------------------------------

struct LongLineCase {
    std::string name;
    std::string command;
    // Without the CR LF, as it is compared with a line already split off.
    std::size_t length;
    Lines data;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

class LongLineTest : public ::testing::TestWithParam<LongLineCase> {};

// The long line must come as one extra line in front of the usual data. The second exchange
// expects that data alone, so a case needs a command that answers the same twice.
TEST_P(LongLineTest, OneLineOfTheLengthBeforeTheData) {
    const auto& c = GetParam();
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    FaultParams p;
    p.long_line = c.length;
    sim.inject(Fault::LongLine, p);
    const auto reply = client.exchange(c.command);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), c.data.size() + 1);
    EXPECT_EQ(reply->front().size(), c.length);
    EXPECT_EQ(reply->front().find_first_not_of('~'), std::string::npos) << "no CR or LF inside";
    EXPECT_EQ(Lines(reply->begin() + 1, reply->end()), c.data);
    EXPECT_EQ(client.exchange(c.command), c.data) << "once only";
}

// From the shortest line to the default length, which is read from FaultParams so that the case
// follows it if it changes.
INSTANTIATE_TEST_SUITE_P(Lengths, LongLineTest,
                         ::testing::Values(LongLineCase{"OneByte", "z00", 1, greeting},
                                           LongLineCase{"AcrossSeveralPieces", "b10", 200'000, {"0"}},
                                           LongLineCase{
                                               "DefaultFourMebibytes", "bs0", FaultParams{}.long_line, {"100"}}),
                         [](const auto& info) { return info.param.name; });

// f00 and the move a15 answer with END alone, so the fault stays armed until b10. Its "5" is the
// position left by those 5 steps.
TEST(LongLineTest, WaitsForAReplyWithData) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    FaultParams p;
    p.long_line = 10;
    sim.inject(Fault::LongLine, p);
    EXPECT_EQ(client.exchange("f00"), Lines{});
    EXPECT_EQ(client.exchange("a15"), Lines{});
    EXPECT_EQ(client.exchange("b10"), (Lines{"~~~~~~~~~~", "5"}));
}

// --- flood after a move -------------------------------------------------------------------

class FloodTest : public ::testing::TestWithParam<std::size_t> {};

// Adds up the flood line by line and wants the exact count. At most sizes one line cannot be a
// standard noise line, so lines of another length are checked only for their characters.
TEST_P(FloodTest, ExactlyTheBytesInNoiseLinesBeforeEnd) {
    const std::size_t bytes = GetParam();
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    FaultParams p;
    p.flood_bytes = bytes;
    sim.inject(Fault::FloodMove, p);
    const auto reply = client.exchange("a1100");
    ASSERT_TRUE(reply);
    std::size_t total = 0;
    int number = 0;
    for (const auto& line : *reply) {
        // Puts back the CR LF that splitting took off. For 2 bytes the flood is thus one empty
        // line.
        total += line.size() + 2;
        if (line.size() == noise_line - 2) {
            ASSERT_TRUE(is_noise(line)) << line;
            EXPECT_EQ(std::stoi(line.substr(8)), number) << "lines are numbered on";
        } else {
            // The one line sized to make the count exact: a noise line cut
            // short or widened with spaces.
            EXPECT_EQ(line.find_first_not_of("# noise0123456789 "), std::string::npos) << line;
        }
        // The odd-sized line uses up a number too, so this counts lines of both kinds.
        ++number;
    }
    EXPECT_EQ(total, bytes);
    EXPECT_EQ(sim.steps(0), 100) << "the move itself was made";
    EXPECT_EQ(client.exchange("a11"), Lines{}) << "once only";
}

// Sizes around whole lines: 30 is two lines of 15, and 31 leaves 1 byte over, too little for a
// line of its own because CR LF takes 2.
INSTANTIATE_TEST_SUITE_P(Sizes, FloodTest, ::testing::Values(2, 15, 29, 30, 31, 1'000'003),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

// Neither a query nor a refused move uses the fault up. a10, a move of 0 steps, does: its 30 bytes
// come as two lines of 15.
TEST(FloodTest, WaitsForAMove) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    FaultParams p;
    p.flood_bytes = 30;
    sim.inject(Fault::FloodMove, p);
    EXPECT_EQ(client.exchange("b10"), Lines{"0"});
    EXPECT_EQ(client.exchange("a1999999999999"), Lines{"ERR move out of range 'a1999999999999'"})
        << "a refused move is no move";
    const auto reply = client.exchange("a10");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 2u);
}

// The reader keeps up, the reader stops reading, nobody reads at all: each
// time the simulator is in the middle of 64 MiB and must stop at once.
struct StopCase {
    std::string name;
    std::size_t read_first;  // bytes the client takes before it stops reading
    bool keep_reading;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class FloodStopTest : public ::testing::TestWithParam<StopCase> {};

// The simulator is held by pointer so that it can be destroyed in mid-flood while the client lives
// on to see the line hang up.
TEST_P(FloodStopTest, DestructionMidFloodIsPrompt) {
    const auto& c = GetParam();
    auto sim = std::make_unique<ControllerSim>(fast_options());
    Client client(sim->port_path());
    sim->inject(Fault::FloodMove, FaultParams{});  // 64 MiB
    client.send("a11");
    ASSERT_GE(client.discard(c.read_first), c.read_first);
    std::thread reader;
    // With a reader running, the 1 MiB already taken shows that the flood is under way. Without
    // one, the wait makes sure of it: bytes sent, but the command not yet handled.
    if (c.keep_reading)
        reader = std::thread([&] { client.wait_hang_up(); });
    else
        ASSERT_TRUE(sim->wait_until([](const Status& s) { return s.handled == 0 && s.bytes_sent > 0; }, deadline));
    sim.reset();  // a hang here is caught by the test's time limit
    // Joined before the client is used here again, so that two threads do not read from it at
    // once.
    if (reader.joinable()) reader.join();
    EXPECT_TRUE(client.wait_hang_up());
}

INSTANTIATE_TEST_SUITE_P(Readers, FloodStopTest,
                         ::testing::Values(StopCase{"KeepsReading", 1 << 20, true},
                                           StopCase{"StopsReading", 1 << 20, false}, StopCase{"NeverReads", 0, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kvtrn5::sim
