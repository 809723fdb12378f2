/*
 * Plays the controller on the master side of a pseudo-terminal, with one thread, serve(), doing
 * the reading and writing there. The test's calls only change queues and flags under mutex_; those
 * that need the thread at once also put a byte into the wake_ pipe, which ends its poll. What
 * arrives is recorded as a command, matched with an answer and written chunk by chunk through
 * write_paced. changed_ tells waiting callers that a command came or the line was closed.
 */
#include "pty_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace kvtrn5::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

PtyController::PtyController(int baud) : baud_(baud) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // Raw mode turns off echo and line-end translation. Without it the terminal would send the
    // controller's bytes back as commands and alter CR LF.
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
    path_ = name;
    // Non-blocking, so the loops that drain the pipe end when it is empty instead of hanging.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    answerer_ = [](const std::string&) { return reply({}); };
    // Started last, once everything serve() uses is set up.
    thread_ = std::thread([this] { serve(); });
}

PtyController::~PtyController() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    // The descriptors may be closed only after the thread that uses them has ended.
    thread_.join();
    for (int fd : {master_, slave_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

// reply({"100"}) gives one chunk, "100\r\nEND\r\n"; an empty list gives END alone.
PtyController::Answer PtyController::reply(const std::vector<std::string>& tokens, std::chrono::milliseconds at) {
    std::string bytes;
    for (const std::string& token : tokens) bytes += token + "\r\n";
    bytes += "END\r\n";
    return {{at, bytes}};
}

void PtyController::answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

void PtyController::answer_with(Answerer answerer) {
    std::lock_guard lock(mutex_);
    answerer_ = std::move(answerer);
}

void PtyController::send(const std::string& bytes) {
    {
        std::lock_guard lock(mutex_);
        unasked_.push_back(bytes);
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
}

void PtyController::hang_up() {
    {
        std::lock_guard lock(mutex_);
        hang_up_ = true;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    // The controller's thread closes its end; wait until it has.
    std::unique_lock lock(mutex_);
    // Already true if the line was hung up before, so a second call returns at once.
    changed_.wait(lock, [this] { return master_ < 0 || stop_; });
}

std::vector<std::string> PtyController::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

bool PtyController::wait_for_commands(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // Counts all commands since construction, so ones that came before the call count too.
    return changed_.wait_for(lock, bound, [&] { return commands_.size() >= count; });
}

// Sleeps until `when` unless asked to stop or hang up first; false then.
bool PtyController::wait_until(SteadyClock::time_point when) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_ || hang_up_) return false;
        }
        // Rounded up: with 0.4 ms left, rounding down would give 0 and return too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - SteadyClock::now()).count();
        if (left <= 0) return true;
        pollfd wake{wake_[0], POLLIN, 0};
        // A wake-up may also come from send(), so the loop looks at the flags again and then waits
        // for the rest of the time.
        if (::poll(&wake, 1, static_cast<int>(left)) > 0) {
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {
            }
        }
    }
}

void PtyController::write_paced(const std::string& bytes) {
    if (baud_ <= 0) {
        [[maybe_unused]] const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        return;
    }
    // A byte is complete on the far end only once its last bit is on the wire.
    const auto per_byte = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(10.0 / baud_));
    auto due = SteadyClock::now();
    for (const char byte : bytes) {
        // Added to the previous due time and not to the present, so late wake-ups do not add up.
        // At 9600 baud the steps are about 1.04 ms.
        due += per_byte;
        if (!wait_until(due)) return;
        [[maybe_unused]] const ssize_t n = ::write(master_, &byte, 1);
    }
}

void PtyController::serve() {
    for (;;) {
        std::deque<std::string> unasked;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            if (hang_up_) {
                ::close(master_);
                master_ = -1;
                if (slave_ >= 0) ::close(slave_);
                slave_ = -1;
                changed_.notify_all();
                return;
            }
            // Taken out under the lock and written after it, so callers are not blocked while
            // bytes are paced.
            unasked.swap(unasked_);
        }
        for (const std::string& bytes : unasked) write_paced(bytes);

        pollfd ready[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) continue;
        if ((ready[1].revents & POLLIN) != 0) {
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {
            }
        }
        if ((ready[0].revents & POLLIN) == 0) continue;
        char buffer[256];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0) continue;
        // Taken before the answer is chosen, so the time an answerer needs does not shift the
        // chunks.
        const auto arrived = SteadyClock::now();
        const std::string command(buffer, static_cast<std::size_t>(got));
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            // The port under test holds the terminal open from now on.
            if (slave_ >= 0) ::close(slave_);
            slave_ = -1;
            commands_.push_back(command);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            } else {
                // Runs with mutex_ held: an answerer that called back into this controller would
                // deadlock.
                answer = answerer_(command);
            }
            changed_.notify_all();
        }
        for (const Chunk& chunk : answer) {
            // On stop or hang-up the rest of the answer is dropped, and the top of the loop acts
            // on the flag.
            if (!wait_until(arrived + chunk.at)) break;
            write_paced(chunk.bytes);
        }
    }
}

}  // namespace kvtrn5::test
