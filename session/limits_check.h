#pragma once
// The soft limits' check, for every request that moves a channel.
#include <QString>
#include <optional>

#include "settings.h"

namespace kvtrn5 {

// The log line that refuses a move of channel `motor_num` to `target`
// degrees, or none when its limits let it through (or are off).
std::optional<QString> check_limits(int motor_num, double target, const std::optional<Limits>& limits);

}  // namespace kvtrn5
