#include "motion_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kvtrn5::sim {

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration to_duration(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

long long saturate(long long steps) { return std::clamp(steps, ControllerSim::min_steps, ControllerSim::max_steps); }

}  // namespace

// Bounded so that simulated time stays finite for centuries of real time.
void check_speedup(double speedup) {
    if (!(speedup > 0 && speedup <= ControllerSim::max_speedup))
        throw std::invalid_argument("speedup must be a number above 0 and at most 1e18");
}

// --- simulated time ------------------------------------------------------------------

SimClock::SimClock(Clock::time_point start, double speedup) : real_base_(start), speedup_(speedup) {
    check_speedup(speedup);
}

void SimClock::set_speedup(double speedup, Clock::time_point now) {
    check_speedup(speedup);
    sim_base_ = at(now);
    real_base_ = now;
    speedup_ = speedup;
}

double SimClock::at(Clock::time_point real) const { return sim_base_ + seconds(real - real_base_) * speedup_; }

Clock::time_point SimClock::real_time_of(double sim_s, Clock::time_point now) const {
    const double limit = seconds(now - real_base_) + longest_wait_seconds;
    const double real_s = (sim_s - sim_base_) / speedup_;
    // Written so that an overflowed (infinite or NaN) time waits the limit.
    return real_base_ + to_duration(real_s < limit ? real_s : limit);
}

// --- the channels --------------------------------------------------------------------

MotionModel::MotionModel(const std::array<long long, channel_count>& positions) {
    for (int i = 0; i < channel_count; ++i) channels_[i].base = positions[i];
}

long long MotionModel::landing(const Move& m) { return saturate(m.from + (m.stall ? m.steps / 2 : m.steps)); }

long long MotionModel::position(const Channel& c, double now) const {
    // The comparisons are written so that a time that has overflowed to
    // infinity or NaN (absurd speed-ups) counts as long past.
    if (c.move) {
        const Move& m = *c.move;
        if (!(now < m.end)) return landing(m);
        const double f = m.length > 0 ? (now - m.start) / m.length : 1.0;
        const double done = f < 1.0 ? std::max(f, 0.0) : 1.0;
        return saturate(m.from + static_cast<long long>(static_cast<double>(m.steps) * done));
    }
    if (c.run_dir != 0) {
        const double made = std::max(0.0, now - c.run_t0) / step_seconds();
        // The counter stops at the end of its range, however long the run.
        const long long room = c.run_dir > 0 ? ControllerSim::max_steps - c.base : c.base - ControllerSim::min_steps;
        const long long n = made < static_cast<double>(room) ? static_cast<long long>(made) : room;
        return c.base + c.run_dir * n;
    }
    return c.base;
}

long long MotionModel::position(int index, double now) const { return position(channels_[index], now); }

std::array<long long, MotionModel::channel_count> MotionModel::positions(double now) const {
    std::array<long long, channel_count> p{};
    for (int i = 0; i < channel_count; ++i) p[i] = position(channels_[i], now);
    return p;
}

void MotionModel::settle(Channel& c, double now) {
    c.base = position(c, now);
    c.run_t0 = now;
}

double MotionModel::move_seconds(long long steps) const { return std::abs(static_cast<double>(steps)) * pulse_ * 2e-6; }

std::optional<double> MotionModel::start_move(int index, long long steps, double now, bool stall) {
    Channel& c = channels_[index];
    // Neither term can overflow: the position is within 32 bits and the
    // parser takes at most 18 digits.
    const long long to = position(c, now) + steps;
    if (to != saturate(to)) return std::nullopt;
    settle(c, now);
    c.run_dir = 0;
    const double length = move_seconds(steps);
    // A stalled unit gets half way and then stops dead.
    c.move = Move{c.base, steps, now, length, now + (stall ? length / 2 : length), stall};
    return c.move->end;
}

void MotionModel::finish_move(int index) {
    Channel& c = channels_[index];
    if (!c.move) return;
    c.base = landing(*c.move);
    c.move.reset();
}

void MotionModel::abandon_move(int index, double now) {
    Channel& c = channels_[index];
    c.base = position(c, now);
    c.move.reset();
}

void MotionModel::run(int index, int direction, double now) {
    Channel& c = channels_[index];
    settle(c, now);
    c.run_dir = direction;
}

void MotionModel::set_pulse_duration(int us, double now) {
    for (Channel& c : channels_) settle(c, now);
    pulse_ = us;
}

void MotionModel::zero(double now) {
    for (Channel& c : channels_) {
        settle(c, now);
        c.base = 0;
    }
}

void MotionModel::set_position(int index, long long steps, double now) {
    Channel& c = channels_[index];
    settle(c, now);
    // A move in progress carries on from the new place.
    if (c.move) c.move->from = steps - (position(c, now) - c.move->from);
    c.base = steps;
}

}  // namespace kvtrn5::sim
