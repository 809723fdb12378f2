// The rules for the names a remote client gives positions, and the catalog
// it reads them back from.
#include "preset_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kvtrn5::remote {
namespace {

using namespace std::string_literals;

// Length is counted in bytes and the bounds are inclusive: 32 passes, 33 does not. The s suffix on
// "a\0b" keeps the bytes after the zero, which a plain literal would lose on conversion to
// std::string.
TEST(PresetNameFault, OnePrintableLineOfAtMost32) {
    const std::pair<std::string, bool> cases[] = {
        {"crossed", true},
        {"45 deg", true},
        {"it's \"x\"", true},
        {std::string(32, 'n'), true},
        {"a", true},
        {"", false},
        {std::string(33, 'n'), false},
        {" crossed", false},
        {"crossed ", false},
        {" ", false},
        {"a\tb", false},
        {"a\0b"s, false},
        {"45\xC2\xB0", false},
        {"a\x7F", false},
    };
    for (const auto& [name, allowed] : cases) {
        SCOPED_TRACE(name);
        const auto fault = preset_name_fault(name);
        // An empty result means the name is allowed.
        EXPECT_EQ(!fault, allowed);
        if (fault) {
            EXPECT_EQ(*fault, "a name is 1 to 32 printable characters, no space first or last");
        }
    }
}

// An empty catalog is a pair of quotes, not an empty answer. Quotes inside a name are doubled,
// while semicolons and commas need no escape within the quotes.
TEST(PresetCatalog, QuotedInOrderWithoutWhatNoClientCouldWrite) {
    EXPECT_EQ(preset_catalog({}), "\"\"");
    EXPECT_EQ(preset_catalog({"crossed", "it's \"x\"", "a;b,c"}), "\"crossed\",\"it's \"\"x\"\"\",\"a;b,c\"");
    EXPECT_EQ(preset_catalog({"45\xC2\xB0", "parallel", "tab\there"}), "\"parallel\"");
    EXPECT_EQ(preset_catalog({"45\xC2\xB0"}), "\"\"");
}

// These names hold no comma, so 99 commas mean 100 entries, "position 0" to "position 99".
TEST(PresetCatalog, ListsAtMostTheFirstHundred) {
    std::vector<std::string> names;
    for (int n = 0; n < 250; ++n) names.push_back("position " + std::to_string(n));
    const std::string catalog = preset_catalog(names);
    EXPECT_EQ(std::count(catalog.begin(), catalog.end(), ','), 99);
    EXPECT_TRUE(catalog.ends_with(",\"position 99\"")) << catalog.substr(catalog.size() - 40);
    // The bound counts names listed, not names skipped.
    names.insert(names.begin(), "45\xC2\xB0");
    // If the skipped name took a place, the list would end at "position 98".
    EXPECT_EQ(preset_catalog(names), catalog);
}

}  // namespace
}  // namespace kvtrn5::remote
