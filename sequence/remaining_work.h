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

// Seconds `moves` moves of `steps` steps in all take at `pulse_duration`, if
// known: linear in the moves and the steps (MoveTimeModel, or the session's
// MoveEstimate::seconds_for, which has a time per step only).
using MoveSeconds = std::function<std::optional<double>(int moves, std::int64_t steps, int pulse_duration)>;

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
    struct Work {
        std::int64_t moves = 0;
        std::int64_t steps = 0;
    };
    void take(int pulse, std::int64_t moves, std::int64_t steps);

    std::map<int, Work> work_;    // by pulse duration
    double dwell_ = 0.0;          // seconds
    std::int64_t end_steps_ = 0;  // the end's moves, while they are left
    int end_moves_ = 0;
    int end_pulse_ = 0;
};

// A time as an operator reads it, rounded: "about 45 s", "about 6 min 10 s",
// "about 2 h 5 min".
std::string about(double seconds);

}  // namespace kvtrn5::sequence
