#pragma once
// Sequences as the tests write them: to(10) takes Motor 1 to 10 degrees and
// leaves the others where they stand; dwell(to(20), 0.5) waits half a second
// there; of({to(10), to(20)}, 2) runs both points twice.
#include <optional>
#include <utility>
#include <vector>

#include "sequence.h"

namespace kvtrn5::test {

inline sequence::SequencePoint to(std::optional<double> motor1, std::optional<double> motor2 = {},
                                  std::optional<double> motor3 = {}) {
    return sequence::SequencePoint{{motor1, motor2, motor3}, std::nullopt, 0.0};
}

inline sequence::SequencePoint dwell(sequence::SequencePoint point, double seconds) {
    point.dwell = seconds;
    return point;
}

inline sequence::Sequence of(std::vector<sequence::SequencePoint> points, int repeat = 1) {
    sequence::Sequence s;
    s.points = std::move(points);
    s.repeat = repeat;
    return s;
}

}  // namespace kvtrn5::test
