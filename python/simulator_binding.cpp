// kvtrn5.Simulator: the simulated controller on a pseudo-terminal, inside the
// Python process, so that scripts can be tried without hardware.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "bindings.h"
#include "controller_sim.h"
#include "interpreter.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

using sim::ControllerSim;
using sim::Fault;

// The faults by the names kvtrn5-sim gives them; a new fault is one line here.
struct FaultName {
    std::string_view name;
    Fault fault;
    std::string_view effect;
    bool counts_commands = false;  // strikes after a number of further commands
};

constexpr FaultName kFaultNames[] = {
    {"none", Fault::None, "disarms the faults that have not struck yet"},
    {"silent", Fault::Silent, "never answers anything from now on"},
    {"non-ascii", Fault::NonAsciiByte, "the next reply carries a 0xB0 byte"},
    {"position-without-number", Fault::PositionWithoutNumber, "the next position reply is 'pos?'"},
    {"no-token", Fault::NoToken, "the next position or speed reply has no data line, only END"},
    {"split-line", Fault::SplitReplyLine, "the next data line comes in two parts, 700 ms apart"},
    {"stall-in-move", Fault::StallInMove, "the next move never ends; silent after"},
    {"garbage-lines", Fault::GarbageLines, "the next reply with data has lines of noise around it"},
    {"hang-up-after", Fault::HangUpAfterCommands, "the port vanishes after after_commands more commands", true},
};

const FaultName& fault_named(std::string_view name) {
    std::string known;
    for (const FaultName& entry : kFaultNames) {
        if (entry.name == name) return entry;
        known += (known.empty() ? "" : ", ") + std::string(entry.name);
    }
    throw py::value_error("unknown fault \"" + std::string(name) + "\" (known: " + known + ")");
}

// A fault as `faults` lists it: a name, or (name, after_commands).
using ListedFault = std::variant<std::string, std::pair<std::string, int>>;

class PySimulator {
public:
    PySimulator(double speedup, int baud, const std::vector<ListedFault>& faults,
                const std::optional<std::filesystem::path>& eeprom) {
        sim::Options options;
        options.speedup = speedup;
        options.baud = baud;
        if (eeprom) options.eeprom_file = eeprom->string();
        sim_ = std::make_unique<ControllerSim>(std::move(options));
        for (const ListedFault& spec : faults) {
            if (const auto* name = std::get_if<std::string>(&spec)) {
                inject(*name, 0);
            } else {
                const auto& [counted_name, after] = std::get<std::pair<std::string, int>>(spec);
                inject(counted_name, after);
            }
        }
    }

    void inject(std::string_view name, int after_commands) {
        const FaultName& entry = fault_named(name);
        if (after_commands != 0 && !entry.counts_commands) {
            throw py::value_error("fault \"" + std::string(name) + "\" takes no command count");
        }
        live().inject(entry.fault, after_commands);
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

}  // namespace

void add_simulator(py::module_& module) {
    using py::arg;
    std::string fault_list;
    for (const FaultName& entry : kFaultNames) {
        fault_list += "\n  " + std::string(entry.name) + ": " + std::string(entry.effect);
    }

    py::class_<PySimulator>(module, "Simulator", (R"(A simulated KV-TRN5 controller on a pseudo-terminal.

It serves from a thread of its own inside this process; open `port` with
kvtrn5.Motor as the controller's serial port. Moves take the controller's
real time divided by `speedup`; `baud` paces the replies (0: at once);
`eeprom` names a file holding the three power-up positions, which storing
the positions rewrites. It keeps every command it receives in memory.

`faults` lists misbehaviours armed from the start, each a name or
(name, after_commands). The names:)" + fault_list + R"(

Used as a context manager, leaving the block stops it.)")
                                                         .c_str())
        .def(py::init<double, int, const std::vector<ListedFault>&, const std::optional<std::filesystem::path>&>(),
             arg("speedup") = 1.0, arg("baud") = 0, arg("faults") = std::vector<ListedFault>{},
             arg("eeprom") = py::none())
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
        .def("inject", &PySimulator::inject, arg("name"), arg("after_commands") = 0,
             "Arms a fault by its name; only hang-up-after takes a command count.")
        .def("close", &PySimulator::close, "Stops the simulator.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__", [](PySimulator& self, const py::object&, const py::object&, const py::object&) { self.close(); },
            arg("exc_type"), arg("exc_value"), arg("traceback"));
}

}  // namespace kvtrn5::python
