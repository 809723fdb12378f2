/*
 * Collects text sent to std::cout into line_ and passes it to standard output only when poll
 * reports room for it. Characters come in through overflow and xsputn, a completed line goes to
 * flush_line, and write_now does the actual write. xsputn and sync take the mutex; flush_line and
 * write_now rely on the caller holding it.
 */
#include "unblocked_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>

namespace kvtrn5 {
namespace {

// A pipe that reports itself writable takes this much at once without waiting.
constexpr std::size_t kAtomicWrite = PIPE_BUF;

}  // namespace

UnblockedOutput::UnblockedOutput(std::string program)
    : program_(std::move(program)), previous_(std::cout.rdbuf(this)) {}

UnblockedOutput::~UnblockedOutput() {
    sync();
    std::cout.rdbuf(previous_);
}

UnblockedOutput::int_type UnblockedOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    xsputn(&byte, 1);
    return c;
}

// Reports the full count even when a line was dropped, so a stalled reader does not put std::cout
// into a failed state.
std::streamsize UnblockedOutput::xsputn(const char* text, std::streamsize count) {
    std::lock_guard lock(mutex_);
    for (std::streamsize i = 0; i < count; ++i) {
        line_ += text[i];
        if (text[i] == '\n' || line_.size() >= kAtomicWrite) flush_line();
    }
    return count;
}

int UnblockedOutput::sync() {
    std::lock_guard lock(mutex_);
    if (!line_.empty()) flush_line();
    return 0;
}

void UnblockedOutput::flush_line() {
    if (dropped_ > 0 &&
        write_now(program_ + ": " + std::to_string(dropped_) + " lines of output were dropped: nothing read them\n")) {
        dropped_ = 0;
    }
    // With 3 lines dropped and the notice still refused, this line is not tried and becomes the
    // fourth, keeping the notice ahead of later output.
    if (dropped_ > 0 || !write_now(line_)) ++dropped_;
    line_.clear();
}

bool UnblockedOutput::write_now(const std::string& bytes) const {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return false;
    // Writable: a write of up to PIPE_BUF bytes goes through whole at once.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return done > 0;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace kvtrn5
