#pragma once
// One remote client's connection: its lines, its error queue, and the order
// of its commands. Commands run in the order sent, each as soon as the one
// before it has been accepted; *OPC? and *WAI hold the client's later
// commands until every earlier request of the client has finished.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "error_queue.h"
#include "scpi_parser.h"
#include "session.h"

namespace kvtrn5::remote {

struct ClientSettings {
    QString version;           // the program's, as *IDN? gives it
    std::string default_port;  // a Connect without a port, when none is chosen: the --port given
};

class RemoteClient : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kMaxLineBytes = 1024;
    static constexpr std::size_t kMaxQueuedLines = 64;  // then the socket is not read until they drain

    RemoteClient(std::unique_ptr<QTcpSocket> socket, Session& session, ClientSettings settings,
                 QObject* parent = nullptr);
    ~RemoteClient() override;

    // "127.0.0.1:41234", for the log.
    const QString& name() const { return name_; }

signals:
    void gone(RemoteClient* client);

private:
    struct Line {
        std::vector<Command> commands;
        std::optional<ScpiError> error;
        std::size_t next = 0;  // the command to run next
        QStringList responses;
    };

    void read_input();
    void take_line(const QByteArray& bytes);
    void run();
    void execute(const Command& command, QStringList& responses);
    void run_query(const Command& command, QStringList& responses);
    // Makes one session request; its outcome reaches the error queue.
    void request(const std::function<void(Completion)>& make);
    void finished(const Outcome& outcome);
    void connect_to(const std::string& port);
    void set_type(int channel, const std::string& type);
    bool answer_when_connected(QStringList& responses, const QString& value);

    std::unique_ptr<QTcpSocket> socket_;
    Session& session_;
    ClientSettings settings_;
    QString name_;
    QByteArray partial_;     // the line being received, at most kMaxLineBytes
    bool discarding_ = false;  // the rest of an over-long line is dropped up to its newline
    std::deque<Line> lines_;
    ErrorQueue errors_;
    int pending_ = 0;  // requests of this client not finished yet
    bool running_ = false;
};

}  // namespace kvtrn5::remote
