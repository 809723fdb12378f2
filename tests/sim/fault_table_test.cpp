// The fault table that kvtrn5-sim, the Python module and inject() read: one
// row per fault, values landing in the right parameters, limits refused with
// a message that names the fault and the limit.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_table.h"
#include "sim_fixtures.h"

namespace kvtrn5::sim {
namespace {

using namespace testing;

// Rows are looked up by name, a list of plain numbers goes through fault_params(), and the result
// is checked either as FaultParams fields or as the exact text of an exception. Two parameterized
// suites do this, one for accepted and one for refused values, so a new limit is usually just a
// new case. The first test checks that lookups by name and by enumerator agree, and another checks
// the help texts. The last test bypasses the number lists and hands spoiled FaultParams to
// ControllerSim::inject(), which has to refuse them as well.
TEST(FaultTableTest, EveryFaultHasOneRowAndOneName) {
    std::set<Fault> faults;
    std::set<std::string_view> names;
    for (const FaultEntry& entry : fault_table()) {
        EXPECT_TRUE(faults.insert(entry.fault).second) << entry.name;
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        // Addresses are compared, not contents: both lookups must return the row inside the table
        // itself, so the table has to outlive the call that hands it out.
        EXPECT_EQ(find_fault(entry.name), &entry);
        EXPECT_EQ(&fault_entry(entry.fault), &entry);
        for (const FaultValue& value : entry.values()) EXPECT_TRUE(value.get && value.set) << entry.name;
    }
    // The expected count is right only while Fault counts up from 0 without gaps and FloodMove
    // comes last. A fault added behind it needs this line changed too.
    EXPECT_EQ(faults.size(), static_cast<std::size_t>(Fault::FloodMove) + 1) << "a fault without a row";
    EXPECT_EQ(find_fault("Silent"), nullptr);
    // With a start position of 0, rfind() can only match at the front, so this pins the first two
    // names and their order and leaves the rest of the list free.
    EXPECT_EQ(fault_names().rfind("none, silent, ", 0), 0u);
}

struct ValuesCase {
    const char* name;
    std::vector<double> values;
    // A predicate looks only at the fields the case is about; a value landing in some other field
    // as well would go unnoticed.
    std::function<bool(const FaultParams&)> holds;
};

void PrintTo(const ValuesCase& c, std::ostream* os) { *os << c.name; }

class FaultValuesTest : public ::testing::TestWithParam<ValuesCase> {};

TEST_P(FaultValuesTest, LandInTheirParameters) {
    const auto& c = GetParam();
    const FaultEntry* entry = find_fault(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(c.holds(fault_params(*entry, c.values)));
}

// Values are matched to parameters by position, and those left out keep their defaults:
// "split-end" with {5} sets end_at to 5 ms and leaves end_gap at 30 ms. A fraction of a
// millisecond is not kept, so 800.4 becomes 800 ms.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultValuesTest,
    ::testing::Values(
        ValuesCase{"split-line", {100}, [](const FaultParams& p) { return p.split_pause == 100ms; }},
        ValuesCase{"late-reply", {800.4}, [](const FaultParams& p) { return p.delay == 800ms; }},
        ValuesCase{"split-end", {5, 7}, [](const FaultParams& p) { return p.end_at == 5ms && p.end_gap == 7ms; }},
        ValuesCase{"split-end", {5}, [](const FaultParams& p) { return p.end_at == 5ms && p.end_gap == 30ms; }},
        ValuesCase{"chatter", {2.5e3}, [](const FaultParams& p) { return p.chatter_rate == 2500; }},
        ValuesCase{"long-line", {5}, [](const FaultParams& p) { return p.long_line == 5; }},
        ValuesCase{"flood-move", {64}, [](const FaultParams& p) { return p.flood_bytes == 64; }},
        ValuesCase{"hang-up-after", {3}, [](const FaultParams& p) { return p.after_commands == 3; }},
        ValuesCase{"late-reply", {}, [](const FaultParams& p) { return p.delay == 5100ms; }}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest allows no hyphens in test names. The index keeps names unique where a fault
        // occurs twice: the two "split-end" cases become splitend2 and splitend3.
        std::erase(name, '-');
        return name + std::to_string(info.index);
    });

struct RefusedCase {
    const char* name;
    std::vector<double> values;
    const char* message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name << " " << c.message; }

class RefusedValuesTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedValuesTest, NameTheFaultAndTheLimit) {
    const auto& c = GetParam();
    const FaultEntry* entry = find_fault(c.name);
    ASSERT_NE(entry, nullptr);
    try {
        fault_params(*entry, c.values);
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // below and fails the test in GoogleTest itself.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// NaN compares false with everything, so a check written as "refuse if above the limit" would let
// it through. The cases below require a refusal.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Some cases fix the order of the checks: -2e9 is reported as negative, not as out of range. In
// {0, 1e10} the first value is fine, so the message must name the second one. Numbers are quoted
// in plain digits, 10000000000 rather than 1e+10.
INSTANTIATE_TEST_SUITE_P(
    Limits, RefusedValuesTest,
    ::testing::Values(
        RefusedCase{"silent", {3}, "fault \"silent\" takes no values, not 1"},
        RefusedCase{"split-end", {1, 2, 3}, "fault \"split-end\" takes at most 2, not 3"},
        RefusedCase{"late-reply", {-1}, "fault \"late-reply\": reply delay must not be negative"},
        RefusedCase{"late-reply", {nan}, "fault \"late-reply\": reply delay must be at most 1000000000 ms, not nan"},
        RefusedCase{"split-line", {-2e9}, "fault \"split-line\": split pause must not be negative"},
        RefusedCase{"split-end",
                    {0, 1e10},
                    "fault \"split-end\": END split gap must be at most 1000000000 ms, not 10000000000"},
        RefusedCase{"chatter", {0.5}, "fault \"chatter\": chatter rate must be at least 1 byte/s"},
        RefusedCase{"chatter", {nan}, "fault \"chatter\": chatter rate must be at least 1 byte/s"},
        RefusedCase{"chatter", {inf}, "fault \"chatter\": chatter rate must be a finite number"},
        RefusedCase{"long-line", {0}, "fault \"long-line\": long line must be at least 1 byte"},
        RefusedCase{"long-line", {1e16}, "fault \"long-line\": long line must be at most 9007199254740992 bytes"},
        RefusedCase{"flood-move", {1}, "fault \"flood-move\": flood must be at least 2 bytes"},
        RefusedCase{"flood-move", {2.5}, "fault \"flood-move\": flood must be a whole number not below 0, not 2.5"},
        RefusedCase{
            "hang-up-after", {-1}, "fault \"hang-up-after\": command count must be a whole number not below 0, not -1"},
        RefusedCase{
            "hang-up-after", {3e9}, "fault \"hang-up-after\": command count must be at most 2147483647 commands"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The defaults quoted here are those an omitted value gets, so changing the 30 ms gap breaks both
// this text and the "split-end" case above.
TEST(FaultTableTest, HelpTextsComeFromTheRowsAndTheDefaults) {
    EXPECT_EQ(describe_values(*find_fault("split-end")), "AT in ms, default 0; GAP in ms, default 30");
    EXPECT_EQ(describe_values(*find_fault("chatter")), "RATE in bytes/s, at least 1, default 1000000");
    EXPECT_EQ(describe_values(*find_fault("silent")), "");
}

// Moved here with the limits from the timing faults' tests: inject() reads
// the same table.
TEST(FaultParamsTest, ValuesAFaultCannotUseAreRefused) {
    ControllerSim sim(fast_options());
    const struct {
        Fault fault;
        void (*spoil)(FaultParams&);
    } cases[] = {
        {Fault::HangUpAfterCommands, [](FaultParams& p) { p.after_commands = -1; }},
        {Fault::SplitReplyLine, [](FaultParams& p) { p.split_pause = -1ms; }},
        {Fault::LateReply, [](FaultParams& p) { p.delay = -1ms; }},
        {Fault::SplitEnd, [](FaultParams& p) { p.end_at = -1ms; }},
        {Fault::SplitEnd, [](FaultParams& p) { p.end_gap = -1ms; }},
        {Fault::Chatter, [](FaultParams& p) { p.chatter_rate = 0.5; }},
        {Fault::Chatter, [](FaultParams& p) { p.chatter_rate = std::numeric_limits<double>::infinity(); }},
        {Fault::LongLine, [](FaultParams& p) { p.long_line = 0; }},
        {Fault::FloodMove, [](FaultParams& p) { p.flood_bytes = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // Fresh defaults for each case, accepted before one field is spoiled: the refusal that
        // follows can then only come from that field.
        FaultParams p;
        EXPECT_NO_THROW(sim.inject(c.fault, p)) << "the defaults are fine";
        c.spoil(p);
        EXPECT_THROW(sim.inject(c.fault, p), std::invalid_argument);
    }
    // The count given directly, without a FaultParams, has to meet the same limit.
    EXPECT_THROW(sim.inject(Fault::HangUpAfterCommands, -1), std::invalid_argument);
}

}  // namespace
}  // namespace kvtrn5::sim
