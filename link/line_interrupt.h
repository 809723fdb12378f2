#pragma once
// Lets another thread end a wait on the serial line: the read that is blocked
// and every later one fail with AbandonedError. The only part of the link that
// may be touched from a second thread.
#include <atomic>
#include <cstdint>

namespace kvtrn5 {

class LineInterrupt {
public:
    // Throws std::system_error when the system has no descriptor to spare.
    LineInterrupt();
    ~LineInterrupt();
    LineInterrupt(const LineInterrupt&) = delete;
    LineInterrupt& operator=(const LineInterrupt&) = delete;

    // Any thread, any number of times.
    void trigger() noexcept;
    // A wait that may be given up by name: while `wait` is armed,
    // trigger_armed(wait) triggers; once it is disarmed (its wait is over),
    // the same call does nothing. Waits are numbered from 1.
    void arm(std::uint64_t wait) noexcept { armed_.store(wait); }
    void disarm() noexcept { armed_.store(0); }
    // True when it triggered.
    bool trigger_armed(std::uint64_t wait) noexcept;
    bool triggered() const noexcept { return triggered_.load(); }
    // Becomes readable once triggered, so a poll() on the line wakes up.
    int descriptor() const noexcept { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> triggered_{false};
    std::atomic<std::uint64_t> armed_{0};
};

}  // namespace kvtrn5
