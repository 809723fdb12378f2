#pragma once
// A controller that answers every command at once, on a pseudo-terminal: the
// link's own cost per exchange, with nothing of the controller's in it.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace kvtrn5::bench {

// Answers every chunk that arrives on the master side with one position line
// and the closing line. A command has no terminator, but the link writes one
// command and then waits, so a chunk is a command.
class InstantResponder {
public:
    InstantResponder() {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        termios mode{};
        tcgetattr(slave_, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        path_ = name;
        if (pipe(stop_) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~InstantResponder() {
        const char byte = 0;
        [[maybe_unused]] const auto n = ::write(stop_[1], &byte, 1);
        thread_.join();
        for (int fd : {master_, slave_, stop_[0], stop_[1]}) ::close(fd);
    }
    InstantResponder(const InstantResponder&) = delete;
    InstantResponder& operator=(const InstantResponder&) = delete;

    const std::string& path() const { return path_; }

private:
    void serve() {
        static constexpr char kReply[] = "3148\r\nEND\r\n";
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) return;
            if (fds[1].revents != 0) return;
            char buffer[256];
            if (::read(master_, buffer, sizeof buffer) <= 0) return;
            if (::write(master_, kReply, sizeof kReply - 1) < 0) return;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    std::thread thread_;
};

}  // namespace kvtrn5::bench
