/*
 * Checks names that clients want to save and lists the saved ones, both by the same printable
 * ASCII test.
 */
#include "preset_names.h"

#include <algorithm>

#include "scpi_string.h"

namespace kvtrn5::remote {
namespace {

// Bytes above 0x7e fail whether char is signed or not: as negative values they fall below 0x20.
bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

}  // namespace

std::optional<std::string> preset_name_fault(std::string_view name) {
    const std::string rule = "a name is 1 to " + std::to_string(max_preset_name) +
                             " printable characters, no space first or last";
    if (name.empty() || name.size() > max_preset_name || !std::ranges::all_of(name, printable)) return rule;
    if (name.front() == ' ' || name.back() == ' ') return rule;
    return std::nullopt;
}

std::string preset_catalog(const std::vector<std::string>& names) {
    std::string catalog;
    std::size_t listed = 0;
    for (const std::string& name : names) {
        // Counts names written, so skipped ones do not use up the limit.
        if (listed == max_presets) break;
        if (!std::ranges::all_of(name, printable)) continue;
        if (listed++ > 0) catalog += ',';
        catalog += quoted_string(name);
    }
    return listed == 0 ? "\"\"" : catalog;
}

}  // namespace kvtrn5::remote
