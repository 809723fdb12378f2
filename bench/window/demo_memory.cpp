// Peak resident memory of the demo as an operator uses it: the window and its
// simulator up, connected, every channel moved, speed set, positions saved.
#include <sys/resource.h>
#include <QApplication>
#include <QComboBox>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <cstdio>

#include "choose_port.h"
#include "controller_sim.h"
#include "main_window.h"

int main(int argc, char** argv) {
    // Has to come before QApplication, which picks its platform plugin as it is constructed; a
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kvtrn5::sim::Options sim_options;
    sim_options.speedup = 100.0;
    kvtrn5::sim::ControllerSim simulator(sim_options);
    kvtrn5::WindowOptions options;
    // Holds the simulator by reference, so the simulator is declared before the window and
    // destroyed after it.
    options.port_source = [&simulator] { return std::vector<std::string>{simulator.port_path()}; };
    QMainWindow root;
    kvtrn5::MyGUI gui(&root, std::move(options));
    root.show();
    if (!QTest::qWaitForWindowExposed(&root)) std::fprintf(stderr, "demo_memory: window not shown\n");

    kvtrn5::bench::choose_first_port(gui);
    gui.Connect->click();
    if (!QTest::qWaitFor([&] { return gui.connect_flag() == 1; }, 10000)) {
        std::fprintf(stderr, "demo_memory: the window did not connect\n");
        return 1;
    }
    for (const char* name : {"Move1_run", "Move2_run", "Move3_run", "SpeedSet", "Save"}) {
        root.findChild<QPushButton*>(name)->click();
        // Move1_run being enabled serves as the sign of completion for every button here, SpeedSet
        // and Save included; the next click waits for it, up to 10 s.
        if (!QTest::qWaitFor([&] { return root.findChild<QPushButton*>("Move1_run")->isEnabled(); }, 10000)) {
            std::fprintf(stderr, "demo_memory: %s did not finish\n", name);
            return 1;
        }
    }
    QTest::qWait(500);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so 51200 prints as 50.0. It is the whole process's high-water
    // mark, with Qt and the simulator in it.
    std::printf("peak resident memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
