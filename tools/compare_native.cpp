// Native histograms, a section of nuv_stats_compare: N plain native
// histograms (factor 1.1, i.e. schema 3; at most 160 buckets; no classic
// bounds) through the public header's inline path as a host's source calls
// it and through the exported function (nuv-call), beside a bare kernel of
// the same resolution (the bucket index from the double's bits with the same
// cells, a dense array of 64-bit counts over the stream's span and a sum, one
// calloc block per histogram, no API), N plain
// classic histograms of 9 exponential bounds, and, when it was built, the Go
// client's native histograms (a program of its own, compare_native_go, over
// the same values). Every contender observes the same log-uniform values
// from 1 ms to 10 s, into each histogram in turn: "same" puts one value into
// all N per round, as the observe section's streams do, "spread" a different
// one into each, so that out of the caches every observation lands on its
// own line of counts. ns per observation, the minimum of interleaved
// repetitions (the median beside it). Then the memory: the allocator's bytes
// per histogram after 1000 observations of each stream (the record, its
// buckets, its name and help texts and its share of the registry's name
// table), beside a dense array of 64-bit counts over the populated span of
// the same observations, and the Go client's heap per histogram (runtime
// HeapAlloc after a collection). Every histogram has the span of the stream
// whichever way its values come, so the two streams' memory is the same.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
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

// The bare kernel's index at schema 3: the exponent times 8 and the
// mantissa's place among the eight boundaries 2^(i/8) of [1, 2), by the
// same cells as the library's (the top 9 mantissa bits name the boundary
// and its mantissa: one read and one add), with the schema and the window
// fixed at compile time. Its span covers the stream's indexes, 2^-10 to 2^4.
constexpr int32_t BARE_SCHEMA = 3, BARE_LO = -80, BARE_SPAN = 4 * 8 + 80 + 1;

inline int32_t bare_index(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int32_t e = static_cast<int32_t>(bits >> 52) - 1023;
    const uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    const uint32_t j = static_cast<uint32_t>((nuv_stats_native_cells_.cell[BARE_SCHEMA][m >> 43] + m) >> 53);
    return e * (1 << BARE_SCHEMA) + static_cast<int32_t>(j);
}

struct bare_native {
    double sum;
    uint64_t counts[BARE_SPAN];
};

inline void bare_observe(bare_native *h, double v)
{
    const uint32_t i = static_cast<uint32_t>(bare_index(v) - BARE_LO);
    if (i < static_cast<uint32_t>(BARE_SPAN))
        h->counts[i]++;
    h->sum += v;
}

// Rounds (one value into every histogram) for at least slice_ns; ns per observation.
template <typename H, typename F>
double timed(const std::vector<H *> &hs, const std::vector<double> &values, bool spread, uint64_t slice_ns,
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

nuv_stats_native_opts native_opts()
{
    nuv_stats_native_opts o = {};
    o.factor = 1.1;
    o.max_buckets = 160;
    return o;
}

// The Go client's figures of one row.
struct go_row {
    double lo = 0, median = 0, bytes = 0;
};
using go_rows = std::map<std::pair<int32_t, bool>, go_row>;

// Runs compare_native_go (beside this program) over the values; an empty
// map, with *why set, when it is not there or fails.
go_rows run_go(const std::vector<double> &values, const std::vector<int32_t> &ns, int reps, uint64_t slice_ns,
               std::string *why)
{
    go_rows rows;
    char prog[4096];
    const ssize_t len = readlink("/proc/self/exe", prog, sizeof prog - 32);
    char *slash = len > 0 ? static_cast<char *>(std::memchr(prog, '/', size_t(len))) : nullptr;
    if (!slash) {
        *why = "cannot find this program's folder";
        return rows;
    }
    prog[len] = '\0';
    std::strcpy(std::strrchr(prog, '/') + 1, "compare_native_go");
    if (access(prog, X_OK) != 0) {
        *why = "not built (the build found no Go toolchain with the client's sources; see tools/CMakeLists.txt)";
        return rows;
    }
    char path[] = "/tmp/nuv_native_values_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        *why = "cannot write the values";
        return rows;
    }
    FILE *f = fdopen(fd, "w");
    for (double v : values)
        std::fprintf(f, "%.17g\n", v);
    std::fclose(f);
    char cmd[8192];
    int at = std::snprintf(cmd, sizeof cmd, "%s %s %d %llu", prog, path, reps,
                           static_cast<unsigned long long>(slice_ns / 1000000));
    for (int32_t n : ns)
        at += std::snprintf(cmd + at, sizeof cmd - size_t(at), " %d", n);
    FILE *p = popen(cmd, "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) {
        int n;
        char stream[16];
        go_row r;
        if (std::sscanf(line, "go: N=%d %15s min=%lf median=%lf bytes=%lf", &n, stream, &r.lo, &r.median,
                        &r.bytes) == 5)
            rows[{n, std::strcmp(stream, "spread") == 0}] = r;
    }
    const int rc = p ? pclose(p) : -1;
    unlink(path);
    if (rc != 0 || rows.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "compare_native_go failed (status %d)", rc);
        *why = text;
        rows.clear();
    }
    return rows;
}

// The allocator's bytes per native histogram after 1000 observations of the
// stream into each of n, and the mean populated span of the same values at
// the bare kernel's resolution (the library's schema for factor 1.1).
void memory_of(int32_t n, bool spread, const std::vector<double> &values, double *bytes, double *span)
{
    nuv_stats_registry reg;
    nuv_stats_registry_init(&reg);
    // The registry's name table exists before the count begins (a gauge
    // made it), so that one histogram is not charged with all of it.
    nuv_metric *first = nuv_stats_new_gauge_v(&reg, "memory_first", "g", nullptr);
    const nuv_stats_native_opts o = native_opts();
    uint64_t b0, b1, chunks;
    nuv_malloc_stats(&b0, &chunks);
    std::vector<nuv_metric *> hs;
    char name[64];
    for (int32_t i = 0; i < n; i++) {
        nuv_snprintf(name, sizeof name, "native_%d", i);
        hs.push_back(nuv_stats_new_native_hist_v(&reg, name, "h", &o, nullptr));
    }
    std::vector<int32_t> lo(size_t(n), INT32_MAX), hi(size_t(n), INT32_MIN);
    for (size_t r = 0, k = 0; r < 1000; r++, k += 7)
        for (size_t i = 0; i < size_t(n); i++) {
            const double v = values[(k + i * (spread ? 1 : 0)) & (VALUES - 1)];
            nuv_stats_observev(hs[i], nullptr, v);
            const int32_t x = bare_index(v);
            lo[i] = std::min(lo[i], x);
            hi[i] = std::max(hi[i], x);
        }
    nuv_malloc_stats(&b1, &chunks);
    *bytes = static_cast<double>(b1 - b0) / n;
    double s = 0;
    for (size_t i = 0; i < size_t(n); i++)
        s += hi[i] - lo[i] + 1;
    *span = s / n;
    for (nuv_metric *h : hs)
        nuv_stats_free_metric(h);
    nuv_stats_free_metric(first);
    nuv_stats_registry_fini(&reg);
}

} // namespace

int native_section(bool quick, int reps)
{
    const std::vector<int32_t> ns = quick ? std::vector<int32_t>{100, 10000} : std::vector<int32_t>{1, 100, 10000, 100000};
    const uint64_t slice_ns = quick ? 10000000 : 200000000;
    const std::vector<double> values = value_table();
    std::printf("# native: nuv_stats_observev on N plain native histograms (factor 1.1, 160 buckets at most), inline\n"
                "# and through the exported function (nuv-call), a bare kernel of the same resolution (dense 64-bit\n"
                "# counts over the span, a sum), N plain classic histograms of 9 bounds (inline); ns per observation,\n"
                "# minimum [median] of %d interleaved repetitions; then the Go client's native histograms over the\n"
                "# same values and rows, and the bytes per histogram after 1000 observations\n",
                reps);
    std::fflush(stdout);
    std::string go_why;
    const go_rows go = run_go(values, ns, reps, slice_ns, &go_why);
    if (go.empty())
        std::printf("native: the Go client's figures: %s; its columns are left out\n", go_why.c_str());
    int missed = 0;
    for (int32_t n : ns)
        for (bool spread : {false, true}) {
            nuv_stats_registry reg;
            nuv_stats_registry_init(&reg);
            double *bounds = nuv_stats_exponential_buckets(0.001, 3.0, 9);
            const nuv_stats_native_opts o = native_opts();
            std::vector<nuv_metric *> native, call, classic;
            std::vector<bare_native *> bare;
            char name[64];
            // Each contender's histograms one after the other, each native
            // one's window over the stream's range at once, before any timing.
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
                bare.push_back(static_cast<bare_native *>(std::calloc(1, sizeof(bare_native))));
            }
            auto obs = [](nuv_metric *h, double v) { nuv_stats_observev(h, nullptr, v); };
            auto obs_call = [](nuv_metric *h, double v) { (nuv_stats_observev)(h, nullptr, v); };
            auto obs_bare = [](bare_native *h, double v) { bare_observe(h, v); };
            figures f_native, f_call, f_classic, f_bare;
            const std::function<void()> runs[] = {
                [&] { f_native.xs.push_back(timed(native, values, spread, slice_ns, obs)); },
                [&] { f_call.xs.push_back(timed(call, values, spread, slice_ns, obs_call)); },
                [&] { f_classic.xs.push_back(timed(classic, values, spread, slice_ns, obs)); },
                [&] { f_bare.xs.push_back(timed(bare, values, spread, slice_ns, obs_bare)); },
            };
            for (int r = 0; r < reps; r++)
                for (int k = 0; k < 4; k++)
                    runs[(k + r) % 4]();
            const double nv = f_native.lo(), br = f_bare.lo();
            // In the caches at most 2.5 ns; once memory decides, within 1.5x
            // of the bare kernel.
            const bool ok = n <= 100 ? nv <= 2.5 : n >= 10000 ? nv <= 1.5 * br : true;
            missed += !ok;
            std::printf("native: N=%d %s nuv %.2f ns bare %.2f ns (%.2fx) classic %.2f ns nuv-call %.2f ns", n,
                        spread ? "spread" : "same", nv, br, nv / br, f_classic.lo(), f_call.lo());
            const auto g = go.find({n, spread});
            if (g != go.end())
                std::printf(" go %.2f ns (%.0fx)", g->second.lo, g->second.lo / nv);
            std::printf("  [medians %.2f %.2f %.2f %.2f", f_native.median(), f_bare.median(), f_classic.median(),
                        f_call.median());
            if (g != go.end())
                std::printf(" %.2f", g->second.median);
            std::printf("]%s\n", ok ? "" : "  MISS");
            std::fflush(stdout);
            for (nuv_metric *h : native)
                nuv_stats_free_metric(h);
            for (nuv_metric *h : call)
                nuv_stats_free_metric(h);
            for (nuv_metric *h : classic)
                nuv_stats_free_metric(h);
            for (bare_native *h : bare)
                std::free(h);
            nuv_stats_registry_fini(&reg);
            __nuv_free(bounds);
        }
    for (int32_t n : ns)
        for (bool spread : {false, true}) {
            double bytes, span;
            memory_of(n, spread, values, &bytes, &span);
            const double dense = 8 * span;
            const bool ok = bytes <= dense + 64;
            missed += !ok;
            std::printf("native memory: N=%d %s nuv %.0f bytes per histogram, dense 64-bit counts over the span "
                        "(%.1f buckets) %.0f bytes (%+.0f)",
                        n, spread ? "spread" : "same", bytes, span, dense, bytes - dense);
            const auto g = go.find({n, spread});
            if (g != go.end())
                std::printf(", go %.0f bytes (%.1fx)", g->second.bytes, g->second.bytes / bytes);
            std::printf("%s\n", ok ? "" : "  MISS");
            std::fflush(stdout);
        }
    std::printf("native targets: %s\n",
                missed ? "missed (see MISS)"
                       : "met (<= 2.5 ns at N <= 100, within 1.5x of the bare kernel from N = 10000, bytes per "
                         "histogram within 64 of dense 64-bit counts over the span)");
    return 0;
}
