#pragma once
// The remote control: a SCPI server on a raw TCP socket (one command line
// per line, LXI style), a second client of the session beside the window.
// Safe by default: it listens where its policy says (127.0.0.1 unless told
// otherwise), closes a client outside the allowed ranges at once, serves at
// most kMaxClients at a time, and never reads or writes a file.
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <memory>
#include <vector>

#include "listen_policy.h"
#include "remote_client.h"
#include "session.h"

namespace kvtrn5::remote {

class RemoteServer : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxClients = 8;

    RemoteServer(Session& session, ListenPolicy policy, ClientSettings settings, QObject* parent = nullptr);
    ~RemoteServer() override;

    // Starts listening; throws std::runtime_error naming the address and the reason.
    void start();
    // The port listened on (the one chosen by the system when asked for 0).
    quint16 port() const { return server_.serverPort(); }
    std::size_t client_count() const { return clients_.size(); }

private:
    void accept();
    void drop(RemoteClient* client);

    Session& session_;
    ListenPolicy policy_;
    ClientSettings settings_;
    QTcpServer server_;
    std::vector<std::unique_ptr<RemoteClient>> clients_;
};

}  // namespace kvtrn5::remote
