#pragma once

// The client side of the simulated port, in plain POSIX so that the tests of
// the simulator do not depend on the device library they exist to test.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvtrn5::sim::testing {

using namespace std::chrono_literals;

// Generous: only reached when something is broken, never on a passing run.
inline constexpr auto reply_deadline = 10s;

// Bytes as the client read them, with when each read returned.
struct Received {
    struct Arrival {
        std::chrono::steady_clock::time_point time;
        std::size_t total;  // bytes received up to and including this read
    };
    std::string bytes;
    std::vector<Arrival> arrivals;
};

class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                throw std::runtime_error("write to port failed");
            }
        }
    }

    // Data lines (without CR LF) up to the closing END, or nothing if END does
    // not come in time or the port goes away.
    std::optional<std::vector<std::string>> read_reply(std::chrono::milliseconds timeout = reply_deadline) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> lines;
        std::size_t line_start = 0;
        std::size_t scan = 0;
        for (;;) {
            const auto eol = buffer_.find("\r\n", scan);
            if (eol != std::string::npos) {
                std::string line = buffer_.substr(line_start, eol - line_start);
                line_start = scan = eol + 2;
                if (line == "END") {
                    buffer_.erase(0, line_start);
                    return lines;
                }
                lines.push_back(std::move(line));
                continue;
            }
            // A CR at the very end may be the first half of the next CR LF.
            scan = std::max(line_start, buffer_.empty() ? 0 : buffer_.size() - 1);
            if (!fill(deadline)) {
                buffer_.erase(0, line_start);
                return std::nullopt;
            }
        }
    }

    std::optional<std::vector<std::string>> exchange(std::string_view command) {
        send(command);
        return read_reply();
    }

    // Raw bytes up to and including `end`, with the time of every read, or
    // nothing if `end` does not come in time.
    std::optional<Received> read_until(std::string_view end, std::chrono::milliseconds timeout = reply_deadline) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Received r;
        if (!buffer_.empty()) r.arrivals.push_back({std::chrono::steady_clock::now(), buffer_.size()});
        std::size_t scan = 0;
        for (;;) {
            if (const auto at = buffer_.find(end, scan); at != std::string::npos) {
                const std::size_t size = at + end.size();
                r.bytes = buffer_.substr(0, size);
                buffer_.erase(0, size);
                for (auto& a : r.arrivals) a.total = std::min(a.total, size);
                return r;
            }
            scan = buffer_.size() >= end.size() ? buffer_.size() - end.size() + 1 : 0;
            if (!fill(deadline)) return std::nullopt;
            r.arrivals.push_back({std::chrono::steady_clock::now(), buffer_.size()});
        }
    }

    // Reads and throws away at least `bytes` bytes; how many it got.
    std::size_t discard(std::size_t bytes, std::chrono::milliseconds timeout = reply_deadline) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t got = 0;
        while (got < bytes && fill(deadline)) {
            got += buffer_.size();
            buffer_.clear();
        }
        return got;
    }

    // Whatever has arrived and not been consumed, without waiting.
    std::string pending() {
        fill(std::chrono::steady_clock::now());
        return buffer_;
    }

    // True once the far end has gone (reads fail or report hang-up); what
    // still arrives until then is thrown away.
    bool wait_hang_up(std::chrono::milliseconds timeout = reply_deadline) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!gone_) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            fill(deadline);
            buffer_.clear();
        }
        return true;
    }

private:
    // Reads what is available, waiting until the deadline for the first byte.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                buffer_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                gone_ = true;
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{fd_, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (rc > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
                gone_ = true;
                return false;
            }
        }
    }

    int fd_ = -1;
    std::string buffer_;
    bool gone_ = false;
};

}  // namespace kvtrn5::sim::testing
