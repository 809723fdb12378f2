// The link's errors as Python exceptions. Each derives from the builtin a
// Python user would catch for it; the messages are the C++ ones, unchanged.
#include <exception>

#include "bindings.h"
#include "link_errors.h"
#include "motor_limits.h"

namespace py = pybind11;

namespace kvtrn5::python {
namespace {

struct ErrorTypes {
    py::handle io;
    py::handle no_reply;
    py::handle connection_lost;
    py::handle abandoned;
    py::handle move;
    py::handle value;
    py::handle missing_token;
    py::handle limit;
};

// The module holds the types for good; the handles borrow from it.
ErrorTypes error_types;

void translate(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const NoReplyError& e) {
        PyErr_SetString(error_types.no_reply.ptr(), e.what());
    } catch (const AbandonedError& e) {
        PyErr_SetString(error_types.abandoned.ptr(), e.what());
    } catch (const MoveError& e) {
        PyErr_SetString(error_types.move.ptr(), e.what());
    } catch (const ConnectionLostError& e) {
        PyErr_SetString(error_types.connection_lost.ptr(), e.what());
    } catch (const IoError& e) {
        PyErr_SetString(error_types.io.ptr(), e.what());
    } catch (const MissingTokenError& e) {
        PyErr_SetString(error_types.missing_token.ptr(), e.what());
    } catch (const ValueError& e) {
        PyErr_SetString(error_types.value.ptr(), e.what());
    } catch (const LimitError& e) {
        PyErr_SetString(error_types.limit.ptr(), e.what());
    }
    // Anything else goes on to pybind11's own translations.
}

}  // namespace

py::handle add_error_type(py::module_& module, const char* name, const char* doc, py::tuple bases) {
    const std::string qualified = "kvtrn5." + std::string(name);
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
    if (type == nullptr) throw py::error_already_set();
    module.add_object(name, type);  // takes the reference
    return type;
}

void add_link_errors(py::module_& module) {
    const py::handle os_error = PyExc_OSError;
    const py::handle timeout_error = PyExc_TimeoutError;
    const py::handle connection_error = PyExc_ConnectionError;
    const py::handle value_error = PyExc_ValueError;

    error_types.io = add_error_type(
        module, "IoError", "The serial port cannot be opened or fails in use, or the controller does not answer.",
        py::make_tuple(os_error));
    // Also a TimeoutError: the controller did not finish its reply in time,
    // which is what `except TimeoutError` is written for.
    error_types.no_reply = add_error_type(
        module, "NoReplyError",
        "The port works but the controller did not close its reply with END in time. The reply is\n"
        "then owed, and set aside before the next command.",
        py::make_tuple(error_types.io, timeout_error));
    // Also a ConnectionError: the connection is gone for good.
    error_types.connection_lost = add_error_type(
        module, "ConnectionLostError",
        "The connection cannot be used any more: the port hung up or failed, a reply that was owed\n"
        "never came, or the wait was abandoned. Every later operation fails the same way at once;\n"
        "closing stores nothing.",
        py::make_tuple(error_types.io, connection_error));
    error_types.abandoned = add_error_type(module, "AbandonedError",
                                           "The wait for a reply was given up (a second Ctrl+C during a call).",
                                           py::make_tuple(error_types.connection_lost));
    error_types.move = add_error_type(
        module, "MoveError",
        "The controller ended a move, but the channel does not stand where the steps sent should have\n"
        "put it (a move it refused, steps that slipped): the move was not made as asked. The message\n"
        "says where the channel stands, which the Motor's fields show too.",
        py::make_tuple(error_types.io));
    // Not named ValueError, so that `from kvtrn5 import *` does not hide the builtin.
    error_types.value = add_error_type(
        module, "MotorValueError",
        "A value the Motor cannot use: a reply that cannot be read (a byte outside ASCII, a token that "
        "is not a number, a line broken off) or an angle that is not a finite number.",
        py::make_tuple(value_error));
    // A reply without its value is as unusable as one with an unreadable
    // value: one `except kvtrn5.MotorValueError` covers every unusable reply.
    error_types.missing_token = add_error_type(module, "MissingTokenError",
                                               "A reply that lacks the token the operation needs.",
                                               py::make_tuple(error_types.value));
    // A move the script asked for but may not make is a value it cannot use,
    // as an angle that is not a number is.
    error_types.limit = add_error_type(
        module, "LimitError",
        "A move whose end would lie outside its channel's limits, given with Motor(limits=...).\n"
        "Nothing was sent to the controller.",
        py::make_tuple(error_types.value));

    py::register_exception_translator(&translate);
}

}  // namespace kvtrn5::python
