// Many remote clients at once against the window and the simulator: each
// sends angle queries and now and then a move with *OPC?, all interleaved.
// Checks that no exchange overlapped another, that every answer is well
// formed, that a refused move is refused by the interlock and nothing else,
// and that the window's labels end equal to the simulator's counts. Prints
// its figures, resident memory among them.
//
//   remote_load [CLIENTS] [QUERIES_PER_CLIENT] [MOVES_PER_CLIENT]   (defaults: 8 10000 100)
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "number_format.h"
#include "remote_server.h"
#include "window_harness.h"

using kvtrn5::test::WindowHarness;

namespace {

// A full turn in steps: 3148 steps come to 360 * 3148 / 37781.28 = 29.9958 degrees, which the
// window shows as 29.996.
constexpr double kStepsPerTurn = 37781.28;  // TS-HLQ on every channel

// The second field of statm counts resident pages, taken as 4096 bytes each, so 25600 pages give
// 100 MB. If the file can't be read, the result is zero.
double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

struct ClientFigures {
    long queries = 0;
    long moves_done = 0;
    long moves_refused = 0;  // by the interlock, while another client's move ran
    long bad_answers = 0;
    std::string first_bad;
};

// Runs on a thread of its own and writes only to its own figures. A failed connection counts as
// one bad answer, which is enough to fail the whole run.
void run_client(quint16 port, int index, long queries, long moves, ClientFigures& figures) {
    kvtrn5::test::LineClient socket(port);
    if (!socket.ok()) {
        figures.bad_answers = 1;
        figures.first_bad = "could not connect";
        return;
    }
    // Clients 0 to 7 take channels 1, 2, 3, 1, 2, 3, 1, 2, so from the fourth client on a channel
    // is shared.
    const std::string channel = std::to_string(index % 3 + 1);
    const long queries_per_move = moves > 0 ? queries / moves : queries;
    auto bad = [&](const std::string& asked, const std::string& answer) {
        if (figures.bad_answers++ == 0) figures.first_bad = asked + " -> " + answer;
    };
    for (long done = 0; done < queries; ++done) {
        const std::string answer = socket.ask("MOT" + channel + ":ANG?\n");
        ++figures.queries;
        char* end = nullptr;
        std::strtod(answer.c_str(), &end);
        // strtod stops at the first character it can't use, so anything left over means a
        // malformed number. An empty answer would also leave end on the terminator, hence its own
        // test.
        if (answer.empty() || *end != '\0') bad("ANG?", answer);
        // The interval is rounded down, so moves can fall due too often: 10 queries and 4 moves
        // give an interval of 2 and five turns. The sum of done and refused moves stops the fifth.
        if (moves > 0 && (done + 1) % queries_per_move == 0 && figures.moves_done + figures.moves_refused < moves) {
            const std::string step = index % 2 == 0 ? "0.5" : "-0.5";
            // *OPC? answers once the move is over or refused, and SYST:ERR? then takes the move's
            // error from the queue, so one answer line tells both.
            const std::string outcome = socket.ask("MOT" + channel + ":MOVE " + step + ";*OPC?;:SYST:ERR?\n");
            if (outcome == "1;0,\"No error\"") {
                ++figures.moves_done;
            } else if (outcome.rfind("1;-221,", 0) == 0) {
                ++figures.moves_refused;
            } else {
                bad("MOVE", outcome);
            }
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // Must come before QApplication, which picks its platform plugin when constructed. A platform
    // set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int clients = argc > 1 ? std::stoi(argv[1]) : 8;
    const long queries = argc > 2 ? std::stol(argv[2]) : 10000;
    const long moves = argc > 3 ? std::stol(argv[3]) : 100;

    kvtrn5::sim::Options sim_options;
    sim_options.speedup = 1000.0;
    sim_options.command_gap = std::chrono::milliseconds{1};
    sim_options.keep_records = false;  // the simulator's memory is not the program's
    WindowHarness w(sim_options);
    if (!w.connect_window()) {
        std::fprintf(stderr, "remote_load: could not connect to the simulator\n");
        return 1;
    }
    kvtrn5::remote::RemoteServer server(w.gui->session(), kvtrn5::remote::ListenPolicy::from_text("127.0.0.1:0", ""),
                                        kvtrn5::remote::RemoteSettings("0.1.0", w.sim.port_path()));
    server.start();

    const double memory_start = resident_mb();
    QElapsedTimer clock;
    clock.start();
    // Sized before the first thread starts, so the references handed to the threads stay valid.
    // The elements need no lock because they are read only after the joins.
    std::vector<ClientFigures> figures(static_cast<std::size_t>(clients));
    std::atomic<int> running{clients};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            run_client(server.port(), i, queries, moves, figures[static_cast<std::size_t>(i)]);
            --running;
        });
    }
    double memory_peak = memory_start;
    // The window and the server were made on this thread and need its event loop. Joining the
    // threads right away would stop that loop while the clients still wait for answers.
    while (running.load() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        memory_peak = std::max(memory_peak, resident_mb());
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = clock.elapsed() / 1000.0;

    ClientFigures total;
    for (const ClientFigures& f : figures) {
        total.queries += f.queries;
        total.moves_done += f.moves_done;
        total.moves_refused += f.moves_refused;
        total.bad_answers += f.bad_answers;
        // Keeps the first bad answer of the lowest-numbered client that had one, which need not be
        // the earliest in time.
        if (total.first_bad.empty()) total.first_bad = f.first_bad;
    }
    // The last updates of the last move reach the labels.
    const bool settled = QTest::qWaitFor([&] { return w.gui->pending_operations() == 0; }, 10000);
    int mismatches = 0;
    for (int i = 0; i < 3; ++i) {
        const QString label = w.label(QString("Angle%1_value").arg(i + 1))->text();
        // Compared as text with three decimals, just as the label shows it, so no tolerance is
        // needed.
        const std::string expected = kvtrn5::format_fixed(360.0 * static_cast<double>(w.sim.steps(i)) / kStepsPerTurn,
                                                          3);
        if (label.toStdString() != expected) {
            ++mismatches;
            std::fprintf(stderr, "remote_load: Angle%d shows %s, the controller is at %s\n", i + 1, qPrintable(label),
                         expected.c_str());
        }
    }
    std::printf("clients %d, queries %ld (%.0f a second), moves done %ld, refused by the interlock %ld, %.1f s\n",
                clients, total.queries, static_cast<double>(total.queries) / seconds, total.moves_done,
                total.moves_refused, seconds);
    std::printf("bad answers %ld%s%s, overlapping exchanges %d, malformed commands %d, label mismatches %d\n",
                total.bad_answers, total.first_bad.empty() ? "" : ", first: ", total.first_bad.c_str(),
                w.sim.overlapping_exchanges(), w.sim.malformed_inputs(), mismatches);
    std::printf("resident memory %.1f MB at start, %.1f MB peak, %.1f MB at end\n", memory_start, memory_peak,
                resident_mb());
    // Refused moves and memory don't affect the result, but at least one move must have finished,
    // so a run with zero moves returns 1.
    const bool ok = settled && total.bad_answers == 0 && w.sim.overlapping_exchanges() == 0 &&
                    w.sim.malformed_inputs() == 0 && mismatches == 0 && total.moves_done > 0;
    return ok ? 0 : 1;
}
