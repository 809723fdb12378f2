// kvtrn5-demo: the control window with a simulated controller started beside
// it, offered first in the port list, so the program can be tried without
// hardware. The machine's own USB ports follow it.
#include <QApplication>
#include <QMainWindow>
#include <iostream>

#include "controller_sim.h"
#include "main_window.h"
#include "port_list.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    kvtrn5::sim::ControllerSim simulator;
    std::cout << "Simulated controller on " << simulator.port_path() << std::endl;

    kvtrn5::WindowOptions options;
    options.port_source = [&simulator] {
        std::vector<std::string> ports{simulator.port_path()};
        for (std::string& name : kvtrn5::serial_get()) ports.push_back(std::move(name));
        return ports;
    };
    QMainWindow root;
    kvtrn5::MyGUI gui(&root, std::move(options));
    root.show();
    return QApplication::exec();
}
