#include "link_thread.h"

#include <QTimer>

namespace kvtrn5 {

LinkThread::LinkThread() : context_(std::make_unique<QObject>()) {
    thread_.setObjectName("controller link");
    context_->moveToThread(&thread_);
    thread_.start();
}

LinkThread::~LinkThread() {
    // Jobs not yet started are dropped: the program is ending without a close.
    const std::uint64_t generation = ++generation_;
    QMetaObject::invokeMethod(
        context_.get(),
        [this, generation] {
            run_if_current(generation, [](std::unique_ptr<Motor>& motor) { motor.reset(); });
            stop_watching();
        },
        Qt::QueuedConnection);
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

void LinkThread::watch(std::chrono::milliseconds period, Job check) {
    QMetaObject::invokeMethod(
        context_.get(),
        [this, period, check = std::move(check)] {
            watch_ = std::make_unique<QTimer>();
            QObject::connect(watch_.get(), &QTimer::timeout, [this, check] { check(motor_); });
            watch_->start(period);
        },
        Qt::QueuedConnection);
}

void LinkThread::finish(Job last) {
    if (finishing_) return;
    finishing_ = true;
    const std::uint64_t generation = generation_.load();
    QMetaObject::invokeMethod(
        context_.get(),
        [this, generation, last = std::move(last)] {
            stop_watching();
            run_if_current(generation, last);
            motor_.reset();
        },
        Qt::QueuedConnection);
}

void LinkThread::stop_watching() { watch_.reset(); }

void LinkThread::run_if_current(std::uint64_t generation, const Job& job) {
    if (generation != generation_.load()) return;
    job(motor_);
}

}  // namespace kvtrn5
