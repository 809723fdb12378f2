// The Python module kvtrn5: the controller link and the simulated controller.
#include "bindings.h"

// Fills the module when Python imports it: docstring and version, then the link's error types with
// their translator, the sequences, Motor and the simulator. An exception from any of these steps
// makes the import fail.
PYBIND11_MODULE(kvtrn5, module) {
    module.doc() = R"(Drives a KV-TRN5 stepper-motor controller on a serial port.

    with kvtrn5.Motor("/dev/ttyUSB0", 3, ["TS-HLQ", "RBX-ONK", "TS-HLQ"]) as m:
        m.run(0, 30.0)          # channel 0 by +30 degrees
        print(m.motor_angle[0])

kvtrn5.Simulator serves a simulated controller to try scripts without one.)";
    module.attr("__version__") = KVTRN5_VERSION;
    kvtrn5::python::add_link_errors(module);
    kvtrn5::python::add_sequences(module);
    kvtrn5::python::add_motor(module);
    kvtrn5::python::add_simulator(module);
}
