// kvtrn5.Motor: the C++ Motor for Python, with its operations, fields and
// reports under the same names.
//
// Every exchange runs on the Motor's own JobThread with the GIL released, so
// other Python threads run while the controller moves. The fields are copied
// after every operation, so reading them never waits for a move in progress.
//
// Ctrl+C does not cut an exchange short: a move completes and its position is
// read, then KeyboardInterrupt is raised. A second Ctrl+C while the same call
// waits gives up waiting (a controller that stalls never ends its move): the
// line is abandoned, the connection is lost, and KeyboardInterrupt is raised.
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings.h"
#include "interpreter.h"
#include "job_thread.h"
#include "line_interrupt.h"
#include "motor_lib.h"
#include "python_stream.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

// Longest settle wait accepted, seconds: a typo, not a controller, asks for more.
constexpr double kMaxSettleWait = 3600.0;

std::chrono::milliseconds settle_wait_from_seconds(double seconds) {
    if (!(seconds >= 0.0 && seconds <= kMaxSettleWait)) {
        throw py::value_error("settle_wait " + py::repr(py::float_(seconds)).cast<std::string>() +
                              " is not between 0 and 3600 seconds");
    }
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

// How often a call that waits for the controller looks for Ctrl+C.
constexpr std::chrono::milliseconds kCtrlCPoll{50};

// A Ctrl+C that came in while an exchange ran is raised now that it is over.
void raise_pending_interrupt() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// What Python reads of a Motor: its fields as they were after the last operation.
struct MotorFields {
    int state = 0;
    int mnum = 0;
    int speed = 0;
    std::array<double, 3> spc{};
    std::array<std::int64_t, 3> motor_pos{};
    std::array<double, 3> motor_angle{};
    std::array<std::string, 2> mtype{};
    std::array<double, 2> psclib{};
    std::string serial;

    static MotorFields of(const Motor& motor) {
        return {motor.state(),       motor.mnum(),  motor.speed(),  motor.SPC(),   motor.motor_pos(),
                motor.motor_angle(), motor.mtype(), motor.PSClib(), motor.serial()};
    }
};

class PyMotor {
public:
    // Raises no pending Ctrl+C itself: the caller does, once the object is
    // whole, so that its destructor closes the port.
    PyMotor(std::string serial, int mnum, std::vector<std::string> mtype, double settle_wait) {
        MotorLink link;
        link.timing.settle_wait = settle_wait_from_seconds(settle_wait);
        link.out = &out_;
        link.err = &err_;
        link.interrupt = interrupt_;
        run_watched([&] {
            motor_ = std::make_unique<Motor>(std::move(serial), mnum, std::move(mtype), std::move(link));
        }).get();
    }

    // As the C++ Motor's destruction: stores the positions and closes the
    // port, reporting a failure on stderr instead of raising it (on the C++
    // streams while the interpreter shuts down).
    ~PyMotor() { run_without_gil([this] { thread_.run([this] { motor_.reset(); }); }); }

    PyMotor(const PyMotor&) = delete;
    PyMotor& operator=(const PyMotor&) = delete;

    // Runs `operation` on the Motor's thread, raises a Ctrl+C that came
    // meanwhile, then returns the operation's result or raises its error.
    template <class Operation>
    auto call(Operation&& operation) {
        auto outcome = run_watched(operation);
        raise_pending_interrupt();
        return outcome.get();
    }

    // Runs `operation` on the Motor's thread with the GIL released and
    // returns its outcome. A Ctrl+C meanwhile is left pending; a second one
    // abandons the line.
    template <class Operation>
    std::future<std::invoke_result_t<Operation&>> run_watched(Operation&& operation) {
        int interrupts = 0;
        auto outcome = [&] {
            py::gil_scoped_release released;
            return thread_.run(
                [&] {
                    const FieldsRefresh refresh{*this};
                    return operation();
                },
                kCtrlCPoll,
                [&] {
                    py::gil_scoped_acquire gil;
                    if (PyOS_InterruptOccurred() && ++interrupts == 2) interrupt_->trigger();
                });
        }();
        // Looking took the Ctrl+C off Python's record; put it back for its handler.
        if (interrupts > 0) PyErr_SetInterrupt();
        return outcome;
    }

    // A line on sys.stderr.
    void report_error(const std::string& line) { err_ << line << std::endl; }

    Motor& motor() { return *motor_; }

    MotorFields fields() const {
        std::lock_guard lock(fields_mutex_);
        return fields_;
    }

private:
    // Copies the fields when an operation ends, however it ends.
    struct FieldsRefresh {
        PyMotor& owner;
        ~FieldsRefresh() {
            if (!owner.motor_) return;
            MotorFields now = MotorFields::of(*owner.motor_);
            std::lock_guard lock(owner.fields_mutex_);
            owner.fields_ = std::move(now);
        }
    };

    PythonTextStream out_{"stdout", std::cout};
    PythonTextStream err_{"stderr", std::cerr};
    mutable std::mutex fields_mutex_;
    MotorFields fields_;  // guarded by fields_mutex_
    // Ends the Motor's wait on the line from the calling thread.
    std::shared_ptr<LineInterrupt> interrupt_ = std::make_shared<LineInterrupt>();
    JobThread thread_;
    std::unique_ptr<Motor> motor_;  // created, used and destroyed on thread_ only
};

// Leaving a `with` block disconnects. When the block raised, its exception is
// the one that matters: a failed store is then only reported on stderr.
void exit_context(PyMotor& self, const py::object& exc_type) {
    auto disconnect = [&] { self.motor().disconnect(); };
    if (exc_type.is_none()) {
        self.call(disconnect);
        return;
    }
    try {
        self.run_watched(disconnect).get();
    } catch (const std::exception& error) {
        self.report_error("Positions not stored on leaving the with block for " + self.fields().serial + ": " +
                          error.what());
    }
    raise_pending_interrupt();
}

// A Motor operation as a method of the Python Motor, under the same name.
template <class Result, class... Args>
auto on_motor(Result (Motor::*operation)(Args...)) {
    return [operation](PyMotor& self, Args... args) {
        return self.call([&] { return (self.motor().*operation)(args...); });
    };
}

// A field as a read-only property; an array becomes a new list at every read.
template <class Value>
auto field(Value MotorFields::*member) {
    return [member](const PyMotor& self) -> py::object {
        return py::cast(self.fields().*member);
    };
}

}  // namespace

void add_motor(py::module_& module) {
    using py::arg;
    py::class_<PyMotor>(module, "Motor", R"(One open connection to a KV-TRN5 controller.

Opening it opens the serial port at 9600 baud, waits `settle_wait` seconds
(the controller needs 3 after the port opens), greets the controller (its
answer is printed, one word a line), reads the three positions and the pulse
duration and prints "Motor Connected!". Without types every channel is
"RBX-ONK". Channels are numbered 0 to 2.

Used as a context manager, leaving the block stores the positions in the
controller's EEPROM and closes the port, also when the block raises.

Every exchange releases the GIL: other Python threads run during a move. A
Ctrl+C during a move does not cut it short: the move completes, its position
is read, then KeyboardInterrupt is raised. A Motor may be used from several
threads; their calls run one after another.)")
        .def(py::init([](std::string serial, int mnum, std::vector<std::string> mtype, double settle_wait) {
                 auto motor = std::make_unique<PyMotor>(std::move(serial), mnum, std::move(mtype), settle_wait);
                 raise_pending_interrupt();
                 return motor;
             }),
             arg("serial") = "COM4",
             arg("mnum") = 3, arg("mtype") = std::vector<std::string>{}, py::kw_only(),
             arg("settle_wait") = 3.0,
             "Opens `serial` for `mnum` channels of the types in `mtype` (\"RBX-ONK\" or \"TS-HLQ\").\n"
             "ValueError, before the port is opened, for an unknown type, more than 3 channels\n"
             "or fewer types than channels. `settle_wait` (seconds) may be 0 for a simulator.")
        .def("run", on_motor(&Motor::run), arg("motor_num"), arg("angle"), arg("ifprint") = false,
             "Moves the channel by `angle` degrees, waits until the move is over and reads its position. "
             "Returns 1.")
        .def("get_pos", on_motor(&Motor::get_pos), arg("motor_num"), arg("ifprint") = false,
             "Reads the channel's position. Returns 1.")
        .def("run_continue", on_motor(&Motor::run_continue), arg("motor_num"), arg("state"),
             "Runs the channel forward (1) or backward (-1) until stopped (0); stopping reads the "
             "position. Returns 1.")
        .def("reset", on_motor(&Motor::reset), arg("motor_num"), arg("ifprint") = false,
             "Moves the channel back by its angle, to zero.")
        .def("set_speed", on_motor(&Motor::set_speed), arg("speed"), arg("ifprint") = false,
             "Sets the pulse duration (larger is slower: 80 fast, 100, 150 slow) and reads it back. "
             "Returns 1.")
        .def("get_speed", on_motor(&Motor::get_speed), arg("ifprint") = false,
             "Reads the pulse duration into `speed`. Returns 1.")
        .def("save_pos", on_motor(&Motor::save_pos), arg("ifprint") = false,
             "Stores the positions in the controller's EEPROM. Returns 1.")
        .def("clear_pos", on_motor(&Motor::clear_pos), arg("ifprint") = false,
             "Makes the current positions zero. Returns 1.")
        .def("send_cmd", on_motor(&Motor::send_cmd), arg("cmd"),
             "Writes one command and returns its reply's words, without the closing END.")
        .def("disconnect", on_motor(&Motor::disconnect),
             "Stores the positions in the EEPROM and closes the port. If storing fails the port "
             "stays open, so a later call tries again.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](PyMotor& self, const py::object& exc_type, const py::object&, const py::object&) {
                exit_context(self, exc_type);
            },
            arg("exc_type"), arg("exc_value"), arg("traceback"))
        .def_property_readonly("state", field(&MotorFields::state), "1 while open, 0 once closed.")
        .def_property_readonly("mnum", field(&MotorFields::mnum), "Number of channels in use.")
        .def_property_readonly("speed", field(&MotorFields::speed), "Pulse duration as last read (larger is slower).")
        .def_property_readonly("SPC", field(&MotorFields::spc), "Steps per turn of each channel.")
        .def_property_readonly("motor_pos", field(&MotorFields::motor_pos), "Step count of each channel as last read.")
        .def_property_readonly("motor_angle", field(&MotorFields::motor_angle),
                               "Angle of each channel as last read, degrees.")
        .def_property_readonly("mtype", field(&MotorFields::mtype), "The motor type names, in the order of PSClib.")
        .def_property_readonly("PSClib", field(&MotorFields::psclib), "Steps per turn of each motor type.")
        .def_property_readonly("serial", field(&MotorFields::serial), "The port's name.")
        .def("__repr__", [](const PyMotor& self) {
            const MotorFields fields = self.fields();
            return "<kvtrn5.Motor " + py::repr(py::str(fields.serial)).cast<std::string>() +
                   (fields.state == 1 ? " open>" : " closed>");
        });
}

}  // namespace kvtrn5::python
