#pragma once
// The parts of the Python module kvtrn5, each adding its names to the module.
#include <pybind11/pybind11.h>

namespace kvtrn5::python {

class PyMotor;

// A new exception type kvtrn5.`name`, derived from `bases`, added to the
// module, which keeps it for good: the handle borrows from the module.
pybind11::handle add_error_type(pybind11::module_& module, const char* name, const char* doc, pybind11::tuple bases);

// IoError, NoReplyError, ConnectionLostError, AbandonedError, MotorValueError,
// MissingTokenError, LimitError, and the translation of the C++ errors into them.
void add_link_errors(pybind11::module_& module);
// Motor.
void add_motor(pybind11::module_& module);
// Motor.run_sequence and Motor.check_sequence.
void add_sequence_methods(pybind11::class_<PyMotor>& motor);
// scan, grid, together, and the sequences' errors.
void add_sequences(pybind11::module_& module);
// Simulator.
void add_simulator(pybind11::module_& module);

}  // namespace kvtrn5::python
