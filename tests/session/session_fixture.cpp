/*
 * Runs a Session against a scripted unit. The session's make_motor builds a Motor on a scripted
 * link, and the script passes commands to FakeUnit::answer, which keeps step counts and a pulse
 * duration and replies, stalls or fails as a test has arranged. What the session signals is
 * collected in lists. mutex_ guards the unit's state, since tests arrange and read it while
 * commands are being answered.
 */
#include "session_fixture.h"

#include <QTest>
#include <utility>

namespace kvtrn5::test {

// The script keeps a pointer to this unit, so the unit must stay in place while commands can still
// arrive.
FakeUnit::FakeUnit(Script& script) {
    script.answer_with([this](Script& s, const std::string& command) { answer(s, command); });
}

void FakeUnit::hold_commands(const std::string& letters) {
    std::lock_guard lock(mutex_);
    // Each hold needs a fresh promise, because a promise can be fulfilled only once.
    release_ = std::promise<void>();
    held_ = release_.get_future().share();
    held_letters_ = letters;
}

void FakeUnit::release_moves() {
    std::lock_guard lock(mutex_);
    // Makes a second release harmless: set_value on a fulfilled promise would throw.
    if (held_letters_.empty()) return;
    held_letters_.clear();
    release_.set_value();
}

void FakeUnit::refuse_moves() {
    std::lock_guard lock(mutex_);
    refusing_ = true;
}

void FakeUnit::fail_move(int nth, MoveFault fault) {
    std::lock_guard lock(mutex_);
    // Counted from now: after 4 moves, nth 1 strikes the fifth, and only that one.
    fault_at_ = moves_ + nth;
    fault_ = fault;
}

int FakeUnit::moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
}

long long FakeUnit::steps(int channel) const {
    std::lock_guard lock(mutex_);
    return steps_.at(channel);
}

void FakeUnit::answer(Script& script, const std::string& command) {
    const char letter = command.at(0);
    const int channel = command.at(1) - '1';
    std::shared_future<void> held;
    {
        std::lock_guard lock(mutex_);
        // Only the future is copied under the lock. The wait comes later without it, since
        // release_moves needs the same mutex to end the wait.
        if (held_letters_.find(letter) != std::string::npos) held = held_;
    }
    if (letter == 'a') {
        bool refused = false;
        bool hang_up = false;
        {
            std::lock_guard lock(mutex_);
            const bool faulty = ++moves_ == fault_at_;
            refused = refusing_ || (faulty && fault_ == MoveFault::Refused);
            const bool slipped = faulty && fault_ == MoveFault::Slipped;
            // Set anew by each move, so a garbled reading nobody fetched does not outlast the next
            // move.
            garble_read_back_ = faulty && fault_ == MoveFault::GarbledReadBack;
            hang_up = faulty && fault_ == MoveFault::HungUp;
            const long long sent = std::stoll(command.substr(2));
            // A slipped move falls one step short: 100 counts as 99, -100 as -99. A move that
            // hangs up still counts in full, and steps() shows the change even while the reply is
            // held.
            if (!refused) steps_.at(channel) += slipped ? sent - (sent > 0 ? 1 : -1) : sent;
        }
        if (held.valid()) held.wait();
        if (hang_up) {
            script.hang_up();
        } else if (refused) {
            script.reply({"ERR", "move", "out", "of", "range"});
        } else {
            script.reply();
        }
    } else if (command == "bs0") {
        std::lock_guard lock(mutex_);
        script.reply({std::to_string(pulse_duration_)});
    } else if (letter == 'b') {
        std::lock_guard lock(mutex_);
        // exchange clears the flag, so one reading is garbled and the next gives the true count.
        script.reply({std::exchange(garble_read_back_, false) ? "moving" : std::to_string(steps_.at(channel))});
    } else if (letter == 'd') {
        std::lock_guard lock(mutex_);
        pulse_duration_ = std::stoi(command.substr(2));
        script.reply();
    } else if (letter == 'f') {
        std::lock_guard lock(mutex_);
        steps_.fill(0);
        script.reply();
    } else if (letter == 'z') {
        script.reply({"KV-TRN5", "v1.0"});
    } else {
        if (held.valid()) held.wait();
        script.reply();
    }
}

SessionRig::SessionRig(std::shared_ptr<Settings> settings) {
    SessionOptions options;
    options.settings = std::move(settings);
    options.port_source = [] { return std::vector<std::string>{"/dev/ttyKV0"}; };
    options.make_motor = [this](const std::string& port, const std::vector<std::string>& types, MotorLink link) {
        MotorLink scripted = scripted_link(script, clock, &out, &out);
        // The session's own interrupt and trace are carried over to the scripted link; the rest of
        // the given link is dropped.
        scripted.interrupt = link.interrupt;
        scripted.trace = link.trace;
        scripted.timing.settle_wait = std::chrono::milliseconds{0};
        return std::make_unique<Motor>(port, Session::kChannels, types, std::move(scripted));
    };
    session = std::make_unique<Session>(std::move(options));
    QObject::connect(session.get(), &Session::message, [this](const QString& line) { lines << line; });
    // Kept in the same list as the messages, so their order shows.
    QObject::connect(session.get(), &Session::log_cleared, [this] { lines << "<cleared>"; });
    QObject::connect(session.get(), &Session::buttons_changed,
                     [this](const ButtonArrangement& buttons) { arrangements.push_back(buttons); });
    QObject::connect(session.get(), &Session::channel_state_changed,
                     [this](int motor_num, ChannelState state) { channel_changes.emplace_back(motor_num, state); });
    QObject::connect(session.get(), &Session::link_state_changed,
                     [this](LinkState state) { link_changes.push_back(state); });
}

SessionRig::~SessionRig() {
    // A command still held would keep the close below from finishing.
    unit.release_moves();
    // Closing stores the positions: the unit answers that too.
    bool closed = false;
    session->close([&closed] { closed = true; });
    wait_until([&closed] { return closed; });
    // Destroyed while closed is still in scope, as the callback refers to it.
    session.reset();
}

bool SessionRig::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    // qWaitFor processes events while it waits, so queued signals and callbacks can arrive.
    return QTest::qWaitFor(condition, static_cast<int>(bound.count()));
}

Outcome SessionRig::run(const std::function<void(Completion)>& request) {
    std::optional<Outcome> outcome;
    request([&outcome](const Outcome& o) { outcome = o; });
    // Waits for the operation count to reach zero as well as for the outcome, so the next request
    // starts from an idle session.
    EXPECT_TRUE(wait_until([&] { return outcome.has_value() && session->pending_operations() == 0; }))
        << "the request did not finish";
    return outcome.value_or(Outcome{Outcome::Kind::Failed, "no outcome"});
}

bool SessionRig::connect() {
    const Outcome outcome = run([this](Completion done) { session->serial_connect("/dev/ttyKV0", kAllTs, done); });
    // Discards what connecting wrote and logged, so a test's next call sees only what came after.
    new_writes();
    new_lines();
    return outcome.kind == Outcome::Kind::Done;
}

std::vector<std::string> SessionRig::new_writes() {
    const auto all = script->writes();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(writes_seen_), all.end());
    // Remembers how far the list was read: with 3 of 5 writes seen, the next call returns the last
    // two.
    writes_seen_ = all.size();
    return fresh;
}

QStringList SessionRig::new_lines() {
    const QStringList fresh = lines.mid(lines_seen_);
    lines_seen_ = static_cast<int>(lines.size());
    return fresh;
}

}  // namespace kvtrn5::test
