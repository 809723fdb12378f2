// One start of the window, up to its first paint, for first_paint_bench.py:
//   first_paint [--bare WIDTHxHEIGHT] [kvtrn5's options...]
// Prints the monotonic clock (ns) at the first paint of the window, and its
// size, then exits. Without --bare it starts the control window exactly as
// kvtrn5 does (its command line, journal, settings, session and port list);
// with it, a bare main window of the given size: the floor to compare with.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

#include "desk_program.h"
#include "programs.h"

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Reports the first paint of `window` and ends the program.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(QWidget& window) : window_(window) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!painted_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == &window_) {
            painted_ = true;
            std::printf("painted %lld size %dx%d\n", monotonic_ns(), window_.width(), window_.height());
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, [] { QApplication::exit(0); });
        }
        return false;
    }

private:
    QWidget& window_;
    bool painted_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    if (argc >= 3 && std::strcmp(argv[1], "--bare") == 0) {
        int width = 0;
        int height = 0;
        if (std::sscanf(argv[2], "%dx%d", &width, &height) != 2) return 2;
        QApplication app(argc, argv);
        QMainWindow root;
        root.setCentralWidget(new QWidget(&root));
        root.setFixedSize(width, height);
        FirstPaint watch(root);
        root.show();
        return QApplication::exec();
    }
    const kvtrn5::CommandLine command_line =
        kvtrn5::read_command_line(kvtrn5::window_program(), argc, argv, std::cout, std::cerr);
    if (!command_line.options) return command_line.exit_status;
    QApplication app(argc, argv);
    QApplication::setDesktopFileName("kvtrn5");
    auto program = std::make_unique<kvtrn5::DeskProgram>(*command_line.options);
    FirstPaint watch(program->root());
    program->root().show();
    return QApplication::exec();
}
