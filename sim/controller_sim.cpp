#include "controller_sim.h"

#include "protocol.h"
#include "unique_fd.h"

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
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kvtrn5::sim {

namespace {

constexpr const char* greeting_name = "KV-TRN5 simulator";
constexpr const char* greeting_version = "v1.0";
constexpr int initial_pulse_duration = 100; // us
// The pulse timer register is 16 bits wide.
constexpr long long max_pulse_duration = 65535; // us
// Long enough that a client with a 0.5 s line timeout gives up in the middle.
constexpr auto split_line_pause = std::chrono::milliseconds(700);
// Waiters re-check time-driven facts (positions of running channels) this often.
constexpr auto status_poll = std::chrono::milliseconds(5);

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

std::array<long long, 3> load_eeprom(const std::string& path)
{
    std::array<long long, 3> values{};
    if (path.empty())
        return values;
    std::ifstream in(path);
    if (!in)
        return values; // a fresh unit: nothing stored yet
    for (auto& v : values) {
        if (!(in >> v))
            throw std::runtime_error("EEPROM file '" + path + "' does not hold three step counts");
    }
    return values;
}

bool store_eeprom(const std::string& path, const std::array<long long, 3>& values)
{
    // Written aside and renamed so that a crash never leaves half a file that
    // would stop the next start-up.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (long long v : values)
            out << v << '\n';
        out.flush();
        if (!out)
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool valid_channel(char c) { return c >= '1' && c <= '3'; }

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

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t generation_ = 0; // bumped on every change waiters may care about

    Options opts_;
    std::string port_path_;
    Clock::time_point started_;

    std::array<Channel, 3> channels_{};
    int pulse_ = initial_pulse_duration;
    std::array<long long, 3> eeprom_{};

    Clock::time_point real_base_;
    double sim_base_ = 0; // sim s at real_base_
    double speedup_ = 1.0;

    bool silent_ = false;
    bool pending_non_ascii_ = false;
    bool pending_position_word_ = false;
    bool pending_no_token_ = false;
    bool pending_split_ = false;
    bool pending_garbage_ = false;
    bool pending_stall_ = false;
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
    std::ofstream transcript_out_;

    double sim_now_locked() const
    {
        return sim_base_ + std::chrono::duration<double>(Clock::now() - real_base_).count() * speedup_;
    }
    Clock::time_point real_time_of_locked(double sim_t) const
    {
        const double real_s = (sim_t - sim_base_) / speedup_;
        return real_base_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(real_s));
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
    bool overlap_noted_ = false; // for the exchange in progress
    std::optional<Clock::time_point> input_waiting_since_; // seen during a reply, not yet read

    enum class WaitResult { Timeout, Readable, Writable, Woken, Abort };

    void serve();
    void hang_up();
    void handle(Token tok);
    void respond(const Token& tok);
    bool abort_requested();
    WaitResult wait_io(std::optional<Clock::time_point> deadline, bool want_input, bool want_write);
    bool sleep_real(Clock::duration d);
    bool sleep_sim_until(double sim_t);
    bool write_all(std::string_view bytes);
    bool send(std::string_view bytes);
    void note_overlap();
    void note_waiting_input();

    std::thread thread_; // last: starts once everything above exists
};

ControllerSim::Impl::Impl(Options options) : opts_(std::move(options))
{
    if (!(opts_.speedup > 0) || !std::isfinite(opts_.speedup))
        throw std::invalid_argument("speedup must be a positive number");
    if (opts_.baud < 0)
        throw std::invalid_argument("baud must not be negative");
    if (opts_.command_gap <= std::chrono::milliseconds(0))
        throw std::invalid_argument("command gap must be positive");

    eeprom_ = load_eeprom(opts_.eeprom_file);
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
    if (c.moving) {
        const double f = c.move_len > 0 ? std::clamp((now - c.move_t0) / c.move_len, 0.0, 1.0) : 1.0;
        return c.move_from + static_cast<long long>(static_cast<double>(c.move_steps) * f);
    }
    if (c.run_dir != 0) {
        const double period = pulse_ * 2e-6; // s per step
        // Capped so that absurd speed-ups cannot overflow the counter.
        const auto n = static_cast<long long>(std::min(std::max(0.0, now - c.run_t0) / period, 1e18));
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
    s.stalled = stalled_;
    s.hung_up = hung_up_;
    return s;
}

void ControllerSim::Impl::record_locked(TranscriptEntry::Dir dir, std::string text, Clock::time_point now)
{
    if (transcript_out_.is_open()) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f",
                      std::chrono::duration<double>(now - started_).count());
        transcript_out_ << stamp << (dir == TranscriptEntry::Dir::Received ? " < " : " > ")
                        << escape(text) << '\n'
                        << std::flush;
    }
    if (opts_.keep_records)
        transcript_.push_back({now, dir, std::move(text)});
    changed_locked();
}

bool ControllerSim::Impl::abort_requested()
{
    std::lock_guard lk(mu_);
    return stop_ || hang_countdown_ == 0;
}

void ControllerSim::Impl::note_overlap()
{
    overlap_noted_ = true;
    std::lock_guard lk(mu_);
    ++overlaps_;
    changed_locked();
}

void ControllerSim::Impl::note_waiting_input()
{
    // Left unread so it is taken in order after this reply; only its arrival
    // time is kept.
    input_waiting_since_ = Clock::now();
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

bool ControllerSim::Impl::sleep_real(Clock::duration d)
{
    const auto deadline = Clock::now() + d;
    for (;;) {
        if (abort_requested())
            return false;
        switch (wait_io(deadline, !overlap_noted_, false)) {
        case WaitResult::Timeout: return true;
        case WaitResult::Readable: note_waiting_input(); break;
        case WaitResult::Abort: return false;
        default: break;
        }
        if (Clock::now() >= deadline)
            return true;
    }
}

bool ControllerSim::Impl::sleep_sim_until(double sim_t)
{
    for (;;) {
        Clock::time_point deadline;
        {
            std::lock_guard lk(mu_);
            if (stop_ || hang_countdown_ == 0)
                return false;
            if (sim_now_locked() >= sim_t)
                return true;
            // Recomputed on every wake-up: the speed-up may have changed.
            deadline = real_time_of_locked(sim_t);
        }
        switch (wait_io(deadline, !overlap_noted_, false)) {
        case WaitResult::Readable: note_waiting_input(); break;
        case WaitResult::Abort: return false;
        default: break;
        }
    }
}

bool ControllerSim::Impl::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // Nobody is draining the port; wait without giving up on stop requests.
        for (;;) {
            if (abort_requested())
                return false;
            const auto r = wait_io(std::nullopt, !overlap_noted_, true);
            if (r == WaitResult::Readable) {
                note_waiting_input();
                continue;
            }
            if (r == WaitResult::Abort)
                return false;
            break;
        }
    }
    return true;
}

bool ControllerSim::Impl::send(std::string_view bytes)
{
    {
        std::lock_guard lk(mu_);
        record_locked(TranscriptEntry::Dir::Sent, std::string(bytes));
    }
    if (opts_.baud <= 0)
        return write_all(bytes);
    const auto per_byte = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(10.0 / opts_.baud));
    // A byte reaches the far end only once its last bit is on the wire, so the
    // wait comes first; the exchange is then over the moment END is complete.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!sleep_real(per_byte) || !write_all(bytes.substr(i, 1)))
            return false;
    }
    return true;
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

void ControllerSim::Impl::serve()
{
    char buf[256];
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
        if (hang_now) {
            hang_up();
            continue;
        }
        if (gone) {
            wait_io(std::nullopt, false, false);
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
        const auto r = wait_io(deadline, true, false);
        if (r == WaitResult::Readable) {
            const ssize_t n = ::read(master_.get(), buf, sizeof buf);
            if (n > 0) {
                const std::string_view bytes(buf, static_cast<std::size_t>(n));
                const auto now = Clock::now();
                parser_.feed(bytes, now, input_waiting_since_.value_or(now));
                input_waiting_since_.reset();
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                hang_up();
            }
        } else if (r == WaitResult::Abort) {
            hang_up();
        }
    }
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
    if (answer) {
        // Bytes of a later command already in hand were sent before this
        // reply even began.
        if (parser_.has_pending())
            note_overlap();
        respond(tok);
    } else {
        overlap_noted_ = true; // nothing to overlap with
    }
    std::lock_guard lk(mu_);
    ++handled_;
    if (hang_countdown_ > 0)
        --hang_countdown_;
    changed_locked();
}

void ControllerSim::Impl::respond(const Token& tok)
{
    enum class Kind { Error, Greeting, Move, Position, Speed, Run, SetPulse, Store, Zero };
    Kind kind = Kind::Error;
    std::string error;
    const long long arg = tok.argument;
    const int index = tok.channel - '1';

    // An unknown letter is reported as such even when the rest is garbled:
    // that is the more useful clue to whoever reads the client's log.
    if (tok.letter != 0 && std::string_view("abcdefz").find(tok.letter) == std::string_view::npos) {
        error = "ERR unknown command '" + escape(tok.text) + "'";
    } else if (!tok.well_formed) {
        error = "ERR " + tok.problem + " '" + escape(tok.text) + "'";
    } else {
        bool known = true;
        bool arg_ok = true;
        switch (tok.letter) {
        case 'z': known = tok.channel == '0'; arg_ok = arg == 0; kind = Kind::Greeting; break;
        case 'a': known = valid_channel(tok.channel); kind = Kind::Move; break;
        case 'b':
            known = valid_channel(tok.channel) || tok.channel == 's';
            arg_ok = arg == 0;
            kind = tok.channel == 's' ? Kind::Speed : Kind::Position;
            break;
        case 'c': known = valid_channel(tok.channel); arg_ok = arg >= -1 && arg <= 1; kind = Kind::Run; break;
        case 'd':
            known = tok.channel == '0';
            arg_ok = arg >= 1 && arg <= max_pulse_duration;
            kind = Kind::SetPulse;
            break;
        case 'e': known = tok.channel == '0'; arg_ok = arg == 0; kind = Kind::Store; break;
        case 'f': known = tok.channel == '0'; arg_ok = arg == 0; kind = Kind::Zero; break;
        default: known = false; break;
        }
        if (!known)
            error = "ERR unknown command '" + escape(tok.text) + "'";
        else if (!arg_ok)
            error = "ERR bad argument '" + escape(tok.text) + "'";
    }
    if (!error.empty())
        kind = Kind::Error;

    std::vector<std::string> data;
    bool stall = false;
    double move_end = 0;
    {
        std::lock_guard lk(mu_);
        const double now = sim_now_locked();
        switch (kind) {
        case Kind::Error:
            ++malformed_;
            data.push_back(error);
            break;
        case Kind::Greeting:
            data = {greeting_name, greeting_version};
            break;
        case Kind::Position:
            data.push_back(std::to_string(position_locked(channels_[index], now)));
            break;
        case Kind::Speed:
            data.push_back(std::to_string(pulse_));
            break;
        case Kind::Move: {
            auto& c = channels_[index];
            settle_run_locked(c, now);
            c.run_dir = 0;
            c.moving = true;
            c.move_from = c.base;
            c.move_steps = arg;
            c.move_t0 = now;
            c.move_len = std::abs(static_cast<double>(arg)) * pulse_ * 2e-6;
            stall = std::exchange(pending_stall_, false);
            // A stalled unit gets half way and then stops dead.
            move_end = now + (stall ? c.move_len / 2 : c.move_len);
            break;
        }
        case Kind::Run: {
            auto& c = channels_[index];
            settle_run_locked(c, now);
            c.run_dir = static_cast<int>(arg);
            break;
        }
        case Kind::SetPulse:
            for (auto& c : channels_)
                settle_run_locked(c, now);
            pulse_ = static_cast<int>(arg);
            break;
        case Kind::Store:
            for (int i = 0; i < channel_count; ++i)
                eeprom_[i] = position_locked(channels_[i], now);
            if (!opts_.eeprom_file.empty())
                store_eeprom(opts_.eeprom_file, eeprom_);
            break;
        case Kind::Zero:
            for (auto& c : channels_) {
                settle_run_locked(c, now);
                c.base = 0;
            }
            break;
        }
        changed_locked();
    }

    if (kind == Kind::Move) {
        const bool finished = sleep_sim_until(move_end);
        std::lock_guard lk(mu_);
        auto& c = channels_[index];
        if (finished && stall)
            c.base = c.move_from + c.move_steps / 2;
        else if (finished)
            c.base = c.move_from + c.move_steps;
        else
            c.base = position_locked(c, sim_now_locked());
        c.moving = false;
        if (stall && finished)
            stalled_ = true;
        changed_locked();
        if (stall || !finished)
            return;
    }

    bool split = false;
    {
        std::lock_guard lk(mu_);
        if (kind == Kind::Position && std::exchange(pending_position_word_, false))
            data = {"pos?"};
        if ((kind == Kind::Position || kind == Kind::Speed) && std::exchange(pending_no_token_, false))
            data.clear();
        if (std::exchange(pending_non_ascii_, false)) {
            if (data.empty())
                data.emplace_back("\xB0");
            else
                data[0].insert(data[0].size() / 2, "\xB0");
        }
        if (!data.empty())
            split = std::exchange(pending_split_, false);
        if (!data.empty() && std::exchange(pending_garbage_, false)) {
            // Noise on a long or badly shielded cable: a burst before the
            // data and a stray line after it.
            data.insert(data.begin(), {"~#\x1f%", "~~", ")(*&^", "noise", "#"});
            data.emplace_back("~");
        }
    }

    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::string line = data[i] + "\r\n";
        if (split && i == 0) {
            const std::size_t cut = std::max<std::size_t>(1, data[i].size() / 2);
            if (!send(std::string_view(line).substr(0, cut)) || !sleep_real(split_line_pause)
                || !send(std::string_view(line).substr(cut)))
                return;
        } else if (!send(line)) {
            return;
        }
    }
    send("END\r\n");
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
    std::lock_guard lk(impl_->mu_);
    auto& c = impl_->channels_[checked_index(index)];
    const double now = impl_->sim_now_locked();
    impl_->settle_run_locked(c, now);
    c.base = steps;
    if (c.moving) {
        // A move in progress carries on from the new place.
        c.move_from = steps - (impl_->position_locked(c, now) - c.move_from);
    }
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
    if (!(speedup > 0) || !std::isfinite(speedup))
        throw std::invalid_argument("speedup must be a positive number");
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
    {
        std::lock_guard lk(impl_->mu_);
        auto& s = *impl_;
        switch (fault) {
        case Fault::None:
            s.pending_non_ascii_ = s.pending_position_word_ = s.pending_no_token_ = false;
            s.pending_split_ = s.pending_stall_ = s.pending_garbage_ = false;
            s.silent_ = false;
            if (!s.hung_up_)
                s.hang_countdown_ = -1;
            break;
        case Fault::Silent: s.silent_ = true; break;
        case Fault::NonAsciiByte: s.pending_non_ascii_ = true; break;
        case Fault::PositionWithoutNumber: s.pending_position_word_ = true; break;
        case Fault::NoToken: s.pending_no_token_ = true; break;
        case Fault::SplitReplyLine: s.pending_split_ = true; break;
        case Fault::StallInMove: s.pending_stall_ = true; break;
        case Fault::GarbageLines: s.pending_garbage_ = true; break;
        case Fault::HangUpAfterCommands:
            if (after_commands < 0)
                throw std::invalid_argument("command count must not be negative");
            s.hang_countdown_ = after_commands;
            break;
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
