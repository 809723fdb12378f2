#pragma once

// A stand-in for the KV-TRN5 controller, served on a pseudo-terminal so that
// the real client code can open it by path as it would open the serial port.
//
// On the line: every reply is zero or more data lines and the closing line
// "END\r\n". With Options::baud set, every byte the simulator puts on the line
// (replies, fault output, chatter) is paced at 10 bits a byte on one absolute
// timeline, as a UART sends them.
//
// Step counters hold what the controller's signed 32-bit registers hold,
// ControllerSim::min_steps..max_steps:
//  - a move whose end would lie outside that range is refused without moving:
//    its reply is one data line "ERR move out of range '<command>'" before END,
//    and it is counted in Status::refused_moves;
//  - a continuous run stops counting at the end of the range (the counter
//    saturates) until it is stopped.
//
// EEPROM file (Options::eeprom_file): the constructor refuses a file that
// cannot be read or written (EepromError). A store (e00) writes a temporary
// file beside it and renames it over the file, so a crash never leaves half a
// file. A store that fails at run time anyway (disk full, folder removed) is
// not answered: no END comes, so the client sees the store unconfirmed; the
// stored copy (eeprom()) keeps its previous values and Status::failed_stores
// counts it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtrn5::sim {

// Misbehaviours of real units and cables that the client has to survive.
// Unless said otherwise a fault strikes once, on the next exchange it fits.
// Their names, values and limits for programs and scripts: fault_table.h.
enum class Fault {
    None,                   // clears faults that are armed but have not struck yet, and chatter
    Silent,                 // reads everything, answers nothing, from now on
    NonAsciiByte,           // next reply carries a 0xB0 byte in a data line
    PositionWithoutNumber,  // next position reply is a word, not a number
    NoToken,                // next position or speed reply has no data line
    SplitReplyLine,         // next data line arrives in two parts, FaultParams::split_pause apart
    HangUpAfterCommands,    // the port vanishes after FaultParams::after_commands further commands
    StallInMove,            // next move never ends; the unit falls silent
    GarbageLines,           // next reply with data has lines of line noise around it
    // Timing faults, parameters in FaultParams:
    LateReply,  // next reply held back until `delay` after the command, then sent whole;
                // a move's reply comes at its end if that is later
    SplitEnd,   // next reply's "END\r\n" goes out as "E", then `end_gap` later "ND\r\n";
                // the "E" comes `end_at` after the command, or right after the bytes
                // before it if they end later (a move: at the move's end)
    Chatter,    // unsolicited lines "# noise 01234\r\n" at `chatter_rate` bytes/s while
                // the line is idle (waiting for a command, during a move, before a late
                // reply), never inside a reply; lasts until Fault::None
    LongLine,   // next reply with data carries, before its data, one line of
                // `long_line` bytes ('~') before its CR LF
    FloodMove,  // next move's reply carries `flood_bytes` bytes of "# noise" lines
                // (the last one sized to make the count exact) before its END
};

// Parameters of the faults; each fault reads only its own. Their units and
// limits: fault_table.h.
struct FaultParams {
    int after_commands = 0;                           // HangUpAfterCommands
    std::chrono::milliseconds split_pause{700};       // SplitReplyLine: between the parts
    std::chrono::milliseconds delay{5100};            // LateReply: command to first reply byte
    std::chrono::milliseconds end_at{0};              // SplitEnd: command to "E"
    std::chrono::milliseconds end_gap{30};            // SplitEnd: "E" complete to "ND\r\n"
    double chatter_rate = 1e6;                        // Chatter: bytes/s, at least 1 (the wire caps it
                                                      // when paced)
    std::size_t long_line = std::size_t{4} << 20;     // LongLine: bytes before CR LF, at least 1
    std::size_t flood_bytes = std::size_t{64} << 20;  // FloodMove: at least 2
};

// The EEPROM file cannot be read, holds no valid counts, or cannot be written.
class EepromError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    // Simulated time runs this many times faster than real time (above 0, at
    // most ControllerSim::max_speedup); it scales moves and continuous runs,
    // not the wire (see baud) nor fault pauses.
    double speedup = 1.0;
    // Wire pacing in bits/s at 10 bits per byte; 0 sends at once.
    int baud = 0;
    // Power-up positions come from here and e00 stores to it; empty = none.
    std::string eeprom_file;
    // Every exchange is appended to this file as it happens; empty = none.
    // Bulk fault output (chatter, long line, flood) is counted in
    // Status::bytes_sent but kept out of the transcript.
    std::string transcript_file;
    // How long the line must stay quiet before a command without a following
    // letter counts as complete (real time, not scaled).
    std::chrono::milliseconds command_gap{20};
    // Keeps every command and reply in memory for transcript() and
    // commands(). A simulator that serves for hours (the demo, the program)
    // turns this off so that its memory stays flat; counts are kept either way.
    bool keep_records = true;
};

struct TranscriptEntry {
    enum class Dir { Received, Sent };
    std::chrono::steady_clock::time_point time;  // Sent: when its first byte went on the wire
    Dir dir;
    std::string text;  // raw bytes
};

// A consistent snapshot of the simulator: what every getter reads, and what
// tests wait on when they wait for a combination of facts.
struct Status {
    std::array<long long, 3> steps{};
    std::array<int, 3> running{};       // -1 backward, 0 stopped, +1 forward
    int pulse_duration = 0;             // us
    std::array<long long, 3> eeprom{};  // the counts stored last
    std::size_t commands = 0;           // received, malformed ones included
    std::size_t handled = 0;            // of those, fully dealt with (reply sent or withheld)
    int overlapping_exchanges = 0;
    int malformed_inputs = 0;
    int refused_moves = 0;         // end outside min_steps..max_steps; not in violations()
    int failed_stores = 0;         // e00 not written to the EEPROM file, left unanswered
    std::uint64_t bytes_sent = 0;  // every byte put on the line, fault output included
    bool stalled = false;
    bool hung_up = false;
};

class ServeLoop;

class ControllerSim {
public:
    static constexpr int channel_count = 3;
    // Range of the controller's step counters.
    static constexpr long long min_steps = -2'147'483'648LL;
    static constexpr long long max_steps = 2'147'483'647LL;
    // Largest speed-up (Options::speedup, set_speedup).
    static constexpr double max_speedup = 1e18;

    // Throws std::runtime_error if the pty cannot be set up, EepromError (a
    // std::runtime_error naming the file and the reason) if the EEPROM file
    // cannot be read or written, std::invalid_argument on bad options.
    explicit ControllerSim(Options options = {});
    ~ControllerSim();
    ControllerSim(const ControllerSim&) = delete;
    ControllerSim& operator=(const ControllerSim&) = delete;

    // Path of the pty slave, e.g. "/dev/pts/3", to be opened as the serial port.
    const std::string& port_path() const;

    // Channel index is 0..2 (the wire uses 1..3); std::out_of_range otherwise,
    // and for a count outside min_steps..max_steps.
    long long steps(int index) const;
    void set_steps(int index, long long steps);
    bool running(int index) const;
    int pulse_duration() const;
    std::array<long long, 3> eeprom() const;

    // Changes the rate of simulated time, also in the middle of a move;
    // std::invalid_argument outside (0, max_speedup].
    void set_speedup(double speedup);

    // after_commands is read by HangUpAfterCommands only.
    void inject(Fault fault, int after_commands = 0);
    // std::invalid_argument for a parameter the fault cannot use (negative
    // times, a rate that is not positive, sizes below the minimum).
    void inject(Fault fault, const FaultParams& params);

    std::vector<TranscriptEntry> transcript() const;
    std::vector<std::string> commands() const;
    int overlapping_exchanges() const;
    int malformed_inputs() const;
    int violations() const;
    bool hung_up() const;
    Status status() const;

    bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until pred holds for a snapshot; pred runs without any lock held.
    bool wait_until(const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout) const;

private:
    std::unique_ptr<ServeLoop> loop_;
};

}  // namespace kvtrn5::sim
