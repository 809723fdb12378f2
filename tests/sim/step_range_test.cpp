// The step counters hold 32 bits: moves that would leave that range are
// refused without moving, continuous runs stop counting at its ends, and no
// arithmetic on the way overflows (the sanitizer build aborts on that).

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "controller_sim.h"
#include "sim_client.h"
#include "sim_fixtures.h"

namespace kvtrn5::sim {
namespace {

using namespace testing;

constexpr long long top = ControllerSim::max_steps;
constexpr long long bottom = ControllerSim::min_steps;

struct MoveCase {
    std::string name;
    long long start;
    std::string command;
    bool refused;
    long long end;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MoveRangeTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveRangeTest, MoveLeavingTheRangeIsRefusedWithoutMoving) {
    const auto& c = GetParam();
    Options o = fast_options();
    o.speedup = 1e12;  // any move is over at once
    ControllerSim sim(o);
    sim.set_steps(0, c.start);
    Client client(sim.port_path());
    const Lines expected = c.refused ? Lines{"ERR move out of range '" + c.command + "'"} : Lines{};
    EXPECT_EQ(client.exchange(c.command), expected);
    EXPECT_EQ(sim.steps(0), c.end);
    EXPECT_EQ(client.exchange("b10"), Lines{std::to_string(c.end)});
    EXPECT_EQ(sim.status().refused_moves, c.refused ? 1 : 0);
    EXPECT_EQ(sim.violations(), 0) << "a refused move is no protocol violation";
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveRangeTest,
                         ::testing::Values(MoveCase{"UpToTheTop", top - 100, "a1100", false, top},
                                           MoveCase{"PastTheTop", top - 100, "a1101", true, top - 100},
                                           MoveCase{"DownToTheBottom", bottom + 5, "a1-5", false, bottom},
                                           MoveCase{"PastTheBottom", bottom + 5, "a1-6", true, bottom + 5},
                                           MoveCase{"AcrossTheWholeRange", bottom, "a14294967295", false, top},
                                           MoveCase{"LongestArgument", top, "a1999999999999999999", true, top},
                                           MoveCase{"LongestNegativeArgument", bottom, "a1-999999999999999999", true,
                                                    bottom}),
                         [](const auto& info) { return info.param.name; });

TEST(StepRangeTest, RefusedMoveLeavesARunningChannelRunning) {
    Options o;
    o.speedup = 1.0;  // 5000 steps/s: a run needs 200 s to make room for the move
    ControllerSim sim(o);
    sim.set_steps(0, top - 10);
    Client client(sim.port_path());
    ASSERT_EQ(client.exchange("c1-1"), Lines{});
    EXPECT_EQ(client.exchange("a11000000"), Lines{"ERR move out of range 'a11000000'"});
    EXPECT_TRUE(sim.running(0));
}

class RunRangeTest : public ::testing::TestWithParam<int> {};

TEST_P(RunRangeTest, RunStopsCountingAtTheEndOfTheRange) {
    const int direction = GetParam();
    const long long limit = direction > 0 ? top : bottom;
    Options o;
    o.speedup = 1.0;
    ControllerSim sim(o);
    sim.set_steps(0, limit - direction * 1000);
    Client client(sim.port_path());
    ASSERT_EQ(client.exchange(direction > 0 ? "c11" : "c1-1"), Lines{});
    // Far more steps than the counter holds, every second.
    sim.set_speedup(1e15);
    ASSERT_TRUE(sim.wait_until([&](const Status& s) { return s.steps[0] == limit; }, deadline));
    EXPECT_EQ(client.exchange("b10"), Lines{std::to_string(limit)}) << "held at the end while running";
    ASSERT_EQ(client.exchange("c10"), Lines{});
    EXPECT_EQ(client.exchange("b10"), Lines{std::to_string(limit)});
    // And it counts back from there.
    sim.set_speedup(1.0);
    ASSERT_EQ(client.exchange(direction > 0 ? "a1-7" : "a17"), Lines{});
    EXPECT_EQ(sim.steps(0), limit - direction * 7);
}

INSTANTIATE_TEST_SUITE_P(Directions, RunRangeTest, ::testing::Values(1, -1),
                         [](const auto& info) { return info.param > 0 ? "Forward" : "Backward"; });

TEST(StepRangeTest, SetStepsOutsideTheRangeIsRefused) {
    ControllerSim sim(fast_options());
    EXPECT_THROW(sim.set_steps(0, top + 1), std::out_of_range);
    EXPECT_THROW(sim.set_steps(2, bottom - 1), std::out_of_range);
    sim.set_steps(1, bottom);
    EXPECT_EQ(sim.steps(1), bottom);
}

}  // namespace
}  // namespace kvtrn5::sim
