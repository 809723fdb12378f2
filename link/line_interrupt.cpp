#include "line_interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kvtrn5 {

LineInterrupt::LineInterrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create the line's interrupt");
}

LineInterrupt::~LineInterrupt() { ::close(fd_); }

void LineInterrupt::trigger() noexcept {
    triggered_.store(true);
    const std::uint64_t one = 1;
    // Can only fail when the counter is full, and then it is readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

bool LineInterrupt::trigger_armed(std::uint64_t wait) noexcept {
    // Taken only while that very wait is on; a later wait is not tripped by it.
    if (wait == 0 || !armed_.compare_exchange_strong(wait, 0)) return false;
    trigger();
    return true;
}

}  // namespace kvtrn5
