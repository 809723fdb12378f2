// The floor for first_paint_bench.py: a bare Qt main window of a given size,
// with an empty central widget, that reports its first paint as kvtrn5 does
// (first_paint_report.h) and ends.
//   first_paint WIDTHxHEIGHT
// Run with KVTRN5_REPORT_FIRST_PAINT set.
#include <QApplication>
#include <QMainWindow>
#include <cstdio>

#include "first_paint_report.h"

int main(int argc, char* argv[]) {
    const long long started = kvtrn5::FirstPaintReport::now();
    int width = 0;
    int height = 0;
    if (argc < 2 || std::sscanf(argv[1], "%dx%d", &width, &height) != 2) return 2;
    QApplication app(argc, argv);
    const long long app_made = kvtrn5::FirstPaintReport::now();
    QMainWindow root;
    root.setCentralWidget(new QWidget(&root));
    root.setFixedSize(width, height);
    kvtrn5::FirstPaintReport first_paint(root);
    first_paint.mark("main", started);
    first_paint.mark("app", app_made);
    first_paint.mark("built");
    root.show();
    first_paint.mark("shown");
    return QApplication::exec();
}
