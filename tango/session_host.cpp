#include "session_host.h"

#include <QMetaObject>

namespace kvtrn5::tango_server {
namespace {

std::string text_of(const QString& text) { return text.toStdString(); }

// A channel moves: a positioning move, or a Stop not yet confirmed, is
// under way or queued. (A jog runs by itself once the controller is told.)
bool moving(const Session& session) {
    for (int i = 0; i < Session::kChannels; ++i) {
        if (session.channel_state(i) == ChannelState::Moving) return true;
    }
    return false;
}

}  // namespace

// One caller's request: settled by its outcome, by the start of its move or
// by being taken, whichever the caller waits for; or given up on at the bound.
struct SessionHost::Pending {
    std::mutex mutex;
    std::condition_variable settled_cv;
    bool settled = false;
    std::optional<Outcome> outcome;

    void settle(std::optional<Outcome> result) {
        {
            std::lock_guard lock(mutex);
            if (settled) return;
            settled = true;
            outcome = std::move(result);
        }
        settled_cv.notify_all();
    }

    bool is_settled() {
        std::lock_guard lock(mutex);
        return settled;
    }

    std::optional<Outcome> wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        settled_cv.wait_for(lock, bound, [this] { return settled; });
        return outcome;
    }
};

SessionHost::SessionHost(SessionHostOptions options)
    : options_(std::move(options)), context_(std::make_unique<QObject>()) {
    thread_.setObjectName("session");
    context_->moveToThread(&thread_);
    thread_.start();
    // The session and its signals belong to the thread they are made on.
    QMetaObject::invokeMethod(
        context_.get(),
        [this] {
            session_ = std::make_unique<Session>(std::move(options_.session));
            Session* session = session_.get();
            QObject::connect(session, &Session::message, session, [this](const QString& line) {
                if (options_.on_message) options_.on_message(line);
                refresh_soon();
            });
            QObject::connect(session, &Session::move_progress_changed, session, [this] {
                if (session_->move_progress()) move_went_out();
                refresh_soon();
            });
            // The session emits its signals while it updates: the view is
            // taken once the update is whole.
            const auto changed = [this] { refresh_soon(); };
            QObject::connect(session, &Session::buttons_changed, session, changed);
            QObject::connect(session, &Session::angle_shown, session, changed);
            QObject::connect(session, &Session::speed_shown, session, changed);
            QObject::connect(session, &Session::speed_level_changed, session, changed);
            QObject::connect(session, &Session::connection_changed, session, changed);
            QObject::connect(session, &Session::types_changed, session, changed);
            QObject::connect(session, &Session::channel_state_changed, session, changed);
            QObject::connect(session, &Session::link_state_changed, session, changed);
            refresh();
        },
        Qt::BlockingQueuedConnection);
}

SessionHost::~SessionHost() {
    close();
    QMetaObject::invokeMethod(
        context_.get(), [this] { session_.reset(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

std::optional<Outcome> SessionHost::request(Settle settle, Call call) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Outcome{Outcome::Kind::Closing, "the server is closing"};
    }
    auto pending = std::make_shared<Pending>();
    QMetaObject::invokeMethod(
        context_.get(), [this, settle, call = std::move(call), pending] { start(settle, call, pending); },
        Qt::QueuedConnection);
    return pending->wait(options_.settle_bound);
}

void SessionHost::start(Settle settle, const Call& call, const std::shared_ptr<Pending>& pending) {
    // Behind a move the request waits as long as the move: it is answered
    // as taken, and its outcome shows in the state.
    const bool behind_move = moving(*session_);
    call(*session_, [this, pending](const Outcome& outcome) {
        // The caller reads the state as soon as it has the outcome.
        refresh();
        pending->settle(outcome);
        refresh_later();
    });
    refresh();
    if (pending->is_settled()) return;
    if (settle == Settle::Accepted || behind_move) {
        pending->settle(std::nullopt);
    } else if (settle == Settle::Started) {
        awaiting_start_.push_back(pending);
    }
}

// The interlock lets one move run at a time: the first request still
// waiting for its start is the one whose move went out.
void SessionHost::move_went_out() {
    while (!awaiting_start_.empty()) {
        const std::shared_ptr<Pending> pending = awaiting_start_.front().lock();
        awaiting_start_.erase(awaiting_start_.begin());
        if (pending && !pending->is_settled()) {
            pending->settle(std::nullopt);
            return;
        }
    }
}

ControllerView SessionHost::read_session() const {
    const Session& session = *session_;
    ControllerView view;
    view.link = session.link_state();
    view.reason = text_of(session.link_reason());
    view.level = session.speed_level();
    view.pulse_duration = session.speed();
    for (const QString& request : session.queued()) view.busy.push_back(text_of(request));
    const MotorTypes& types = view.connected() ? session.connected_types() : session.types();
    for (int i = 0; i < Session::kChannels; ++i) {
        ChannelView& channel = view.channels[i];
        const ChannelPosition& position = session.position(i);
        channel.state = session.channel_state(i);
        channel.angle = position.angle;
        channel.steps = position.steps;
        channel.type = types[i];
    }
    return view;
}

void SessionHost::refresh() {
    ControllerView view = read_session();
    if (view == last_) return;
    last_ = view;
    {
        std::lock_guard lock(mutex_);
        shown_ = view;
    }
    if (options_.on_view) options_.on_view(view);
}

void SessionHost::refresh_soon() {
    if (refresh_posted_) return;
    refresh_posted_ = true;
    QMetaObject::invokeMethod(
        context_.get(),
        [this] {
            refresh_posted_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

// A request leaves the session's queue only after its outcome has been
// delivered; this runs after that.
void SessionHost::refresh_later() {
    QMetaObject::invokeMethod(
        context_.get(), [this] { refresh(); }, Qt::QueuedConnection);
}

ControllerView SessionHost::view() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void SessionHost::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    auto done = std::make_shared<Pending>();
    QMetaObject::invokeMethod(
        context_.get(), [this, done] { session_->close([done] { done->settle(std::nullopt); }); },
        Qt::QueuedConnection);
    std::unique_lock lock(done->mutex);
    done->settled_cv.wait(lock, [&] { return done->settled; });
}

}  // namespace kvtrn5::tango_server
