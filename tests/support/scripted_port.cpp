/*
 * Stands in for a serial port with a queue of prepared reads and a clock that moves only when told
 * to. ScriptedPort keeps little itself: opens, writes and closes are recorded in the Script, reads
 * are taken from it, and their cost is added to the FakeClock. The test shares both objects with
 * the link, so it can add reads during a run and look at the record afterwards. Reads not marked
 * as waiting are held back until something has been written since the last open.
 */
#include "scripted_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "line_interrupt.h"
#include "link_errors.h"

namespace kvtrn5::test {

using std::chrono::milliseconds;

// --- FakeClock ------------------------------------------------------------

Clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return time_point{} + elapsed_;
}

// Returns at once: the time passes only on this clock, and the duration is noted for sleeps().
void FakeClock::sleep_for(milliseconds duration) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    elapsed_ += duration;
}

// Moves time without an entry in sleeps_, so time spent in reads is not mistaken for a sleep.
void FakeClock::advance(milliseconds duration) {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
}

milliseconds FakeClock::elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

std::vector<milliseconds> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

// --- Read -----------------------------------------------------------------

Read Read::data(std::string bytes, milliseconds cost) { return {Kind::Data, std::move(bytes), cost}; }

Read Read::timeout() { return {Kind::Timeout, {}, milliseconds{0}}; }

Read Read::failure(std::string what) { return {Kind::Failure, std::move(what), milliseconds{0}}; }

// --- Script ---------------------------------------------------------------

Script& Script::then(Read read) {
    // The helpers below queue through this method without holding the lock themselves, since
    // mutex_ cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    reads_.push_back(std::move(read));
    return *this;
}

Script& Script::chunks(const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) then(Read::data(chunk));
    return *this;
}

// One read per line, END included: reply({"100"}) queues two.
Script& Script::reply(const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) then(Read::data(token + "\r\n"));
    return then(Read::data("END\r\n"));
}

Script& Script::waiting(const std::vector<std::string>& chunks) {
    for (const std::string& chunk : chunks) arriving({Read::data(chunk)});
    return *this;
}

// Marks copies of the reads as waiting, which lets next_read hand them out before anything is
// written, as for bytes already on the line.
Script& Script::arriving(const std::vector<Read>& reads) {
    for (Read read : reads) {
        read.waiting = true;
        then(std::move(read));
    }
    return *this;
}

Script& Script::timeouts(int count) {
    for (int i = 0; i < count; ++i) then(Read::timeout());
    return *this;
}

// Used only once the queue is empty; a later call replaces the earlier read.
Script& Script::then_always(Read read) {
    std::lock_guard lock(mutex_);
    forever_ = std::move(read);
    return *this;
}

Script::Script() {
    if (::pipe2(hang_up_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("scripted port: no pipe for its hang-up");
}

Script::~Script() {
    for (const int fd : hang_up_pipe_) {
        if (fd >= 0) ::close(fd);
    }
}

Script& Script::answer_with(Answerer answerer) {
    std::lock_guard lock(mutex_);
    answerer_ = std::move(answerer);
    return *this;
}

// The hook runs when a write equals `command` exactly. Several hooks for one command run in the
// order they were added.
Script& Script::on_write(std::string command, Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.emplace_back(std::move(command), std::move(hook));
    return *this;
}

// The write is recorded before the hook throws, so it still shows in writes().
Script& Script::fail_write(std::string command) {
    return on_write(std::move(command), [](Script&) { throw ConnectionLostError("scripted write failure"); });
}

// Closing the write end makes a poll on the read end report a hang-up. Setting it to -1 lets this
// be called again and keeps the destructor from closing it twice.
Script& Script::hang_up() {
    std::lock_guard lock(mutex_);
    hung_up_ = true;
    if (hang_up_pipe_[1] >= 0) {
        ::close(hang_up_pipe_[1]);
        hang_up_pipe_[1] = -1;
    }
    return *this;
}

bool Script::is_hung_up() const {
    std::lock_guard lock(mutex_);
    return hung_up_;
}

Script& Script::fail_open() {
    std::lock_guard lock(mutex_);
    fail_open_ = true;
    return *this;
}

std::vector<std::string> Script::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t Script::pending_reads() const {
    std::lock_guard lock(mutex_);
    return reads_.size();
}

int Script::open_count() const {
    std::lock_guard lock(mutex_);
    return open_count_;
}

int Script::close_count() const {
    std::lock_guard lock(mutex_);
    return close_count_;
}

bool Script::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::string Script::open_name() const {
    std::lock_guard lock(mutex_);
    return open_name_;
}

int Script::open_baud() const {
    std::lock_guard lock(mutex_);
    return open_baud_;
}

milliseconds Script::open_read_timeout() const {
    std::lock_guard lock(mutex_);
    return open_read_timeout_;
}

void Script::record_open(const std::string& name, int baud, milliseconds read_timeout) {
    std::lock_guard lock(mutex_);
    // Counted before the scripted failure is thrown, so a failed open shows in open_count() as
    // well.
    ++open_count_;
    open_name_ = name;
    open_baud_ = baud;
    open_read_timeout_ = read_timeout;
    if (fail_open_) throw IoError("cannot open serial port \"" + name + "\": scripted open failure");
    open_ = true;
    // After a reopen, replies are held back again until the next write.
    written_since_open_ = false;
}

void Script::record_write(std::string_view bytes) {
    std::vector<Hook> due;
    Answerer answerer;
    {
        std::lock_guard lock(mutex_);
        writes_.emplace_back(bytes);
        written_since_open_ = true;
        for (const auto& [command, hook] : hooks_) {
            // Hooks are copied out, so they can run after the lock is released, even if one of
            // them adds another.
            if (command == bytes) due.push_back(hook);
        }
        // The general answerer steps in only when no hook matched the command.
        if (due.empty()) answerer = answerer_;
    }
    // Unlocked: a hook usually queues reads on this very script.
    for (const Hook& hook : due) hook(*this);
    if (answerer) answerer(*this, std::string(bytes));
}

void Script::record_close() {
    std::lock_guard lock(mutex_);
    ++close_count_;
    open_ = false;
}

// Goes back to the front, so the order of the reads is kept.
void Script::put_back(Read read) {
    std::lock_guard lock(mutex_);
    reads_.push_front(std::move(read));
}

// An empty result counts as silence. If "100\r\n" is queued as a plain read and nothing was
// written, it stays in the queue and the caller times out.
std::optional<Read> Script::next_read() {
    std::lock_guard lock(mutex_);
    // Nothing written yet: only what comes on its own is there.
    if (!written_since_open_ && (reads_.empty() || !reads_.front().waiting)) return std::nullopt;
    if (!reads_.empty()) {
        Read read = std::move(reads_.front());
        reads_.pop_front();
        return read;
    }
    // Stops a link that would read forever, as no real time passes to end it. Reads answered by
    // forever_ count too.
    if (++reads_past_end_ > kSilentReadLimit) {
        throw ScriptExhausted("the link kept reading " + std::to_string(kSilentReadLimit) +
                              " times past the end of the script");
    }
    if (forever_) return forever_;
    return std::nullopt;
}

// --- ScriptedPort ---------------------------------------------------------

ScriptedPort::ScriptedPort(std::shared_ptr<Script> script, std::shared_ptr<FakeClock> clock)
    : script_(std::move(script)), clock_(std::move(clock)) {}

void ScriptedPort::open(const std::string& name, const LineSettings& settings) {
    // Kept for read_line, which needs the read timeout and the interrupt.
    settings_ = settings;
    script_->record_open(name, settings.baud, settings.read_timeout);
}

// Looked at before each read, write and check. A closed port is reported ahead of a hang-up.
void ScriptedPort::check_usable(const char* doing) const {
    if (!script_->is_open()) throw ConnectionLostError(std::string("scripted port: ") + doing + " on a closed port");
    if (script_->is_hung_up()) throw ConnectionLostError("scripted port: the line hung up");
}

void ScriptedPort::write(std::string_view bytes) {
    check_usable("write");
    script_->record_write(bytes);
}

LineRead ScriptedPort::read_line(milliseconds budget) {
    check_usable("read");
    // Checked before a read is taken, so an abandoned wait uses up nothing from the script.
    if (settings_.interrupt && settings_.interrupt->triggered()) {
        throw AbandonedError("scripted port: the wait was abandoned");
    }
    const std::optional<Read> read = script_->next_read();
    if (!read || read->kind == Read::Kind::Timeout) {
        // Silence costs the shorter of the two: with a 50 ms timeout and a 20 ms budget, the clock
        // moves 20 ms.
        clock_->advance(std::min(settings_.read_timeout, budget));
        return {};
    }
    // With a cost of 30 ms and a budget of 20 ms, the clock moves 20 ms and the read goes back
    // with its full cost. A cost equal to the budget is delivered.
    if (read->cost > budget) {
        // Not in within the budget: it stays for a later read.
        script_->put_back(*read);
        clock_->advance(budget);
        return {};
    }
    clock_->advance(read->cost);
    // For a failure, the bytes hold the error's message.
    if (read->kind == Read::Kind::Failure) throw ConnectionLostError(read->bytes);
    LineRead line;
    line.add(read->bytes);
    return line;
}

void ScriptedPort::check_line() { check_usable("check"); }

void ScriptedPort::close() noexcept { script_->record_close(); }

// --- conveniences ---------------------------------------------------------

void add_connect_replies(Script& script, const ConnectReplies& replies) {
    // Queued in the order of connect_commands: greeting, one position per channel, then speed. The
    // two must stay in step.
    script.reply(replies.greeting);
    for (std::int64_t position : replies.positions) script.reply({std::to_string(position)});
    script.reply({std::to_string(replies.speed)});
}

// Channels count from 1: for 2 the list is z00, b10, b20, bs0.
std::vector<std::string> connect_commands(int channels) {
    std::vector<std::string> commands{"z00"};
    for (int i = 1; i <= channels; ++i) commands.push_back("b" + std::to_string(i) + "0");
    commands.push_back("bs0");
    return commands;
}

MotorLink scripted_link(std::shared_ptr<Script> script, std::shared_ptr<FakeClock> clock, std::ostream* out,
                        std::ostream* err, MotorTiming timing) {
    MotorLink link;
    // The port gets a copy of the clock pointer before the next line moves it away; the other way
    // round it would get a null one. Port and link thus share one clock.
    link.port = std::make_unique<ScriptedPort>(std::move(script), clock);
    link.clock = std::move(clock);
    link.timing = timing;
    link.out = out;
    link.err = err;
    return link;
}

}  // namespace kvtrn5::test
