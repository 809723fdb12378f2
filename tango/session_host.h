#pragma once
// The session on a thread of its own, for a server whose requests arrive on
// threads the session does not know: a Tango server's ORB threads.
//
// Every call on the session is posted to its thread. A caller waits for its
// request only as long as the answer comes promptly (a refusal, a short
// exchange, the start of a move), never longer than a bound well under a
// Tango client's 3 s time-out; a move under way is waited for by State or by
// events, not here. What the session shows is copied into a ControllerView
// after every change: readers on any thread take the copy, and a listener
// sees each new copy, in order, on the session's thread.
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "controller_view.h"
#include "session.h"

namespace kvtrn5::tango_server {

// How long a caller waits for its request.
enum class Settle {
    Accepted,  // until the session has taken it (Connect: the controller takes 3 s to greet)
    Started,   // until its move is past every check and goes to the controller, or its outcome is known
    Finished,  // until its outcome is known
};

struct SessionHostOptions {
    SessionOptions session;
    // The longest a caller waits before its request is answered as accepted.
    std::chrono::milliseconds settle_bound{1500};
    // Each new view, in order, on the session's thread. It must not block.
    std::function<void(const ControllerView& view)> on_view;
    // Each log line of the session, on the session's thread.
    std::function<void(const QString& line)> on_message;
};

class SessionHost {
public:
    // A request: calls the session (on its thread) and hands it `done`.
    using Call = std::function<void(Session& session, Completion done)>;

    // Starts the thread and makes the session there.
    explicit SessionHost(SessionHostOptions options);
    // Closes the session if close() has not, and stops the thread.
    ~SessionHost();

    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;

    // Makes a request from any thread but the session's. The outcome when it
    // came within the wait `settle` asks for; none when the request was
    // taken and goes on (a move under way, or one queued behind a move).
    std::optional<Outcome> request(Settle settle, Call call);

    // The session's state as last copied; any thread.
    ControllerView view() const;

    // Lets the requests already made finish, stores the positions and closes
    // the port; later requests are refused. Returns once that is done. Any
    // thread but the session's.
    void close();

private:
    struct Pending;

    void start(Settle settle, const Call& call, const std::shared_ptr<Pending>& pending);
    void move_went_out();
    // Takes the view now: between the session's updates, not during one.
    void refresh();
    // Takes it once the update under way is whole.
    void refresh_soon();
    // Takes it after what the session has queued for itself so far.
    void refresh_later();
    ControllerView read_session() const;

    SessionHostOptions options_;
    QThread thread_;
    std::unique_ptr<QObject> context_;  // lives on thread_; calls are delivered through it
    std::unique_ptr<Session> session_;  // made, used and destroyed on thread_
    // Session thread only.
    ControllerView last_;
    std::vector<std::weak_ptr<Pending>> awaiting_start_;
    bool refresh_posted_ = false;

    mutable std::mutex mutex_;  // guards the fields below
    ControllerView shown_;
    bool closed_ = false;
};

}  // namespace kvtrn5::tango_server
