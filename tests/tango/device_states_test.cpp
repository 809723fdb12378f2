// The states and status lines the devices show for each state of the link
// and the channels.
#include <gtest/gtest.h>

#include "device_states.h"

namespace kvtrn5::tango_server {
namespace {

// Builds the smallest view the state and status functions need. Whatever isn't passed keeps its
// default, so a test that wants a retry, a busy list or a sequence must add it afterwards. Omitted
// channels are value-initialised, which the plain "connected" case below expects to read as On.
ControllerView view_of(LinkState link, std::array<ChannelState, 3> channels = {}, std::string reason = {}) {
    ControllerView view;
    view.link = link;
    view.reason = std::move(reason);
    for (int i = 0; i < 3; ++i) view.channels[i].state = channels[i];
    return view;
}

// The server waits for its next attempt to connect after two failures.
ControllerView retrying(LinkState link) {
    ControllerView view = view_of(link, {}, "Serial Port Not Found!");
    // Filled by position: port, failure count, time of the last failure, time of the next attempt.
    // The two times are both strings, so swapping them would still compile and show up only in the
    // status text.
    view.retry = RetryView{"/dev/ttyUSB0", 2, "12:00:01", "12:00:03"};
    return view;
}

// A sequence run under way (running, paused or waiting for a go-ahead).
ControllerView running(LinkState link, std::array<ChannelState, 3> channels = {}) {
    ControllerView view = view_of(link, channels);
    view.sequence.state = "PAUS";
    // The flag stays true while the sequence is paused, and the controller is expected to show
    // Running even though the state text says "PAUS".
    view.sequence.active = true;
    view.sequence.status = "Sequence paused after 4 of 74 points";
    return view;
}

// Short names for the table rows. Position is the channel: {I, M, I} has channel 2 moving.
constexpr ChannelState I = ChannelState::Idle, M = ChannelState::Moving, J = ChannelState::Jogging;

// One row: a view, the state expected of the controller, and the states expected of its three
// motors, with index 0 for channel 1.
struct StateCase {
    const char* name;
    ControllerView view;
    DeviceState controller;
    std::array<DeviceState, 3> motors;
};

TEST(DeviceStates, FollowTheLinkAndTheChannels) {
    using S = DeviceState;
    // Together the rows fix which condition wins. A lost line beats both motion and a sequence. A
    // pending retry turns Disconnected into Fault, but an attempt under way is still Init. On a
    // live link an active sequence beats motion for the controller, while the motors go by their
    // own channels.
    const StateCase cases[] = {
        {"never connected", view_of(LinkState::Disconnected), S::Off, {S::Off, S::Off, S::Off}},
        {"connecting", view_of(LinkState::Connecting), S::Init, {S::Off, S::Off, S::Off}},
        {"connected", view_of(LinkState::Connected), S::On, {S::On, S::On, S::On}},
        {"one moves", view_of(LinkState::Connected, {I, M, I}), S::Moving, {S::On, S::Moving, S::On}},
        {"one jogs", view_of(LinkState::Connected, {I, I, J}), S::Moving, {S::On, S::On, S::Moving}},
        {"line lost", view_of(LinkState::Lost), S::Fault, {S::Fault, S::Fault, S::Fault}},
        // What a channel did before the line went is no motion now.
        {"lost while moving", view_of(LinkState::Lost, {M, I, I}), S::Fault, {S::Fault, S::Fault, S::Fault}},
        {"disconnected while jogging", view_of(LinkState::Disconnected, {J, I, I}), S::Off, {S::Off, S::Off, S::Off}},
        {"waiting to try again", retrying(LinkState::Disconnected), S::Fault, {S::Fault, S::Fault, S::Fault}},
        {"lost, waiting to try again", retrying(LinkState::Lost), S::Fault, {S::Fault, S::Fault, S::Fault}},
        {"trying again", retrying(LinkState::Connecting), S::Init, {S::Off, S::Off, S::Off}},
        // A run shows on the controller; its motors show their own channels.
        {"a run paused", running(LinkState::Connected), S::Running, {S::On, S::On, S::On}},
        {"a run moves", running(LinkState::Connected, {M, I, I}), S::Running, {S::Moving, S::On, S::On}},
        {"a run whose line was lost", running(LinkState::Lost), S::Fault, {S::Fault, S::Fault, S::Fault}},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(controller_state(c.view), c.controller);
        // motor_state() counts channels from 1, the expected array from 0.
        for (int channel = 1; channel <= 3; ++channel) EXPECT_EQ(motor_state(c.view, channel), c.motors[channel - 1]);
    }
}

TEST(DeviceStates, StatusSaysWhyInTheSessionsWords) {
    const std::string lost = "Communication Error: the line hung up; disconnected, positions not stored in EEPROM";
    // With no reason given, the status falls back to this fixed text; a reason that is given comes
    // through word for word, on the motors as well as on the controller.
    EXPECT_EQ(controller_status(view_of(LinkState::Disconnected)), "No Device Connect!");
    EXPECT_EQ(controller_status(view_of(LinkState::Disconnected, {}, "Serial Port Not Found!")),
              "Serial Port Not Found!");
    EXPECT_EQ(controller_status(view_of(LinkState::Lost, {}, lost)), lost);
    EXPECT_EQ(motor_status(view_of(LinkState::Lost, {}, lost), 2), lost);
    EXPECT_EQ(motor_status(view_of(LinkState::Connecting, {}, "Connecting ..."), 1), "Connecting ...");
}

TEST(DeviceStates, StatusSaysWhatWasTriedAndWhenTheNextAttemptIs) {
    // The reason stays on the first line and the retry details follow after a line break. The
    // count and both times come straight from the RetryView built in retrying().
    const std::string waiting =
        "Serial Port Not Found!\nConnecting to /dev/ttyUSB0 failed 2 times, the last at 12:00:01; trying again at "
        "12:00:03 (Disconnect stops trying)";
    EXPECT_EQ(controller_status(retrying(LinkState::Disconnected)), waiting);
    EXPECT_EQ(motor_status(retrying(LinkState::Disconnected), 3), waiting);
    // While an attempt is under way the text counts that attempt too: two failures make this
    // attempt 3, and no next time is shown.
    EXPECT_EQ(controller_status(retrying(LinkState::Connecting)),
              "Serial Port Not Found!\nAttempt 3 to connect to /dev/ttyUSB0 since 2 failures");
    ControllerView run = running(LinkState::Connected);
    // On a live link the reason still comes first, and the sequence's own status line follows it.
    run.reason = "Device Connected!";
    EXPECT_EQ(controller_status(run), "Device Connected!\nSequence paused after 4 of 74 points");
}

// The remaining time is worked out from the moment the view was taken, so a reader can show it
// running down without a new view.
TEST(DeviceStates, SequenceTimeLeftRunsDownOnlyWhileRunning) {
    SequenceView sequence;
    sequence.seconds_left = 10.0;
    sequence.taken_at = Clock::now();
    const auto later = sequence.taken_at + std::chrono::seconds(4);
    // Not counting down yet: four seconds later the full 10 still stand.
    EXPECT_EQ(sequence.seconds_left_at(later), 10.0);
    sequence.counting_down = true;
    EXPECT_DOUBLE_EQ(*sequence.seconds_left_at(later), 6.0);
    // 24 s after the view was taken, 10 - 24 would be -14; the result stops at 0.
    EXPECT_EQ(sequence.seconds_left_at(later + std::chrono::seconds(20)), 0.0);
    // An unknown remaining time stays unknown, even with counting_down set.
    sequence.seconds_left.reset();
    EXPECT_FALSE(sequence.seconds_left_at(later));
}

TEST(DeviceStates, AStopDuringAMoveSaysWhenTheMoveShouldEnd) {
    // One fixed moment is passed to each call below, so the seconds in the texts don't depend on
    // how long the test takes to run.
    const auto now = Clock::now();
    ControllerView view = view_of(LinkState::Connected, {M, I, I}, "Device Connected!");
    view.busy = {"Motor 1 Move_run"};
    view.channels[0].stop_asked = true;
    // Without an expected end the line says that the motor will stop, but gives no time.
    EXPECT_EQ(motor_status(view, 1, now), "Motor 1 Move_run under way; stops after the current move");
    // 2600 ms are shown as 3 whole seconds. In the last check the estimate lies 2.4 s in the past,
    // and the text holds at 1 s rather than showing zero or less.
    view.channels[0].expected_end = now + std::chrono::milliseconds(2600);
    EXPECT_EQ(motor_status(view, 1, now), "Motor 1 Move_run under way; stops after the current move, about 3 s");
    // Past its estimate, a move is about to end.
    EXPECT_EQ(motor_status(view, 1, now + std::chrono::seconds(5)),
              "Motor 1 Move_run under way; stops after the current move, about 1 s");
}

TEST(DeviceStates, StatusNamesTheMotionUnderWayAndWhatWaits) {
    ControllerView view = view_of(LinkState::Connected, {I, M, I}, "Device Connected!");
    // The first entry is the request under way, the second waits behind it. The controller's last
    // line lists both in that order.
    view.busy = {"Motor 2 Pos_run", "Save_all"};
    EXPECT_EQ(controller_status(view),
              "Device Connected!\nMotor 2 Pos_run under way\nThe link is busy with Motor 2 Pos_run, Save_all");
    // rfind() with position 0 matches only at the start, so this checks the beginning of the text
    // and leaves open what follows.
    EXPECT_EQ(motor_status(view, 2).rfind("Motor 2 Pos_run under way", 0), 0u) << motor_status(view, 2);
    // Finds the busy entry that belongs to the channel; Save_all belongs to none, and a channel
    // without an entry gives an empty string.
    EXPECT_EQ(channel_request(view, 2), "Motor 2 Pos_run");
    EXPECT_EQ(channel_request(view, 1), "");

    // A jog has no entry in the busy list, so its text has to come from the channel state. The
    // summary joins both kinds of motion in channel order.
    view.channels[1].state = J;
    view.channels[2].state = M;
    view.busy = {"Motor 3 Reset"};
    EXPECT_EQ(motor_status(view, 2), "Motor 2 runs until Stop");
    EXPECT_EQ(motion_summary(view), "Motor 2 runs until Stop, Motor 3 Reset under way");
}

TEST(DeviceStates, AnIdleMotorSaysWhereItStands) {
    ControllerView view = view_of(LinkState::Connected);
    // The angle is rounded to three decimals, 29.9958... to 29.996, while the step count is shown
    // as it is.
    view.channels[0].angle = 29.99580744749781;
    view.channels[0].steps = 3148;
    EXPECT_EQ(motor_status(view, 1), "Motor 1 stands at 29.996 degrees (3148 steps)");
}

}  // namespace
}  // namespace kvtrn5::tango_server
