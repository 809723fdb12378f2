// Sequences for scripts: Motor.run_sequence and Motor.check_sequence, and the
// generators kvtrn5.scan, kvtrn5.grid and kvtrn5.together. A point is a list
// of angles, one a channel (None leaves it), or a dict with "angles" and
// optionally "dwell" and "speed".
#include <pybind11/stl.h>

#include <cmath>
#include <filesystem>

#include "bindings.h"
#include "point_log.h"
#include "py_motor.h"
#include "scan_generators.h"
#include "script_run.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

using sequence::ChannelTargets;
using sequence::EndBehaviour;
using sequence::EndMove;
using sequence::NamedPosition;
using sequence::Sequence;
using sequence::SequenceError;
using sequence::SequencePoint;

// The name an end behaviour's own angles go by in messages.
constexpr const char* kGivenPosition = "the given angles";

// Counts from 1 for the reader: index 5 gives "point 6: ".
std::string where(std::size_t index) { return "point " + std::to_string(index + 1) + ": "; }

// None, or a number of degrees; NaN leaves the channel, as SCPI's NAN does.
std::optional<double> angle_of(const py::handle& value, const std::string& at) {
    if (value.is_none()) return std::nullopt;
    const double angle = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a valid angle and PyFloat_AsDouble's sign of failure; only a pending Python
    // error tells them apart.
    if (angle == -1.0 && PyErr_Occurred()) {
        // The pending error is dropped so that the message below, which names the point, is the
        // one the script sees.
        PyErr_Clear();
        throw py::type_error(at + "an angle is a number or None, not " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
    if (std::isnan(angle)) return std::nullopt;
    return angle;
}

ChannelTargets angles_of(const py::handle& list, const std::string& at) {
    // A string is a sequence to Python as well, so it is turned away first; otherwise its
    // characters would be taken one by one as angles.
    if (py::isinstance<py::str>(list) || !py::isinstance<py::sequence>(list)) {
        throw py::type_error(at + "a point is a list of angles, one a channel, or a dict with \"angles\"");
    }
    const auto angles = list.cast<py::sequence>();
    if (py::len(angles) > static_cast<std::size_t>(sequence::kChannels)) {
        throw py::value_error(at + std::to_string(py::len(angles)) + " angles for 3 channels");
    }
    // Starts with every channel left alone, so a shorter list is allowed: [10] moves channel 0 and
    // leaves the others.
    ChannelTargets targets{};
    for (std::size_t i = 0; i < py::len(angles); ++i) targets[i] = angle_of(angles[i], at);
    return targets;
}

std::optional<SpeedLevel> speed_of(const py::handle& value, const std::string& at) {
    // No level of its own: the point keeps the speed already in force.
    if (value.is_none()) return std::nullopt;
    const std::string label = py::str(value);
    if (const auto level = speed_level_labelled(label)) return level;
    throw py::value_error(at + "speed \"" + label + "\" is not \"Fast\", \"Median\" or \"Slow\"");
}

SequencePoint point_of(const py::handle& item, std::size_t index, double dwell) {
    const std::string at = where(index);
    SequencePoint point;
    // Set before the dict is read, so a "dwell" key replaces the call's default and a point
    // without one keeps it.
    point.dwell = dwell;
    if (py::isinstance<py::dict>(item)) {
        const auto entry = item.cast<py::dict>();
        for (const auto& [key, value] : entry) {
            const std::string name = py::str(key);
            if (name == "angles") {
                point.targets = angles_of(value, at);
            } else if (name == "dwell") {
                point.dwell = value.cast<double>();
            } else if (name == "speed") {
                point.speed = speed_of(value, at);
            } else {
                // An unknown key is refused so that a misspelt one, such as "dwel", does not
                // silently fall back to the default.
                throw py::value_error(at + "unknown key \"" + name + "\"; a point has angles, dwell and speed");
            }
        }
        return point;
    }
    point.targets = angles_of(item, at);
    return point;
}

// "stay", "start", or the angles a channel each goes to (None stays).
EndBehaviour end_of(const py::handle& value, const char* what, std::vector<NamedPosition>& positions) {
    // Tested before the value is read as angles. A list given here has no point number, so its
    // messages start with the argument's name instead.
    if (py::isinstance<py::str>(value)) {
        const std::string word = py::str(value);
        if (word == "stay") return {};
        if (word == "start") return EndBehaviour{EndMove::BackToStart, {}};
        throw py::value_error(std::string(what) + " is \"stay\", \"start\" or a list of angles, not \"" + word + "\"");
    }
    // The argument's name keeps the two apart: at_end and on_abort may both be lists, and they
    // share `positions`, where each behaviour finds its angles by name.
    const std::string name = std::string(kGivenPosition) + " " + what;
    positions.push_back(NamedPosition{name, angles_of(value, std::string(what) + ": ")});
    return EndBehaviour{EndMove::Position, name};
}

// Everything run_sequence and check_sequence take, checked within the bounds.
ScriptRunOptions options_of(const py::iterable& points, double dwell, int repeat, const py::object& on_point,
                            const py::object& log, const py::object& at_end, const py::object& on_abort) {
    ScriptRunOptions options;
    std::size_t index = 0;
    // Takes any iterable, a generator included, and reads it to its end here. The points are
    // therefore all fixed before the first move, and a generator cannot react to what on_point
    // measures.
    for (const py::handle item : points) {
        // Tested before each point is converted, so an endless generator stops with an error at
        // the bound instead of filling the memory.
        if (index >= sequence::kMaxPoints) {
            throw py::value_error("a sequence holds at most " + std::to_string(sequence::kMaxPoints) + " points");
        }
        options.sequence.points.push_back(point_of(item, index++, dwell));
    }
    options.sequence.repeat = repeat;
    // Both calls may add to options.positions, which travels with the options so that the check
    // and the end's moves look up the same angles.
    options.sequence.at_end = end_of(at_end, "at_end", options.positions);
    options.sequence.on_abort = end_of(on_abort, "on_abort", options.positions);
    try {
        // A value out of bounds is a mistake in the arguments, so it reaches the script as a
        // ValueError, not as a SequenceRefused.
        sequence::check_bounds(options.sequence);
    } catch (const SequenceError& error) {
        throw py::value_error(error.what());
    }
    // Found out now; otherwise it would show only after the first point's moves and dwell.
    if (!on_point.is_none() && !PyCallable_Check(on_point.ptr())) throw py::type_error("on_point is not callable");
    options.on_point = on_point;
    if (log.is_none()) {
        options.log_folder = sequence::default_runs_folder();
    } else if (!log.is(py::bool_(false))) {
        options.log_folder = std::filesystem::path(
            py::str(py::module_::import("os").attr("fspath")(log)).cast<std::string>());
    }
    return options;
}

// Gives each point as a full-length tuple with None for the channels it leaves, a form angles_of()
// reads back, so the result can go straight to run_sequence. Only the angles are passed on, not a
// dwell or a speed.
py::list as_points(const std::vector<SequencePoint>& points) {
    py::list list;
    for (const SequencePoint& point : points) {
        py::tuple angles(sequence::kChannels);
        for (int i = 0; i < sequence::kChannels; ++i) {
            // Both branches are made a py::object because the conditional needs one common type.
            angles[i] = point.targets[i] ? py::object(py::float_(*point.targets[i])) : py::object(py::none());
        }
        list.append(angles);
    }
    return list;
}

// A generator's failure is a value the script gave.
template <class Make>
py::list generated(Make&& make) {
    // make() runs inside the try, so whatever it computes on the way, the lists of angles
    // included, has its SequenceError turned into a ValueError. A Python error thrown in it passes
    // through unchanged.
    try {
        return as_points(make());
    } catch (const SequenceError& error) {
        throw py::value_error(error.what());
    }
}

std::vector<double> angles_between(double start, double stop, const std::optional<double>& step,
                                   const std::optional<int>& count) {
    // The two are equal when both or neither is given, and just one must be. Past this line an
    // empty step means that count has a value.
    if (step.has_value() == count.has_value()) throw py::value_error("give step or count, not both and not neither");
    return step ? sequence::stepped_angles(start, stop, *step) : sequence::counted_angles(start, stop, *count);
}

// (channel, start, stop, step): a channel's range in a grid.
sequence::ChannelAngles axis_of(const py::tuple& axis, const char* what) {
    // Checked before the entries are read, since the lines below index up to axis[3].
    if (py::len(axis) != 4) throw py::value_error(std::string(what) + " is (channel, start, stop, step)");
    return {axis[0].cast<int>(),
            sequence::stepped_angles(axis[1].cast<double>(), axis[2].cast<double>(), axis[3].cast<double>())};
}

}  // namespace

void add_sequence_methods(py::class_<PyMotor>& motor) {
    using py::arg;
    motor
        .def(
            "run_sequence",
            [](PyMotor& self, const py::iterable& points, double dwell, int repeat, const py::object& on_point,
               const py::object& log, const py::object& at_end, const py::object& on_abort) {
                // The options are built in full first, so a mistake in any argument is raised
                // before the Motor is read or moved.
                return run_script_sequence(self, options_of(points, dwell, repeat, on_point, log, at_end, on_abort));
            },
            arg("points"), arg("dwell") = 0.0, arg("repeat") = 1, arg("on_point") = py::none(), arg("log") = py::none(),
            py::kw_only(), arg("at_end") = "stay", arg("on_abort") = "stay",
            R"(Runs the points in order, `repeat` times, one point at a time.

A point is a list of angles in degrees, one a channel from channel 0 (None or
NaN leaves the channel), or a dict {"angles": [...], "dwell": s, "speed":
"Slow"}. `dwell` is the seconds waited after each point's moves, for a point
without its own. Each point: its speed level, its moves channel by channel
(absolute, checked against the limits), the dwell, then on_point(info) --
the script measures there; info has "point" and "pass" (from 1), "done",
"total", "angles" and "steps" -- then its line in the point log.

The whole run is checked first, as the program checks it: every move from
where the channels stand, truncated to steps as the controller makes it,
within the limits and the 720 degrees one move may go, and the end's moves.
SequenceRefused, with nothing sent, when it does not fit.

`log`: None writes the point log in the user's state folder
($XDG_STATE_HOME/kvtrn5/runs); a folder writes it there; False writes none.
`at_end`, `on_abort`: "stay", "start" (back to where the channels stood), or
a list of angles. A Ctrl+C lets the move under way finish, ends a dwell at
once, makes the on_abort moves and raises RunAborted; on_point returning
False aborts the same way. A move that fails, a channel read back elsewhere,
on_point raising: RunFailed naming the point. Returns {"outcome": "completed
37 of 37", "done", "total", "log"}.)")
        .def(
            "check_sequence",
            [](PyMotor& self, const py::iterable& points, int repeat, const py::object& at_end,
               const py::object& on_abort) {
                // The dwell of 0.0 is only the default for points without their own. Log False
                // leaves the folder out of the setup, so passing this check says nothing about
                // whether a log could be written.
                ScriptRunOptions options = options_of(points, 0.0, repeat, py::none(), py::bool_(false), at_end,
                                                      on_abort);
                // The check alone, nothing sent: run_sequence's first step.
                const sequence::RunSetup setup = script_setup(self, options);
                // Works from where the channels stand now. After a move the same points may be
                // judged differently, which is why run_sequence makes its own check again.
                const sequence::RunPlan plan = sequence::check_run(options.sequence, setup);
                if (!plan.ok()) {
                    // The type is fetched from the module by name because the handles to it are
                    // private to the file that creates them.
                    PyErr_SetString(py::module_::import("kvtrn5").attr("SequenceRefused").ptr(),
                                    plan.failure->text.c_str());
                    throw py::error_already_set();
                }
                return plan.run_points();
            },
            arg("points"), arg("repeat") = 1, py::kw_only(), arg("at_end") = "stay", arg("on_abort") = "stay",
            "The check run_sequence makes first, alone: the points a run would make, or SequenceRefused "
            "naming the point and the channel. Nothing is sent.");
}

void add_sequences(py::module_& module) {
    using py::arg;
    // Puts the exception types in place as the module loads, before a script can call anything
    // that raises them.
    add_sequence_errors(module);
    module.def(
        "scan",
        [](int channel, double start, double stop, std::optional<double> step, std::optional<int> count) {
            // The angles are worked out inside the lambda, not before it, so that a bad step or
            // count is also reported through generated().
            return generated([&] { return sequence::scan(channel, angles_between(start, stop, step, count)); });
        },
        arg("channel"), arg("start"), arg("stop"), arg("step") = py::none(), py::kw_only(), arg("count") = py::none(),
        "Points moving one channel (0 to 2) from `start` towards `stop`, `step` degrees apart (the stop "
        "included when a whole number of steps reaches it), or `count` points evenly spaced, both ends "
        "included. The other channels are left (None).");
    module.def(
        "grid",
        [](const py::tuple& outer, const py::tuple& inner, bool snake) {
            return generated([&] {
                // The outer axis is read first, so when both are wrong the message names that one.
                const sequence::ChannelAngles o = axis_of(outer, "outer");
                const sequence::ChannelAngles i = axis_of(inner, "inner");
                return sequence::grid(o.channel, o.angles, i.channel, i.angles, snake);
            });
        },
        arg("outer"), arg("inner"), py::kw_only(), arg("snake") = false,
        "Points for two channels, each (channel, start, stop, step): every inner angle for each outer "
        "one. With snake, every other row runs the inner angles backwards.");
    module.def(
        "together",
        [](const std::vector<py::tuple>& ranges, int count) {
            return generated([&] {
                std::vector<sequence::ChannelAngles> channels;
                for (const py::tuple& range : ranges) {
                    // Tested for each range before its entries are read. The ValueError is already
                    // what the script should see and goes through generated() as it is.
                    if (py::len(range) != 3) throw py::value_error("each range is (channel, start, stop)");
                    // Every range is divided with the same count, so all the channels get lists
                    // made for the same number of points and can step side by side.
                    channels.push_back(
                        {range[0].cast<int>(),
                         sequence::counted_angles(range[1].cast<double>(), range[2].cast<double>(), count)});
                }
                return sequence::together(channels);
            });
        },
        arg("ranges"), arg("count"),
        "Points stepping several channels together: each range is (channel, start, stop), `count` points "
        "from every start to its stop.");
}

}  // namespace kvtrn5::python
