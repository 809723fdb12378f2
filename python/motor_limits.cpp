/*
 * Decides whether a move may be sent by comparing the absolute angle where it would end with the
 * range kept for its channel. The constructor turns the Python limits into ranges_ once; the
 * checks afterwards only read it and touch no Python object, so they can run with the GIL
 * released. Moves given as angles go straight to check_target, while a written command is first
 * taken apart by check_command, which works out its end in degrees and passes that on. A refusal
 * is a thrown LimitError, so callers must check before they send.
 */
#include "motor_limits.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "motor_lib.h"
#include "number_format.h"
#include "wire_protocol.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

// The channel of a command's channel character '1'..'3'; nothing for any other.
std::optional<int> channel_of(char digit) {
    if (digit < '1' || digit > '3') return std::nullopt;
    return digit - '1';
}

// The whole rest of the command must be one integer: "a1-3148" gives -3148, while "a1", "a1x", a
// leading plus or a number beyond 64 bits gives nothing. The command needs at least two
// characters, as substr throws on fewer.
std::optional<std::int64_t> argument_of(std::string_view command) {
    const std::string_view text = command.substr(2);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A number of degrees: anything with __float__, as Python's math functions take.
double degrees(const py::handle& value) {
    const double number = PyFloat_AsDouble(value.ptr());
    // -1.0 is both the error value and a valid angle, so only the Python error flag tells them
    // apart.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

std::string refused(std::string_view command, const std::string& why) {
    return "\"" + std::string(command) + "\" not sent: " + why;
}

}  // namespace

MotorLimits::MotorLimits(const py::handle& limits, int channels) {
    if (limits.is_none()) return;
    const auto entries = limits.cast<py::sequence>();
    // Fewer entries than channels are accepted, and the channels left over have no limits.
    if (py::len(entries) > static_cast<std::size_t>(channels)) {
        throw py::value_error(std::to_string(py::len(entries)) + " limits given for " + std::to_string(channels) +
                              " channels");
    }
    for (std::size_t i = 0; i < py::len(entries); ++i) {
        const py::object entry = entries[i];
        if (entry.is_none()) continue;
        const auto pair = entry.cast<py::sequence>();
        if (py::len(pair) != 2) {
            throw py::value_error("the limits of motor " + std::to_string(i + 1) + " are not a pair (low, high)");
        }
        const double low = degrees(pair[0]);
        const double high = degrees(pair[1]);
        // NaN needs its own test because low > high is false for it. Equal angles pass and allow
        // just that one position.
        if (std::isnan(low) || std::isnan(high) || low > high) {
            throw py::value_error("the limits of motor " + std::to_string(i + 1) + " (" + format_shortest(low) + ", " +
                                  format_shortest(high) + ") are not a low and a high angle");
        }
        ranges_[i] = AngleRange{low, high};
    }
}

bool MotorLimits::any() const {
    for (const auto& range : ranges_) {
        if (range) return true;
    }
    return false;
}

void MotorLimits::check_target(int channel, double target) const {
    if (channel < 0 || channel >= static_cast<int>(ranges_.size()) || !ranges_[channel]) return;
    if (!std::isfinite(target)) return;
    const AngleRange& range = *ranges_[channel];
    // Both ends belong to the range: with (0, 90) a target of exactly 90 passes.
    if (target >= range.low && target <= range.high) return;
    throw LimitError("a move of motor " + std::to_string(channel + 1) + " to " + format_shortest(target) +
                     " degrees is outside its limits, " + format_shortest(range.low) + " to " +
                     format_shortest(range.high) + " degrees; nothing was sent");
}

void MotorLimits::check_command(const Motor& motor, std::string_view command) const {
    // Text that is no command at all is the Motor's to refuse, unsent.
    if (!any() || !wire::is_command(command) || (command[0] != 'a' && command[0] != 'c')) return;
    const auto channel = channel_of(command[1]);
    if (!channel) throw LimitError(refused(command, "while limits are set, a move names its motor, 1 to 3"));
    if (!ranges_[*channel] || *channel >= motor.mnum()) return;
    const auto argument = argument_of(command);
    // The command would be written as it stands, so one whose steps cannot be read is refused, not
    // let through unchecked.
    if (!argument) throw LimitError(refused(command, "where it would end cannot be told"));
    if (command[0] == 'c') {
        if (*argument == 0) return;  // a stop
        throw LimitError(
            refused(command, "motor " + std::to_string(*channel + 1) + " has limits, and a continuous run has no end"));
    }
    // The steps are relative to the last read count. At 900 steps, an argument of 450 ends at
    // 1350, which at 3600 steps a turn is 135 degrees. Adding as doubles keeps a huge argument
    // from overflowing the integer.
    const double end_steps = static_cast<double>(motor.motor_pos()[*channel]) + static_cast<double>(*argument);
    check_target(*channel, 360.0 * end_steps / motor.SPC()[*channel]);
}

// Builds Python objects, so the GIL must be held. Given [(0, 90)] and three channels, it returns
// [(0.0, 90.0), None, None], which the constructor would accept again.
py::list MotorLimits::as_python(int channels) const {
    py::list list;
    for (int i = 0; i < channels; ++i) {
        if (ranges_[i]) {
            list.append(py::make_tuple(ranges_[i]->low, ranges_[i]->high));
        } else {
            list.append(py::none());
        }
    }
    return list;
}

}  // namespace kvtrn5::python
