// The clock and the figures of repeated runs, for the sections of
// nuv_stats_compare that time their own loops.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// CLOCK_MONOTONIC in ns.
inline uint64_t compare_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// One figure per repetition (at least one): median (the mean of the middle
// two of an even count), lowest and highest.
struct figures {
    std::vector<double> xs;
    double median() const
    {
        std::vector<double> s = xs;
        std::sort(s.begin(), s.end());
        size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double lo() const { return *std::min_element(xs.begin(), xs.end()); }
    double hi() const { return *std::max_element(xs.begin(), xs.end()); }
};
