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
    int width = 0;
    int height = 0;
    if (argc < 2 || std::sscanf(argv[1], "%dx%d", &width, &height) != 2) return 2;
    QApplication app(argc, argv);
    QMainWindow root;
    root.setCentralWidget(new QWidget(&root));
    root.setFixedSize(width, height);
    const kvtrn5::FirstPaintReport first_paint(root);
    root.show();
    return QApplication::exec();
}
