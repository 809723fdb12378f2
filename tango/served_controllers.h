#pragma once
// The controllers one server process serves, one per Kvtrn5Controller
// device: each has its own session on a thread of its own (and so its own
// link thread and port), and its own event thread, so that one controller's
// slow or lost line never holds up another's requests or events. Found by
// the device's name; kept while the server runs, so that a device Tango
// makes again finds its controller where it was.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_publisher.h"
#include "session_host.h"

namespace kvtrn5::tango_server {

struct ServedController {
    ServedController(std::string device_name, SessionHostOptions options);

    const std::string name;   // its Kvtrn5Controller device
    ConnectionTarget target;  // as its device's properties say, once read
    EventPublisher publisher;
    SessionHost host;  // after the publisher: it hands each view there
};

class ServedControllers {
public:
    // How a controller's session is made: the options shared by all, given
    // the device's name (its log lines name it).
    using MakeOptions = std::function<SessionHostOptions(const std::string& name)>;

    explicit ServedControllers(MakeOptions make_options);
    ~ServedControllers();

    ServedControllers(const ServedControllers&) = delete;
    ServedControllers& operator=(const ServedControllers&) = delete;

    // The controller of device `name` (any case), made the first time.
    ServedController& serve(const std::string& name);
    // None when no such device was made.
    ServedController* find(const std::string& name);
    std::vector<std::string> names() const;
    // Connects those whose devices keep them connected (AutoConnect): once
    // the server has made every device, so that a device set up wrongly
    // stops it before any port is opened.
    void connect_kept();

    // Closes every controller at once (the moves under way end, the
    // positions are stored); `done` runs, on some session's thread, when
    // the last is closed. Later requests are refused.
    void begin_close(std::function<void()> done);
    // The same, returning once all are closed.
    void close();

private:
    MakeOptions make_options_;
    mutable std::mutex mutex_;  // guards the list; its entries stay where they are
    std::vector<std::unique_ptr<ServedController>> controllers_;
};

}  // namespace kvtrn5::tango_server
