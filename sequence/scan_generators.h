#pragma once
// Points made from ranges instead of typed one by one: one channel stepped
// from a start to a stop, two channels as a grid, several channels stepped
// together. Each returns the points, for sequence::append to add in one go.
#include <cstddef>
#include <vector>

#include "sequence.h"

namespace kvtrn5::sequence {

// The angles from `start` towards `stop` `step` degrees apart: the sign of
// `step` is ignored, the direction is from start to stop. `stop` is the last
// angle when a whole number of steps reaches it (to a millionth of a step),
// else the last angle is the one before it. Throws SequenceError for a step
// of 0, numbers that are not finite, or more than kMaxPoints angles.
std::vector<double> stepped_angles(double start, double stop, double step);

// `count` angles from `start` to `stop` evenly spaced, both included (one
// angle: `start`). Throws SequenceError for a count below 1 or above kMaxPoints.
std::vector<double> counted_angles(double start, double stop, int count);

// One point for each angle, channel `channel` (0..2) moved, the others left.
std::vector<SequencePoint> scan(int channel, const std::vector<double>& angles, double dwell = 0.0);

// Every pair: for each angle of the outer channel, every angle of the inner
// one. With `snake`, every other row runs the inner angles backwards, so the
// inner channel never flies back across the whole range. The two channels
// must differ.
std::vector<SequencePoint> grid(int outer_channel, const std::vector<double>& outer_angles, int inner_channel,
                                const std::vector<double>& inner_angles, bool snake, double dwell = 0.0);

// A channel and its angles, for channels stepped together.
struct ChannelAngles {
    int channel = 0;
    std::vector<double> angles;
};

// Point k sends every channel listed to its k-th angle. The lists must be
// as long as each other, of distinct channels.
std::vector<SequencePoint> together(const std::vector<ChannelAngles>& channels, double dwell = 0.0);

}  // namespace kvtrn5::sequence
