/*
 * Makes sequence points from ranges of angles in two stages: first a plain list of angles, by step
 * or by count, then points that carry those angles as targets with one dwell for all. Nothing is
 * kept between calls, and a bad argument throws SequenceError before any point is built. Whether
 * the angles in a list are finite is not tested when points are made from it; append does that
 * through check_point.
 */
#include "scan_generators.h"

#include <cmath>
#include <string>

#include "number_format.h"

namespace kvtrn5::sequence {
namespace {

// How near a whole number of steps must come to the stop to include it.
constexpr double kStopTolerance = 1e-6;  // of one step

void check_channel(int channel) {
    if (channel < 0 || channel >= kChannels) {
        throw SequenceError("motor " + std::to_string(channel + 1) + " is not one of motors 1 to 3");
    }
}

void check_finite(double value, const char* what) {
    if (!std::isfinite(value)) {
        throw SequenceError(std::string("the ") + what + " " + format_shortest(value) + " is not a finite number");
    }
}

// Wraps the dwell in a point without targets to reuse check_point's range; the 1 only serves its
// message, which then begins "point 1".
void check_dwell(double dwell) { check_point(SequencePoint{{}, std::nullopt, dwell}, 1); }

SequencePoint point_at(int channel, double angle, double dwell) {
    SequencePoint point;
    point.targets[channel] = angle;
    point.dwell = dwell;
    return point;
}

}  // namespace

std::vector<double> stepped_angles(double start, double stop, double step) {
    check_finite(start, "start");
    check_finite(stop, "stop");
    check_finite(step, "step");
    if (step == 0.0) throw SequenceError("a step of 0 degrees never reaches the stop");
    const double span = std::fabs(stop - start);
    const double size = std::fabs(step);
    // The tolerance makes up for rounding in the division: 0.3 / 0.1 comes out just under 3 and
    // would floor to 2, losing the stop.
    const double steps = std::floor(span / size + kStopTolerance);
    // Tested before the cast below, since a huge or infinite value has no valid size_t. The start
    // adds one angle, so 9999 steps are the most allowed and make 10000 angles.
    if (!(steps < static_cast<double>(kMaxPoints))) {
        throw SequenceError("from " + format_shortest(start) + " to " + format_shortest(stop) + " in steps of " +
                            format_shortest(size) + " degrees makes more than " + std::to_string(kMaxPoints) +
                            " points");
    }
    const double direction = stop >= start ? 1.0 : -1.0;
    std::vector<double> angles;
    const auto count = static_cast<std::size_t>(steps) + 1;
    angles.reserve(count);
    // Each angle from the start, never by adding steps up: no error piles up.
    for (std::size_t k = 0; k < count; ++k) angles.push_back(start + direction * size * static_cast<double>(k));
    // A stop reached by whole steps is the stop itself, not a rounding of it.
    if (std::fabs(angles.back() - stop) <= kStopTolerance * size) angles.back() = stop;
    return angles;
}

std::vector<double> counted_angles(double start, double stop, int count) {
    check_finite(start, "start");
    check_finite(stop, "stop");
    if (count < 1 || static_cast<std::size_t>(count) > kMaxPoints) {
        throw SequenceError("a count of " + std::to_string(count) + " points is not between 1 and " +
                            std::to_string(kMaxPoints));
    }
    std::vector<double> angles;
    angles.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        // A single angle must not reach the division, which would be by zero. Otherwise there are
        // count - 1 gaps: 0 to 10 in 5 angles gives 0, 2.5, 5, 7.5, 10.
        angles.push_back(count == 1 ? start : start + (stop - start) * k / (count - 1));
    }
    // Puts the exact stop in place of a computed value that may be off by a rounding.
    if (count > 1) angles.back() = stop;
    return angles;
}

std::vector<SequencePoint> scan(int channel, const std::vector<double>& angles, double dwell) {
    check_channel(channel);
    check_dwell(dwell);
    std::vector<SequencePoint> points;
    points.reserve(angles.size());
    for (const double angle : angles) points.push_back(point_at(channel, angle, dwell));
    return points;
}

std::vector<SequencePoint> grid(int outer_channel, const std::vector<double>& outer_angles, int inner_channel,
                                const std::vector<double>& inner_angles, bool snake, double dwell) {
    check_channel(outer_channel);
    check_channel(inner_channel);
    check_dwell(dwell);
    // Both angles would go into the same target, the inner one overwriting the outer.
    if (outer_channel == inner_channel) {
        throw SequenceError("a grid needs two different motors, not motor " + std::to_string(outer_channel + 1) +
                            " twice");
    }
    if (outer_angles.size() * inner_angles.size() > kMaxPoints) {
        throw SequenceError(std::to_string(outer_angles.size()) + " by " + std::to_string(inner_angles.size()) +
                            " angles make more than " + std::to_string(kMaxPoints) + " points");
    }
    std::vector<SequencePoint> points;
    points.reserve(outer_angles.size() * inner_angles.size());
    for (std::size_t row = 0; row < outer_angles.size(); ++row) {
        // Rows count from 0, so the second one is the first to turn: outer 0, 10 with inner 1, 2,
        // 3 gives (0,1) (0,2) (0,3) (10,3) (10,2) (10,1).
        const bool backwards = snake && row % 2 == 1;
        for (std::size_t k = 0; k < inner_angles.size(); ++k) {
            SequencePoint point = point_at(outer_channel, outer_angles[row], dwell);
            point.targets[inner_channel] = inner_angles[backwards ? inner_angles.size() - 1 - k : k];
            points.push_back(point);
        }
    }
    return points;
}

std::vector<SequencePoint> together(const std::vector<ChannelAngles>& channels, double dwell) {
    check_dwell(dwell);
    // Must come before the calls of front() below, which need at least one channel.
    if (channels.empty()) return {};
    std::array<bool, kChannels> taken{};
    for (const ChannelAngles& c : channels) {
        check_channel(c.channel);
        // The channel is an index here, so check_channel has to run first.
        if (taken[c.channel]) {
            throw SequenceError("motor " + std::to_string(c.channel + 1) + " is listed twice");
        }
        taken[c.channel] = true;
        // The loop below reads every list up to the first one's length; a shorter list would be
        // read past its end.
        if (c.angles.size() != channels.front().angles.size()) {
            throw SequenceError("motors stepped together need as many angles each: motor " +
                                std::to_string(channels.front().channel + 1) + " has " +
                                std::to_string(channels.front().angles.size()) + ", motor " +
                                std::to_string(c.channel + 1) + " " + std::to_string(c.angles.size()));
        }
    }
    std::vector<SequencePoint> points(channels.front().angles.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        points[k].dwell = dwell;
        for (const ChannelAngles& c : channels) points[k].targets[c.channel] = c.angles[k];
    }
    return points;
}

}  // namespace kvtrn5::sequence
