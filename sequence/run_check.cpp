/*
 * Rehearses a whole run on step counts, without moving a motor, and returns either a plan or the
 * first reason to refuse it. check_run tests the sequence and the setup, then sends one Walk
 * through the points and the end's moves, each starting from the steps the one before left. Beside
 * it, a throwaway Walk tries the abort's moves from the start and after each point. Positions are
 * carried as whole steps and turned into degrees only to compare or report, so the plan follows
 * the truncation of real moves. Time is gathered on the way and dropped where a speed is unknown,
 * which does not fail the run.
 */
#include "run_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

namespace kvtrn5::sequence {
namespace {

// The controller's step counters.
constexpr std::int64_t kMinSteps = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxSteps = std::numeric_limits<std::int32_t>::max();

// Three decimals always, as the session's refusals write them.
std::string degrees(double angle) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", angle);
    return text;
}

std::string motor(int channel) { return "motor " + std::to_string(channel + 1); }

// OutOfRange is for a move that goes too far, past its limits or past the counters; Refused is for
// a run that cannot start as it is set up.
CheckFailure out_of_range(const std::string& text) { return {CheckFailure::Kind::OutOfRange, text}; }
CheckFailure refused(const std::string& text) { return {CheckFailure::Kind::Refused, text}; }

// Walks the run's moves channel by channel, as the link will make them.
class Walk {
public:
    Walk(const RunSetup& setup, const std::array<std::int64_t, kChannels>& steps, int pulse)
        : setup_(setup), steps_(steps), pulse_(pulse) {}

    // Moves to `targets`; the failure of the first move that may not be made.
    // `seconds` gets the moves' time, or none when a speed is not known.
    std::optional<CheckFailure> move(const ChannelTargets& targets, const std::string& where,
                                     std::optional<double>& seconds, std::int64_t* moved = nullptr,
                                     int* moves = nullptr) {
        // Channels go in rising order, and each one's steps are updated as it passes. On a failure
        // the earlier channels have already moved in this Walk, so it must not be used further.
        for (int i = 0; i < kChannels; ++i) {
            if (!targets[i]) continue;
            const double target = *targets[i];
            if (i >= setup_.channels) return refused(where + " moves " + motor(i) + ", which is not in use");
            const double spc = steps_per_turn(i);
            const double here = angle_at(steps_[i], spc);
            const double angle = target - here;
            // Written as a negated comparison so that a NaN is refused too. It also comes before
            // steps_to, which must not convert a NaN or a huge value to an integer.
            if (!(std::fabs(angle) <= kMaxRelativeMove)) {
                return out_of_range(where + ", " + motor(i) + ": the move from " + degrees(here) + " to " +
                                    degrees(target) + " degrees goes " + degrees(std::fabs(angle)) +
                                    " degrees, beyond the 720 one move may go");
            }
            // Checked where the move aims from here, as the session checks it.
            const double aim = here + angle;
            // Both limits belong to the allowed range; the negation refuses a NaN here as well.
            if (const auto& limits = setup_.limits[i]; limits && !(aim >= limits->low && aim <= limits->high)) {
                return out_of_range(where + ", " + motor(i) + ": " + degrees(aim) +
                                    " degrees lies outside its limits (" + degrees(limits->low) + " to " +
                                    degrees(limits->high) + " degrees)");
            }
            // Worked out from the steps reached, not from the last target, so truncated fractions
            // do not add up from point to point.
            const std::int64_t steps = steps_to(steps_[i], target, spc);
            // The sum is made in 64 bits, so it can pass the 32-bit range and be caught instead of
            // wrapping.
            if (steps_[i] + steps < kMinSteps || steps_[i] + steps > kMaxSteps) {
                return out_of_range(where + ", " + motor(i) + ": " + degrees(target) +
                                    " degrees lies beyond the controller's step counters");
            }
            steps_[i] += steps;
            if (steps == 0) continue;  // a channel already there is left alone
            if (moved) *moved += std::llabs(steps);
            if (moves) ++*moves;
            const auto rate = setup_.steps_per_second.find(pulse_);
            // A missing rate and one that is not positive both count as unknown. Once `seconds` is
            // empty, later channels with a known rate do not fill it again, as a partial sum would
            // pass for the whole.
            if (rate == setup_.steps_per_second.end() || !(rate->second > 0.0)) {
                unknown_.insert(pulse_);
                seconds.reset();
            } else if (seconds) {
                *seconds += static_cast<double>(std::llabs(steps)) / rate->second;
            }
        }
        return std::nullopt;
    }

    double steps_per_turn(int channel) const { return motor_type_row(setup_.types[channel]).steps_per_turn; }
    const std::array<std::int64_t, kChannels>& steps() const { return steps_; }
    void set_pulse(int pulse) { pulse_ = pulse; }
    int pulse() const { return pulse_; }
    const std::set<int>& unknown() const { return unknown_; }

private:
    // Only a reference: the setup must outlive the Walk. The steps are a copy of its own, so a
    // trial walk leaves the caller's positions alone.
    const RunSetup& setup_;
    std::array<std::int64_t, kChannels> steps_;
    int pulse_;
    std::set<int> unknown_;
};

// The angle that a move from `from` steps truncates to exactly `to` steps:
// the angle of `to` itself, unless rounding makes the move a step short.
double angle_for_steps(std::int64_t from, std::int64_t to, double spc) {
    double target = angle_at(to, spc);
    // Steps are truncated toward zero, so a target a hair too near loses a whole step. Nudging it
    // away from `from` is what wins that step back.
    const double away = to > from ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    // Each try moves the target by the smallest possible double, far less than a step; the cap
    // ends the loop whatever the numbers.
    for (int tries = 0; tries < 64 && from + steps_to(from, target, spc) != to; ++tries) {
        target = std::nextafter(target, away);
    }
    return target;
}

}  // namespace

// Steps to move, not the position reached; truncated toward zero. With 3600 steps per turn, going
// from step 0 to 10.05 degrees gives 100.5, so 100 steps, and to -10.05 gives -100.
std::int64_t steps_to(std::int64_t steps, double target, double steps_per_turn) {
    const double angle = target - angle_at(steps, steps_per_turn);
    return static_cast<std::int64_t>(std::trunc(angle * steps_per_turn / 360.0));
}

double angle_at(std::int64_t steps, double steps_per_turn) {
    return 360.0 * static_cast<double>(steps) / steps_per_turn;
}

// Looks back from `index` to the run's first point, through earlier passes too, since a speed
// stays until another replaces it. With three points and a speed on the second only, index 3 (the
// first point of pass 2) finds it at index 1, while index 0 finds none.
std::optional<SpeedLevel> speed_in_force(const Sequence& sequence, std::size_t index) {
    if (sequence.points.empty()) return std::nullopt;
    for (std::size_t k = index + 1; k-- > 0;) {
        if (const auto& speed = sequence.points[k % sequence.points.size()].speed) return speed;
    }
    return std::nullopt;
}

std::string point_name(const Sequence& sequence, std::size_t index) {
    // At least 1, so an empty sequence does not divide by zero. With three points, index 5 is
    // "point 3 of pass 2": 5 % 3 + 1 and 5 / 3 + 1.
    const std::size_t n = std::max<std::size_t>(sequence.points.size(), 1);
    std::string name = "point " + std::to_string(index % n + 1);
    if (sequence.repeat > 1) name += " of pass " + std::to_string(index / n + 1);
    return name;
}

// Empty only when a named position does not exist; a result whose channels are all unset means
// there is nothing to move.
std::optional<ChannelTargets> end_targets(const EndBehaviour& behaviour, const std::vector<NamedPosition>& positions,
                                          const std::array<std::int64_t, kChannels>& start,
                                          const std::array<std::int64_t, kChannels>& here, const MotorTypes& types,
                                          int channels) {
    ChannelTargets targets{};
    switch (behaviour.move) {
        case EndMove::Stay: return targets;
        case EndMove::BackToStart:
            for (int i = 0; i < channels; ++i) {
                // Compared in steps, so a channel already at its start gets no target at all.
                if (here[i] != start[i]) {
                    targets[i] = angle_for_steps(here[i], start[i], motor_type_row(types[i]).steps_per_turn);
                }
            }
            return targets;
        case EndMove::Position: {
            const auto named = std::ranges::find_if(
                positions, [&](const NamedPosition& p) { return p.name == behaviour.position; });
            if (named == positions.end()) return std::nullopt;
            return named->targets;
        }
    }
    return targets;
}

std::optional<double> RunPlan::seconds_from(std::size_t from) const {
    double total = 0.0;
    for (const PlannedPoint& point : planned) {
        // Matched on the run index, not on the place in `planned`, which may begin at a later
        // point.
        if (point.index < from) continue;
        if (!point.seconds) return std::nullopt;
        total += *point.seconds;
    }
    // The end's moves count whatever `from` is, so an unknown time there makes the whole unknown.
    if (!end_seconds) return std::nullopt;
    return total + *end_seconds;
}

RunPlan check_run(const Sequence& sequence, const RunSetup& setup, std::size_t first) {
    RunPlan plan;
    plan.points = sequence.points.size();
    plan.repeat = sequence.repeat;
    plan.first = first;
    // Returns a copy of the plan as it stands, so a failed plan still holds the points planned
    // before the failure.
    const auto fail = [&plan](CheckFailure failure) {
        plan.failure = std::move(failure);
        return plan;
    };
    try {
        check_bounds(sequence);
    } catch (const SequenceError& error) {
        return fail(refused(error.what()));
    }
    // Must come before the loop, which takes indexes modulo the number of points.
    if (sequence.points.empty()) return fail(refused("the sequence has no points"));
    if (first >= plan.run_points()) return fail(refused("the run has no points left"));
    for (int i = 0; i < setup.channels; ++i) {
        // A channel without a step count is taken as running: there is no fixed position to plan
        // from.
        if (!setup.steps[i]) return fail(refused(motor(i) + " is running: stop it before the run"));
        plan.start_steps[i] = *setup.steps[i];
    }
    // When the setup gives the run's own start, going back to start aims there and not at where
    // the channels stand now.
    const std::array<std::int64_t, kChannels> run_start = setup.run_start.value_or(plan.start_steps);
    // Both endings are looked up before anything is planned. Finding a position depends on its
    // name alone, so the later calls to end_targets can be dereferenced without a test.
    for (const EndBehaviour* end : {&sequence.at_end, &sequence.on_abort}) {
        if (end->move == EndMove::Position &&
            !end_targets(*end, setup.positions, run_start, run_start, setup.types, setup.channels)) {
            return fail(refused("the run would end at \"" + end->position + "\", and there is no such position"));
        }
    }
    if (setup.log_problem) return fail(refused("the point log cannot be written: " + *setup.log_problem));

    // Starting part way, the speed may have been set by a point before `first`, so it is searched
    // for backwards; if none was set, the setup's pulse duration holds.
    const auto first_speed = speed_in_force(sequence, first);
    Walk walk(setup, plan.start_steps, first_speed ? speed_level_row(*first_speed).pulse_sent : setup.pulse_duration);
    // An abort after any point runs the abort's moves from where that point
    // leaves the channels; before the first, from where they stand.
    const auto abort_fits = [&](const std::array<std::int64_t, kChannels>& here,
                                const std::string& after) -> std::optional<CheckFailure> {
        if (sequence.on_abort.move == EndMove::Stay) return std::nullopt;
        // A separate Walk, at the speed in force at that point, so trying the abort changes
        // neither the real walk's steps nor its list of unknown speeds.
        Walk moves(setup, here, walk.pulse());
        std::optional<double> ignored = 0.0;
        const auto targets = end_targets(sequence.on_abort, setup.positions, run_start, here, setup.types,
                                         setup.channels);
        return moves.move(*targets, "on an abort " + after + ", " + describe(sequence.on_abort), ignored);
    };
    if (auto failure = abort_fits(walk.steps(), "before the first point")) return fail(*failure);
    plan.planned.reserve(plan.run_points() - first);
    for (std::size_t index = first; index < plan.run_points(); ++index) {
        const SequencePoint& point = sequence.points[index % plan.points];
        // Set before the move, so it holds for this point's own moves and stays for those after
        // it.
        if (point.speed) walk.set_pulse(speed_level_row(*point.speed).pulse_sent);
        std::optional<double> seconds = 0.0;
        const std::string where = point_name(sequence, index);
        std::int64_t moved = 0;
        int moves = 0;
        if (auto failure = walk.move(point.targets, where, seconds, &moved, &moves)) return fail(*failure);
        if (seconds) *seconds += point.dwell;
        plan.planned.push_back(PlannedPoint{index, seconds, walk.steps(), moved, moves, walk.pulse(), point.dwell});
        // Checked after each point because a run can wander further than one move may go back:
        // from 0 to 700 and on to 1400 degrees, each move is within 720, but an abort back to the
        // start would go 1400 and is refused.
        if (auto failure = abort_fits(walk.steps(), "after " + where)) return fail(*failure);
    }
    std::optional<double> end_seconds = 0.0;
    // Worked out only now, as going back to start depends on where the last point left the
    // channels.
    const auto end = end_targets(sequence.at_end, setup.positions, run_start, walk.steps(), setup.types,
                                 setup.channels);
    if (auto failure = walk.move(*end, "at the end, " + describe(sequence.at_end), end_seconds, &plan.end_steps_moved,
                                 &plan.end_moves)) {
        return fail(*failure);
    }
    plan.end_seconds = end_seconds;
    // The last speed set also drives the end's moves.
    plan.end_pulse_duration = walk.pulse();
    // Comes from a set, so each pulse duration appears once, in rising order.
    plan.unknown_pulses.assign(walk.unknown().begin(), walk.unknown().end());
    return plan;
}

}  // namespace kvtrn5::sequence
