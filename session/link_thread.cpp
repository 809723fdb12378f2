#include "link_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kvtrn5 {
namespace {

constexpr short kLineGone = POLLHUP | POLLERR | POLLNVAL;

}  // namespace

LinkThread::LinkThread(Job hung_up) : hung_up_(std::move(hung_up)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create the link's wake-up");
    thread_ = std::thread([this] { serve(); });
}

LinkThread::~LinkThread() {
    {
        // Jobs not yet started are dropped: the program is ending without a close.
        std::lock_guard lock(mutex_);
        jobs_.clear();
        stopping_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_fd_);
}

bool LinkThread::post(Job job) {
    if (finishing_) return false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake();
    return true;
}

void LinkThread::finish(Job last) {
    if (finishing_) return;
    post([last = std::move(last)](std::unique_ptr<Motor>& motor) {
        last(motor);
        motor.reset();
    });
    finishing_ = true;
}

void LinkThread::wake() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void LinkThread::serve() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            } else if (stopping_) {
                break;
            }
        }
        if (job) {
            job(motor_);
        } else {
            sleep_until_needed();
        }
    }
    motor_.reset();
}

void LinkThread::sleep_until_needed() {
    // No events asked of the line: poll() reports its hang-up all the same,
    // while input waiting there stays for the next exchange to read.
    const int line = motor_ ? motor_->line_descriptor() : -1;
    pollfd ready[2] = {{wake_fd_, POLLIN, 0}, {line, 0, 0}};
    const int count = ::poll(ready, line >= 0 ? 2 : 1, -1);
    if (count < 0) return;  // EINTR: look at the queue again
    if ((ready[0].revents & POLLIN) != 0) {
        std::uint64_t posted = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &posted, sizeof posted);
    }
    if (line >= 0 && (ready[1].revents & kLineGone) != 0) hung_up_(motor_);
}

}  // namespace kvtrn5
