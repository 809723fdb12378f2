// kvtrn5: the control window for the controller on a serial port.
#include <QApplication>
#include <iostream>
#include <memory>

#include "desk_program.h"
#include "first_paint_report.h"
#include "programs.h"
#include "stop_signals.h"
#include "unblocked_output.h"

int main(int argc, char* argv[]) {
    const long long started = kvtrn5::FirstPaintReport::now();
    // Read before Qt starts: help, version and usage errors need no display.
    const kvtrn5::CommandLine command_line = kvtrn5::read_command_line(kvtrn5::window_program(), argc, argv, std::cout,
                                                                       std::cerr);
    if (!command_line.options) return command_line.exit_status;

    QApplication app(argc, argv);
    const long long app_made = kvtrn5::FirstPaintReport::now();
    // A full pipe on standard output never holds the window up.
    const kvtrn5::UnblockedOutput output("kvtrn5");
    // Lets the desktop match the window to its menu entry and icon.
    QApplication::setDesktopFileName("kvtrn5");
    std::unique_ptr<kvtrn5::DeskProgram> program;
    try {
        program = std::make_unique<kvtrn5::DeskProgram>(*command_line.options);
    } catch (const kvtrn5::SettingsError& error) {  // a settings path that cannot hold settings
        std::cerr << "kvtrn5: " << error.what() << std::endl;
        return 2;
    } catch (const std::exception& error) {  // the remote control cannot listen
        std::cerr << "kvtrn5: " << error.what() << std::endl;
        return 1;
    }
    if (kvtrn5::remote::RemoteServer* remote = program->remote()) {
        std::cout << "kvtrn5: remote control on port " << remote->port() << std::endl;
    }
    // A logout, a service stop or Ctrl+C closes the window as its close button does.
    const kvtrn5::StopSignals stop_signals("kvtrn5", [&program] { program->close(); });
    // For the first-paint bench only (first_paint_report.h).
    kvtrn5::FirstPaintReport first_paint(program->root());
    first_paint.mark("main", started);
    first_paint.mark("app", app_made);
    first_paint.mark("built");
    program->root().show();
    first_paint.mark("shown");
    return QApplication::exec();
}
