// Angles as the operator reads them: shortest round-trip text, rounding
// decided on the exact binary value, never an exponent.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "number_format.h"

namespace kvtrn5 {
namespace {

// The text holds the fewest digits that read back as the same double, with at least one digit
// after the point, so 1.0 is "1.0". Large and small values are padded with zeros instead of taking
// an exponent: 1e-7 becomes "0.0000001".
TEST(FormatShortest, ShortestRoundTripWithAPointAndNoExponent) {
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {29.99580744749781, "29.99580744749781"},
        {29.988076311605724, "29.988076311605724"},
        {0.16395071542130366, "0.16395071542130366"},
        {-0.3716126081487975, "-0.3716126081487975"},
        {0.0, "0.0"},
        {1.0, "1.0"},
        {-12.5, "-12.5"},
        {360.0, "360.0"},
        {-720.0, "-720.0"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000.0"},
        {1e16, "10000000000000000.0"},
        {1e-7, "0.0000001"},
        {-1.5e-5, "-0.000015"},
        {123456789.125, "123456789.125"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_shortest(c.value), c.text);
    }
}

TEST(FormatShortest, LargestAndSmallestDoublesStayInPlainDecimals) {
    const std::string largest = format_shortest(std::numeric_limits<double>::max());
    // The largest double is about 1.797e308, which has 309 digits before the point; ".0" adds two
    // more characters.
    EXPECT_EQ(largest.size(), 309u + 2u);
    EXPECT_EQ(largest.substr(0, 6), "179769");
    EXPECT_EQ(largest.substr(largest.size() - 2), ".0");

    const std::string smallest = format_shortest(std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(smallest.substr(0, 2), "0.");
    EXPECT_EQ(smallest.find_first_of("eE"), std::string::npos);
    // The smallest double is about 4.94e-324, but the single digit 5 is enough to read it back, so
    // the text ends in 5 after a long run of zeros.
    EXPECT_EQ(smallest.back(), '5');
}

// The places are an upper limit, not a width: 29.9958 at 2 places rounds to 30.00 and is written
// "30.0", and 0 places still leaves ".0". Rounding must not go through a multiplication: 2.675 *
// 100 gives exactly 267.5 in doubles, a false half that would round to 2.68, while the stored
// value lies below the half and has to give 2.67.
TEST(FormatFixed, RoundsTheExactBinaryValueThenWritesShortest) {
    const struct {
        double value;
        int places;
        std::string text;
    } cases[] = {
        {29.99580744749781, 3, "29.996"},
        {29.99580744749781, 2, "30.0"},
        {29.99580744749781, 0, "30.0"},
        {-29.99580744749781, 3, "-29.996"},
        {-29.99580744749781, 2, "-30.0"},
        // Exact halves go to the even digit.
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {-0.125, 2, "-0.12"},
        {2.5, 0, "2.0"},
        {3.5, 0, "4.0"},
        // Written halves that are not halves in binary go by the true value.
        {2.675, 2, "2.67"},  // 2.67499999...
        {-2.675, 2, "-2.67"},
        {1.005, 2, "1.0"},   // 1.00499999...
        {0.615, 2, "0.61"},  // 0.61499999...
        {1.115, 2, "1.11"},  // 1.11499999...
        {2.665, 2, "2.67"},  // 2.66500000000000003552...
        {0.1, 3, "0.1"},
        {1e20, 2, "100000000000000000000.0"},
        {0.0, 3, "0.0"},
        {123.456, 1, "123.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << format_shortest(c.value) << " at " << c.places);
        EXPECT_EQ(format_fixed(c.value, c.places), c.text);
    }
}

}  // namespace
}  // namespace kvtrn5
