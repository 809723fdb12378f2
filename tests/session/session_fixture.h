#pragma once
// The session as a view or a server sees it, without a window: a controller
// behind a scripted port that answers as a healthy unit does, the session's
// signals recorded, and requests made and waited for.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "scripted_port.h"
#include "session.h"

QT_BEGIN_NAMESPACE
// Readable failures: Qt's strings as text.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& lines, std::ostream* os) {
    *os << "{ ";
    for (const QString& line : lines) *os << '"' << line.toStdString() << "\" ";
    *os << "}";
}
QT_END_NAMESPACE

namespace kvtrn5::test {

// A healthy controller behind the script: it counts steps, keeps the pulse
// duration, and answers every command as the unit does. Its moves may be
// held until the test lets them end. Runs on the link thread.
class FakeUnit {
public:
    explicit FakeUnit(Script& script);

    // The next moves wait (on the link thread, inside their write) until released.
    void hold_moves() { hold_commands("a"); }
    // The same for the commands of any of these letters ("ae": moves and stores).
    void hold_commands(const std::string& letters);
    void release_moves();
    // From now on the unit refuses every move, as one beyond its counters:
    // "ERR move out of range" before END, and it does not move.
    void refuse_moves();
    // What goes wrong with one move.
    enum class MoveFault {
        Refused,          // refused as above, that move only
        Slipped,          // it ends a step short of where its steps should put it
        GarbledReadBack,  // the position read after it is a word, not a number
        HungUp,           // the line hangs up while it runs
    };
    // The `nth` move from now (1: the next) goes wrong so.
    void fail_move(int nth, MoveFault fault);
    // Moves the unit has made or refused.
    int moves() const;
    long long steps(int channel) const;

private:
    void answer(Script& script, const std::string& command);

    mutable std::mutex mutex_;
    std::array<long long, 3> steps_{};
    int pulse_duration_ = 100;
    std::shared_future<void> held_;
    std::promise<void> release_;
    std::string held_letters_;  // none: nothing is held
    bool refusing_ = false;
    int moves_ = 0;
    int fault_at_ = 0;  // the move that goes wrong; 0: none
    MoveFault fault_ = MoveFault::Refused;
    bool garble_read_back_ = false;
};

// A session of its own on a scripted line, its signals recorded.
class SessionRig {
public:
    // With `settings`, a file of them; by default settings in memory only.
    explicit SessionRig(std::shared_ptr<Settings> settings = nullptr);
    ~SessionRig();
    SessionRig(const SessionRig&) = delete;
    SessionRig& operator=(const SessionRig&) = delete;

    // Runs `request` with a completion and waits until it has run and every
    // request queued meanwhile has finished; the outcome.
    Outcome run(const std::function<void(Completion)>& request);
    // Processes the session's events until `condition` holds; false after `bound`.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::milliseconds{5000});
    bool connect();
    // Commands written since the last call.
    std::vector<std::string> new_writes();
    // Log lines since the last call; "<cleared>" where the log was emptied.
    QStringList new_lines();

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    FakeUnit unit{*script};
    std::ostringstream out;
    std::unique_ptr<Session> session;
    QStringList lines;
    std::vector<ButtonArrangement> arrangements;
    std::vector<std::pair<int, ChannelState>> channel_changes;
    std::vector<LinkState> link_changes;

private:
    std::size_t writes_seen_ = 0;
    int lines_seen_ = 0;
};

constexpr MotorTypes kAllTs{MotorType::TsHlq, MotorType::TsHlq, MotorType::TsHlq};

}  // namespace kvtrn5::test
