#include "listen_policy.h"

namespace kvtrn5::remote {
namespace {

// "::ffff:10.0.0.5", as a dual-stack socket reports an IPv4 peer, as 10.0.0.5.
QHostAddress plain(const QHostAddress& address) {
    bool is_v4 = false;
    const quint32 v4 = address.toIPv4Address(&is_v4);
    return is_v4 ? QHostAddress(v4) : address;
}

quint16 parse_port(const QString& text, const QString& whole) {
    bool ok = false;
    const uint port = text.toUInt(&ok, 10);
    // 0 lets the system choose a free port; the server says which.
    if (!ok || port > 65535) {
        throw PolicyError("\"" + whole.toStdString() + "\": the port must be a number from 0 to 65535");
    }
    return static_cast<quint16>(port);
}

}  // namespace

ListenPolicy ListenPolicy::from_text(const QString& listen, const QString& allow) {
    ListenPolicy policy;
    QString host = listen.trimmed();
    if (host.startsWith('[')) {  // [::1]:5025
        const int close = host.indexOf(']');
        if (close < 0) throw PolicyError("\"" + listen.toStdString() + "\": an IPv6 address needs its closing ']'");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') throw PolicyError("\"" + listen.toStdString() + "\": expected ':' and a port");
            policy.port_ = parse_port(host.mid(close + 2), listen);
        }
        host = host.mid(1, close - 1);
    } else if (host.count(':') == 1) {  // 0.0.0.0:5025
        policy.port_ = parse_port(host.section(':', 1), listen);
        host = host.section(':', 0, 0);
    }
    if (!host.isEmpty() && !policy.address_.setAddress(host)) {
        throw PolicyError("\"" + listen.toStdString() + "\" is not an IP address (a host name is not accepted)");
    }
    for (const QString& range : allow.split(',', Qt::SkipEmptyParts)) {
        const auto subnet = QHostAddress::parseSubnet(range.trimmed());
        if (subnet.second < 0) {
            throw PolicyError("\"" + range.trimmed().toStdString() + "\" is not an address range such as 10.0.0.0/8");
        }
        policy.allowed_.append(subnet);
    }
    if (!policy.address_.isLoopback() && policy.allowed_.isEmpty()) {
        throw PolicyError("listening on " + policy.describe().toStdString() +
                          " needs the clients allowed to connect: give --remote-allow CIDR,...");
    }
    return policy;
}

bool ListenPolicy::allows(const QHostAddress& peer) const {
    const QHostAddress address = plain(peer);
    if (address.isLoopback()) return true;
    for (const auto& [network, prefix] : allowed_) {
        if (address.isInSubnet(network, prefix)) return true;
    }
    return false;
}

QString ListenPolicy::describe() const {
    const QString host = address_.protocol() == QAbstractSocket::IPv6Protocol ? "[" + address_.toString() + "]"
                                                                              : address_.toString();
    return host + ":" + QString::number(port_);
}

}  // namespace kvtrn5::remote
