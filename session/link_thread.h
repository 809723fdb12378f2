#pragma once
// The one thread that talks to the controller. It creates, uses and destroys
// the Motor (and so its serial port); jobs run there one at a time, in the
// order they were posted, so exchanges never overlap.
//
// Between jobs the thread sleeps in one poll() on its wake-up descriptor and
// on the open line, so an idle connection costs no wake-ups at all and a line
// that hangs up (an adapter pulled) is noticed the moment it does.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "motor_lib.h"

namespace kvtrn5 {

class LinkThread {
public:
    // A job sees the connection slot: empty while disconnected.
    using Job = std::function<void(std::unique_ptr<Motor>& motor)>;

    // `hung_up` runs on the thread when the idle connection's line hangs up.
    explicit LinkThread(Job hung_up);
    // Skips the jobs not yet started, waits for the running one, releases the
    // Motor (which stores the positions) and stops the thread.
    ~LinkThread();

    LinkThread(const LinkThread&) = delete;
    LinkThread& operator=(const LinkThread&) = delete;

    // False once finishing: the job is not taken.
    bool post(Job job);
    // Takes no more jobs; runs those already posted, in order, then `last`,
    // then releases the Motor.
    void finish(Job last);

private:
    void serve();
    // Sleeps until a job is posted or the idle line hangs up.
    void sleep_until_needed();
    void wake() const noexcept;

    Job hung_up_;
    int wake_fd_ = -1;  // an eventfd; readable while jobs wait
    std::mutex mutex_;
    std::deque<Job> jobs_;          // guarded by mutex_
    bool stopping_ = false;         // guarded by mutex_
    bool finishing_ = false;        // owner's thread only
    std::unique_ptr<Motor> motor_;  // touched on thread_ only
    std::thread thread_;            // last: starts once the rest exists
};

}  // namespace kvtrn5
