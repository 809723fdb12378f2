// The motion model with plain numbers: simulated seconds in, step counts out,
// no pseudo-terminal and no waiting.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "motion_model.h"

namespace kvtrn5::sim {
namespace {

// Each test passes the time in as an argument, so a query can jump ahead by seconds or by
// centuries without sleeping. A MotionModel starts from three counts; start_move() gives the end
// time, or nothing if the move is refused, and position() works out the count for the time asked.
// finish_move(), abandon_move(), run() and set_pulse_duration() change what later queries are
// worked out from, so the tests call them in order of time. The last tests put a SimClock in
// front, which turns real time points into simulated seconds and back.
constexpr long long top = ControllerSim::max_steps;
constexpr long long bottom = ControllerSim::min_steps;

// --- how long a move takes -----------------------------------------------------------

struct MoveTimeCase {
    const char* name;
    int pulse;  // us
    long long steps;
    double seconds;  // the move's length, worked out by hand: 2 pulses a step
};

void PrintTo(const MoveTimeCase& c, std::ostream* os) { *os << c.name; }

class MoveTimeTest : public ::testing::TestWithParam<MoveTimeCase> {};

TEST_P(MoveTimeTest, TakesTwoPulsesAStepAndLandsExactly) {
    const auto& c = GetParam();
    // Channel 1 starts at 500 so that a result counted from zero instead of from the starting
    // position would show.
    MotionModel model({0, 500, 0});
    model.set_pulse_duration(c.pulse, 0.0);
    const double start = 10.0;
    const auto end = model.start_move(1, c.steps, start);
    // This asks whether the move was accepted, not whether the end time is nonzero; a move of no
    // steps is accepted too and ends at its start.
    ASSERT_TRUE(end);
    EXPECT_NEAR(*end - start, c.seconds, 1e-12);
    EXPECT_EQ(model.position(1, start), 500);
    // Half way the count may be rounded either way, hence the tolerance of 1; at the end it must
    // be exact.
    EXPECT_NEAR(model.position(1, start + c.seconds / 2), 500 + c.steps / 2, 1);
    // Asked before finish_move(): the target is reached by time alone, even if the caller is late
    // to finish the move.
    EXPECT_EQ(model.position(1, *end), 500 + c.steps);
    model.finish_move(1);
    EXPECT_FALSE(model.moving(1));
    EXPECT_EQ(model.position(1, *end + 1e6), 500 + c.steps);
}

// The time is the number of steps, whatever their sign, times two pulses: 2012 steps back at 100
// us take 2012 * 200 us = 0.4024 s, and 10 steps at 65535 us take 1.3107 s.
INSTANTIATE_TEST_SUITE_P(
    Pulses, MoveTimeTest,
    ::testing::Values(MoveTimeCase{"Fast", 80, 3148, 0.50368}, MoveTimeCase{"Median", 100, 3148, 0.6296},
                      MoveTimeCase{"Slow", 150, 3148, 0.9444}, MoveTimeCase{"Backward", 100, -2012, 0.4024},
                      MoveTimeCase{"ShortestPulse", 1, 1000, 0.002}, MoveTimeCase{"LongestPulse", 65535, 10, 1.3107},
                      MoveTimeCase{"NoSteps", 100, 0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MotionModelTest, PulseChangedDuringAMoveLeavesItsTime) {
    MotionModel model;
    const auto end = model.start_move(0, 1000, 0.0);  // 0.2 s at 100 us
    model.set_pulse_duration(150, 0.1);
    ASSERT_TRUE(end);
    EXPECT_NEAR(*end, 0.2, 1e-12);
    // 0.15 s at 200 us a step is 750 steps. Had the new pulse applied from 0.1 s on, it would be
    // about 667.
    EXPECT_NEAR(model.position(0, 0.15), 750, 1);
}

// --- the counters' range -------------------------------------------------------------

struct RangeCase {
    const char* name;
    long long from;
    long long steps;
    bool accepted;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class MoveRangeModelTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MoveRangeModelTest, AMoveEndingOutsideTheCountersIsRefusedAndNothingChanges) {
    const auto& c = GetParam();
    MotionModel model({c.from, 0, 0});
    const auto end = model.start_move(0, c.steps, 0.0);
    EXPECT_EQ(end.has_value(), c.accepted);
    EXPECT_EQ(model.moving(0), c.accepted);
    if (c.accepted) {
        model.finish_move(0);
        EXPECT_EQ(model.position(0, *end), c.from + c.steps);
    } else {
        // Asked long after the move would have ended, so a refused move that was still recorded
        // would show.
        EXPECT_EQ(model.position(0, 1e9), c.from);
    }
}

// Both ends of the range belong to it: top - 1 plus 1 is accepted, top plus 1 is not. What counts
// is where the move ends, not its length, so the whole range in one move is fine.
INSTANTIATE_TEST_SUITE_P(Ends, MoveRangeModelTest,
                         ::testing::Values(RangeCase{"UpToTheTop", top - 1, 1, true},
                                           RangeCase{"PastTheTop", top, 1, false},
                                           RangeCase{"DownToTheBottom", bottom + 1, -1, true},
                                           RangeCase{"PastTheBottom", bottom, -1, false},
                                           RangeCase{"TheWholeRangeDown", top, bottom - top, true},
                                           RangeCase{"OneMoreThanTheWholeRange", top, bottom - top - 1, false},
                                           RangeCase{"EighteenDigits", 0, 999'999'999'999'999'999, false},
                                           RangeCase{"EighteenDigitsBack", 0, -999'999'999'999'999'999, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MotionModelTest, ARefusedMoveLeavesARunRunning) {
    MotionModel model({top - 100, 0, 0});
    model.run(0, +1, 0.0);                         // 5000 steps a second
    EXPECT_FALSE(model.start_move(0, 100, 0.01));  // the run has made 50 steps: 50 are left
    EXPECT_EQ(model.run_direction(0), 1);
    // At 0.012 s the run has made 60 steps, so it went on counting through the refusal.
    EXPECT_NEAR(model.position(0, 0.012), top - 40, 1);
}

struct RunRangeCase {
    const char* name;
    long long from;
    int direction;
    long long end;
};

void PrintTo(const RunRangeCase& c, std::ostream* os) { *os << c.name; }

class RunSaturationTest : public ::testing::TestWithParam<RunRangeCase> {};

TEST_P(RunSaturationTest, ARunStopsCountingAtTheEndOfTheRange) {
    const auto& c = GetParam();
    MotionModel model({c.from, 0, 0});
    model.run(0, c.direction, 0.0);  // 5000 steps a second
    EXPECT_NEAR(model.position(0, 0.001), c.from + 5 * c.direction, 1);
    // One second is worth 5000 steps, but only 10 are left before the end.
    EXPECT_EQ(model.position(0, 1.0), c.end);
    EXPECT_EQ(model.position(0, 1e12), c.end) << "however long the run";
    model.set_pulse_duration(50, 2.0);  // settles the run at the end; 10000 steps a second from here
    EXPECT_EQ(model.position(0, 3.0), c.end);
    // Without the stop, about 30000 steps would have piled up by now, 10000 in the first two
    // seconds and 20000 in the next two, and the way back would start far outside the range.
    model.run(0, -c.direction, 4.0);
    EXPECT_NEAR(model.position(0, 4.001), c.end - 10 * c.direction, 1) << "and counts back from there at once";
}

INSTANTIATE_TEST_SUITE_P(Directions, RunSaturationTest,
                         ::testing::Values(RunRangeCase{"Forward", top - 10, +1, top},
                                           RunRangeCase{"Backward", bottom + 10, -1, bottom}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- runs, stalls and changes under way ------------------------------------------------

TEST(MotionModelTest, ARunCountsAtTheRateOfEachPulseDuration) {
    MotionModel model;
    model.run(2, +1, 1.0);
    model.set_pulse_duration(50, 2.0);  // 5000 steps made at 200 us; then 10000 a second
    // 5000 steps up to 2.0 s plus 0.5 s at 10000 a second. A rate change must first settle the
    // steps already made, or the new rate would be applied to them as well. Two stretches may each
    // round, hence the tolerance of 2.
    EXPECT_NEAR(model.position(2, 2.5), 10000, 2);
    model.run(2, 0, 3.0);
    EXPECT_NEAR(model.position(2, 100.0), 15000, 2);
    EXPECT_EQ(model.position(2, 100.0), model.position(2, 200.0));
    EXPECT_EQ(model.run_direction(2), 0);
}

TEST(MotionModelTest, AMoveEndsARun) {
    MotionModel model;
    model.run(0, -1, 0.0);
    const auto end = model.start_move(0, 100, 1.0);  // from -5000
    // The direction drops to 0 as soon as the move is accepted, before it has finished.
    EXPECT_EQ(model.run_direction(0), 0);
    ASSERT_TRUE(end);
    model.finish_move(0);
    EXPECT_NEAR(model.position(0, 50.0), -4900, 1);
}

TEST(MotionModelTest, AStallingMoveStopsDeadHalfWay) {
    MotionModel model;
    // The last argument makes the move stall. The time returned is then that of the stall, half
    // the full length, and an odd count is cut down: 3147 / 2 gives 1573.
    const auto end = model.start_move(0, 3147, 0.0, true);
    ASSERT_TRUE(end);
    EXPECT_NEAR(*end, 3147 * 200e-6 / 2, 1e-12);
    EXPECT_NEAR(model.position(0, *end / 2), 3147 / 4, 1);
    EXPECT_EQ(model.position(0, *end), 1573);
    EXPECT_EQ(model.position(0, *end * 10), 1573) << "before the serve loop has caught up";
    model.finish_move(0);
    EXPECT_EQ(model.position(0, 1e6), 1573);
}

TEST(MotionModelTest, AnAbandonedMoveStandsWhereItHadGot) {
    MotionModel model;
    ASSERT_TRUE(model.start_move(1, -10000, 0.0));  // 2 s
    // Unlike finish_move(), this needs the time, because the count depends on how far the move had
    // come: a quarter of its 2 s, so 2500 of the 10000 steps.
    model.abandon_move(1, 0.5);
    EXPECT_FALSE(model.moving(1));
    EXPECT_NEAR(model.position(1, 10.0), -2500, 1);
}

TEST(MotionModelTest, APositionSetDuringAMoveCarriesItOnFromThere) {
    MotionModel model;
    ASSERT_TRUE(model.start_move(0, 1000, 0.0));  // 0.2 s
    // The 500 steps still to go are kept, not the old target of 1000, so the move ends at 5500 and
    // still at 0.2 s.
    model.set_position(0, 5000, 0.1);             // 500 steps made
    EXPECT_EQ(model.position(0, 0.1), 5000);
    EXPECT_NEAR(model.position(0, 0.15), 5250, 1);
    model.finish_move(0);
    EXPECT_NEAR(model.position(0, 1.0), 5500, 1);
}

TEST(MotionModelTest, ZeroingWhileRunningCountsOnFromZero) {
    MotionModel model({7, 8, 9});
    model.run(1, +1, 0.0);
    // Zeroing reaches the standing channels as well as the running one, and does not stop the run:
    // 0.5 s later it has counted 2500 steps.
    model.zero(1.0);
    const auto p = model.positions(1.5);
    EXPECT_EQ(p[0], 0);
    EXPECT_NEAR(p[1], 2500, 1);
    EXPECT_EQ(p[2], 0);
}

// --- simulated time ------------------------------------------------------------------

using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// The move's end is fixed in simulated time and only its real time shifts. After 0.2 s at speed 1,
// 0.4296 s are left: 0.04296 s at 10, 0.8592 s at 0.5. At 1e-6 it would be 429600 s, which is cut
// to the one-hour limit on a wait.
TEST(SimClockTest, ASpeedUpChangedMidMoveMovesItsEnd) {
    struct Case {
        double later;              // the speed-up set 200 ms into the move
        Clock::duration real_end;  // when the move of 0.6296 s is over, from t0
    } cases[] = {
        {10.0, microseconds(242'960)},   // 0.2 s at 1, then 0.4296 s at 10
        {0.5, microseconds(1'059'200)},  // then at half speed
        // Then so slow that a waiter is told to look again in an hour.
        {1e-6, milliseconds(200) + std::chrono::hours(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later);
        MotionModel model;
        SimClock clock(t0, 1.0);
        const auto end = model.start_move(0, 3148, clock.at(t0));
        ASSERT_TRUE(end);
        const auto changed = t0 + milliseconds(200);
        EXPECT_NEAR(std::chrono::duration<double>(clock.real_time_of(*end, t0) - t0).count(), 0.6296, 1e-6);
        clock.set_speedup(c.later, changed);
        // The clock has to carry on from the moment of the change. Applying 10 to the time since
        // t0 would jump from 0.2 s to 2 s and throw the move forward.
        EXPECT_DOUBLE_EQ(clock.at(changed), 0.2) << "time already passed stays";
        EXPECT_NEAR(model.position(0, clock.at(changed)), 1000, 1);
        const auto real_end = clock.real_time_of(*end, changed) - t0;
        EXPECT_NEAR(std::chrono::duration<double>(real_end - c.real_end).count(), 0.0, 1e-6);
    }
}

TEST(SimClockTest, RefusesSpeedUpsOutsideItsRange) {
    for (double bad : {0.0, -1.0, 1e19, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SimClock(t0, bad), std::invalid_argument);
        SimClock clock(t0, 1.0);
        EXPECT_THROW(clock.set_speedup(bad, t0), std::invalid_argument);
        // A refused speed-up leaves the old one in force.
        EXPECT_EQ(clock.speedup(), 1.0);
    }
}

TEST(SimClockTest, AnOverflowedTimeWaitsTheLongestWait) {
    SimClock clock(t0, ControllerSim::max_speedup);
    const auto now = t0 + std::chrono::hours(24 * 365 * 100);  // a century on
    // Neither value can be converted to a clock duration, so real_time_of() has to fall back to
    // the one-hour limit, counted from the time passed in.
    for (double sim_s : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        const auto wait = clock.real_time_of(sim_s, now) - now;
        EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 3600.0, 1e-3) << sim_s;
    }
}

}  // namespace
}  // namespace kvtrn5::sim
