#pragma once
// Benchmarks that drive the window choose its port as an operator does.
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>

#include "main_window.h"

namespace kvtrn5::bench {

// Chooses the port list's first item once the machine's ports are in (they
// are scanned off the window's thread).
inline bool choose_first_port(MyGUI& gui) {
    QElapsedTimer waited;
    waited.start();
    while (gui.Serial_Choose->count() == 0) {
        if (waited.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    gui.Serial_Choose->setCurrentIndex(0);
    return true;
}

}  // namespace kvtrn5::bench
