// kvtrn5.Simulator: the simulated controller on a pseudo-terminal, inside the
// Python process, so that scripts can be tried without hardware.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.h"
#include "controller_sim.h"
#include "interpreter.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

using sim::ControllerSim;
using sim::Fault;
using sim::FaultParams;

// A fault's values as Python gives them: numbers in kvtrn5-sim's units.
using FaultValues = std::vector<double>;

// Longest time a fault value may give, ms, as kvtrn5-sim allows.
constexpr double kMaxFaultMs = 1e9;

std::chrono::milliseconds milliseconds_value(double value) {
    if (!(std::fabs(value) <= kMaxFaultMs)) {
        throw py::value_error("a fault's time is at most 1000000000 ms, not " + std::to_string(value));
    }
    return std::chrono::milliseconds(std::llround(value));
}

template <class Count>
Count count_value(double value) {
    // Whole numbers up to where a double holds every one.
    if (!(value >= 0 && value <= 9007199254740992.0 && value <= static_cast<double>(std::numeric_limits<Count>::max()) &&
          std::trunc(value) == value)) {
        throw py::value_error("a fault's count is a whole number not below 0, not " + std::to_string(value));
    }
    return static_cast<Count>(value);
}

// The faults by the names kvtrn5-sim gives them, with the values it takes
// after NAME: in the same units; a new fault is one entry here.
struct FaultName {
    std::string_view name;
    Fault fault;
    std::string_view values;  // as help shows them, defaults in brackets; empty when none
    std::string_view effect;
    std::size_t max_values = 0;
    void (*read)(FaultParams&, const FaultValues&) = nullptr;  // only for faults with values
};

constexpr FaultName kFaultNames[] = {
    {"none", Fault::None, "", "disarms the faults that have not struck yet, and chatter"},
    {"silent", Fault::Silent, "", "never answers anything from now on"},
    {"non-ascii", Fault::NonAsciiByte, "", "the next reply carries a 0xB0 byte"},
    {"position-without-number", Fault::PositionWithoutNumber, "", "the next position reply is 'pos?'"},
    {"no-token", Fault::NoToken, "", "the next position or speed reply has no data line, only END"},
    {"split-line", Fault::SplitReplyLine, "MS [700]", "the next data line comes in two parts, MS apart", 1,
     [](FaultParams& p, const FaultValues& v) { p.split_pause = milliseconds_value(v[0]); }},
    {"stall-in-move", Fault::StallInMove, "", "the next move never ends; silent after"},
    {"garbage-lines", Fault::GarbageLines, "", "the next reply with data has lines of noise around it"},
    {"late-reply", Fault::LateReply, "MS [5100]", "the next reply starts MS after the command, then comes whole", 1,
     [](FaultParams& p, const FaultValues& v) { p.delay = milliseconds_value(v[0]); }},
    {"split-end", Fault::SplitEnd, "AT, GAP [0, 30]",
     "the next reply's END goes out as \"E\" AT ms after the command, \"ND\" GAP ms later", 2,
     [](FaultParams& p, const FaultValues& v) {
         p.end_at = milliseconds_value(v[0]);
         if (v.size() > 1) p.end_gap = milliseconds_value(v[1]);
     }},
    {"chatter", Fault::Chatter, "RATE [1000000]", "lines of noise at RATE bytes/s whenever the line is idle", 1,
     [](FaultParams& p, const FaultValues& v) { p.chatter_rate = v[0]; }},
    {"long-line", Fault::LongLine, "BYTES [4194304]", "the next reply with data starts with a line of BYTES '~'", 1,
     [](FaultParams& p, const FaultValues& v) { p.long_line = count_value<std::size_t>(v[0]); }},
    {"flood-move", Fault::FloodMove, "BYTES [67108864]", "the next move's reply has BYTES of noise lines before END",
     1, [](FaultParams& p, const FaultValues& v) { p.flood_bytes = count_value<std::size_t>(v[0]); }},
    {"hang-up-after", Fault::HangUpAfterCommands, "N [0]", "the port vanishes after N more commands", 1,
     [](FaultParams& p, const FaultValues& v) { p.after_commands = count_value<int>(v[0]); }},
};

const FaultName& fault_named(std::string_view name) {
    std::string known;
    for (const FaultName& entry : kFaultNames) {
        if (entry.name == name) return entry;
        known += (known.empty() ? "" : ", ") + std::string(entry.name);
    }
    throw py::value_error("unknown fault \"" + std::string(name) + "\" (known: " + known + ")");
}

FaultParams fault_params(const FaultName& entry, const FaultValues& values) {
    if (values.size() > entry.max_values) {
        throw py::value_error("fault \"" + std::string(entry.name) + "\" takes " +
                              (entry.max_values == 0 ? "no values" : "at most " + std::to_string(entry.max_values)) +
                              ", not " + std::to_string(values.size()));
    }
    FaultParams params;
    if (!values.empty()) entry.read(params, values);
    return params;
}

FaultValues fault_values(const py::handle& values) {
    FaultValues numbers;
    for (const py::handle value : values) numbers.push_back(value.cast<double>());
    return numbers;
}

class PySimulator {
public:
    PySimulator(double speedup, int baud, const py::list& faults, const std::optional<std::filesystem::path>& eeprom) {
        sim::Options options;
        options.speedup = speedup;
        options.baud = baud;
        if (eeprom) options.eeprom_file = eeprom->string();
        sim_ = std::make_unique<ControllerSim>(std::move(options));
        for (const py::handle fault : faults) {
            if (py::isinstance<py::str>(fault)) {
                inject(fault.cast<std::string>(), {});
                continue;
            }
            const auto parts = fault.cast<py::tuple>();
            if (parts.empty()) throw py::value_error("a fault is a name or (name, value, ...), not ()");
            inject(parts[0].cast<std::string>(), fault_values(parts[py::slice(1, parts.size(), 1)]));
        }
    }

    void inject(std::string_view name, const FaultValues& values) {
        const FaultName& entry = fault_named(name);
        live().inject(entry.fault, fault_params(entry, values));
    }

    ~PySimulator() { close(); }

    PySimulator(const PySimulator&) = delete;
    PySimulator& operator=(const PySimulator&) = delete;

    // Stops serving: a Motor still on the port finds the line gone. The
    // server thread may take a moment to end.
    void close() {
        run_without_gil([this] { sim_.reset(); });
    }

    ControllerSim& live() {
        if (!sim_) throw py::value_error("the simulator is closed");
        return *sim_;
    }

private:
    std::unique_ptr<ControllerSim> sim_;
};

// An EEPROM file that cannot be read or written is a file's trouble: OSError.
void translate_eeprom_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const sim::EepromError& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    }
}

}  // namespace

void add_simulator(py::module_& module) {
    using py::arg;
    py::register_exception_translator(&translate_eeprom_error);
    std::string fault_list;
    for (const FaultName& entry : kFaultNames) {
        fault_list += "\n  " + std::string(entry.name);
        if (!entry.values.empty()) fault_list += " " + std::string(entry.values);
        fault_list += ": " + std::string(entry.effect);
    }

    py::class_<PySimulator>(module, "Simulator", (R"(A simulated KV-TRN5 controller on a pseudo-terminal.

It serves from a thread of its own inside this process; open `port` with
kvtrn5.Motor as the controller's serial port. Moves take the controller's
real time divided by `speedup`; `baud` paces the replies (0: at once);
`eeprom` names a file holding the three power-up positions, which storing
the positions rewrites. It keeps every command it receives in memory.

`faults` lists misbehaviours armed from the start, in order, each a name
or a tuple (name, value, ...); inject() arms one later. The values are
those of kvtrn5-sim --fault NAME:V[,V]: times in ms, sizes in bytes,
defaults in brackets. A fault strikes once, on the next exchange it fits,
except silent and chatter, which last.)" + fault_list + R"(

Used as a context manager, leaving the block stops it.)")
                                                         .c_str())
        .def(py::init<double, int, const py::list&, const std::optional<std::filesystem::path>&>(),
             arg("speedup") = 1.0, arg("baud") = 0, arg("faults") = py::list(), arg("eeprom") = py::none())
        .def_property_readonly(
            "port", [](PySimulator& self) { return self.live().port_path(); },
            "The pseudo-terminal's path, e.g. /dev/pts/3.")
        .def(
            "steps", [](PySimulator& self, int channel) { return self.live().steps(channel); },
            arg("channel"), "The channel's step count now (0 to 2), also in the middle of a move.")
        .def(
            "set_steps",
            [](PySimulator& self, int channel, long long steps) { self.live().set_steps(channel, steps); },
            arg("channel"), arg("steps"), "Puts the channel at a step count, as if it had moved there.")
        .def(
            "running", [](PySimulator& self, int channel) { return self.live().running(channel); },
            arg("channel"), "True while the channel runs forward or backward.")
        .def_property_readonly(
            "pulse_duration", [](PySimulator& self) { return self.live().pulse_duration(); },
            "The pulse duration set last (larger is slower).")
        .def_property_readonly(
            "eeprom", [](PySimulator& self) { return self.live().eeprom(); },
            "The three step counts stored last.")
        .def_property_readonly(
            "commands", [](PySimulator& self) { return self.live().commands(); },
            "Every command received so far, oldest first.")
        .def_property_readonly(
            "violations", [](PySimulator& self) { return self.live().violations(); },
            "Commands sent before the last reply had ended, and commands the controller did not "
            "understand.")
        .def(
            "inject",
            [](PySimulator& self, const std::string& name, const py::args& values) {
                self.inject(name, fault_values(values));
            },
            arg("name"), "Arms a fault by its name, with its values if any: inject(\"late-reply\", 800).")
        .def("close", &PySimulator::close, "Stops the simulator.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__", [](PySimulator& self, const py::object&, const py::object&, const py::object&) { self.close(); },
            arg("exc_type"), arg("exc_value"), arg("traceback"));
}

}  // namespace kvtrn5::python
