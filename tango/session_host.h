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
//
// The host also keeps the connection as the server wants it: asked to stay
// connected, it connects, and after a failed attempt or a lost line tries
// again on its own, with a pause that grows from 1 s to 30 s.
//
// Each controller has its own sequence runner, beside its session on the
// same thread: a run goes through the session's one queue like any client.
#include <QThread>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "controller_view.h"
#include "sequence_runner.h"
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
    // Where the point logs of sequence runs go; empty: the runner's default
    // ($XDG_STATE_HOME/kvtrn5/runs).
    std::filesystem::path runs_folder;
};

// Where the server connects, and whether it tries again on its own.
struct ConnectionTarget {
    std::string port;
    MotorTypes types{MotorType::TsHlq, MotorType::TsHlq, MotorType::TsHlq};
    bool retry = true;  // after a failed attempt or a lost line
};

// The pause before the next attempt to connect, after `failures` in a row:
// 1 s, 2 s, 4 s, ... at most 30 s.
std::chrono::seconds retry_pause(int failures);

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

    // --- the connection, as the server wants it ------------------------------
    // Connects to `target` and keeps it connected: answered once taken.
    std::optional<Outcome> connect(ConnectionTarget target);
    // Stops trying, stores the positions and closes the port; a Connect under
    // way is let finish and then disconnected.
    std::optional<Outcome> disconnect();

    // --- stopping -------------------------------------------------------------
    // Stops channel `motor_num`: a jog at once; a positioning move, which the
    // controller cannot stop, ends by itself, and the channel's requests still
    // waiting are dropped; a sequence run is aborted after its move. Refused
    // only while not connected.
    std::optional<Outcome> stop(int motor_num);
    // The same for every channel, and every request still waiting is dropped.
    std::optional<Outcome> stop_all();

    // --- the sequence ------------------------------------------------------------
    // What to do with the runner; none when done, else why it was refused
    // (nothing sent).
    using SequenceCall = std::function<std::optional<sequence::CheckFailure>(sequence::SequenceRunner& runner)>;
    // Runs `call` on the session's thread: an outcome Done, or Refused (or
    // OutOfRange, for a move beyond the limits or the range) with the
    // runner's one line.
    std::optional<Outcome> sequence(SequenceCall call);
    // Replaces the sequence: refused while a run is under way.
    std::optional<Outcome> load_sequence(sequence::Sequence loaded);

    // The soft limits of channel `motor_num`, kept by the session in memory.
    std::optional<Outcome> set_limits(int motor_num, std::optional<Limits> limits);

    // The session's state as last copied; any thread.
    ControllerView view() const;

    // Stops trying to connect, lets the requests already made finish (a
    // sequence run stops after the move under way), stores the positions and
    // closes the port; later requests are refused. Returns
    // once that is done. Any thread but the session's.
    void close();
    // The same without waiting, for closing several hosts at once: `closed`
    // runs on the session's thread once done (at once if it is).
    void begin_close(std::function<void()> closed);

private:
    struct Pending;

    void start(Settle settle, const Call& call, const std::shared_ptr<Pending>& pending);
    void move_went_out();
    // Session thread: the connection kept.
    void keep_connected(const ConnectionTarget& target, Completion done);
    void let_go(Completion done);
    void attempt(Completion done);
    void connect_ended(const Outcome& outcome);
    void link_changed(LinkState state);
    void retry_later();
    void stop_channel(int motor_num, Completion done);
    void closed_now();
    // Takes the view now: between the session's updates, not during one.
    void refresh();
    // Takes it once the update under way is whole.
    void refresh_soon();
    // Takes it after what the session has queued for itself so far.
    void refresh_later();
    ControllerView read_session() const;
    // Session thread: what the runner shows, taken when it changes.
    void take_sequence_view();

    SessionHostOptions options_;
    QThread thread_;
    std::unique_ptr<QObject> context_;                  // lives on thread_; calls are delivered through it
    std::unique_ptr<Session> session_;                  // made, used and destroyed on thread_
    std::unique_ptr<sequence::SequenceRunner> runner_;  // the same, after the session and gone before it
    // Session thread only.
    ControllerView last_;
    SequenceView sequence_view_;
    std::vector<std::weak_ptr<Pending>> awaiting_start_;
    bool refresh_posted_ = false;
    ConnectionTarget target_;
    bool wanted_ = false;             // the server wants the connection
    std::optional<RetryView> retry_;  // the next attempt waits
    int failures_ = 0;                // attempts failed in a row
    unsigned retry_generation_ = 0;   // a waiting attempt of an older one is void
    std::array<bool, Session::kChannels> stop_asked_{};
    enum class Closing { Not, UnderWay, Done } closing_ = Closing::Not;
    std::vector<std::function<void()>> on_closed_;  // told once closed

    mutable std::mutex mutex_;  // guards the fields below
    ControllerView shown_;
    bool closed_ = false;
};

}  // namespace kvtrn5::tango_server
