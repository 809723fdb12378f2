// The faults that change what a reply says, or whether it comes at all, as a
// client sees them on the line.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "controller_sim.h"
#include "sim_client.h"
#include "sim_fixtures.h"

namespace kvtrn5::sim {
namespace {

using namespace testing;

// --- faults ----------------------------------------------------------------------------

struct ReplyFaultCase {
    // One command sent twice: faulty is the reply while the fault is armed, normal the reply after
    // it has struck.
    std::string name;
    Fault fault;
    std::string command;
    Lines faulty;
    Lines normal;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const ReplyFaultCase& c, std::ostream* os) { *os << c.name; }

class ReplyFaultTest : public ::testing::TestWithParam<ReplyFaultCase> {};

TEST_P(ReplyFaultTest, StrikesOnceThenRepliesNormally) {
    const auto& c = GetParam();
    ControllerSim sim(fast_options());
    // Index 0 is the channel that commands call '1', so "b10" reports these 3148 steps.
    sim.set_steps(0, 3148);
    Client client(sim.port_path());
    sim.inject(c.fault);
    // An empty list here means END came with no data lines before it. If END never came, exchange
    // would return nothing at all, which does not compare equal to an empty list.
    EXPECT_EQ(client.exchange(c.command), c.faulty);
    EXPECT_EQ(client.exchange(c.command), c.normal);
    EXPECT_EQ(sim.violations(), 0) << "the client did nothing wrong";
}

// The stray byte lands in the middle of the first data line: after 2 of the 4 characters of
// "3148", after 8 of the 17 in the greeting. A reply without data gets a line holding just that
// byte. SplitLine expects the same text twice, because the client joins the parts again; the pause
// has its own test below.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyFaultTest,
    ::testing::Values(
        ReplyFaultCase{"NonAsciiInPosition", Fault::NonAsciiByte, "b10", {std::string("31\xB0") + "48"}, {"3148"}},
        ReplyFaultCase{"NonAsciiInGreeting",
                       Fault::NonAsciiByte,
                       "z00",
                       {"KV-TRN5 \xB0simulator", "v1.0"},
                       {"KV-TRN5 simulator", "v1.0"}},
        ReplyFaultCase{"NonAsciiWithoutData", Fault::NonAsciiByte, "f00", {"\xB0"}, {}},
        ReplyFaultCase{"PositionWithoutNumber", Fault::PositionWithoutNumber, "b10", {"pos?"}, {"3148"}},
        ReplyFaultCase{"NoTokenForPosition", Fault::NoToken, "b10", {}, {"3148"}},
        ReplyFaultCase{"NoTokenForSpeed", Fault::NoToken, "bs0", {}, {"100"}},
        ReplyFaultCase{"SplitLine", Fault::SplitReplyLine, "b10", {"3148"}, {"3148"}},
        ReplyFaultCase{"GarbageAroundPosition",
                       Fault::GarbageLines,
                       "b10",
                       {"~#\x1f%", "~~", ")(*&^", "noise", "#", "3148", "~"},
                       {"3148"}}),
    [](const auto& info) { return info.param.name; });

TEST(ControllerSimTest, PositionFaultsWaitForAPositionQuery) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    sim.inject(Fault::PositionWithoutNumber);
    // Neither the speed query nor the greeting may use up the fault; it stays armed until "b30",
    // which also shows that it is not tied to one channel.
    EXPECT_EQ(client.exchange("bs0"), Lines{"100"});
    EXPECT_EQ(client.exchange("z00"), (Lines{"KV-TRN5 simulator", "v1.0"}));
    EXPECT_EQ(client.exchange("b30"), Lines{"pos?"});
}

TEST(ControllerSimTest, FaultNoneDisarms) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    sim.inject(Fault::NoToken);
    sim.inject(Fault::Silent);
    // Has to clear both faults armed above: either one left over would take away the "0" or the
    // whole reply.
    sim.inject(Fault::None);
    EXPECT_EQ(client.exchange("b10"), Lines{"0"});
}

TEST(ControllerSimTest, SplitLinePausesBetweenParts) {
    ControllerSim sim(fast_options());
    sim.set_steps(0, 3148);
    Client client(sim.port_path());
    sim.inject(Fault::SplitReplyLine);
    // Reading up to END first means that all parts of the reply have gone out before the
    // transcript is examined.
    ASSERT_EQ(client.exchange("b10"), Lines{"3148"});
    std::vector<TranscriptEntry> sent;
    for (auto& e : sim.transcript())
        if (e.dir == TranscriptEntry::Dir::Sent) sent.push_back(e);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].text, "31");
    EXPECT_EQ(sent[1].text, "48\r\n");
    EXPECT_EQ(sent[2].text, "END\r\n");
    // Long enough to trip a 0.5 s line timeout; the pause is not scaled.
    EXPECT_GE(sent[1].time - sent[0].time, 600ms);
}

TEST(ControllerSimTest, SilentReadsButNeverAnswers) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    sim.inject(Fault::Silent);
    client.send("z00");
    // With no reply to wait for, the count of handled commands is the only sign that the simulator
    // has read this one.
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.handled >= 1; }, deadline));
    client.send("a1100");
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.handled >= 2; }, deadline));
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"z00", "a1100"}));
    EXPECT_FALSE(any_sent(sim.transcript()));
    // Checked after both commands were handled, since pending does not wait for late bytes.
    EXPECT_EQ(client.pending(), "");
    EXPECT_EQ(sim.steps(0), 0) << "a silent unit does not act either";
}

TEST(ControllerSimTest, StallInMoveStopsHalfWayAndFallsSilent) {
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    // A normal reply first, so the transcript holds sent entries and its last entry can show that
    // none followed the stall.
    ASSERT_EQ(client.exchange("z00").has_value(), true);
    sim.inject(Fault::StallInMove);
    client.send("a11000");
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.stalled; }, deadline));
    // Half of the 1000 steps asked for.
    EXPECT_EQ(sim.steps(0), 500);
    client.send("b10");
    // Three commands by now: the greeting, the stalled move and this query.
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.handled >= 3; }, deadline));
    const auto t = sim.transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().dir, TranscriptEntry::Dir::Received) << "nothing sent after the stall";
    EXPECT_EQ(client.pending(), "");
}

class HangUpTest : public ::testing::TestWithParam<int> {};

TEST_P(HangUpTest, PortVanishesAfterGivenCommands) {
    const int after = GetParam();
    ControllerSim sim(fast_options());
    Client client(sim.port_path());
    sim.inject(Fault::HangUpAfterCommands, after);
    for (int i = 0; i < after; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client.exchange("bs0"), Lines{"100"});
    }
    EXPECT_TRUE(client.wait_hang_up());
    EXPECT_TRUE(sim.hung_up());
    // The port must go right after the last counted command, with no further one recorded.
    EXPECT_EQ(sim.commands().size(), static_cast<std::size_t>(after));
}

// With 0 the loop above does not run, and the port has to vanish without having received a
// command.
INSTANTIATE_TEST_SUITE_P(Counts, HangUpTest, ::testing::Values(0, 1, 3));

TEST(ControllerSimTest, HangUpCutsAMoveShort) {
    Options o;
    // At normal speed the move takes minutes, so the hang-up is sure to catch it under way.
    o.speedup = 1.0;
    ControllerSim sim(o);
    Client client(sim.port_path());
    client.send("a1" + std::to_string(endless_move));
    // The move must have been received before the fault is armed; otherwise the port could vanish
    // first and no move would be cut short.
    ASSERT_TRUE(sim.wait_for_commands(1, deadline));
    sim.inject(Fault::HangUpAfterCommands, 0);
    EXPECT_TRUE(client.wait_hang_up());
    // Only an upper bound, because how far the move gets depends on timing.
    EXPECT_LT(sim.steps(0), endless_move);
}

}  // namespace
}  // namespace kvtrn5::sim
