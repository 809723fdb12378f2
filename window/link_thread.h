#pragma once
// The one thread that talks to the controller. It creates, uses and destroys
// the Motor (and so its serial port); jobs run there one at a time, in the
// order they were posted, so exchanges never overlap.
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "motor_lib.h"

namespace kvtrn5 {

class LinkThread {
public:
    // A job sees the connection slot: empty while disconnected.
    using Job = std::function<void(std::unique_ptr<Motor>& motor)>;

    LinkThread();
    // Waits for the running job, skips the rest, releases the Motor (which
    // stores the positions) and stops the thread.
    ~LinkThread();

    LinkThread(const LinkThread&) = delete;
    LinkThread& operator=(const LinkThread&) = delete;

    // False once finishing: the job is not taken.
    bool post(Job job);
    // Skips every job not yet started, runs `last` after the running one and
    // takes no more jobs.
    void finish(Job last);

private:
    void run_if_current(std::uint64_t generation, const Job& job);

    QThread thread_;
    std::unique_ptr<QObject> context_;  // lives on thread_; jobs are delivered through it
    std::unique_ptr<Motor> motor_;      // touched on thread_ only
    std::atomic<std::uint64_t> generation_{0};
    bool finishing_ = false;            // owner's thread only
};

}  // namespace kvtrn5
