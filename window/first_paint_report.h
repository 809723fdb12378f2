#pragma once
// For the first-paint bench (bench/window/first_paint_bench.py): with
// KVTRN5_REPORT_FIRST_PAINT set in its environment, a program reports the
// first paint of its window on standard output, "painted NS size WxH" (NS:
// the monotonic clock in nanoseconds) followed by the times of the steps it
// marked on its way ("main NS app NS ..."), and ends. With
// KVTRN5_RESIDENT_AFTER_MS set too, it stays that long and then reports its
// resident memory, "resident KB kB private_dirty KB kB". Without them it
// does nothing but keep the marks.
#include <QObject>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace kvtrn5 {

class FirstPaintReport : public QObject {
public:
    // Watches `window` when the environment asks for the report.
    explicit FirstPaintReport(QWidget& window);
    ~FirstPaintReport() override;

    // The monotonic clock now, ns.
    static long long now();
    // A step on the way to the first paint, and when it was done (ns).
    void mark(std::string step, long long at = now());

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& window_;
    bool watching_ = false;
    std::vector<std::pair<std::string, long long>> steps_;
};

}  // namespace kvtrn5
