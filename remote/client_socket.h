#pragma once
// One remote client's TCP connection, read and written on its descriptor
// directly. What arrives is handed on in the same turn of the event loop that
// saw it, and an answer goes to the kernel at once; only what the kernel
// cannot take now waits for the socket to become writable. So a query costs
// one poll, one read and one write, and the loop is never woken for nothing.
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "listen_policy.h"

namespace kvtrn5::remote {

// TCP keep-alive: a peer that vanished without closing (its machine off, its
// cable pulled) is noticed after idle + interval x probes, also while answers
// wait unacknowledged.
struct KeepAlive {
    std::chrono::seconds idle{60};
    std::chrono::seconds interval{10};
    int probes = 6;

    std::chrono::seconds total() const { return idle + interval * probes; }
};

class ClientSocket : public QObject {
    Q_OBJECT

public:
    // Takes over `fd`, a connected TCP socket, and closes it when destroyed.
    explicit ClientSocket(int fd, QObject* parent = nullptr);
    ~ClientSocket() override;

    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // The peer's address (an IPv4 one also when it came through an IPv6 socket).
    const IpAddress& peer() const { return peer_; }
    // "127.0.0.1:41234", "[::1]:41234", for the log.
    const QString& name() const { return name_; }

    void keep_alive(const KeepAlive& settings);

    // What has been read and not consumed. While some is left, the socket
    // reads no further, so a client that sends faster than its lines are
    // taken waits in its own kernel buffers.
    std::string_view input() const { return std::string_view(input_).substr(consumed_); }
    void consume(std::size_t bytes);

    // Writes `bytes` after what is still unsent.
    void send(std::string_view bytes);
    // Answers the kernel has not taken yet, in bytes.
    std::size_t unsent() const { return output_.size() - sent_; }

    bool open() const { return open_; }
    // Closes the connection now; what is unsent is dropped.
    void close();

signals:
    // input() has grown.
    void received();
    // Some unsent bytes went out: the client is reading.
    void drained();
    // The client closed the connection ("" as the reason), or it failed.
    void closed(const QString& reason);

private:
    void read_some();
    void write_some();
    void fail(int error);
    void update_notifiers();

    int fd_;
    IpAddress peer_;
    QString name_;
    std::unique_ptr<QSocketNotifier> reading_;
    std::unique_ptr<QSocketNotifier> writing_;
    std::string input_;
    std::size_t consumed_ = 0;
    std::string output_;
    std::size_t sent_ = 0;
    bool open_ = true;
};

}  // namespace kvtrn5::remote
