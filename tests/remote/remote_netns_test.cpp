// What the server does with clients that are not on loopback, in a network
// namespace of the test's own (run by in_netns.sh): a client outside the
// allowed ranges is closed at once, this machine's own lab address included,
// and a flood of them is told in one line; a client whose machine vanishes
// without closing frees its slot once keep-alive gives up on it.
#include <QNetworkInterface>
#include <QProcess>
#include <QTest>
#include <memory>

#include "remote_server.h"
#include "scpi_client.h"
#include "session.h"

using kvtrn5::remote::ListenPolicy;
using kvtrn5::remote::RemoteServer;
using kvtrn5::remote::RemoteSettings;
using kvtrn5::test::ScpiClient;
using namespace std::chrono_literals;

namespace {

const QHostAddress kThisMachine("192.0.2.1");  // this machine's address on the lab network
const QHostAddress kOtherMachine("192.0.2.2");

// Only in the namespace in_netns.sh makes: its loopback holds both
// addresses and there is no other interface to send anything out of.
bool in_own_namespace() {
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    if (!addresses.contains(kThisMachine) || !addresses.contains(kOtherMachine)) return false;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (!(interface.flags() & QNetworkInterface::IsLoopBack)) return false;
    }
    return true;
}

// A session with no controller (nothing here needs one) and a server for it.
struct Served {
    kvtrn5::Session session{[] {
        kvtrn5::SessionOptions options;
        options.port_source = [] { return std::vector<std::string>{}; };
        return options;
    }()};
    std::unique_ptr<RemoteServer> server;
    QStringList log;

    Served(const char* listen, const char* allow, RemoteSettings settings = {}) {
        QObject::connect(&session, &kvtrn5::Session::message, [this](const QString& line) { log << line; });
        settings.version = "0.1.0";
        server = std::make_unique<RemoteServer>(session, ListenPolicy::from_text(listen, allow), std::move(settings));
        server->start();
    }
    quint16 port() const { return server->port(); }
    qsizetype lines_with(const QString& part) const { return log.filter(part).size(); }
};

}  // namespace

class RemoteNetnsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!in_own_namespace()) {
            QSKIP(
                "run through in_netns.sh: this test sends to addresses other than loopback, which it does only "
                "in a network namespace of its own");
        }
    }

    void this_machines_own_address_outside_the_ranges_is_closed_at_once() {
        Served served("0.0.0.0:0", "198.51.100.0/24");
        ScpiClient outsider(served.port(), kThisMachine, kThisMachine);
        QVERIFY(outsider.connected());
        QVERIFY(outsider.closed_by_server());
        QTRY_COMPARE(served.lines_with("Remote client 192.0.2.1:"), 1);
        QVERIFY(served.log.last().endsWith(" refused: not in the allowed addresses"));
        QCOMPARE(served.server->client_count(), std::size_t{0});
        ScpiClient local(served.port());
        QCOMPARE(local.ask("*OPC?"), QString("1"));
    }

    void a_flood_of_refused_clients_is_told_in_one_line() {
        Served served("192.0.2.1:0", "198.51.100.0/24");
        for (int i = 0; i < 50; ++i) {
            ScpiClient outsider(served.port(), kThisMachine, kOtherMachine);
            QVERIFY(outsider.closed_by_server());
        }
        QCOMPARE(served.lines_with("refused"), 1);
        QCOMPARE(served.server->client_count(), std::size_t{0});
    }

    void a_client_whose_machine_vanished_frees_its_slot() {
        RemoteSettings settings;
        settings.keep_alive = {1s, 1s, 2};
        Served served("192.0.2.1:0", "192.0.2.0/24", settings);
        ScpiClient client(served.port(), kThisMachine, kOtherMachine);
        QCOMPARE(client.ask("*OPC?"), QString("1"));
        QCOMPARE(served.server->client_count(), std::size_t{1});
        // Its machine is gone: nothing of the connection reaches it any more, and no FIN came.
        QCOMPARE(QProcess::execute("ip", {"addr", "del", "192.0.2.2/32", "dev", "lo"}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(served.server->client_count(), std::size_t{0}, 30000);
        QCOMPARE(served.lines_with("Remote client 192.0.2.2:"), 2);
        QVERIFY2(served.log.last().contains(" closed: connection lost ("), qPrintable(served.log.last()));
        QCOMPARE(QProcess::execute("ip", {"addr", "add", "192.0.2.2/32", "dev", "lo"}), 0);
    }
};

QTEST_GUILESS_MAIN(RemoteNetnsTest)
#include "remote_netns_test.moc"
