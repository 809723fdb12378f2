// What one remote client can make the server hold is bounded, and no client
// keeps a slot it does not use: a client that sends and never reads is held
// back and then closed while others are served; an idle client gives its slot
// to a newcomer, a busy one keeps it; a line is 1 KiB without its "\r\n"; a
// port name that is not one line of text is not offered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>

#include "remote_desk.h"
#include "scpi_client.h"

using kvtrn5::remote::RemoteSettings;
using kvtrn5::test::RemoteDesk;
using kvtrn5::test::ScpiClient;
using kvtrn5::test::WindowHarness;
using namespace std::chrono_literals;

namespace {

// A client that pipelines queries as fast as the server takes them and reads
// none of the answers. Its receive buffer is small, so the answers pile up
// on the server's side soon.
class Flood {
public:
    explicit Flood(quint16 port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        line_ = "*IDN?";
        while (line_.size() < 1000) line_ += ";*IDN?";
        line_ += '\n';
    }
    ~Flood() { ::close(fd_); }

    // Sends what the server takes now; false once the connection is closed.
    bool send_more() {
        while (true) {
            const ssize_t sent = ::send(fd_, line_.data() + offset_, line_.size() - offset_, MSG_NOSIGNAL);
            if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
            offset_ = (offset_ + static_cast<std::size_t>(sent)) % line_.size();
        }
    }

private:
    int fd_;
    std::string line_;
    std::size_t offset_ = 0;
};

bool log_has(const WindowHarness& w, const QString& part) {
    for (const QString& line : w.log_lines())
        if (line.contains(part)) return true;
    return false;
}

}  // namespace

class RemoteLimitsTest : public QObject {
    Q_OBJECT

private slots:
    void a_client_that_never_reads_is_held_back_then_closed() {
        RemoteSettings settings;
        settings.unread_limit = 500ms;
        RemoteDesk desk(settings);
        ScpiClient other(desk.port());
        QCOMPARE(other.ask("*OPC?"), QString("1"));
        Flood flood(desk.port());
        QTRY_COMPARE(desk.server->client_count(), std::size_t{2});
        // Served all the while the flood is held back.
        for (int i = 0; i < 20; ++i) {
            flood.send_more();
            QCOMPARE(other.ask("*IDN?"), QString("KAVRO,KV-TRN5,0,0.1.0"));
        }
        QVERIFY(QTest::qWaitFor(
            [&] {
                flood.send_more();
                return log_has(desk.w, " closed: it has not read its answers for 0.5 s");
            },
            20000));
        QTRY_COMPARE(desk.server->client_count(), std::size_t{1});
        QCOMPARE(other.ask("*IDN?"), QString("KAVRO,KV-TRN5,0,0.1.0"));
    }

    void an_idle_client_gives_its_slot_to_a_newcomer() {
        RemoteSettings settings;
        settings.max_clients = 2;
        settings.idle_slot = 0ms;
        RemoteDesk desk(settings);
        ScpiClient first(desk.port());
        QCOMPARE(first.ask("*OPC?"), QString("1"));
        ScpiClient second(desk.port());
        QCOMPARE(second.ask("*OPC?"), QString("1"));
        ScpiClient third(desk.port());
        QCOMPARE(third.ask("*IDN?"), QString("KAVRO,KV-TRN5,0,0.1.0"));
        QVERIFY(first.closed_by_server());  // idle longest
        QCOMPARE(second.ask("*OPC?"), QString("1"));
        QVERIFY(log_has(desk.w, " closed: idle for 0 s, its slot goes to 127.0.0.1:"));
        QCOMPARE(desk.server->client_count(), std::size_t{2});
    }

    void a_client_with_a_request_under_way_keeps_its_slot() {
        RemoteSettings settings;
        settings.max_clients = 1;
        settings.idle_slot = 0ms;
        RemoteDesk desk(settings);
        QVERIFY(desk.w.connect_window());
        ScpiClient mover(desk.port());
        desk.w.sim.set_speedup(0.01);
        mover.send("MOT1:MOVE 30;*OPC?");
        QTRY_VERIFY(desk.w.enabled_motor_buttons().isEmpty());
        ScpiClient newcomer(desk.port());
        QVERIFY(newcomer.closed_by_server());
        QVERIFY(QString::fromUtf8(newcomer.socket().readAll()).contains("too many remote clients (at most 1)"));
        desk.w.sim.set_speedup(1e6);
        QCOMPARE(mover.answer(), QString("1"));
    }

    // Its Stop may come much later: the channel runs meanwhile, and the
    // client that started it must still be there to stop it.
    void a_client_whose_channel_jogs_keeps_its_slot() {
        RemoteSettings settings;
        settings.max_clients = 1;
        settings.idle_slot = 0ms;
        RemoteDesk desk(settings);
        QVERIFY(desk.w.connect_window());
        ScpiClient jogger(desk.port());
        QCOMPARE(jogger.ask("MOT2:JOG FORW;*OPC?"), QString("1"));
        QTRY_VERIFY(desk.w.sim.running(1));
        ScpiClient newcomer(desk.port());
        QVERIFY(newcomer.closed_by_server());
        QCOMPARE(jogger.ask("MOT2:STOP;*OPC?;:SYST:ERR?"), QString("1;0,\"No error\""));
        QVERIFY(!desk.w.sim.running(1));
        // Stopped, it is idle again and gives way.
        ScpiClient next(desk.port());
        QCOMPARE(next.ask("*OPC?"), QString("1"));
        QVERIFY(jogger.closed_by_server());
    }

    void a_line_is_bounded_without_its_line_end_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("answer");  // none when the line is refused
        QTest::addColumn<QString>("error");
        const QByteArray query = "*OPC?";
        const QByteArray longest = query + QByteArray(1024 - query.size(), ' ');
        const QString none = "0,\"No error\"";
        QTest::newRow("1024 bytes, LF") << longest + "\n"
                                        << "1" << none;
        QTest::newRow("1024 bytes, CR LF") << longest + "\r\n"
                                           << "1" << none;
        QTest::newRow("1025 bytes, CR LF") << longest + " \r\n"
                                           << QString() << "-363,\"Input buffer overrun;line longer than 1024 bytes\"";
        QTest::newRow("1024 bytes, CR, a byte, LF")
            << longest + "\r \n"
            << QString() << "-363,\"Input buffer overrun;line longer than 1024 bytes\"";
    }
    void a_line_is_bounded_without_its_line_end() {
        QFETCH(QByteArray, line);
        QFETCH(QString, answer);
        QFETCH(QString, error);
        RemoteDesk desk;
        ScpiClient client(desk.port());
        client.socket().write(line);
        if (!answer.isNull()) QCOMPARE(client.answer(), answer);
        QCOMPARE(client.ask("SYST:ERR?"), error);
    }

    void a_port_name_that_is_not_one_line_is_not_offered() {
        kvtrn5::WindowOptions window;
        std::string simulator_port;
        window.port_source = [&simulator_port] {
            return std::vector<std::string>{simulator_port, "/dev/ttyUSB0\nSPE SLOW", "/dev/tty\x01"};
        };
        RemoteDesk desk({}, std::move(window));
        simulator_port = desk.w.sim.port_path();
        // The list as a scan finds it once the simulator's port is known: a
        // scan begun before may still be under way, the second is surely after.
        kvtrn5::PortList& ports = desk.w.gui->session().ports();
        for (int scan = 0; scan < 2; ++scan) {
            bool in = false;
            ports.refresh([&in] { in = true; });
            QTRY_VERIFY(in);
        }
        ScpiClient client(desk.port());
        QCOMPARE(client.ask("SYST:PORT?"), QString::fromStdString("\"" + simulator_port + "\""));
    }
};

QTEST_MAIN(RemoteLimitsTest)
#include "remote_limits_test.moc"
