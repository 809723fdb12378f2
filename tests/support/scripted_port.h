#pragma once
// Test doubles for the controller link: a serial port that plays back a
// script of reads and records what the link writes, and a clock whose sleeps
// cost no real time.
//
// Typical use:
//
//   auto clock = std::make_shared<FakeClock>();
//   auto script = std::make_shared<Script>();
//   add_connect_replies(*script, {.positions = {3148, 0, 0}});
//   Motor motor("/dev/ttyX", 3, {}, scripted_link(script, clock, &out, &err));
//   script->reply({"3148"});              // answer to the next exchange
//   motor.get_pos(0);
//   EXPECT_EQ(script->writes().back(), "b10");
//
// The Script is shared: the test keeps its handle after the port has moved
// into the Motor, and may keep adding reads between calls. Script and
// FakeClock lock internally, so a Motor may run on another thread while the
// test inspects them; hooks run without the lock held.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link_clock.h"
#include "motor_lib.h"
#include "serial_port.h"

namespace kvtrn5::test {

// Time that moves only when something sleeps or a test advances it.
class FakeClock final : public Clock {
public:
    time_point now() const override;
    // Advances virtual time at once and remembers the request.
    void sleep_for(std::chrono::milliseconds duration) override;

    void advance(std::chrono::milliseconds duration);
    std::chrono::milliseconds elapsed() const;
    std::vector<std::chrono::milliseconds> sleeps() const;

private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds elapsed_{0};
    std::vector<std::chrono::milliseconds> sleeps_;
};

// What one read_line() call yields.
struct Read {
    enum class Kind { Data, Timeout, Failure };

    Kind kind = Kind::Timeout;
    std::string bytes;                  // Data: returned as is; Failure: the IoError text
    std::chrono::milliseconds cost{0};  // virtual time the read takes (Data and Failure)
    bool waiting = false;               // comes on its own, without a write (Script::waiting, Script::arriving)

    // A chunk of bytes exactly as one read returns it: usually a whole line
    // "3148\r\n", but a chunk without LF is what a read cut off by the
    // time-out returns. It arrives `cost` after the read begins; a read with
    // a shorter budget finds nothing and leaves it for the next.
    static Read data(std::string bytes, std::chrono::milliseconds cost = std::chrono::milliseconds{0});
    // A read that waits out the whole read time-out and returns nothing.
    static Read timeout();
    // A read that finds the line gone: read_line() throws ConnectionLostError.
    static Read failure(std::string what = "scripted line failure");
};

// Thrown when the link keeps reading long after the script ran dry. It is not
// an IoError on purpose, so a runaway read loop fails a test instead of
// passing as the expected port failure.
class ScriptExhausted : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class Script {
public:
    using Hook = std::function<void(Script&)>;
    // Sees every command written, as a controller does.
    using Answerer = std::function<void(Script&, const std::string& command)>;

    Script();
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // How many silent reads past the end of the script before ScriptExhausted.
    static constexpr int kSilentReadLimit = 10'000;

    // --- building -------------------------------------------------------
    Script& then(Read read);
    // Each chunk is one Data read.
    Script& chunks(const std::vector<std::string>& chunks);
    // A complete controller reply: "<token>\r\n" per token, then "END\r\n".
    Script& reply(const std::vector<std::string>& tokens = {});
    // Chunks already in the line when the port opens, before anything is
    // written: what a controller or an adapter kept from an earlier program.
    // Every other read arrives only once something has been written since the
    // port opened, as a controller answers only what it is sent. Queue them
    // ahead of the rest.
    Script& waiting(const std::vector<std::string>& chunks);
    // Reads that come on their own, like those of waiting(), but each its
    // cost after the read that finds it begins: the rest of what was still on
    // its way when the port opened. A read with a shorter budget leaves it
    // for the next, whether or not something was written meanwhile.
    Script& arriving(const std::vector<Read>& reads);
    Script& timeouts(int count);
    // Once the queued reads are used up, every further read yields `read`
    // (until kSilentReadLimit). Without it the exhausted script reads as a
    // silent line: time-outs.
    Script& then_always(Read read);
    // Runs `hook` whenever `command` is written, after recording the write.
    // A hook may queue reads, or throw to make the write fail.
    Script& on_write(std::string command, Hook hook);
    // Runs `answerer` for every command written that no on_write hook takes.
    Script& answer_with(Answerer answerer);
    // Writing `command` throws ConnectionLostError.
    Script& fail_write(std::string command);
    // The line hangs up now: check_line(), reads and writes fail.
    Script& hang_up();
    // open() throws IoError naming the port.
    Script& fail_open();

    // --- observing ------------------------------------------------------
    std::vector<std::string> writes() const;  // every command written, in order
    std::size_t pending_reads() const;        // queued reads not yet consumed
    int open_count() const;
    int close_count() const;
    bool is_open() const;  // opened and not closed since
    bool is_hung_up() const;
    // Reported hung up by poll() once hang_up() was called, as a real line is.
    int hang_up_descriptor() const { return hang_up_pipe_[0]; }
    std::string open_name() const;
    int open_baud() const;
    std::chrono::milliseconds open_read_timeout() const;

private:
    friend class ScriptedPort;

    void record_open(const std::string& name, int baud, std::chrono::milliseconds read_timeout);
    void record_write(std::string_view bytes);
    void record_close();
    // The next read, or nullopt when the port should time out.
    std::optional<Read> next_read();
    void put_back(Read read);

    mutable std::mutex mutex_;
    std::deque<Read> reads_;
    bool written_since_open_ = false;  // reads not `waiting` arrive only after a write
    std::optional<Read> forever_;
    int reads_past_end_ = 0;
    std::vector<std::pair<std::string, Hook>> hooks_;
    bool fail_open_ = false;
    bool hung_up_ = false;
    Answerer answerer_;
    int hang_up_pipe_[2] = {-1, -1};  // the write end is closed by hang_up()

    std::vector<std::string> writes_;
    int open_count_ = 0;
    int close_count_ = 0;
    bool open_ = false;
    std::string open_name_;
    int open_baud_ = 0;
    std::chrono::milliseconds open_read_timeout_{0};
};

// A SerialPort that plays a Script. Time-outs advance the clock by the read
// time-out given to open(), or the read's budget when that is shorter; Data
// and Failure reads by their cost. A Data read is kept as a real port keeps
// it: at most LineRead::kKeptBytes bytes, the rest counted.
class ScriptedPort final : public SerialPort {
public:
    ScriptedPort(std::shared_ptr<Script> script, std::shared_ptr<FakeClock> clock);

    void open(const std::string& name, const LineSettings& settings) override;
    void write(std::string_view bytes) override;
    LineRead read_line(std::chrono::milliseconds budget) override;
    void check_line() override;
    int descriptor() const noexcept override { return script_->hang_up_descriptor(); }
    void close() noexcept override;

private:
    void check_usable(const char* doing) const;

    std::shared_ptr<Script> script_;
    std::shared_ptr<FakeClock> clock_;
    LineSettings settings_;
};

// The controller's side of a successful construction.
struct ConnectReplies {
    std::vector<std::string> greeting{"KV-TRN5", "v1.0"};  // tokens of the "z00" reply
    std::vector<std::int64_t> positions{0, 0, 0};          // one "b<n>0" reply each, channel 1 first
    int speed = 100;                                       // the "bs0" reply
};

// Queues the replies that construction reads: greeting, one position per
// entry of `replies.positions` (give as many as the Motor has channels), speed.
void add_connect_replies(Script& script, const ConnectReplies& replies = {});

// The commands a successful construction of `channels` channels writes.
std::vector<std::string> connect_commands(int channels = 3);

// A MotorLink wired to a ScriptedPort on `script` and `clock`.
MotorLink scripted_link(std::shared_ptr<Script> script, std::shared_ptr<FakeClock> clock, std::ostream* out,
                        std::ostream* err, MotorTiming timing = {});

}  // namespace kvtrn5::test
