// distribution.h - percentiles of a set of latencies, shared by the latency
// benchmarks so that every report ranks its samples the same way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct distribution {
    std::size_t count = 0;
    double p50_us = 0, p99_us = 0, max_us = 0, mean_us = 0;
};

// Nearest-rank percentiles of `ns` (nanoseconds), in microseconds.
inline distribution summarise(std::vector<int64_t> ns) {
    distribution d;
    d.count = ns.size();
    if (ns.empty()) return d;
    std::sort(ns.begin(), ns.end());
    auto rank = [&](double p) {
        std::size_t r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(ns.size())));
        return static_cast<double>(ns[std::max<std::size_t>(r, 1) - 1]) / 1000.0;
    };
    d.p50_us = rank(0.50);
    d.p99_us = rank(0.99);
    d.max_us = static_cast<double>(ns.back()) / 1000.0;
    double sum = 0;
    for (int64_t v : ns) sum += static_cast<double>(v);
    d.mean_us = sum / static_cast<double>(ns.size()) / 1000.0;
    return d;
}

}  // namespace bench
