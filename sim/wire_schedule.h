#pragma once

// When each byte put on a serial line is complete at the far end: 10 bits a
// byte at the line's baud rate. Bytes sent back to back follow one absolute
// timeline, so a late wake-up delays the bytes already due but is never
// added to the time of the bytes after them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

#include "protocol.h"

namespace kvtrn5::sim {

class WireSchedule {
public:
    // baud 0 = no pacing: every byte is complete the moment it is written.
    explicit WireSchedule(int baud) : byte_seconds_(baud > 0 ? 10.0 / baud : 0.0) {}

    bool paced() const { return byte_seconds_ > 0; }
    Clock::duration byte_time() const { return span(1); }

    // Starts a burst that may not begin before not_before. It follows the
    // previous burst back to back while that is still going out or ended
    // less than a byte time ago (our own lateness); otherwise the line has
    // been idle and the burst starts now.
    void begin(Clock::time_point not_before, Clock::time_point now) {
        start_ = std::max({line_free_, not_before, now - byte_time()});
    }

    // How many of the burst's first `size` bytes are complete by `now`.
    std::size_t complete_by(Clock::time_point now, std::size_t size) const {
        if (!paced()) return size;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        if (elapsed <= 0) return 0;
        return static_cast<std::size_t>(std::min(std::floor(elapsed / byte_seconds_), static_cast<double>(size)));
    }

    // When the burst's byte number `count` (counting from 1) is complete.
    Clock::time_point complete_at(std::size_t count) const { return start_ + span(count); }

    // Ends the burst after `size` bytes, the last written at `now`.
    void end(std::size_t size, Clock::time_point now) { line_free_ = paced() ? complete_at(size) : now; }

    // When the last byte sent is complete.
    Clock::time_point line_free() const { return line_free_; }

    // Bytes the line carries per second; 0 when unpaced (no limit).
    double bytes_per_second() const { return paced() ? 1.0 / byte_seconds_ : 0.0; }

private:
    Clock::duration span(std::size_t bytes) const {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) * byte_seconds_));
    }

    double byte_seconds_;
    Clock::time_point start_{};
    Clock::time_point line_free_{};
};

}  // namespace kvtrn5::sim
