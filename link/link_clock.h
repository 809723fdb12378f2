#pragma once
// Time as the controller link sees it, so that tests can replace real waits.
#include <chrono>
#include <memory>

namespace kvtrn5 {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() const override;
    void sleep_for(std::chrono::milliseconds duration) override;
};

std::shared_ptr<Clock> system_clock();

}  // namespace kvtrn5
