#pragma once
// A measurement series: points in order, each a target per channel, run one
// point at a time, repeated, with what happens at its end chosen before it
// starts. Plain data, no Qt and no line: the window, the remote control, the
// Python module and the runner all edit and read the same thing.
#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speed_levels.h"

namespace kvtrn5::sequence {

inline constexpr int kChannels = 3;

// Bounds on what a sequence may hold, so that a file, a remote client or a
// typo cannot make the program plan or log without end.
inline constexpr std::size_t kMaxPoints = 10'000;      // in one pass
inline constexpr int kMaxRepeat = 10'000;              // passes
inline constexpr std::size_t kMaxRunPoints = 100'000;  // points times passes
inline constexpr double kMaxDwell = 86'400.0;          // seconds after one point's moves
inline constexpr double kMaxGoAheadWait = 86'400.0;    // seconds waited for a go-ahead

// Something a sequence cannot hold or a generator cannot make: the message
// says what and why, in one line.
class SequenceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Targets of one point, channel 1 first: an absolute angle in degrees, or
// none to leave the channel where it is.
using ChannelTargets = std::array<std::optional<double>, kChannels>;

struct SequencePoint {
    ChannelTargets targets{};
    std::optional<SpeedLevel> speed;  // set before the point's moves; none keeps the speed in force
    double dwell = 0.0;               // seconds waited after the point's moves
    bool operator==(const SequencePoint&) const = default;
};

// Where the channels go once a run is over.
enum class EndMove {
    Stay,         // they stay where the run left them
    BackToStart,  // back to where they stood when the run started
    Position,     // to a named position
};

struct EndBehaviour {
    EndMove move = EndMove::Stay;
    std::string position;  // the named position's name, for EndMove::Position
    bool operator==(const EndBehaviour&) const = default;
};

// After a point's dwell, the run may wait for a go-ahead (the experiment has
// measured) before it moves on; a go-ahead that does not come within the
// time-out stops the run.
struct GoAhead {
    bool wait = false;
    double timeout = 600.0;  // seconds
    bool operator==(const GoAhead&) const = default;
};

struct Sequence {
    std::vector<SequencePoint> points;
    int repeat = 1;
    EndBehaviour at_end;    // after the last point of the last pass
    EndBehaviour on_abort;  // after an abort, once the move under way has ended
    GoAhead go_ahead;
    bool operator==(const Sequence&) const = default;

    // Points a whole run moves to: points times passes.
    std::size_t run_points() const { return points.size() * static_cast<std::size_t>(repeat); }
};

// Throws SequenceError naming the first point (1-based) or setting that lies
// outside the bounds above: a target that is not finite, a negative or too
// long dwell, a repeat below 1, too many points.
void check_bounds(const Sequence& sequence);
void check_point(const SequencePoint& point, std::size_t number);

// Appends `points`, all or none: throws SequenceError (and appends nothing)
// when the sequence would then hold more than kMaxPoints, or a point is out
// of bounds.
void append(Sequence& sequence, const std::vector<SequencePoint>& points);

// "stay", "start", "position \"crossed\"": for messages and the point log.
std::string describe(const EndBehaviour& behaviour);

}  // namespace kvtrn5::sequence
