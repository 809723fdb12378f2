// The remote server against the least a server can do, in the same run, in
// interleaved rounds; every figure is a ratio to its reference with the min,
// median and max over the rounds:
//   - a cached query (MOT1:ANG?) round trip / a C TCP echo of the same line,
//     client and server pinned to different cores;
//   - 8 clients at once, queries a second / the same clients against an echo
//     that serves every connection on one thread (as the server does), and
//     every answer checked;
//   - clients that pipeline queries and never read their answers: resident
//     memory at their peak / with clients sending the same but reading.
// The server runs on the event loop of a session connected to the
// in-process simulator, as in kvtrn5-server.
//
//   remote_bench [ROUNDS]   (default 7)
#include <QCoreApplication>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "controller_sim.h"
#include "line_sockets.h"
#include "remote_server.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using kvtrn5::bench::LineClient;
using kvtrn5::bench::pin;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 4000;  // per round and side
constexpr int kClients = 8;
constexpr int kSlicesPerRound = 40;
constexpr int kQueriesPerSlice = 100;  // per client
constexpr int kFloodClients = 4;
constexpr auto kFloodTime = 2s;  // per round and side

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

double median(std::vector<double> values) { return spread(std::move(values)).median; }

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool is_number(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

using Check = std::function<bool(const std::string&)>;

// One round of kRoundTrips queries to each side, taken in turns query by
// query: the median round trip of each, in microseconds.
std::pair<double, double> round_trips_us(LineClient& server, LineClient& echo, const Check& server_answer,
                                         const Check& echo_answer, long& bad) {
    std::vector<double> server_times, echo_times;
    const auto time = [&bad](LineClient& client, const Check& good, std::vector<double>& times) {
        const auto start = Clock::now();
        const std::string answer = client.ask("MOT1:ANG?\n");
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!good(answer)) ++bad;
    };
    for (int i = 0; i < kRoundTrips; ++i) {
        if (i % 2 == 0) time(server, server_answer, server_times);
        time(echo, echo_answer, echo_times);
        if (i % 2 == 1) time(server, server_answer, server_times);
    }
    return {median(std::move(server_times)), median(std::move(echo_times))};
}

// kClients clients, each connected to both sides, query one side and then the
// other in short slices, all clients at once in each: so whatever else the
// machine does falls on both alike. Queries a second of each side, and the
// processor time each side's one thread spends a query (what decides the rate
// once the clients and the two sides fill both cores).
class EightClients {
public:
    struct Round {
        double server_rate = 0, echo_rate = 0;  // queries a second
        double server_us = 0, echo_us = 0;      // processor time a query, microseconds
    };

    EightClients(std::uint16_t server_port, std::uint16_t echo_port, Check server_answer, Check echo_answer,
                 clockid_t server_clock, clockid_t echo_clock)
        : clocks_{server_clock, echo_clock}, sync_(kClients + 1) {
        for (int c = 0; c < kClients; ++c) {
            workers_.emplace_back([=, this] { work(c, server_port, echo_port, server_answer, echo_answer); });
        }
    }
    ~EightClients() {
        done_ = true;
        sync_.arrive_and_wait();
        for (std::thread& t : workers_) t.join();
    }

    // One round of both sides.
    Round round() {
        double seconds[2] = {0, 0};
        double processor[2] = {0, 0};
        for (int slice = 0; slice < kSlicesPerRound; ++slice) {
            side_ = (slice % 4 == 0 || slice % 4 == 3) ? 0 : 1;  // server, echo, echo, server, ...
            sync_.arrive_and_wait();
            const auto start = Clock::now();
            const double processor_start = processor_seconds(clocks_[side_]);
            sync_.arrive_and_wait();
            seconds[side_] += std::chrono::duration<double>(Clock::now() - start).count();
            processor[side_] += processor_seconds(clocks_[side_]) - processor_start;
        }
        const double queries = kClients * kQueriesPerSlice * kSlicesPerRound / 2.0;
        return {queries / seconds[0], queries / seconds[1], processor[0] / queries * 1e6, processor[1] / queries * 1e6};
    }

    long bad() const { return bad_; }

private:
    void work(int c, std::uint16_t server_port, std::uint16_t echo_port, const Check& server_answer,
              const Check& echo_answer) {
        LineClient server(server_port);
        LineClient echo(echo_port);
        const std::string query = "MOT" + std::to_string(c % 3 + 1) + ":ANG?\n";
        for (;;) {
            sync_.arrive_and_wait();
            if (done_) return;
            LineClient& client = side_ == 0 ? server : echo;
            const Check& good = side_ == 0 ? server_answer : echo_answer;
            for (int i = 0; i < kQueriesPerSlice; ++i) {
                if (!good(client.ask(query))) ++bad_;
            }
            sync_.arrive_and_wait();
        }
    }

    static double processor_seconds(clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }

    clockid_t clocks_[2];  // the server's thread, the echo's
    std::barrier<> sync_;
    int side_ = 0;  // set before the slice's first barrier, read after it
    bool done_ = false;
    std::atomic<long> bad_{0};
    std::vector<std::thread> workers_;
};

// kFloodClients clients pipelining lines of queries for kFloodTime, reading
// their answers or not: the peak resident memory meanwhile, in MB.
double flood_peak_mb(std::uint16_t port, bool reading) {
    std::string line = "*IDN?";
    while (line.size() < 1000) line += ";*IDN?";
    line += '\n';
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int c = 0; c < kFloodClients; ++c) clients.push_back(std::make_unique<LineClient>(port));
    double peak = resident_mb();
    const auto until = Clock::now() + kFloodTime;
    auto next_sample = Clock::now();
    char sink[65536];
    while (Clock::now() < until) {
        for (auto& client : clients) {
            ::send(client->fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (reading) {
                while (::recv(client->fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
            }
        }
        if (Clock::now() >= next_sample) {
            peak = std::max(peak, resident_mb());
            next_sample += 20ms;
        }
        std::this_thread::yield();
    }
    return std::max(peak, resident_mb());
}

void print(const char* figure, const Spread& ratio, const std::string& detail) {
    std::printf("%-58s %6.3f %6.3f %6.3f   %s\n", figure, ratio.min, ratio.median, ratio.max, detail.c_str());
}

// Runs on a thread of its own while the server answers on the event loop
// (on the thread whose processor clock is `server_clock`).
int measure(std::uint16_t server_port, clockid_t server_clock, int rounds) {
    const bool two_cores = std::thread::hardware_concurrency() >= 2 && pin(1);
    const int server_core = two_cores ? 0 : -1;
    std::printf("remote_bench: %d rounds; load average at start %s; %s\n", rounds, load_average().c_str(),
                two_cores ? "the server and the echoes on core 0, the round-trip client on core 1"
                          : "one core: nothing pinned");
    const auto server_answer = [](const std::string& answer) { return is_number(answer); };
    const auto echo_answer = [](const std::string& answer) {
        return answer.size() == 9 && answer.starts_with("MOT") && answer.ends_with(":ANG?");
    };
    long bad = 0;

    std::vector<double> trip_ratio, trip_server, trip_echo;
    {
        kvtrn5::bench::ThreadEcho echo(server_core);
        LineClient server(server_port);
        LineClient reference(echo.port());
        for (int r = 0; r < rounds; ++r) {
            const auto [s, e] = round_trips_us(server, reference, server_answer, echo_answer, bad);
            trip_server.push_back(s);
            trip_echo.push_back(e);
            trip_ratio.push_back(s / e);
        }
    }
    pin(-1);  // the 8 clients anywhere

    std::vector<double> rate_ratio, rate_server, rate_echo, cost_ratio, cost_server, cost_echo;
    {
        kvtrn5::bench::PollEcho echo(server_core);
        EightClients clients(server_port, echo.port(), server_answer, echo_answer, server_clock,
                             echo.processor_clock());
        for (int r = 0; r < rounds; ++r) {
            const EightClients::Round round = clients.round();
            rate_server.push_back(round.server_rate);
            rate_echo.push_back(round.echo_rate);
            rate_ratio.push_back(round.server_rate / round.echo_rate);
            cost_server.push_back(round.server_us);
            cost_echo.push_back(round.echo_us);
            cost_ratio.push_back(round.server_us / round.echo_us);
        }
        bad += clients.bad();
    }

    std::vector<double> memory_ratio, memory_growth;
    const double base = resident_mb();
    flood_peak_mb(server_port, true);  // the allocator's first take, before anything is compared
    for (int r = 0; r < rounds; ++r) {
        const double reading = flood_peak_mb(server_port, true);
        const double never_reading = flood_peak_mb(server_port, false);
        memory_ratio.push_back(never_reading / reading);
        memory_growth.push_back(never_reading - base);
    }

    std::printf("%-58s %6s %6s %6s\n", "figure (ratio to its reference)", "min", "median", "max");
    char detail[200];
    std::snprintf(detail, sizeof detail, "medians: server %.1f us, echo %.1f us", median(trip_server),
                  median(trip_echo));
    print("cached query round trip / C TCP echo, across cores", spread(trip_ratio), detail);
    std::snprintf(detail, sizeof detail, "medians: server %.0f/s, echo %.0f/s", median(rate_server), median(rate_echo));
    print("8 clients, queries a second / one-thread poll echo", spread(rate_ratio), detail);
    std::snprintf(detail, sizeof detail, "medians: server %.2f us, echo %.2f us", median(cost_server),
                  median(cost_echo));
    print("8 clients, processor a query: server thread / echo thread", spread(cost_ratio), detail);
    const Spread growth = spread(memory_growth);
    std::snprintf(detail, sizeof detail, "growth over %.1f MB at start: %.1f / %.1f / %.1f MB", base, growth.min,
                  growth.median, growth.max);
    print("4 clients never reading: peak resident / reading clients", spread(memory_ratio), detail);
    std::printf("bad answers %ld; load average at end %s\n", bad, load_average().c_str());
    return bad == 0 ? 0 : 1;
}

// Room for every client of the bench, those of a round still leaving included.
kvtrn5::remote::RemoteSettings bench_settings(const std::string& port) {
    kvtrn5::remote::RemoteSettings settings("bench", port);
    settings.max_clients = 64;
    return settings;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;

    kvtrn5::sim::Options sim_options;
    sim_options.speedup = 1000.0;
    sim_options.keep_records = false;
    kvtrn5::sim::ControllerSim sim(sim_options);
    kvtrn5::SessionOptions options;
    options.port_source = [&sim] { return std::vector<std::string>{sim.port_path()}; };
    options.make_motor = [](const std::string& port, const std::vector<std::string>& types, kvtrn5::MotorLink link) {
        link.timing.settle_wait = std::chrono::milliseconds{0};
        return std::make_unique<kvtrn5::Motor>(port, 3, types, std::move(link));
    };
    kvtrn5::Session session(std::move(options));
    // The server on core 0, where the echo threads will be too.
    if (std::thread::hardware_concurrency() >= 2) pin(0);
    kvtrn5::remote::RemoteServer server(session, kvtrn5::remote::ListenPolicy::from_text("127.0.0.1:0", ""),
                                        bench_settings(sim.port_path()));
    server.start();
    std::thread measuring;
    int status = 1;
    clockid_t server_clock{};
    pthread_getcpuclockid(pthread_self(), &server_clock);
    const kvtrn5::MotorTypes types{kvtrn5::MotorType::TsHlq, kvtrn5::MotorType::TsHlq, kvtrn5::MotorType::TsHlq};
    session.serial_connect(sim.port_path(), types, [&](const kvtrn5::Outcome& outcome) {
        if (!outcome.ok()) {
            std::fprintf(stderr, "remote_bench: cannot connect: %s\n", qPrintable(outcome.text));
            QCoreApplication::exit(1);
            return;
        }
        measuring = std::thread([&, port = server.port()] {
            status = measure(port, server_clock, rounds);
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
        });
    });
    const int loop = QCoreApplication::exec();
    if (measuring.joinable()) measuring.join();
    return loop != 0 ? loop : status;
}
