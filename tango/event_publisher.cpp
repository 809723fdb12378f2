#include "event_publisher.h"

#include <algorithm>
#include <iostream>

namespace kvtrn5::tango_server {

EventPublisher::EventPublisher() : thread_([this] { run(); }) {}

EventPublisher::~EventPublisher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void EventPublisher::publish(const ControllerView& view) {
    {
        std::lock_guard lock(mutex_);
        views_.push_back({view, nullptr});
        newest_ = view;
    }
    changed_.notify_all();
}

void EventPublisher::subscribe(Subscriber& subscriber) {
    {
        std::lock_guard lock(mutex_);
        subscribers_.push_back(&subscriber);
        if (newest_) views_.push_back({*newest_, &subscriber});
    }
    changed_.notify_all();
}

void EventPublisher::unsubscribe(Subscriber& subscriber) {
    std::unique_lock lock(mutex_);
    std::erase(subscribers_, &subscriber);
    changed_.wait(lock, [&] { return showing_ != &subscriber; });
}

void EventPublisher::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !views_.empty(); });
        if (stopping_) return;
        const Showing showing = std::move(views_.front());
        views_.pop_front();
        const ControllerView& view = showing.view;
        // Subscribers may come and go while the lock is let go of.
        const std::vector<Subscriber*> subscribers = showing.only ? std::vector<Subscriber*>{showing.only}
                                                                  : subscribers_;
        for (Subscriber* subscriber : subscribers) {
            if (std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end()) continue;
            showing_ = subscriber;
            lock.unlock();
            show(*subscriber, view);
            lock.lock();
            showing_ = nullptr;
            changed_.notify_all();
        }
    }
}

// GCC cannot see that Tango's AutoTangoMonitor sets its monitor in every
// case of its switch over the serialisation models.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void EventPublisher::show(Subscriber& subscriber, const ControllerView& view) {
    try {
        Tango::AutoTangoMonitor monitor(&subscriber.device());
        subscriber.show(view);
    } catch (const Tango::DevFailed& error) {
        // A device too busy to take its monitor (or an event system that
        // failed) misses this view's events; State and reads stay right.
        std::cerr << "kvtrn5-tango: events of " << subscriber.device().get_name()
                  << " not pushed: " << error.errors[0].desc.in() << std::endl;
    }
}

#pragma GCC diagnostic pop

}  // namespace kvtrn5::tango_server
