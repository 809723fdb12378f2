#pragma once
// The one thread that talks to the controller. It creates, uses and destroys
// the Motor (and so its serial port); jobs run there one at a time, in the
// order they were posted, so exchanges never overlap.
#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "motor_lib.h"

class QTimer;

namespace kvtrn5 {

class LinkThread {
public:
    // A job sees the connection slot: empty while disconnected.
    using Job = std::function<void(std::unique_ptr<Motor>& motor)>;

    LinkThread();
    // Skips the jobs not yet started, waits for the running one, releases the
    // Motor (which stores the positions) and stops the thread.
    ~LinkThread();

    LinkThread(const LinkThread&) = delete;
    LinkThread& operator=(const LinkThread&) = delete;

    // False once finishing: the job is not taken.
    bool post(Job job);
    // Runs `check` every `period` while no job runs, until finishing.
    void watch(std::chrono::milliseconds period, Job check);
    // Takes no more jobs; runs those already posted, in order, then `last`,
    // then releases the Motor.
    void finish(Job last);

private:
    void run_if_current(std::uint64_t generation, const Job& job);
    void stop_watching();

    QThread thread_;
    std::unique_ptr<QObject> context_;  // lives on thread_; jobs are delivered through it
    std::unique_ptr<Motor> motor_;      // touched on thread_ only
    std::unique_ptr<QTimer> watch_;     // touched on thread_ only
    std::atomic<std::uint64_t> generation_{0};
    bool finishing_ = false;            // owner's thread only
};

}  // namespace kvtrn5
