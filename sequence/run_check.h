#pragma once
// The check before a run, also offered on its own as a dry run: every point's
// moves as they would really be made, one channel after another, from where
// the channels stand (each move's steps truncated toward zero, as the link
// sends them, so the next move starts where this one really ends), against
// the channels' soft limits and the ±720 degrees one move may go; the end
// behaviours' moves too (the normal end from the last point, an abort from
// after every point); and the whole run's time from the learned speeds.
//
// A pure function over plain data: the runner fills the setup from the
// session, the Python module from its Motor, and both get the same answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "motor_types.h"
#include "sequence.h"

namespace kvtrn5::sequence {

// How far one move may go either way, degrees.
inline constexpr double kMaxRelativeMove = 720.0;

// A channel's soft limits while they are on, degrees.
struct AngleLimits {
    double low = 0.0;
    double high = 0.0;
    bool operator==(const AngleLimits&) const = default;
};

struct NamedPosition {
    std::string name;
    ChannelTargets targets{};  // degrees; none: the channel stays
};

// What the run would start from.
struct RunSetup {
    int channels = kChannels;  // channels in use, 1..3
    MotorTypes types{MotorType::TsHlq, MotorType::TsHlq, MotorType::TsHlq};
    // Where each channel stands (where the requests already made leave it),
    // steps; none while that is not known (a channel that jogs).
    std::array<std::optional<std::int64_t>, kChannels> steps{};
    // Where the run started, for the end behaviour "back to the start" of a
    // run that is resumed; none: where the channels stand.
    std::optional<std::array<std::int64_t, kChannels>> run_start;
    std::array<std::optional<AngleLimits>, kChannels> limits{};  // only those switched on
    int pulse_duration = 100;                                    // in force at the start
    std::map<int, double> steps_per_second;                      // learned, by pulse duration
    std::vector<NamedPosition> positions;
    std::optional<std::string> log_problem;  // why the point log cannot be written; none when it can
};

struct CheckFailure {
    enum class Kind {
        OutOfRange,  // a move would end outside a channel's limits, or go beyond ±720 degrees
        Refused,     // anything else: no points, an unknown position, a jogging channel, no log
    };
    Kind kind = Kind::Refused;
    std::string text;  // one line naming the point and the channel: "point 5, motor 2: ..."
};

// One point of the run as planned.
struct PlannedPoint {
    std::size_t index = 0;          // in the run, from 0: pass * points + point
    std::optional<double> seconds;  // its moves and its dwell; none when a move's speed was never seen
    std::array<std::int64_t, kChannels> steps_after{};  // where it leaves the channels
    std::int64_t steps_moved = 0;                       // all its moves' steps, each counted positive
    int moves = 0;           // its moves that send steps (a channel already there sends none)
    int pulse_duration = 0;  // at which they run
    double dwell = 0.0;      // seconds
};

struct RunPlan {
    std::optional<CheckFailure> failure;  // none: the run may start
    std::size_t points = 0;               // in one pass
    int repeat = 1;
    std::size_t first = 0;  // the run index the plan starts from: 0, or after the last point a resumed run logged
    std::array<std::int64_t, kChannels> start_steps{};  // where the first planned point starts
    std::vector<PlannedPoint> planned;                  // from `first` to the end of the run
    std::optional<double> end_seconds;                  // the normal end's moves; none when unknown
    std::int64_t end_steps_moved = 0;                   // the normal end's moves' steps, each counted positive
    int end_moves = 0;
    int end_pulse_duration = 0;       // at which they run
    std::vector<int> unknown_pulses;  // pulse durations moved at without a learned speed

    std::size_t run_points() const { return points * static_cast<std::size_t>(repeat); }
    bool ok() const { return !failure; }
    // The time from run index `from` (at least `first`) to the end, the end's
    // moves included; none when any part is not known.
    std::optional<double> seconds_from(std::size_t from) const;
    std::optional<double> total_seconds() const { return seconds_from(first); }
};

// Checks and plans `sequence` from `setup`, starting at run index `first`
// (a resumed run's next point). Never throws for a sequence out of bounds:
// that is a failure of the check.
RunPlan check_run(const Sequence& sequence, const RunSetup& setup, std::size_t first = 0);

// The targets of an end behaviour's moves from `here`: none for the
// channels that stay; for "back to the start", the angles whose moves land
// exactly on `start`'s steps. None when the named position does not exist.
std::optional<ChannelTargets> end_targets(const EndBehaviour& behaviour, const std::vector<NamedPosition>& positions,
                                          const std::array<std::int64_t, kChannels>& start,
                                          const std::array<std::int64_t, kChannels>& here, const MotorTypes& types,
                                          int channels);

// The speed level in force for run index `index`: the point's own, or the
// last one an earlier point of the run set; none when no point before sets one.
std::optional<SpeedLevel> speed_in_force(const Sequence& sequence, std::size_t index);

// "point 5" in a single pass, "point 5 of pass 2" when repeated.
std::string point_name(const Sequence& sequence, std::size_t index);

// The steps a move from `steps` to `target` degrees sends on a channel of
// `steps_per_turn`, truncated toward zero as the link truncates it.
std::int64_t steps_to(std::int64_t steps, double target, double steps_per_turn);
double angle_at(std::int64_t steps, double steps_per_turn);

}  // namespace kvtrn5::sequence
