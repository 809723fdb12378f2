// kvtrn5.Motor: the C++ Motor for Python, with its operations, fields and
// reports under the same names, and what scripts add to them: absolute moves
// (move_to) and opt-in soft limits.
//
// The fields are copied after every operation, so reading them never waits
// for a move in progress. How calls take turns, release the GIL and answer
// Ctrl+C is PyMotor's business (py_motor.h).
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "motor_limits.h"
#include "py_motor.h"
#include "wire_protocol.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

// Limits are checked only for a channel in use; the Motor refuses the others.
bool in_use(const Motor& motor, int motor_num) { return motor_num >= 0 && motor_num < motor.mnum(); }

// Leaving a `with` block disconnects. When the block raised, its exception is
// the one that matters: a failed store is then only reported on stderr.
void exit_context(PyMotor& self, const py::object& exc_type) {
    // It is a named object because run_in_turn takes its operation by non-const reference, to
    // which a lambda written in the call would not bind. The Motor is looked up inside the lambda,
    // so motor() is reached only once the owner check has passed and the turn is held.
    auto disconnect = [&] { self.motor().disconnect(); };
    if (exc_type.is_none()) {
        // No exception is under way here, so a failed store may raise out of the with statement
        // like any other error. If a Ctrl+C is pending too, call raises that first and the store's
        // error is dropped.
        self.call(disconnect);
        return;
    }
    // Unlike call, run_in_turn keeps the error of disconnect in the outcome and leaves a Ctrl+C
    // pending, so the two can be dealt with one after the other below.
    auto outcome = self.run_in_turn(disconnect);
    try {
        outcome.get();
    } catch (const std::exception& error) {
        self.report_error("Positions not stored on leaving the with block for " + self.serial() + ": " + error.what());
    }
    // This comes last so that the failed store is reported even when a KeyboardInterrupt then
    // takes the place of the block's exception.
    raise_pending_interrupt();
}

// A Motor operation as a method of the Python Motor, under the same name.
template <class Result, class... Args>
auto on_motor(Result (Motor::*operation)(Args...)) {
    // The member pointer carries the argument types but no default values, which is why each def
    // below repeats them with arg. The arguments are already C++ values when call releases the
    // GIL, and capturing them by reference holds because call returns only after the operation has
    // ended.
    return [operation](PyMotor& self, Args... args) {
        return self.call([&] { return (self.motor().*operation)(args...); });
    };
}

// Moves wait as long as the move takes, so their calls are watched for
// Ctrl+C. Each is checked against the limits first, with the angles as they
// are when its turn comes.
int run(PyMotor& self, int motor_num, double angle, bool ifprint) {
    return self.call_watched([&] {
        Motor& motor = self.motor();
        // The angle is relative, so the end is the last read angle plus it: at 30 degrees, a run
        // of 20 is checked as 50. in_use must come first, as it keeps motor_num within the angle
        // array. A LimitError thrown here leaves the operation before motor.run and reaches Python
        // when call_watched fetches the outcome.
        if (in_use(motor, motor_num)) self.limits().check_target(motor_num, motor.motor_angle()[motor_num] + angle);
        return motor.run(motor_num, angle, ifprint);
    });
}

// Turns an absolute angle into the relative one that Motor::run takes. With the channel at 30
// degrees and a target of 45, the limits are checked against 45 and the Motor is told to move 15.
int move_to(PyMotor& self, int motor_num, double angle, bool ifprint) {
    return self.call_watched([&] {
        Motor& motor = self.motor();
        // A channel not in use goes to the Motor with the angle unchanged, only to be refused
        // there. This has to happen before the angle array is indexed below.
        if (!in_use(motor, motor_num)) return motor.run(motor_num, angle, ifprint);
        self.limits().check_target(motor_num, angle);
        // The difference is taken within the turn that also makes the move. Worked out before the
        // turn, it could rest on an angle that another thread's move has changed since.
        return motor.run(motor_num, angle - motor.motor_angle()[motor_num], ifprint);
    });
}

// A reset is a move that ends at zero, so zero itself is the target checked, wherever the channel
// stands. With limits of (10, 90) it is therefore refused, because zero lies outside them.
void reset(PyMotor& self, int motor_num, bool ifprint) {
    self.call_watched([&] {
        Motor& motor = self.motor();
        if (in_use(motor, motor_num)) self.limits().check_target(motor_num, 0.0);
        motor.reset(motor_num, ifprint);
    });
}

// This goes through call and not call_watched: the run itself has no end, but the exchange that
// starts or stops it is over within the link's bounds.
int run_continue(PyMotor& self, int motor_num, int state) {
    return self.call([&] {
        Motor& motor = self.motor();
        // Only a valid channel and state are made into a command for checking. Other values skip
        // the check and go to the Motor as they are.
        if (in_use(motor, motor_num) && state >= -1 && state <= 1) {
            // The command is built only to be checked, so that the rule for continuous runs is
            // kept in check_command alone. Channel 0 with state 1 is checked as "c11", which a
            // limited channel refuses, while state 0 passes as a stop.
            self.limits().check_command(motor, wire::make_command('c', wire::channel_digit(motor_num), state));
        }
        return motor.run_continue(motor_num, state);
    });
}

// After a command written as it is, the Motor's positions and speed are read
// again where it may have changed them, so that its angles, and the limits
// measured from them, stay true.
void read_back_after(Motor& motor, std::string_view cmd) {
    // The characters read below are looked at only in text that is_command accepts.
    if (!wire::is_command(cmd)) return;
    const char letter = cmd[0];
    // The command counts channels from '1' and the Motor from 0, so '1' gives 0 and '3' gives 2.
    // Any other character gives a number outside 0 to 2, and one_channel is then false.
    const int channel = cmd[1] - '1';
    const bool one_channel = channel >= 0 && channel < motor.mnum();
    if ((letter == 'a' || letter == 'c') && one_channel) motor.get_pos(channel);
    if (letter == 'f') {
        for (int i = 0; i < motor.mnum(); ++i) motor.get_pos(i);
    }
    if (letter == 'd') motor.get_speed();
}

std::vector<std::string> send_cmd(PyMotor& self, const std::string& cmd) {
    // Check, exchange and read-back form one operation and so share one turn. Split into several
    // calls, they would let another thread move the motor after the check, or read the old
    // position before the read-back. If the check or the exchange throws, the steps after it are
    // skipped.
    const auto send = [&] {
        self.limits().check_command(self.motor(), cmd);
        std::vector<std::string> tokens = self.motor().send_cmd(cmd);
        read_back_after(self.motor(), cmd);
        return tokens;
    };
    // Only a move's reply waits for the motion to end, so only a move needs the Motor's thread and
    // the watch for Ctrl+C.
    return wire::is_move(cmd) ? self.call_watched(send) : self.call(send);
}

// A field as a read-only property; an array becomes a new list at every read.
template <class Value>
auto field(Value MotorFields::*member) {
    // fields() hands over a copy taken under its own mutex and not under the turn. It also checks
    // the owner, so in a forked child reading a property raises IoError just as an operation does.
    return [member](const PyMotor& self) -> py::object { return py::cast(self.fields().*member); };
}

}  // namespace

void add_motor(py::module_& module) {
    using py::arg;
    // Counting has to start before the first Motor exists, since each one notes the fork count at
    // construction and compares it later to tell whether it is in a child.
    watch_for_forks();
    auto motor = py::class_<PyMotor>(module, "Motor", R"(One open connection to a KV-TRN5 controller.

Opening it opens the serial port at 9600 baud, waits `settle_wait` seconds
(the controller needs 3 after the port opens), greets the controller (its
answer is printed, one word a line), reads the three positions and the pulse
duration and prints "Motor Connected!". Without types every channel is
"RBX-ONK". Channels are numbered 0 to 2.

`limits`, when given, holds for each channel None or a pair (low, high) of
absolute angles in degrees: run, move_to and reset then refuse, with
LimitError and nothing sent, any move whose end would lie outside; so does
send_cmd for such a move, and run_continue for a limited channel (a
continuous run has no end). Without it the operations are the C++ ones.

Used as a context manager, leaving the block stores the positions in the
controller's EEPROM and closes the port, also when the block raises.

Every exchange releases the GIL: other Python threads run during a move. A
Ctrl+C during a move does not cut it short: the move completes, its position
is read, then KeyboardInterrupt is raised; a second Ctrl+C gives up waiting
at once (the connection is lost). A Motor may be used from several threads;
their calls run one after another. In a child process made by fork(), a
Motor of the parent raises IoError on every call.)")
                     .def(py::init([](std::string serial, int mnum, std::vector<std::string> mtype, double settle_wait,
                                      const py::object& limits) {
                              // The limits are read here, while the GIL is still held, because
                              // doing so calls into Python. Bad limits or a bad settle_wait throw
                              // during construction, before open touches the port.
                              auto motor = std::make_unique<PyMotor>(std::move(serial), mnum, std::move(mtype),
                                                                     settle_wait, MotorLimits(limits, mnum));
                              // If this throws, the unique_ptr destroys the half-made Motor and
                              // the script gets the exception and no object.
                              motor->open();
                              return motor;
                          }),
                          arg("serial") = "COM4", arg("mnum") = 3, arg("mtype") = std::vector<std::string>{},
                          py::kw_only(), arg("settle_wait") = 3.0, arg("limits") = py::none(),
                          "Opens `serial` for `mnum` channels of the types in `mtype` (\"RBX-ONK\" or \"TS-HLQ\").\n"
                          "ValueError, before the port is opened, for an unknown type, more than 3 channels,\n"
                          "fewer types than channels or limits that are no (low, high) pairs. `settle_wait`\n"
                          "(seconds) may be 0 for a simulator. `limits`: None, or a list with, for each channel,\n"
                          "None or (low, high) in degrees.")
                     .def("run", &run, arg("motor_num"), arg("angle"), arg("ifprint") = false,
                          "Moves the channel by `angle` degrees, waits until the move is over and reads its position. "
                          "Returns 1.")
                     .def("move_to", &move_to, arg("motor_num"), arg("angle"), arg("ifprint") = false,
                          "Moves the channel to the absolute angle `angle` degrees: by `angle` less its angle as last "
                          "read, as run does. Returns 1.")
                     .def("get_pos", on_motor(&Motor::get_pos), arg("motor_num"), arg("ifprint") = false,
                          "Reads the channel's position. Returns 1.")
                     .def("run_continue", &run_continue, arg("motor_num"), arg("state"),
                          "Runs the channel forward (1) or backward (-1) until stopped (0); stopping reads the "
                          "position. Returns 1.")
                     .def("reset", &reset, arg("motor_num"), arg("ifprint") = false,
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
                     .def("send_cmd", &send_cmd, arg("cmd"),
                          "Writes one command and returns its reply's words, without the closing END. After a\n"
                          "move, a run or stop, a zeroing or a speed command, what it may have changed (the\n"
                          "channel's position, all positions, the pulse duration) is read back, so that\n"
                          "motor_pos, motor_angle, speed and the limits stay true.")
                     .def("disconnect", on_motor(&Motor::disconnect),
                          "Stores the positions in the EEPROM and closes the port. If storing fails the port "
                          "stays open, so a later call tries again.")
                     .def("__enter__", [](py::object self) { return self; })
                     .def(
                         "__exit__",
                         [](PyMotor& self, const py::object& exc_type, const py::object&, const py::object&) {
                             // Nothing is returned, which Python sees as None, so an exception
                             // raised in the block carries on after the disconnect.
                             exit_context(self, exc_type);
                         },
                         arg("exc_type"), arg("exc_value"), arg("traceback"))
                     .def_property_readonly("state", field(&MotorFields::state), "1 while open, 0 once closed.")
                     .def_property_readonly("mnum", field(&MotorFields::mnum), "Number of channels in use.")
                     .def_property_readonly("speed", field(&MotorFields::speed),
                                            "Pulse duration as last read (larger is slower).")
                     .def_property_readonly("SPC", field(&MotorFields::spc), "Steps per turn of each channel.")
                     .def_property_readonly("motor_pos", field(&MotorFields::motor_pos),
                                            "Step count of each channel as last read.")
                     .def_property_readonly("motor_angle", field(&MotorFields::motor_angle),
                                            "Angle of each channel as last read, degrees.")
                     .def_property_readonly("mtype", field(&MotorFields::mtype),
                                            "The motor type names, in the order of PSClib.")
                     .def_property_readonly("PSClib", field(&MotorFields::psclib), "Steps per turn of each motor type.")
                     .def_property_readonly("serial", field(&MotorFields::serial), "The port's name.")
                     .def_property_readonly(
                         "limits", [](const PyMotor& self) { return self.limits().as_python(self.fields().mnum); },
                         "Each channel's (low, high) limits in degrees, or None where it has none.")
                     .def("__repr__", [](const PyMotor& self) {
                         // serial() needs neither the lock nor the owner check, so the name can be
                         // shown in any process. Going through Python's repr adds the quotes and
                         // escapes.
                         const std::string port = py::repr(py::str(self.serial())).cast<std::string>();
                         // This must be settled before fields() is called below, which would raise
                         // IoError in a child and leave the object without a printable form.
                         if (!self.owned_here()) return "<kvtrn5.Motor " + port + " of the parent process>";
                         return "<kvtrn5.Motor " + port + (self.fields().state == 1 ? " open>" : " closed>");
                     });
    add_sequence_methods(motor);
}

}  // namespace kvtrn5::python
