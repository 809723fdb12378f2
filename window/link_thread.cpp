/*
 * Runs jobs one at a time on a worker thread, as queued calls to an object living there. Each job
 * carries the generation it was posted in, so finish() can void those still waiting.
 */
#include "link_thread.h"

namespace kvtrn5 {

LinkThread::LinkThread() : context_(std::make_unique<QObject>()) {
    thread_.setObjectName("controller link");
    context_->moveToThread(&thread_);
    thread_.start();
}

LinkThread::~LinkThread() {
    if (!finishing_) finish([](std::unique_ptr<Motor>&) {});
    thread_.quit();
    thread_.wait();
}

bool LinkThread::post(Job job) {
    if (finishing_) return false;
    const std::uint64_t generation = generation_.load();
    QMetaObject::invokeMethod(
        context_.get(), [this, generation, job = std::move(job)] { run_if_current(generation, job); },
        Qt::QueuedConnection);
    return true;
}

void LinkThread::finish(Job last) {
    finishing_ = true;
    // Jobs posted at generation 0 no longer match once this makes it 1; `last` carries 1 and still
    // does.
    const std::uint64_t generation = ++generation_;
    QMetaObject::invokeMethod(
        context_.get(),
        [this, generation, last = std::move(last)] {
            run_if_current(generation, last);
            motor_.reset();
        },
        Qt::QueuedConnection);
}

void LinkThread::run_if_current(std::uint64_t generation, const Job& job) {
    if (generation != generation_.load()) return;
    job(motor_);
}

}  // namespace kvtrn5
