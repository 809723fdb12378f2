/*
 * Keeps a running balance of the moves and steps left, grouped by pulse duration, beside one sum
 * of dwell seconds. The constructor adds the whole plan through take with negative amounts, and
 * done and end_done take the same amounts off again. Nothing is stored as move time: seconds
 * prices each group when called, so a newer speed estimate changes the answer at once.
 */
#include "remaining_work.h"

#include <algorithm>
#include <cmath>

namespace kvtrn5::sequence {

RemainingWork::RemainingWork(const RunPlan& plan) {
    // Sums over planned points only, so the plan of a resumed run counts just what it still has to
    // do.
    for (const PlannedPoint& point : plan.planned) {
        take(point.pulse_duration, -point.moves, -point.steps_moved);
        dwell_ += point.dwell;
    }
    take(plan.end_pulse_duration, -plan.end_moves, -plan.end_steps_moved);
    end_steps_ = plan.end_steps_moved;
    end_moves_ = plan.end_moves;
    end_pulse_ = plan.end_pulse_duration;
}

// Takes work off (negative amounts add it).
void RemainingWork::take(int pulse, std::int64_t moves, std::int64_t steps) {
    // Returns before the map is touched, so a point that moves nothing leaves no empty group to be
    // priced.
    if (moves == 0 && steps == 0) return;
    Work& left = work_[pulse];
    left.moves -= moves;
    left.steps -= steps;
    // A finished group must go: left in the map, its pulse duration would still be priced, and an
    // unknown speed there would hide the whole time.
    if (left.moves <= 0 && left.steps <= 0) work_.erase(pulse);
}

void RemainingWork::done(const PlannedPoint& point) {
    take(point.pulse_duration, point.moves, point.steps_moved);
    // Repeated subtraction can leave a tiny negative rest, which is held at zero.
    dwell_ = std::max(0.0, dwell_ - point.dwell);
}

void RemainingWork::end_done() {
    take(end_pulse_, end_moves_, end_steps_);
    // Zeroed so that a second call takes nothing more off.
    end_steps_ = 0;
    end_moves_ = 0;
}

std::optional<double> RemainingWork::seconds(const MoveSeconds& move_seconds) const {
    double total = dwell_;
    for (const auto& [pulse, left] : work_) {
        const std::optional<double> moving = move_seconds(static_cast<int>(left.moves), left.steps, pulse);
        // One group without a known speed makes the total unknown, rather than too short.
        if (!moving) return std::nullopt;
        total += *moving;
    }
    return total;
}

std::optional<double> RemainingWork::seconds(const PlannedPoint& point, const MoveSeconds& move_seconds) {
    // With no steps to move, no speed is needed: the dwell is known even at a pulse duration not
    // yet timed.
    if (point.steps_moved == 0) return point.dwell;
    const std::optional<double> moving = move_seconds(point.moves, point.steps_moved, point.pulse_duration);
    if (!moving) return std::nullopt;
    return *moving + point.dwell;
}

std::string about(double seconds) {
    // Rounded before the unit is chosen, so 59.6 becomes 60 and reads "about 1 min", not "about 60
    // s".
    const long long whole = std::llround(std::max(0.0, seconds));
    if (whole < 60) return "about " + std::to_string(whole) + " s";
    if (whole < 3600) {
        const long long s = whole % 60;
        return "about " + std::to_string(whole / 60) + " min" + (s == 0 ? "" : " " + std::to_string(s) + " s");
    }
    // From an hour up, rounds to the nearest minute: 7500 s gives 7530 / 60 = 125 minutes, "about
    // 2 h 5 min".
    const long long minutes = (whole + 30) / 60;
    const long long m = minutes % 60;
    return "about " + std::to_string(minutes / 60) + " h" + (m == 0 ? "" : " " + std::to_string(m) + " min");
}

}  // namespace kvtrn5::sequence
