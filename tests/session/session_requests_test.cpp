// Every request from every state the session can be in: what it answers, what
// the log says and what goes out on the line, with no window.
#include <QString>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace kvtrn5::test {
namespace {

// The states a row can start from. In Moving, Motor 1's move is under way but held on the link
// thread; in Jogging, Motor 2 runs continuously and the line is free.
enum class Start { Disconnected, Connected, Moving, Jogging };

// Serves both the failure message and the test name, so each state needs a text of its own.
const char* to_string(Start start) {
    switch (start) {
        case Start::Disconnected: return "disconnected";
        case Start::Connected: return "connected";
        case Start::Moving: return "Motor 1 moving";
        case Start::Jogging: return "Motor 2 jogging";
    }
    return "?";
}

using Request = std::function<void(Session&, Completion)>;
using Kind = Outcome::Kind;

// A row is one request from one state and everything expected of it. `enter` brings the session to
// `start` and empties the records. The request is then made, and `log` and `writes` take in all
// that happens until nothing is pending.
struct Row {
    Start start;
    const char* request;
    Request make;
    Kind kind;
    QStringList log;                  // lines after the request, the moving state's own "Finished!" included
    std::vector<std::string> writes;  // commands after the request
};

// Shown by its state and name when a row fails.
void PrintTo(const Row& row, std::ostream* os) { *os << to_string(row.start) << ", " << row.request; }

// These makers let a table row read as a plain call. The arguments are captured by value because
// the request runs long after the maker has returned; the text is kept as a pointer, so it should
// be a literal.
Request pos_run(int i, const char* text) {
    return [=](Session& s, Completion done) { s.pos_run(i, text, done); };
}
Request move_run(int i, const char* text) {
    return [=](Session& s, Completion done) { s.move_run(i, text, done); };
}
Request reset(int i) {
    return [=](Session& s, Completion done) { s.reset(i, done); };
}
// State 1 is Forward and 0 is Stop, as the rows use it.
Request run_continue(int i, int state) {
    return [=](Session& s, Completion done) { s.run_continue(i, state, done); };
}
// An empty level stands for no choice made; the row for it expects UnknownLevel and nothing sent.
Request set_speed(std::optional<SpeedLevel> level) {
    return [=](Session& s, Completion done) { s.set_speed(level, done); };
}
const Request kConnect = [](Session& s, Completion done) { s.serial_connect("/dev/ttyKV0", kAllTs, done); };
const Request kDisconnect = [](Session& s, Completion done) { s.serial_disconnect(done); };
const Request kSave = [](Session& s, Completion done) { s.save_all(done); };
const Request kClear = [](Session& s, Completion done) { s.clear_all(done); };

// What a whole move logs. Rows that start in Moving expect only "Finished!", since "Running......"
// was logged before the records were emptied.
const QStringList kMoved{"Running......", "Finished!"};
const QStringList kNotConnected{"No Device Connect!"};

// The rows also fix which check comes first. "abc" is reported as not a number even when
// disconnected, so the text is read before the connection is looked at. 1e400 is too large for a
// double, yet it is answered as out of range, not as no number. While a motor moves or jogs, other
// motions are interlocked but Save_all is accepted, and behind a move it waits its turn: `b10`
// ends the move, then `e00` goes out. A jogging motor can be stopped; a motor in a counted move
// cannot.
std::vector<Row> rows() {
    using S = Start;
    return {
        {S::Disconnected,
         "Connect",
         kConnect,
         Kind::Done,
         {"Connecting ...", "Device Connected!"},
         {"z00", "b10", "b20", "b30", "bs0"}},
        {S::Disconnected, "Disconnect", kDisconnect, Kind::NoEffect, {"Device Already Disconnected!"}, {}},
        {S::Disconnected, "Pos_run 30", pos_run(0, "30"), Kind::NotConnected, kNotConnected, {}},
        {S::Disconnected, "Pos_run abc", pos_run(0, "abc"), Kind::NotANumber, {"Please input digital!"}, {}},
        {S::Disconnected, "Reset", reset(0), Kind::NotConnected, kNotConnected, {}},
        {S::Disconnected, "Forward", run_continue(0, 1), Kind::NotConnected, kNotConnected, {}},
        {S::Disconnected, "Stop", run_continue(0, 0), Kind::NotConnected, kNotConnected, {}},
        {S::Disconnected, "SetSpeed", set_speed(SpeedLevel::Slow), Kind::NotConnected, kNotConnected, {}},
        {S::Disconnected, "Save_all", kSave, Kind::NotConnected, kNotConnected, {}},
        {S::Disconnected, "Clear_all", kClear, Kind::NotConnected, kNotConnected, {}},

        {S::Connected, "Connect", kConnect, Kind::NoEffect, {"Device Already Connected!"}, {}},
        {S::Connected, "Disconnect", kDisconnect, Kind::Done, {"<cleared>", "Device Disconnect!"}, {"e00"}},
        {S::Connected, "Pos_run 30", pos_run(0, "30"), Kind::Done, kMoved, {"a13148", "b10"}},
        {S::Connected, "Move_run -30", move_run(0, "-30"), Kind::Done, kMoved, {"a1-3148", "b10"}},
        {S::Connected, "Move_run 720", move_run(2, "720"), Kind::Done, kMoved, {"a375562", "b30"}},
        {S::Connected, "Move_run 720.5", move_run(0, "720.5"), Kind::OutOfRange, {"Range is From -720 to 720!"}, {}},
        {S::Connected, "Move_run 1e400", move_run(0, "1e400"), Kind::OutOfRange, {"Range is From -720 to 720!"}, {}},
        {S::Connected, "Pos_run -1e400", pos_run(0, "-1e400"), Kind::OutOfRange, {"Range is From -720 to 720!"}, {}},
        {S::Connected, "Move_run abc", move_run(0, "abc"), Kind::NotANumber, {"Please input digital!"}, {}},
        {S::Connected, "Reset", reset(0), Kind::Done, kMoved, {"a10", "b10"}},
        {S::Connected, "Forward 2", run_continue(1, 1), Kind::Done, {"Motor 2 Forward Running......"}, {"c21"}},
        {S::Connected, "Stop 1", run_continue(0, 0), Kind::Done, {"Motor 1 Stop."}, {"c10", "b10"}},
        {S::Connected,
         "SetSpeed Slow",
         set_speed(SpeedLevel::Slow),
         Kind::Done,
         {"Already Set Motor Speed!"},
         {"d0150", "bs0"}},
        {S::Connected, "SetSpeed none", set_speed(std::nullopt), Kind::UnknownLevel, {"Speed Set Error!"}, {}},
        {S::Connected, "Save_all", kSave, Kind::Done, {"Position Saved to EEPROM!"}, {"e00"}},
        {S::Connected, "Clear_all", kClear, Kind::Done, {"Position Set to Zero!"}, {"f00"}},

        // Motor 1's move of 30 degrees holds the line until released.
        {S::Moving, "Connect", kConnect, Kind::NoEffect, {"Device Already Connected!", "Finished!"}, {"b10"}},
        {S::Moving, "Pos_run 2", pos_run(1, "30"), Kind::Interlocked, {"Finished!"}, {"b10"}},
        {S::Moving, "Reset 2", reset(1), Kind::Interlocked, {"Finished!"}, {"b10"}},
        {S::Moving, "Forward 2", run_continue(1, 1), Kind::Interlocked, {"Finished!"}, {"b10"}},
        {S::Moving, "Stop 1", run_continue(0, 0), Kind::Interlocked, {"Finished!"}, {"b10"}},
        {S::Moving, "Save_all", kSave, Kind::Done, {"Finished!", "Position Saved to EEPROM!"}, {"b10", "e00"}},
        {S::Moving,
         "SetSpeed Fast",
         set_speed(SpeedLevel::Fast),
         Kind::Done,
         {"Finished!", "Already Set Motor Speed!"},
         {"b10", "d080", "bs0"}},
        {S::Moving,
         "Disconnect",
         kDisconnect,
         Kind::Done,
         {"Finished!", "<cleared>", "Device Disconnect!"},
         {"b10", "e00"}},

        {S::Jogging, "Pos_run 1", pos_run(0, "30"), Kind::Interlocked, {}, {}},
        {S::Jogging, "Forward 1", run_continue(0, 1), Kind::Interlocked, {}, {}},
        {S::Jogging, "Stop 1", run_continue(0, 0), Kind::Interlocked, {}, {}},
        {S::Jogging, "Stop 2", run_continue(1, 0), Kind::Done, {"Motor 2 Stop."}, {"c20", "b20"}},
        {S::Jogging, "Save_all", kSave, Kind::Done, {"Position Saved to EEPROM!"}, {"e00"}},
        {S::Jogging,
         "Disconnect",
         kDisconnect,
         Kind::Done,
         {"Motor 2 keeps running: Disconnect does not stop it", "<cleared>", "Device Disconnect!"},
         {"e00"}},
    };
}

class SessionRequests : public ::testing::TestWithParam<Row> {
protected:
    // Returns void because GoogleTest's ASSERT macros need that. A failure in here ends only this
    // function, so the caller has to check for it.
    void enter(Start start) {
        if (start == Start::Disconnected) return;
        ASSERT_TRUE(rig.connect());
        if (start == Start::Moving) {
            // The hold must be in place before the move is made, or the move could finish before
            // the request under test is tried.
            rig.unit.hold_moves();
            rig.session->move_run(0, "30");
            // Making the move only queues it. The "Running......" line shows that it has started,
            // so the request meets a motor in motion and not one still waiting.
            ASSERT_TRUE(rig.wait_until([this] { return rig.lines.endsWith("Running......"); }));
        }
        if (start == Start::Jogging) {
            EXPECT_TRUE(rig.run([this](Completion done) { rig.session->run_continue(1, 1, done); }).ok());
        }
        // Drops the records of connecting and of getting into the state, the held move's own
        // command included; the Moving rows expect only its read-back.
        rig.new_writes();
        rig.new_lines();
    }

    SessionRig rig;
};

TEST_P(SessionRequests, AnswerLogAndLine) {
    const Row& row = GetParam();
    // Without this wrapper a state that was not reached would let the test run on and report
    // misleading differences.
    ASSERT_NO_FATAL_FAILURE(enter(row.start));
    std::optional<Outcome> outcome;
    // Made while the move is still held, so the answer is the one given to a session in motion.
    row.make(*rig.session, [&outcome](const Outcome& o) { outcome = o; });
    // Released only after the request is made. In the other states no move is held, and the call
    // changes nothing.
    rig.unit.release_moves();
    // An interlocked request is answered at once while the held move is still running. Waiting for
    // the pending count as well brings the move's "Finished!" and `b10` into the records.
    ASSERT_TRUE(rig.wait_until([&] { return outcome.has_value() && rig.session->pending_operations() == 0; }));
    EXPECT_EQ(static_cast<int>(outcome->kind), static_cast<int>(row.kind)) << outcome->text.toStdString();
    EXPECT_EQ(rig.new_lines(), row.log);
    EXPECT_EQ(rig.new_writes(), row.writes);
}

// The state goes in front because the same request appears under several states, and GoogleTest
// wants names that differ: Pos_run 2 while moving becomes "Motor_1_moving_Pos_run_2".
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    std::string name = std::string(to_string(info.param.start)) + "_" + info.param.request;
    for (char& c : name) {
        // The cast keeps isalnum defined for chars that are negative.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(FromEveryState, SessionRequests, ::testing::ValuesIn(rows()), row_name);

}  // namespace
}  // namespace kvtrn5::test
