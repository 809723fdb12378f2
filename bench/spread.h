/*
 * Boils a series of figures down to its least, middle and greatest value and renders them as one
 * line of text. An empty series gives three zeros, the same as a series of real zeros.
 */
#pragma once
// One figure over several rounds: its least, middle and greatest value.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kvtrn5::bench {

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

// Taken by value, so the sort leaves the caller's order alone. For 10, 1, 4, 2 mid is 2 and the
// result (2 + 4) / 2 = 3.
inline double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline Spread spread_of(const std::vector<double>& values) {
    if (values.empty()) return {};
    const auto [least, greatest] = std::minmax_element(values.begin(), values.end());
    return {*least, median_of(values), *greatest};
}

// "min 1.02 / median 1.05 / max 1.10", each with printf's `format` ("%.2f").
inline std::string spread_text(const Spread& s, const char* format = "%.3f") {
    const auto number = [format](double v) {
        // Room for 31 characters; snprintf cuts off longer text.
        char text[32];
        std::snprintf(text, sizeof text, format, v);
        return std::string(text);
    };
    return "min " + number(s.min) + " / median " + number(s.median) + " / max " + number(s.max);
}

}  // namespace kvtrn5::bench
