#pragma once
// Hands each new view of the controller to the devices, on a thread of its
// own, in order: each device pushes the change events the view calls for,
// holding its Tango monitor as Tango wants of a thread that is not the
// device's. The session's thread only queues views here and never waits for
// a device, so a client call that waits for the session cannot deadlock
// with an event push that waits for that client's device.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "controller_view.h"
#include "tango_glue.h"

namespace kvtrn5::tango_server {

class EventPublisher {
public:
    class Subscriber {
    public:
        virtual Tango::DeviceImpl& device() = 0;
        // Pushes the events of what changed since the last view shown; the
        // device's monitor is held.
        virtual void show(const ControllerView& view) = 0;

    protected:
        ~Subscriber() = default;
    };

    EventPublisher();
    // Drops the views not yet shown.
    ~EventPublisher();

    EventPublisher(const EventPublisher&) = delete;
    EventPublisher& operator=(const EventPublisher&) = delete;

    // Any thread; never waits for a device.
    void publish(const ControllerView& view);

    // The subscriber is shown the newest view published so far, then each
    // new one: a device made while the view changed misses nothing.
    void subscribe(Subscriber& subscriber);
    // Returns once no view is being shown to it. Never call it holding the
    // subscriber's monitor.
    void unsubscribe(Subscriber& subscriber);

private:
    void run();
    void show(Subscriber& subscriber, const ControllerView& view);

    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    struct Showing {
        ControllerView view;
        Subscriber* only = nullptr;  // one subscriber, or all
    };
    std::deque<Showing> views_;
    std::optional<ControllerView> newest_;  // published
    std::vector<Subscriber*> subscribers_;
    Subscriber* showing_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest stands
};

}  // namespace kvtrn5::tango_server
