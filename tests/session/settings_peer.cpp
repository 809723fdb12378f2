// A program sharing a settings file with others, for the tests of the
// settings store across processes. One of:
//   settings_peer plan FILE PEER PEERS   runs PEER's steps of the plan, saves
//       "done-PEER", then reloads until every peer's "done-" is seen (exit 0;
//       1 with the reason on standard error)
//   settings_peer probe FILE             opens the store and sets a limit:
//       exit 0 kept, 2 refused at start, 3 not kept; the error on standard output
//   settings_peer hold FILE              holds FILE's lock until killed; says
//       "held" once it does
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "settings.h"
#include "settings_peer_plan.h"

namespace {

using namespace kvtrn5;

// How long a peer waits for the others to finish.
constexpr std::chrono::seconds kPatience{30};

bool all_done(const Settings& settings, int peers) {
    const std::vector<Preset> presets = settings.presets();
    for (int peer = 0; peer < peers; ++peer) {
        if (std::none_of(presets.begin(), presets.end(),
                         [&](const Preset& p) { return p.name == test::done_name(peer); })) {
            return false;
        }
    }
    return true;
}

int plan(const QString& file, int peer, int peers) {
    Settings settings(file, [](const QString& problem) { std::cerr << problem.toStdString() << std::endl; });
    for (int step = 0; step < test::kPeerSteps; ++step) test::run_step(settings, peer, step);
    settings.save_preset(Preset{test::done_name(peer), {}});
    // Others' changes are seen through reload() alone, and it says when there are some.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!(settings.reload() && all_done(settings, peers))) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::cerr << "peer " << peer << " never saw the others finish" << std::endl;
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

int probe(const QString& file) {
    std::unique_ptr<Settings> settings;
    try {
        settings = std::make_unique<Settings>(file);
    } catch (const SettingsError& error) {
        std::cout << error.what() << std::endl;
        return 2;
    }
    try {
        settings->set_limits("test:probe", 0, Limits{-1.0, 1.0, true}, "probe");
    } catch (const SettingsError& error) {
        std::cout << error.what() << std::endl;
        return 3;
    }
    return 0;
}

int hold(const std::string& file) {
    const int fd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    std::cout << "held" << std::endl;
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 2 ? argv[1] : "";
    const QString file = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    try {
        if (mode == "plan" && argc == 5) return plan(file, std::stoi(argv[3]), std::stoi(argv[4]));
        if (mode == "probe" && argc == 3) return probe(file);
        if (mode == "hold" && argc == 3) return hold(argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "settings_peer: " << error.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: settings_peer plan FILE PEER PEERS | probe FILE | hold FILE" << std::endl;
    return 64;
}
