#pragma once

// Shared by the measurement programs: a wall clock comparable with the page's wall-clock times
// (performance.timeOrigin + performance.now()), and percentile summaries of measured values.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bridgetest
{
    /** Milliseconds since the Unix epoch. */
    inline double wallClockMs()
    {
        using namespace std::chrono;
        return (double) duration_cast<microseconds> (system_clock::now().time_since_epoch()).count() / 1000.0;
    }

    struct Summary
    {
        double p50 = 0, p90 = 0, p99 = 0, max = 0;
        size_t count = 0;
    };

    /** Nearest-rank percentiles of the values. */
    inline Summary summarise (std::vector<double> values)
    {
        Summary s;
        s.count = values.size();

        if (values.empty())
            return s;

        std::sort (values.begin(), values.end());
        const auto at = [&] (double p) { return values[(size_t) (p * (double) (values.size() - 1) + 0.5)]; };
        s.p50 = at (0.5);
        s.p90 = at (0.9);
        s.p99 = at (0.99);
        s.max = values.back();
        return s;
    }
}
