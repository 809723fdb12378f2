// kvtrn5: the control window for the controller on a serial port.
#include <QApplication>
#include <iostream>

#include "desk_program.h"
#include "programs.h"

int main(int argc, char* argv[]) {
    // Read before Qt starts: help, version and usage errors need no display.
    const kvtrn5::CommandLine command_line =
        kvtrn5::read_command_line(kvtrn5::window_program(), argc, argv, std::cout, std::cerr);
    if (!command_line.options) return command_line.exit_status;

    QApplication app(argc, argv);
    // Lets the desktop match the window to its menu entry and icon.
    QApplication::setDesktopFileName("kvtrn5");
    kvtrn5::DeskProgram program(*command_line.options);
    program.root().show();
    return QApplication::exec();
}
