// The loop lateness probe of nuv_stats_compare (see loop_lateness.h).
#include "loop_lateness.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "nuv_io.h"

// A coroutine on the caller's loop repeats 1 ms waits and appends each overshoot to late_ms until
// lateness_stop sets stop, waits for done and reduces the samples to figures. The flags can be
// plain bools because both sides run as coroutines of one loop thread.
struct loop_lateness {
    bool stop = false, done = false;
    std::vector<double> late_ms;
};

namespace {

double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int probe_main(nuv_co *, void *arg)
{
    auto *p = static_cast<loop_lateness *>(arg);
    while (!p->stop) {
        double t0 = now_ms();
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
        // The loop's timers have millisecond steps: up to 1 ms late is its
        // resolution, not a stall.
        p->late_ms.push_back(std::max(0.0, now_ms() - t0 - 1.0));
    }
    p->done = true;
    return 0;
}

} // namespace

loop_lateness *lateness_start()
{
    auto *p = new loop_lateness;
    p->late_ms.reserve(1 << 16);
    nuv_co_create(nullptr, probe_main, p);
    return p;
}

lateness_figures lateness_stop(loop_lateness *p)
{
    p->stop = true;
    // Waiting through the loop lets the probe run and see stop. Deleting p before done is set
    // would leave the probe writing to freed memory.
    while (!p->done) {
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
    }
    lateness_figures f{0, 0, static_cast<unsigned long>(p->late_ms.size())};
    if (!p->late_ms.empty()) {
        std::sort(p->late_ms.begin(), p->late_ms.end());
        // Nearest rank, counted from 1: 150 samples give ceil(148.5) = 149, so index 148.
        size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(p->late_ms.size())));
        f.p99_ms = p->late_ms[std::max<size_t>(rank, 1) - 1];
        f.max_ms = p->late_ms.back();
    }
    delete p;
    return f;
}
