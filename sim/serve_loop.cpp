/*
 * One serving thread takes commands off the line and answers them, while other threads read
 * snapshots, change positions or the speed-up, arm faults and wait for progress. A command goes
 * from the parser through handle and respond: act changes the model under the lock, finish_move
 * and store_to_file do the slow part, the fault plan shapes the reply and send_reply puts it on
 * the line. Waiting, storing and sending are done with mu_ released. Code that changes what
 * waiters look at calls changed_locked, and outside calls that affect the serving thread also wake
 * the line.
 */
#include "serve_loop.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "fault_table.h"

namespace kvtrn5::sim {

namespace {

using namespace std::chrono_literals;

constexpr const char* greeting_name = "KV-TRN5 simulator";
constexpr const char* greeting_version = "v1.0";
// Waiters re-check time-driven facts (positions of running channels) this often.
constexpr auto status_poll = 5ms;

// Runs in the initialiser of the first member, so bad options throw before the EEPROM file or the
// line is touched. Baud 0 passes, but a gap of 0 cannot: serve() would flush a partial command on
// the very pass that finds it.
Options checked(Options options) {
    check_speedup(options.speedup);
    if (options.baud < 0) throw std::invalid_argument("baud must not be negative");
    if (options.command_gap <= std::chrono::milliseconds(0))
        throw std::invalid_argument("command gap must be positive");
    return options;
}

// The positions at power-up: from the EEPROM file if there is one, which
// must also take the stores to come (refused now rather than found out at
// the first store).
std::array<long long, 3> power_up(const EepromFile& file) {
    // Without a file the counters start at zero and stores live in eeprom_ alone.
    if (file.path().empty()) return {};
    const auto stored = file.load(ControllerSim::min_steps, ControllerSim::max_steps);
    file.check_writable();
    return stored;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Members are initialised in the order the header declares them, and each initialiser relies on
// that: the file path comes from the checked options, and the model starts from the loaded
// positions.
ServeLoop::ServeLoop(Options options)
    : opts_(checked(std::move(options))),
      eeprom_file_(opts_.eeprom_file),
      eeprom_(power_up(eeprom_file_)),
      model_(eeprom_),
      clock_(Clock::now(), opts_.speedup),
      line_(opts_.baud, *this) {
    // Opened before the thread starts, so a throw here unwinds with no thread running. Destroying
    // a joinable std::thread would terminate the program.
    if (!opts_.transcript_file.empty()) {
        transcript_out_.open(opts_.transcript_file, std::ios::trunc);
        if (!transcript_out_) throw std::runtime_error("cannot write transcript file '" + opts_.transcript_file + "'");
    }
    // Replaces the clock from the initialiser list, so simulated time and the transcript's stamps
    // share one origin. No lock is needed because the serving thread does not exist yet.
    started_ = Clock::now();
    clock_ = SimClock(started_, opts_.speedup);
    thread_ = std::thread([this] { serve(); });
}

// The flag is set before the wake, so a woken thread finds it. Without the wake, a loop sitting in
// wait_for_wake after a hang-up would leave join() blocked.
ServeLoop::~ServeLoop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    line_.wake();
    thread_.join();
}

// --- the shared state --------------------------------------------------------------

Status ServeLoop::status_locked() const {
    Status s;
    // One instant serves all channels, so the positions in a snapshot belong together.
    const double now = clock_.at(Clock::now());
    for (int i = 0; i < ControllerSim::channel_count; ++i) {
        s.steps[i] = model_.position(i, now);
        s.running[i] = model_.run_direction(i);
    }
    s.pulse_duration = model_.pulse_duration();
    s.eeprom = eeprom_;
    s.commands = counts_.received;
    s.handled = counts_.handled;
    s.overlapping_exchanges = counts_.overlaps;
    s.malformed_inputs = counts_.malformed;
    s.refused_moves = counts_.refused_moves;
    s.failed_stores = counts_.failed_stores;
    s.bytes_sent = counts_.bytes_sent;
    s.stalled = plan_.stalled();
    s.hung_up = plan_.hung_up();
    return s;
}

// The counter lets wait_until notice a change made between its snapshot and its wait, when a bare
// notification would be lost.
void ServeLoop::changed_locked() {
    ++generation_;
    cv_.notify_all();
}

// A command that arrived 1.5 s after started_ is written as "1.500000 < " and its escaped text.
// Each entry is flushed, so the file can be followed while the simulator runs.
void ServeLoop::record_locked(TranscriptEntry::Dir dir, std::string text, Clock::time_point when) {
    if (transcript_out_.is_open()) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f", seconds(when - started_));
        transcript_out_ << stamp << (dir == TranscriptEntry::Dir::Received ? " < " : " > ") << escape(text) << '\n'
                        << std::flush;
    }
    // Moves the text away, so the line for the file has to be written first.
    if (opts_.keep_records) transcript_.push_back({when, dir, std::move(text)});
    changed_locked();
}

Status ServeLoop::status() const {
    std::lock_guard lk(mu_);
    return status_locked();
}

std::vector<TranscriptEntry> ServeLoop::transcript() const {
    std::lock_guard lk(mu_);
    return transcript_;
}

std::vector<std::string> ServeLoop::commands() const {
    std::lock_guard lk(mu_);
    return commands_;
}

// Changes the live counter only; eeprom_ keeps its values until the next store.
void ServeLoop::set_steps(int index, long long steps) {
    std::lock_guard lk(mu_);
    model_.set_position(index, steps, clock_.at(Clock::now()));
    changed_locked();
}

void ServeLoop::set_speedup(double speedup) {
    check_speedup(speedup);
    {
        std::lock_guard lk(mu_);
        clock_.set_speedup(speedup, Clock::now());
        changed_locked();
    }
    line_.wake();  // a move under way ends at another real time now
}

void ServeLoop::inject(Fault fault, const FaultParams& params) {
    check_fault_params(fault, params);
    {
        std::lock_guard lk(mu_);
        plan_.arm(fault, params);
        changed_locked();
    }
    // A fault can matter without any command arriving: serve() tests for a due hang-up and
    // control() passes chatter settings to the line, so a waiting loop must look again.
    line_.wake();
}

// Counts from the start of the simulator, not from this call, and returns at once if n is already
// reached. A command counts on receipt, so its reply may still be outstanding.
bool ServeLoop::wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return counts_.received >= n; });
}

bool ServeLoop::wait_until(const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Status s;
        std::uint64_t gen = 0;
        {
            std::lock_guard lk(mu_);
            s = status_locked();
            gen = generation_;
        }
        // Called on a copy with mu_ released, so the predicate may itself call status(). It is
        // tested at least once, even with a zero timeout.
        if (pred(s)) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::unique_lock lk(mu_);
        // Returns at once if something changed since the snapshot. With 12 ms left and no change,
        // the waits last about 5, 5 and 2 ms, with pred tested after each.
        cv_.wait_until(lk, std::min(deadline, now + status_poll), [&] { return generation_ != gen; });
    }
}

// --- the line's view of it -----------------------------------------------------------

LineControl ServeLoop::control() {
    std::lock_guard lk(mu_);
    return {stop_, stop_ || plan_.hang_up_due(), plan_.chatter_rate(), plan_.chatter_arming()};
}

void ServeLoop::sent(std::size_t count) {
    std::lock_guard lk(mu_);
    counts_.bytes_sent += count;
    changed_locked();
}

void ServeLoop::record_sent(std::string_view bytes, Clock::time_point first_byte) {
    std::lock_guard lk(mu_);
    record_locked(TranscriptEntry::Dir::Sent, std::string(bytes), first_byte);
}

void ServeLoop::input_waiting() {
    if (in_exchange_) note_overlap();
}

// Counts at most one overlap per exchange: three commands arriving during one reply add 1. The
// caller must not hold mu_, which is not recursive.
void ServeLoop::note_overlap() {
    if (overlap_noted_) return;
    overlap_noted_ = true;
    std::lock_guard lk(mu_);
    ++counts_.overlaps;
    changed_locked();
}

// --- serving -------------------------------------------------------------------------

void ServeLoop::serve() {
    // Each pass does one thing and starts over, so a stop or a due hang-up is seen between two
    // commands even if more are already buffered.
    for (;;) {
        bool hang_now = false;
        bool gone = false;
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
            gone = plan_.hung_up();
            hang_now = plan_.hang_up_due() && !gone;
        }
        if (gone) {
            line_.wait_for_wake();
            continue;
        }
        if (hang_now || line_.lost()) {
            hang_up();
            continue;
        }
        if (auto tok = parser_.take()) {
            handle(std::move(*tok));
            continue;
        }
        std::optional<Clock::time_point> deadline;
        if (parser_.has_partial()) {
            // The gap runs from the last byte: with a gap of 50 ms and a last byte at 100 ms, the
            // partial is flushed at 150 ms unless more input moves the deadline.
            deadline = parser_.last_byte() + opts_.command_gap;
            if (Clock::now() >= *deadline) {
                parser_.flush();
                continue;
            }
        }
        if (line_.pause_until(deadline, PacedLine::Activity::Listening) == PacedLine::Pause::Input)
            line_.read_into(parser_);
    }
}

void ServeLoop::hang_up() {
    line_.let_client_drain();
    {
        std::lock_guard lk(mu_);
        // Noted before the line closes, so whoever finds the port gone already sees hung_up in the
        // status.
        plan_.note_hung_up();
        changed_locked();
    }
    line_.close();
}

void ServeLoop::handle(Token tok) {
    bool answer = false;
    {
        std::lock_guard lk(mu_);
        // Stamped with the arrival, not with when its turn came: a command
        // sent too early shows up before the END it should have waited for.
        record_locked(TranscriptEntry::Dir::Received, tok.text, tok.arrival);
        ++counts_.received;
        if (opts_.keep_records) commands_.push_back(tok.text);
        // Without an answer the command is still recorded and counted, but act() is not run, so it
        // leaves the model alone.
        answer = plan_.answers();
        changed_locked();
    }
    overlap_noted_ = false;
    in_exchange_ = answer;  // a unit that does not answer has nothing to overlap with
    if (answer) {
        // Bytes of a later command already in hand were sent before this
        // reply even began.
        if (parser_.has_pending()) note_overlap();
        respond(tok);
    }
    in_exchange_ = false;
    line_.end_reply();
    // Counted only after the reply was sent or given up, unlike received. Waiting on handled
    // therefore also waits for the reply.
    std::lock_guard lk(mu_);
    ++counts_.handled;
    plan_.count_command();
    changed_locked();
}

void ServeLoop::respond(const Token& tok) {
    const Request req = classify(tok);
    Action action = act(req);
    auto ready = Clock::now();
    if (action.move_end) {
        const auto end = finish_move(req.index, *action.move_end, action.stall);
        // A stalled or interrupted move gets no reply at all.
        if (!end) return;
        ready = *end;
    }
    if (action.store && !store_to_file(*action.store)) return;  // a store that was not made is not answered
    std::vector<ReplyPiece> pieces;
    {
        std::lock_guard lk(mu_);
        pieces = plan_.shape(req.kind, action.move_end.has_value(), std::move(action.data), ready, tok.last_byte);
    }
    // Must run without mu_: the line reports back through sent() and record_sent(), which lock it.
    send_reply(pieces);
}

ServeLoop::Action ServeLoop::act(const Request& req) {
    Action a;
    std::lock_guard lk(mu_);
    const double now = clock_.at(Clock::now());
    switch (req.kind) {
        case Kind::Error:
            ++counts_.malformed;
            a.data.push_back(req.error);
            break;
        case Kind::Greeting: a.data = {greeting_name, greeting_version}; break;
        case Kind::Position: a.data.push_back(std::to_string(model_.position(req.index, now))); break;
        case Kind::Speed: a.data.push_back(std::to_string(model_.pulse_duration())); break;
        case Kind::Move:
            // The stall is used up only by a move the model accepts. A refused move leaves it
            // armed for a later one.
            a.stall = plan_.stall_armed();
            a.move_end = model_.start_move(req.index, req.arg, now, a.stall);
            if (!a.move_end) {
                ++counts_.refused_moves;
                a.data.push_back("ERR move out of range " + req.shown);
                a.stall = false;
            } else if (a.stall) {
                plan_.stall_struck();
            }
            break;
        case Kind::Run: model_.run(req.index, static_cast<int>(req.arg), now); break;
        case Kind::SetPulse: model_.set_pulse_duration(static_cast<int>(req.arg), now); break;
        case Kind::Store:
            // With a file, eeprom_ is left alone here and follows only once the file store has
            // succeeded.
            if (eeprom_file_.path().empty())
                eeprom_ = model_.positions(now);
            else
                a.store = model_.positions(now);  // written outside the lock
            break;
        case Kind::Zero: model_.zero(now); break;
    }
    changed_locked();
    return a;
}

std::optional<Clock::time_point> ServeLoop::finish_move(int index, double move_end, bool stall) {
    const bool finished = sleep_sim_until(move_end);
    std::lock_guard lk(mu_);
    if (finished)
        model_.finish_move(index);
    else
        model_.abandon_move(index, clock_.at(Clock::now()));
    if (stall && finished) plan_.note_stalled();
    changed_locked();
    if (stall || !finished) return std::nullopt;
    // The reply's timeline starts at the move's end, not at our wake-up.
    const auto now = Clock::now();
    // Woken 3 ms late, this yields a time 3 ms ago. The min keeps a converted time that lands
    // after now from delaying the reply.
    return std::min(now, clock_.real_time_of(move_end, now));
}

// Wakes and input merely lead to another check. With 6 simulated seconds left, a change of
// speed-up from 1 to 3 cuts the remaining wait to 2 real seconds.
bool ServeLoop::sleep_sim_until(double sim_s) {
    for (;;) {
        Clock::time_point deadline;
        {
            std::lock_guard lk(mu_);
            const auto now = Clock::now();
            if (clock_.at(now) >= sim_s) return true;
            // Recomputed on every wake-up: the speed-up may have changed.
            deadline = clock_.real_time_of(sim_s, now);
        }
        if (line_.pause_until(deadline, PacedLine::Activity::Idle) == PacedLine::Pause::Stop) return false;
    }
}

bool ServeLoop::store_to_file(const std::array<long long, 3>& values) {
    // Done before locking, so a slow disk does not hold up status() and the other callers.
    const auto error = eeprom_file_.store(values);
    std::lock_guard lk(mu_);
    if (error)
        ++counts_.failed_stores;
    else
        eeprom_ = values;
    changed_locked();
    return !error;
}

void ServeLoop::send_reply(const std::vector<ReplyPiece>& pieces) {
    for (const ReplyPiece& piece : pieces) {
        // Worked out per piece because line_free() depends on the pieces sent before: if the line
        // falls free at 100 ms, an offset of 20 ms means 120 ms.
        const auto not_before = piece.after_line_free ? line_.line_free() + *piece.after_line_free : piece.not_before;
        bool ok = false;
        switch (piece.fill) {
            case ReplyPiece::Fill::Text: ok = line_.send(piece.text, not_before); break;
            case ReplyPiece::Fill::LongLine: ok = line_.send_long_line(piece.size, not_before); break;
            case ReplyPiece::Fill::Noise: ok = line_.send_noise(piece.size, not_before); break;
        }
        if (!ok) return;  // the line is gone or the simulator stops
    }
}

}  // namespace kvtrn5::sim
