// What a sequence run costs and how true its time is, against the simulator
// at the controller's own pace (speed-up 1, replies paced at 9600 baud):
//
//   run       a run of N points by the runner (point log synced, timers, the
//             hold) beside the same moves sent one by one by a script (each
//             Session::go_to waited for before the next), the two in turns,
//             round after round: wall time, runner / script (goal <= 1.02);
//   estimate  at each speed level, the whole run's estimate after a short
//             run at that level (4 moves of 10 degrees, one back of 40) has
//             taught it, beside the time the run then takes (goal: within 5 %);
//   log       the point log's cost per point (one line written and synced)
//             beside the same bytes written and synced by hand, in turns.
//
//   sequence_bench [run|estimate|log|all] [--rounds N] [--points N] [--step DEGREES] [--folder DIR]
//
// Prints min / median / max over the rounds. The point logs go to a folder
// of their own under DIR (default: the system's temporary folder), removed
// at the end.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "controller_sim.h"
#include "point_log.h"
#include "scan_generators.h"
#include "sequence_runner.h"
#include "spread.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kvtrn5::Completion;
using kvtrn5::Outcome;
using kvtrn5::Session;
using kvtrn5::SpeedLevel;
using kvtrn5::bench::spread_of;
using kvtrn5::bench::spread_text;
namespace seq = kvtrn5::sequence;

constexpr int kBound = 600000;  // ms, the longest one step of a round may take

struct Plan {
    std::string part = "all";
    int rounds = 5;
    int points = 100;
    double step = 5.0;  // degrees between the run's points
    fs::path folder = fs::temp_directory_path();
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool wait_until(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, kBound); }

// A session connected to a simulator of its own at the controller's pace.
struct Desk {
    kvtrn5::sim::ControllerSim sim{[] {
        kvtrn5::sim::Options options;
        options.speedup = 1.0;
        options.baud = 9600;
        options.keep_records = false;
        return options;
    }()};
    std::unique_ptr<Session> session;

    Desk() {
        kvtrn5::SessionOptions options;
        options.port_source = [this] { return std::vector<std::string>{sim.port_path()}; };
        options.make_motor = [](const std::string& port, const std::vector<std::string>& types,
                                kvtrn5::MotorLink link) {
            static std::ostream discarded(nullptr);  // the link's own reports ("Motor Connected!")
            link.out = &discarded;
            link.timing.settle_wait = std::chrono::milliseconds{0};
            return std::make_unique<kvtrn5::Motor>(port, 3, types, std::move(link));
        };
        session = std::make_unique<Session>(std::move(options));
        std::optional<Outcome> connected;
        session->serial_connect(sim.port_path(),
                                {kvtrn5::MotorType::TsHlq, kvtrn5::MotorType::TsHlq, kvtrn5::MotorType::TsHlq},
                                [&](const Outcome& o) { connected = o; });
        if (!wait_until([&] { return connected.has_value(); }) || !connected->ok()) {
            std::fprintf(stderr, "sequence_bench: cannot connect to the simulator\n");
            std::exit(1);
        }
    }

    ~Desk() {
        bool closed = false;
        session->close([&] { closed = true; });
        wait_until([&] { return closed; });
    }

    // One request, waited for.
    bool request(const std::function<void(Completion)>& make) {
        std::optional<Outcome> outcome;
        make([&](const Outcome& o) { outcome = o; });
        return wait_until([&] { return outcome.has_value() && session->pending_operations() == 0; }) && outcome->ok();
    }
};

// The run's points: motor 1 from 0 upwards, `step` degrees apart.
seq::Sequence series(int points, double step) {
    seq::Sequence s;
    s.points = seq::scan(0, seq::counted_angles(0.0, step * (points - 1), points));
    return s;
}

std::optional<double> runner_run(Desk& desk, seq::SequenceRunner& runner, const seq::Sequence& s) {
    if (!runner.set_sequence(s)) return std::nullopt;
    const Clock::time_point start = Clock::now();
    if (const auto refused = runner.start()) {
        std::fprintf(stderr, "sequence_bench: the run was refused: %s\n", refused->text.c_str());
        return std::nullopt;
    }
    if (!wait_until([&] { return !runner.active() && desk.session->pending_operations() == 0; })) return std::nullopt;
    const double took = seconds_since(start);
    if (runner.state() != seq::RunState::Done) {
        std::fprintf(stderr, "sequence_bench: the run ended %s\n", runner.outcome()->text().c_str());
        return std::nullopt;
    }
    return took;
}

// The same moves as a script makes them: each asked for once the one before has ended.
std::optional<double> script_run(Desk& desk, const seq::Sequence& s) {
    const Clock::time_point start = Clock::now();
    for (const seq::SequencePoint& point : s.points) {
        if (!desk.request([&](Completion done) { desk.session->go_to("Script", point.targets, done); })) {
            return std::nullopt;
        }
    }
    return seconds_since(start);
}

bool back_to_zero(Desk& desk) {
    return desk.request([&](Completion done) { desk.session->go_to("Back", {0.0, 0.0, 0.0}, done); });
}

bool set_level(Desk& desk, SpeedLevel level) {
    return desk.request([&](Completion done) { desk.session->set_speed(level, done); });
}

void print_spread(const char* what, const std::vector<double>& values, const char* format = "%.4f") {
    std::printf("%-48s %s\n", what, spread_text(spread_of(values), format).c_str());
}

int bench_run(const Plan& plan, const fs::path& logs) {
    Desk desk;
    seq::SequenceRunner runner(*desk.session, {logs, {}, 3.0, std::chrono::milliseconds{5000}});
    const seq::Sequence s = series(plan.points, plan.step);
    std::vector<double> ratios, runner_seconds, script_seconds;
    std::printf("run: %d points %g degrees apart, no dwell, %d rounds\n", plan.points, plan.step, plan.rounds);
    for (int round = 0; round < plan.rounds; ++round) {
        std::optional<double> by_runner, by_script;
        // In turns, the first of each round alternating, so that neither has the machine to itself.
        for (int turn = 0; turn < 2; ++turn) {
            if (!back_to_zero(desk)) return 1;
            if ((turn == 0) == (round % 2 == 0)) {
                by_runner = runner_run(desk, runner, s);
            } else {
                by_script = script_run(desk, s);
            }
        }
        if (!by_runner || !by_script) return 1;
        runner_seconds.push_back(*by_runner);
        script_seconds.push_back(*by_script);
        ratios.push_back(*by_runner / *by_script);
        std::printf("  round %d: runner %.3f s, script %.3f s, ratio %.4f\n", round + 1, *by_runner, *by_script,
                    ratios.back());
    }
    print_spread("runner / script (goal <= 1.02)", ratios);
    print_spread("runner, seconds", runner_seconds, "%.3f");
    print_spread("script, seconds", script_seconds, "%.3f");
    return 0;
}

int bench_estimate(const Plan& plan, const fs::path& logs) {
    std::printf(
        "estimate: %d points 10 degrees apart, no dwell, back to the start at the end, after a run of 5; "
        "%d rounds a level\n",
        plan.points, plan.rounds);
    for (const kvtrn5::SpeedLevelRow& row : kvtrn5::kSpeedLevels) {
        std::vector<double> ratios;
        for (int round = 0; round < plan.rounds; ++round) {
            // A session of its own: the estimate has seen only the learning run.
            Desk desk;
            seq::SequenceRunner runner(*desk.session, {logs, {}, 3.0, std::chrono::milliseconds{5000}});
            if (!set_level(desk, row.level)) return 1;
            // A short run of its own to learn from: moves of 10 degrees and one back of 40.
            seq::Sequence lesson = series(5, 10.0);
            lesson.at_end = seq::EndBehaviour{seq::EndMove::BackToStart, {}};
            if (!runner_run(desk, runner, lesson)) return 1;

            seq::Sequence s = series(plan.points, 10.0);
            s.at_end = lesson.at_end;
            if (!runner.set_sequence(s)) return 1;
            const std::optional<double> estimate = runner.estimate();
            const std::optional<double> real = runner_run(desk, runner, s);
            if (!estimate || !real) return 1;
            ratios.push_back(*estimate / *real);
            std::printf("  %-6s round %d: estimate %.3f s, real %.3f s, ratio %.4f\n", std::string(row.label).c_str(),
                        round + 1, *estimate, *real, ratios.back());
        }
        const std::string what = "estimate / real at " + std::string(row.label) + " (goal 0.95 to 1.05)";
        print_spread(what.c_str(), ratios);
    }
    return 0;
}

// One line as the log writes it, by hand: the reference.
double bare_line(int fd, const std::string& line) {
    const Clock::time_point start = Clock::now();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
        std::fprintf(stderr, "sequence_bench: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return seconds_since(start);
}

int bench_log(const Plan& plan, const fs::path& logs) {
    constexpr int kLines = 200;
    const seq::Sequence s = series(plan.points, 1.0);
    seq::RunSettings settings;
    settings.controller = settings.port = "/dev/ttyUSB0";
    std::vector<double> log_us, bare_us, ratios;
    std::printf("log: %d lines a round, each written and synced, %d rounds, in %s\n", kLines, plan.rounds,
                logs.c_str());
    for (int round = 0; round < plan.rounds; ++round) {
        auto log = seq::PointLog::create(logs, s, settings, {0, 0, 0});
        const fs::path bare_file = logs / ("bare-" + std::to_string(round) + ".csv");
        const int fd = ::open(bare_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::vector<double> by_log, by_hand;
        for (int k = 0; k < kLines; ++k) {
            seq::PointRecord record;
            record.index = static_cast<std::size_t>(k);
            record.channels[0] = seq::ChannelRecord{static_cast<double>(k), k - 0.004, 105L * k};
            record.move_seconds = 0.262;
            record.dwell_seconds = 0.5;
            // In turns, line by line.
            const Clock::time_point start = Clock::now();
            log->point(record);
            by_log.push_back(seconds_since(start));
            by_hand.push_back(bare_line(fd, "point,2024-05-01T14:03:21.234+02:00," + std::to_string(k + 1) + "," +
                                                std::to_string(k + 1) + ",1," + std::to_string(k) + ".0," +
                                                std::to_string(k) + ".996," + std::to_string(105 * k) +
                                                ",,,,,,,0.262,0.5,\n"));
        }
        ::close(fd);
        const double log_median = kvtrn5::bench::median_of(by_log) * 1e6;
        const double bare_median = kvtrn5::bench::median_of(by_hand) * 1e6;
        log_us.push_back(log_median);
        bare_us.push_back(bare_median);
        ratios.push_back(log_median / bare_median);
        std::printf("  round %d: point log %.1f us, by hand %.1f us, ratio %.3f (medians of %d lines)\n", round + 1,
                    log_median, bare_median, ratios.back(), kLines);
    }
    print_spread("point log / by hand, per line", ratios);
    print_spread("point log, us per line", log_us, "%.1f");
    print_spread("by hand, us per line", bare_us, "%.1f");
    return 0;
}

Plan read_plan(int argc, char** argv) {
    Plan plan;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "sequence_bench: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return std::string(argv[++i]);
        };
        if (arg == "--rounds") {
            plan.rounds = std::max(1, std::atoi(value().c_str()));
        } else if (arg == "--points") {
            plan.points = std::max(2, std::atoi(value().c_str()));
        } else if (arg == "--step") {
            plan.step = std::atof(value().c_str());
        } else if (arg == "--folder") {
            plan.folder = value();
        } else if (arg == "run" || arg == "estimate" || arg == "log" || arg == "all") {
            plan.part = arg;
        } else {
            std::fprintf(stderr,
                         "usage: sequence_bench [run|estimate|log|all] [--rounds N] [--points N] [--step DEGREES] "
                         "[--folder DIR]\n");
            std::exit(2);
        }
    }
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Plan plan = read_plan(argc, argv);
    std::string pattern = (plan.folder / "sequence-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "sequence_bench: cannot make a folder in %s\n", plan.folder.c_str());
        return 1;
    }
    const fs::path logs = pattern;
    int status = 0;
    if (status == 0 && (plan.part == "run" || plan.part == "all")) status = bench_run(plan, logs);
    if (status == 0 && (plan.part == "estimate" || plan.part == "all")) status = bench_estimate(plan, logs);
    if (status == 0 && (plan.part == "log" || plan.part == "all")) status = bench_log(plan, logs);
    fs::remove_all(logs);
    return status;
}
