/*
 * Accepts connections, checks each peer against the policy and owns the resulting clients. A
 * descriptor goes from Listener to accept(), which refuses it, turns it away or wraps it in a
 * RemoteClient kept in clients_. A client that leaves or is evicted moves to departed_ and is
 * destroyed by the cleanup timer once none of its code runs. Because announcing a line may turn
 * the event loop, the lists are changed before anything is announced.
 */
#include "remote_server.h"

#include <QTcpServer>
#include <algorithm>
#include <optional>
#include <stdexcept>

namespace kvtrn5::remote {
namespace {

constexpr std::chrono::minutes kRefusalPeriod{1};

QHostAddress listen_address(const IpAddress& address) { return QHostAddress(QString::fromStdString(address.text())); }

}  // namespace

// Listens with Qt and hands each accepted descriptor on as it is.
class RemoteServer::Listener : public QTcpServer {
public:
    explicit Listener(RemoteServer& server) : server_(server) {}

protected:
    // The base class is not called, so Qt makes no QTcpSocket for the descriptor; accept() gives
    // it to a ClientSocket.
    void incomingConnection(qintptr fd) override { server_.accept(static_cast<int>(fd)); }

private:
    RemoteServer& server_;
};

// Makes a runner of its own, which the server then owns.
RemoteServer::RemoteServer(Session& session, ListenPolicy policy, RemoteSettings settings, QObject* parent)
    : RemoteServer(session, std::make_unique<sequence::SequenceRunner>(session), nullptr, std::move(policy),
                   std::move(settings), parent) {}

// Uses a runner owned by the caller, which must outlive the server and its clients, since they
// hold references to it.
RemoteServer::RemoteServer(Session& session, sequence::SequenceRunner& sequence, ListenPolicy policy,
                           RemoteSettings settings, QObject* parent)
    : RemoteServer(session, nullptr, &sequence, std::move(policy), std::move(settings), parent) {}

// Exactly one of `own` and `given` is set. Binding sequence_ to *own_sequence_ requires
// own_sequence_ to be declared before it, as members are initialised in declaration order.
RemoteServer::RemoteServer(Session& session, std::unique_ptr<sequence::SequenceRunner> own,
                           sequence::SequenceRunner* given, ListenPolicy policy, RemoteSettings settings,
                           QObject* parent)
    : QObject(parent),
      session_(session),
      own_sequence_(std::move(own)),
      sequence_(given ? *given : *own_sequence_),
      policy_(std::move(policy)),
      settings_(std::move(settings)),
      listener_(std::make_unique<Listener>(*this)) {
    refusal_period_.setSingleShot(true);
    refusal_period_.setInterval(kRefusalPeriod);
    cleanup_.setSingleShot(true);
    cleanup_.setInterval(0);
    connect(&cleanup_, &QTimer::timeout, this, &RemoteServer::clean_up);
    connect(&refusal_period_, &QTimer::timeout, this, [this] {
        // Restarts only after a period with untold refusals; a quiet one leaves the timer stopped
        // until refuse() begins another spell.
        if (const auto told = refusals_.end_period()) {
            session_.announce(QString::fromStdString(*told));
            refusal_period_.start();
        }
    });
}

RemoteServer::~RemoteServer() {
    // The listener goes first so that no new connection can reach accept() while the clients are
    // destroyed. The clients go in the body, while the members they refer to still exist.
    listener_.reset();
    clients_.clear();
    departed_.clear();
}

void RemoteServer::start() {
    if (!listener_->listen(listen_address(policy_.address()), policy_.port())) {
        throw std::runtime_error("cannot listen for remote clients on " + policy_.describe() + ": " +
                                 listener_->errorString().toStdString());
    }
}

// Asks the listener rather than the policy: when the policy's port is 0, this is the one the
// system chose once start() has succeeded.
quint16 RemoteServer::port() const { return listener_->serverPort(); }

// A line of the log may turn the event loop (the window shows it at once),
// which may run any client or this again: the list of clients is brought up
// to date first, and told last.
void RemoteServer::accept(int fd) {
    auto socket = std::make_unique<ClientSocket>(fd);
    // A copy, still needed for the log after the socket has been reset or moved into the client.
    const QString name = socket->name();
    if (!policy_.allows(socket->peer())) {
        socket.reset();
        return refuse(name);
    }
    std::optional<QString> evicted;
    if (clients_.size() >= settings_.max_clients) {
        evicted = make_room(name);
        if (!evicted) return turn_away(*socket);  // closed with `socket`
    }
    auto client = std::make_unique<RemoteClient>(std::move(socket), session_, sequence_, settings_);
    // Queued, because gone is emitted from within the client's own code; drop() then runs on a
    // later turn of the event loop.
    connect(client.get(), &RemoteClient::gone, this, &RemoteServer::drop, Qt::QueuedConnection);
    clients_.push_back(std::move(client));
    if (evicted) session_.announce(*evicted);
    session_.announce("Remote client " + name + " connected");
}

// One line for the first refusal of a spell; the rest are counted.
void RemoteServer::refuse(const QString& peer) {
    if (!refusals_.refuse()) return;
    refusal_period_.start();
    session_.announce("Remote client " + peer + " refused: not in the allowed addresses");
}

void RemoteServer::turn_away(ClientSocket& socket) {
    socket.send("kvtrn5: too many remote clients (at most " + std::to_string(settings_.max_clients) +
                "); connection closed\n");
}

std::optional<QString> RemoteServer::make_room(const QString& newcomer) {
    const auto now = RemoteClient::Clock::now();
    RemoteClient* longest = nullptr;
    for (const auto& client : clients_) {
        // Candidates must have nothing under way and have been inactive for at least idle_slot.
        // With idle_slot at 60 s and clients idle for 30, 90 and 200 s, the last one loses its
        // slot.
        if (client->leaving() || !client->idle() || now - client->last_active() < settings_.idle_slot) continue;
        if (!longest || client->last_active() < longest->last_active()) longest = client.get();
    }
    if (!longest) return std::nullopt;
    const auto idle_for = std::chrono::duration_cast<std::chrono::seconds>(now - longest->last_active());
    // Composed before the removal but returned unannounced, so accept() can add the newcomer
    // before the event loop may turn.
    const QString line = QString("Remote client %1 closed: idle for %2 s, its slot goes to %3")
                             .arg(longest->name())
                             .arg(idle_for.count())
                             .arg(newcomer);
    remove(longest);
    return line;
}

void RemoteServer::drop(RemoteClient* client, const QString& why) {
    const auto found = std::find_if(clients_.begin(), clients_.end(),
                                    [client](const auto& c) { return c.get() == client; });
    // The client may have been evicted while the signal was queued, so until it is found in the
    // list its pointer is compared and not followed.
    if (found == clients_.end()) return;  // already gone
    const QString line = "Remote client " + client->name() + (why.isEmpty() ? " left" : " closed: " + why);
    remove(client);
    session_.announce(line);
}

// Closed at once; destroyed once none of its code runs.
void RemoteServer::remove(RemoteClient* client) {
    // The client must still be in clients_, since the result is used unchecked: make_room() picks
    // it from there and drop() has just looked it up.
    const auto found = std::find_if(clients_.begin(), clients_.end(),
                                    [client](const auto& c) { return c.get() == client; });
    client->close();
    // Ownership moves before the erase, which would otherwise destroy a client whose code may be
    // running further up the stack.
    departed_.push_back(std::move(*found));
    clients_.erase(found);
    if (!cleanup_.isActive()) cleanup_.start();
}

void RemoteServer::clean_up() {
    std::erase_if(departed_, [](const auto& client) { return !client->in_use(); });
    // Clients still in use get another try on the next turn of the event loop.
    if (!departed_.empty()) cleanup_.start();
}

}  // namespace kvtrn5::remote
