// Histogram observation benchmark: many histograms of one bucket layout fed
// the same stream of values, timed per observation. Nothing in the library
// calls it; tools/nuv_stats_bench reaches it through the static library.
#define NUV_BUG_FILE "bench_metric"

#include <cstdio>

#include "model/observe_bench.h"

namespace {

// Every histogram of a run lives here and is freed at the end of the run; the
// registry is never serialized. Static state makes the benchmark
// non-reentrant: one run at a time per process.
nuv_stats_registry bench_registry;
nuv_rand_state bench_rand_state;

constexpr uint64_t bench_run_ms = 2000;
constexpr uint32_t bench_runs = 5;

// A multiple of 0.1 from 0.1 up to about top: it spreads over the whole layout
// and a little above it, so every bucket and the overflow counter are hit.
inline double draw_value(uint64_t top)
{
    uint64_t r = nuv_rand_range(&bench_rand_state, 1, 10 * top);
    return static_cast<double>(r) / 10.0;
}

} // namespace

uint64_t bench_elapsed_ms(uint64_t later, uint64_t earlier)
{
    // Signed difference: a wall clock that stepped back gives 0, not a huge span.
    int64_t d = static_cast<int64_t>(later - earlier);
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

void bench_setup(uint64_t seed)
{
    nuv_srandom(&bench_rand_state, seed);
    nuv_stats_registry_init(&bench_registry);
}

nuv_stats_registry *bench_get_registry() { return &bench_registry; }

double *bench_bounds(int32_t b, int32_t layout)
{
    return layout == 0 ? nuv_stats_linear_buckets(0.1, 0.1, b) : nuv_stats_exponential_buckets(0.1, 1.5, b);
}

uint64_t bench_top(const double *bounds, int32_t b) { return static_cast<uint64_t>(bounds[b - 1]) + 1; }

double bench_next_value(uint64_t top) { return draw_value(top); }

const char *bench_layout_name(int32_t layout) { return layout == 0 ? "lin" : "exp"; }

void bench_hist_observe_for(int32_t n, int32_t b, int32_t layout, uint64_t run_ms, uint64_t *elapsed_ms,
                            uint64_t *iterations)
{
    double *bounds = bench_bounds(b, layout);
    auto **hists = static_cast<nuv_metric **>(__nuv_zmalloc(0, NUV_SITE, static_cast<size_t>(n),
                                                            sizeof(nuv_metric *)));
    char name[64];
    for (int32_t i = 0; i < n; i++) {
        // The constructor copies name and bounds: the buffer is reused and every
        // histogram holds its own copy of the bounds, as separate metrics would.
        nuv_snprintf(name, sizeof name, "hist_%d", i);
        hists[i] = nuv_stats_new_hist_v(&bench_registry, name, "hist", bounds, b, nullptr);
    }
    uint64_t top = bench_top(bounds, b);

    // Measured: one draw, n observations and one clock read per iteration.
    uint32_t iters = 0;
    uint64_t elapsed = 0;
    uint64_t start = get_real_time_ms();
    for (;;) {
        double v = draw_value(top);
        for (int32_t i = 0; i < n; i++)
            nuv_stats_observev(hists[i], nullptr, v);
        iters++;
        elapsed = bench_elapsed_ms(get_real_time_ms(), start);
        if (elapsed >= run_ms)
            break;
    }

    for (int32_t i = 0; i < n; i++)
        nuv_stats_free_metric(hists[i]);
    __nuv_free(hists);
    __nuv_free(bounds);
    *elapsed_ms = elapsed;
    *iterations = iters;
}

void bench_hist_observe(int32_t n, int32_t b, int32_t layout, uint64_t *elapsed_ms, uint64_t *iterations)
{
    bench_hist_observe_for(n, b, layout, bench_run_ms, elapsed_ms, iterations);
}

int bench_format_line(char *buf, size_t size, int32_t n, int32_t b, int32_t layout, uint64_t total_ms,
                      uint64_t total_iterations, uint32_t runs)
{
    // One operation is one observation into one histogram.
    uint64_t ops = total_iterations * static_cast<uint64_t>(n);
    double ns_per_op = (static_cast<double>(total_ms) * 1000.0 / static_cast<double>(ops)) * 1000.0;
    return std::snprintf(buf, size, "BenchmarkHistObserve%d-b%d-%s\t%llu\t%.1lf ns/op\n", n, b,
                         bench_layout_name(layout), static_cast<unsigned long long>(total_iterations / runs),
                         ns_per_op);
}

int bench_hist_config(int32_t n, int32_t b, int32_t layout, uint64_t run_ms, uint32_t runs, char *line,
                      size_t size)
{
    uint64_t total_ms = 0, total_iterations = 0;
    for (uint32_t r = 0; r < runs; r++) {
        uint64_t ms = 0, iterations = 0;
        bench_hist_observe_for(n, b, layout, run_ms, &ms, &iterations);
        total_ms += ms;
        total_iterations += iterations;
    }
    return bench_format_line(line, size, n, b, layout, total_ms, total_iterations, runs);
}

int bench_hist_main()
{
    bench_setup(12345);
    char line[128];
    for (int k = 0; k <= 10; k++) {
        int32_t n = 100 << k;
        for (int32_t b = 9; b < 310; b += 30) {
            for (int32_t layout = 0; layout <= 1; layout++) {
                // Beyond 100 bounds the exponential layout's last bound no
                // longer fits the 64-bit range of the value stream.
                if (layout == 1 && b > 100)
                    continue;
                bench_hist_config(n, b, layout, bench_run_ms, bench_runs, line, sizeof line);
                std::fputs(line, stdout);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
