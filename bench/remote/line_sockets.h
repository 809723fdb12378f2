#pragma once
// The bench's side of the sockets: one blocking client that every figure
// uses, whatever it talks to, and the references it is held against: a C
// TCP echo of a line, one thread per connection, and the same on one thread
// for every connection (poll), as the remote server has one thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"

namespace kvtrn5::bench {

// This thread on `cpu` alone (none: anywhere); false where that cannot be.
inline bool pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int each = 0; each < CPU_SETSIZE; ++each)
        if (cpu < 0 || each == cpu) CPU_SET(each, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

using test::LineClient;
using test::loopback;
using test::no_delay;

class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 64);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Sends back what it reads, a thread per connection blocked in recv.
class ThreadEcho {
public:
    // Its threads on `cpu` (none: anywhere).
    explicit ThreadEcho(int cpu = -1) : cpu_(cpu), acceptor_([this] { accept_all(); }) {}
    ~ThreadEcho() {
        listener_.close();
        acceptor_.join();
        for (std::thread& t : connections_) t.join();
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    void accept_all() {
        for (;;) {
            const int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) return;
            no_delay(fd);
            connections_.emplace_back([fd, cpu = cpu_] {
                pin(cpu);
                char buffer[4096];
                ssize_t n = 0;
                while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                    if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                ::close(fd);
            });
        }
    }

    Listener listener_;
    int cpu_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Sends back what it reads, every connection on one thread waiting in poll.
class PollEcho {
public:
    // Its thread on `cpu` (none: anywhere).
    explicit PollEcho(int cpu = -1) : cpu_(cpu), thread_([this] { serve(); }) {}
    ~PollEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    // Its thread's processor clock, for the time it spends a query.
    clockid_t processor_clock() {
        clockid_t clock{};
        pthread_getcpuclockid(thread_.native_handle(), &clock);
        return clock;
    }

private:
    void serve() {
        pin(cpu_);
        std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
        char buffer[4096];
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(fds[i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;  // poll skips it
                }
            }
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept(listener_.fd(), nullptr, nullptr);
                if (fd >= 0) {
                    no_delay(fd);
                    fds.push_back({fd, POLLIN, 0});
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd >= 0) ::close(fds[i].fd);
    }

    Listener listener_;
    int cpu_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kvtrn5::bench
