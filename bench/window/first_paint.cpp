// One start of the window, up to its first paint, for first_paint_bench.py:
//   first_paint [--bare WIDTHxHEIGHT] [kvtrn5's options...]
// Prints the monotonic clock (ns) at the first paint of the window, and its
// size, then exits. Without --bare it starts the control window exactly as
// kvtrn5 does (its command line, journal, settings, session and port list);
// with it, a bare main window of the given size: the floor to compare with.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// Resident memory now, kB: all of it, and the part that is the program's own
// (written to, not a page of a file that other programs share).
std::pair<long, long> resident_kb() {
    std::FILE* rollup = std::fopen("/proc/self/smaps_rollup", "r");
    if (!rollup) return {-1, -1};
    char line[256];
    long rss = -1;
    long dirty = -1;
    while (std::fgets(line, sizeof line, rollup)) {
        std::sscanf(line, "Rss: %ld kB", &rss);
        std::sscanf(line, "Private_Dirty: %ld kB", &dirty);
    }
    std::fclose(rollup);
    return {rss, dirty};
}

// With KVTRN5_RESIDENT_AFTER_MS set, the program stays that long after the
// first paint and then reports its resident memory too.
int resident_after_ms() {
    const char* value = std::getenv("KVTRN5_RESIDENT_AFTER_MS");
    return value ? std::atoi(value) : -1;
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
            const int stay = resident_after_ms();
            QTimer::singleShot(std::max(stay, 0), qApp, [stay] {
                if (stay >= 0) {
                    const auto [rss, dirty] = resident_kb();
                    std::printf("resident %ld kB private_dirty %ld kB\n", rss, dirty);
                }
                QApplication::exit(0);
            });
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
    const kvtrn5::CommandLine command_line = kvtrn5::read_command_line(kvtrn5::window_program(), argc, argv, std::cout,
                                                                       std::cerr);
    if (!command_line.options) return command_line.exit_status;
    QApplication app(argc, argv);
    QApplication::setDesktopFileName("kvtrn5");
    auto program = std::make_unique<kvtrn5::DeskProgram>(*command_line.options);
    FirstPaint watch(program->root());
    program->root().show();
    return QApplication::exec();
}
