#pragma once
// The Python Motor's hold on its C++ Motor.
//
// Calls from any Python thread take turns on the Motor, each with the GIL
// released while it waits for the controller, so other threads run meanwhile.
// A call runs its exchange on the calling thread itself: nothing is handed to
// another thread, which keeps a query as cheap as the C++ call. Calls that
// may wait without bound (opening, with its settle wait, and moves, whose
// reply ends with the move) run on the Motor's JobThread instead, while the
// calling thread looks for Ctrl+C: a first one is raised once the call is
// over, a second one abandons the wait at once (the line is then lost) and
// raises KeyboardInterrupt. A Ctrl+C during any other call, which ends within
// the link's bounds, is raised when it returns.
//
// A Motor belongs to the process that opened it: in a child made by fork()
// every call raises IoError, and dropping it only lets go of the child's
// copies of the port's descriptors, leaving the parent's connection as it was.
#include <pybind11/pybind11.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "interpreter.h"
#include "job_thread.h"
#include "line_interrupt.h"
#include "motor_lib.h"
#include "motor_limits.h"
#include "python_stream.h"

namespace kvtrn5 {
class PosixSerialPort;
}

namespace kvtrn5::python {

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

    static MotorFields of(const Motor& motor);
};

// An operation's result or its error, kept until the GIL is back to hand it over.
template <class Result>
class Outcome {
public:
    template <class Operation>
    void run(Operation& operation) noexcept {
        try {
            value_.emplace(operation());
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    Result get() {
        if (error_) std::rethrow_exception(error_);
        return std::move(*value_);
    }

private:
    std::optional<Result> value_;
    std::exception_ptr error_;
};

template <>
class Outcome<void> {
public:
    template <class Operation>
    void run(Operation& operation) noexcept {
        try {
            operation();
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    void get() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
};

// A Ctrl+C that came in while a call ran is raised now that it is over.
void raise_pending_interrupt();

// Makes every fork() counted, so that a Motor knows when it is in a child;
// once, when the module is loaded.
void watch_for_forks();

class PyMotor {
public:
    // Checks the setup; the port is opened by open().
    PyMotor(std::string serial, int mnum, std::vector<std::string> mtype, double settle_wait, MotorLimits limits);
    // As the C++ Motor's destruction: stores the positions and closes the
    // port, reporting a failure on stderr instead of raising it (on the C++
    // streams while the interpreter shuts down). In a child process, only
    // lets go of the child's copies of the descriptors.
    ~PyMotor();

    PyMotor(const PyMotor&) = delete;
    PyMotor& operator=(const PyMotor&) = delete;

    // Opens the port and connects, looking for Ctrl+C meanwhile. Raises
    // KeyboardInterrupt for a Ctrl+C, once the connection is made, or at once
    // for a second one; the caller drops the half-made Motor then.
    void open();

    // Runs `operation` on the Motor in its turn, on this thread, with the
    // GIL released; then raises a Ctrl+C that came meanwhile, or returns the
    // operation's result or raises its error.
    template <class Operation>
    auto call(Operation&& operation) {
        auto outcome = run_in_turn(operation);
        raise_pending_interrupt();
        return outcome.get();
    }

    // The same, leaving a Ctrl+C pending and the outcome to the caller.
    template <class Operation>
    Outcome<std::invoke_result_t<Operation&>> run_in_turn(Operation& operation) {
        check_owner();
        Outcome<std::invoke_result_t<Operation&>> outcome;
        const std::unique_lock turn = wait_for_turn();
        run_without_gil([&] {
            const FieldsRefresh refresh{*this};
            outcome.run(operation);
        });
        return outcome;
    }

    // The same for an operation that may wait without bound: it runs on the
    // Motor's thread while this one looks for Ctrl+C.
    template <class Operation>
    auto call_watched(Operation&& operation) {
        auto outcome = run_watched(operation);
        raise_pending_interrupt();
        return outcome.get();
    }

    // The same, leaving a Ctrl+C pending (for PyErr_CheckSignals to raise)
    // and the outcome to the caller: a run of points finishes the move a
    // Ctrl+C came during, and knows whether it was made.
    template <class Operation>
    std::future<std::invoke_result_t<Operation&>> run_watched(Operation& operation) {
        check_owner();
        int interrupts = 0;
        const std::unique_lock turn = wait_for_turn();
        auto outcome = [&] {
            pybind11::gil_scoped_release released;
            return thread_->run(
                [&] {
                    const FieldsRefresh refresh{*this};
                    return operation();
                },
                kCtrlCPoll, [&] { watch_ctrl_c(interrupts); });
        }();
        // Looking took the Ctrl+C off Python's record; put it back for its handler.
        if (interrupts > 0) PyErr_SetInterrupt();
        return outcome;
    }

    // A line on sys.stderr.
    void report_error(const std::string& line) { err_ << line << std::endl; }

    // Only inside an operation.
    Motor& motor() { return *motor_; }

    MotorFields fields() const;
    const MotorLimits& limits() const { return limits_; }
    const std::string& serial() const { return serial_; }
    bool owned_here() const;

private:
    // How often a watched call looks for Ctrl+C.
    static constexpr std::chrono::milliseconds kCtrlCPoll{50};

    // Copies the fields when an operation ends, however it ends.
    struct FieldsRefresh {
        PyMotor& owner;
        ~FieldsRefresh();
    };

    void check_owner() const;
    void watch_ctrl_c(int& interrupts);
    // Waits until no other call uses the Motor, with the GIL released, and
    // raises KeyboardInterrupt for a Ctrl+C meanwhile: a call queued behind
    // another thread's move, which may last, can still be given up.
    std::unique_lock<std::timed_mutex> wait_for_turn();
    // In a child process: lets go of the copies of the descriptors and
    // leaves the rest, which belongs to the parent, untouched.
    void let_go_after_fork() noexcept;

    const std::string serial_;
    const int mnum_;
    std::vector<std::string> mtype_;
    std::chrono::milliseconds settle_wait_;
    const MotorLimits limits_;
    const long owner_;           // the process that opened the Motor, for messages
    const unsigned generation_;  // forks since the module was loaded, when the Motor was opened

    PythonTextStream out_{"stdout", std::cout};
    PythonTextStream err_{"stderr", std::cerr};
    mutable std::mutex fields_mutex_;
    MotorFields fields_;  // guarded by fields_mutex_
    // Ends the Motor's wait on the line from the calling thread.
    std::shared_ptr<LineInterrupt> interrupt_ = std::make_shared<LineInterrupt>();
    std::timed_mutex turn_;  // held by the call that uses the Motor
    std::unique_ptr<JobThread> thread_ = std::make_unique<JobThread>();
    PosixSerialPort* port_ = nullptr;  // owned by motor_
    std::unique_ptr<Motor> motor_;     // used only by the call that holds turn_
};

}  // namespace kvtrn5::python
