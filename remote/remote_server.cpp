#include "remote_server.h"

#include <QTcpSocket>
#include <algorithm>
#include <stdexcept>


namespace kvtrn5::remote {

RemoteServer::RemoteServer(Session& session, ListenPolicy policy, ClientSettings settings, QObject* parent)
    : QObject(parent), session_(session), policy_(std::move(policy)), settings_(std::move(settings)) {
    connect(&server_, &QTcpServer::newConnection, this, &RemoteServer::accept);
}

RemoteServer::~RemoteServer() = default;

void RemoteServer::start() {
    if (!server_.listen(policy_.address(), policy_.port())) {
        throw std::runtime_error("cannot listen for remote clients on " + policy_.describe().toStdString() + ": " +
                                 server_.errorString().toStdString());
    }
}

void RemoteServer::accept() {
    while (server_.hasPendingConnections()) {
        std::unique_ptr<QTcpSocket> socket(server_.nextPendingConnection());
        socket->setParent(nullptr);  // owned here, not by the server
        const QString peer = socket->peerAddress().toString() + ":" + QString::number(socket->peerPort());
        if (!policy_.allows(socket->peerAddress())) {
            session_.announce("Remote client " + peer + " refused: not in the allowed addresses");
            socket->abort();
            continue;
        }
        if (clients_.size() >= kMaxClients) {
            socket->write("kvtrn5: too many remote clients (at most 8); connection closed\n");
            socket->flush();
            socket->disconnectFromHost();
            QTcpSocket* closing = socket.release();
            connect(closing, &QTcpSocket::disconnected, closing, &QObject::deleteLater);
            if (closing->state() == QAbstractSocket::UnconnectedState) closing->deleteLater();
            continue;
        }
        auto client = std::make_unique<RemoteClient>(std::move(socket), session_, settings_);
        connect(client.get(), &RemoteClient::gone, this, &RemoteServer::drop, Qt::QueuedConnection);
        session_.announce("Remote client " + client->name() + " connected");
        clients_.push_back(std::move(client));
    }
}

void RemoteServer::drop(RemoteClient* client) {
    const auto found = std::find_if(clients_.begin(), clients_.end(), [client](const auto& c) { return c.get() == client; });
    if (found == clients_.end()) return;  // already gone
    session_.announce("Remote client " + client->name() + " left");
    clients_.erase(found);
}

}  // namespace kvtrn5::remote
