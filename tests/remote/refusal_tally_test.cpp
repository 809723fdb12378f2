// A flood of refused connections makes a line, then a count a minute.
#include "refusal_tally.h"

#include <gtest/gtest.h>

namespace kvtrn5::remote {
namespace {

TEST(RefusalTally, TellsTheFirstOfASpellAndCountsTheRest) {
    RefusalTally tally;
    EXPECT_TRUE(tally.refuse());
    for (int i = 0; i < 2374; ++i) EXPECT_FALSE(tally.refuse());
    EXPECT_EQ(tally.end_period(), "... and 2,374 more refused in the last minute");
    // Still coming: counted on, one line a minute.
    EXPECT_FALSE(tally.refuse());
    EXPECT_EQ(tally.end_period(), "... and 1 more refused in the last minute");
    // A quiet minute ends the spell; the next refusal is told again.
    EXPECT_EQ(tally.end_period(), std::nullopt);
    EXPECT_FALSE(tally.in_spell());
    EXPECT_TRUE(tally.refuse());
    EXPECT_EQ(tally.end_period(), std::nullopt);
    EXPECT_TRUE(tally.refuse());
}

TEST(RefusalTally, WritesCountsWithThousands) {
    const struct {
        std::size_t count;
        const char* text;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {2374, "2,374"}, {1234567, "1,234,567"}};
    for (const auto& c : cases) EXPECT_EQ(with_thousands(c.count), c.text);
}

}  // namespace
}  // namespace kvtrn5::remote
