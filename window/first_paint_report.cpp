/*
 * Times a window's first paint and ends the program once it is reported. The constructor hooks an
 * event filter into the whole application, marks collect in steps_ meanwhile, and the first paint
 * event within the window prints them all on one line. A timer then optionally reports memory and
 * leaves the event loop.
 */
#include "first_paint_report.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace kvtrn5 {
namespace {

// Resident memory now, kB: all of it, and the part that is the program's own
// (written to, not a page of a file that other programs share).
std::pair<long, long> resident_kb() {
    std::FILE* rollup = std::fopen("/proc/self/smaps_rollup", "r");
    if (!rollup) return {-1, -1};
    char line[256];
    long rss = -1;
    long dirty = -1;
    while (std::fgets(line, sizeof line, rollup)) {
        // A line that does not match leaves its variable alone, so a field that never turns up
        // stays -1.
        std::sscanf(line, "Rss: %ld kB", &rss);
        std::sscanf(line, "Private_Dirty: %ld kB", &dirty);
    }
    std::fclose(rollup);
    return {rss, dirty};
}

int resident_after_ms() {
    const char* value = std::getenv("KVTRN5_RESIDENT_AFTER_MS");
    // Unset gives -1, which means no memory report; 0 asks for one without delay.
    return value ? std::atoi(value) : -1;
}

}  // namespace

long long FirstPaintReport::now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before multiplying: 2 s and 5 ns give 2000000005.
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void FirstPaintReport::mark(std::string step, long long at) { steps_.emplace_back(std::move(step), at); }

FirstPaintReport::FirstPaintReport(QWidget& window)
    : window_(window), watching_(std::getenv("KVTRN5_REPORT_FIRST_PAINT") != nullptr) {
    if (watching_) qApp->installEventFilter(this);
}

FirstPaintReport::~FirstPaintReport() {
    if (watching_) qApp->removeEventFilter(this);
}

bool FirstPaintReport::eventFilter(QObject* watched, QEvent* event) {
    // The paint may reach a child widget first, so the event's top-level window is compared, not
    // the receiver itself.
    if (watching_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == &window_) {
        // Cleared before printing, so later paints are not reported.
        watching_ = false;
        // Through stdio: the program's std::cout may drop lines a pipe does
        // not take at once.
        std::fprintf(stdout, "painted %lld size %dx%d", now(), window_.width(), window_.height());
        for (const auto& [step, at] : steps_) std::fprintf(stdout, " %s %lld", step.c_str(), at);
        std::fprintf(stdout, "\n");
        std::fflush(stdout);
        const int stay = resident_after_ms();
        // Even a zero delay waits for the event loop, so this paint is delivered before the
        // program exits.
        QTimer::singleShot(std::max(stay, 0), qApp, [stay] {
            if (stay >= 0) {
                const auto [rss, dirty] = resident_kb();
                std::fprintf(stdout, "resident %ld kB private_dirty %ld kB\n", rss, dirty);
                std::fflush(stdout);
            }
            QApplication::exit(0);
        });
    }
    // The event is only observed; returning true would keep the widget from painting.
    return false;
}

}  // namespace kvtrn5
