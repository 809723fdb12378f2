/*
 * Backs the Clock interface with the monotonic steady clock, so setting the system date does not
 * shift its times.
 */
#include "link_clock.h"

#include <thread>

namespace kvtrn5 {

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace kvtrn5
