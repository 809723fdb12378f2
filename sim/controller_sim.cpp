// ControllerSim's public face: each call is one step of the serve loop's
// shared state, and every getter reads one consistent snapshot of it.

#include "controller_sim.h"

#include <string>

#include "serve_loop.h"

namespace kvtrn5::sim {

namespace {

// Hands the index back so that it can stand inside a subscript: 0 to 2 pass, while -1 and 3 throw
// before the array is touched.
int checked_index(int index) {
    if (index < 0 || index >= ControllerSim::channel_count)
        throw std::out_of_range("channel index " + std::to_string(index));
    return index;
}

}  // namespace

ControllerSim::ControllerSim(Options options) : loop_(std::make_unique<ServeLoop>(std::move(options))) {}

// Defined here because the header only declares ServeLoop, and unique_ptr needs the complete type
// to delete it.
ControllerSim::~ControllerSim() = default;

const std::string& ControllerSim::port_path() const { return loop_->port_path(); }

long long ControllerSim::steps(int index) const { return status().steps[checked_index(index)]; }

void ControllerSim::set_steps(int index, long long steps) {
    checked_index(index);
    // Both ends are allowed: 2147483647 is accepted and 2147483648 throws, before the loop's state
    // is touched.
    if (steps < min_steps || steps > max_steps)
        throw std::out_of_range("step count " + std::to_string(steps) + " is outside the counters' range");
    loop_->set_steps(index, steps);
}

// Backward is -1, so the test is for nonzero rather than positive.
bool ControllerSim::running(int index) const { return status().running[checked_index(index)] != 0; }

int ControllerSim::pulse_duration() const { return status().pulse_duration; }

std::array<long long, 3> ControllerSim::eeprom() const { return status().eeprom; }

void ControllerSim::set_speedup(double speedup) { loop_->set_speedup(speedup); }

// The other parameters keep their defaults, so LateReply injected this way holds the reply for
// 5100 ms. Use the other overload to choose them.
void ControllerSim::inject(Fault fault, int after_commands) {
    FaultParams params;
    params.after_commands = after_commands;
    inject(fault, params);
}

void ControllerSim::inject(Fault fault, const FaultParams& params) { loop_->inject(fault, params); }

std::vector<TranscriptEntry> ControllerSim::transcript() const { return loop_->transcript(); }

std::vector<std::string> ControllerSim::commands() const { return loop_->commands(); }

int ControllerSim::overlapping_exchanges() const { return status().overlapping_exchanges; }

int ControllerSim::malformed_inputs() const { return status().malformed_inputs; }

int ControllerSim::violations() const {
    // Both counts come from one snapshot; calling the two getters in turn could mix two moments.
    const Status s = status();
    return s.overlapping_exchanges + s.malformed_inputs;
}

bool ControllerSim::hung_up() const { return status().hung_up; }

Status ControllerSim::status() const { return loop_->status(); }

bool ControllerSim::wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const {
    return loop_->wait_for_commands(n, timeout);
}

bool ControllerSim::wait_until(const std::function<bool(const Status&)>& pred,
                               std::chrono::milliseconds timeout) const {
    return loop_->wait_until(pred, timeout);
}

}  // namespace kvtrn5::sim
