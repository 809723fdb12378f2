// The EEPROM file: carried across power-ups, refused at start when it cannot
// be written, and never reported as stored when a store fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "controller_sim.h"
#include "sim_client.h"
#include "sim_fixtures.h"

namespace kvtrn5::sim {
namespace {

using namespace testing;

// Gives an empty string when the file can't be opened, so a comparison with expected text fails
// instead of throwing.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Options with_eeprom(const std::string& path) {
    Options o = fast_options();
    o.eeprom_file = path;
    return o;
}

// The message of the EepromError the constructor throws, or "" if none.
std::string refusal(const Options& o) {
    // Construction alone is the test. A simulator that does start is destroyed at once, and an
    // exception of another type is not caught here, so it fails the test.
    try {
        ControllerSim sim(o);
    } catch (const EepromError& e) {
        return e.what();
    }
    return "";
}

// Two simulators, one after the other on the same file, stand for a unit switched off and on
// again.
TEST(EepromTest, CarriesPositionsToNextPowerUp) {
    TempPath file("kvtrn5-eeprom");
    {
        ControllerSim sim(with_eeprom(file.str()));
        EXPECT_EQ(sim.steps(0), 0) << "no file yet: a fresh unit";
        Client client(sim.port_path());
        // Channel 1 goes to 100, channel 2 to -200 and, with a33, channel 3 to 3.
        ASSERT_EQ(client.exchange("a1100"), Lines{});
        ASSERT_EQ(client.exchange("a2-200"), Lines{});
        ASSERT_EQ(client.exchange("a33"), Lines{});
        ASSERT_EQ(client.exchange("e00"), Lines{});
        // Takes channel 1 to 1000. Reading 100 after the restart therefore shows that only e00
        // writes the file, and that shutting down doesn't.
        ASSERT_EQ(client.exchange("a1900"), Lines{});  // after the store: lost at power-off
    }
    EXPECT_FALSE(std::filesystem::exists(file.str() + ".tmp")) << "the store's temporary file is renamed away";
    ControllerSim sim(with_eeprom(file.str()));
    EXPECT_EQ(sim.steps(0), 100);
    EXPECT_EQ(sim.steps(1), -200);
    EXPECT_EQ(sim.steps(2), 3);
    Client client(sim.port_path());
    EXPECT_EQ(client.exchange("b20"), Lines{"-200"});
}

// Looks at the file both while the simulator is up and after it has gone, as a write could happen
// at either point.
TEST(EepromTest, StartLeavesAnExistingFileAsItIs) {
    TempPath file("kvtrn5-eeprom");
    // The fourth line is no count. Reading must ignore it, and its survival shows that the file
    // was not rewritten in a tidied form.
    const std::string stored = "7\n-8\n9\nwritten by hand\n";
    std::ofstream(file.str()) << stored;
    {
        ControllerSim sim(with_eeprom(file.str()));
        EXPECT_EQ(sim.eeprom(), (std::array<long long, 3>{7, -8, 9}));
        EXPECT_EQ(contents(file.path()), stored) << "checking that it can be written must not write it";
    }
    EXPECT_EQ(contents(file.path()), stored) << "nothing stored, nothing written";
    EXPECT_FALSE(std::filesystem::exists(file.str() + ".tmp"));
}

struct BadFileCase {
    std::string name;
    std::string contents;
    // A part of the expected message; the file's path is looked for separately.
    std::string complaint;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class UnreadableEepromTest : public ::testing::TestWithParam<BadFileCase> {};

// A file that exists but makes no sense must stop the start, not pass for a fresh unit with zeros.
TEST_P(UnreadableEepromTest, IsRefusedAtStart) {
    TempPath file("kvtrn5-eeprom");
    std::ofstream(file.str()) << GetParam().contents;
    const std::string why = refusal(with_eeprom(file.str()));
    EXPECT_NE(why.find(file.str()), std::string::npos) << why;
    EXPECT_NE(why.find(GetParam().complaint), std::string::npos) << why;
}

// The two range cases lie one step outside a signed 32-bit counter, which holds -2147483648 to
// 2147483647. The high one is the second number, so checking only the first would miss it.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableEepromTest,
    ::testing::Values(BadFileCase{"NotANumber", "12 banana\n", "does not hold three step counts"},
                      BadFileCase{"TooFew", "1 2\n", "does not hold three step counts"},
                      BadFileCase{"AboveTheCounters", "0 2147483648 0\n", "outside the counters' range"},
                      BadFileCase{"BelowTheCounters", "-2147483649 0 0\n", "outside the counters' range"}),
    [](const auto& info) { return info.param.name; });

struct UnwritableCase {
    std::string name;
    // Makes the scene inside a fresh scratch folder; returns the EEPROM path.
    std::function<std::filesystem::path(const std::filesystem::path& folder)> make;
    // The first two reasons below are the system's own wording for ENOENT and ENOTDIR.
    std::string reason;
};

// Short names in test listings instead of a byte dump.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableEepromTest : public ::testing::TestWithParam<UnwritableCase> {};

// The tests may run as root, who may write anything permissions forbid, so
// every case is one that no user can write.
TEST_P(UnwritableEepromTest, IsRefusedAtStartNamingFileAndReason) {
    TempPath folder("kvtrn5-eeprom-folder");
    // The folder has to exist before the case builds its scene inside it.
    std::filesystem::create_directory(folder.path());
    const std::string path = GetParam().make(folder.path()).string();
    const std::string why = refusal(with_eeprom(path));
    // Looking for the quotes as well makes sure that the whole path is named, not just a longer
    // one that begins with it.
    EXPECT_NE(why.find("'" + path + "'"), std::string::npos) << why;
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Places, UnwritableEepromTest,
    ::testing::Values(UnwritableCase{"FolderMissing", [](const auto& dir) { return dir / "missing" / "eeprom"; },
                                     "No such file or directory"},
                      UnwritableCase{"FileWhereFolderShouldBe",
                                     [](const auto& dir) {
                                         // The unnamed stream is closed at the end of the
                                         // statement, so the plain file is there before the path
                                         // through it is used.
                                         std::ofstream(dir / "plain") << "x";
                                         return dir / "plain" / "eeprom";
                                     },
                                     "Not a directory"},
                      UnwritableCase{"PathIsAFolder", [](const auto& dir) { return dir; }, "is a folder"}),
    [](const auto& info) { return info.param.name; });

// Sets up three different values to tell apart: 100 stored, 200 as the live position, and a store
// of 200 that fails because its folder is gone.
TEST(EepromTest, FailedStoreIsNotAnsweredAndNotKept) {
    TempPath folder("kvtrn5-eeprom-folder");
    std::filesystem::create_directory(folder.path());
    const auto file = folder.path() / "eeprom";
    ControllerSim sim(with_eeprom(file.string()));
    Client client(sim.port_path());
    ASSERT_EQ(client.exchange("a1100"), Lines{});
    ASSERT_EQ(client.exchange("e00"), Lines{});
    ASSERT_EQ(client.exchange("a1100"), Lines{});

    std::filesystem::remove_all(folder.path());  // as when the disk goes away
    client.send("e00");
    // A failed store sends nothing to wait for, so the test waits for the fourth command to be
    // handled: two moves and two stores.
    ASSERT_TRUE(sim.wait_until([](const Status& s) { return s.handled >= 4; }, deadline));
    EXPECT_EQ(client.pending(), "") << "a store that was not made must not be confirmed";
    EXPECT_EQ(sim.status().failed_stores, 1);
    // The copy in memory must change only once the file has been written, or it would show 200
    // here.
    EXPECT_EQ(sim.eeprom(), (std::array<long long, 3>{100, 0, 0})) << "the stored copy keeps what was stored";

    // The unit carries on, and stores again once it can.
    EXPECT_EQ(client.exchange("b10"), Lines{"200"});
    // Bringing the folder back is enough; the same simulator and connection are used without a
    // restart.
    std::filesystem::create_directory(folder.path());
    EXPECT_EQ(client.exchange("e00"), Lines{});
    // One count per line, in channel order. The 200 is the position that the failed attempt
    // couldn't store.
    EXPECT_EQ(contents(file), "200\n0\n0\n");
    EXPECT_EQ(sim.status().failed_stores, 1);
    // A failed store is counted apart from violations, which are for what the client does wrong.
    EXPECT_EQ(sim.violations(), 0);
}

}  // namespace
}  // namespace kvtrn5::sim
