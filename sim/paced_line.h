#pragma once
// The simulator's end of the serial line: a pseudo-terminal whose slave the
// client opens as its port. Every byte put on it (replies, fault output,
// chatter) is paced at the baud rate on one absolute timeline, as a UART
// sends them; chatter fills the idle line between replies. Used by the one
// serving thread only, apart from wake().

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "noise_lines.h"
#include "protocol.h"
#include "unique_fd.h"
#include "wire_schedule.h"

namespace kvtrn5::sim {

// What the line reads from the simulator's shared state, under its lock.
struct LineControl {
    bool stop = false;            // the simulator is going away
    bool abort = false;           // stop, or the port is about to vanish: give up any wait
    double chatter_rate = 0;      // bytes/s; 0 = none
    unsigned chatter_arming = 0;  // changes when chatter is armed afresh
};

// The line's owner, called on the serving thread.
class LineHost {
public:
    virtual LineControl control() = 0;
    // `count` more bytes went on the line.
    virtual void sent(std::size_t count) = 0;
    // A reply's bytes, the first of them complete at `first_byte`.
    virtual void record_sent(std::string_view bytes, Clock::time_point first_byte) = 0;
    // The client sent something that is left unread for now.
    virtual void input_waiting() = 0;

protected:
    ~LineHost() = default;
};

class PacedLine {
public:
    // Busy: inside a reply or a line, nothing else may go out. Idle: chatter
    // may fill the wait. Listening: as Idle, and input ends the wait.
    enum class Activity { Busy, Idle, Listening };
    enum class Pause { Reached, Input, Woken, Stop };

    // baud 0 sends at once. Throws std::system_error if the pseudo-terminal
    // cannot be set up.
    PacedLine(int baud, LineHost& host);

    const std::string& path() const { return path_; }

    // Ends a pause of the serving thread; any thread.
    void wake() const;

    // Waits until `deadline` (none: until woken), for input when Listening.
    Pause pause_until(std::optional<Clock::time_point> deadline, Activity activity);
    // Waits until `deadline` whatever wakes it; false when told to stop.
    bool wait_until(Clock::time_point deadline, Activity activity);
    // Waits until woken, with nothing to read or write (the line is gone).
    void wait_for_wake();

    // Reads what the client sent into the parser.
    void read_into(CommandParser& parser);
    // Whether the client's side of the line failed: it is to be hung up.
    bool lost() const { return lost_; }

    // A reply's bytes, recorded, no earlier than not_before; false when the
    // line failed or the simulator stops.
    bool send(std::string_view bytes, Clock::time_point not_before);
    // Bulk fault output, made as it goes out so it never sits in memory.
    bool send_long_line(std::size_t size, Clock::time_point not_before);
    bool send_noise(std::size_t size, Clock::time_point not_before);
    // When the last byte sent is complete on the wire.
    Clock::time_point line_free() const { return wire_.line_free(); }
    // The reply is over: chatter may go out again.
    void end_reply() { replying_ = false; }

    // Hanging up: first the client takes what is already on its way (for a
    // second at most), then both ends close and its next read fails.
    void let_client_drain();
    void close();

private:
    enum class WaitResult { Timeout, Readable, Writable, Woken, Abort };
    enum class Traffic { Reply, BulkReply, Chatter };

    WaitResult wait_io(std::optional<Clock::time_point> deadline, bool want_input, bool want_write);
    bool write_all(std::string_view bytes);
    bool transmit(std::string_view bytes, Clock::time_point not_before, Traffic traffic);
    template <typename Fill>
    bool send_generated(std::size_t total, Clock::time_point not_before, Fill fill);
    std::optional<Clock::time_point> chatter_due(const LineControl& ctl, Clock::time_point now);
    bool send_chatter(double rate, Clock::time_point now);
    void note_waiting_input();

    LineHost& host_;
    UniqueFd master_;
    UniqueFd slave_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::string path_;
    WireSchedule wire_;
    NoiseLines noise_;
    bool replying_ = false;                                 // a reply's first byte has gone out
    bool lost_ = false;                                     // the master side failed
    bool at_line_start_ = true;                             // the last byte sent ended a line
    std::optional<Clock::time_point> input_waiting_since_;  // seen, not yet read
    struct ChatterClock {
        unsigned arming = 0;
        Clock::time_point mark{};  // counting from here ...
        double sent = 0;           // ... this many bytes went out
        Clock::time_point last{};  // last batch
    } chatter_;
};

}  // namespace kvtrn5::sim
