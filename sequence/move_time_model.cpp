#include "move_time_model.h"

#include <cmath>

namespace kvtrn5::sequence {
namespace {

// Below this share of its own size, the fit's determinant says the points
// seen cannot tell a move's time from its steps' time.
constexpr double kDegenerate = 1e-6;

}  // namespace

void MoveTimeModel::add(int pulse_duration, int moves, std::int64_t steps, double seconds) {
    if (moves <= 0 || steps <= 0 || !(seconds > 0.0)) return;
    Sums& s = sums_[pulse_duration];
    const double n = moves;
    const auto k = static_cast<double>(steps);
    s = Sums{kForgetting * s.nn + n * n, kForgetting * s.ns + n * k, kForgetting * s.ss + k * k,
             kForgetting * s.nt + n * seconds, kForgetting * s.st + k * seconds};
}

std::optional<double> MoveTimeModel::seconds(int pulse_duration, int moves, std::int64_t steps) const {
    const auto found = sums_.find(pulse_duration);
    if (found == sums_.end()) return std::nullopt;
    if (moves <= 0 || steps <= 0) return 0.0;
    const Sums& s = found->second;
    const auto k = static_cast<double>(steps);
    const double det = s.nn * s.ss - s.ns * s.ns;
    if (det > kDegenerate * s.nn * s.ss) {
        const double per_move = (s.nt * s.ss - s.st * s.ns) / det;
        const double per_step = (s.st * s.nn - s.nt * s.ns) / det;
        if (per_move >= 0.0 && per_step > 0.0) return per_move * moves + per_step * k;
    }
    // One size of move seen (or a fit that makes no sense): a time per step.
    return s.st / s.ss * k;
}

}  // namespace kvtrn5::sequence
