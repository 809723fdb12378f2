#pragma once
// The controller's motion as plain numbers: where each channel stands, its
// moves and continuous runs, the pulse duration that sets their speed, and
// the clock that turns real time into simulated time. No lock, no file
// descriptor, no clock read: every time is passed in, so that the model can
// be tested with plain numbers.
//
// Simulated time is in seconds (double). A step takes two pulse durations;
// step counters hold the controller's signed 32 bits
// (ControllerSim::min_steps..max_steps).

#include <array>
#include <optional>

#include "controller_sim.h"
#include "protocol.h"

namespace kvtrn5::sim {

// std::invalid_argument unless 0 < speedup <= ControllerSim::max_speedup.
void check_speedup(double speedup);

// Simulated time: runs `speedup` times as fast as real time. A change of
// speed-up takes effect from the moment it is made; time already passed stays.
class SimClock {
public:
    // Throws as check_speedup does.
    SimClock(Clock::time_point start, double speedup);

    double speedup() const { return speedup_; }
    void set_speedup(double speedup, Clock::time_point now);

    // Simulated seconds at the real instant `real`.
    double at(Clock::time_point real) const;
    // The real instant at which simulated time reaches `sim_s`, but no later
    // than `now` + longest_wait, so that a caller waiting on it wakes up now
    // and then (the speed-up may change) and its deadline never overflows.
    Clock::time_point real_time_of(double sim_s, Clock::time_point now) const;

    static constexpr double longest_wait_seconds = 3600;

private:
    Clock::time_point real_base_;
    double sim_base_ = 0;  // simulated s at real_base_
    double speedup_;
};

class MotionModel {
public:
    static constexpr int initial_pulse_duration = 100;  // us
    static constexpr int channel_count = ControllerSim::channel_count;

    // The channels stand at `positions` (power-up, from the EEPROM).
    explicit MotionModel(const std::array<long long, channel_count>& positions = {});

    // The channel's step count at simulated time `now`, also in the middle
    // of a move or a run.
    long long position(int index, double now) const;
    std::array<long long, channel_count> positions(double now) const;
    int run_direction(int index) const { return channels_[index].run_dir; }  // -1, 0, +1
    bool moving(int index) const { return channels_[index].move.has_value(); }
    int pulse_duration() const { return pulse_; }  // us

    // Simulated seconds a move of `steps` takes at the present pulse duration.
    double move_seconds(long long steps) const;

    // Starts a move of `steps` from where the channel stands at `now`, ending
    // any run. Returns the simulated time at which the move is over, or
    // nothing when its end would lie outside the counters' range: the
    // controller refuses such a move and nothing changes. A stalling move
    // stops dead half way, at the time returned.
    std::optional<double> start_move(int index, long long steps, double now, bool stall = false);
    // The move has reached the time start_move returned: the channel stands
    // exactly where it took it.
    void finish_move(int index);
    // The move is given up at `now` (the simulator stops, the line is gone):
    // the channel stands where the move had taken it by then.
    void abandon_move(int index, double now);

    // direction -1 backward, 0 stop, +1 forward. A run stops counting at the
    // end of the counters' range until it is stopped.
    void run(int index, int direction, double now);
    // Takes effect for runs from `now` on; a move keeps the time it was given.
    void set_pulse_duration(int us, double now);
    // Every channel's count becomes 0; runs carry on counting from there.
    void zero(double now);
    // Puts the channel at `steps` (within the range); a move in progress
    // carries on from the new place.
    void set_position(int index, long long steps, double now);

private:
    struct Move {
        long long from = 0;
        long long steps = 0;  // asked for
        double start = 0;     // simulated s
        double length = 0;    // simulated s for the whole move
        double end = 0;       // simulated s at which it is over
        bool stall = false;   // it stops dead half way, at `end`
    };
    struct Channel {
        long long base = 0;  // steps, when neither moving nor running
        int run_dir = 0;     // -1, 0, +1
        double run_t0 = 0;   // simulated s at which base was last brought up to date
        std::optional<Move> move;
    };

    double step_seconds() const { return pulse_ * 2e-6; }
    long long position(const Channel& c, double now) const;
    // Where the move stands once it is over.
    static long long landing(const Move& m);
    // Brings base up to date so that a change of rate, direction or count
    // takes effect from `now` without losing steps already made.
    void settle(Channel& c, double now);

    std::array<Channel, channel_count> channels_{};
    int pulse_ = initial_pulse_duration;
};

}  // namespace kvtrn5::sim
