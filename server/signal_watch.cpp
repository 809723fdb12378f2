/*
 * Turns SIGTERM and SIGINT into numbered emissions: the pipe exists before the handlers that write
 * to it are installed, and destruction goes in reverse.
 */
#include "signal_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace kvtrn5 {
namespace {

int signal_pipe[2] = {-1, -1};  // written only by the handler

extern "C" void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

SignalWatch::SignalWatch(QObject* parent) : QObject(parent) {
    // Non-blocking at both ends: the read loop ends with -1 once the pipe is empty, and a full
    // pipe cannot hang the handler.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot watch for signals");
    notifier_ = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t got = 0;
        while ((got = ::read(signal_pipe[0], bytes, sizeof bytes)) > 0) {
            // Two bytes waiting in the pipe emit counts 1 and 2 in one pass.
            for (ssize_t i = 0; i < got; ++i) emit stop_requested(++count_);
        }
    });
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

SignalWatch::~SignalWatch() {
    // Default handling returns first, so a later signal finds no handler writing to a closed pipe.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    notifier_.reset();
    ::close(signal_pipe[0]);
    ::close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
}

}  // namespace kvtrn5
