// Round trip of a query the remote control answers from what it already
// knows (a channel's angle), beside a bare TCP echo of a line on the same
// machine, in turns in the same run: the ratio is the server's own cost.
#include <QCoreApplication>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "controller_sim.h"
#include "remote_server.h"
#include "session.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

int connect_to(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One line out, one line back.
bool round_trip(int fd, const std::string& line) {
    if (::send(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) return false;
    char buffer[256];
    std::size_t got = 0;
    while (got == 0 || buffer[got - 1] != '\n') {
        const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The least a server can do: read a line, send one back, on a thread of its own.
class EchoServer {
public:
    EchoServer() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    quint16 port() const { return port_; }

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            if (::send(fd, buffer, static_cast<std::size_t>(n), 0) != n) break;
        }
        ::close(fd);
    }

    int listener_;
    quint16 port_ = 0;
    std::thread thread_;
};

quint16 g_server_port = 0;

double median(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_CachedQueryVersusEcho(benchmark::State& state) {
    EchoServer echo;
    const int scpi = connect_to(g_server_port);
    const int bare = connect_to(echo.port());
    std::vector<double> scpi_us;
    std::vector<double> echo_us;
    for (auto _ : state) {
        auto start = SteadyClock::now();
        const bool answered = round_trip(scpi, "MOT1:ANG?\n");
        scpi_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
        start = SteadyClock::now();
        const bool echoed = round_trip(bare, "MOT1:ANG?\n");
        echo_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
        if (!answered || !echoed) state.SkipWithError("a round trip failed");
    }
    ::close(scpi);
    ::close(bare);
    const double query = median(scpi_us);
    const double reference = median(echo_us);
    state.counters["query_median_us"] = query;
    state.counters["echo_median_us"] = reference;
    state.counters["ratio"] = reference > 0 ? query / reference : 0.0;
}
BENCHMARK(BM_CachedQueryVersusEcho)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    kvtrn5::sim::Options sim_options;
    sim_options.speedup = 1000.0;
    sim_options.keep_records = false;
    kvtrn5::sim::ControllerSim sim(sim_options);
    kvtrn5::SessionOptions options;
    options.make_motor = [](const std::string& port, const std::vector<std::string>& types, kvtrn5::MotorLink link) {
        link.timing.settle_wait = std::chrono::milliseconds{0};
        return std::make_unique<kvtrn5::Motor>(port, 3, types, std::move(link));
    };
    kvtrn5::Session session(std::move(options));
    std::thread measuring;
    kvtrn5::remote::RemoteServer server(session, kvtrn5::remote::ListenPolicy::from_text("127.0.0.1:0", ""),
                                        kvtrn5::remote::RemoteSettings("bench", sim.port_path()));
    server.start();
    g_server_port = server.port();
    session.serial_connect(sim.port_path(), {kvtrn5::MotorType::TsHlq, kvtrn5::MotorType::TsHlq, kvtrn5::MotorType::TsHlq}, [&measuring](const kvtrn5::Outcome& outcome) {
        if (!outcome.ok()) {
            std::fprintf(stderr, "remote_bench: cannot connect: %s\n", qPrintable(outcome.text));
            QCoreApplication::exit(1);
            return;
        }
        // The benchmark's clients block; the server keeps answering on this thread.
        measuring = std::thread([] {
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
        });
    });
    const int status = QCoreApplication::exec();
    if (measuring.joinable()) measuring.join();
    return status;
}
