#pragma once
// How long a move will take. The controller says nothing while it moves, so
// the time is an estimate, learned from the moves seen at each pulse
// duration: steps a second, kept with the settings.
#include <chrono>
#include <cstdint>
#include <optional>

#include "settings.h"

namespace kvtrn5 {

// A move under way, as the views show it.
struct MoveProgress {
    int motor_num = 0;
    double from = 0.0;  // degrees
    double to = 0.0;    // degrees, where the steps sent should put it
    std::chrono::steady_clock::time_point started;
    std::optional<double> expected_seconds;  // none until a move at this speed has been seen

    // Seconds still to go by the estimate (0 once it is due); none without one.
    std::optional<double> seconds_left(std::chrono::steady_clock::time_point now) const;
    // 0 to 1 by the estimate; none without one.
    std::optional<double> fraction_done(std::chrono::steady_clock::time_point now) const;
};

class MoveEstimate {
public:
    // Moves shorter than this teach nothing: their time is mostly the exchange's.
    static constexpr std::int64_t kShortestLesson = 50;  // steps

    explicit MoveEstimate(Settings& settings) : settings_(settings) {}

    // Seconds a move of `steps` should take at `pulse_duration`, if known.
    std::optional<double> seconds_for(std::int64_t steps, int pulse_duration) const;
    // A move of `steps` at `pulse_duration` took `seconds`.
    void learn(std::int64_t steps, int pulse_duration, double seconds);

private:
    Settings& settings_;
};

}  // namespace kvtrn5
