#pragma once
// One open connection to the controller: it opens the serial port, greets the
// controller, turns degrees into steps by each channel's motor type, and keeps
// the last step count and angle of every channel and the last pulse duration.
//
// A Motor belongs to the thread that uses it: construct it, call it and
// destroy it on one thread. It holds no lock; its operations share one port
// and one exchange must end before the next begins.
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link_clock.h"
#include "link_errors.h"
#include "motor_types.h"
#include "serial_port.h"

namespace kvtrn5 {

class LineInterrupt;
class ReplyReader;

struct MotorTiming {
    std::chrono::milliseconds settle_wait{3000};  // quiet time between opening the port and the greeting
    std::chrono::milliseconds read_timeout{500};  // a read's wait for each byte
    // Bound on waiting for "END", except during a move; also on waiting for a
    // reply that came too late for its own exchange.
    std::chrono::milliseconds reply_bound{5000};
};

// One exchange as it went, for a trace of the line.
struct ExchangeRecord {
    std::string command;             // as written; a late reply set aside is "(late reply to b10)"
    std::vector<std::string> lines;  // excerpts of the first reply lines, the closing one included
    std::uint64_t line_count = 0;    // all reply lines read
    std::chrono::milliseconds took{0};
    std::string failure;  // empty when the reply was complete and readable
};

// What a Motor talks through. Anything left empty takes the real thing: the
// POSIX serial port, the system clock, standard output and standard error.
struct MotorLink {
    std::unique_ptr<SerialPort> port;
    std::shared_ptr<Clock> clock;
    MotorTiming timing;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // Triggered from another thread, ends the wait on the line at once
    // (AbandonedError); the connection is lost afterwards.
    std::shared_ptr<LineInterrupt> interrupt;
    // Called after every exchange, on the Motor's thread.
    std::function<void(const ExchangeRecord&)> trace;
};

class Motor {
public:
    static constexpr int kBaud = 9600;
    static constexpr int kMaxChannels = 3;

    // Opens `serial`, waits for the controller to settle, greets it and reads
    // the positions and the pulse duration. Without types every channel is
    // "RBX-ONK". Unknown type names, more than 3 channels or fewer names than
    // channels throw std::invalid_argument before the port is opened.
    explicit Motor(std::string serial = "COM4", int mnum = 3, std::vector<std::string> mtype = {});
    Motor(std::string serial, int mnum, std::vector<std::string> mtype, MotorLink link);
    ~Motor();

    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    // Moves channel `motor_num` (0..2) by `angle` degrees and reads its
    // position back. Throws MoveError when the channel does not then stand
    // where the steps sent should have put it.
    int run(int motor_num, double angle, bool ifprint = false);
    // The steps a move by `angle` degrees sends: truncated toward zero. Throws
    // ValueError for an angle that is not finite, or whose end lies beyond
    // what the controller's 32-bit counters hold, before anything is sent.
    std::int64_t steps_for(int motor_num, double angle) const;
    // The angle of a step count on the channel, degrees.
    double angle_of(int motor_num, std::int64_t steps) const;
    int get_pos(int motor_num, bool ifprint = false);
    // state 1 runs forward, -1 backward, 0 stops and reads the position.
    int run_continue(int motor_num, int state);
    // Moves the channel back by its stored angle.
    void reset(int motor_num, bool ifprint = false);
    int set_speed(int speed, bool ifprint = false);
    int get_speed(bool ifprint = false);
    int save_pos(bool ifprint = false);
    int clear_pos(bool ifprint = false);
    // Writes one command and returns its reply tokens, without the closing
    // "END". Text that is not a command (a letter, a channel character, a
    // decimal argument) is refused with ValueError before anything is written.
    std::vector<std::string> send_cmd(const std::string& cmd);
    // Stores the positions in the EEPROM and closes the port. A failed save
    // leaves the port open, so a later call tries again: it takes the late
    // "END" of the store that went unanswered, if that has come meanwhile, as
    // its answer, and otherwise sends the store again.
    void disconnect();
    // Throws ConnectionLostError when the line has hung up, without any
    // exchange: for watching an idle connection.
    void check_line();
    // The open line's descriptor, for sleeping until it hangs up; -1 when
    // there is none to watch.
    int line_descriptor() const noexcept { return state_ == 1 && !lost_ ? link_.port->descriptor() : -1; }
    // Why replies can no longer be matched to commands, if they cannot.
    const std::optional<std::string>& lost() const { return lost_; }

    int state() const { return state_; }
    int mnum() const { return mnum_; }
    int speed() const { return speed_; }
    const std::array<double, 3>& SPC() const { return spc_; }
    const std::array<std::int64_t, 3>& motor_pos() const { return motor_pos_; }
    const std::array<double, 3>& motor_angle() const { return motor_angle_; }
    const std::array<std::string, 2>& mtype() const { return motor_type_names_link_order(); }
    const std::array<double, 2>& PSClib() const { return steps_per_turn_link_order(); }
    const std::string& serial() const { return serial_; }
    // The interrupt that gives up this connection's waits, if it has one.
    const std::shared_ptr<LineInterrupt>& interrupt() const { return link_.interrupt; }

    // The range of the controller's step counters.
    static constexpr std::int64_t kMinSteps = INT32_MIN;
    static constexpr std::int64_t kMaxSteps = INT32_MAX;

private:
    struct Reply {
        std::vector<std::string> tokens;
        bool cut = false;        // a line came in pieces, broken off by the read time-out
        bool truncated = false;  // a token ran past what a read keeps
    };
    Reply exchange(const std::string& cmd);
    // The exchange with `reply` already holding the lines that came before
    // the command was written.
    Reply exchange(const std::string& cmd, ReplyReader& reply);
    // The reply of a query whose first token is its value.
    Reply exchange_for_value(const std::string& cmd);
    // Reads lines into `reply` until its "END", waiting no longer than the
    // reply bound unless `patient`; false when the bound ran out first.
    bool read_reply(ReplyReader& reply, bool patient);
    bool take_what_has_arrived(ReplyReader& reply);
    // Sets aside the reply an earlier exchange gave up on, or loses the connection.
    void settle_owed_reply();
    // Reads the late reply's lines, joining the pieces of each, until its
    // "END"; past `bound`, only what has already arrived.
    bool read_late_reply(ReplyReader& late, LineRead line, std::chrono::milliseconds bound);
    // Stores the positions before the port closes (disconnect, tear-down).
    void store_before_closing();
    void finish_exchange(const ReplyReader& reply, Clock::time_point start, const std::string& failure);
    void check_setup(const std::vector<std::string>& types) const;
    void open_and_read_state();
    void greet();
    // Sets aside the whole replies waiting before the greeting, the rest of
    // one still arriving awaited briefly, and returns the greeting's reader
    // holding what came after the last of them.
    ReplyReader take_waiting_before(const std::string& greeting);
    void tear_down() noexcept;
    void close_port() noexcept;
    int checked_channel(int motor_num) const;

    std::string serial_;
    MotorLink link_;
    std::optional<std::string> owed_reply_;  // command whose reply the controller still owes
    int owed_ends_ = 0;    // "END"s still owed for it: two when a store unanswered was sent again, unanswered
    int resent_owed_ = 0;  // while a store is sent again: the "END"s the earlier one still owes
    LineRead owed_start_;  // the start of the owed reply's line that was being read when the exchange gave up
    // Why replies can no longer be matched to commands (a reply that never
    // came, an abandoned wait); nothing is sent on the line after that.
    std::optional<std::string> lost_;
    std::ostream& out_;
    std::ostream& err_;

    int state_ = 0;
    int mnum_ = 0;
    int speed_ = 100;                          // pulse duration, controller units (larger is slower)
    std::array<double, 3> spc_{};              // steps per turn of each channel
    std::array<std::int64_t, 3> motor_pos_{};  // steps, as last read
    std::array<double, 3> motor_angle_{};      // degrees
};

}  // namespace kvtrn5
