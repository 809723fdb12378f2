#include "posix_serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "line_interrupt.h"
#include "link_errors.h"

namespace kvtrn5 {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a command of a few bytes may take to leave the machine, on top of
// its time on the wire.
constexpr milliseconds kWriteBound{1000};

constexpr short kLineGone = POLLHUP | POLLERR | POLLNVAL;
// On a terminal, EIO is how the system reports a line that hung up.
constexpr char kHungUp[] = "the line hung up (adapter unplugged or far end closed)";

int ms_until(SteadyClock::time_point deadline) {
    if (deadline == SteadyClock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

SteadyClock::time_point after(milliseconds budget) {
    if (budget == kNoBudget) return SteadyClock::time_point::max();
    return SteadyClock::now() + std::max(budget, milliseconds{0});
}

// What the system's refusal to open a port means for the operator.
PortFailure failure_of(int error_number) {
    switch (error_number) {
        case EACCES:
        case EPERM: return PortFailure::NoPermission;
        case ENOENT:
        case ENODEV:
        case ENXIO: return PortFailure::Missing;
        case EBUSY:
        case EWOULDBLOCK: return PortFailure::InUse;
        default: return PortFailure::Other;
    }
}

PortOpenError open_failure(const std::string& name, int error_number) {
    const PortFailure failure = failure_of(error_number);
    std::string why = std::strerror(error_number);
    if (failure == PortFailure::InUse) {
        // Held without a lock file (opened for itself alone): who has it open.
        const std::string holders = port_holders(name);
        why = "it is in use by another program" + (holders.empty() ? "" : " (" + holders + ")");
    }
    return PortOpenError(failure, "cannot open serial port \"" + name + "\": " + why);
}

bool speed_of(int baud, speed_t& speed) {
    static constexpr struct {
        int baud;
        speed_t speed;
    } kSpeeds[] = {
        {1200, B1200},   {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& entry : kSpeeds) {
        if (entry.baud == baud) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

PosixSerialPort::PosixSerialPort(PortLockOptions lock) : lock_options_(std::move(lock)) {}

PosixSerialPort::~PosixSerialPort() { close(); }

void PosixSerialPort::open(const std::string& name, const LineSettings& settings) {
    close();
    name_ = name;
    settings_ = settings;
    if (name.empty()) throw PortOpenError(PortFailure::NotChosen, "cannot open serial port \"\": no port chosen");
    try {
        lock_ = std::make_unique<PortLock>(name, lock_options_);
        fd_ = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw open_failure(name, errno);
        configure_line(settings.baud);
        // Another program that opened the port the same way keeps it to
        // itself, and so do we once it is ours.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw open_failure(name, errno);
        ::ioctl(fd_, TIOCEXCL);
    } catch (...) {
        close();
        throw;
    }
}

void PosixSerialPort::configure_line(int baud) {
    speed_t speed{};
    if (!speed_of(baud, speed)) {
        throw PortOpenError(PortFailure::Other, "cannot open serial port \"" + name_ + "\": " + std::to_string(baud) +
                                                    " baud is not supported");
    }
    termios mode{};
    if (::tcgetattr(fd_, &mode) != 0) {
        throw PortOpenError(PortFailure::Other, "cannot open serial port \"" + name_ + "\": not a serial line (" +
                                                    std::strerror(errno) + ")");
    }
    // Raw bytes, 8 data bits, no parity, one stop bit, no flow control; reads
    // return what is there, the waiting is done here with poll().
    ::cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    mode.c_cflag &= ~(CSTOPB | CRTSCTS);
    mode.c_iflag &= ~(IXON | IXOFF | IXANY);
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    ::cfsetispeed(&mode, speed);
    ::cfsetospeed(&mode, speed);
    if (::tcsetattr(fd_, TCSANOW, &mode) != 0) {
        throw PortOpenError(PortFailure::Other, "cannot open serial port \"" + name_ + "\": " + std::strerror(errno));
    }
}

void PosixSerialPort::check_open(const char* doing) const {
    if (fd_ < 0) throw ConnectionLostError("serial port " + name_ + ": " + doing + " on a closed port");
}

void PosixSerialPort::lose(const std::string& what, int error_number) const {
    // A hung-up line is the cause whatever was being done.
    if (error_number == EIO) throw ConnectionLostError("serial port " + name_ + ": " + kHungUp);
    std::string message = "serial port " + name_ + ": " + what;
    if (error_number != 0) message += std::string(" (") + std::strerror(error_number) + ")";
    throw ConnectionLostError(message);
}

void PosixSerialPort::write(std::string_view bytes) {
    check_open("write");
    // Ten bits a byte at the line rate, on top of the fixed bound.
    const auto deadline = SteadyClock::now() + kWriteBound +
                          milliseconds(static_cast<long long>(bytes.size()) * 10'000 / settings_.baud);
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) lose("write failed", errno);
        // The system's output buffer is full: wait until it takes more.
        pollfd ready{fd_, POLLOUT, 0};
        const int left = ms_until(deadline);
        if (left == 0) lose("write did not complete; the line does not take bytes", 0);
        if (::poll(&ready, 1, left) < 0 && errno != EINTR) lose("write failed", errno);
        if ((ready.revents & kLineGone) != 0) lose(kHungUp, 0);
    }
}

LineRead PosixSerialPort::read_line(milliseconds budget) {
    check_open("read");
    const auto give_up = after(budget);
    LineRead line;
    for (;;) {
        while (buffered_begin_ < buffered_end_) {
            const char byte = buffer_[buffered_begin_++];
            line.add(byte);
            if (byte == '\n') return line;
        }
        // Each further byte gets the whole read time-out, but never beyond the budget.
        const int left = ms_until(give_up);
        const int wait = left < 0 ? static_cast<int>(settings_.read_timeout.count())
                                  : std::min(left, static_cast<int>(settings_.read_timeout.count()));
        if (wait_for_input(wait, "read") == Wait::Quiet) return line;
        if (!fill_buffer()) lose(kHungUp, 0);
        // Out of budget: what had already arrived is taken, nothing more.
        if (wait == 0) {
            while (buffered_begin_ < buffered_end_) {
                const char byte = buffer_[buffered_begin_++];
                line.add(byte);
                if (byte == '\n') return line;
            }
            return line;
        }
    }
}

PosixSerialPort::Wait PosixSerialPort::wait_for_input(int ms, const char* doing) {
    const LineInterrupt* interrupt = settings_.interrupt.get();
    pollfd ready[2] = {{fd_, POLLIN, 0}, {interrupt ? interrupt->descriptor() : -1, POLLIN, 0}};
    for (;;) {
        if (interrupt && interrupt->triggered()) {
            throw AbandonedError("serial port " + name_ + ": the wait for the controller was abandoned");
        }
        const int count = ::poll(ready, interrupt ? 2 : 1, ms);
        if (count < 0) {
            if (errno == EINTR) continue;
            lose(std::string(doing) + " failed", errno);
        }
        if (count == 0) return Wait::Quiet;
        if ((ready[0].revents & POLLIN) != 0) return Wait::Ready;
        if ((ready[0].revents & kLineGone) != 0) lose(kHungUp, 0);
        // Only the interrupt is left to have woken us; the loop's top says so.
    }
}

bool PosixSerialPort::fill_buffer() {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got > 0) {
            buffered_begin_ = 0;
            buffered_end_ = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;  // woken for nothing after all; the caller waits again
        lose("read failed", errno);
    }
}

void PosixSerialPort::check_line() {
    check_open("check");
    pollfd state{fd_, 0, 0};
    if (::poll(&state, 1, 0) < 0 && errno != EINTR) lose("check failed", errno);
    if ((state.revents & kLineGone) != 0) lose(kHungUp, 0);
}

void PosixSerialPort::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffered_begin_ = buffered_end_ = 0;
    lock_.reset();  // removes the lock file
}

}  // namespace kvtrn5
