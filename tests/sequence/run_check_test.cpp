// The check before a run: the moves as the link will really make them, from
// where the channels stand, against the limits and the ±720 range, the end
// behaviours' moves too, and the run's time from the learned speeds.
#include "run_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "move_time_model.h"
#include "remaining_work.h"
#include "scan_generators.h"
#include "sequence_points.h"

namespace kvtrn5::sequence {
namespace {

using test::of;
using test::to;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

// One degree is 37781.28 / 360 = 104.948 steps, so a step is about 0.0095 degrees. The steps and
// the odd-looking angles expected below, such as 389.993, follow from this figure.
constexpr double kTs = 37781.28;  // TS-HLQ steps per turn

// Only the positions are set; types, limits and speeds keep their defaults. The figures expected
// below rest on those defaults: motor 1 counts as a TS-HLQ and a run without a speed level uses
// pulse 100, so a changed default shows up as wrong numbers here.
RunSetup at_zero() {
    RunSetup setup;
    setup.steps = {0, 0, 0};
    return setup;
}

// Collects the absolute position of motor 1 after each point, not the steps sent for it, so an
// error in one move carries into all the entries that follow.
std::vector<std::int64_t> steps_of_motor1(const RunPlan& plan) {
    std::vector<std::int64_t> steps;
    for (const PlannedPoint& p : plan.planned) steps.push_back(p.steps_after[0]);
    return steps;
}

// The target is taken as an absolute angle and the difference to the present steps is truncated.
// Going up to 90 needs 9445.32 - 6296 = 3149.32, so 3149 are sent and it stands at 9445. Coming
// back to 60 needs 6296.88 - 9445 = -3148.12, so -3148 are sent and it stands at 6297, not at the
// 6296 reached on the way up.
TEST(RunCheck, PlansStepsTruncatedTowardZeroFromWhereEachMoveStarts) {
    // 30 degrees on a TS-HLQ is 3148.44 steps: 3148 sent. Each move starts
    // where the last one really ended, so a channel that comes back from
    // above ends a step higher than one that came from below.
    const RunPlan plan = check_run(of({to(30), to(60), to(90), to(60), to(30), to(-30)}), at_zero());
    ASSERT_TRUE(plan.ok()) << plan.failure->text;
    EXPECT_THAT(steps_of_motor1(plan), ElementsAre(3148, 6296, 9445, 6297, 3149, -3148));
}

TEST(RunCheck, UsesEachChannelsStepsPerTurn) {
    RunSetup setup = at_zero();
    setup.types = {MotorType::RbxOnk, MotorType::TsHlq, MotorType::TsHlq};
    const RunPlan plan = check_run(of({to(30, 30), to(60)}), setup);
    ASSERT_TRUE(plan.ok());
    // The same 30 degrees give 2012 steps on motor 1 and 3148 on motor 2, while motor 3, which the
    // point leaves out, stays at 0. The second move of motor 1 is 2013 steps, because the fraction
    // lost in the first is made up when the target is absolute.
    EXPECT_EQ(plan.planned[0].steps_after, (std::array<std::int64_t, 3>{2012, 3148, 0}));
    EXPECT_EQ(plan.planned[1].steps_after[0], 4025);
}

struct Case {
    const char* name;
    Sequence sequence;
    RunSetup setup;
    std::optional<CheckFailure::Kind> kind;  // none: the run may start
    // May be null only where kind is empty: Outcome returns before it compares the text in that
    // case, and comparing a std::string with a null pointer is undefined.
    const char* text;                        // the failure's line
};

// Limits motor 2 to -10..30 degrees and derives the expected kind from the text: null means the
// run may start, otherwise OutOfRange is expected. Points at exactly 30 and -10 pass in the case
// Inside, so both bounds belong to the allowed range.
Case limits_case(const char* name, std::vector<SequencePoint> points, const char* text) {
    RunSetup setup = at_zero();
    setup.limits[1] = AngleLimits{-10.0, 30.0};
    return {name, of(std::move(points)), setup, text ? std::optional(CheckFailure::Kind::OutOfRange) : std::nullopt,
            text};
}

// Motor 1 starts at `start` steps, within ±400 degrees; motor 3 keeps to 0..40.
Case with_end(const char* name, std::int64_t start, std::vector<SequencePoint> points, EndBehaviour at_end,
              EndBehaviour on_abort, std::optional<CheckFailure::Kind> kind, const char* text) {
    Sequence s = of(std::move(points));
    s.at_end = std::move(at_end);
    s.on_abort = std::move(on_abort);
    RunSetup setup = at_zero();
    setup.steps[0] = start;
    setup.limits[0] = AngleLimits{-400.0, 400.0};
    setup.limits[2] = AngleLimits{0.0, 40.0};
    // Both positions name a single channel and leave the others empty. "far" lies within motor 1's
    // ±400, so it can only fail by the length of the move, whereas "outside" lies beyond motor 3's
    // 40 and fails wherever the motor stands.
    setup.positions.push_back(NamedPosition{"far", {-390.0, std::nullopt, std::nullopt}});
    setup.positions.push_back(NamedPosition{"outside", {std::nullopt, std::nullopt, 50.0}});
    return {name, s, setup, kind, text};
}

// 390 degrees are 40929.72 steps, truncated to 40929. Starting here and passing through 0 to 390
// keeps each move of a sequence near 390 degrees, while the way back to the start is 779.986 and
// breaks the 720 rule.
constexpr std::int64_t kMinus390 = -40929;  // steps: -389.993 degrees

const EndBehaviour kStay{};
const EndBehaviour kBack{EndMove::BackToStart, {}};
EndBehaviour position(const char* name) { return EndBehaviour{EndMove::Position, name}; }

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunCheckCases : public ::testing::TestWithParam<Case> {};

TEST_P(RunCheckCases, Outcome) {
    const Case& c = GetParam();
    const RunPlan plan = check_run(c.sequence, c.setup);
    if (!c.kind) {
        // The streamed text is evaluated only when the expectation fails. That is why reading the
        // failure is fine here, although a plan that is ok has none.
        EXPECT_TRUE(plan.ok()) << plan.failure->text;
        return;
    }
    ASSERT_FALSE(plan.ok()) << "the run would start";
    EXPECT_EQ(plan.failure->kind, *c.kind);
    EXPECT_EQ(plan.failure->text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RunCheckCases,
    ::testing::Values(
        limits_case("Inside", {to({}, 30), to({}, -10), to({}, 0)}, nullptr),
        limits_case("OutsideALimitAtPoint3", {to({}, 10), to({}, 20), to({}, 30.5), to({}, 0)},
                    "point 3, motor 2: 30.500 degrees lies outside its limits (-10.000 to 30.000 degrees)"),
        // Each target lies within ±720, but the move between them does not.
        Case{"BeyondTheRangeFromWhereTheChannelWouldStand",
             of({to(-400), to(400)}),
             at_zero(),
             CheckFailure::Kind::OutOfRange,
             "point 2, motor 1: the move from -399.998 to 400.000 degrees goes 799.998 degrees, beyond the 720 one "
             "move may go"},
        Case{"BeyondTheRangeFromWhereItStandsNow",
             of({to({}, {}, 0)}),
             [] {
                 RunSetup s = at_zero();
                 // 800 degrees are 83958.4 steps; the cast drops the fraction, and 83958 steps
                 // read back as the 799.996 degrees in the message.
                 s.steps[2] = static_cast<std::int64_t>(800 * kTs / 360);
                 return s;
             }(),
             CheckFailure::Kind::OutOfRange,
             "point 1, motor 3: the move from 799.996 to 0.000 degrees goes 799.996 degrees, beyond the 720 one "
             "move may go"},
        Case{"ThePassAfterTheFirstStartsWhereTheLastPointLeftIt",
             [] {
                 // From 0 the first pass moves at most about 390 degrees at a time. Only the wrap
                 // from the last point of one pass to the first of the next goes 779.993, so the
                 // check has to walk through the passes rather than test the points once.
                 Sequence s = of({to(-390), to(0), to(390)});
                 s.repeat = 2;
                 return s;
             }(),
             at_zero(),
             CheckFailure::Kind::OutOfRange,
             "point 1 of pass 2, motor 1: the move from 389.993 to -390.000 degrees goes 779.993 degrees, beyond "
             "the 720 one move may go"},
        with_end("BackToStartFits", 0, {to(300), to(-300)}, kBack, kBack, std::nullopt, nullptr),
        with_end("BackToStartAtTheEndTooFar", kMinus390, {to(0), to(390)}, kBack, kStay,
                 CheckFailure::Kind::OutOfRange,
                 "at the end, back to the start, motor 1: the move from 389.993 to -389.993 degrees goes 779.986 "
                 "degrees, beyond the 720 one move may go"),
        with_end("AbortBackToStartTooFarAfterPoint3", kMinus390, {to(0), to(100), to(390), to(0)}, kStay, kBack,
                 CheckFailure::Kind::OutOfRange,
                 "on an abort after point 3, back to the start, motor 1: the move from 389.993 to -389.993 degrees "
                 "goes 779.986 degrees, beyond the 720 one move may go"),
        with_end("EndPositionFarFromTheLastPoint", 0, {to(390)}, position("far"), kStay,
                 CheckFailure::Kind::OutOfRange,
                 "at the end, go to \"far\", motor 1: the move from 389.993 to -390.000 degrees goes 779.993 "
                 "degrees, beyond the 720 one move may go"),
        with_end("AbortPositionOutsideItsLimitsBeforeAnyPoint", 0, {to(1)}, kStay, position("outside"),
                 CheckFailure::Kind::OutOfRange,
                 "on an abort before the first point, go to \"outside\", motor 3: 50.000 degrees lies outside its "
                 "limits (0.000 to 40.000 degrees)"),
        with_end("NoSuchPosition", 0, {to(1)}, position("nowhere"), kStay, CheckFailure::Kind::Refused,
                 "the run would end at \"nowhere\", and there is no such position"),
        Case{"NoPoints", of({}), at_zero(), CheckFailure::Kind::Refused, "the sequence has no points"},
        Case{"AChannelThatJogs",
             of({to(1)}),
             [] {
                 RunSetup s = at_zero();
                 // An empty position stands for a channel in motion: there is no place to plan its
                 // moves from, so the run is refused even though the sequence moves only motor 1.
                 s.steps[1].reset();
                 return s;
             }(),
             CheckFailure::Kind::Refused, "motor 2 is running: stop it before the run"},
        Case{"AChannelNotInUse",
             of({to(1), to(1, 2, 3)}),
             [] {
                 RunSetup s = at_zero();
                 // With two channels in use, point 1 is still acceptable and the refusal names
                 // point 2, the first to give motor 3 a target.
                 s.channels = 2;
                 return s;
             }(),
             CheckFailure::Kind::Refused, "point 2 moves motor 3, which is not in use"},
        Case{"NoLog",
             of({to(1)}),
             [] {
                 RunSetup s = at_zero();
                 s.log_problem = "/x: Permission denied";
                 return s;
             }(),
             CheckFailure::Kind::Refused, "the point log cannot be written: /x: Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// The start is kept in steps but the way back is sent as an angle, which is truncated once more.
// An angle that falls a hair short of the start would lose a whole step, so several starts of both
// signs are tried.
TEST(RunCheck, BackToTheStartLandsOnTheStartsStepsExactly) {
    // Whatever the steps, the angle sent back truncates to the start itself.
    for (const std::int64_t start : {0L, 1L, 3148L, -3149L, 12345L, -7777L}) {
        Sequence s = of({to(17.3), to(-61.7), to(0.5001)});
        s.at_end = kBack;
        RunSetup setup = at_zero();
        setup.steps[0] = start;
        const RunPlan plan = check_run(s, setup);
        ASSERT_TRUE(plan.ok()) << plan.failure->text;
        const std::int64_t here = plan.planned.back().steps_after[0];
        // If the channel already stood at the start, no way back would be needed and the
        // comparison below would prove nothing.
        ASSERT_NE(here, start);
        const auto targets = end_targets(kBack, {}, {start, 0, 0}, plan.planned.back().steps_after, setup.types, 3);
        ASSERT_TRUE(targets && (*targets)[0]);
        EXPECT_EQ(here + steps_to(here, *(*targets)[0], kTs), start) << "from " << here;
    }
}

// The speeds are keyed by pulse, here 1000 steps per second at pulse 100. Point 1 costs 3148 /
// 1000 + 0.5 s of dwell; point 3 has 0.88 of a step to go, sends nothing and costs its dwell
// alone. The way back is 6296 steps and carries no dwell.
TEST(RunCheck, EstimatesTheRunFromTheLearnedSpeedsAndDwells) {
    Sequence s = of({to(30), to(60), to(60)});  // the third moves nothing
    for (SequencePoint& p : s.points) p.dwell = 0.5;
    s.repeat = 2;
    s.at_end = kBack;
    RunSetup setup = at_zero();
    setup.steps_per_second[100] = 1000.0;
    const RunPlan plan = check_run(s, setup);
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan.planned.size(), 6u);
    EXPECT_THAT(plan.planned[0].seconds, Optional(3.148 + 0.5));
    EXPECT_THAT(plan.planned[2].seconds, Optional(0.5));
    // Pass 2 starts at 60 degrees: back to 30 is 3147 steps, on to 60 3147 more.
    EXPECT_THAT(plan.planned[3].seconds, Optional(3.147 + 0.5));
    EXPECT_THAT(plan.end_seconds, Optional(6.296));
    EXPECT_NEAR(*plan.total_seconds(), 3.648 + 3.648 + 0.5 + 3.647 + 3.647 + 0.5 + 6.296, 1e-9);
    // Index 5 is the last point of pass 2, so what remains is its dwell and the way back to the
    // start. The index runs on through the passes, from 0 to 5 for three points made twice.
    EXPECT_NEAR(*plan.seconds_from(5), 0.5 + 6.296, 1e-9);
    EXPECT_TRUE(plan.unknown_pulses.empty());
}

// A single point of unknown duration leaves the whole total empty rather than too small. Pulse 80
// is listed once although two points use it. Giving point 3 its own level, Slow at pulse 150,
// makes its time known again: 9445 - 6296 = 3149 steps at 600 per second.
TEST(RunCheck, ASpeedNeverSeenMakesTheTimeUnknown) {
    Sequence s = of({to(30), to(60), to(90)});
    s.points[1].speed = SpeedLevel::Fast;  // pulse 80, never seen
    RunSetup setup = at_zero();
    setup.steps_per_second[100] = 1000.0;
    setup.steps_per_second[150] = 600.0;
    const RunPlan plan = check_run(s, setup);
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(plan.planned[0].seconds);
    EXPECT_FALSE(plan.planned[1].seconds);
    EXPECT_FALSE(plan.planned[2].seconds) << "the level set at point 2 holds for point 3";
    EXPECT_FALSE(plan.total_seconds());
    EXPECT_THAT(plan.unknown_pulses, ElementsAre(80));
    s.points[2].speed = SpeedLevel::Slow;
    EXPECT_THAT(check_run(s, setup).planned[2].seconds, Optional(3149.0 / 600.0));
}

// Planning from index 2 leaves four of the six points. The level is not taken from the setup but
// from the points already passed, so Slow from point 1 prices 3148 - 2098 = 1050 steps at 500 per
// second. The way back is measured from run_start, 3148 steps; from the resumed position it would
// be only 1050.
TEST(RunCheck, AResumedRunIsPlannedFromItsNextPointAtTheSpeedInForce) {
    Sequence s = of({to(10), to(20), to(30)});
    s.points[0].speed = SpeedLevel::Slow;
    s.repeat = 2;
    s.at_end = kBack;
    RunSetup setup = at_zero();
    setup.steps[0] = 2098;  // where point 2 left it (20 degrees)
    setup.run_start = std::array<std::int64_t, 3>{0, 0, 0};
    setup.steps_per_second[150] = 500.0;
    setup.pulse_duration = 100;  // not what the run uses: point 1 set Slow
    const RunPlan plan = check_run(s, setup, 2);
    ASSERT_TRUE(plan.ok());
    ASSERT_EQ(plan.planned.size(), 4u);
    EXPECT_EQ(plan.planned.front().index, 2u);
    EXPECT_EQ(plan.start_steps[0], 2098);
    EXPECT_THAT(plan.planned.front().seconds, Optional((3148.0 - 2098.0) / 500.0));
    EXPECT_THAT(plan.end_seconds, Optional(3148.0 / 500.0)) << "back to the run's start, not to where it resumed";
    EXPECT_EQ(speed_in_force(s, 2), SpeedLevel::Slow);
    EXPECT_FALSE(check_run(s, setup, 6).ok()) << "nothing left to run";
}

// The work is kept as steps per pulse and priced on each call, so a changed rate counts at once
// for what is left. Finishing points 1 and 2 takes off their 6296 steps and the 2 s dwell, leaving
// 3149 + 9445 steps at pulse 150.
TEST(RemainingWork, IsPricedAtTheSpeedsLearnedByThenAndShrinksAsPointsAreDone) {
    Sequence s = of({to(30), to(60), to(90)});
    s.points[2].speed = SpeedLevel::Slow;
    s.points[1].dwell = 2.0;
    s.at_end = kBack;
    const RunPlan plan = check_run(s, at_zero());
    ASSERT_TRUE(plan.ok());
    RemainingWork work(plan);
    std::map<int, double> rates{{100, 1000.0}, {150, 500.0}};
    const MoveSeconds at_rates = [&rates](int, std::int64_t steps, int pulse) -> std::optional<double> {
        const auto rate = rates.find(pulse);
        if (rate == rates.end()) return std::nullopt;
        return static_cast<double>(steps) / rate->second;
    };
    // 3148 + 3148 steps at 100, 3149 and the 9445 back at 150 (Slow holds to the end), 2 s dwell.
    EXPECT_THAT(work.seconds(at_rates), Optional(6.296 + 12.594 / 0.5 + 2.0));
    rates[150] = 1000.0;  // a move taught the estimate that Slow is faster
    EXPECT_THAT(work.seconds(at_rates), Optional(6.296 + 12.594 + 2.0));
    work.done(plan.planned[0]);
    work.done(plan.planned[1]);
    EXPECT_THAT(work.seconds(at_rates), Optional(12.594));
    EXPECT_THAT(RemainingWork::seconds(plan.planned[1], at_rates), Optional(3.148 + 2.0));
    rates.erase(150);
    EXPECT_FALSE(work.seconds(at_rates));
    work.done(plan.planned[2]);
    work.end_done();
    // The rate for pulse 150 is still missing here, yet the answer is 0 and not unknown: a pulse
    // with no work left must not ask for its speed.
    EXPECT_THAT(work.seconds(at_rates), Optional(0.0));
}

// A model may charge for each move beside its steps, so the number of channels that really move
// has to be counted per point. Point 2 repeats point 1, leaves 0.44 of a step and adds no move.
TEST(RemainingWork, CountsTheMovesBesideTheSteps) {
    Sequence s = of({to(30, 30), to(30, 30), to(60)});
    const RunPlan plan = check_run(s, at_zero());
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan.planned[0].moves, 2);
    EXPECT_EQ(plan.planned[1].moves, 0) << "channels already there send nothing";
    EXPECT_EQ(plan.planned[2].moves, 1);
    // 0.1 s a move and 1 ms a step: 3 moves, 3148 + 3148 + 3148 steps.
    const MoveSeconds model = [](int moves, std::int64_t steps, int) -> std::optional<double> {
        return 0.1 * moves + 0.001 * static_cast<double>(steps);
    };
    EXPECT_NEAR(*RemainingWork(plan).seconds(model), 0.3 + 9.444, 1e-9);
}

TEST(MoveTimeModel, SeparatesTheTimeOfAMoveFromTheTimeOfItsSteps) {
    MoveTimeModel model;
    EXPECT_FALSE(model.seconds(100, 1, 1000));
    // 50 ms a move and 200 us a step, at pulse 100: points of one and of two moves.
    const auto real = [](int moves, std::int64_t steps) { return 0.05 * moves + 0.0002 * static_cast<double>(steps); };
    for (const auto& [moves, steps] : std::vector<std::pair<int, std::int64_t>>{{1, 1049}, {1, 1049}, {2, 6296}}) {
        model.add(100, moves, steps, real(moves, steps));
    }
    EXPECT_NEAR(*model.seconds(100, 1, 19900), real(1, 19900), 1e-9) << "a long move";
    EXPECT_NEAR(*model.seconds(100, 3, 300), real(3, 300), 1e-9) << "short ones";
    EXPECT_FALSE(model.seconds(150, 1, 1000)) << "another speed was never seen";
    EXPECT_EQ(model.seconds(100, 0, 0), 0.0);
}

// Equal samples fit endless splits between move and steps. All the time is then put on the steps,
// 0.3 ms each, so twice the steps take twice as long.
TEST(MoveTimeModel, WithOneSizeOfMoveSeenFallsBackToATimePerStep) {
    MoveTimeModel model;
    model.add(80, 1, 1000, 0.3);
    model.add(80, 1, 1000, 0.3);
    EXPECT_NEAR(*model.seconds(80, 1, 1000), 0.3, 1e-12);
    EXPECT_NEAR(*model.seconds(80, 2, 2000), 0.6, 1e-12);
}

// Plain averaging of the 100 samples would give 1.5 s. More than 1.9 s is asked for, so old
// samples must fade within about 50 new ones.
TEST(MoveTimeModel, NewerPointsCountForMore) {
    MoveTimeModel model;
    for (int k = 0; k < 50; ++k) model.add(100, 1, 1000, 1.0);
    for (int k = 0; k < 50; ++k) model.add(100, 1, 1000, 2.0);  // the unit got slower
    EXPECT_GT(*model.seconds(100, 1, 1000), 1.9);
}

// The index counts from 0 through all passes, the name from 1. With two points, index 5 is 5 / 2 =
// 2 full passes and a remainder of 1: point 2 of pass 3. The pass is left out when the sequence
// runs once.
TEST(RunCheck, NamesPointsWithTheirPassWhenRepeated) {
    Sequence s = of({to(1), to(2)});
    EXPECT_EQ(point_name(s, 1), "point 2");
    s.repeat = 3;
    EXPECT_EQ(point_name(s, 5), "point 2 of pass 3");
}

}  // namespace
}  // namespace kvtrn5::sequence
