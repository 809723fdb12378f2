#pragma once
// A remote client for tests, on the test's own event loop: sends a line,
// waits (bounded) for the answer line.
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

namespace kvtrn5::test {

class ScpiClient {
public:
    // `from`, when given, is the address the client connects from.
    explicit ScpiClient(quint16 port, const QHostAddress& host = QHostAddress::LocalHost,
                        const QHostAddress& from = {}) {
        if (!from.isNull()) socket_.bind(from);
        socket_.connectToHost(host, port);
        connected_ = socket_.waitForConnected(5000);
    }

    bool connected() const { return connected_; }
    QTcpSocket& socket() { return socket_; }

    void send(const QByteArray& line) {
        socket_.write(line + "\n");
        socket_.flush();
    }

    // The next answer line, without its newline; a null string when none came in time.
    QString answer(int timeout_ms = 10000) {
        QElapsedTimer waited;
        waited.start();
        while (!socket_.canReadLine()) {
            if (waited.hasExpired(timeout_ms) || socket_.state() != QAbstractSocket::ConnectedState) {
                if (!socket_.canReadLine()) return {};
            }
            QTest::qWait(2);
        }
        return QString::fromUtf8(socket_.readLine()).chopped(1);
    }

    QString ask(const QByteArray& line, int timeout_ms = 10000) {
        send(line);
        return answer(timeout_ms);
    }

    // True once the server has closed the connection.
    bool closed_by_server(int timeout_ms = 5000) {
        return QTest::qWaitFor([this] { return socket_.state() == QAbstractSocket::UnconnectedState; }, timeout_ms);
    }

private:
    QTcpSocket socket_;
    bool connected_ = false;
};

}  // namespace kvtrn5::test
