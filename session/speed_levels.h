#pragma once
// The controller's three speed levels, one row each: what the operator picks,
// what a remote client writes, the pulse duration SetSpeed sends and the one
// that selects the level when read at connect. Everything that names a level
// reads this table. No Qt here: the SCPI parser reads it too.
#include <array>
#include <optional>
#include <string_view>

namespace kvtrn5 {

enum class SpeedLevel { Fast, Median, Slow };

struct SpeedLevelRow {
    SpeedLevel level;
    std::string_view label;  // the window's drop-down and the log
    std::string_view scpi;   // SCPI long form; its capitals are the short form
    int pulse_sent;          // what SetSpeed sends (controller units; larger is slower)
    // The pulse duration that selects this level when read at connect. The
    // controller's own levels are 50, 100 and 150; this program's Fast is the
    // gentler 80, so after it a connect shows 80 beside an unchanged level.
    int pulse_recognised;
};

inline constexpr std::array<SpeedLevelRow, 3> kSpeedLevels{{
    // level               label     scpi      sent  recognised
    {SpeedLevel::Fast, "Fast", "FAST", 80, 50},
    {SpeedLevel::Median, "Median", "MEDian", 100, 100},
    {SpeedLevel::Slow, "Slow", "SLOW", 150, 150},
}};

// The level chosen before anything else is: Median.
inline constexpr SpeedLevel kDefaultSpeedLevel = SpeedLevel::Median;

constexpr const SpeedLevelRow& speed_level_row(SpeedLevel level) {
    for (const SpeedLevelRow& row : kSpeedLevels) {
        if (row.level == level) return row;
    }
    return kSpeedLevels[1];
}

constexpr std::string_view speed_level_label(SpeedLevel level) { return speed_level_row(level).label; }

// The level with that exact label ("Median"), or none.
constexpr std::optional<SpeedLevel> speed_level_labelled(std::string_view label) {
    for (const SpeedLevelRow& row : kSpeedLevels) {
        if (row.label == label) return row.level;
    }
    return std::nullopt;
}

// The level a pulse duration read at connect stands for, or none.
constexpr std::optional<SpeedLevel> speed_level_recognised(int pulse_duration) {
    for (const SpeedLevelRow& row : kSpeedLevels) {
        if (row.pulse_recognised == pulse_duration) return row.level;
    }
    return std::nullopt;
}

}  // namespace kvtrn5
