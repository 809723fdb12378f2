#pragma once
// A thread of its own that runs jobs one at a time, in the order posted.
//
// A C++ Motor belongs to one thread (its Qt serial port does), while Python
// code may call a Motor from any thread and drop it on yet another. The
// Python Motor therefore creates, uses and destroys its C++ Motor on a
// JobThread; callers wait for their job, and two callers never overlap.
#include <QThread>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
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

    // Runs `job` on the thread and waits for it: returns its result or
    // rethrows its exception. A job may not wait for another job (it would
    // wait for itself): that throws std::logic_error.
    template <class Job>
    std::invoke_result_t<Job&> run(Job&& job) {
        if (is_current()) throw std::logic_error("a job on the Motor's thread waits for another job there");
        std::packaged_task<std::invoke_result_t<Job&>()> task(std::forward<Job>(job));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    bool is_current() const;

private:
    void post(std::function<void()> job);
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    // A QThread, not a std::thread: Qt gives it the event dispatcher that the
    // serial port's socket notifiers expect, so Qt stays quiet.
    std::unique_ptr<QThread> thread_;
};

}  // namespace kvtrn5::python
