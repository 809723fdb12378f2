// Soft limits, named positions and the estimate of a move's time, through
// every kind of request, against a scripted line.
#include <QString>
#include <optional>
#include <vector>

#include "session_fixture.h"

namespace kvtrn5::test {
namespace {

using Kind = Outcome::Kind;

// Each case is one request on Motor 1 against the same limits, with what can be observed of it
// afterwards: the outcome's kind, the log and the commands on the line. The test below moves the
// motor to `start`, sets the limits and empties the records before it makes `request`, so `log`
// and `writes` hold nothing of the preparation. Empty `writes` are a claim too: a refused request
// may not even read the position.
struct LimitCase {
    const char* name;
    double start;  // degrees Motor 1 stands at (TS-HLQ)
    std::function<void(Session&, Completion)> request;
    Kind kind;
    QStringList log;
    std::vector<std::string> writes;
};

// Both ends count as inside: the cases for exactly 30 and exactly -10 expect the move to go. The
// last value switches the limits on.
const Limits kLimits{-10.0, 30.0, true};
const QString kOutside30 =
    "Motor 1: 45.000 degrees lies outside its limits (-10.000 to 30.000 degrees); nothing was sent";

// A move command is `a`, the motor's number counted from 1, then the steps to go from where it
// stands: `a12098` takes Motor 1 on by 2098 steps for 20 degrees, and a reset from 45 degrees is
// `a1-4722`. Part of a step is dropped, so a motor sent to 20 stands at 19.991 and a further 25 is
// checked as 44.991. What counts is where a move ends: from 45, -20 is allowed because it ends
// near 25. A move of 800 breaks both rules, and the range message wins.
std::vector<LimitCase> limit_cases() {
    const QStringList moved{"Running......", "Finished!"};
    return {
        {"Pos_run inside",
         0,
         [](Session& s, Completion d) { s.pos_run(0, "20", d); },
         Kind::Done,
         moved,
         {"a12098", "b10"}},
        {"Pos_run exactly on the high limit",
         0,
         [](Session& s, Completion d) { s.pos_run(0, "30", d); },
         Kind::Done,
         moved,
         {"a13148", "b10"}},
        {"Pos_run exactly on the low limit",
         0,
         [](Session& s, Completion d) { s.pos_run(0, "-10", d); },
         Kind::Done,
         moved,
         {"a1-1049", "b10"}},
        {"Pos_run outside",
         0,
         [](Session& s, Completion d) { s.pos_run(0, "45", d); },
         Kind::OutOfRange,
         {kOutside30},
         {}},
        {"Move_run ending outside",
         20,
         [](Session& s, Completion d) { s.move_run(0, "25", d); },
         Kind::OutOfRange,
         {"Motor 1: 44.991 degrees lies outside its limits (-10.000 to 30.000 degrees); nothing was sent"},
         {}},
        {"Move_run beyond 720 says the range first",
         0,
         [](Session& s, Completion d) { s.move_run(0, "800", d); },
         Kind::OutOfRange,
         {"Range is From -720 to 720!"},
         {}},
        {"Move_run back inside from beyond",
         45,
         [](Session& s, Completion d) { s.move_run(0, "-20", d); },
         Kind::Done,
         moved,
         {"a1-2098", "b10"}},
        {"Reset from beyond, zero inside",
         45,
         [](Session& s, Completion d) { s.reset(0, d); },
         Kind::Done,
         moved,
         {"a1-4722", "b10"}},
        {"Forward with limits",
         0,
         [](Session& s, Completion d) { s.run_continue(0, 1, d); },
         Kind::Refused,
         {"Motor 1 has limits set: Forward and Backward stay off; move it by steps"},
         {}},
        {"Stop with limits still stops",
         0,
         [](Session& s, Completion d) { s.run_continue(0, 0, d); },
         Kind::Done,
         {"Motor 1 Stop."},
         {"c10", "b10"}},
    };
}

// Without this GoogleTest would print a failing case as raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds the fixture anew for each case, so limits and position cannot leak from one to
// the next.
class LimitsThroughEveryRequest : public ::testing::TestWithParam<LimitCase> {
protected:
    SessionRig rig;
};

TEST_P(LimitsThroughEveryRequest, RefusedUnsentOutsideAndAsEverInside) {
    const LimitCase& c = GetParam();
    ASSERT_TRUE(rig.connect());
    // This move must come before the limits are set, since 45 degrees lies outside them and would
    // be refused.
    if (c.start != 0) {
        ASSERT_TRUE(rig.run([&](Completion done) { rig.session->pos_run(0, QString::number(c.start), done); }).ok());
    }
    rig.session->set_limits(0, kLimits);
    rig.new_writes();
    rig.new_lines();
    const Outcome outcome = rig.run([&](Completion done) { c.request(*rig.session, done); });
    EXPECT_EQ(static_cast<int>(outcome.kind), static_cast<int>(c.kind)) << outcome.text.toStdString();
    EXPECT_EQ(rig.new_lines(), c.log);
    EXPECT_EQ(rig.new_writes(), c.writes);
    // Done or refused, a request must not leave motion locked.
    EXPECT_TRUE(rig.session->motion_enabled());
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitsThroughEveryRequest, ::testing::ValuesIn(limit_cases()), [](const auto& info) {
    std::string name = info.param.name;
    // GoogleTest accepts only letters, digits and underscores here, and the names must stay
    // distinct: "Pos_run inside" becomes "Pos_run_inside". The cast is needed because isalnum is
    // undefined for a negative char.
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// Limits are filed under the chosen port and the channel, and can be set before connecting.
// Switching to another port hides them, and switching back brings them up again.
TEST(SessionLimits, ReachedEveryWayAndKeptPerPortAndChannel) {
    SessionRig rig;
    rig.session->choose_port("/dev/ttyKV0");
    rig.session->set_limits(1, Limits{0.0, 90.0, true});
    rig.session->choose_port("/dev/ttyOther");
    EXPECT_FALSE(rig.session->limits(1));
    rig.session->choose_port("/dev/ttyKV0");
    EXPECT_EQ(rig.session->limits(1), (Limits{0.0, 90.0, true}));
    EXPECT_FALSE(rig.session->limits(0));
    // Off, but kept: on again brings them back.
    rig.session->set_limits(1, Limits{0.0, 90.0, false});
    ASSERT_TRUE(rig.connect());
    // 120 lies beyond the kept high of 90, so this succeeds only because the limits are off.
    EXPECT_TRUE(rig.run([&](Completion done) { rig.session->pos_run(1, "120", done); }).ok());
    // A low above the high is no limit at all: refused, nothing changes.
    rig.session->set_limits(1, Limits{50.0, 10.0, true});
    EXPECT_EQ(rig.session->limits(1), (Limits{0.0, 90.0, false}));
}

// A preset gives each channel a target or none. The one completion covers all its moves, which run
// one after another: Motor 1 moves and is read back before Motor 3 starts.
TEST(SessionPresets, GoInChannelOrderAsOneRequest) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.session->save_preset(Preset{"crossed", {90.0, std::nullopt, -45.0}});
    const Outcome outcome = rig.run([&](Completion done) { rig.session->go_to_preset("crossed", done); });
    EXPECT_TRUE(outcome.ok()) << outcome.text.toStdString();
    EXPECT_EQ(rig.new_lines(),
              (QStringList{"Going to \"crossed\"", "Running......", "Finished!", "Running......", "Finished!"}));
    // `a19445` is Motor 1 by 9445 steps for 90 degrees. Motor 2 has no target, so there is no
    // command for it, not even a read.
    EXPECT_EQ(rig.new_writes(), (std::vector<std::string>{"a19445", "b10", "a3-4722", "b30"}));
    EXPECT_EQ(rig.unit.steps(1), 0);
    EXPECT_TRUE(rig.session->motion_enabled());
    for (int i = 0; i < Session::kChannels; ++i) EXPECT_EQ(rig.session->channel_state(i), ChannelState::Idle);
}

// 90 degrees comes to 9445 steps, which Motor 1 has already made, so it has no steps left to go.
// Here the channel is skipped altogether, unlike a reset at zero, which still sends a move of no
// steps.
TEST(SessionPresets, AChannelAlreadyAtItsTargetIsLeftAlone) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    ASSERT_TRUE(rig.run([&](Completion done) { rig.session->pos_run(0, "90", done); }).ok());
    rig.new_lines();
    rig.new_writes();
    rig.session->save_preset(Preset{"crossed", {90.0, std::nullopt, -45.0}});
    const Outcome outcome = rig.run([&](Completion done) { rig.session->go_to_preset("crossed", done); });
    EXPECT_TRUE(outcome.ok()) << outcome.text.toStdString();
    EXPECT_EQ(rig.new_lines(), (QStringList{"Going to \"crossed\"", "Running......", "Finished!"}));
    EXPECT_EQ(rig.new_writes(), (std::vector<std::string>{"a3-4722", "b30"}));
}

// Motor 1's 90 degrees would be allowed, and it comes first in order. Nothing being written shows
// that all targets are checked before the first move goes out, so a refusal cannot leave the
// motors halfway.
TEST(SessionPresets, PartlyOutsideItsLimitsIsRefusedWhole) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.session->set_limits(2, Limits{-30.0, 30.0, true});
    rig.session->save_preset(Preset{"crossed", {90.0, std::nullopt, -45.0}});
    const Outcome outcome = rig.run([&](Completion done) { rig.session->go_to_preset("crossed", done); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::OutOfRange);
    EXPECT_EQ(
        rig.new_lines(),
        QStringList{"Motor 3: -45.000 degrees lies outside its limits (-30.000 to 30.000 degrees); nothing was sent"});
    EXPECT_TRUE(rig.new_writes().empty());
}

TEST(SessionPresets, SavedRenamedAndDeletedAndUnknownOnesRefused) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    ASSERT_TRUE(rig.run([&](Completion done) { rig.session->pos_run(0, "30", done); }).ok());
    rig.session->save_preset(rig.session->preset_here("here"));
    ASSERT_EQ(rig.session->presets().size(), 1u);
    // The preset takes the angle the channel really stands at, not the 30 degrees asked for, which
    // may differ by part of a step.
    EXPECT_EQ(rig.session->presets()[0].targets[0], rig.session->position(0).angle);
    EXPECT_TRUE(rig.session->rename_preset("here", "parallel"));
    EXPECT_FALSE(rig.session->rename_preset("nowhere", "x"));
    // A preset without any targets can be saved; here it serves to occupy a second name.
    rig.session->save_preset(Preset{"x", {}});
    EXPECT_FALSE(rig.session->rename_preset("x", "parallel"));  // taken
    EXPECT_TRUE(rig.session->delete_preset("x"));
    EXPECT_FALSE(rig.session->delete_preset("x"));
    // The session and its settings must agree after each kind of change, so this comes after
    // saving, renaming and deleting.
    EXPECT_EQ(rig.session->settings().presets(), rig.session->presets());
    rig.new_lines();
    const Outcome outcome = rig.run([&](Completion done) { rig.session->go_to_preset("x", done); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Refused);
    EXPECT_EQ(rig.new_lines(), QStringList{"No position named \"x\""});
}

// The speed is learned from a finished move and kept by pulse duration. The first move at a
// duration therefore has no estimate, and the second has one.
TEST(SessionEstimate, LearnedFromAMoveAtEachPulseDuration) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    std::vector<std::optional<MoveProgress>> seen;
    // The progress is copied at each signal, because by the time `run` returns the move is over
    // and the session reports none.
    QObject::connect(rig.session.get(), &Session::move_progress_changed,
                     [&] { seen.push_back(rig.session->move_progress()); });
    ASSERT_TRUE(rig.run([&](Completion done) { rig.session->move_run(0, "90", done); }).ok());
    ASSERT_EQ(seen.size(), 2u);  // started, then ended
    ASSERT_TRUE(seen[0].has_value());
    EXPECT_EQ(seen[0]->motor_num, 0);
    EXPECT_EQ(seen[0]->from, 0.0);
    // The end is where the whole steps lead. One step is a little under 0.01 degrees, so the
    // tolerance allows for the dropped fraction.
    EXPECT_NEAR(seen[0]->to, 90.0, 0.01);
    EXPECT_FALSE(seen[0]->expected_seconds) << "no move at this speed had been seen";
    EXPECT_FALSE(seen[1].has_value());
    EXPECT_TRUE(rig.session->settings().steps_per_second(100).has_value());
    // What was learned at 100 must not be passed off as the speed at 150.
    EXPECT_FALSE(rig.session->settings().steps_per_second(150).has_value());
    // The next move at the same pulse duration comes with an estimate.
    seen.clear();
    ASSERT_TRUE(rig.run([&](Completion done) { rig.session->move_run(0, "-90", done); }).ok());
    ASSERT_TRUE(seen[0].has_value());
    EXPECT_TRUE(seen[0]->expected_seconds.has_value());
}

// The caller supplies the time, so the test needs no waiting. One second into an expected four
// leaves 3 and makes a quarter. At nine seconds the move has overrun its estimate, and the values
// stop at 0 and 1 instead of going negative or past the whole. With no estimate there is no answer
// at all, rather than a zero.
TEST(MoveProgressTest, TimeLeftAndFractionByTheEstimate) {
    const auto start = std::chrono::steady_clock::now();
    MoveProgress p{0, 0.0, 45.0, start, 4.0};
    EXPECT_DOUBLE_EQ(*p.seconds_left(start + std::chrono::seconds(1)), 3.0);
    EXPECT_DOUBLE_EQ(*p.fraction_done(start + std::chrono::seconds(1)), 0.25);
    EXPECT_DOUBLE_EQ(*p.seconds_left(start + std::chrono::seconds(9)), 0.0);
    EXPECT_DOUBLE_EQ(*p.fraction_done(start + std::chrono::seconds(9)), 1.0);
    p.expected_seconds.reset();
    EXPECT_FALSE(p.seconds_left(start));
    EXPECT_FALSE(p.fraction_done(start));
}

}  // namespace
}  // namespace kvtrn5::test
