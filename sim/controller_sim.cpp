#include "controller_sim.h"

#include "eeprom_file.h"
#include "noise_lines.h"
#include "protocol.h"
#include "unique_fd.h"
#include "wire_schedule.h"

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
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kvtrn5::sim {

namespace {

using namespace std::chrono_literals;

constexpr const char* greeting_name = "KV-TRN5 simulator";
constexpr const char* greeting_version = "v1.0";
constexpr int initial_pulse_duration = 100; // us
// The pulse timer register is 16 bits wide.
constexpr long long max_pulse_duration = 65535; // us
// Waiters re-check time-driven facts (positions of running channels) this often.
constexpr auto status_poll = 5ms;
// Bulk fault output goes out in pieces of this many bytes (whole noise
// lines), so that it never sits in memory and a stop is seen between pieces.
constexpr std::size_t bulk_piece = NoiseLines::line_size * 4096;
// Chatter goes out in batches at most this often, each at most this long's
// worth of it: a backlog beyond that (the line was busy, the client slow) is
// dropped, as a noise source does not queue up what it could not send.
constexpr auto chatter_tick = 1ms;
constexpr double chatter_batch_seconds = 0.010;
// Waits on simulated time wake up at least this often (real s), which also
// keeps their deadlines far from overflowing at tiny speed-ups.
constexpr double longest_wait_seconds = 3600;
// A not-before time that never holds bytes back: they follow the bytes
// before them on the wire.
constexpr Clock::time_point right_after{};

[[noreturn]] void throw_errno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void set_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw_errno("fcntl");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration to_duration(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

long long saturate(long long steps)
{
    return std::clamp(steps, ControllerSim::min_steps, ControllerSim::max_steps);
}

bool valid_channel(char c) { return c >= '1' && c <= '3'; }

enum class Kind { Error, Greeting, Move, Position, Speed, Run, SetPulse, Store, Zero };

// What a token asks the controller to do.
struct Request {
    Kind kind = Kind::Error;
    int index = 0;       // channel index, for channel commands
    long long arg = 0;
    std::string shown;   // the command as an ERR line quotes it
    std::string error;   // the ERR line, for Kind::Error
};

Request classify(const Token& tok)
{
    Request req;
    req.arg = tok.argument;
    req.index = tok.channel - '1';
    req.shown = "'" + escape(tok.text) + "'";
    // An unknown letter is reported as such even when the rest is garbled:
    // that is the more useful clue to whoever reads the client's log.
    if (tok.letter != 0 && std::string_view("abcdefz").find(tok.letter) == std::string_view::npos) {
        req.error = "ERR unknown command " + req.shown;
        return req;
    }
    if (!tok.well_formed) {
        req.error = "ERR " + tok.problem + " " + req.shown;
        return req;
    }
    const long long arg = tok.argument;
    bool known = true;
    bool arg_ok = true;
    switch (tok.letter) {
    case 'z': known = tok.channel == '0'; arg_ok = arg == 0; req.kind = Kind::Greeting; break;
    case 'a': known = valid_channel(tok.channel); req.kind = Kind::Move; break;
    case 'b':
        known = valid_channel(tok.channel) || tok.channel == 's';
        arg_ok = arg == 0;
        req.kind = tok.channel == 's' ? Kind::Speed : Kind::Position;
        break;
    case 'c': known = valid_channel(tok.channel); arg_ok = arg >= -1 && arg <= 1; req.kind = Kind::Run; break;
    case 'd':
        known = tok.channel == '0';
        arg_ok = arg >= 1 && arg <= max_pulse_duration;
        req.kind = Kind::SetPulse;
        break;
    case 'e': known = tok.channel == '0'; arg_ok = arg == 0; req.kind = Kind::Store; break;
    case 'f': known = tok.channel == '0'; arg_ok = arg == 0; req.kind = Kind::Zero; break;
    default: known = false; break;
    }
    if (!known)
        req.error = "ERR unknown command " + req.shown;
    else if (!arg_ok)
        req.error = "ERR bad argument " + req.shown;
    if (!req.error.empty())
        req.kind = Kind::Error;
    return req;
}

// Bounded so that simulated time stays finite for centuries of real time.
void check_speedup(double speedup)
{
    if (!(speedup > 0 && speedup <= ControllerSim::max_speedup))
        throw std::invalid_argument("speedup must be a number above 0 and at most 1e18");
}

void check_param(bool ok, const char* what)
{
    if (!ok)
        throw std::invalid_argument(what);
}

void check_params(Fault fault, const FaultParams& p)
{
    switch (fault) {
    case Fault::HangUpAfterCommands: check_param(p.after_commands >= 0, "command count must not be negative"); break;
    case Fault::SplitReplyLine: check_param(p.split_pause >= 0ms, "split pause must not be negative"); break;
    case Fault::LateReply: check_param(p.delay >= 0ms, "reply delay must not be negative"); break;
    case Fault::SplitEnd:
        check_param(p.end_at >= 0ms && p.end_gap >= 0ms, "END split times must not be negative");
        break;
    case Fault::Chatter:
        check_param(p.chatter_rate >= 1 && std::isfinite(p.chatter_rate), "chatter rate must be at least 1 byte/s");
        break;
    case Fault::LongLine: check_param(p.long_line >= 1, "a long line needs at least 1 byte"); break;
    case Fault::FloodMove: check_param(p.flood_bytes >= 2, "a flood needs at least 2 bytes (one line)"); break;
    default: break;
    }
}

} // namespace

class ControllerSim::Impl {
public:
    explicit Impl(Options options);
    ~Impl();

    // --- shared with other threads, guarded by mu_ --------------------------
    struct Channel {
        long long base = 0;   // steps, when neither moving nor running
        int run_dir = 0;      // -1, 0, +1
        double run_t0 = 0;    // sim s at which base was last brought up to date
        bool moving = false;
        long long move_from = 0;
        long long move_steps = 0;
        double move_t0 = 0;   // sim s
        double move_len = 0;  // sim s
    };

    struct SplitEnd {
        Clock::duration at;
        Clock::duration gap;
    };

    // Faults waiting for the exchange they strike.
    struct ArmedFaults {
        bool non_ascii = false;
        bool position_word = false;
        bool no_token = false;
        bool garbage = false;
        bool stall = false;
        std::optional<Clock::duration> split_line; // pause between the parts
        std::optional<Clock::duration> late;       // command to first reply byte
        std::optional<SplitEnd> split_end;
        std::size_t long_line = 0;                 // bytes; 0 = none
        std::size_t flood = 0;                     // bytes; 0 = none
        double chatter_rate = 0;                   // bytes/s; 0 = none
        unsigned chatter_arming = 0;               // counts injections, to restart its clock
    };

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t generation_ = 0; // bumped on every change waiters may care about

    Options opts_;
    EepromFile eeprom_file_{opts_.eeprom_file};
    std::string port_path_;
    Clock::time_point started_;

    std::array<Channel, 3> channels_{};
    int pulse_ = initial_pulse_duration;
    std::array<long long, 3> eeprom_{};

    Clock::time_point real_base_;
    double sim_base_ = 0; // sim s at real_base_
    double speedup_ = 1.0;

    bool silent_ = false;
    ArmedFaults armed_;
    int hang_countdown_ = -1; // commands left before the port vanishes; -1 = never
    bool stalled_ = false;
    bool hung_up_ = false;
    bool stop_ = false;

    std::vector<TranscriptEntry> transcript_;
    std::vector<std::string> commands_;
    std::size_t received_ = 0;  // commands, kept or not
    std::size_t handled_ = 0;
    int overlaps_ = 0;
    int malformed_ = 0;
    int refused_moves_ = 0;
    int failed_stores_ = 0;
    std::uint64_t bytes_sent_ = 0;
    std::ofstream transcript_out_;

    double sim_now_locked() const
    {
        return sim_base_ + seconds(Clock::now() - real_base_) * speedup_;
    }
    Clock::time_point real_time_of_locked(double sim_t) const
    {
        const double limit = seconds(Clock::now() - real_base_) + longest_wait_seconds;
        const double real_s = (sim_t - sim_base_) / speedup_;
        // Written so that an overflowed (infinite or NaN) time waits the limit.
        return real_base_ + to_duration(real_s < limit ? real_s : limit);
    }
    long long position_locked(const Channel& c, double now) const;
    void settle_run_locked(Channel& c, double now);
    Status status_locked() const;
    void changed_locked() { ++generation_; cv_.notify_all(); }
    void record_locked(TranscriptEntry::Dir dir, std::string text, Clock::time_point when = Clock::now());
    void wake() const;

    // --- used only by the server thread --------------------------------------
    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    CommandParser parser_;
    bool in_exchange_ = false;   // answering a command: input now is an overlap
    bool overlap_noted_ = false; // for the exchange in progress
    bool replying_ = false;      // a reply's first byte has gone out
    bool line_lost_ = false;     // the master side failed: hang up
    std::optional<Clock::time_point> input_waiting_since_; // seen, not yet read
    WireSchedule wire_{opts_.baud};
    bool at_line_start_ = true;  // the last byte sent ended a line
    NoiseLines noise_;
    struct ChatterClock {
        unsigned arming = 0;
        Clock::time_point mark{};   // counting from here ...
        double sent = 0;            // ... this many bytes went out
        Clock::time_point last{};   // last batch
    } chatter_;

    enum class WaitResult { Timeout, Readable, Writable, Woken, Abort };
    // Busy: inside a reply or a line, nothing else may go out. Idle: chatter
    // may fill the wait. Listening: as Idle, and input ends the wait.
    enum class Activity { Busy, Idle, Listening };
    enum class Pause { Reached, Input, Woken, Stop };
    enum class Traffic { Reply, BulkReply, Chatter };

    struct Control {
        bool abort = false;
        double chatter_rate = 0;
        unsigned chatter_arming = 0;
    };
    // An action decided under the lock, carried out after it.
    struct Action {
        std::vector<std::string> data;
        bool moved = false;
        double move_end = 0; // sim s
        bool stall = false;
        std::optional<std::array<long long, 3>> store; // for the EEPROM file
    };
    struct ReplyPlan {
        std::vector<std::string> data;
        std::optional<Clock::duration> split_line;
        std::optional<Clock::duration> late;
        std::optional<SplitEnd> split_end;
        std::size_t long_line = 0;
        std::size_t flood = 0;
    };

    void serve();
    void read_input();
    void hang_up();
    void handle(Token tok);
    void respond(const Token& tok);
    Action act(const Request& req);
    std::optional<Clock::time_point> finish_move(int index, double move_end, bool stall);
    bool store_to_file(const std::array<long long, 3>& values);
    ReplyPlan shape_reply(Kind kind, bool moved, std::vector<std::string> data);
    void send_reply(const ReplyPlan& plan, Clock::time_point ready, Clock::time_point command_end);

    Control control() const;
    WaitResult wait_io(std::optional<Clock::time_point> deadline, bool want_input, bool want_write);
    Pause pause_until(std::optional<Clock::time_point> deadline, Activity activity);
    bool wait_real_until(Clock::time_point deadline, Activity activity);
    bool sleep_sim_until(double sim_t);
    bool write_all(std::string_view bytes);
    bool transmit(std::string_view bytes, Clock::time_point not_before, Traffic traffic);
    bool send(std::string_view bytes, Clock::time_point not_before)
    {
        return transmit(bytes, not_before, Traffic::Reply);
    }
    template <typename Fill>
    bool send_generated(std::size_t total, Clock::time_point not_before, Fill fill);
    std::optional<Clock::time_point> chatter_due(const Control& ctl, Clock::time_point now);
    bool send_chatter(double rate, Clock::time_point now);
    void note_overlap();
    void note_waiting_input();

    std::thread thread_; // last: starts once everything above exists
};

ControllerSim::Impl::Impl(Options options) : opts_(std::move(options))
{
    check_speedup(opts_.speedup);
    if (opts_.baud < 0)
        throw std::invalid_argument("baud must not be negative");
    if (opts_.command_gap <= std::chrono::milliseconds(0))
        throw std::invalid_argument("command gap must be positive");

    if (!opts_.eeprom_file.empty()) {
        eeprom_ = eeprom_file_.load(min_steps, max_steps);
        // Refused now rather than found out at the first store.
        eeprom_file_.check_writable();
    }
    for (int i = 0; i < channel_count; ++i)
        channels_[i].base = eeprom_[i];

    int m = -1;
    int s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) < 0)
        throw_errno("openpty");
    master_.reset(m);
    slave_.reset(s);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    termios tio{};
    if (::tcgetattr(s, &tio) < 0)
        throw_errno("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(s, TCSANOW, &tio) < 0)
        throw_errno("tcsetattr");
    char name[256];
    if (const int err = ::ttyname_r(s, name, sizeof name); err != 0) {
        errno = err;
        throw_errno("ttyname_r");
    }
    port_path_ = name;
    set_nonblocking(m);

    int p[2];
    if (::pipe(p) < 0)
        throw_errno("pipe");
    wake_read_.reset(p[0]);
    wake_write_.reset(p[1]);
    for (int fd : p) {
        set_nonblocking(fd);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }

    if (!opts_.transcript_file.empty()) {
        transcript_out_.open(opts_.transcript_file, std::ios::trunc);
        if (!transcript_out_)
            throw std::runtime_error("cannot write transcript file '" + opts_.transcript_file + "'");
    }

    speedup_ = opts_.speedup;
    started_ = Clock::now();
    real_base_ = started_;
    thread_ = std::thread([this] { serve(); });
}

ControllerSim::Impl::~Impl()
{
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake();
    thread_.join();
}

void ControllerSim::Impl::wake() const
{
    const char b = 1;
    // A full pipe already guarantees a wake-up, so a failed write is harmless.
    [[maybe_unused]] auto r = ::write(wake_write_.get(), &b, 1);
}

long long ControllerSim::Impl::position_locked(const Channel& c, double now) const
{
    // The comparisons are written so that a time that has overflowed to
    // infinity or NaN (absurd speed-ups) counts as long past.
    if (c.moving) {
        const double f = c.move_len > 0 ? (now - c.move_t0) / c.move_len : 1.0;
        const double done = f < 1.0 ? std::max(f, 0.0) : 1.0;
        return saturate(c.move_from + static_cast<long long>(static_cast<double>(c.move_steps) * done));
    }
    if (c.run_dir != 0) {
        const double period = pulse_ * 2e-6; // s per step
        const double made = std::max(0.0, now - c.run_t0) / period;
        // The counter stops at the end of its range, however long the run.
        const long long room = c.run_dir > 0 ? max_steps - c.base : c.base - min_steps;
        const long long n = made < static_cast<double>(room) ? static_cast<long long>(made) : room;
        return c.base + c.run_dir * n;
    }
    return c.base;
}

void ControllerSim::Impl::settle_run_locked(Channel& c, double now)
{
    // Brings base up to date so that a change of rate, direction or count
    // takes effect from this moment without losing steps already made.
    c.base = position_locked(c, now);
    c.run_t0 = now;
}

Status ControllerSim::Impl::status_locked() const
{
    Status s;
    const double now = sim_now_locked();
    for (int i = 0; i < channel_count; ++i) {
        s.steps[i] = position_locked(channels_[i], now);
        s.running[i] = channels_[i].run_dir;
    }
    s.pulse_duration = pulse_;
    s.commands = received_;
    s.handled = handled_;
    s.overlapping_exchanges = overlaps_;
    s.malformed_inputs = malformed_;
    s.refused_moves = refused_moves_;
    s.failed_stores = failed_stores_;
    s.bytes_sent = bytes_sent_;
    s.stalled = stalled_;
    s.hung_up = hung_up_;
    return s;
}

void ControllerSim::Impl::record_locked(TranscriptEntry::Dir dir, std::string text, Clock::time_point now)
{
    if (transcript_out_.is_open()) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f", seconds(now - started_));
        transcript_out_ << stamp << (dir == TranscriptEntry::Dir::Received ? " < " : " > ")
                        << escape(text) << '\n'
                        << std::flush;
    }
    if (opts_.keep_records)
        transcript_.push_back({now, dir, std::move(text)});
    changed_locked();
}

// --- waiting and the line ----------------------------------------------------------

ControllerSim::Impl::Control ControllerSim::Impl::control() const
{
    std::lock_guard lk(mu_);
    return {stop_ || hang_countdown_ == 0, armed_.chatter_rate, armed_.chatter_arming};
}

void ControllerSim::Impl::note_overlap()
{
    if (overlap_noted_)
        return;
    overlap_noted_ = true;
    std::lock_guard lk(mu_);
    ++overlaps_;
    changed_locked();
}

void ControllerSim::Impl::note_waiting_input()
{
    // Left unread so it is taken in order after this exchange; only its
    // arrival time is kept.
    if (!input_waiting_since_)
        input_waiting_since_ = Clock::now();
    if (in_exchange_)
        note_overlap();
}

ControllerSim::Impl::WaitResult
ControllerSim::Impl::wait_io(std::optional<Clock::time_point> deadline, bool want_input, bool want_write)
{
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {master_.get(), 0, 0}};
    if (want_input)
        fds[1].events |= POLLIN;
    if (want_write)
        fds[1].events |= POLLOUT;
    const nfds_t n = (master_ && fds[1].events != 0) ? 2 : 1;
    int rc;
    if (deadline) {
        auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return WaitResult::Timeout;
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
    if (rc < 0)
        return errno == EINTR ? WaitResult::Woken : WaitResult::Abort;
    if (rc == 0)
        return WaitResult::Timeout;
    if (fds[0].revents & POLLIN) {
        char buf[64];
        while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
        }
        return WaitResult::Woken;
    }
    if (n == 2) {
        if (fds[1].revents & (POLLERR | POLLNVAL))
            return WaitResult::Abort;
        if (fds[1].revents & POLLOUT)
            return WaitResult::Writable;
        if (fds[1].revents & POLLIN)
            return WaitResult::Readable;
        if (fds[1].revents & POLLHUP)
            return WaitResult::Abort;
    }
    return WaitResult::Woken;
}

ControllerSim::Impl::Pause
ControllerSim::Impl::pause_until(std::optional<Clock::time_point> deadline, Activity activity)
{
    for (;;) {
        const Control ctl = control();
        if (ctl.abort || line_lost_)
            return Pause::Stop;
        if (activity == Activity::Listening && input_waiting_since_)
            return Pause::Input;
        const auto now = Clock::now();
        if (deadline && now >= *deadline)
            return Pause::Reached;
        auto wake_at = deadline;
        // Chatter only where a whole line of it fits in: between replies.
        if (activity != Activity::Busy && !replying_ && at_line_start_) {
            if (const auto due = chatter_due(ctl, now)) {
                if (*due <= now) {
                    if (!send_chatter(ctl.chatter_rate, now))
                        return Pause::Stop;
                    continue;
                }
                wake_at = wake_at ? std::min(*wake_at, *due) : *due;
            }
        }
        switch (wait_io(wake_at, !input_waiting_since_, false)) {
        case WaitResult::Readable: note_waiting_input(); break;
        case WaitResult::Abort: line_lost_ = true; return Pause::Stop;
        case WaitResult::Woken: return Pause::Woken;
        default: break; // the deadline or chatter is due: checked above
        }
    }
}

bool ControllerSim::Impl::wait_real_until(Clock::time_point deadline, Activity activity)
{
    for (;;) {
        switch (pause_until(deadline, activity)) {
        case Pause::Reached: return true;
        case Pause::Stop: return false;
        default: break; // woken for something else: the deadline stands
        }
    }
}

bool ControllerSim::Impl::sleep_sim_until(double sim_t)
{
    for (;;) {
        Clock::time_point deadline;
        {
            std::lock_guard lk(mu_);
            if (sim_now_locked() >= sim_t)
                return true;
            // Recomputed on every wake-up: the speed-up may have changed.
            deadline = real_time_of_locked(sim_t);
        }
        if (pause_until(deadline, Activity::Idle) == Pause::Stop)
            return false;
    }
}

bool ControllerSim::Impl::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            std::lock_guard lk(mu_);
            bytes_sent_ += static_cast<std::uint64_t>(n);
            changed_locked();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            line_lost_ = true;
            return false;
        }
        // Nobody is draining the port; wait without giving up on stop requests.
        for (bool room = false; !room;) {
            if (control().abort)
                return false;
            switch (wait_io(std::nullopt, !input_waiting_since_, true)) {
            case WaitResult::Readable: note_waiting_input(); break;
            case WaitResult::Abort: line_lost_ = true; return false;
            case WaitResult::Writable: room = true; break;
            default: break;
            }
        }
    }
    return true;
}

bool ControllerSim::Impl::transmit(std::string_view bytes, Clock::time_point not_before, Traffic traffic)
{
    if (bytes.empty())
        return true;
    if (!wait_real_until(not_before, Activity::Idle))
        return false;
    wire_.begin(not_before, Clock::now());
    if (traffic == Traffic::Reply) {
        std::lock_guard lk(mu_);
        record_locked(TranscriptEntry::Dir::Sent, std::string(bytes), wire_.complete_at(0));
    }
    if (traffic != Traffic::Chatter)
        replying_ = true;
    // Each byte is written once its last bit would be on the wire, so the
    // exchange is over the moment the last byte of END is complete.
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::size_t due = wire_.complete_by(Clock::now(), bytes.size());
        if (due > written) {
            if (!write_all(bytes.substr(written, due - written)))
                return false;
            written = due;
        } else if (!wait_real_until(wire_.complete_at(written + 1), Activity::Busy)) {
            return false;
        }
    }
    wire_.end(bytes.size(), Clock::now());
    at_line_start_ = bytes.back() == '\n';
    return true;
}

template <typename Fill>
bool ControllerSim::Impl::send_generated(std::size_t total, Clock::time_point not_before, Fill fill)
{
    std::string piece;
    for (std::size_t left = total; left > 0;) {
        // Full pieces while more than one piece and two lines remain, so that
        // the last piece has room for a line of its own.
        const std::size_t n = left <= bulk_piece + 2 * NoiseLines::line_size ? left : bulk_piece;
        piece.clear();
        fill(piece, n, n == left);
        if (!transmit(piece, not_before, Traffic::BulkReply))
            return false;
        not_before = right_after;
        left -= n;
    }
    return true;
}

std::optional<Clock::time_point> ControllerSim::Impl::chatter_due(const Control& ctl, Clock::time_point now)
{
    if (!(ctl.chatter_rate > 0))
        return std::nullopt;
    if (ctl.chatter_arming != chatter_.arming)
        chatter_ = {ctl.chatter_arming, now, 0, now - chatter_tick};
    const auto next_line =
        chatter_.mark + to_duration((chatter_.sent + NoiseLines::line_size) / ctl.chatter_rate);
    return std::max(next_line, chatter_.last + chatter_tick);
}

bool ControllerSim::Impl::send_chatter(double rate, Clock::time_point now)
{
    const double owed = rate * seconds(now - chatter_.mark) - chatter_.sent;
    const double carried = wire_.paced() ? std::min(rate, wire_.bytes_per_second()) : rate;
    const double batch_limit = std::clamp(carried * chatter_batch_seconds, static_cast<double>(NoiseLines::line_size),
                                          static_cast<double>(bulk_piece));
    const auto lines = static_cast<std::size_t>(std::min(owed, batch_limit) / NoiseLines::line_size);
    chatter_.last = now;
    if (lines == 0)
        return true;
    std::string batch;
    noise_.append_lines(batch, lines);
    const double size = static_cast<double>(batch.size());
    if (owed - size > batch_limit) {
        chatter_.mark = now; // behind: drop the backlog
        chatter_.sent = 0;
    } else {
        chatter_.sent += size;
    }
    return transmit(batch, now, Traffic::Chatter);
}

void ControllerSim::Impl::hang_up()
{
    // The last reply went out on the wire before the plug was pulled, so let
    // the client take it first: closing the master discards whatever the
    // slave side still holds. Bounded, for a client that never reads.
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (slave_ && Clock::now() < give_up) {
        // Polling the slave also pushes bytes still in flight into its queue.
        pollfd p{slave_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        {
            std::lock_guard lk(mu_);
            if (stop_)
                break;
        }
        wait_io(Clock::now() + std::chrono::milliseconds(1), false, false);
    }
    {
        std::lock_guard lk(mu_);
        hung_up_ = true;
        changed_locked();
    }
    // As when the USB adapter is pulled: both ends go, and the client's next
    // read fails.
    master_.reset();
    slave_.reset();
}

// --- commands ------------------------------------------------------------------------

void ControllerSim::Impl::serve()
{
    for (;;) {
        bool hang_now = false;
        bool gone = false;
        {
            std::lock_guard lk(mu_);
            if (stop_)
                return;
            hang_now = hang_countdown_ == 0 && !hung_up_;
            gone = hung_up_;
        }
        if (gone) {
            wait_io(std::nullopt, false, false);
            continue;
        }
        if (hang_now || line_lost_) {
            hang_up();
            continue;
        }
        if (auto tok = parser_.take()) {
            handle(std::move(*tok));
            continue;
        }
        std::optional<Clock::time_point> deadline;
        if (parser_.has_partial()) {
            deadline = parser_.last_byte() + opts_.command_gap;
            if (Clock::now() >= *deadline) {
                parser_.flush();
                continue;
            }
        }
        if (pause_until(deadline, Activity::Listening) == Pause::Input)
            read_input();
    }
}

void ControllerSim::Impl::read_input()
{
    char buf[256];
    const ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n > 0) {
        const auto now = Clock::now();
        parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)), now, input_waiting_since_.value_or(now));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        line_lost_ = true;
    }
    input_waiting_since_.reset();
}

void ControllerSim::Impl::handle(Token tok)
{
    bool answer = false;
    {
        std::lock_guard lk(mu_);
        // Stamped with the arrival, not with when its turn came: a command
        // sent too early shows up before the END it should have waited for.
        record_locked(TranscriptEntry::Dir::Received, tok.text, tok.arrival);
        ++received_;
        if (opts_.keep_records)
            commands_.push_back(tok.text);
        answer = !silent_ && !stalled_;
        changed_locked();
    }
    overlap_noted_ = false;
    in_exchange_ = answer; // a unit that does not answer has nothing to overlap with
    if (answer) {
        // Bytes of a later command already in hand were sent before this
        // reply even began.
        if (parser_.has_pending())
            note_overlap();
        respond(tok);
    }
    in_exchange_ = false;
    replying_ = false;
    std::lock_guard lk(mu_);
    ++handled_;
    if (hang_countdown_ > 0)
        --hang_countdown_;
    changed_locked();
}

void ControllerSim::Impl::respond(const Token& tok)
{
    const Request req = classify(tok);
    Action action = act(req);
    auto ready = Clock::now();
    if (action.moved) {
        const auto end = finish_move(req.index, action.move_end, action.stall);
        if (!end)
            return;
        ready = *end;
    }
    if (action.store && !store_to_file(*action.store))
        return; // a store that was not made is not answered
    send_reply(shape_reply(req.kind, action.moved, std::move(action.data)), ready, tok.last_byte);
}

ControllerSim::Impl::Action ControllerSim::Impl::act(const Request& req)
{
    Action a;
    std::lock_guard lk(mu_);
    const double now = sim_now_locked();
    switch (req.kind) {
    case Kind::Error:
        ++malformed_;
        a.data.push_back(req.error);
        break;
    case Kind::Greeting:
        a.data = {greeting_name, greeting_version};
        break;
    case Kind::Position:
        a.data.push_back(std::to_string(position_locked(channels_[req.index], now)));
        break;
    case Kind::Speed:
        a.data.push_back(std::to_string(pulse_));
        break;
    case Kind::Move: {
        auto& c = channels_[req.index];
        // Neither term can overflow: the position is within 32 bits and the
        // parser takes at most 18 digits.
        const long long to = position_locked(c, now) + req.arg;
        if (to != saturate(to)) {
            ++refused_moves_;
            a.data.push_back("ERR move out of range " + req.shown);
            break;
        }
        settle_run_locked(c, now);
        c.run_dir = 0;
        c.moving = true;
        c.move_from = c.base;
        c.move_steps = req.arg;
        c.move_t0 = now;
        c.move_len = std::abs(static_cast<double>(req.arg)) * pulse_ * 2e-6;
        a.moved = true;
        a.stall = std::exchange(armed_.stall, false);
        // A stalled unit gets half way and then stops dead.
        a.move_end = now + (a.stall ? c.move_len / 2 : c.move_len);
        break;
    }
    case Kind::Run: {
        auto& c = channels_[req.index];
        settle_run_locked(c, now);
        c.run_dir = static_cast<int>(req.arg);
        break;
    }
    case Kind::SetPulse:
        for (auto& c : channels_)
            settle_run_locked(c, now);
        pulse_ = static_cast<int>(req.arg);
        break;
    case Kind::Store: {
        std::array<long long, 3> positions{};
        for (int i = 0; i < channel_count; ++i)
            positions[i] = position_locked(channels_[i], now);
        if (opts_.eeprom_file.empty())
            eeprom_ = positions;
        else
            a.store = positions; // written outside the lock
        break;
    }
    case Kind::Zero:
        for (auto& c : channels_) {
            settle_run_locked(c, now);
            c.base = 0;
        }
        break;
    }
    changed_locked();
    return a;
}

std::optional<Clock::time_point> ControllerSim::Impl::finish_move(int index, double move_end, bool stall)
{
    const bool finished = sleep_sim_until(move_end);
    std::lock_guard lk(mu_);
    auto& c = channels_[index];
    if (finished && stall)
        c.base = saturate(c.move_from + c.move_steps / 2);
    else if (finished)
        c.base = saturate(c.move_from + c.move_steps);
    else
        c.base = position_locked(c, sim_now_locked());
    c.moving = false;
    if (stall && finished)
        stalled_ = true;
    changed_locked();
    if (stall || !finished)
        return std::nullopt;
    // The reply's timeline starts at the move's end, not at our wake-up.
    return std::min(Clock::now(), real_time_of_locked(move_end));
}

bool ControllerSim::Impl::store_to_file(const std::array<long long, 3>& values)
{
    const auto error = eeprom_file_.store(values);
    std::lock_guard lk(mu_);
    if (error)
        ++failed_stores_;
    else
        eeprom_ = values;
    changed_locked();
    return !error;
}

ControllerSim::Impl::ReplyPlan ControllerSim::Impl::shape_reply(Kind kind, bool moved, std::vector<std::string> data)
{
    ReplyPlan plan;
    std::lock_guard lk(mu_);
    auto& f = armed_;
    if (kind == Kind::Position && std::exchange(f.position_word, false))
        data = {"pos?"};
    if ((kind == Kind::Position || kind == Kind::Speed) && std::exchange(f.no_token, false))
        data.clear();
    if (std::exchange(f.non_ascii, false)) {
        if (data.empty())
            data.emplace_back("\xB0");
        else
            data[0].insert(data[0].size() / 2, "\xB0");
    }
    if (!data.empty()) {
        plan.split_line = std::exchange(f.split_line, std::nullopt);
        plan.long_line = std::exchange(f.long_line, 0);
        if (std::exchange(f.garbage, false)) {
            // Noise on a long or badly shielded cable: a burst before the
            // data and a stray line after it.
            data.insert(data.begin(), {"~#\x1f%", "~~", ")(*&^", "noise", "#"});
            data.emplace_back("~");
        }
    }
    if (moved)
        plan.flood = std::exchange(f.flood, 0);
    plan.late = std::exchange(f.late, std::nullopt);
    plan.split_end = std::exchange(f.split_end, std::nullopt);
    plan.data = std::move(data);
    return plan;
}

void ControllerSim::Impl::send_reply(const ReplyPlan& plan, Clock::time_point ready, Clock::time_point command_end)
{
    auto at = ready;
    if (plan.late)
        at = std::max(at, command_end + *plan.late);
    if (plan.long_line > 0) {
        const auto fill = [](std::string& out, std::size_t n, bool last) { append_long_line_piece(out, n, last); };
        if (!send_generated(plan.long_line + 2, at, fill))
            return;
        at = right_after;
    }
    if (plan.flood > 0) {
        const auto fill = [this](std::string& out, std::size_t n, bool) { noise_.append_bytes(out, n); };
        if (!send_generated(plan.flood, at, fill))
            return;
        at = right_after;
    }
    for (std::size_t i = 0; i < plan.data.size(); ++i) {
        const std::string line = plan.data[i] + "\r\n";
        if (i == 0 && plan.split_line) {
            const std::size_t cut = std::max<std::size_t>(1, plan.data[i].size() / 2);
            if (!send(std::string_view(line).substr(0, cut), at)
                || !send(std::string_view(line).substr(cut), wire_.line_free() + *plan.split_line))
                return;
        } else if (!send(line, at)) {
            return;
        }
        at = right_after;
    }
    if (plan.split_end) {
        if (send("E", std::max(at, command_end + plan.split_end->at)))
            send("ND\r\n", wire_.line_free() + plan.split_end->gap);
    } else {
        send("END\r\n", at);
    }
}

// --- public face ---------------------------------------------------------------

ControllerSim::ControllerSim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ControllerSim::~ControllerSim() = default;

const std::string& ControllerSim::port_path() const { return impl_->port_path_; }

namespace {
int checked_index(int index)
{
    if (index < 0 || index >= ControllerSim::channel_count)
        throw std::out_of_range("channel index " + std::to_string(index));
    return index;
}
} // namespace

long long ControllerSim::steps(int index) const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->position_locked(impl_->channels_[checked_index(index)], impl_->sim_now_locked());
}

void ControllerSim::set_steps(int index, long long steps)
{
    if (steps != saturate(steps))
        throw std::out_of_range("step count " + std::to_string(steps) + " is outside the counters' range");
    std::lock_guard lk(impl_->mu_);
    auto& c = impl_->channels_[checked_index(index)];
    const double now = impl_->sim_now_locked();
    impl_->settle_run_locked(c, now);
    if (c.moving) {
        // A move in progress carries on from the new place.
        c.move_from = steps - (impl_->position_locked(c, now) - c.move_from);
    }
    c.base = steps;
    impl_->changed_locked();
}

bool ControllerSim::running(int index) const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->channels_[checked_index(index)].run_dir != 0;
}

int ControllerSim::pulse_duration() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->pulse_;
}

std::array<long long, 3> ControllerSim::eeprom() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->eeprom_;
}

void ControllerSim::set_speedup(double speedup)
{
    check_speedup(speedup);
    {
        std::lock_guard lk(impl_->mu_);
        const auto now = Clock::now();
        impl_->sim_base_ += std::chrono::duration<double>(now - impl_->real_base_).count() * impl_->speedup_;
        impl_->real_base_ = now;
        impl_->speedup_ = speedup;
        impl_->changed_locked();
    }
    impl_->wake();
}

void ControllerSim::inject(Fault fault, int after_commands)
{
    FaultParams params;
    params.after_commands = after_commands;
    inject(fault, params);
}

void ControllerSim::inject(Fault fault, const FaultParams& params)
{
    check_params(fault, params);
    {
        std::lock_guard lk(impl_->mu_);
        auto& s = *impl_;
        auto& f = s.armed_;
        switch (fault) {
        case Fault::None: {
            const unsigned arming = f.chatter_arming + 1; // stops chatter's clock too
            f = {};
            f.chatter_arming = arming;
            s.silent_ = false;
            if (!s.hung_up_)
                s.hang_countdown_ = -1;
            break;
        }
        case Fault::Silent: s.silent_ = true; break;
        case Fault::NonAsciiByte: f.non_ascii = true; break;
        case Fault::PositionWithoutNumber: f.position_word = true; break;
        case Fault::NoToken: f.no_token = true; break;
        case Fault::SplitReplyLine: f.split_line = params.split_pause; break;
        case Fault::StallInMove: f.stall = true; break;
        case Fault::GarbageLines: f.garbage = true; break;
        case Fault::HangUpAfterCommands: s.hang_countdown_ = params.after_commands; break;
        case Fault::LateReply: f.late = params.delay; break;
        case Fault::SplitEnd: f.split_end = Impl::SplitEnd{params.end_at, params.end_gap}; break;
        case Fault::Chatter:
            f.chatter_rate = params.chatter_rate;
            ++f.chatter_arming;
            break;
        case Fault::LongLine: f.long_line = params.long_line; break;
        case Fault::FloodMove: f.flood = params.flood_bytes; break;
        }
        s.changed_locked();
    }
    impl_->wake();
}

std::vector<TranscriptEntry> ControllerSim::transcript() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->transcript_;
}

std::vector<std::string> ControllerSim::commands() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->commands_;
}

int ControllerSim::overlapping_exchanges() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->overlaps_;
}

int ControllerSim::malformed_inputs() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->malformed_;
}

int ControllerSim::violations() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->overlaps_ + impl_->malformed_;
}

bool ControllerSim::hung_up() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->hung_up_;
}

Status ControllerSim::status() const
{
    std::lock_guard lk(impl_->mu_);
    return impl_->status_locked();
}

bool ControllerSim::wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lk(impl_->mu_);
    return impl_->cv_.wait_for(lk, timeout, [&] { return impl_->received_ >= n; });
}

bool ControllerSim::wait_until(const std::function<bool(const Status&)>& pred,
                               std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Status s;
        std::uint64_t gen = 0;
        {
            std::lock_guard lk(impl_->mu_);
            s = impl_->status_locked();
            gen = impl_->generation_;
        }
        if (pred(s))
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        std::unique_lock lk(impl_->mu_);
        impl_->cv_.wait_until(lk, std::min(deadline, now + status_poll),
                              [&] { return impl_->generation_ != gen; });
    }
}

} // namespace kvtrn5::sim
