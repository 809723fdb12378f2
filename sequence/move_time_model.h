#pragma once
// How long a point's moves take, learned from the points a runner has made:
// at each pulse duration, a time for each move (the exchanges on the line,
// the read-back, the point's log line) plus a time for each step. The
// session's estimate has a time per step only, learned from single moves;
// with it, short moves come out too short and long ones too long, by the
// exchanges' share. A least-squares fit over the points seen, the older ones
// counting for less, gives both.
#include <cstdint>
#include <map>
#include <optional>

namespace kvtrn5::sequence {

class MoveTimeModel {
public:
    // How much each older observation counts, against the newest.
    static constexpr double kForgetting = 0.95;

    // A point's `moves` moves of `steps` steps in all took `seconds` at `pulse_duration`.
    void add(int pulse_duration, int moves, std::int64_t steps, double seconds);
    // The time `moves` moves of `steps` steps would take; none before a point
    // at that pulse duration was seen. Moves of sizes seen alike fit a time
    // per step alone.
    std::optional<double> seconds(int pulse_duration, int moves, std::int64_t steps) const;

private:
    // Weighted sums of n (moves), s (steps) and t (seconds).
    struct Sums {
        double nn = 0, ns = 0, ss = 0, nt = 0, st = 0;
    };
    std::map<int, Sums> sums_;
};

}  // namespace kvtrn5::sequence
