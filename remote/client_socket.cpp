#include "client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvtrn5::remote {
namespace {

// Bytes taken from the kernel in one read: several lines of a pipelining
// client, and no more than a client may have waiting (see input()).
constexpr std::size_t kReadChunk = 4096;
// Sent bytes kept at the front of the output before it is compacted.
constexpr std::size_t kCompactAfter = 64 * 1024;

void peer_of(int fd, IpAddress& address, QString& name) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        name = "(unknown peer)";
        return;
    }
    std::uint16_t port = 0;
    if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        address.v6 = true;
        std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
        port = ntohs(in6->sin6_port);
        address = address.plain();
    } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
        std::memcpy(address.bytes.data(), &in4->sin_addr, 4);
        port = ntohs(in4->sin_port);
    }
    const std::string host = address.v6 ? "[" + address.text() + "]" : address.text();
    name = QString::fromStdString(host) + ":" + QString::number(port);
}

void set_option(int fd, int level, int option, int value) {
    // Best effort: a socket that refuses keeps the system's defaults.
    ::setsockopt(fd, level, option, &value, sizeof value);
}

}  // namespace

ClientSocket::ClientSocket(int fd, QObject* parent) : QObject(parent), fd_(fd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    set_option(fd_, IPPROTO_TCP, TCP_NODELAY, 1);  // an answer is one small write; send it now
    peer_of(fd_, peer_, name_);
    reading_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    writing_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    writing_->setEnabled(false);
    connect(reading_.get(), &QSocketNotifier::activated, this, &ClientSocket::read_some);
    connect(writing_.get(), &QSocketNotifier::activated, this, &ClientSocket::write_some);
}

ClientSocket::~ClientSocket() { close(); }

void ClientSocket::close() {
    if (fd_ < 0) return;
    open_ = false;
    reading_.reset();
    writing_.reset();
    ::close(fd_);
    fd_ = -1;
}

void ClientSocket::keep_alive(const KeepAlive& settings) {
    set_option(fd_, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd_, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(settings.idle.count()));
    set_option(fd_, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(settings.interval.count()));
    set_option(fd_, IPPROTO_TCP, TCP_KEEPCNT, settings.probes);
    // Answers left unacknowledged as long give up too (keep-alive only probes an idle line).
    set_option(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT,
               static_cast<int>(std::chrono::milliseconds(settings.total()).count()));
}

void ClientSocket::consume(std::size_t bytes) {
    consumed_ = std::min(consumed_ + bytes, input_.size());
    if (consumed_ == input_.size()) {
        input_.clear();
        consumed_ = 0;
    }
    update_notifiers();
}

void ClientSocket::send(std::string_view bytes) {
    if (!open_ || bytes.empty()) return;
    if (unsent() == 0) {
        const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(errno);
        if (written > 0) bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    output_.append(bytes);
    update_notifiers();
}

void ClientSocket::read_some() {
    if (!open_ || !input().empty()) return;
    char chunk[kReadChunk];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0) {
        open_ = false;
        update_notifiers();
        emit closed({});
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail(errno);
        return;
    }
    input_.append(chunk, static_cast<std::size_t>(got));
    emit received();
    update_notifiers();
}

void ClientSocket::write_some() {
    if (!open_) return;
    const ssize_t written = ::send(fd_, output_.data() + sent_, unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail(errno);
        return;
    }
    sent_ += static_cast<std::size_t>(written);
    if (sent_ == output_.size()) {
        output_.clear();
        sent_ = 0;
    } else if (sent_ > kCompactAfter && sent_ > output_.size() / 2) {
        output_.erase(0, sent_);
        sent_ = 0;
    }
    update_notifiers();
    if (written > 0) emit drained();
}

void ClientSocket::fail(int error) {
    open_ = false;
    update_notifiers();
    emit closed(QString::fromLocal8Bit(std::strerror(error)));
}

// Level-triggered: reading is watched while nothing read waits to be taken,
// writing only while the kernel has refused part of an answer.
void ClientSocket::update_notifiers() {
    if (fd_ < 0) return;
    reading_->setEnabled(open_ && input().empty());
    writing_->setEnabled(open_ && unsent() > 0);
}

}  // namespace kvtrn5::remote
