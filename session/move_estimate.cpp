#include "move_estimate.h"

#include <algorithm>
#include <cstdlib>

namespace kvtrn5 {
namespace {

// How much of the newest move a lesson keeps: most, so that a changed unit or
// load shows at once, but not all of one odd move.
constexpr double kNewestWeight = 0.7;

}  // namespace

std::optional<double> MoveProgress::seconds_left(std::chrono::steady_clock::time_point now) const {
    if (!expected_seconds) return std::nullopt;
    const double elapsed = std::chrono::duration<double>(now - started).count();
    return std::max(0.0, *expected_seconds - elapsed);
}

std::optional<double> MoveProgress::fraction_done(std::chrono::steady_clock::time_point now) const {
    if (!expected_seconds) return std::nullopt;
    if (*expected_seconds <= 0.0) return 1.0;
    const double elapsed = std::chrono::duration<double>(now - started).count();
    return std::clamp(elapsed / *expected_seconds, 0.0, 1.0);
}

std::optional<double> MoveEstimate::seconds_for(std::int64_t steps, int pulse_duration) const {
    const auto rate = settings_.steps_per_second(pulse_duration);
    if (!rate) return std::nullopt;
    return static_cast<double>(std::llabs(steps)) / *rate;
}

void MoveEstimate::learn(std::int64_t steps, int pulse_duration, double seconds) {
    if (std::llabs(steps) < kShortestLesson || seconds <= 0.0) return;
    const double measured = static_cast<double>(std::llabs(steps)) / seconds;
    const auto known = settings_.steps_per_second(pulse_duration);
    settings_.set_steps_per_second(pulse_duration,
                                   known ? kNewestWeight * measured + (1.0 - kNewestWeight) * *known : measured);
}

}  // namespace kvtrn5
