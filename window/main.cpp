// kvtrn5: the control window for the controller on a serial port.
#include <QApplication>
#include <QMainWindow>

#include "main_window.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // Lets the desktop match the window to its menu entry and icon.
    QApplication::setDesktopFileName("kvtrn5");
    QMainWindow root;
    kvtrn5::MyGUI gui(&root);
    root.show();
    return QApplication::exec();
}
