// Wire pacing at 9600 baud as the client sees it: every path that puts bytes
// on the line takes at least the wire's time for them. Only lower bounds on
// time are asserted; they hold however slow the machine is.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "controller_sim.h"
#include "sim_client.h"
#include "sim_fixtures.h"

namespace kvtrn5::sim {
namespace {

using namespace testing;
using std::chrono::milliseconds;

constexpr int baud = 9600;

struct PacedCase {
    std::string name;
    Fault fault;
    FaultParams params;
    std::string command;
    milliseconds pauses;  // the fault's own pauses on top of the wire time
};

// Short names in test listings instead of a byte dump.
void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

FaultParams with(void (*set)(FaultParams&)) {
    FaultParams p;
    set(p);
    return p;
}

class PacedReplyTest : public ::testing::TestWithParam<PacedCase> {};

TEST_P(PacedReplyTest, TakesAtLeastTheWireTimeOfEveryByte) {
    const auto& c = GetParam();
    ControllerSim sim(fast_options(baud));
    sim.set_steps(0, -77);
    Client client(sim.port_path());
    sim.inject(c.fault, c.params);
    const auto r = timed_exchange(client, c.command);
    ASSERT_TRUE(r);
    const auto& reply = r->reply;
    // No byte before its time: a burst anywhere in the reply shows here even
    // when a wait after it makes up the total.
    for (const auto& a : reply.arrivals)
        ASSERT_GE(a.time - r->sent, wire_time(a.total, baud)) << "byte " << a.total << " of " << reply.bytes.size();
    EXPECT_GE(reply.arrivals.back().time - r->sent, wire_time(reply.bytes.size(), baud) + c.pauses)
        << reply.bytes.size() << " bytes";
    EXPECT_EQ(sim.violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PacedReplyTest,
    ::testing::Values(
        PacedCase{"Greeting", Fault::None, {}, "z00", 0ms}, PacedCase{"Position", Fault::None, {}, "b10", 0ms},
        PacedCase{"GarbageLines", Fault::GarbageLines, {}, "b10", 0ms},
        PacedCase{"SplitLine", Fault::SplitReplyLine, with([](FaultParams& p) { p.split_pause = 50ms; }), "b10", 50ms},
        PacedCase{"LongLine", Fault::LongLine, with([](FaultParams& p) { p.long_line = 200; }), "b10", 0ms},
        PacedCase{"FloodAfterMove", Fault::FloodMove, with([](FaultParams& p) { p.flood_bytes = 300; }), "a15", 0ms},
        PacedCase{"SplitEnd", Fault::SplitEnd, with([](FaultParams& p) { p.end_gap = 50ms; }), "bs0", 50ms},
        PacedCase{"LateReply", Fault::LateReply, with([](FaultParams& p) { p.delay = 100ms; }), "bs0", 100ms}),
    [](const auto& info) { return info.param.name; });

TEST(PacingTest, BytesArriveSpreadOverTheWireTime) {
    ControllerSim sim(fast_options(baud));
    Client client(sim.port_path());
    FaultParams p;
    p.long_line = 90;  // with "0\r\n" and "END\r\n": a 100-byte reply
    sim.inject(Fault::LongLine, p);
    const auto r = timed_exchange(client, "b10");
    ASSERT_TRUE(r);
    const auto& reply = r->reply;
    ASSERT_EQ(reply.bytes.size(), 100u);
    const auto wire = wire_time(100, baud);  // 104 ms
    EXPECT_GE(reply.arrivals.back().time - r->sent, wire);
    // A byte about every millisecond: the client reads it in many pieces
    // over most of that time, not in one lump at the end.
    EXPECT_GE(reply.arrivals.size(), 10u);
    EXPECT_GE(reply.arrivals.back().time - reply.arrivals.front().time, wire / 2);
}

TEST(PacingTest, PacedRepliesArriveIntact) {
    ControllerSim sim(fast_options(baud));
    sim.set_steps(2, -77);
    Client client(sim.port_path());
    EXPECT_EQ(client.exchange("z00"), (Lines{"KV-TRN5 simulator", "v1.0"}));
    EXPECT_EQ(client.exchange("b30"), Lines{"-77"});
    EXPECT_EQ(sim.violations(), 0);
}

TEST(PacingTest, HangUpComesAfterTheLastPacedReply) {
    ControllerSim sim(fast_options(baud));
    Client client(sim.port_path());
    sim.inject(Fault::HangUpAfterCommands, 1);
    EXPECT_EQ(client.exchange("z00"), (Lines{"KV-TRN5 simulator", "v1.0"}))
        << "the whole reply before the plug is pulled";
    EXPECT_TRUE(client.wait_hang_up());
}

}  // namespace
}  // namespace kvtrn5::sim
