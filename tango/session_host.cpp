/*
 * Runs one Session and its sequence runner on a Qt thread of their own and lets other threads use
 * them through requests and copies of a view. A request is queued to that thread, start() makes
 * the call, and the caller waits until its Pending is settled or the bound has passed. Signals of
 * the session and the runner lead to refresh(), which stores a changed view and hands it to
 * on_view. Retries, Stop marks and the closing steps are touched on the session's thread alone, so
 * the mutex guards just closed_ and shown_.
 */
#include "session_host.h"

#include <QMetaObject>
#include <QTime>
#include <QTimer>
#include <algorithm>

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

std::string clock_time(const QTime& time) { return time.toString("HH:mm:ss").toStdString(); }

}  // namespace

// Gives 1, 2, 4, 8 and 16 s for failures one to five, then 30 s. Testing for more than five first
// also keeps the shift small however long the line stays down. Zero or less counts as one failure.
std::chrono::seconds retry_pause(int failures) {
    constexpr int kLongest = 30;
    if (failures <= 1) return std::chrono::seconds(1);
    // Doubling from 1 s reaches the longest pause after six failures.
    return std::chrono::seconds(failures > 5 ? kLongest : std::min(kLongest, 1 << (failures - 1)));
}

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
            // The first settling wins. A move answered as started is settled with nullopt, and the
            // outcome that arrives when it ends is dropped here.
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

    // Returns nullopt both for a request settled without an outcome (taken or started) and for one
    // still open when the bound passed; the caller cannot tell these apart. The lock is held again
    // after the wait, so outcome is read under it.
    std::optional<Outcome> wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        settled_cv.wait_for(lock, bound, [this] { return settled; });
        return outcome;
    }
};

SessionHost::SessionHost(SessionHostOptions options)
    : options_(std::move(options)), context_(std::make_unique<QObject>()) {
    thread_.setObjectName("session");
    // What is invoked through context_ runs on the thread it lives on, so this one object carries
    // work over to the session's thread. The calls below block until that work is done, so
    // session_ and runner_ exist when the constructor returns.
    context_->moveToThread(&thread_);
    thread_.start();
    // The session and its signals belong to the thread they are made on.
    QMetaObject::invokeMethod(
        context_.get(),
        [this] {
            session_ = std::make_unique<Session>(std::move(options_.session));
            Session* session = session_.get();
            // The session is also the receiver, so the handler runs on its thread and the
            // connection goes when the session does.
            QObject::connect(session, &Session::message, session, [this](const QString& line) {
                if (options_.on_message) options_.on_message(line);
                refresh_soon();
            });
            QObject::connect(session, &Session::move_progress_changed, session, [this] {
                // The progress can be empty when this signal comes. Only with progress present has
                // a move gone out, and only then may a waiting request be answered as started.
                if (session_->move_progress()) move_went_out();
                refresh_soon();
            });
            QObject::connect(session, &Session::link_state_changed, session, [this](LinkState state) {
                link_changed(state);
                refresh_soon();
            });
            QObject::connect(session, &Session::channel_state_changed, session,
                             [this](int motor_num, ChannelState state) {
                                 // The Stop mark belongs to the move that has just ended. Left
                                 // set, it would show on the channel's next move and keep
                                 // stop_channel() from marking and announcing a new Stop.
                                 if (state == ChannelState::Idle) stop_asked_.at(motor_num) = false;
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
            QObject::connect(session, &Session::limits_changed, session, changed);
            sequence::SequenceRunnerOptions runner_options;
            runner_options.log_folder = options_.runs_folder;
            runner_ = std::make_unique<sequence::SequenceRunner>(*session, std::move(runner_options));
            const auto run_changed = [this] {
                take_sequence_view();
                refresh_soon();
            };
            QObject::connect(runner_.get(), &sequence::SequenceRunner::state_changed, session, run_changed);
            QObject::connect(runner_.get(), &sequence::SequenceRunner::progress_changed, session, run_changed);
            QObject::connect(runner_.get(), &sequence::SequenceRunner::sequence_changed, session, run_changed);
            // Before refresh(), so that the first view already includes the sequence. on_view may
            // be called here, while the constructor's caller is still waiting.
            take_sequence_view();
            refresh();
        },
        Qt::BlockingQueuedConnection);
}

SessionHost::~SessionHost() {
    // Waits until the moves have ended and the session has closed; only then are the objects taken
    // apart.
    close();
    QMetaObject::invokeMethod(
        context_.get(),
        [this] {
            // The runner goes first as it works on the session. Both are destroyed on the thread
            // they were made on, as Qt requires of its objects, and so before quit() ends the
            // event loop that runs this.
            runner_.reset();
            session_.reset();
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

// Must be called from another thread than the session's: there it would block the very thread that
// has to settle it, until the bound runs out. Giving up at the bound does not cancel the call,
// which still runs.
std::optional<Outcome> SessionHost::request(Settle settle, Call call) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Outcome{Outcome::Kind::Closing, "the server is closing"};
    }
    // Shared with the queued call, which may settle it long after the caller has stopped waiting.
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
    // The channels were looked at before this call, since the call itself may set one moving and
    // would then seem to be behind its own move.
    call(*session_, [this, pending](const Outcome& outcome) {
        // The caller reads the state as soon as it has the outcome.
        refresh();
        pending->settle(outcome);
        refresh_later();
    });
    refresh();
    // A call can end at once, as a refusal or a change of limits does; its outcome has then
    // already been delivered.
    if (pending->is_settled()) return;
    // Settled without an outcome. Settle::Finished gets this too behind a move; otherwise it is
    // left to the completion above.
    if (settle == Settle::Accepted || behind_move) {
        pending->settle(std::nullopt);
    } else if (settle == Settle::Started) {
        // Kept in the order asked and held weakly, so a request that is over and gone leaves an
        // empty entry for move_went_out() to skip.
        awaiting_start_.push_back(pending);
    }
}

// The interlock lets one move run at a time: the first request still
// waiting for its start is the one whose move went out.
void SessionHost::move_went_out() {
    while (!awaiting_start_.empty()) {
        const std::shared_ptr<Pending> pending = awaiting_start_.front().lock();
        awaiting_start_.erase(awaiting_start_.begin());
        // Entries already settled or gone are removed without using up the start. With A refused
        // and B and C waiting, A is dropped, B is answered and C stays for the next move.
        if (pending && !pending->is_settled()) {
            pending->settle(std::nullopt);
            return;
        }
    }
}

// --- the connection kept ------------------------------------------------------

std::optional<Outcome> SessionHost::connect(ConnectionTarget target) {
    // Answered as soon as the attempt has begun, unless it ends at once. How the connection turns
    // out shows in the view, as link state or as retry.
    return request(Settle::Accepted,
                   [this, target = std::move(target)](Session&, Completion done) { keep_connected(target, done); });
}

std::optional<Outcome> SessionHost::disconnect() {
    return request(Settle::Finished, [this](Session&, Completion done) { let_go(std::move(done)); });
}

void SessionHost::keep_connected(const ConnectionTarget& target, Completion done) {
    target_ = target;
    // Stays set until let_go() or closing clears it. While it is set, a failed attempt or a lost
    // link leads to another attempt if the target asks for retries.
    wanted_ = true;
    // Asked now, the wait for the next attempt is over.
    ++retry_generation_;
    attempt(std::move(done));
}

void SessionHost::attempt(Completion done) {
    session_->choose_port(target_.port);
    session_->choose_types(target_.types);
    session_->serial_connect(target_.port, target_.types, [this, done = std::move(done)](const Outcome& outcome) {
        // Runs before the caller's completion, so that the view taken for the caller already shows
        // the failure count and the time of the next attempt.
        connect_ended(outcome);
        // An attempt made by the retry timer has no one waiting and passes an empty completion.
        if (done) done(outcome);
    });
}

void SessionHost::connect_ended(const Outcome& outcome) {
    if (outcome.kind == Outcome::Kind::Done) {
        // After a success the count starts afresh: the next loss is followed by a pause of 1 s,
        // not by the long one reached before.
        failures_ = 0;
        retry_.reset();
        // A Disconnect came while the controller greeted.
        if (!wanted_) session_->serial_disconnect();
    } else if (outcome.kind == Outcome::Kind::Failed) {
        // Only a failed exchange is tried again. An outcome of another kind schedules nothing.
        retry_later();
    }
    refresh_soon();
}

void SessionHost::link_changed(LinkState state) {
    if (state == LinkState::Lost) retry_later();
}

void SessionHost::retry_later() {
    if (!wanted_ || !target_.retry || closing_ != Closing::Not) return;
    ++failures_;
    const std::chrono::seconds pause = retry_pause(failures_);
    const QTime now = QTime::currentTime();
    // For the view: the port, the count, when it failed and when the next attempt is due. A third
    // failure at 12:00:00 shows 12:00:04 as the next attempt.
    retry_ = RetryView{target_.port, failures_, clock_time(now),
                       clock_time(now.addSecs(static_cast<int>(pause.count())))};
    // The timer is not cancelled but outdated. It remembers its number, and a later Connect,
    // Disconnect, retry or closing raises the counter: a timer that carries 4 finds 5 and does
    // nothing.
    const unsigned generation = ++retry_generation_;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(pause), context_.get(),
                       [this, generation] {
                           if (generation != retry_generation_ || !wanted_) return;
                           attempt({});
                       });
}

void SessionHost::let_go(Completion done) {
    wanted_ = false;
    ++retry_generation_;
    // Remembered before retry_ is cleared, as it decides below whether Disconnect ended a wait
    // between attempts.
    const bool waited = retry_.has_value();
    retry_.reset();
    failures_ = 0;
    refresh();
    // The attempt under way is not cut off. With wanted_ now false, connect_ended() disconnects as
    // soon as it succeeds and retry_later() does nothing if it fails.
    if (session_->link_state() == LinkState::Connecting) {
        session_->announce("Disconnect once the controller has greeted");
        return done(Outcome{Outcome::Kind::Done, "Disconnect once the controller has greeted"});
    }
    // Between two attempts there is no connection to end: calling off the timer was all there was
    // to do, and that counts as done.
    if (waited && session_->connect_flag() == 0) {
        session_->announce("No more attempts to connect");
        return done(Outcome{Outcome::Kind::Done, "No more attempts to connect"});
    }
    session_->serial_disconnect(std::move(done));
}

// --- stopping -------------------------------------------------------------------

std::optional<Outcome> SessionHost::stop(int motor_num) {
    return request(Settle::Finished, [this, motor_num](Session& session, Completion done) {
        // An operator who stops a motor stops the run that moves it, after
        // the move under way (the runner says so).
        if (session.connect_flag() != 0 && runner_->active()) runner_->abort();
        stop_channel(motor_num, std::move(done));
    });
}

std::optional<Outcome> SessionHost::stop_all() {
    return request(Settle::Finished, [this](Session& session, Completion done) {
        // Asked once for all channels, before anything is aborted or dropped, so that a Stop
        // without a connection changes nothing.
        if (session.connect_flag() == 0) return done(Outcome{Outcome::Kind::NotConnected, "No Device Connect!"});
        // A sequence run stops after the move under way (the runner says so).
        if (runner_->active()) runner_->abort();
        // The session says what it dropped.
        for (int i = 0; i < Session::kChannels; ++i) session.drop_queued(i);
        // The interlock lets one channel jog at a time.
        const int jogging = session.running_frame();
        // running_frame() counts from 1 and gives 0 when none jogs. The jogging channel is left
        // for last so that the caller gets the outcome of its stop: with 2 jogging, indexes 0 and
        // 2 are stopped first, then index 1 with done.
        for (int i = 0; i < Session::kChannels; ++i) {
            if (i + 1 != jogging) stop_channel(i, {});
        }
        if (jogging != 0) return stop_channel(jogging - 1, std::move(done));
        done(Outcome{Outcome::Kind::Done, "Stop all"});
    });
}

void SessionHost::stop_channel(int motor_num, Completion done) {
    Session& session = *session_;
    if (session.connect_flag() == 0) {
        if (done) done(Outcome{Outcome::Kind::NotConnected, "No Device Connect!"});
        return;
    }
    // The session says what it dropped.
    session.drop_queued(motor_num);
    const QString motor = QString("Motor %1").arg(motor_num + 1);
    // A jog is ended by telling the controller, so done goes along and is answered by that
    // exchange.
    if (session.channel_state(motor_num) == ChannelState::Jogging) {
        return session.run_continue(motor_num, 0, std::move(done));
    }
    // The controller has no command that stops a positioning move.
    if (session.channel_state(motor_num) == ChannelState::Moving && session.move_under_way() &&
        !stop_asked_.at(motor_num)) {
        // Marked once per move, so a second Stop does not announce it again. The mark shows in the
        // view and is cleared when the channel is idle.
        stop_asked_[motor_num] = true;
        session.announce(motor + " stops after the current move");
        refresh();
    }
    // For a positioning move this comes while the move still runs: Done means that the Stop was
    // taken, and the state tells when the channel is at rest.
    if (done) done(Outcome{Outcome::Kind::Done, motor + " Stop"});
}

// --- the sequence -----------------------------------------------------------------

std::optional<Outcome> SessionHost::sequence(SequenceCall call) {
    return request(Settle::Finished, [this, call = std::move(call)](Session&, Completion done) {
        const std::optional<sequence::CheckFailure> refused = call(*runner_);
        // Taken before done, whose refresh() then shows the caller what the call changed in the
        // runner.
        take_sequence_view();
        if (!refused) return done(Outcome{Outcome::Kind::Done, {}});
        // Out of range keeps its own kind, so that a client can tell it from the other failures,
        // which all become Refused.
        done(Outcome{refused->kind == sequence::CheckFailure::Kind::OutOfRange ? Outcome::Kind::OutOfRange
                                                                               : Outcome::Kind::Refused,
                     QString::fromStdString(refused->text)});
    });
}

std::optional<Outcome> SessionHost::load_sequence(sequence::Sequence loaded) {
    return sequence([loaded = std::move(loaded)](
                        sequence::SequenceRunner& runner) mutable -> std::optional<sequence::CheckFailure> {
        // Turned into a refusal here, because an exception must not leave a call run by Qt's event
        // loop. The sequence is moved out of the lambda, which is therefore good for one call. A
        // false from set_sequence() falls through to the refusal below.
        try {
            if (runner.set_sequence(std::move(loaded))) return std::nullopt;
        } catch (const sequence::SequenceError& error) {
            return sequence::CheckFailure{sequence::CheckFailure::Kind::Refused, error.what()};
        }
        return sequence::CheckFailure{sequence::CheckFailure::Kind::Refused,
                                      "a sequence run is under way: abort it before loading another"};
    });
}

// Only fills sequence_view_. It reaches others with the next refresh(), which the callers see to.
void SessionHost::take_sequence_view() {
    const sequence::SequenceRunner& runner = *runner_;
    const sequence::RunProgress progress = runner.progress();
    SequenceView view;
    view.state = sequence::state_code(runner.state());
    view.active = runner.active();
    view.done = progress.done;
    view.total = progress.total;
    view.seconds_left = runner.seconds_left();
    view.counting_down = runner.state() == sequence::RunState::Running;
    view.taken_at = std::chrono::steady_clock::now();
    view.log = runner.log_file().string();
    view.status = runner.status_line().toStdString();
    // Taken again without a change, the view stays the same one.
    if (view.seconds_left == sequence_view_.seconds_left && view.counting_down == sequence_view_.counting_down) {
        view.taken_at = sequence_view_.taken_at;
    }
    sequence_view_ = std::move(view);
}

// The completion runs inside the call, so the view already holds the new limits when this returns
// in time. MotorDevice::init_device() builds its baseline on that.
std::optional<Outcome> SessionHost::set_limits(int motor_num, std::optional<Limits> limits) {
    return request(Settle::Finished, [motor_num, limits](Session& session, Completion done) {
        session.set_limits(motor_num, limits);
        done(Outcome{});
    });
}

// --- views ----------------------------------------------------------------------

ControllerView SessionHost::read_session() const {
    const Session& session = *session_;
    ControllerView view;
    view.link = session.link_state();
    view.reason = text_of(session.link_reason());
    view.level = session.speed_level();
    view.pulse_duration = session.speed();
    for (const QString& request : session.queued()) view.busy.push_back(text_of(request));
    // Connected, the types the connection was made with count, even if others have been chosen
    // since; otherwise those chosen. The link is filled in above because connected() is asked of
    // this same view.
    const MotorTypes& types = view.connected() ? session.connected_types() : session.types();
    for (int i = 0; i < Session::kChannels; ++i) {
        ChannelView& channel = view.channels[i];
        const ChannelPosition& position = session.position(i);
        channel.state = session.channel_state(i);
        channel.angle = position.angle;
        channel.steps = position.steps;
        channel.type = types[i];
        channel.limits = session.limits(i);
        channel.stop_asked = stop_asked_[i];
    }
    // Left unset when no duration is known. Otherwise it is the start plus the expected seconds,
    // cast to the clock's whole ticks: a move of 2.5 s ends 2.5 s after its start.
    if (const auto& progress = session.move_progress(); progress && progress->expected_seconds) {
        view.channels.at(progress->motor_num).expected_end =
            progress->started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(*progress->expected_seconds));
    }
    view.retry = retry_;
    view.sequence = sequence_view_;
    return view;
}

void SessionHost::refresh() {
    ControllerView view = read_session();
    // Makes it cheap to call refresh() too often: an unchanged view is neither stored nor
    // published. last_ is the session thread's own copy and needs no lock.
    if (view == last_) return;
    last_ = view;
    {
        std::lock_guard lock(mutex_);
        shown_ = view;
    }
    // Called with the mutex released, so that on_view may itself call view(). It runs on the
    // session's thread, and a slow one would hold up the requests.
    if (options_.on_view) options_.on_view(view);
}

void SessionHost::refresh_soon() {
    // Many signals from one update share a single refresh: the first posts it and the rest find
    // the flag set.
    if (refresh_posted_) return;
    refresh_posted_ = true;
    QMetaObject::invokeMethod(
        context_.get(),
        [this] {
            // Cleared before refreshing, so that a change signalled during the refresh posts
            // another one and is not lost.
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

// Gives a copy of the last view stored, from any thread, without waiting for the session's thread
// to work through its queue.
ControllerView SessionHost::view() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void SessionHost::begin_close(std::function<void()> closed) {
    {
        std::lock_guard lock(mutex_);
        // Set at once on the caller's thread: later requests are refused from here on, while those
        // queued earlier still run ahead of the closing step posted below.
        closed_ = true;
    }
    QMetaObject::invokeMethod(
        context_.get(),
        [this, closed = std::move(closed)]() mutable {
            // May be asked several times. A caller that comes while closing is under way joins the
            // list, and one that comes after it is answered straight away.
            if (closed) on_closed_.push_back(std::move(closed));
            if (closing_ == Closing::Done) return closed_now();
            if (closing_ == Closing::UnderWay) return;
            closing_ = Closing::UnderWay;
            // No more attempts to connect.
            wanted_ = false;
            ++retry_generation_;
            retry_.reset();
            refresh();
            // A sequence run stops after the move under way, its log closed
            // as aborted; then the positions are stored.
            runner_->stop_for_closing([this] {
                session_->close([this] {
                    closing_ = Closing::Done;
                    closed_now();
                });
            });
        },
        Qt::QueuedConnection);
}

void SessionHost::closed_now() {
    std::vector<std::function<void()>> waiting;
    // Emptied before the calls are made, so that each callback runs once even if closing is asked
    // for again.
    waiting.swap(on_closed_);
    for (const auto& closed : waiting) closed();
}

// Waits without a bound, unlike request(), since a move under way may take its time. On the
// session's own thread it would never return.
void SessionHost::close() {
    auto done = std::make_shared<Pending>();
    begin_close([done] { done->settle(std::nullopt); });
    std::unique_lock lock(done->mutex);
    done->settled_cv.wait(lock, [&] { return done->settled; });
}

}  // namespace kvtrn5::tango_server
