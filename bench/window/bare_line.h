#pragma once
// The least a program can do on a serial line, for the benchmarks' references.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace kvtrn5::bench {

// The least a program can do on the line: a raw terminal, a write, blocking
// reads until the closing line.
class BareLine {
public:
    explicit BareLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios mode{};
        tcgetattr(fd_, &mode);
        cfmakeraw(&mode);
        tcsetattr(fd_, TCSANOW, &mode);
    }
    ~BareLine() { ::close(fd_); }
    BareLine(const BareLine&) = delete;
    BareLine& operator=(const BareLine&) = delete;

    void write(const std::string& command) {
        if (::write(fd_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
            throw std::runtime_error("write failed");
        }
    }
    void read_to_end() {
        std::string reply;
        char buffer[256];
        while (reply.size() < 5 || reply.compare(reply.size() - 5, 5, "END\r\n") != 0) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 10000) != 1) throw std::runtime_error("no END");
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) throw std::runtime_error("read failed");
            reply.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_;
};

}  // namespace kvtrn5::bench
