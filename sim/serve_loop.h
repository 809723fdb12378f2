#pragma once
// The simulator's serving thread and the state it shares with the rest of
// the program. It reads commands off the paced line, asks the motion model
// what they do, lets the fault plan shape the reply and sends it; the
// model, the plan and the counts are shared under one lock, the line and
// the parser belong to the serving thread alone.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller_sim.h"
#include "eeprom_file.h"
#include "fault_plan.h"
#include "motion_model.h"
#include "paced_line.h"
#include "protocol.h"

namespace kvtrn5::sim {

class ServeLoop final : private LineHost {
public:
    // Throws as ControllerSim's constructor does.
    explicit ServeLoop(Options options);
    ~ServeLoop();
    ServeLoop(const ServeLoop&) = delete;
    ServeLoop& operator=(const ServeLoop&) = delete;

    const std::string& port_path() const { return line_.path(); }

    // --- any thread ----------------------------------------------------------
    Status status() const;
    std::vector<TranscriptEntry> transcript() const;
    std::vector<std::string> commands() const;
    void set_steps(int index, long long steps);
    void set_speedup(double speedup);
    void inject(Fault fault, const FaultParams& params);
    bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_until(const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout) const;

private:
    // What a command does, decided under the lock and carried out after it.
    struct Action {
        std::vector<std::string> data;
        std::optional<double> move_end;                 // simulated s, for a move under way
        bool stall = false;                             // the move stops dead at move_end
        std::optional<std::array<long long, 3>> store;  // for the EEPROM file
    };
    struct Counts {
        std::size_t received = 0;  // commands, kept or not
        std::size_t handled = 0;
        int overlaps = 0;
        int malformed = 0;
        int refused_moves = 0;
        int failed_stores = 0;
        std::uint64_t bytes_sent = 0;
    };

    // --- the line's view of the shared state (serving thread) ---------------
    LineControl control() override;
    void sent(std::size_t count) override;
    void record_sent(std::string_view bytes, Clock::time_point first_byte) override;
    void input_waiting() override;

    // --- serving thread ------------------------------------------------------
    void serve();
    void handle(Token tok);
    void respond(const Token& tok);
    Action act(const Request& req);
    std::optional<Clock::time_point> finish_move(int index, double move_end, bool stall);
    bool store_to_file(const std::array<long long, 3>& values);
    void send_reply(const std::vector<ReplyPiece>& pieces);
    bool sleep_sim_until(double sim_s);
    void hang_up();
    void note_overlap();

    // --- with mu_ held -------------------------------------------------------
    Status status_locked() const;
    void changed_locked();
    void record_locked(TranscriptEntry::Dir dir, std::string text, Clock::time_point when);

    const Options opts_;
    const EepromFile eeprom_file_;
    Clock::time_point started_;
    std::ofstream transcript_out_;  // written with mu_ held

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    // --- guarded by mu_ -------------------------------------------------------
    std::uint64_t generation_ = 0;  // bumped on every change waiters may care about
    std::array<long long, 3> eeprom_{};
    MotionModel model_;
    SimClock clock_;
    FaultPlan plan_;
    Counts counts_;
    std::vector<TranscriptEntry> transcript_;
    std::vector<std::string> commands_;
    bool stop_ = false;

    // --- serving thread only ---------------------------------------------------
    PacedLine line_;
    CommandParser parser_;
    bool in_exchange_ = false;    // answering a command: input now is an overlap
    bool overlap_noted_ = false;  // for the exchange in progress

    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace kvtrn5::sim
