#include "py_motor.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "link_clock.h"
#include "link_errors.h"
#include "posix_serial_port.h"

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

// The link's clock, whose waits end as soon as the Motor's interrupt is
// triggered: a second Ctrl+C during the settle wait ends it at once.
class InterruptibleClock final : public Clock {
public:
    explicit InterruptibleClock(std::shared_ptr<LineInterrupt> interrupt) : interrupt_(std::move(interrupt)) {}

    time_point now() const override { return std::chrono::steady_clock::now(); }

    void sleep_for(std::chrono::milliseconds duration) override {
        const auto deadline = now() + duration;
        while (!interrupt_->triggered()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now()).count();
            if (left <= 0) return;
            pollfd triggered{interrupt_->descriptor(), POLLIN, 0};
            ::poll(&triggered, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        }
    }

private:
    std::shared_ptr<LineInterrupt> interrupt_;
};

// The port as the Motor uses it, writing nothing once the wait on the line
// has been abandoned: a command written after the settle wait was cut short
// would leave its reply in the line for whoever opens the port next.
class AbandonAwarePort final : public SerialPort {
public:
    AbandonAwarePort(std::unique_ptr<SerialPort> port, std::shared_ptr<LineInterrupt> interrupt)
        : port_(std::move(port)), interrupt_(std::move(interrupt)) {}

    void open(const std::string& name, const LineSettings& settings) override { port_->open(name, settings); }
    void write(std::string_view bytes) override {
        if (interrupt_->triggered()) throw AbandonedError("the wait for the controller was abandoned; nothing sent");
        port_->write(bytes);
    }
    LineRead read_line(std::chrono::milliseconds budget) override { return port_->read_line(budget); }
    void check_line() override { port_->check_line(); }
    int descriptor() const noexcept override { return port_->descriptor(); }
    void close() noexcept override { port_->close(); }

private:
    std::unique_ptr<SerialPort> port_;
    std::shared_ptr<LineInterrupt> interrupt_;
};

// How many forks stand between the process that loaded the module and this
// one: a Motor made before a fork is the parent's. Counted by the fork
// itself, so that telling costs a call nothing (asking the system for the
// process id costs a system call every time).
std::atomic<unsigned> forks_since_load{0};

void count_fork_in_child() { forks_since_load.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void watch_for_forks() {
    if (::pthread_atfork(nullptr, nullptr, &count_fork_in_child) != 0) {
        throw std::runtime_error("cannot watch for fork(): out of memory");
    }
}

MotorFields MotorFields::of(const Motor& motor) {
    return {motor.state(),       motor.mnum(),  motor.speed(),  motor.SPC(),   motor.motor_pos(),
            motor.motor_angle(), motor.mtype(), motor.PSClib(), motor.serial()};
}

void raise_pending_interrupt() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

PyMotor::PyMotor(std::string serial, int mnum, std::vector<std::string> mtype, double settle_wait, MotorLimits limits)
    : serial_(std::move(serial)),
      mnum_(mnum),
      mtype_(std::move(mtype)),
      settle_wait_(settle_wait_from_seconds(settle_wait)),
      limits_(std::move(limits)),
      owner_(::getpid()),
      generation_(forks_since_load.load(std::memory_order_relaxed)) {}

void PyMotor::open() {
    call_watched([this] {
        auto port = std::make_unique<PosixSerialPort>(PortLockOptions{{}, std::chrono::seconds{5}, &err_});
        PosixSerialPort* const port_in_use = port.get();
        MotorLink link;
        link.port = std::make_unique<AbandonAwarePort>(std::move(port), interrupt_);
        link.clock = std::make_shared<InterruptibleClock>(interrupt_);
        link.timing.settle_wait = settle_wait_;
        link.out = &out_;
        link.err = &err_;
        link.interrupt = interrupt_;
        motor_ = std::make_unique<Motor>(serial_, mnum_, std::move(mtype_), std::move(link));
        port_ = port_in_use;
    });
}

PyMotor::~PyMotor() {
    if (!owned_here()) {
        let_go_after_fork();
        return;
    }
    run_without_gil([this] {
        std::lock_guard turn(turn_);
        motor_.reset();
    });
}

bool PyMotor::owned_here() const { return forks_since_load.load(std::memory_order_relaxed) == generation_; }

void PyMotor::check_owner() const {
    if (!owned_here()) {
        throw IoError("this Motor belongs to the parent process (" + std::to_string(owner_) + ") that opened " +
                      serial_ + "; a child process opens a Motor of its own");
    }
}

void PyMotor::let_go_after_fork() noexcept {
    // The parent's threads, and whatever they held locked, did not come
    // along: nothing here may wait on them or join them.
    if (port_ != nullptr) port_->close();  // closes the child's copies only; the lock file stays the parent's
    [[maybe_unused]] Motor* parents_motor = motor_.release();
    [[maybe_unused]] JobThread* parents_thread = thread_.release();
}

std::unique_lock<std::timed_mutex> PyMotor::wait_for_turn() {
    std::unique_lock turn(turn_, std::defer_lock);
    for (;;) {
        {
            py::gil_scoped_release released;
            if (turn.try_lock_for(kCtrlCPoll)) return turn;
        }
        // Only the main thread runs Python's signal handlers; elsewhere this
        // finds nothing and the wait goes on.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

void PyMotor::watch_ctrl_c(int& interrupts) {
    py::gil_scoped_acquire gil;
    if (PyOS_InterruptOccurred() && ++interrupts == 2) interrupt_->trigger();
}

MotorFields PyMotor::fields() const {
    check_owner();
    std::lock_guard lock(fields_mutex_);
    return fields_;
}

PyMotor::FieldsRefresh::~FieldsRefresh() {
    if (!owner.motor_) return;
    MotorFields now = MotorFields::of(*owner.motor_);
    std::lock_guard lock(owner.fields_mutex_);
    owner.fields_ = std::move(now);
}

}  // namespace kvtrn5::python
