// Generators to points: the angles of a range, one channel, a grid with and
// without snake, channels stepped together, and what each refuses.
#include "scan_generators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvtrn5::sequence {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The targets of each point, "-" for a channel left: "30,-,-".
std::vector<std::string> targets(const std::vector<SequencePoint>& points) {
    // Turns points into short strings, so that a whole list can be compared at once and a mismatch
    // is readable.
    std::vector<std::string> rows;
    for (const SequencePoint& p : points) {
        std::string row;
        for (int i = 0; i < kChannels; ++i) {
            if (i > 0) row += ',';
            if (!p.targets[i]) {
                row += '-';
            } else {
                char text[32];
                // %g drops trailing zeros, so 30.0 is written "30". It also rounds to six digits,
                // which makes these comparisons coarser than those on the angles themselves.
                std::snprintf(text, sizeof text, "%g", *p.targets[i]);
                row += text;
            }
        }
        rows.push_back(row);
    }
    return rows;
}

struct SteppedCase {
    const char* name;
    double start, stop, step;
    std::vector<double> angles;
};

void PrintTo(const SteppedCase& c, std::ostream* os) { *os << c.name; }

class SteppedAngles : public ::testing::TestWithParam<SteppedCase> {};

TEST_P(SteppedAngles, RunFromStartTowardsStop) {
    const SteppedCase& c = GetParam();
    // Plain doubles in the matcher are compared with ==, without a tolerance, so the expected
    // angles must be exactly what the function computes.
    EXPECT_THAT(stepped_angles(c.start, c.stop, c.step), ElementsAreArray(c.angles));
}

// The direction comes from start and stop alone, not from the sign of the step. A stop that no
// step lands on is left out: 0 to 25 by 10 ends at 20.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SteppedAngles,
    ::testing::Values(SteppedCase{"Up", 0, 40, 10, {0, 10, 20, 30, 40}},
                      SteppedCase{"DownWithAPositiveStep", 40, 0, 10, {40, 30, 20, 10, 0}},
                      SteppedCase{"TheStepsSignIsIgnored", 0, 20, -10, {0, 10, 20}},
                      SteppedCase{"AStopBetweenStepsIsNotReached", 0, 25, 10, {0, 10, 20}},
                      // 3 * 0.1 is 0.30000000000000004: the stop is still the last point, and exactly itself.
                      SteppedCase{"AStopReachedByRoundingIsItself", 0, 0.3, 0.1, {0, 0.1, 0.2, 0.3}},
                      SteppedCase{"NoSpanIsOnePoint", 5, 5, 1, {5}},
                      SteppedCase{"NegativeAngles", -10, -30, 10, {-10, -20, -30}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SteppedAnglesRefuse, AZeroStepOrNumbersThatAreNotFiniteOrTooManyPoints) {
    EXPECT_THROW(stepped_angles(0, 10, 0), SequenceError);
    EXPECT_THROW(stepped_angles(std::nan(""), 10, 1), SequenceError);
    EXPECT_THROW(stepped_angles(0, std::numeric_limits<double>::infinity(), 1), SequenceError);
    EXPECT_THROW(stepped_angles(0, 10, std::nan("")), SequenceError);
    // From 0 to kMaxPoints - 1 by 1 there are kMaxPoints angles, as both ends count. This is the
    // longest range allowed, and the one below is longer by a single angle.
    EXPECT_EQ(stepped_angles(0, kMaxPoints - 1, 1).size(), kMaxPoints);
    try {
        stepped_angles(0, kMaxPoints, 1);
        // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW so
        // that the message can be checked as well.
        FAIL() << "a range of more than kMaxPoints angles was made";
    } catch (const SequenceError& error) {
        EXPECT_THAT(error.what(), HasSubstr("more than 10000 points"));
    }
}

TEST(CountedAngles, EvenlySpacedWithBothEnds) {
    // The count includes both ends, so 4 angles over 90 degrees leave 3 gaps of 30.
    EXPECT_THAT(counted_angles(0, 90, 4), ElementsAre(0, 30, 60, 90));
    EXPECT_THAT(counted_angles(10, -10, 3), ElementsAre(10, 0, -10));
    // A single angle is the start. There are no gaps then, and dividing the span by count - 1
    // would divide by zero.
    EXPECT_THAT(counted_angles(7, 90, 1), ElementsAre(7));
    // The last is the stop itself, however the division rounds.
    EXPECT_EQ(counted_angles(0, 0.3, 7).back(), 0.3);
    EXPECT_THROW(counted_angles(0, 90, 0), SequenceError);
    EXPECT_THROW(counted_angles(0, 90, static_cast<int>(kMaxPoints) + 1), SequenceError);
}

TEST(Scan, MovesOneChannelAndLeavesTheOthers) {
    // Channels are numbered from 0, so channel 1 fills the middle column and 3 is already past the
    // last.
    const auto points = scan(1, {0, 15, 30}, 0.5);
    EXPECT_THAT(targets(points), ElementsAre("-,0,-", "-,15,-", "-,30,-"));
    for (const SequencePoint& p : points) {
        EXPECT_EQ(p.dwell, 0.5);
        // An unset speed stays unset; the scan does not choose one.
        EXPECT_FALSE(p.speed);
    }
    EXPECT_THROW(scan(3, {0}), SequenceError);
    EXPECT_THROW(scan(0, {0}, -1), SequenceError);
}

TEST(Grid, EveryInnerAngleForEachOuterOne) {
    // The outer angle changes slowest. Channel 1 is in neither list and stays without a target.
    EXPECT_THAT(targets(grid(0, {0, 10}, 2, {1, 2, 3}, false)),
                ElementsAre("0,-,1", "0,-,2", "0,-,3", "10,-,1", "10,-,2", "10,-,3"));
}

TEST(Grid, SnakeRunsEveryOtherRowBackwards) {
    // The inner channel turns round at each new row, running 1,2 then 2,1 then 1,2, so it does not
    // travel back between rows. The outer channel may have the higher number.
    EXPECT_THAT(targets(grid(2, {0, 10, 20}, 1, {1, 2}, true)),
                ElementsAre("-,1,0", "-,2,0", "-,2,10", "-,1,10", "-,1,20", "-,2,20"));
}

TEST(Grid, RefusesOneChannelTwiceAndTooManyPoints) {
    EXPECT_THROW(grid(1, {0}, 1, {0}, false), SequenceError);
    const std::vector<double> hundred = counted_angles(0, 99, 100);
    const std::vector<double> hundred_one = counted_angles(0, 100, 101);
    // 100 times 100 is exactly the limit of 10000 points; one more inner angle makes 10100, which
    // is refused.
    EXPECT_EQ(grid(0, hundred, 1, hundred, false).size(), kMaxPoints);
    EXPECT_THROW(grid(0, hundred, 1, hundred_one, false), SequenceError);
}

TEST(Together, PointKSendsEveryChannelToItsKthAngle) {
    EXPECT_THAT(targets(together({{0, {0, 10, 20}}, {2, {5, 4, 3}}})), ElementsAre("0,-,5", "10,-,4", "20,-,3"));
    // No lists give no points, and that is not an error.
    EXPECT_TRUE(together({}).empty());
}

TEST(Together, RefusesListsOfDifferentLengthsAndAChannelTwice) {
    try {
        together({{0, {0, 10}}, {1, {0}}});
        FAIL() << "lists of different lengths were stepped together";
    } catch (const SequenceError& error) {
        // Messages count motors from 1, so channel 0 appears as motor 1.
        EXPECT_THAT(error.what(), HasSubstr("motor 1 has 2, motor 2 1"));
    }
    // The lists have equal lengths here, so only the repeated channel can be the cause.
    EXPECT_THROW(together({{0, {0}}, {0, {1}}}), SequenceError);
}

TEST(Append, AddsAllOrNothing) {
    Sequence sequence;
    // Leaves room for one point. The two appended next do not fit, and neither may be kept, so the
    // single one after them still does.
    append(sequence, scan(0, counted_angles(0, 1, static_cast<int>(kMaxPoints) - 1)));
    EXPECT_THROW(append(sequence, scan(0, {1, 2})), SequenceError);
    EXPECT_EQ(sequence.points.size(), kMaxPoints - 1);
    append(sequence, scan(0, {1}));
    EXPECT_EQ(sequence.points.size(), kMaxPoints);
}

TEST(Append, RefusesAPointOutOfBoundsNamingIt) {
    Sequence sequence;
    append(sequence, scan(0, {1, 2}));
    std::vector<SequencePoint> points = scan(0, {3, 4});
    // The second new point is the fourth of the sequence, after the two already there, and
    // targets[2] is motor 3: hence "point 4" and "motor 3" in the message.
    points[1].targets[2] = std::numeric_limits<double>::infinity();
    try {
        append(sequence, points);
        FAIL() << "an infinite target was appended";
    } catch (const SequenceError& error) {
        EXPECT_THAT(error.what(), HasSubstr("point 4: the target of motor 3 is not a finite number"));
    }
    // Point 3 was valid but is not kept either, so the points are checked before the sequence is
    // changed.
    EXPECT_EQ(sequence.points.size(), 2u);
}

}  // namespace
}  // namespace kvtrn5::sequence
