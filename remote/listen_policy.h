#pragma once
// Where the remote control listens and whom it lets in. Off unless asked for;
// on 127.0.0.1 by default; another address only together with the ranges of
// clients allowed to connect from it. Clients on this machine (loopback) are
// always allowed.
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>
#include <stdexcept>

namespace kvtrn5::remote {

inline constexpr quint16 kDefaultPort = 5025;  // the LXI raw-socket port

// A listen address or allow-list that cannot be used; the message names it.
class PolicyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class ListenPolicy {
public:
    ListenPolicy() = default;
    // From the command line's "ADDR[:PORT]" ("" for the default) and
    // "CIDR,CIDR,..." ("" for none). Throws PolicyError.
    static ListenPolicy from_text(const QString& listen, const QString& allow);

    const QHostAddress& address() const { return address_; }
    quint16 port() const { return port_; }
    bool allows(const QHostAddress& peer) const;
    // "127.0.0.1:5025", for messages.
    QString describe() const;

private:
    QHostAddress address_{QHostAddress::LocalHost};
    quint16 port_ = kDefaultPort;
    QList<QPair<QHostAddress, int>> allowed_;  // network and prefix length
};

}  // namespace kvtrn5::remote
