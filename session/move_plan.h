#pragma once
// A move worked out before it is sent: the steps the link will send for it
// and where they leave the channel, by the same arithmetic the link uses, so
// that a request can be refused when it is made instead of when its turn
// comes. The controller is exact: a channel stands where its steps put it.
#include <QString>
#include <cstdint>
#include <optional>

#include "motor_types.h"
#include "settings.h"

namespace kvtrn5 {

// Degrees either way one move may go.
inline constexpr double kMaxRelativeMove = 720.0;

struct PlannedMove {
    double relative = 0.0;       // degrees, as the link will be asked to move
    double target = 0.0;         // degrees: where the move aims, what the limits are checked against
    std::int64_t steps = 0;      // sent: relative * steps-per-turn / 360, truncated toward zero
    std::int64_t end_steps = 0;  // where the channel stands afterwards
};

// The angle a channel of `type` reads at `steps`.
double angle_at(MotorType type, std::int64_t steps);

// A move of channel `motor_num` (of `type`, standing at `from_steps`) by
// `relative` degrees, or to the absolute `target` when `absolute`.
PlannedMove plan_move(MotorType type, std::int64_t from_steps, double value, bool absolute);

// The log line that refuses such a move: the +-720 rule first, then the
// channel's limits for the target. None when it may go. A not-a-number
// angle never gets here (the typed number is read first).
std::optional<QString> move_refusal(int motor_num, const PlannedMove& move, const std::optional<Limits>& limits);

}  // namespace kvtrn5
