// The runner against the session on a scripted line: what a run sends and
// logs, refusals that send nothing, the outcome of a fault at point k, pause,
// continue and abort between moves, the go-ahead, a move that takes too long,
// and a resume after the program was cut off.
#include "sequence_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sequence_points.h"
#include "session_fixture.h"

namespace kvtrn5::sequence {
namespace {

namespace fs = std::filesystem;
using test::dwell;
using test::FakeUnit;
using test::of;
using test::SessionRig;
using test::to;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Keeps the writes that start with 'a', a move as channel and relative steps ("a1-6296"), or 'd',
// the pulse ("d0150"), and drops the rest of the traffic, so a test can compare the motions in
// their exact order.
std::vector<std::string> moves_in(const std::vector<std::string>& writes) {
    std::vector<std::string> moves;
    for (const std::string& w : writes) {
        if (w.starts_with('a') || w.starts_with('d')) moves.push_back(w);
    }
    return moves;
}

// Gives each test its own log folder, a connected session and a runner on it. The runner refers to
// the session inside the rig, so it must be gone before the rig is; both TearDown and the order of
// the members keep to that.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "runner-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and
        // the folder's name is known only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        rig = std::make_unique<SessionRig>();
        ASSERT_TRUE(rig->connect());
        runner = make_runner();
    }
    void TearDown() override {
        runner.reset();
        rig.reset();
        fs::remove_all(folder);
    }

    // Can be called more than once in a test: a second runner on the same session and folder
    // stands for the program being started again. The slack is the time a move may take beyond its
    // estimate before the run fails; the default of 5 s keeps it out of the way of the other
    // tests.
    std::unique_ptr<SequenceRunner> make_runner(std::chrono::milliseconds slack = std::chrono::milliseconds{5000}) {
        SequenceRunnerOptions options;
        options.log_folder = folder;
        options.overtime_slack = slack;
        return std::make_unique<SequenceRunner>(*rig->session, options);
    }

    // The state changes through the event loop, so it has to be waited for. A test that must show
    // something ends early passes a bound far below the time it would otherwise take.
    bool wait_for(RunState state, std::chrono::milliseconds bound = std::chrono::milliseconds{5000}) {
        return rig->wait_until([&] { return runner->state() == state; }, bound);
    }

    // Runs the sequence to its end; the outcome's text.
    std::string run(const Sequence& sequence) {
        // The two calls answer in opposite senses: set_sequence returns true when it took the
        // sequence, while start returns a refusal and is empty when the run began. Expectations
        // are used rather than assertions because a function that returns a value cannot use
        // ASSERT.
        EXPECT_TRUE(runner->set_sequence(sequence));
        const auto refused = runner->start();
        EXPECT_FALSE(refused) << refused->text;
        EXPECT_TRUE(rig->wait_until([&] { return !runner->active(); })) << "the run did not end";
        return runner->outcome() ? runner->outcome()->text() : std::string("no outcome");
    }

    // Counts all entries in the folder, so a log that was created and left empty would be noticed
    // too.
    std::size_t log_files() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    fs::path folder;
    std::unique_ptr<SessionRig> rig;
    std::unique_ptr<SequenceRunner> runner;
};

// Pass 2 starts from 9445 steps, so 30 degrees need 3148.44 - 9445, truncated to -6296, and the
// next point 3147 where pass 1 sent 3148. Motor 2 is within half a step of 10 degrees by then and
// gets no command, and Slow is still in force, so "d0150" is not repeated.
TEST_F(RunnerTest, RunsEveryPointInOrderLogsItAndGoesBackToTheStart) {
    Sequence s = of({to(30), to(60, 10), to(90)}, 2);
    s.points[1].speed = SpeedLevel::Slow;
    s.at_end = EndBehaviour{EndMove::BackToStart, {}};
    EXPECT_EQ(run(s), "completed 6 of 6");
    EXPECT_EQ(runner->state(), RunState::Done);
    // Each pass as the truncated steps make it; the level before the point
    // that sets it, once; back to where both started.
    EXPECT_THAT(moves_in(rig->new_writes()), ElementsAre("a13148", "d0150", "a13148", "a21049", "a13149", "a1-6296",
                                                         "a13147", "a13149", "a1-9445", "a2-1049"));
    EXPECT_EQ(rig->unit.steps(0), 0);
    EXPECT_EQ(rig->unit.steps(1), 0);
    const LoggedRun logged = read_point_log(runner->log_file());
    EXPECT_EQ(logged.logged_points, 6u);
    EXPECT_EQ(logged.outcome, "completed");
    // The log holds the whole sequence, and it must read back equal, since a later resume has only
    // the log to go by.
    EXPECT_EQ(logged.sequence, s);
    EXPECT_THAT(lines_of(runner->log_file()).back(), HasSubstr(",completed,6,6,"));
    EXPECT_TRUE(rig->session->motion_holder().isEmpty()) << "the motions stay held";
    EXPECT_TRUE(rig->lines.contains("Sequence completed 6 of 6"));
}

TEST_F(RunnerTest, OtherMotionsAreRefusedWhileItRuns) {
    // Holding the moves keeps point 1 under way, so the refusals below are tried at a moment when
    // the run is certainly active.
    rig->unit.hold_moves();
    ASSERT_TRUE(runner->set_sequence(of({to(30), to(60)})));
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(rig->wait_until([&] { return rig->lines.endsWith("Running......"); }));
    std::optional<Outcome> refused;
    rig->session->move_run(1, "5", [&](const Outcome& o) { refused = o; });
    // No waiting here: a refusal has to reach the callback before move_run returns.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "Sequence is running");
    // A returned value is a refusal, so true means that the second start was turned down.
    EXPECT_TRUE(runner->start()) << "a second run started on top of the first";
    EXPECT_FALSE(runner->set_sequence(of({to(1)}))) << "the sequence changed during its run";
    rig->unit.release_moves();
    ASSERT_TRUE(wait_for(RunState::Done));
}

// One sequence that must not start, together with the kind and the full text of the refusal. Empty
// limits leave motor 1 without any.
struct Refusal {
    const char* name;
    Sequence sequence;
    std::optional<Limits> limits;  // of motor 1
    CheckFailure::Kind kind;
    const char* text;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RunnerRefuses : public RunnerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RunnerRefuses, SendingNothingAndWritingNoLog) {
    const Refusal& r = GetParam();
    rig->session->set_limits(0, r.limits);
    // Takes away what connecting has written, so that the later check for no writes sees only what
    // start caused.
    rig->new_writes();
    ASSERT_TRUE(runner->set_sequence(r.sequence));
    const auto refused = runner->start();
    ASSERT_TRUE(refused) << "the run started";
    EXPECT_EQ(refused->kind, r.kind);
    EXPECT_EQ(refused->text, r.text);
    // A refused run is no failed run: the state stays Idle, no log file appears and the session's
    // motions are free for others.
    EXPECT_EQ(runner->state(), RunState::Idle);
    EXPECT_TRUE(rig->new_writes().empty());
    EXPECT_EQ(log_files(), 0u);
    EXPECT_TRUE(rig->session->motion_holder().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, RunnerRefuses,
    ::testing::Values(
        Refusal{"OutsideALimitAtPoint2", of({to(10), to(35), to(20)}), Limits{-10, 30, true},
                CheckFailure::Kind::OutOfRange,
                "point 2, motor 1: 35.000 degrees lies outside its limits (-10.000 to 30.000 degrees)"},
        Refusal{"TheEndsMovesOutside",
                [] {
                    Sequence s = of({to(10)});
                    // No preset of this name is saved in the fixture, so the end behaviour cannot
                    // be resolved and the run is refused before point 1, not when the end is
                    // reached.
                    s.at_end = EndBehaviour{EndMove::Position, "parked"};
                    return s;
                }(),
                std::nullopt, CheckFailure::Kind::Refused,
                "the run would end at \"parked\", and there is no such position"},
        Refusal{"BeyondTheRange", of({to(-400), to(400)}), std::nullopt, CheckFailure::Kind::OutOfRange,
                "point 2, motor 1: the move from -399.998 to 400.000 degrees goes 799.998 degrees, beyond the 720 one "
                "move may go"},
        Refusal{"NoPoints", of({}), std::nullopt, CheckFailure::Kind::Refused, "the sequence has no points"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, ARunIsRefusedWhileDisconnected) {
    // Waits until the disconnect has completed; starting earlier would try the run against a
    // session that is still closing.
    ASSERT_TRUE(rig->run([&](Completion done) { rig->session->serial_disconnect(done); }).ok());
    ASSERT_TRUE(runner->set_sequence(of({to(1)})));
    const auto refused = runner->start();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "No Device Connect!");
}

struct Fault {
    const char* name;
    // Counted from 1. It equals the point's number only because each point moves motor 1 alone; a
    // second channel in a point would shift the two apart.
    int at_move;  // the unit's move that goes wrong: point k's, one channel a point
    FakeUnit::MoveFault fault;
    const char* outcome;  // how the outcome starts
    const char* reason;   // and what it says after
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class RunnerFails : public RunnerTest, public ::testing::WithParamInterface<Fault> {};

// With a fault at move k, k - 1 points count as done, both in the outcome and in the log. The
// faulty move itself is counted by the unit, so exactly k moves show that nothing followed it.
TEST_P(RunnerFails, AtThePointWhereItHappenedAndMovesNothingMore) {
    const Fault& f = GetParam();
    rig->unit.fail_move(f.at_move, f.fault);
    Sequence s = of({to(10), to(20), to(30), to(40)});
    // Both behaviours are set to go back to the start, so that a failure which wrongly ran either
    // of them would show as one more move.
    s.on_abort = s.at_end = EndBehaviour{EndMove::BackToStart, {}};
    const std::string outcome = run(s);
    EXPECT_THAT(outcome, StartsWith(f.outcome));
    EXPECT_THAT(outcome, HasSubstr(f.reason));
    EXPECT_EQ(runner->state(), RunState::Failed);
    EXPECT_EQ(runner->outcome()->done, static_cast<std::size_t>(f.at_move - 1));
    EXPECT_EQ(rig->unit.moves(), f.at_move) << "a move was sent after the failure";
    const LoggedRun logged = read_point_log(runner->log_file());
    EXPECT_EQ(logged.logged_points, static_cast<std::size_t>(f.at_move - 1));
    EXPECT_EQ(logged.outcome, "failed");
    EXPECT_TRUE(rig->session->motion_holder().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunnerFails,
    ::testing::Values(
        // The controller refused the move: it stands where it stood.
        Fault{"MoveRefused", 2, FakeUnit::MoveFault::Refused,
              "failed at point 2 of 4: ", "motor 1 stands at 1049 steps (9.995 degrees), not at 2098"},
        Fault{"PositionReadBackDiffers", 3, FakeUnit::MoveFault::Slipped,
              "failed at point 3 of 4: ", "motor 1 stands at 3147 steps"},
        Fault{"ReadBackUnreadable", 1, FakeUnit::MoveFault::GarbledReadBack, "failed at point 1 of 4: ", "moving"},
        Fault{"LineLostDuringTheMove", 4, FakeUnit::MoveFault::HungUp, "failed at point 4 of 4: ", "hung up"}),
    [](const auto& info) { return std::string(info.param.name); });

// The dwell lasts 30 s and the wait only 5 s, so the loss must be noticed during the dwell and not
// at the next move. The second point counts as the place of the failure because its dwell was not
// over.
TEST_F(RunnerTest, ALineLostDuringADwellFailsTheRunThere) {
    ASSERT_TRUE(runner->set_sequence(of({to(10), dwell(to(20), 30.0), to(30)})));
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(rig->wait_until([&] { return rig->unit.moves() == 2; }));
    rig->script->hang_up();
    ASSERT_TRUE(wait_for(RunState::Failed));
    EXPECT_THAT(runner->outcome()->text(), StartsWith("failed at point 2 of 3: the line was lost: "));
}

// A pause asked for during a move is only noted: the state stays Running with pausing set until
// the move has ended. Its point is then counted as done, so continuing goes on with point 2 and
// repeats nothing.
TEST_F(RunnerTest, PauseTakesEffectAfterTheMoveAndContinueGoesOn) {
    rig->unit.hold_moves();
    ASSERT_TRUE(runner->set_sequence(of({to(10), to(20), to(30)})));
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(rig->wait_until([&] { return rig->lines.endsWith("Running......"); }));
    ASSERT_FALSE(runner->pause());
    EXPECT_TRUE(runner->progress().pausing);
    EXPECT_EQ(runner->state(), RunState::Running) << "a positioning move cannot be stopped";
    EXPECT_TRUE(rig->lines.filter("Pausing after this move, ").size() == 1) << rig->lines.join("|").toStdString();
    rig->unit.release_moves();
    ASSERT_TRUE(wait_for(RunState::Paused));
    EXPECT_EQ(runner->progress().done, 1u) << "the point whose move was under way is done";
    EXPECT_EQ(rig->session->pending_operations(), 0) << "a paused run asked for more";
    // Pausing a run that is paused already is accepted without effect, not refused.
    EXPECT_TRUE(runner->pause().has_value() == false);
    ASSERT_FALSE(runner->continue_run());
    ASSERT_TRUE(wait_for(RunState::Done));
    EXPECT_EQ(runner->outcome()->text(), "completed 3 of 3");
    EXPECT_TRUE(runner->continue_run()) << "continued a run that is over";
}

struct AbortCase {
    const char* name;
    EndBehaviour on_abort;
    // Point 1 ends at 1049 steps. For -5 degrees the way from there is -524.74 - 1049 = -1573.74,
    // sent as -1573, which ends at -524.
    long long steps_after;  // motor 1's, once the abort's moves are made
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class RunnerAborts : public RunnerTest, public ::testing::WithParamInterface<AbortCase> {};

// The abort arrives during the first move. Unlike with a pause, that point is not counted, hence
// "after 0 of 3", although the motor did reach it before the abort's own behaviour starts.
TEST_P(RunnerAborts, AfterTheMoveUnderWayThenRunsTheAbortBehaviour) {
    rig->session->save_preset(Preset{"parked", {-5.0, std::nullopt, std::nullopt}});
    Sequence s = of({to(10), to(20), to(30)});
    s.on_abort = GetParam().on_abort;
    ASSERT_TRUE(runner->set_sequence(s));
    // Lets the session finish what it has pending before the moves are held, so that
    // "Running......" below belongs to the run's first move.
    ASSERT_TRUE(rig->wait_until([&] { return rig->session->pending_operations() == 0; }));
    rig->unit.hold_moves();
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(rig->wait_until([&] { return rig->lines.endsWith("Running......"); }));
    ASSERT_FALSE(runner->abort());
    EXPECT_TRUE(runner->progress().aborting);
    rig->unit.release_moves();
    ASSERT_TRUE(wait_for(RunState::Aborted));
    EXPECT_EQ(runner->outcome()->text(), "aborted after 0 of 3");
    EXPECT_EQ(rig->unit.steps(0), GetParam().steps_after);
    // One move for point 1, and one more unless the behaviour is to stay.
    EXPECT_EQ(rig->unit.moves(), GetParam().on_abort.move == EndMove::Stay ? 1 : 2) << "point 2 was moved to";
    EXPECT_EQ(read_point_log(runner->log_file()).outcome, "aborted");
    EXPECT_TRUE(rig->session->motion_holder().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Behaviours, RunnerAborts,
                         ::testing::Values(AbortCase{"Stay", EndBehaviour{}, 1049},
                                           AbortCase{"BackToStart", EndBehaviour{EndMove::BackToStart, {}}, 0},
                                           AbortCase{"ToANamedPosition", EndBehaviour{EndMove::Position, "parked"},
                                                     -524}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, AbortEndsADwellAtOnceAndLeavesThatPointUndone) {
    ASSERT_TRUE(runner->set_sequence(of({to(10), dwell(to(20), 60.0), to(30)})));
    ASSERT_FALSE(runner->start());
    // Two moves alone would not prove that the dwell has begun; with no operation pending either,
    // the second move is over. The bound of 1 s against a dwell of 60 s then shows that the abort
    // cuts it short.
    ASSERT_TRUE(rig->wait_until([&] { return rig->unit.moves() == 2 && rig->session->pending_operations() == 0; }));
    ASSERT_FALSE(runner->abort());
    ASSERT_TRUE(wait_for(RunState::Aborted, std::chrono::milliseconds{1000}));
    EXPECT_EQ(runner->outcome()->text(), "aborted after 1 of 3");
}

// The program's own step at each point: what it answers goes into the log
// line; a failure stops the run there; an abort does not wait for it.
TEST_F(RunnerTest, APointCommandRunsAfterTheDwellAndItsNoteIsLogged) {
    std::vector<PointReached> reached;
    PointCommand command;
    command.start = [&](const PointReached& point, std::function<void(PointCommandResult)> done) {
        reached.push_back(point);
        done(PointCommandResult{"command exit " + std::to_string(point.point), std::nullopt});
    };
    ASSERT_TRUE(runner->set_point_command(command));
    EXPECT_EQ(run(of({to(10), to({}, 20)}, 2)), "completed 4 of 4");
    ASSERT_EQ(reached.size(), 4u);
    EXPECT_EQ(reached[3].index, 3u);
    EXPECT_EQ(reached[3].point, 2u);
    EXPECT_EQ(reached[3].pass, 2);
    EXPECT_FALSE(reached[3].targets[0].has_value());
    // 20 degrees end at 2098 steps, which is 19.991 degrees, so the tolerance is just above one
    // step of truncation. The angles are measured ones, not the targets.
    EXPECT_NEAR(reached[3].angles[1], 20.0, 0.01);
    EXPECT_NEAR(reached[3].angles[0], 10.0, 0.01) << "a channel the point leaves is read where it stands";
    EXPECT_EQ(reached[0].log_file, runner->log_file());
    const auto lines = lines_of(runner->log_file());
    // The last line of the log is the outcome, so the last point's line is the one before it.
    EXPECT_THAT(lines[lines.size() - 2], testing::EndsWith(",command exit 2"));
}

// The second field of the result decides: empty lets the run go on, a text fails it with that text
// as the reason. Point 3 is then never sent, which the count of two moves shows.
TEST_F(RunnerTest, APointCommandThatFailsStopsTheRunAtItsPoint) {
    PointCommand command;
    command.start = [&](const PointReached& point, std::function<void(PointCommandResult)> done) {
        if (point.point == 2)
            return done(PointCommandResult{"command exit 3", "the command \"measure\" exited with 3"});
        done(PointCommandResult{"command exit 0", std::nullopt});
    };
    ASSERT_TRUE(runner->set_point_command(command));
    EXPECT_EQ(run(of({to(10), to(20), to(30)})), "failed at point 2 of 3: the command \"measure\" exited with 3");
    EXPECT_EQ(rig->unit.moves(), 2) << "moved on after the command failed";
}

// The answer is kept back, so the run hangs in the command of point 1 until the abort. The abort
// must call cancel once and end the run without waiting for the answer.
TEST_F(RunnerTest, AnAbortEndsAPointCommandAtOnceAndItsLateAnswerIsIgnored) {
    std::function<void(PointCommandResult)> pending;
    int cancelled = 0;
    PointCommand command;
    command.start = [&](const PointReached&, std::function<void(PointCommandResult)> done) { pending = done; };
    command.cancel = [&] { ++cancelled; };
    ASSERT_TRUE(runner->set_point_command(command));
    ASSERT_TRUE(runner->set_sequence(of({to(10), to(20)})));
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(rig->wait_until([&] { return static_cast<bool>(pending); }));
    EXPECT_FALSE(runner->set_point_command({})) << "the command changed during a run";
    ASSERT_FALSE(runner->abort());
    ASSERT_TRUE(wait_for(RunState::Aborted, std::chrono::milliseconds{1000}));
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(runner->outcome()->text(), "aborted after 0 of 2");
    // The command answers after the run is over. A runner that still took this answer would count
    // point 1 as done and move on to point 2.
    pending(PointCommandResult{"command exit 0", std::nullopt});
    EXPECT_EQ(runner->state(), RunState::Aborted);
    EXPECT_EQ(rig->unit.moves(), 1);
}

// The first go-ahead is given and the second withheld, so the 0.3 s run out at point 2. That point
// has been moved to but is not done, which is why there are two moves and a failure at point 2.
TEST_F(RunnerTest, WaitsForTheGoAheadAndFailsWhenItDoesNotCome) {
    Sequence s = of({to(10), to(20), to(30)});
    s.go_ahead = GoAhead{true, 0.3};
    ASSERT_TRUE(runner->set_sequence(s));
    EXPECT_TRUE(runner->next()) << "a go-ahead was taken with no run waiting";
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(wait_for(RunState::Waiting));
    EXPECT_EQ(runner->progress().done, 0u) << "a point is done only once its go-ahead came";
    ASSERT_FALSE(runner->next());
    ASSERT_TRUE(rig->wait_until([&] { return runner->progress().done == 1 && runner->state() == RunState::Waiting; }));
    ASSERT_TRUE(wait_for(RunState::Failed, std::chrono::milliseconds{5000}));
    EXPECT_EQ(runner->outcome()->text(), "failed at point 2 of 3: no go-ahead came within 0.3 s");
    EXPECT_EQ(rig->unit.moves(), 2);
}

// The estimate is 1049 / 1e6 s, about 1 ms. Three times that plus the slack of 0.2 s is the limit,
// so the run fails after roughly 0.2 s although the unit has not answered yet.
TEST_F(RunnerTest, AMoveFarLongerThanLearnedFailsTheRunWhileItLasts) {
    runner = make_runner(std::chrono::milliseconds{200});
    rig->session->settings().set_steps_per_second(100, 1e6);  // a move of 1049 steps: about 1 ms
    rig->unit.hold_moves();
    ASSERT_TRUE(runner->set_sequence(of({to(10), to(20)})));
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(wait_for(RunState::Failed));
    EXPECT_THAT(runner->outcome()->text(), StartsWith("failed at point 1 of 2: its moves have taken "));
    EXPECT_THAT(runner->outcome()->text(), HasSubstr("more than 3.0 times their estimate of 0.0 s plus 0.2 s"));
    // The move that was given up still ends. Its late completion must neither revive the run nor
    // send point 2.
    rig->unit.release_moves();
    ASSERT_TRUE(rig->wait_until([&] { return rig->session->pending_operations() == 0; }));
    EXPECT_EQ(rig->unit.moves(), 1);
    EXPECT_EQ(runner->state(), RunState::Failed);
}

TEST_F(RunnerTest, TheTimeLeftFallsAsPointsAreDone) {
    rig->session->settings().set_steps_per_second(100, 1000.0);
    Sequence s = of({to(10), to(20), to(30)});  // no dwell: the estimate is the moves alone
    ASSERT_TRUE(runner->set_sequence(s));
    const auto estimate = runner->estimate();
    ASSERT_TRUE(estimate);
    // The moves are 1049, 1049 and 1050 steps: the third is longer because 3148.44 - 2098 leaves
    // 1050.44. At 1000 steps per second that makes 3.148 s.
    EXPECT_NEAR(*estimate, (1049 + 1049 + 1050) / 1000.0, 1e-9);
    rig->unit.hold_moves();
    ASSERT_FALSE(runner->start());
    ASSERT_TRUE(rig->wait_until([&] { return rig->lines.endsWith("Running......"); }));
    const auto first = runner->seconds_left();
    ASSERT_TRUE(first);
    EXPECT_LE(*first, *estimate);
    // While point 1 is under way, the time left may fall by no more than that move's own 1.049 s,
    // however long the move is held.
    EXPECT_GE(*first, *estimate - 1.049);
    EXPECT_THAT(runner->status_line().toStdString(), StartsWith("Sequence: point 1 of 3, about "));
    rig->unit.release_moves();
    ASSERT_TRUE(wait_for(RunState::Done));
    EXPECT_FALSE(runner->seconds_left());
}

// The program was cut off while point 2 waited for its go-ahead: point 1 is
// logged, point 2's move made, the log has no outcome.
class RunnerResumes : public RunnerTest {
protected:
    // Leaves the state of a program cut off in mid-run. The first go-ahead completes point 1, then
    // the run waits at point 2, whose move is made but not logged. Destroying the runner there
    // leaves the log without an outcome, and the new runner finds that log in the folder.
    void SetUp() override {
        RunnerTest::SetUp();
        Sequence s = of({to(10), to(20), to(30)}, 2);
        s.at_end = EndBehaviour{EndMove::BackToStart, {}};
        s.go_ahead = GoAhead{true, 60.0};
        ASSERT_TRUE(runner->set_sequence(s));
        ASSERT_FALSE(runner->start());
        ASSERT_TRUE(wait_for(RunState::Waiting));
        ASSERT_FALSE(runner->next());
        ASSERT_TRUE(
            rig->wait_until([&] { return runner->state() == RunState::Waiting && runner->progress().done == 1; }));
        cut_log = runner->log_file();
        runner.reset();  // the program ends without a word
        rig->new_writes();
        runner = make_runner();  // as the program starts again, connected
    }
    // Gives every go-ahead the run waits for, until it ends.
    bool run_to_its_end() {
        return rig->wait_until([&] {
            if (runner->state() == RunState::Waiting) runner->next();
            return !runner->active();
        });
    }

    fs::path cut_log;
};

// The run resumes at point 2, which needs no steps but waits for its go-ahead once more. From 2098
// steps it then sends 1050, passes through the second round and goes back 3148 to 0, the start
// taken from the log; where it resumed would have been 2098.
TEST_F(RunnerResumes, GoesOnAfterTheLastLoggedPointInTheSameLog) {
    ASSERT_EQ(runner->state(), RunState::Unfinished);
    ASSERT_TRUE(runner->unfinished());
    EXPECT_EQ(runner->unfinished()->file, cut_log);
    EXPECT_EQ(runner->progress().done, 1u);
    const auto refused = runner->resume();
    ASSERT_FALSE(refused) << refused->text;
    ASSERT_TRUE(run_to_its_end());
    EXPECT_EQ(runner->outcome()->text(), "completed 6 of 6");
    EXPECT_EQ(runner->log_file(), cut_log);
    // Point 2 stood where it was sent: only point 3 onwards moves, then back.
    EXPECT_THAT(moves_in(rig->new_writes()), ElementsAre("a11050", "a1-2098", "a11048", "a11050", "a1-3148"));
    const LoggedRun logged = read_point_log(cut_log);
    EXPECT_EQ(logged.logged_points, 6u);
    EXPECT_EQ(logged.outcome, "completed");
}

// 25 degrees from 2098 steps end at 2623, which is neither the 1049 after the logged point 1 nor
// the 2098 that point 2 was sent to. Either of those two can be explained by the cut; anything
// else needs force. The refusal leaves the run unfinished, so it can be tried again.
TEST_F(RunnerResumes, RefusesWhenAChannelWasMovedMeanwhileUnlessForced) {
    ASSERT_TRUE(rig->run([&](Completion done) { rig->session->pos_run(0, "25", done); }).ok());
    auto refused = runner->resume();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text,
              "motor 1 stands at 2623 steps, but the run left it at 1049 after 1 of 6 points: it was moved meanwhile; "
              "resume with force to go on from where it stands");
    EXPECT_EQ(runner->state(), RunState::Unfinished);
    rig->new_writes();
    refused = runner->resume(true);
    ASSERT_FALSE(refused) << refused->text;
    ASSERT_TRUE(run_to_its_end());
    EXPECT_EQ(runner->outcome()->text(), "completed 6 of 6");
}

// Force covers a moved channel only. With other limits the run would no longer be the one that was
// checked, so even resume(true) is refused, and nothing is sent.
TEST_F(RunnerResumes, RefusesWhenTheSettingsDiffer) {
    rig->session->set_limits(0, Limits{-90, 90, true});
    const auto refused = runner->resume(true);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "the settings differ from the run's: motor 1's limits (off then, -90.0,90.0 now)");
    EXPECT_TRUE(rig->new_writes().empty());
}

// Starting a new run gives up the unfinished one. Its log gets the outcome it lacked, with 1 of 6
// points done, so that the next start of the program does not offer it for resuming again.
TEST_F(RunnerResumes, ANewRunClosesTheOneCutShort) {
    ASSERT_EQ(run(of({to(5)})), "completed 1 of 1");
    const LoggedRun old = read_point_log(cut_log);
    EXPECT_EQ(old.outcome, "aborted");
    EXPECT_THAT(lines_of(cut_log).back(), HasSubstr("aborted,1,6,not resumed: a new run was started"));
}

}  // namespace
}  // namespace kvtrn5::sequence
