#pragma once
// The remote control: a SCPI server on a raw TCP socket (one command line
// per line, LXI style), a second client of the session beside the window.
// Safe by default: it listens where its policy says (127.0.0.1 unless told
// otherwise), closes a client outside the allowed ranges at once (told in the
// log once, then counted), serves at most max_clients at a time, and never
// reads or writes a file.
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "listen_policy.h"
#include "refusal_tally.h"
#include "remote_client.h"
#include "remote_settings.h"
#include "sequence_runner.h"
#include "session.h"

namespace kvtrn5::remote {

class RemoteServer : public QObject {
    Q_OBJECT

public:
    // Clients edit, start and watch `sequence`, the runner of `session`'s
    // sequences that the program's other views share.
    RemoteServer(Session& session, sequence::SequenceRunner& sequence, ListenPolicy policy, RemoteSettings settings,
                 QObject* parent = nullptr);
    // The same with a runner of the server's own, for a program whose other
    // views run no sequences.
    RemoteServer(Session& session, ListenPolicy policy, RemoteSettings settings, QObject* parent = nullptr);
    ~RemoteServer() override;

    // Starts listening; throws std::runtime_error naming the address and the reason.
    void start();
    // The port listened on (the one chosen by the system when asked for 0).
    quint16 port() const;
    std::size_t client_count() const { return clients_.size(); }

private:
    class Listener;

    RemoteServer(Session& session, std::unique_ptr<sequence::SequenceRunner> own, sequence::SequenceRunner* given,
                 ListenPolicy policy, RemoteSettings settings, QObject* parent);

    void accept(int fd);
    void refuse(const QString& peer);
    void turn_away(ClientSocket& socket);
    // Closes the client idle longest, if one has been idle long enough to
    // give up its slot to `newcomer`; the line that tells so.
    std::optional<QString> make_room(const QString& newcomer);
    void drop(RemoteClient* client, const QString& why);
    void remove(RemoteClient* client);
    void clean_up();

    Session& session_;
    std::unique_ptr<sequence::SequenceRunner> own_sequence_;  // none when the program gave one
    sequence::SequenceRunner& sequence_;
    ListenPolicy policy_;
    RemoteSettings settings_;
    std::unique_ptr<Listener> listener_;
    std::vector<std::unique_ptr<RemoteClient>> clients_;
    std::vector<std::unique_ptr<RemoteClient>> departed_;  // closed, to be destroyed
    QTimer cleanup_;
    RefusalTally refusals_;
    QTimer refusal_period_;
};

}  // namespace kvtrn5::remote
