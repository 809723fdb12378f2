/*
 * Keeps the process's list of controllers, each with a session host whose views go to its own
 * publisher. serve() adds an entry the first time a name is asked for, connect_kept() starts the
 * connections, and begin_close() shuts all hosts down side by side, with close() as its waiting
 * form. The mutex guards the list; the entries are held by pointer, so references handed out stay
 * good as it grows.
 */
#include "served_controllers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "motor_placement.h"

namespace kvtrn5::tango_server {

// on_view is put in before the host is built, because SessionHost's constructor already takes a
// first view and may publish it.
ServedController::ServedController(std::string device_name, SessionHostOptions options)
    : name(std::move(device_name)), host([this, &options] {
          options.on_view = [this](const ControllerView& view) { publisher.publish(view); };
          return std::move(options);
      }()) {}

ServedControllers::ServedControllers(MakeOptions make_options) : make_options_(std::move(make_options)) {}

ServedControllers::~ServedControllers() = default;

ServedController& ServedControllers::serve(const std::string& name) {
    if (ServedController* known = find(name)) return *known;
    auto made = std::make_unique<ServedController>(name, make_options_(name));
    std::lock_guard lock(mutex_);
    controllers_.push_back(std::move(made));
    return *controllers_.back();
}

ServedController* ServedControllers::find(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(controllers_.begin(), controllers_.end(),
                                    [&](const auto& controller) { return same_device_name(controller->name, name); });
    return found == controllers_.end() ? nullptr : found->get();
}

std::vector<std::string> ServedControllers::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& controller : controllers_) names.push_back(controller->name);
    return names;
}

void ServedControllers::connect_kept() {
    std::lock_guard lock(mutex_);
    for (const auto& controller : controllers_) {
        // connect() is settled as Accepted, so the loop does not wait for one controller to answer
        // before it turns to the next.
        if (controller->target.retry && !controller->target.port.empty()) controller->host.connect(controller->target);
    }
}

void ServedControllers::begin_close(std::function<void()> done) {
    std::vector<ServedController*> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& controller : controllers_) all.push_back(controller.get());
    }
    // Runs done at once on the caller's thread. Without this, close() would wait for ever on an
    // empty list.
    if (all.empty()) return done();
    // The last controller to close tells.
    auto left = std::make_shared<std::atomic<std::size_t>>(all.size());
    // Shared by the callbacks, which outlive this call. The counter is atomic as they run on
    // different threads: with three controllers it goes 2, 1, 0, and the one that reaches 0 calls
    // done.
    auto shared_done = std::make_shared<std::function<void()>>(std::move(done));
    for (ServedController* controller : all) {
        controller->host.begin_close([left, shared_done] {
            if (--*left == 0) (*shared_done)();
        });
    }
}

// Not to be called on a session's thread, which would then wait for itself.
void ServedControllers::close() {
    std::mutex mutex;
    std::condition_variable closed_cv;
    bool closed = false;
    begin_close([&] {
        // Held through notify_all(), so that the waiter cannot return and destroy these locals
        // while they are still in use.
        std::lock_guard lock(mutex);
        closed = true;
        closed_cv.notify_all();
    });
    std::unique_lock lock(mutex);
    closed_cv.wait(lock, [&] { return closed; });
}

}  // namespace kvtrn5::tango_server
