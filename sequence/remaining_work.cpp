#include "remaining_work.h"

#include <algorithm>
#include <cmath>

namespace kvtrn5::sequence {

RemainingWork::RemainingWork(const RunPlan& plan) {
    for (const PlannedPoint& point : plan.planned) {
        if (point.steps_moved != 0) steps_[point.pulse_duration] += point.steps_moved;
        dwell_ += point.dwell;
    }
    if (plan.end_steps_moved != 0) steps_[plan.end_pulse_duration] += plan.end_steps_moved;
    end_steps_ = plan.end_steps_moved;
    end_pulse_ = plan.end_pulse_duration;
}

void RemainingWork::done(const PlannedPoint& point) {
    if (point.steps_moved != 0) {
        auto& left = steps_[point.pulse_duration];
        left -= point.steps_moved;
        if (left <= 0) steps_.erase(point.pulse_duration);
    }
    dwell_ = std::max(0.0, dwell_ - point.dwell);
}

void RemainingWork::end_done() {
    done(PlannedPoint{0, std::nullopt, {}, end_steps_, end_pulse_, 0.0});
    end_steps_ = 0;
}

std::optional<double> RemainingWork::seconds(const MoveSeconds& move_seconds) const {
    double total = dwell_;
    for (const auto& [pulse, steps] : steps_) {
        const std::optional<double> moving = move_seconds(steps, pulse);
        if (!moving) return std::nullopt;
        total += *moving;
    }
    return total;
}

std::optional<double> RemainingWork::seconds(const PlannedPoint& point, const MoveSeconds& move_seconds) {
    if (point.steps_moved == 0) return point.dwell;
    const std::optional<double> moving = move_seconds(point.steps_moved, point.pulse_duration);
    if (!moving) return std::nullopt;
    return *moving + point.dwell;
}

std::string about(double seconds) {
    const long long whole = std::llround(std::max(0.0, seconds));
    if (whole < 60) return "about " + std::to_string(whole) + " s";
    if (whole < 3600) {
        const long long s = whole % 60;
        return "about " + std::to_string(whole / 60) + " min" + (s == 0 ? "" : " " + std::to_string(s) + " s");
    }
    const long long minutes = (whole + 30) / 60;
    const long long m = minutes % 60;
    return "about " + std::to_string(minutes / 60) + " h" + (m == 0 ? "" : " " + std::to_string(m) + " min");
}

}  // namespace kvtrn5::sequence
