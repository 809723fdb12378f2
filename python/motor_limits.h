#pragma once
// Soft limits of a Python Motor: the lowest and highest absolute angle each
// channel may be sent to, given at construction (`limits=[(lo, hi) or None,
// ...]`). A move whose end would lie outside is refused with LimitError before
// anything is written; without limits the operations are those of the C++ Motor.
#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kvtrn5 {
class Motor;
}

namespace kvtrn5::python {

// A move refused for ending outside its channel's limits (kvtrn5.LimitError).
class LimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AngleRange {
    double low;   // degrees
    double high;  // degrees, not below low
};

class MotorLimits {
public:
    MotorLimits() = default;
    // From Python: None, or a list of at most `channels` entries, each None
    // or a pair (low, high) of degrees (infinities allowed, NaN not). Raises
    // ValueError (TypeError for what is no pair of numbers) for anything else.
    MotorLimits(const pybind11::handle& limits, int channels);

    // Throws LimitError when channel `channel` (0..2) sent to `target`
    // degrees would end outside its limits. A channel out of range or a
    // non-finite target is left to the Motor to refuse.
    void check_target(int channel, double target) const;
    // The same for a command written as it is: a move ("a1-3148") is checked
    // by where its steps end; a continuous run of a limited channel ("c11")
    // has no end and is refused, as is a move or run the channel of which
    // cannot be told while any channel has limits. Text that is not a
    // command is left to the Motor, which refuses it unsent.
    void check_command(const Motor& motor, std::string_view command) const;

    // As Python gives them back: a list with one entry a channel in use.
    pybind11::list as_python(int channels) const;
    // Channel `channel`'s limits (0..2), if it has any.
    const std::optional<AngleRange>& range(int channel) const { return ranges_.at(channel); }

private:
    bool any() const;

    std::array<std::optional<AngleRange>, 3> ranges_;
};

}  // namespace kvtrn5::python
