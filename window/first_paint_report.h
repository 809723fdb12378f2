#pragma once
// For the first-paint bench (bench/window/first_paint_bench.py): with
// KVTRN5_REPORT_FIRST_PAINT set in its environment, a program reports the
// first paint of its window on standard output, "painted NS size WxH" (NS:
// the monotonic clock in nanoseconds), and ends. With KVTRN5_RESIDENT_AFTER_MS
// set too, it stays that long and then reports its resident memory,
// "resident KB kB private_dirty KB kB". Without them it does nothing.
#include <QObject>

class QWidget;

namespace kvtrn5 {

class FirstPaintReport : public QObject {
public:
    // Watches `window` when the environment asks for the report.
    explicit FirstPaintReport(QWidget& window);
    ~FirstPaintReport() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& window_;
    bool watching_ = false;
};

}  // namespace kvtrn5
