/*
 * Turns the first stop signal into a call of the stop function from Qt's event loop, and ends the
 * process on the second. The handler only writes a byte to a pipe; a socket notifier sees it,
 * empties the pipe and calls stop_. The pipe, counter and message are shared by the whole process,
 * so only one StopSignals may exist at a time.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kvtrn5 {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the handler touches: set up before it is installed, and only read,
// written with write(2) or counted atomically in it.
int signal_pipe[2] = {-1, -1};
std::atomic<int> signals_seen{0};
// Built beforehand, because a signal handler must not allocate or format text.
char second_message[160] = {};
std::size_t second_message_length = 0;

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int) {
    // write may change errno, which the interrupted code could be about to read.
    const int saved_errno = errno;
    if (signals_seen.fetch_add(1) == 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
    } else {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, second_message, second_message_length);
        ::_exit(EXIT_FAILURE);
    }
    errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals(std::string_view program, std::function<void()> stop, QObject* parent)
    : QObject(parent), stop_(std::move(stop)) {
    const std::string message = std::string(program) +
                                ": stopped again; ending without storing the positions in EEPROM\n";
    second_message_length = std::min(message.size(), sizeof second_message);
    std::memcpy(second_message, message.data(), second_message_length);
    signals_seen = 0;
    // Non-blocking, so the draining loop below ends on an empty pipe and the handler cannot hang
    // on a full one.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot watch for signals");
    notifier_ = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        while (::read(signal_pipe[0], bytes, sizeof bytes) > 0) {
        }
        if (stop_) stop_();
    });
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);  // one handler at a time
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// The handlers go first, so that no signal writes to a closed descriptor; the notifier goes before
// the pipe it watches.
StopSignals::~StopSignals() {
    for (int signal : kStopSignals) std::signal(signal, SIG_DFL);
    notifier_.reset();
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
}

}  // namespace kvtrn5
