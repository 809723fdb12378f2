/*
 * Holds sequences to their bounds, throwing SequenceError at the first thing that breaks one, and
 * words an end behaviour for messages. Adding points and checking a whole sequence share the same
 * check of a single point, so both judge a point alike and number it from 1.
 */
#include "sequence.h"

#include <cmath>

#include "number_format.h"

namespace kvtrn5::sequence {

void check_point(const SequencePoint& point, std::size_t number) {
    const std::string where = "point " + std::to_string(number);
    for (int i = 0; i < kChannels; ++i) {
        const std::optional<double>& target = point.targets[i];
        if (target && !std::isfinite(*target)) {
            throw SequenceError(where + ": the target of motor " + std::to_string(i + 1) + " is not a finite number");
        }
    }
    // Asks for the good range and negates it, so that a NaN dwell, which fails every comparison,
    // is refused too.
    if (!(point.dwell >= 0.0 && point.dwell <= kMaxDwell)) {
        throw SequenceError(where + ": the dwell " + format_shortest(point.dwell) + " s is not between 0 and " +
                            format_shortest(kMaxDwell) + " s");
    }
}

void check_bounds(const Sequence& sequence) {
    if (sequence.points.size() > kMaxPoints) {
        throw SequenceError(std::to_string(sequence.points.size()) + " points: a sequence holds at most " +
                            std::to_string(kMaxPoints));
    }
    if (sequence.repeat < 1 || sequence.repeat > kMaxRepeat) {
        throw SequenceError("repeat " + std::to_string(sequence.repeat) + " is not between 1 and " +
                            std::to_string(kMaxRepeat));
    }
    // Comes after the repeat check because run_points() casts repeat to an unsigned type, where -1
    // would turn huge. Points and repeat can each be in range and the product not: 5000 points 30
    // times make 150000.
    if (sequence.run_points() > kMaxRunPoints) {
        throw SequenceError(std::to_string(sequence.points.size()) + " points repeated " +
                            std::to_string(sequence.repeat) + " times make " + std::to_string(sequence.run_points()) +
                            " moves to a point; a run makes at most " + std::to_string(kMaxRunPoints));
    }
    for (std::size_t k = 0; k < sequence.points.size(); ++k) check_point(sequence.points[k], k + 1);
    for (const EndBehaviour* end : {&sequence.at_end, &sequence.on_abort}) {
        if (end->move == EndMove::Position && end->position.empty()) {
            throw SequenceError("an end behaviour goes to a named position without naming it");
        }
    }
    const double timeout = sequence.go_ahead.timeout;
    // The time-out counts only when the run waits; otherwise its value is ignored.
    if (sequence.go_ahead.wait && !(timeout > 0.0 && timeout <= kMaxGoAheadWait)) {
        throw SequenceError("the wait for a go-ahead, " + format_shortest(timeout) + " s, is not above 0 and at most " +
                            format_shortest(kMaxGoAheadWait) + " s");
    }
}

void append(Sequence& sequence, const std::vector<SequencePoint>& points) {
    // The size is capped before the subtraction so that the room left cannot wrap below zero: 9990
    // points leave room for 10, an overfull sequence for none.
    if (points.size() > kMaxPoints - std::min(sequence.points.size(), kMaxPoints)) {
        throw SequenceError("a sequence holds at most " + std::to_string(kMaxPoints) + " points; it has " +
                            std::to_string(sequence.points.size()) + " and " + std::to_string(points.size()) +
                            " more were asked for");
    }
    // Every point is checked before the insert, which keeps the all-or-none promise. Numbers are
    // those the points would get: after 12 points the first new one is point 13.
    for (std::size_t k = 0; k < points.size(); ++k) check_point(points[k], sequence.points.size() + k + 1);
    sequence.points.insert(sequence.points.end(), points.begin(), points.end());
}

std::string describe(const EndBehaviour& behaviour) {
    switch (behaviour.move) {
        case EndMove::Stay: return "stay";
        case EndMove::BackToStart: return "back to the start";
        case EndMove::Position: return "go to \"" + behaviour.position + "\"";
    }
    return "stay";
}

}  // namespace kvtrn5::sequence
