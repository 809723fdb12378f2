#pragma once
// A thread of its own that runs jobs one at a time, in the order posted.
//
// Only the main thread of Python sees Ctrl+C, and only between its own
// steps: a call that may wait without bound (a move) therefore runs its
// exchange as a job here, while the calling thread waits for it and looks
// for Ctrl+C meanwhile.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace kvtrn5::python {

class JobThread {
public:
    JobThread();
    // Runs the jobs already posted, then stops the thread.
    ~JobThread();

    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Runs `job` on the thread and returns once it is done, with its outcome
    // (its result or its exception) in the future. Until then calls
    // `while_waiting` on this thread every `period`. A job may not wait for
    // another job (it would wait for itself): that throws std::logic_error.
    template <class Job, class Watch>
    std::future<std::invoke_result_t<Job&>> run(Job&& job, std::chrono::milliseconds period, Watch&& while_waiting) {
        if (is_current()) throw std::logic_error("a job on the Motor's thread waits for another job there");
        // Shared with the thread, which may still hold it for a moment after
        // the outcome is in.
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Job&>()>>(std::forward<Job>(job));
        auto outcome = task->get_future();
        post([task] { (*task)(); });
        while (outcome.wait_for(period) != std::future_status::ready) while_waiting();
        return outcome;
    }

    // Runs `job` on the thread and waits for it: returns its result or
    // rethrows its exception.
    template <class Job>
    std::invoke_result_t<Job&> run(Job&& job) {
        return run(std::forward<Job>(job), std::chrono::hours(1), [] {}).get();
    }

    bool is_current() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void post(std::function<void()> job);
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::thread thread_;                      // last: starts once the rest exists
};

}  // namespace kvtrn5::python
