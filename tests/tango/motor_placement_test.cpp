// Which controller and channel each motor device drives, from its properties,
// and the set-ups that stop the server with a reason.
#include <gtest/gtest.h>

#include "motor_placement.h"

namespace kvtrn5::tango_server {
namespace {

// The controllers served here. With one, a motor may leave its controller unset; with two it must
// name one, as the refusals below check.
const std::vector<std::string> kOne{"lab/k1/ctrl"};
const std::vector<std::string> kTwo{"lab/k1/ctrl", "lab/k2/ctrl"};

// An argument left out stands for a property that isn't set, which is what makes place_motors()
// apply its defaults.
MotorEntry motor(std::string name, std::optional<std::string> controller = {}, std::optional<long> channel = {}) {
    return {std::move(name), std::move(controller), channel};
}

// A motor without a channel gets its place among the motors of its own controller, not in the
// whole list: b1 is second in the list but first on lab/k2/ctrl, so it gets channel 1. Results
// keep the order of the motors passed in. Controller names match regardless of case, and the
// placement carries the spelling of the served list, so "LAB/K2/CTRL" comes back in lower case.
TEST(MotorPlacement, DefaultsFollowTheOrderOfEachControllersMotors) {
    const struct {
        const char* name;
        std::vector<std::string> controllers;
        std::vector<MotorEntry> motors;
        std::vector<Placement> places;
    } cases[] = {
        {"one controller, nothing set",
         kOne,
         {motor("m1"), motor("m2"), motor("m3")},
         {{"lab/k1/ctrl", 1}, {"lab/k1/ctrl", 2}, {"lab/k1/ctrl", 3}}},
        {"channels set out of order",
         kOne,
         {motor("a", {}, 3), motor("b", {}, 1), motor("c", {}, 2)},
         {{"lab/k1/ctrl", 3}, {"lab/k1/ctrl", 1}, {"lab/k1/ctrl", 2}}},
        {"two controllers, places counted per controller",
         kTwo,
         {motor("a1", "lab/k1/ctrl"), motor("b1", "lab/k2/ctrl"), motor("a2", "lab/k1/ctrl"),
          motor("b2", "LAB/K2/CTRL")},
         {{"lab/k1/ctrl", 1}, {"lab/k2/ctrl", 1}, {"lab/k1/ctrl", 2}, {"lab/k2/ctrl", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place_motors(c.motors, c.controllers), c.places);
    }
}

// A default is not moved to a free channel: m2 is second and so falls on channel 2, which m1 has
// set, and the set-up is refused although 1 and 3 are free. The expected texts are fragments,
// enough to tell which device and which rule caused the refusal.
TEST(MotorPlacement, SetUpsThatCannotBeToldAreRefusedNamingTheDevice) {
    const struct {
        const char* name;
        std::vector<std::string> controllers;
        std::vector<MotorEntry> motors;
        const char* says;
    } cases[] = {
        {"a channel out of range", kOne, {motor("m1", {}, 4)}, "m1: Channel 4 is not one of 1, 2, 3"},
        {"a fourth motor", kOne, {motor("a"), motor("b"), motor("c"), motor("d")}, "fourth motor device"},
        {"two on one channel", kOne, {motor("m1", {}, 2), motor("m2", {}, 2)}, "m2 and m1 both drive channel 2"},
        {"a default landing on a channel set",
         kOne,
         {motor("m1", {}, 2), motor("m2")},
         "m2 and m1 both drive channel 2"},
        {"a controller served elsewhere",
         kOne,
         {motor("m1", "lab/other/ctrl")},
         "its Controller lab/other/ctrl is not served here"},
        {"no controller among several", kTwo, {motor("m1")}, "set its property Controller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            place_motors(c.motors, c.controllers);
            // Reached only if nothing was thrown. An exception of another type isn't caught here
            // and fails the test by itself.
            ADD_FAILURE() << "not refused";
        } catch (const PlacementError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
}

TEST(MotorPlacement, ADeviceMadeAgainKeepsItsChannelAndMeetsTheOthers) {
    // Alone in the list, M3 would default to channel 1. Its earlier placement, found despite the
    // different case, keeps it on channel 3.
    const std::map<std::string, Placement> before{{"m3", {"lab/k1/ctrl", 3}}};
    EXPECT_EQ(place_motors({motor("M3")}, kOne, before), (std::vector<Placement>{{"lab/k1/ctrl", 3}}));
    // Placements held by devices outside this call. They count as occupied, so asking for channel
    // 1 is refused although the list itself has no clash.
    const std::map<std::string, Placement> taken{{"m1", {"lab/k1/ctrl", 1}}};
    EXPECT_THROW(place_motors({motor("m2", {}, 1)}, kOne, {}, taken), PlacementError);
}

}  // namespace
}  // namespace kvtrn5::tango_server
