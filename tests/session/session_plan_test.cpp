// A request's fate is decided when it is made, from where the requests
// already accepted leave each channel: a refusal reaches the asker before
// the call returns, and nothing goes on the line.
#include <QString>
#include <optional>
#include <vector>

#include "session_fixture.h"

namespace kvtrn5::test {
namespace {

using Kind = Outcome::Kind;

// What a call made at once, without the event loop turning in between.
std::optional<Outcome> made_at_once(const std::function<void(Completion)>& request) {
    // The completion holds a reference to this local, so the helper is for requests that are
    // answered before they return. An empty result means that the request was put off.
    std::optional<Outcome> outcome;
    request([&outcome](const Outcome& o) { outcome = o; });
    return outcome;
}

// `setup` may be empty. `line` is expected twice, as the outcome's text and as the single log
// line, so the asker and the log are told the same.
struct RefusalCase {
    const char* name;
    std::function<void(SessionRig&)> setup;  // after connecting
    std::function<void(Session&, Completion)> request;
    Kind kind;
    QString line;
};

std::vector<RefusalCase> refusal_cases() {
    // Channels count from 0 in calls and from 1 in messages: channel 0 here is "Motor 1" in the
    // line expected.
    const auto limits_on_1 = [](SessionRig& rig) { rig.session->set_limits(0, Limits{-10.0, 30.0, true}); };
    return {
        {"Pos_run outside the limits", limits_on_1, [](Session& s, Completion d) { s.pos_run(0, "45", d); },
         Kind::OutOfRange,
         "Motor 1: 45.000 degrees lies outside its limits (-10.000 to 30.000 degrees); nothing was sent"},
        {"Move_run beyond 720",
         {},
         [](Session& s, Completion d) { s.move_run(1, "720.5", d); },
         Kind::OutOfRange,
         "Range is From -720 to 720!"},
        {"Reset with zero outside the limits",
         [](SessionRig& rig) {
             // The motor is moved to 20 first so that it stands inside the limits of 10 to 30. The
             // reset is then refused for its target, zero, and not for where it starts.
             ASSERT_TRUE(rig.run([&](Completion done) { rig.session->pos_run(2, "20", done); }).ok());
             rig.session->set_limits(2, Limits{10.0, 30.0, true});
         },
         [](Session& s, Completion d) { s.reset(2, d); }, Kind::OutOfRange,
         "Motor 3: 0.000 degrees lies outside its limits (10.000 to 30.000 degrees); nothing was sent"},
        {"a named position partly beyond 720",
         [](SessionRig& rig) {
             // 700 is within 720 as a position, but from about -100 the motor would have to travel
             // some 800 degrees. The range applies to the travel, so the starting point decides
             // this case. The message names the motor because a preset may involve several.
             ASSERT_TRUE(rig.run([&](Completion done) { rig.session->pos_run(1, "-100", done); }).ok());
             rig.session->save_preset(Preset{"far", {10.0, 700.0, std::nullopt}});
         },
         [](Session& s, Completion d) { s.go_to_preset("far", d); }, Kind::OutOfRange,
         "Motor 2: Range is From -720 to 720!"},
        {"targets with one outside its limits",
         [](SessionRig& rig) {
             rig.session->set_limits(2, Limits{-5.0, 5.0, true});
         },
         [](Session& s, Completion d) {
             // Motors 1 and 2 have no limits and could go. The third target, 6 against a high of
             // 5, refuses the whole request.
             s.go_to("Sequence point 1", Targets{1.0, 2.0, 6.0}, d);
         },
         Kind::OutOfRange,
         "Motor 3: 6.000 degrees lies outside its limits (-5.000 to 5.000 degrees); nothing was sent"},
    };
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedWhenMade : public ::testing::TestWithParam<RefusalCase> {
protected:
    SessionRig rig;
};

// The event loop does not turn between the request and the check of its outcome, so an answer that
// had to come back from the link would be missing here.
TEST_P(RefusedWhenMade, BeforeTheCallReturnsAndNothingSent) {
    const RefusalCase& c = GetParam();
    ASSERT_TRUE(rig.connect());
    if (c.setup) c.setup(rig);
    // Some setups move a motor; its commands and lines must not be counted against the request.
    rig.new_writes();
    rig.new_lines();
    const std::optional<Outcome> outcome = made_at_once([&](Completion done) { c.request(*rig.session, done); });
    ASSERT_TRUE(outcome.has_value()) << "the refusal waited for the link";
    EXPECT_EQ(outcome->kind, c.kind) << outcome->text.toStdString();
    EXPECT_EQ(outcome->text, c.line);
    EXPECT_EQ(rig.new_lines(), QStringList{c.line});
    // Anything wrongly queued gets its chance to reach the line before the writes are checked.
    // Looking at once could miss it.
    ASSERT_TRUE(rig.wait_until([&] { return rig.session->pending_operations() == 0; }));
    EXPECT_TRUE(rig.new_writes().empty());
    EXPECT_TRUE(rig.session->motion_enabled());
}

INSTANTIATE_TEST_SUITE_P(Plan, RefusedWhenMade, ::testing::ValuesIn(refusal_cases()), [](const auto& info) {
    // Spaces are not allowed in GoogleTest names, so "Reset with zero outside the limits" gets
    // underscores in their place.
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// Move 20, Clear_all, Move 25: the channel would stand 45 degrees from where
// the limits were measured. The limits move with the zero the moment
// Clear_all is made, so the move behind it is refused at once.
TEST(SessionPlan, ClearAllTakesTheLimitsWithTheZero) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.session->set_limits(0, Limits{-10.0, 30.0, true});
    ASSERT_TRUE(rig.run([&](Completion done) { rig.session->pos_run(0, "20", done); }).ok());
    // Read before the clear, which makes this position the new zero.
    const double stood = rig.session->position(0).angle;  // 19.991: 2098 steps
    rig.new_lines();
    rig.new_writes();

    std::optional<Outcome> cleared;
    // Not waited for: the next request has to be made while the clear is still pending.
    rig.session->clear_all([&](const Outcome& o) { cleared = o; });
    // Measured from the new zero, 25 exceeds the shifted high of 10.009. Against the unshifted
    // high of 30 it would pass, and the motor would end near 45 on the old scale.
    const auto behind = made_at_once([&](Completion done) { rig.session->move_run(0, "25", done); });
    ASSERT_TRUE(behind.has_value());
    EXPECT_EQ(behind->kind, Kind::OutOfRange);
    // The plan is already at zero, although the clear has not yet been reported done.
    EXPECT_EQ(rig.session->planned_angle(0), 0.0);
    ASSERT_TRUE(rig.wait_until([&] { return cleared.has_value() && rig.session->pending_operations() == 0; }));
    EXPECT_TRUE(cleared->ok());
    // Shifted by the exact angle, not the rounded 19.991, because the limits are compared for
    // equality: -10 becomes about -29.991 and 30 about 10.009.
    const Limits shifted{-10.0 - stood, 30.0 - stood, true};
    EXPECT_EQ(rig.session->limits(0), shifted);
    EXPECT_FALSE(rig.session->limits(1));
    // The refusal comes first in the log although it was asked for second, since it is decided at
    // once while the clear waits for the link.
    EXPECT_EQ(
        rig.new_lines(),
        (QStringList{"Motor 1: 25.000 degrees lies outside its limits (-29.991 to 10.009 degrees); nothing was sent",
                     "Position Set to Zero!", "Motor 1 limits moved with the zero: -29.991 to 10.009 degrees"}));
    EXPECT_EQ(rig.new_writes(), (std::vector<std::string>{"f00"}));
    // The stretch of travel is the one guarded before: 10 more degrees go.
    EXPECT_TRUE(rig.run([&](Completion done) { rig.session->move_run(0, "10", done); }).ok());
    // The unit's count restarted at zero with the clear, so it shows only the last 10 degrees:
    // 1049 steps, just under the high of 10.009.
    EXPECT_EQ(rig.unit.steps(0), 1049);
}

// Where a Stop leaves the channel is known only once it has read it back: a
// move made behind it is measured, and checked, when its turn comes.
TEST(SessionPlan, AMoveBehindAStopIsCheckedWhenItsTurnComes) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    ASSERT_TRUE(rig.run([&](Completion done) { rig.session->run_continue(0, 1, done); }).ok());
    // Holding the Stop's command keeps the position unread for as long as the test needs it
    // unknown.
    rig.unit.hold_commands("c");
    std::optional<Outcome> stopped;
    rig.session->run_continue(0, 0, [&](const Outcome& o) { stopped = o; });
    // Only the stopped channel loses its planned angle; the other one keeps its own.
    EXPECT_FALSE(rig.session->planned_angle(0).has_value());
    EXPECT_TRUE(rig.session->planned_angle(1).has_value());
    // Set only now, because Forward is refused on a channel that has limits.
    rig.session->set_limits(0, Limits{-10.0, 30.0, true});
    std::optional<Outcome> inside;
    rig.session->pos_run(0, "10", [&](const Outcome& o) { inside = o; });
    // No answer yet is the point: the move is accepted into the queue, neither refused nor done.
    EXPECT_FALSE(inside.has_value()) << "decided before the Stop read the position";
    rig.unit.release_moves();
    ASSERT_TRUE(rig.wait_until([&] { return inside && rig.session->pending_operations() == 0; }));
    EXPECT_TRUE(stopped->ok());
    EXPECT_TRUE(inside->ok()) << inside->text.toStdString();
    EXPECT_EQ(rig.unit.steps(0), 1049);
    // Now known again, the next one is decided at once.
    EXPECT_TRUE(made_at_once([&](Completion done) { rig.session->pos_run(0, "45", done); }).has_value());
}

TEST(SessionPlan, AWaitingMoveIsPlannedAndCanBeDroppedUnsent) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.new_writes();
    // With the store held inside its write, the move behind it stays queued and can still be
    // withdrawn.
    rig.unit.hold_commands("e");  // the store keeps the link busy
    std::optional<Outcome> saved;
    std::optional<Outcome> moved;
    rig.session->save_all([&](const Outcome& o) { saved = o; });
    rig.session->pos_run(0, "20", [&](const Outcome& o) { moved = o; });
    ASSERT_TRUE(rig.session->planned_steps(0).has_value());
    // The plan counts the waiting move as if it were made: 20 degrees is 2098 steps, though the
    // motor has not moved.
    EXPECT_EQ(*rig.session->planned_steps(0), 2098);
    // The result is the number of requests dropped. Motor 2 has none waiting, and the store, which
    // is not a move of Motor 1, stays.
    EXPECT_EQ(rig.session->drop_queued(0), 1);
    EXPECT_EQ(rig.session->drop_queued(1), 0);
    // Dropping the move takes its steps out of the plan again, so later requests are measured from
    // where the motor will really stand.
    EXPECT_EQ(rig.session->planned_steps(0), 0);
    rig.unit.release_moves();
    // A dropped request still gets its completion, as Refused; a caller waiting for it would
    // otherwise hang.
    ASSERT_TRUE(rig.wait_until([&] { return moved && saved && rig.session->pending_operations() == 0; }));
    EXPECT_TRUE(saved->ok());
    EXPECT_EQ(moved->kind, Kind::Refused);
    EXPECT_EQ(rig.new_writes(), (std::vector<std::string>{"e00"}));
    EXPECT_TRUE(rig.session->motion_enabled());
    EXPECT_EQ(rig.session->channel_state(0), ChannelState::Idle);
}

TEST(SessionPlan, AHoldKeepsEveryOtherMotionOut) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    // The returned number identifies the holder: passed along with a request it lets that request
    // through, and it is needed again to release the hold.
    const std::uint64_t hold = rig.session->hold_motions("Sequence");
    EXPECT_FALSE(rig.session->motion_enabled());
    const auto other = made_at_once([&](Completion done) { rig.session->move_run(0, "5", done); });
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->kind, Kind::Interlocked);
    // The reason given is built from the name the holder passed in.
    EXPECT_EQ(other->text, "Sequence is running");
    // The holder's own moves pass, and the buttons stay off between them.
    EXPECT_TRUE(rig.run([&](Completion done) {
                       rig.session->go_to("Sequence point 1", Targets{5.0, {}, {}}, done, hold);
                   })
                    .ok());
    EXPECT_FALSE(rig.session->motion_enabled());
    rig.session->release_motions(hold);
    EXPECT_TRUE(rig.session->motion_enabled());
    EXPECT_TRUE(rig.run([&](Completion done) { rig.session->move_run(0, "5", done); }).ok());
}

}  // namespace
}  // namespace kvtrn5::test
