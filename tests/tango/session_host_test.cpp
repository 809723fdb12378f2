// The session on its own thread, asked from other threads as Tango's ORB
// threads ask it: how long a request waits, what it answers, and the views
// the devices read and publish. Against the simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "controller_sim.h"
#include "session_host.h"

namespace kvtrn5::tango_server {
namespace {

using namespace std::chrono_literals;
using Kind = Outcome::Kind;

// One type per channel. The step counts below rest on it: on channel 1 a 30 degree move ends at
// 3148 steps.
constexpr MotorTypes kTypes{MotorType::TsHlq, MotorType::RbxOnk, MotorType::TsHlq};

// The port is captured by value because the call runs on the session's thread and can outlive the
// caller's string.
SessionHost::Call connect_to(std::string port) {
    return [port](Session& session, Completion done) { session.serial_connect(port, kTypes, std::move(done)); };
}
// Channels count from 0 here, while the texts count from 1: channel 0 shows up as "Motor 1
// Pos_run". The value stays text, so the session itself judges input such as "abc".
SessionHost::Call pos_run(int channel, QString value) {
    return [=](Session& session, Completion done) { session.pos_run(channel, value, std::move(done)); };
}
SessionHost::Call move_run(int channel, QString value) {
    return [=](Session& session, Completion done) { session.move_run(channel, value, std::move(done)); };
}
// Direction 0 ends a running jog; the tests use 1 to start one.
SessionHost::Call jog(int channel, int direction) {
    return [=](Session& session, Completion done) { session.run_continue(channel, direction, std::move(done)); };
}
SessionHost::Call save_all() {
    return [](Session& session, Completion done) { session.save_all(std::move(done)); };
}
SessionHost::Call clear_all() {
    return [](Session& session, Completion done) { session.clear_all(std::move(done)); };
}

// An empty outcome means the request was taken but hadn't settled when the caller was answered. It
// is mapped to Failed here, so a test expecting Done fails instead of reading an empty optional.
Kind kind_of(const std::optional<Outcome>& outcome) { return outcome.value_or(Outcome{Kind::Failed, {}}).kind; }

// The simulator exists from the start, the host only after make_host(), so a test can prepare the
// simulator and choose the time bounds before the session begins.
class SessionHostTest : public ::testing::Test {
protected:
    SessionHostTest() : sim(simulator()) {}

    static sim::Options simulator() {
        sim::Options options;
        // Moves finish almost at once by default. Tests that must look at a move under way lower
        // the speedup first and raise it again to get to the end.
        options.speedup = 1000.0;
        options.baud = 9600;
        return options;
    }

    // `settle_wait`: how long the controller takes to greet.
    void make_host(std::chrono::milliseconds bound = 1500ms, std::chrono::milliseconds settle_wait = 0ms) {
        SessionHostOptions options;
        options.settle_bound = bound;
        options.session.limits_kept_elsewhere = true;
        // settle_wait is captured by value, since the session makes the motor after make_host()
        // has returned. The link's timing has to be changed before the link is moved into the
        // Motor.
        options.session.make_motor = [settle_wait](const std::string& port, const std::vector<std::string>& types,
                                                   MotorLink link) {
            link.timing.settle_wait = settle_wait;
            return std::make_unique<Motor>(port, 3, types, std::move(link));
        };
        // Keeps a copy of each view published. The lock lets the test read the list while the host
        // is still adding to it.
        options.on_view = [this](const ControllerView& view) {
            std::lock_guard lock(views_mutex);
            views.push_back(view);
        };
        host = std::make_unique<SessionHost>(std::move(options));
    }

    void connect() {
        // The request returns no outcome because it is answered on being taken; whether the
        // connection came about shows only in the view.
        ASSERT_FALSE(host->request(Settle::Accepted, connect_to(sim.port_path())));
        ASSERT_TRUE(wait_for_view([](const ControllerView& v) { return v.connected(); }));
    }

    // Polls the current view every millisecond, up to a bound in real time, and returns false when
    // the time is up. A state that lasts less than a poll can be missed, so tests that need the
    // whole course read published() instead.
    bool wait_for_view(const std::function<bool(const ControllerView&)>& holds, std::chrono::seconds bound = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (holds(host->view())) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Both conditions are needed: a Save_all is busy without any motion, and a jog is motion
    // without a busy entry.
    bool idle() {
        return wait_for_view([](const ControllerView& v) { return !v.in_motion() && v.busy.empty(); });
    }

    std::vector<ControllerView> published() {
        std::lock_guard lock(views_mutex);
        return views;
    }

    sim::ControllerSim sim;
    std::mutex views_mutex;
    std::vector<ControllerView> views;
    std::unique_ptr<SessionHost> host;  // last: gone before what it calls
};

TEST_F(SessionHostTest, RefusalsComeBackWithTheSessionsKindAndTextAndSendNothing) {
    make_host();
    // Asked before connecting, so the refusal arrives as an outcome and not as an empty optional.
    const auto not_connected = host->request(Settle::Started, pos_run(0, "30"));
    ASSERT_TRUE(not_connected);
    EXPECT_EQ(not_connected->kind, Kind::NotConnected);
    EXPECT_EQ(not_connected->text, "No Device Connect!");

    connect();
    // Waiting for Finished makes sure the limits are in force before the next request.
    // set_limits() takes no completion, so the call has to report done itself; without that the
    // request would not settle as finished.
    const auto limited = host->request(Settle::Finished, [](Session& session, Completion done) {
        session.set_limits(2, Limits{-10.0, 10.0, true});
        done(Outcome{});
    });
    ASSERT_TRUE(limited && limited->ok());
    // Counted after the set-up. The same count after the loop shows that no refused request
    // reached the controller.
    const std::size_t sent = sim.commands().size();
    const struct {
        SessionHost::Call call;
        Kind kind;
        QString text;
    } cases[] = {
        {pos_run(0, "abc"), Kind::NotANumber, "Please input digital!"},
        {pos_run(0, "nan"), Kind::NotANumber, "Please input digital!"},
        // Refused at its turn on the link, before anything is sent.
        {move_run(1, "720.5"), Kind::OutOfRange, "Range is From -720 to 720!"},
        {pos_run(2, "-800"), Kind::OutOfRange, "Range is From -720 to 720!"},
        // Channel 3's soft limits, set below.
        {pos_run(2, "45"), Kind::OutOfRange, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto outcome = host->request(Settle::Started, c.call);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, c.kind);
        // An empty expected text means the wording isn't compared; the outcome must still carry
        // some text.
        if (!c.text.isEmpty()) {
            EXPECT_EQ(outcome->text, c.text);
        }
        EXPECT_FALSE(outcome->text.isEmpty());
    }
    EXPECT_EQ(sim.commands().size(), sent);

    // For a jog, Finished means that it has been started, since it then runs until it is stopped.
    ASSERT_EQ(host->request(Settle::Finished, jog(0, 1)).value_or(Outcome{Kind::Failed, {}}).kind, Kind::Done);
    // Counted again because starting the jog sent commands of its own. The move on the other
    // channel must add none while the jog runs.
    const std::size_t jogging = sim.commands().size();
    const auto interlocked = host->request(Settle::Started, pos_run(1, "10"));
    ASSERT_TRUE(interlocked);
    EXPECT_EQ(interlocked->kind, Kind::Interlocked);
    EXPECT_EQ(sim.commands().size(), jogging);
    EXPECT_EQ(host->request(Settle::Finished, jog(0, 0)).value_or(Outcome{Kind::Failed, {}}).kind, Kind::Done);
}

TEST_F(SessionHostTest, AMoveIsAnsweredAsItStartsAndShowsAsMovingAtOnce) {
    make_host();
    connect();
    sim.set_speedup(1.0);  // a 30 degree move takes most of a second
    const std::size_t sent = sim.commands().size();
    // No outcome means that the move wasn't refused and has started. The view is read right after,
    // without waiting, so it must already show the motion.
    EXPECT_FALSE(host->request(Settle::Started, pos_run(0, "30")));
    EXPECT_EQ(host->view().channels[0].state, ChannelState::Moving);
    // Past every check: the move goes to the controller.
    EXPECT_TRUE(sim.wait_for_commands(sent + 1, 5s));
    // Lets the rest of the move finish quickly; the target doesn't change.
    sim.set_speedup(1000.0);
    ASSERT_TRUE(idle());
    EXPECT_EQ(host->view().channels[0].steps, 3148);
}

TEST_F(SessionHostTest, ARequestBehindAMoveIsAnsweredAsTakenAndRunsAfterIt) {
    make_host();
    connect();
    sim.set_speedup(1.0);
    // Ten times the 30 degree move, so at real speed it is still running during the checks below.
    ASSERT_FALSE(host->request(Settle::Started, pos_run(0, "300")));
    // Asked to wait until finished, the store still returns no outcome, as it can't run before the
    // move has ended.
    EXPECT_FALSE(host->request(Settle::Finished, save_all()));
    const ControllerView view = host->view();
    EXPECT_EQ(view.channels[0].state, ChannelState::Moving);
    EXPECT_EQ(view.busy, (std::vector<std::string>{"Motor 1 Pos_run", "Save_all"}));
    sim.set_speedup(1000.0);
    ASSERT_TRUE(idle());
    // The stored value equals the final position, which shows that the store ran after the move
    // and not when it was asked for.
    EXPECT_EQ(sim.eeprom()[0], host->view().channels[0].steps);
}

TEST_F(SessionHostTest, AnAnswerWaitsNoLongerThanItsBound) {
    // The bound is a tenth of the 2000 ms reply delay set below, so the caller's wait has to end
    // first.
    make_host(200ms);
    connect();
    sim::FaultParams late;
    late.delay = 2000ms;  // within the link's own bound of 5 s
    sim.inject(sim::Fault::LateReply, late);
    // The store is still waiting for its reply when the caller is answered.
    EXPECT_FALSE(host->request(Settle::Finished, save_all()));
    // An answer without an outcome doesn't drop the request: it stays in the busy list and
    // completes later.
    EXPECT_EQ(host->view().busy, std::vector<std::string>{"Save_all"});
    ASSERT_TRUE(idle());
}

TEST_F(SessionHostTest, ConnectIsAnsweredWhenTakenAndShowsAsConnecting) {
    // The 300 ms greeting keeps the link in Connecting long enough for the view to be read in that
    // state.
    make_host(1500ms, 300ms);
    EXPECT_FALSE(host->request(Settle::Accepted, connect_to(sim.port_path())));
    EXPECT_EQ(host->view().link, LinkState::Connecting);
    EXPECT_TRUE(wait_for_view([](const ControllerView& v) { return v.connected(); }));
}

TEST_F(SessionHostTest, AViewIsTakenOnlyWhenTheSessionsUpdateIsWhole) {
    // Set before connecting, so these are the positions the session reads while it connects.
    sim.set_steps(0, 1000);
    sim.set_steps(1, -2000);
    make_host();
    connect();
    // Goes through all the views published, not just the latest: one marked connected while
    // positions or types were still missing would fail here.
    for (const ControllerView& view : published()) {
        if (!view.connected()) continue;
        EXPECT_EQ(view.channels[0].steps, 1000);
        EXPECT_EQ(view.channels[1].steps, -2000);
        EXPECT_EQ(view.channels[1].type, MotorType::RbxOnk);
    }
}

TEST_F(SessionHostTest, ViewsArePublishedInOrder) {
    make_host();
    connect();
    ASSERT_TRUE(idle());
    // Marks where the views of this move can begin in the list.
    const std::size_t before = published().size();
    ASSERT_FALSE(host->request(Settle::Started, pos_run(0, "30")));
    ASSERT_TRUE(idle());
    const std::vector<ControllerView> all = published();
    std::vector<ChannelState> states;
    for (std::size_t i = before; i < all.size(); ++i) {
        const ChannelState state = all[i].channels[0].state;
        // The connect's own last views may still be on their way when the move is asked for.
        if (states.empty() && state == ChannelState::Idle) continue;
        // Repeats are folded: Moving, Moving, Idle becomes Moving, Idle. A late, outdated view
        // would leave an extra entry and fail the comparison.
        if (states.empty() || states.back() != state) states.push_back(state);
    }
    EXPECT_EQ(states, (std::vector<ChannelState>{ChannelState::Moving, ChannelState::Idle}));
    EXPECT_EQ(all.back().channels[0].steps, 3148);
}

TEST_F(SessionHostTest, CloseLetsTheMoveEndStoresThePositionsAndRefusesLaterRequests) {
    make_host();
    connect();
    // Slow enough that close() finds the move still under way, fast enough that the test doesn't
    // wait long.
    sim.set_speedup(5.0);
    ASSERT_FALSE(host->request(Settle::Started, pos_run(0, "-30")));
    // Returns after the move has ended and the positions are stored, so the EEPROM can be read
    // next without waiting.
    host->close();
    EXPECT_EQ(sim.eeprom()[0], -3148);
    // A closed host answers with an outcome of its own kind instead of leaving the caller to wait
    // for a session that has ended.
    const auto after = host->request(Settle::Finished, save_all());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, Kind::Closing);
}

// The pause doubles from one second: 1, 2, 4, 8, 16. The sixth would be 32 and is held at 30. The
// row with 100 failures checks that the limit still holds where plain doubling would overflow.
TEST(RetryPause, GrowsFromOneSecondToThirty) {
    const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {100, 30}};
    for (const auto& [failures, seconds] : cases) {
        EXPECT_EQ(retry_pause(failures), std::chrono::seconds(seconds)) << failures << " failures";
    }
}

// The port the host is kept connected to: a link that points nowhere until
// the test plugs the simulator in, as an adapter is plugged in late.
class KeptConnectionTest : public SessionHostTest {
protected:
    // The process id in the folder name keeps test processes that run side by side from sharing a
    // link.
    KeptConnectionTest()
        : folder(std::filesystem::temp_directory_path() / ("kvtrn5-keep-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(folder);
        link = (folder / "ttyKV").string();
    }
    // Removes the symlink itself, not the simulator's port it points to.
    ~KeptConnectionTest() override { std::filesystem::remove_all(folder); }

    // Throws if the name already exists, so an old link has to be removed before another is made.
    void plug_in() { std::filesystem::create_symlink(sim.port_path(), link); }

    // Names the link and not the simulator's own port, so connecting fails until plug_in() has
    // been called.
    ConnectionTarget target() const { return {link, kTypes, true}; }

    std::filesystem::path folder;
    std::string link;
};

TEST_F(KeptConnectionTest, AFailedConnectIsTriedAgainUntilThePortIsThere) {
    make_host();
    // No outcome, although the port isn't there: the failure shows up in the view as a retry.
    EXPECT_FALSE(host->connect(target()));
    ASSERT_TRUE(wait_for_view([](const ControllerView& v) { return v.retry && v.retry->failures >= 1; }));
    // A copy, so the checks below read one consistent record while the host goes on trying.
    const RetryView retry = *host->view().retry;
    EXPECT_EQ(retry.port, link);
    EXPECT_FALSE(retry.failed_at.empty());
    EXPECT_FALSE(retry.next_attempt.empty());
    EXPECT_NE(host->view().link, LinkState::Connected);
    plug_in();
    ASSERT_TRUE(wait_for_view([](const ControllerView& v) { return v.connected(); }));
    // A successful connection clears the retry record; a leftover one would make the devices
    // report failures on a live link.
    EXPECT_FALSE(host->view().retry);
}

TEST_F(KeptConnectionTest, DisconnectStopsTryingUntilConnect) {
    make_host();
    EXPECT_FALSE(host->connect(target()));
    ASSERT_TRUE(wait_for_view([](const ControllerView& v) { return v.retry.has_value(); }));
    EXPECT_EQ(kind_of(host->disconnect()), Kind::Done);
    EXPECT_FALSE(host->view().retry);
    // Plugged in after the disconnect, so an attempt that was still pending would now succeed and
    // be seen.
    plug_in();
    // Longer than the pause before the next attempt would have been.
    std::this_thread::sleep_for(retry_pause(1) + 500ms);
    EXPECT_EQ(host->view().link, LinkState::Disconnected);
    // The simulator has received no command at all, which also rules out an attempt that connected
    // briefly and was dropped.
    EXPECT_TRUE(sim.commands().empty());
    EXPECT_FALSE(host->connect(target()));
    EXPECT_TRUE(wait_for_view([](const ControllerView& v) { return v.connected(); }));
}

TEST_F(KeptConnectionTest, ALostLineIsConnectedAgainByItself) {
    plug_in();
    make_host();
    EXPECT_FALSE(host->connect(target()));
    ASSERT_TRUE(wait_for_view([](const ControllerView& v) { return v.connected(); }));
    // The adapter is pulled; another is plugged in under the same name.
    sim::ControllerSim other(simulator());
    // With a count of 0 the line goes without the test sending a request, so the session has to
    // notice the loss by itself.
    sim.inject(sim::Fault::HangUpAfterCommands, 0);
    ASSERT_TRUE(wait_for_view([](const ControllerView& v) { return v.link == LinkState::Lost; }));
    EXPECT_TRUE(host->view().retry);
    // The old link must go first, as a symlink can't be created over an existing name. An attempt
    // that falls in between just fails and is followed by another; the 20 s bound leaves room for
    // the first pauses of 1, 2 and 4 s.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(other.port_path(), link);
    EXPECT_TRUE(wait_for_view([](const ControllerView& v) { return v.connected(); }));
    EXPECT_FALSE(host->view().retry);
}

TEST_F(SessionHostTest, ADisconnectDuringTheGreetingDisconnectsOnceItIsOver) {
    make_host(1500ms, 300ms);
    EXPECT_FALSE(host->connect({sim.port_path(), kTypes, true}));
    EXPECT_EQ(host->view().link, LinkState::Connecting);
    // Answered as done while the greeting is still going on; the disconnect itself takes effect
    // afterwards.
    EXPECT_EQ(kind_of(host->disconnect()), Kind::Done);
    // Waits for the reason text, which tells a disconnect that was carried out from a connect that
    // merely failed.
    ASSERT_TRUE(wait_for_view([](const ControllerView& v) { return v.reason == "Device Disconnect!"; }));
    EXPECT_EQ(host->view().link, LinkState::Disconnected);
    // Disconnect stores the positions.
    EXPECT_EQ(sim.commands().back(), "e00");
}

TEST_F(SessionHostTest, StopDuringAPositioningMoveDropsTheChannelsWaitingRequestsAndLetsTheMoveEnd) {
    make_host();
    connect();
    sim.set_speedup(1.0);
    // At real speed this move lasts long enough for the stop to be asked for, and looked at, while
    // it is under way.
    ASSERT_FALSE(host->request(Settle::Started, move_run(0, "300")));
    // Behind the move: zeroes every channel, channel 1 too.
    EXPECT_FALSE(host->request(Settle::Finished, clear_all()));
    // Done here means that the stop was noted, not that the motor stands still: the channel is
    // still Moving and carries stop_asked until the move ends.
    EXPECT_EQ(kind_of(host->stop(0)), Kind::Done);
    ControllerView view = host->view();
    EXPECT_TRUE(view.channels[0].stop_asked);
    EXPECT_EQ(view.channels[0].state, ChannelState::Moving);
    sim.set_speedup(1000.0);
    ASSERT_TRUE(idle());
    view = host->view();
    // The mark is cleared once the move is over, so it can't affect the next one.
    EXPECT_FALSE(view.channels[0].stop_asked);
    // 300 degrees on a TS-HLQ unit, and the Clear_all dropped.
    EXPECT_EQ(view.channels[0].steps, 31484);
}

TEST_F(SessionHostTest, StopAndStopAllStopAJogAtOnce) {
    make_host();
    EXPECT_EQ(kind_of(host->stop(0)), Kind::NotConnected);
    connect();
    // Both ways of stopping have to give the same result. Channel index 1 is the second motor.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "StopAll" : "Stop");
        ASSERT_EQ(kind_of(host->request(Settle::Finished, jog(1, 1))), Kind::Done);
        ASSERT_TRUE(sim.running(1));
        EXPECT_EQ(kind_of(all ? host->stop_all() : host->stop(1)), Kind::Done);
        // Read straight after the answer, without polling: for a jog, the stop is answered once
        // the controller has stopped and the view shows it.
        EXPECT_FALSE(sim.running(1));
        EXPECT_EQ(host->view().channels[1].state, ChannelState::Idle);
    }
    // Nothing moves: nothing to stop, and no refusal.
    EXPECT_EQ(kind_of(host->stop(2)), Kind::Done);
}

TEST_F(SessionHostTest, LimitsGivenAreKeptInMemoryAndGuardAtOnce) {
    make_host();
    connect();
    // Set through the host itself this time, with the view showing the new limits as soon as the
    // call returns.
    EXPECT_EQ(kind_of(host->set_limits(2, Limits{-10.0, 10.0, true})), Kind::Done);
    EXPECT_EQ(host->view().channels[2].limits, (Limits{-10.0, 10.0, true}));
    const std::size_t sent = sim.commands().size();
    // 45 lies outside -10 to 10, so the move is refused, and the unchanged command count shows
    // that it was stopped before the link.
    EXPECT_EQ(kind_of(host->request(Settle::Started, pos_run(2, "45"))), Kind::OutOfRange);
    EXPECT_EQ(sim.commands().size(), sent);
    // An empty value removes the limits. The same move to 45 is then accepted, so it was these
    // limits that refused it before.
    EXPECT_EQ(kind_of(host->set_limits(2, std::nullopt)), Kind::Done);
    EXPECT_FALSE(host->view().channels[2].limits);
    EXPECT_FALSE(host->request(Settle::Started, pos_run(2, "45")));
    EXPECT_TRUE(idle());
}

}  // namespace
}  // namespace kvtrn5::tango_server
