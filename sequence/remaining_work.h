#pragma once
// What is left of a run, for its time left: the steps still to move at each
// pulse duration and the seconds still to dwell. Priced when asked, at the
// speeds learned by then, so the time left is refined as moves complete and
// teach the estimate.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "run_check.h"

namespace kvtrn5::sequence {

// Seconds a move of `steps` takes at `pulse_duration`, if known (the
// session's MoveEstimate::seconds_for).
using MoveSeconds = std::function<std::optional<double>(std::int64_t steps, int pulse_duration)>;

class RemainingWork {
public:
    RemainingWork() = default;
    // Every point the plan holds, and the end's moves.
    explicit RemainingWork(const RunPlan& plan);

    // A planned point is done: its moves and its dwell leave the work.
    void done(const PlannedPoint& point);
    // The end's moves are made (or will not be).
    void end_done();

    // Seconds the work left takes; none when some of it moves at a speed
    // never seen.
    std::optional<double> seconds(const MoveSeconds& move_seconds) const;
    // The same for one point.
    static std::optional<double> seconds(const PlannedPoint& point, const MoveSeconds& move_seconds);

private:
    std::map<int, std::int64_t> steps_;  // by pulse duration
    double dwell_ = 0.0;                 // seconds
    std::int64_t end_steps_ = 0;         // the end's moves, while they are left
    int end_pulse_ = 0;
};

// A time as an operator reads it, rounded: "about 45 s", "about 6 min 10 s",
// "about 2 h 5 min".
std::string about(double seconds);

}  // namespace kvtrn5::sequence
