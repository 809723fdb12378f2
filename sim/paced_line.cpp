#include "paced_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <pty.h>
#elif defined(__APPLE__)
#include <util.h>
#else
#include <libutil.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace kvtrn5::sim {

namespace {

using namespace std::chrono_literals;

// Bulk fault output goes out in pieces of this many bytes (whole noise
// lines), so that it never sits in memory and a stop is seen between pieces.
constexpr std::size_t bulk_piece = NoiseLines::line_size * 4096;
// Chatter goes out in batches at most this often, each at most this long's
// worth of it: a backlog beyond that (the line was busy, the client slow) is
// dropped, as a noise source does not queue up what it could not send.
constexpr auto chatter_tick = 1ms;
constexpr double chatter_batch_seconds = 0.010;
// A not-before time that never holds bytes back: they follow the bytes
// before them on the wire.
constexpr Clock::time_point right_after{};

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_errno("fcntl");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration to_duration(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

PacedLine::PacedLine(int baud, LineHost& host) : host_(host), wire_(baud) {
    int m = -1;
    int s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) < 0) throw_errno("openpty");
    master_.reset(m);
    slave_.reset(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    termios tio{};
    if (::tcgetattr(s, &tio) < 0) throw_errno("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(s, TCSANOW, &tio) < 0) throw_errno("tcsetattr");
    char name[256];
    if (const int err = ::ttyname_r(s, name, sizeof name); err != 0) {
        errno = err;
        throw_errno("ttyname_r");
    }
    path_ = name;
    set_nonblocking(m);

    int p[2];
    if (::pipe(p) < 0) throw_errno("pipe");
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    for (int fd : p) {
        set_nonblocking(fd);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void PacedLine::wake() const {
    const char b = 1;
    // A full pipe already guarantees a wake-up, so a failed write is harmless.
    [[maybe_unused]] auto r = ::write(wake_write_.get(), &b, 1);
}

// --- waiting -------------------------------------------------------------------------

PacedLine::WaitResult PacedLine::wait_io(std::optional<Clock::time_point> deadline, bool want_input, bool want_write) {
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {master_.get(), 0, 0}};
    if (want_input) fds[1].events |= POLLIN;
    if (want_write) fds[1].events |= POLLOUT;
    const nfds_t n = (master_ && fds[1].events != 0) ? 2 : 1;
    int rc;
    if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return WaitResult::Timeout;
#if defined(__linux__)
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        rc = ::ppoll(fds, n, &ts, nullptr);
#else
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        rc = ::poll(fds, n, static_cast<int>(std::min<long long>(ms, 1 << 30)));
#endif
    } else {
        rc = ::poll(fds, n, -1);
    }
    if (rc < 0) return errno == EINTR ? WaitResult::Woken : WaitResult::Abort;
    if (rc == 0) return WaitResult::Timeout;
    if (fds[0].revents & POLLIN) {
        char buf[64];
        while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
        }
        return WaitResult::Woken;
    }
    if (n == 2) {
        if (fds[1].revents & (POLLERR | POLLNVAL)) return WaitResult::Abort;
        if (fds[1].revents & POLLOUT) return WaitResult::Writable;
        if (fds[1].revents & POLLIN) return WaitResult::Readable;
        if (fds[1].revents & POLLHUP) return WaitResult::Abort;
    }
    return WaitResult::Woken;
}

void PacedLine::note_waiting_input() {
    // Left unread so it is taken in order after the exchange in progress;
    // only its arrival time is kept.
    if (!input_waiting_since_) input_waiting_since_ = Clock::now();
    host_.input_waiting();
}

PacedLine::Pause PacedLine::pause_until(std::optional<Clock::time_point> deadline, Activity activity) {
    for (;;) {
        const LineControl ctl = host_.control();
        if (ctl.abort || lost_) return Pause::Stop;
        if (activity == Activity::Listening && input_waiting_since_) return Pause::Input;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return Pause::Reached;
        auto wake_at = deadline;
        // Chatter only where a whole line of it fits in: between replies.
        if (activity != Activity::Busy && !replying_ && at_line_start_) {
            if (const auto due = chatter_due(ctl, now)) {
                if (*due <= now) {
                    if (!send_chatter(ctl.chatter_rate, now)) return Pause::Stop;
                    continue;
                }
                wake_at = wake_at ? std::min(*wake_at, *due) : *due;
            }
        }
        switch (wait_io(wake_at, !input_waiting_since_, false)) {
            case WaitResult::Readable: note_waiting_input(); break;
            case WaitResult::Abort: lost_ = true; return Pause::Stop;
            case WaitResult::Woken: return Pause::Woken;
            default: break;  // the deadline or chatter is due: checked above
        }
    }
}

bool PacedLine::wait_until(Clock::time_point deadline, Activity activity) {
    for (;;) {
        switch (pause_until(deadline, activity)) {
            case Pause::Reached: return true;
            case Pause::Stop: return false;
            default: break;  // woken for something else: the deadline stands
        }
    }
}

void PacedLine::wait_for_wake() { wait_io(std::nullopt, false, false); }

void PacedLine::read_into(CommandParser& parser) {
    char buf[256];
    const ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n > 0) {
        const auto now = Clock::now();
        parser.feed(std::string_view(buf, static_cast<std::size_t>(n)), now, input_waiting_since_.value_or(now));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        lost_ = true;
    }
    input_waiting_since_.reset();
}

// --- sending -------------------------------------------------------------------------

bool PacedLine::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            host_.sent(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            lost_ = true;
            return false;
        }
        // Nobody is draining the port; wait without giving up on stop requests.
        for (bool room = false; !room;) {
            if (host_.control().abort) return false;
            switch (wait_io(std::nullopt, !input_waiting_since_, true)) {
                case WaitResult::Readable: note_waiting_input(); break;
                case WaitResult::Abort: lost_ = true; return false;
                case WaitResult::Writable: room = true; break;
                default: break;
            }
        }
    }
    return true;
}

bool PacedLine::transmit(std::string_view bytes, Clock::time_point not_before, Traffic traffic) {
    if (bytes.empty()) return true;
    if (!wait_until(not_before, Activity::Idle)) return false;
    wire_.begin(not_before, Clock::now());
    if (traffic == Traffic::Reply) host_.record_sent(bytes, wire_.complete_at(0));
    if (traffic != Traffic::Chatter) replying_ = true;
    // Each byte is written once its last bit would be on the wire, so the
    // exchange is over the moment the last byte of END is complete.
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t due = wire_.complete_by(Clock::now(), bytes.size());
        if (due > written) {
            if (!write_all(bytes.substr(written, due - written))) return false;
            written = due;
        } else if (!wait_until(wire_.complete_at(written + 1), Activity::Busy)) {
            return false;
        }
    }
    wire_.end(bytes.size(), Clock::now());
    at_line_start_ = bytes.back() == '\n';
    return true;
}

bool PacedLine::send(std::string_view bytes, Clock::time_point not_before) {
    return transmit(bytes, not_before, Traffic::Reply);
}

template <typename Fill>
bool PacedLine::send_generated(std::size_t total, Clock::time_point not_before, Fill fill) {
    std::string piece;
    for (std::size_t left = total; left > 0;) {
        // Full pieces while more than one piece and two lines remain, so that
        // the last piece has room for a line of its own.
        const std::size_t n = left <= bulk_piece + 2 * NoiseLines::line_size ? left : bulk_piece;
        piece.clear();
        fill(piece, n, n == left);
        if (!transmit(piece, not_before, Traffic::BulkReply)) return false;
        not_before = right_after;
        left -= n;
    }
    return true;
}

bool PacedLine::send_long_line(std::size_t size, Clock::time_point not_before) {
    return send_generated(size, not_before,
                          [](std::string& out, std::size_t n, bool last) { append_long_line_piece(out, n, last); });
}

bool PacedLine::send_noise(std::size_t size, Clock::time_point not_before) {
    return send_generated(size, not_before,
                          [this](std::string& out, std::size_t n, bool) { noise_.append_bytes(out, n); });
}

// --- chatter -------------------------------------------------------------------------

std::optional<Clock::time_point> PacedLine::chatter_due(const LineControl& ctl, Clock::time_point now) {
    if (!(ctl.chatter_rate > 0)) return std::nullopt;
    if (ctl.chatter_arming != chatter_.arming) chatter_ = {ctl.chatter_arming, now, 0, now - chatter_tick};
    const auto next_line = chatter_.mark + to_duration((chatter_.sent + NoiseLines::line_size) / ctl.chatter_rate);
    return std::max(next_line, chatter_.last + chatter_tick);
}

bool PacedLine::send_chatter(double rate, Clock::time_point now) {
    const double owed = rate * seconds(now - chatter_.mark) - chatter_.sent;
    const double carried = wire_.paced() ? std::min(rate, wire_.bytes_per_second()) : rate;
    const double batch_limit = std::clamp(carried * chatter_batch_seconds, static_cast<double>(NoiseLines::line_size),
                                          static_cast<double>(bulk_piece));
    const auto lines = static_cast<std::size_t>(std::min(owed, batch_limit) / NoiseLines::line_size);
    chatter_.last = now;
    if (lines == 0) return true;
    std::string batch;
    noise_.append_lines(batch, lines);
    const double size = static_cast<double>(batch.size());
    if (owed - size > batch_limit) {
        chatter_.mark = now;  // behind: drop the backlog
        chatter_.sent = 0;
    } else {
        chatter_.sent += size;
    }
    return transmit(batch, now, Traffic::Chatter);
}

// --- hanging up ----------------------------------------------------------------------

void PacedLine::let_client_drain() {
    // The last reply went out on the wire before the plug was pulled, so let
    // the client take it first: closing the master discards whatever the
    // slave side still holds. Bounded, for a client that never reads.
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (slave_ && Clock::now() < give_up) {
        // Polling the slave also pushes bytes still in flight into its queue.
        pollfd p{slave_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        if (host_.control().stop) break;
        wait_io(Clock::now() + std::chrono::milliseconds(1), false, false);
    }
}

void PacedLine::close() {
    // As when the USB adapter is pulled: both ends go.
    master_.reset();
    slave_.reset();
}

}  // namespace kvtrn5::sim
