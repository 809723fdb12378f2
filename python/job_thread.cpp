/*
 * A mutex-guarded queue hands jobs from posting threads to one worker, which sleeps on a condition
 * variable while there is nothing to do.
 */
#include "job_thread.h"

namespace kvtrn5::python {

JobThread::JobThread() : thread_([this] { serve(); }) {}

JobThread::~JobThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void JobThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void JobThread::serve() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tests the queue, not stopping_, so jobs still waiting at shutdown run first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with the mutex released, so post() need not wait out a long job.
        job();
    }
}

}  // namespace kvtrn5::python
