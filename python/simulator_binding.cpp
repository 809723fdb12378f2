// kvtrn5.Simulator: the simulated controller on a pseudo-terminal, inside the
// Python process, so that scripts can be tried without hardware.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.h"
#include "controller_sim.h"
#include "fault_table.h"
#include "interpreter.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

using sim::ControllerSim;
using sim::FaultEntry;

// A fault's values as Python gives them: numbers in kvtrn5-sim's units.
using FaultValues = std::vector<double>;

// The fault table's row for a name; a ValueError names the known ones.
const FaultEntry& fault_named(std::string_view name) {
    if (const FaultEntry* entry = sim::find_fault(name)) return *entry;
    throw py::value_error("unknown fault \"" + std::string(name) + "\" (known: " + sim::fault_names() + ")");
}

// Takes any Python iterable, so the slice of a fault tuple and the py::args of inject() share it.
// An int is converted, 800 becoming 800.0; an item that is no number makes cast() throw, which
// Python sees as a RuntimeError. An empty iterable gives no values.
FaultValues fault_values(const py::handle& values) {
    FaultValues numbers;
    for (const py::handle value : values) numbers.push_back(value.cast<double>());
    return numbers;
}

// The object behind kvtrn5.Simulator. It owns the ControllerSim and turns Python arguments into
// its options and faults. It has two states, running and closed, and close() is a one-way step
// between them.
class PySimulator {
public:
    // The simulator is made first, because inject() needs a live one to arm the listed faults on.
    // If a fault is refused, the exception leaves the constructor and sim_ is destroyed with it,
    // so Python never gets an object with only part of its list armed.
    PySimulator(double speedup, int baud, const py::list& faults, const std::optional<std::filesystem::path>& eeprom) {
        sim::Options options;
        options.speedup = speedup;
        options.baud = baud;
        // With None the option keeps the default that sim::Options gives it.
        if (eeprom) options.eeprom_file = eeprom->string();
        sim_ = std::make_unique<ControllerSim>(std::move(options));
        for (const py::handle fault : faults) {
            // A string has to be recognised before the tuple cast below, which converts any
            // iterable: "late-reply" would become ten one-letter strings and be looked up as a
            // fault named "l".
            if (py::isinstance<py::str>(fault)) {
                inject(fault.cast<std::string>(), {});
                continue;
            }
            const auto parts = fault.cast<py::tuple>();
            // Without this check parts[0] would be read from a tuple that has no first item.
            if (parts.empty()) throw py::value_error("a fault is a name or (name, value, ...), not ()");
            // The first item is the name and the rest are its values: ("late-reply", 800) gives
            // the slice (800,) and so one value, 800.0. A tuple holding just a name gives an empty
            // slice, the same as the bare string.
            inject(parts[0].cast<std::string>(), fault_values(parts[py::slice(1, parts.size(), 1)]));
        }
    }

    // A value the fault cannot use is a std::invalid_argument: ValueError.
    void inject(std::string_view name, const FaultValues& values) {
        // The name is looked up before live() is asked, so an unknown name is reported as such
        // even on a closed simulator.
        const FaultEntry& entry = fault_named(name);
        live().inject(entry.fault, sim::fault_params(entry, values));
    }

    // Repeats close() harmlessly when the script has already called it: resetting an empty pointer
    // does nothing.
    ~PySimulator() { close(); }

    PySimulator(const PySimulator&) = delete;
    PySimulator& operator=(const PySimulator&) = delete;

    // Stops serving: a Motor still on the port finds the line gone. The
    // server thread may take a moment to end.
    void close() {
        // Destroying the simulator can wait for its server thread, so it is done without the GIL
        // and other Python threads can run meanwhile. The lambda must therefore touch no Python
        // object.
        run_without_gil([this] { sim_.reset(); });
    }

    // The way to the simulator for the bound methods and properties: after close() they raise
    // ValueError here instead of following a null pointer. The reference is good only until
    // close(), so callers fetch it anew for each call and do not keep it.
    ControllerSim& live() {
        if (!sim_) throw py::value_error("the simulator is closed");
        return *sim_;
    }

private:
    // Null once close() has run; nothing sets it again, so a closed simulator stays closed.
    std::unique_ptr<ControllerSim> sim_;
};

// An EEPROM file that cannot be read or written is a file's trouble: OSError.
void translate_eeprom_error(std::exception_ptr error) {
    // Only EepromError is caught. Any other exception leaves this function again, which is how
    // pybind11 learns that it must try the next translator; catching more here would turn
    // unrelated errors into OSError.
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
    // The docstring's fault list is built from the table itself, so a new row appears in help()
    // without an edit here. A row with values gives its name, the value names, a colon, the effect
    // and the values' description in brackets; a row without values gives just name and effect.
    for (const FaultEntry& entry : sim::fault_table()) {
        fault_list += "\n  " + std::string(entry.name);
        for (const sim::FaultValue& value : entry.values()) fault_list += " " + std::string(value.name);
        fault_list += ": " + std::string(entry.effect);
        if (!entry.values().empty()) fault_list += " (" + sim::describe_values(entry) + ")";
    }

    py::class_<PySimulator>(module, "Simulator",
                            (R"(A simulated KV-TRN5 controller on a pseudo-terminal.

It serves from a thread of its own inside this process; open `port` with
kvtrn5.Motor as the controller's serial port. Moves take the controller's
real time divided by `speedup`; `baud` paces the replies (0: at once);
`eeprom` names a file holding the three power-up positions, which storing
the positions rewrites. It keeps every command it receives in memory.

`faults` lists misbehaviours armed from the start, in order, each a name
or a tuple (name, value, ...); inject() arms one later. The values are
those of kvtrn5-sim --fault NAME:V[,V], in the same units. A fault
strikes once, on the next exchange it fits, unless it says otherwise.)" +
                             fault_list + R"(

Used as a context manager, leaving the block stops it.)")
                                .c_str())
        .def(py::init<double, int, const py::list&, const std::optional<std::filesystem::path>&>(),
             arg("speedup") = 1.0, arg("baud") = 0, arg("faults") = py::list(), arg("eeprom") = py::none())
        .def_property_readonly(
            "port", [](PySimulator& self) { return self.live().port_path(); },
            "The pseudo-terminal's path, e.g. /dev/pts/3.")
        .def(
            "steps", [](PySimulator& self, int channel) { return self.live().steps(channel); }, arg("channel"),
            "The channel's step count now (0 to 2), also in the middle of a move.")
        .def(
            "set_steps", [](PySimulator& self, int channel, long long steps) { self.live().set_steps(channel, steps); },
            arg("channel"), arg("steps"), "Puts the channel at a step count, as if it had moved there.")
        .def(
            "running", [](PySimulator& self, int channel) { return self.live().running(channel); }, arg("channel"),
            "True while the channel runs forward or backward.")
        .def_property_readonly(
            "pulse_duration", [](PySimulator& self) { return self.live().pulse_duration(); },
            "The pulse duration set last (larger is slower).")
        .def_property_readonly(
            "eeprom", [](PySimulator& self) { return self.live().eeprom(); }, "The three step counts stored last.")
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
                // Everything after the name arrives in the args tuple, so inject("late-reply",
                // 800) takes the same path as ("late-reply", 800) in the constructor's list.
                self.inject(name, fault_values(values));
            },
            arg("name"), "Arms a fault by its name, with its values if any: inject(\"late-reply\", 800).")
        .def("close", &PySimulator::close, "Stops the simulator.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](PySimulator& self, const py::object&, const py::object&, const py::object&) { self.close(); },
            arg("exc_type"), arg("exc_value"), arg("traceback"));
}

}  // namespace kvtrn5::python
