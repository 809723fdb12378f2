#include "move_plan.h"

#include <cmath>

#include "limits_check.h"

namespace kvtrn5 {

double angle_at(MotorType type, std::int64_t steps) {
    return 360.0 * static_cast<double>(steps) / motor_type_row(type).steps_per_turn;
}

PlannedMove plan_move(MotorType type, std::int64_t from_steps, double value, bool absolute) {
    const double here = angle_at(type, from_steps);
    PlannedMove move;
    move.relative = absolute ? value - here : value;
    move.target = here + move.relative;
    // What the link sends. A move far beyond any one move's range is refused
    // before its steps matter; counting them would only overflow.
    const double exact = std::trunc(move.relative * motor_type_row(type).steps_per_turn / 360.0);
    move.steps = std::fabs(exact) < 1e15 ? static_cast<std::int64_t>(exact) : 0;
    move.end_steps = from_steps + move.steps;
    return move;
}

std::optional<QString> move_refusal(int motor_num, const PlannedMove& move, const std::optional<Limits>& limits) {
    // An infinite angle fails here too.
    if (!(std::fabs(move.relative) <= kMaxRelativeMove)) return QString("Range is From -720 to 720!");
    return check_limits(motor_num, move.target, limits);
}

}  // namespace kvtrn5
