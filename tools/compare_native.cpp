// Native histograms beside classic ones, a section of nuv_stats_compare: N
// plain native histograms (factor 1.1, at most 160 buckets, no classic
// bounds) against N plain classic histograms of 9 exponential bounds, both
// through the public header's inline path as a host's source calls it, and
// the native ones through the exported function too (nuv-call). Every
// contender observes the same log-uniform values from 1 ms to 10 s, into
// each histogram in turn: "same" puts one value into all N per round, as the
// observe section's streams do, "spread" a different one into each, so that
// out of the caches every observation lands on its own line of counts. ns
// per observation, the minimum of interleaved repetitions (the median
// beside it).
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include <nuv_stats.h>

#include "compare_figures.h"

namespace {

constexpr size_t VALUES = 4096; // 32 KiB: in the near caches, too long a cycle for the predictor

std::vector<double> value_table()
{
    nuv_rand_state rs;
    nuv_srandom(&rs, 2323);
    std::vector<double> v(VALUES);
    for (double &x : v) // 10^-3 .. 10^1
        x = std::pow(10.0, static_cast<double>(nuv_rand_range(&rs, 0, 4000000)) / 1e6 - 3.0);
    return v;
}

// Rounds (one value into every histogram) for at least slice_ns; ns per observation.
template <typename F>
double timed(const std::vector<nuv_metric *> &hs, const std::vector<double> &values, bool spread, uint64_t slice_ns,
             F observe)
{
    const size_t n = hs.size(), step = spread ? 1 : 0;
    const uint64_t check = n >= 4096 ? 1 : 4096 / n;
    uint64_t rounds = 0, t0 = compare_now_ns(), t;
    size_t k = 0;
    for (;;) {
        for (uint64_t r = 0; r < check; r++, k += 7)
            for (size_t i = 0; i < n; i++)
                observe(hs[i], values[(k + i * step) & (VALUES - 1)]);
        rounds += check;
        t = compare_now_ns();
        if (t - t0 >= slice_ns)
            break;
    }
    return static_cast<double>(t - t0) / (static_cast<double>(rounds) * static_cast<double>(n));
}

} // namespace

int native_section(bool quick, int reps)
{
    const std::vector<int32_t> ns = quick ? std::vector<int32_t>{100, 100000} : std::vector<int32_t>{1, 100, 1600, 100000};
    const uint64_t slice_ns = quick ? 10000000 : 200000000;
    const std::vector<double> values = value_table();
    std::printf("# native: nuv_stats_observev on N plain native histograms (factor 1.1, 160 buckets at most) and\n"
                "# on N plain classic ones of 9 bounds, both inline; nuv-call: the native ones through the\n"
                "# exported function; ns per observation, minimum [median] of %d interleaved repetitions\n",
                reps);
    int missed = 0;
    for (int32_t n : ns)
        for (bool spread : {false, true}) {
        nuv_stats_registry reg;
        nuv_stats_registry_init(&reg);
        double *bounds = nuv_stats_exponential_buckets(0.001, 3.0, 9);
        nuv_stats_native_opts o = {};
        o.factor = 1.1;
        o.max_buckets = 160;
        std::vector<nuv_metric *> native, call, classic;
        char name[64];
        // Each contender's histograms one after the other, each native one's
        // window grown to the stream's range at once (so record and window
        // lie next to each other, as far as the allocator allows), before any
        // timing.
        auto make_native = [&](const char *prefix, std::vector<nuv_metric *> &out) {
            for (int32_t i = 0; i < n; i++) {
                nuv_snprintf(name, sizeof name, "%s%d", prefix, i);
                out.push_back(nuv_stats_new_native_hist_v(&reg, name, "h", &o, nullptr));
                nuv_stats_observev(out.back(), nullptr, 0.001);
                nuv_stats_observev(out.back(), nullptr, 10.0);
            }
        };
        make_native("native_", native);
        make_native("ncall_", call);
        for (int32_t i = 0; i < n; i++) {
            nuv_snprintf(name, sizeof name, "class_%d", i);
            classic.push_back(nuv_stats_new_hist_v(&reg, name, "h", bounds, 9, nullptr));
        }
        auto obs = [](nuv_metric *h, double v) { nuv_stats_observev(h, nullptr, v); };
        auto obs_call = [](nuv_metric *h, double v) { (nuv_stats_observev)(h, nullptr, v); };
        figures f_native, f_call, f_classic;
        const std::function<void()> runs[] = {
            [&] { f_native.xs.push_back(timed(native, values, spread, slice_ns, obs)); },
            [&] { f_call.xs.push_back(timed(call, values, spread, slice_ns, obs_call)); },
            [&] { f_classic.xs.push_back(timed(classic, values, spread, slice_ns, obs)); },
        };
        for (int r = 0; r < reps; r++)
            for (int k = 0; k < 3; k++)
                runs[(k + r) % 3]();
        const double nv = f_native.lo(), cl = f_classic.lo();
        // In cache: at most 3 ns and below classic; out of it, no worse.
        const bool in_cache = n <= 1600;
        const bool ok = in_cache ? nv <= 3.0 && nv < cl : nv <= cl * 1.02;
        missed += !ok;
        std::printf("native: N=%d %s nuv %.2f ns classic %.2f ns  nuv-call %.2f ns  [medians %.2f %.2f %.2f]%s\n", n,
                    spread ? "spread" : "same", nv, cl, f_call.lo(), f_native.median(), f_classic.median(),
                    f_call.median(), ok ? "" : "  MISS");
        std::fflush(stdout);
        for (nuv_metric *h : native)
            nuv_stats_free_metric(h);
        for (nuv_metric *h : call)
            nuv_stats_free_metric(h);
        for (nuv_metric *h : classic)
            nuv_stats_free_metric(h);
        nuv_stats_registry_fini(&reg);
        __nuv_free(bounds);
    }
    std::printf("native targets: %s\n", missed ? "missed (see MISS)" : "met (<= 3 ns and below classic in cache, "
                                                                       "no worse than classic out of it)");
    return 0;
}
