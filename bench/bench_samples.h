#pragma once
// Per-iteration timings, so that benchmarks report the median and the 99th
// percentile of single operations rather than the mean of a batch; and the
// spread of a figure taken once a round.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <string>
#include <vector>

#include "spread.h"

namespace kvtrn5::bench {

// One figure taken once a round, published as the counters NAME_min,
// NAME_median and NAME_max over the rounds.
inline void publish_spread(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
    const Spread s = spread_of(values);
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_median"] = s.median;
    state.counters[name + "_max"] = s.max;
}

class Samples {
public:
    // Records one operation's time and hands it to the benchmark as its iteration time.
    void add(benchmark::State& state, double seconds) {
        state.SetIterationTime(seconds);
        seconds_.push_back(seconds);
    }

    // Publishes median, p99 and max as counters named with `unit` ("us", "ms").
    void publish(benchmark::State& state, const std::string& unit) {
        if (seconds_.empty()) return;
        const double scale = unit == "ms" ? 1e3 : 1e6;
        std::sort(seconds_.begin(), seconds_.end());
        const auto at = [&](double q) {
            return seconds_[static_cast<std::size_t>(q * static_cast<double>(seconds_.size() - 1))] * scale;
        };
        state.counters["median_" + unit] = at(0.50);
        state.counters["p99_" + unit] = at(0.99);
        state.counters["max_" + unit] = seconds_.back() * scale;
    }

private:
    std::vector<double> seconds_;
};

}  // namespace kvtrn5::bench
