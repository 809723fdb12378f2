// What views and servers follow besides the log: the button arrangement, each
// channel's state, the connection's state; and the requests whose outcome
// depends on timing (an abandoned wait, a hang-up while idle, a connect that
// takes its time).
#include <QString>
#include <future>
#include <utility>
#include <vector>

#include "session_fixture.h"

namespace kvtrn5::test {
namespace {

using CS = ChannelState;

// Each row brings its own starting arrangement, so the order of the rows does not matter. The row
// is const, so changed() hands back the new arrangement and leaves the one it is called on as it
// was.
TEST(ButtonArrangement, ChangesAsTheFramesButtonsAreSet) {
    // In these rows value2 counts the channels from 1, with 0 for none, while the array counts
    // from 0. So value 0 with value2 2 leaves entry 1 alone enabled, and value 1 with value2 1
    // enables entries 1 and 2 but leaves entry 0 at false.
    const struct {
        int value;
        int value2;
        ButtonArrangement from;
        ButtonArrangement to;
    } cases[] = {
        {0, 0, {true, {true, true, true}}, {false, {false, false, false}}},
        {1, 0, {false, {false, false, false}}, {true, {true, true, true}}},
        {0, 2, {true, {true, true, true}}, {false, {false, true, false}}},    // Motor 2 jogs: its Stop stays
        {1, 2, {false, {false, true, false}}, {true, {true, true, true}}},    // its Stop: everything again
        {1, 1, {false, {false, false, false}}, {true, {false, true, true}}},  // Stop 1 keeps its own state
        {7, 0, {false, {false, false, false}}, {true, {true, true, true}}},   // any value but 0 enables
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << ", " << c.value2);
        EXPECT_TRUE(c.from.changed(c.value, c.value2) == c.to);
    }
}

TEST(SessionStates, AMoveAndAJogAsEachChannelGoes) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    EXPECT_EQ(rig.link_changes, (std::vector<LinkState>{LinkState::Connecting, LinkState::Connected}));

    // Each request is waited out before the next one is made, which gives the changes recorded
    // below one fixed order.
    rig.run([&](Completion done) { rig.session->move_run(0, "30", done); });
    rig.run([&](Completion done) { rig.session->run_continue(2, -1, done); });
    // The jog's request is complete although the channel still runs: its outcome does not wait for
    // the motion to end, and Jogging lasts until the 0 sent next.
    EXPECT_EQ(rig.session->channel_state(2), CS::Jogging);
    rig.run([&](Completion done) { rig.session->run_continue(2, 0, done); });
    // The whole list is compared, so a state told twice, or a channel change told while
    // connecting, would fail here too.
    EXPECT_EQ(rig.channel_changes, (std::vector<std::pair<int, CS>>{{0, CS::Moving},
                                                                    {0, CS::Idle},     // the move
                                                                    {2, CS::Jogging},  // Backward
                                                                    {2, CS::Moving},
                                                                    {2, CS::Idle}}));  // its Stop until confirmed
    // During the jog entry 2 stays true, because that channel's button is still needed to send the
    // Stop. The Stop adds one arrangement only, although the channel changes state twice on its
    // account.
    const std::vector<ButtonArrangement> expected{{false, {false, false, false}},
                                                  {true, {true, true, true}},  // the move
                                                  {false, {false, false, true}},
                                                  {true, {true, true, true}}};  // the jog and its Stop
    EXPECT_TRUE(rig.arrangements == expected);
    // 30 degrees come to 3148 steps; the jog on channel 2 must not disturb what is known of
    // channel 0.
    EXPECT_EQ(rig.session->position(0).steps, 3148);
}

TEST(SessionStates, AMoveTheControllerDidNotMakeFailsSayingWhereTheChannelStands) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.unit.refuse_moves();
    // The unit stays at 0 steps, so the failure can only come from comparing where the channel
    // stands with the 3148 steps that 30 degrees ask for.
    const Outcome outcome = rig.run([&](Completion done) { rig.session->move_run(0, "30", done); });
    EXPECT_EQ(outcome.kind, Outcome::Kind::Failed);
    const QStringList log = rig.new_lines();
    ASSERT_EQ(log.size(), 2) << log.join(" | ").toStdString();
    EXPECT_EQ(log[0], "Running......");
    EXPECT_TRUE(log[1].startsWith("Communication Error: motor 1 stands at 0 steps (0.0 degrees), not at 3148"))
        << log[1].toStdString();
    // A move that failed is not a lost connection: the buttons come back and the connect flag
    // stays 1.
    EXPECT_TRUE(rig.session->motion_enabled());
    EXPECT_EQ(rig.session->connect_flag(), 1);
}

TEST(SessionStates, ATypeChosenWhileConnectingIsKeptForTheNextConnect) {
    SessionRig rig;
    // Holds the connect open until the test lets the unit answer. The promise is declared after
    // the rig and so destroyed before it: should a check end the test early, the abandoned promise
    // makes the future ready and the handler's wait ends.
    std::promise<void> greeted;
    // A shared_future can be copied, so the handler can keep one of its own; a plain future could
    // only be moved into it.
    std::shared_future<void> let_answer = greeted.get_future().share();
    rig.script->on_write("z00", [let_answer](Script& s) {
        let_answer.wait();
        s.reply({"KV-TRN5"});
    });
    std::optional<Outcome> outcome;
    rig.session->serial_connect("/dev/ttyKV0", kAllTs, [&outcome](const Outcome& o) { outcome = o; });
    // Without this check the choice below might fall after the connect, and the test would show
    // nothing about choosing during it.
    ASSERT_EQ(rig.session->link_state(), LinkState::Connecting);
    const MotorTypes chosen{MotorType::TsHlq, MotorType::RbxOnk, MotorType::TsHlq};
    rig.session->choose_types(chosen);
    greeted.set_value();
    ASSERT_TRUE(rig.wait_until([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->ok());
    // The choice is kept at once in types(), while connected_types() still tells what this
    // connection was opened with.
    EXPECT_TRUE(rig.session->types() == chosen);
    EXPECT_TRUE(rig.session->connected_types() == kAllTs);
}

TEST(SessionStates, AbandonAnsweredAfterTheMoveEndedIsTheOrdinaryDisconnect) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.unit.hold_moves();
    rig.session->move_run(0, "30");
    // The wait must have begun before its number is read; with nothing waited for,
    // waiting_request() may give 0.
    ASSERT_TRUE(rig.wait_until([&] { return rig.lines.endsWith("Running......"); }));
    const std::uint64_t asked_about = rig.session->waiting_request();
    ASSERT_NE(asked_about, 0u);
    // The move ends while the operator reads the question.
    rig.unit.release_moves();
    ASSERT_TRUE(rig.wait_until([&] { return rig.session->pending_operations() == 0; }));
    // Empties the record of writes, so that the check below sees only what the late answer causes.
    rig.new_writes();
    // The number belongs to a wait that is over, so no wait is given up: the link ends as
    // Disconnected, not Lost, with the one write "e00".
    rig.session->abandon_wait(asked_about);
    ASSERT_TRUE(rig.wait_until([&] { return rig.session->link_state() == LinkState::Disconnected; }));
    EXPECT_EQ(rig.new_writes(), std::vector<std::string>{"e00"});
    EXPECT_EQ(rig.lines.back(), "Device Disconnect!");
    // The next connection's waits are not given up by the answer.
    ASSERT_TRUE(rig.connect());
    EXPECT_TRUE(rig.run([&](Completion done) { rig.session->save_all(done); }).ok());
}

TEST(SessionStates, AbandonDuringTheMoveClosesThePortWithoutStoring) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.unit.hold_moves();
    std::optional<Outcome> outcome;
    rig.session->move_run(0, "30", [&outcome](const Outcome& o) { outcome = o; });
    ASSERT_TRUE(rig.wait_until([&] { return rig.lines.endsWith("Running......"); }));
    // The move is still held here, so the number names an open wait; releasing the unit first
    // could let the move end before the abandon.
    rig.session->abandon_wait(rig.session->waiting_request());
    rig.unit.release_moves();
    ASSERT_TRUE(rig.wait_until([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->kind, Outcome::Kind::Failed);
    // Giving up an open wait counts as losing the link, and the reason names the command whose
    // reply was awaited.
    EXPECT_EQ(rig.session->link_state(), LinkState::Lost);
    EXPECT_TRUE(rig.session->link_reason().contains("gave up waiting for the reply to \"a13148\""))
        << rig.session->link_reason().toStdString();
    EXPECT_EQ(rig.session->connect_flag(), 0);
    rig.new_writes();
    EXPECT_EQ(rig.script->close_count(), 1);
}

TEST(SessionStates, AnIdleLineThatHangsUpIsNoticedWithoutAnExchange) {
    SessionRig rig;
    ASSERT_TRUE(rig.connect());
    rig.script->hang_up();
    ASSERT_TRUE(rig.wait_until([&] { return rig.session->link_state() == LinkState::Lost; }));
    // No request was made, and the empty record shows that the loss was not found by sending
    // something.
    EXPECT_TRUE(rig.new_writes().empty());
    EXPECT_EQ(rig.session->connect_flag(), 0);
    EXPECT_TRUE(rig.lines.back().startsWith("Communication Error: scripted port: the line hung up"))
        << rig.lines.back().toStdString();
    EXPECT_TRUE(rig.lines.back().endsWith("positions not stored in EEPROM"));
}

}  // namespace
}  // namespace kvtrn5::test
