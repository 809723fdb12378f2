#pragma once

// A stand-in for the KV-TRN5 controller, served on a pseudo-terminal so that
// the real client code can open it by path as it would open the serial port.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvtrn5::sim {

// Misbehaviours of real units and cables that the client has to survive.
enum class Fault {
    None,                  // clears faults that are armed but have not struck yet
    Silent,                // reads everything, answers nothing, from now on
    NonAsciiByte,          // next reply carries a 0xB0 byte in a data line
    PositionWithoutNumber, // next position reply is a word, not a number
    NoToken,               // next position or speed reply has no data line
    SplitReplyLine,        // next data line arrives in two parts, 700 ms apart
    HangUpAfterCommands,   // the port vanishes after a number of further commands
    StallInMove,           // next move never ends; the unit falls silent
    GarbageLines,          // next reply with data has lines of line noise around it
};

struct Options {
    // Simulated time runs this many times faster than real time; it scales
    // moves and continuous runs, not the wire (see baud) nor the split-line pause.
    double speedup = 1.0;
    // Wire pacing in bits/s at 10 bits per byte; 0 sends replies at once.
    int baud = 0;
    // Power-up positions come from here and e00 stores to it; empty = none.
    std::string eeprom_file;
    // Every exchange is appended to this file as it happens; empty = none.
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
    std::chrono::steady_clock::time_point time;
    Dir dir;
    std::string text; // raw bytes
};

// A consistent snapshot, for tests that wait on a combination of facts.
struct Status {
    std::array<long long, 3> steps{};
    std::array<int, 3> running{}; // -1 backward, 0 stopped, +1 forward
    int pulse_duration = 0;       // us
    std::size_t commands = 0;     // received, malformed ones included
    std::size_t handled = 0;      // of those, fully dealt with (reply sent or withheld)
    int overlapping_exchanges = 0;
    int malformed_inputs = 0;
    bool stalled = false;
    bool hung_up = false;
};

class ControllerSim {
public:
    static constexpr int channel_count = 3;

    // Throws std::runtime_error if the pty cannot be set up or the EEPROM
    // file exists but cannot be read.
    explicit ControllerSim(Options options = {});
    ~ControllerSim();
    ControllerSim(const ControllerSim&) = delete;
    ControllerSim& operator=(const ControllerSim&) = delete;

    // Path of the pty slave, e.g. "/dev/pts/3", to be opened as the serial port.
    const std::string& port_path() const;

    // Channel index is 0..2 (the wire uses 1..3); std::out_of_range otherwise.
    long long steps(int index) const;
    void set_steps(int index, long long steps);
    bool running(int index) const;
    int pulse_duration() const;
    std::array<long long, 3> eeprom() const;

    // Changes the rate of simulated time, also in the middle of a move.
    void set_speedup(double speedup);

    void inject(Fault fault, int after_commands = 0);

    std::vector<TranscriptEntry> transcript() const;
    std::vector<std::string> commands() const;
    int overlapping_exchanges() const;
    int malformed_inputs() const;
    int violations() const;
    bool hung_up() const;
    Status status() const;

    bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const;
    // Waits until pred holds for a snapshot; pred runs without any lock held.
    bool wait_until(const std::function<bool(const Status&)>& pred,
                    std::chrono::milliseconds timeout) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kvtrn5::sim
