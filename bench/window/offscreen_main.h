#pragma once
// The benchmarks' entry when they need the window: a QApplication on the
// offscreen platform unless another is asked for, then Google Benchmark.
#include <benchmark/benchmark.h>
#include <QApplication>

namespace kvtrn5::bench {

inline int run_window_benchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kvtrn5::bench
