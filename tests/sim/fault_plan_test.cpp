// The fault plan with plain times: which pieces a reply is made of and when
// each may go out, for every fault that shapes a reply; and what the plan
// keeps between exchanges.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "protocol.h"

namespace kvtrn5::sim {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// An hour past the clock's zero point, because a piece whose time is that zero point is read as
// "next". Even a piece due at +0ms stays distinct from it.
const Clock::time_point command_end = Clock::time_point{} + 1h;

// Drops fractions of a millisecond, so the times in these tests are whole ones.
long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A piece as one line of text: what goes out, and when: at a time after the
// command's end, next (right after the bytes before it), or once the line
// is free plus a pause.
std::string describe(const ReplyPiece& p) {
    std::string what;
    switch (p.fill) {
        case ReplyPiece::Fill::Text: what = "'" + escape(p.text) + "'"; break;
        case ReplyPiece::Fill::LongLine: what = "long line " + std::to_string(p.size); break;
        case ReplyPiece::Fill::Noise: what = "noise " + std::to_string(p.size); break;
    }
    // Tested first, so a piece with a pause is shown by its pause whatever its earliest time says.
    if (p.after_line_free) return what + " free+" + std::to_string(ms(*p.after_line_free)) + "ms";
    if (p.not_before == Clock::time_point{}) return what + " next";
    // Measured from the command's last byte and not from when the reply was ready, so a late reply
    // shows its full delay.
    return what + " +" + std::to_string(ms(p.not_before - command_end)) + "ms";
}

Lines describe(const std::vector<ReplyPiece>& pieces) {
    Lines lines;
    for (const auto& p : pieces) lines.push_back(describe(p));
    return lines;
}

// A fault as it is armed.
struct Arm {
    // A default Arm means no fault, which the Plain case relies on.
    Fault fault = Fault::None;
    FaultParams params;
};

// Parameters that a helper doesn't name keep the defaults of FaultParams.
Arm plain(Fault fault) { return {fault, {}}; }
// The delay is a lower bound counted from the command's end. With 800 ms, a reply ready at 2 ms
// goes out at 800, while a move that ends at 2000 ms is answered at 2000.
Arm late(std::chrono::milliseconds delay) { return {Fault::LateReply, {.delay = delay}}; }
// Holds back the E until this time, or until the reply is ready if that is later: 0 ms with a move
// of 700 ms gives 700. The rest follows 30 ms after the line is free.
Arm split_end(std::chrono::milliseconds at) { return {Fault::SplitEnd, {.end_at = at}}; }
// Cuts the first data line at half its length, rounded down: 1234 becomes 12 and 34, 100 becomes 1
// and 00. The second half carries the line end.
Arm split_line(std::chrono::milliseconds pause) { return {Fault::SplitReplyLine, {.split_pause = pause}}; }
// The size leaves out the CR LF, so 5 bytes are described as a long line of 7.
Arm long_line(std::size_t bytes) { return {Fault::LongLine, {.long_line = bytes}}; }
// Noise gets no line end added: 64 bytes stay 64.
Arm flood(std::size_t bytes) { return {Fault::FloodMove, {.flood_bytes = bytes}}; }

struct ShapeCase {
    const char* name;
    Arm arm;
    Kind kind;  // a Move's reply comes once it has ended
    Lines data;
    // The earliest moment the answer could go out without a fault.
    std::chrono::milliseconds ready;  // after the command's last byte
    Lines pieces;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ReplyShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Shapes the same reply twice from one plan: the first must show the fault, the second must be
// free of it.
TEST_P(ReplyShapeTest, PiecesAndTheirTimes) {
    const auto& c = GetParam();
    FaultPlan plan;
    plan.arm(c.arm.fault, c.arm.params);
    const bool moved = c.kind == Kind::Move;
    EXPECT_EQ(describe(plan.shape(c.kind, moved, c.data, command_end + c.ready, command_end)), c.pieces);
    // Struck once: the next reply of the same kind is plain.
    const Lines again = describe(plan.shape(c.kind, moved, c.data, command_end + c.ready, command_end));
    // Only the last piece is compared. END carries the ready time itself when there is no data,
    // and otherwise follows straight after the data line.
    EXPECT_EQ(again.back(),
              c.data.empty() ? "'END\\r\\n' +" + std::to_string(c.ready.count()) + "ms" : "'END\\r\\n' next");
}

// Only the first of these pieces has a time; the rest follow without a gap. The real answer, 0, is
// the sixth, so a reader has to pick it out from junk on both sides.
const Lines garbage_around_0 = {"'~#\\x1F%\\r\\n' +2ms", "'~~\\r\\n' next", "')(*&^\\r\\n' next", "'noise\\r\\n' next",
                                "'#\\r\\n' next",        "'0\\r\\n' next",  "'~\\r\\n' next",     "'END\\r\\n' next"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyShapeTest,
    ::testing::Values(
        ShapeCase{"Plain", {}, Kind::Position, {"0"}, 2ms, {"'0\\r\\n' +2ms", "'END\\r\\n' next"}},
        ShapeCase{"LateReply", late(800ms), Kind::Position, {"0"}, 2ms, {"'0\\r\\n' +800ms", "'END\\r\\n' next"}},
        ShapeCase{"LateReplyAfterALongerMove", late(800ms), Kind::Move, {}, 2000ms, {"'END\\r\\n' +2000ms"}},
        ShapeCase{"SplitEnd", split_end(500ms), Kind::Position, {"0"}, 2ms,
                  {"'0\\r\\n' +2ms", "'E' +500ms", "'ND\\r\\n' free+30ms"}},
        ShapeCase{"SplitEndAtTheMovesEnd", split_end(0ms), Kind::Move, {}, 700ms,
                  {"'E' +700ms", "'ND\\r\\n' free+30ms"}},
        ShapeCase{"SplitLine", split_line(100ms), Kind::Position, {"1234"}, 2ms,
                  {"'12' +2ms", "'34\\r\\n' free+100ms", "'END\\r\\n' next"}},
        ShapeCase{"LongLine", long_line(5), Kind::Speed, {"100"}, 2ms,
                  {"long line 7 +2ms", "'100\\r\\n' next", "'END\\r\\n' next"}},
        ShapeCase{"FloodMove", flood(64), Kind::Move, {}, 300ms, {"noise 64 +300ms", "'END\\r\\n' next"}},
        ShapeCase{"NonAscii", plain(Fault::NonAsciiByte), Kind::Speed, {"100"}, 2ms,
                  {"'1\\xB000\\r\\n' +2ms", "'END\\r\\n' next"}},
        ShapeCase{"NonAsciiWithoutData", plain(Fault::NonAsciiByte), Kind::Zero, {}, 2ms,
                  {"'\\xB0\\r\\n' +2ms", "'END\\r\\n' next"}},
        ShapeCase{"PositionWithoutNumber", plain(Fault::PositionWithoutNumber), Kind::Position, {"3148"}, 2ms,
                  {"'pos?\\r\\n' +2ms", "'END\\r\\n' next"}},
        ShapeCase{"NoToken", plain(Fault::NoToken), Kind::Speed, {"100"}, 2ms, {"'END\\r\\n' +2ms"}},
        ShapeCase{"GarbageLines", plain(Fault::GarbageLines), Kind::Position, {"0"}, 2ms, garbage_around_0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(FaultPlanTest, FaultsWaitForAnExchangeTheyFit) {
    // Arms four faults together and then offers four kinds of exchange. A fault that doesn't fit
    // must stay armed and not be used up.
    FaultPlan plan;
    plan.arm(Fault::LongLine, {.long_line = 3});
    plan.arm(Fault::FloodMove, {.flood_bytes = 30});
    plan.arm(Fault::PositionWithoutNumber, {});
    plan.arm(Fault::SplitReplyLine, {});
    const auto at = command_end + 1ms;
    // A run's reply has no data line and is no move, so none of the four strikes.
    EXPECT_EQ(describe(plan.shape(Kind::Run, false, {}, at, command_end)), Lines{"'END\\r\\n' +1ms"});
    // Two faults strike the same reply: the long line of 3 + 2 bytes takes the ready time, and the
    // data line behind it is cut. The 700 ms pause is the default, as none was given.
    EXPECT_EQ(describe(plan.shape(Kind::Speed, false, {"100"}, at, command_end)),
              (Lines{"long line 5 +1ms", "'1' next", "'00\\r\\n' free+700ms", "'END\\r\\n' next"}));
    // The split was used up by the speed reply, so this line comes whole.
    EXPECT_EQ(describe(plan.shape(Kind::Position, false, {"0"}, at, command_end)),
              (Lines{"'pos?\\r\\n' +1ms", "'END\\r\\n' next"}));
    EXPECT_EQ(describe(plan.shape(Kind::Move, true, {}, at, command_end)),
              (Lines{"noise 30 +1ms", "'END\\r\\n' next"}));
}

TEST(FaultPlanTest, NoneDisarmsEverythingThatHasNotStruck) {
    FaultPlan plan;
    // Mixes faults that shape a reply with ones that act on the unit or its port, to show that
    // None clears both sorts.
    for (Fault f : {Fault::Silent, Fault::NonAsciiByte, Fault::LateReply, Fault::StallInMove, Fault::Chatter,
                    Fault::HangUpAfterCommands})
        plan.arm(f, {});
    // Kept to compare later: the arming number must change on disarming too, not only when chatter
    // is armed.
    const unsigned chatter = plan.chatter_arming();
    EXPECT_FALSE(plan.answers());
    plan.arm(Fault::None, {});
    EXPECT_TRUE(plan.answers());
    EXPECT_FALSE(plan.stall_armed());
    EXPECT_FALSE(plan.hang_up_due());
    EXPECT_EQ(plan.chatter_rate(), 0);
    EXPECT_NE(plan.chatter_arming(), chatter) << "chatter's clock starts afresh";
    // Neither the late reply nor the stray byte is left to spoil the next answer.
    EXPECT_EQ(describe(plan.shape(Kind::Speed, false, {"100"}, command_end, command_end)),
              (Lines{"'100\\r\\n' +0ms", "'END\\r\\n' next"}));
}

TEST(FaultPlanTest, HangUpComesAfterTheCommandsCounted) {
    FaultPlan plan;
    // Counted before the fault is armed, so it must not use up one of the two commands allowed.
    plan.count_command();
    plan.arm(Fault::HangUpAfterCommands, {.after_commands = 2});
    plan.count_command();
    EXPECT_FALSE(plan.hang_up_due());
    plan.count_command();
    // The second command since arming makes it due. It must stay due on the third, so a test for
    // exactly two would not do.
    EXPECT_TRUE(plan.hang_up_due());
    plan.count_command();
    EXPECT_TRUE(plan.hang_up_due());
    // Records that the port has really gone. From here on None can't take the hang-up back, though
    // it can while the fault is merely armed.
    plan.note_hung_up();
    plan.arm(Fault::None, {});
    EXPECT_TRUE(plan.hung_up());
    EXPECT_TRUE(plan.hang_up_due()) << "a port that has gone stays gone";
}

TEST(FaultPlanTest, AStallStrikesOnceAndSilencesTheUnitForGood) {
    FaultPlan plan;
    plan.arm(Fault::StallInMove, {});
    EXPECT_TRUE(plan.stall_armed());
    // Striking only disarms the fault. The unit counts as answering until the stall itself is
    // noted, which is a separate step.
    plan.stall_struck();
    EXPECT_FALSE(plan.stall_armed());
    EXPECT_TRUE(plan.answers());
    plan.note_stalled();
    // Disarming clears what is armed, not what has already happened, so the unit stays silent.
    plan.arm(Fault::None, {});
    EXPECT_FALSE(plan.answers());
}

}  // namespace
}  // namespace kvtrn5::sim
