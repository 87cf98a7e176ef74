// nuv_stats_compare: this library beside prometheus-cpp (and, for histogram
// observation, beside a bare kernel with no API at all) in one process, over
// the same content: observation, a text pass, scrapes over loopback, and the
// memory of a labeled child. It uses the public headers and the shared
// library only, as a host does. Every figure is the median of interleaved
// repetitions, printed with its spread (min-max); observation figures are the
// minimum, printed with the medians.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <dlfcn.h>

#include <nuv_stats.h>
#include <nuv_stats.hpp>

#include "compare_loops.h"
#include "compare_process.h"
#include "compare_threads.h"
#include "loop_lateness.h"

// Label resolution (compare_labels.cpp).
int compare_labels(bool quick, int reps);
// The host's loop while it is scraped (compare_loop_stall.cpp).
int loop_stall_section(bool quick, int reps);
// Native histograms beside classic ones (compare_native.cpp).
int native_section(bool quick, int reps);
// The C++ interface beside the C one for native histograms, exemplars and
// thread registries (compare_cpp.cpp).
int cpp_section(bool quick, int reps);
// Remote write beside scraping (compare_remote_write.cpp).
int remote_write_section(bool quick, int reps);
// A histogram's cost in a protobuf scrape pass (compare_protobuf.cpp).
int protobuf_section(bool quick, int reps);

namespace {

// Written with fputs to stdout and exit code 0 for a lone -h or --help, and to stderr with exit
// code 2 when parse_args refuses the command line. The section names listed here have to match the
// strings parse_args looks for under --only.
const char usage_text[] =
    "usage: nuv_stats_compare [--quick] [--reps N] [--only observe,native,text,scrape,memory,process,loops,labels,stall,threads,cpp,\n"
    "                         remote_write,protobuf]\n"
    "                         [--config N/B/lin|exp|spread]...\n"
    "Measures this library, as a host links it (the shared library), beside prometheus-cpp in\n"
    "one process and prints one line per comparison with the ratios; each figure is the median\n"
    "of N interleaved repetitions (default 7, --quick 3) followed by its spread [min-max], and\n"
    "each observation figure the minimum of them followed by the medians.\n"
    "  --quick   tiny configurations and few repetitions (a few seconds; for CI)\n"
    "  --reps N  repetitions per figure (at least 1)\n"
    "  --only S  run only the named sections\n"
    "  --config N/B/LAYOUT  observe only this configuration (repeatable; exp and spread need B <= 100)\n"
    "The full run takes several minutes and needs about 2 GB of memory. NUV_COMPARE_ACCEPT in the\n"
    "environment replaces the Accept header of the loops and scrape sections (another format).\n";

// Filled by parse_args before any section runs and read by the sections afterwards. Without --only
// every section flag keeps its default of true; with it, every flag is assigned anew from the
// list.
struct options {
    bool quick = false;
    // Zero stands for "not given": main then takes 3 (quick) or 7 repetitions, and the loops
    // section 1 or 3.
    int reps = 0;
    bool observe = true, native = true, text = true, scrape = true, memory = true, process = true, loops = true, labels = true,
         stall = true, threads = true, cpp = true, remote_write = true, protobuf = true;
    struct config {
        // The layout is an observe_layout value kept as a plain int32_t, so that parse_args can
        // step through the layouts with ++.
        int32_t n, b, layout;
    };
    std::vector<config> configs; // --config: observe only these
};
options opt;

// The monotonic clock does not jump when the wall clock is set, so the difference of two readings
// is a valid duration. A single reading has no meaning of its own.
uint64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The figures of one contender over the repetitions.
struct series {
    std::vector<double> xs;
    void add(double x) { xs.push_back(x); }
    // Sorts a copy, so xs keeps the order of the repetitions. An even count gives the mean of the
    // middle pair: 4, 1, 3, 2 yields 2.5. At least one value must have been added, here as for
    // lo() and hi(); a repetition adds one and there is at least one repetition.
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

// The attribute makes the compiler check the arguments against the format string, which a plain
// variadic function would not get.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    // vsnprintf ends the text with a null byte and cuts it at 511 characters, so whatever is built
    // through fmt has to stay below that length.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string spread(const series &s, int decimals)
{
    // Each ".*" takes its precision from the int before the value: 1.234 and 1.5 with two decimals
    // give "1.23-1.50".
    return fmt("%.*f-%.*f", decimals, s.lo(), decimals, s.hi());
}

// Runs the contenders of one repetition in an order rotated by the repetition,
// so that none always runs first (cold) or right after the same neighbour.
void interleaved(int rep, const std::vector<std::function<void()>> &contenders)
{
    size_t n = contenders.size();
    // Five contenders in repetition 1 run as 1, 2, 3, 4, 0. Each runs exactly once per repetition,
    // which gives every series the same number of figures. An empty list skips the loop, so the
    // modulo never sees zero.
    for (size_t k = 0; k < n; k++)
        contenders[(static_cast<size_t>(rep) + k) % n]();
}

// ---------------------------------------------------------------------------
// Observation.

// What an observation costs without any API: a plain record per histogram
// with its own copy of the bounds and the library's search rule.
struct bare_hist {
    double sum;
    double *bounds;
    // The number of bounds, not of observations; the observations are counted in counts, which has
    // one element more than this.
    uint32_t count;
    // Lies directly behind the record in the same block. Element i counts values up to bounds[i],
    // and the last element counts those above every bound.
    uint64_t counts[];
};

bare_hist *bare_new(const double *bounds, int32_t b)
{
    // One zeroed block holds the record and b + 1 counters, so sum and counts start at 0 without
    // further code; with 9 bounds that is 10 counters, or 80 bytes, behind the record. The bounds
    // get a block of their own, which bare_free has to release too.
    auto *h = static_cast<bare_hist *>(std::calloc(1, sizeof(bare_hist) + (static_cast<size_t>(b) + 1) * 8));
    h->bounds = static_cast<double *>(std::malloc(static_cast<size_t>(b) * sizeof(double)));
    std::memcpy(h->bounds, bounds, static_cast<size_t>(b) * sizeof(double));
    h->count = static_cast<uint32_t>(b);
    return h;
}

void bare_free(bare_hist *h)
{
    // The bounds go first: their pointer is stored in the record and could not be read once the
    // record is freed.
    std::free(h->bounds);
    std::free(h);
}

inline void bare_observe(bare_hist *h, double v)
{
    const double *bounds = h->bounds;
    uint32_t count = h->count, i;
    // Both branches find the first bound that is not below v, so a value equal to a bound belongs
    // to that bound's bucket. With bounds 0.1, 0.2, 0.3 a value of 0.25 gives i = 2, and 0.9 gives
    // i = 3, the bucket above the last bound. Below 30 bounds a linear scan does it, from 30 on a
    // bisection.
    if (count < 30) {
        i = 0;
        while (i < count && v > bounds[i])
            i++;
    } else {
        uint32_t lo = 0, hi = count;
        // Bounds before lo are below v, and bounds from hi on are not; the loop ends when the two
        // meet. With 39 bounds and v between bounds[20] and bounds[21], mid runs through 19, 29,
        // 24, 22, 21, 20 and leaves lo = hi = 21.
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            if (v > bounds[mid])
                lo = mid + 1;
            else
                hi = mid;
        }
        i = lo;
    }
    h->counts[i]++;
    h->sum += v;
}

// Layouts of the comparison. lin (bounds 0.1, 0.2, ...) and exp (0.1 * 1.5^k)
// are fed the benchmark's stream: multiples of 0.1 drawn uniformly up to the
// last bound, one value into all N histograms in turn. With exponential bounds
// that stream lands almost always in the top buckets, so a bisection takes the
// same branches every time; spread has the exponential bounds fed values
// spread evenly over their buckets (log-uniform), a different one for every
// observation, so the search is measured on a stream it cannot predict.
enum observe_layout : int32_t { layout_lin, layout_exp, layout_spread };

// These strings serve both the printed lines and the command line: parse_args compares the layout
// part of --config with them. Changing one changes what --config accepts, and usage_text has to
// follow.
const char *layout_name(int32_t layout)
{
    return layout == layout_lin ? "lin" : layout == layout_exp ? "exp" : "spread";
}

// The spread layout shares the exponential bounds and differs in the values fed to it. Three
// bounds are 0.1, 0.2, 0.3 for lin and 0.1, 0.15, 0.225 otherwise. The caller owns the array and
// releases it with __nuv_free, as observe_one does at its end.
double *layout_bounds(int32_t b, int32_t layout)
{
    return layout == layout_lin ? nuv_stats_linear_buckets(0.1, 0.1, b) : nuv_stats_exponential_buckets(0.1, 1.5, b);
}

// 32 KiB of values: they stay in the near caches, and the cycle is far too
// long for a branch predictor to learn the search's outcomes.
constexpr size_t spread_count = 4096;

// Fills the table that observe_round reads for the spread layout. With b = 39 a draw of 0 gives
// the exponent -1 and the value 0.0667, in the first bucket; the largest draw, 39999999, gives the
// exponent 38.999999, just above the last bound of 0.1 * 1.5^38 and so in the top bucket.
std::vector<double> spread_table(int32_t b)
{
    nuv_rand_state rs;
    nuv_srandom(&rs, 4242);
    std::vector<double> v(spread_count);
    // Bucket k holds (0.1 * 1.5^(k-1), 0.1 * 1.5^k]: an exponent drawn
    // uniformly from [-1, b) gives each of the b + 1 buckets the same share.
    for (double &x : v)
        x = 0.1 * std::pow(1.5, static_cast<double>(nuv_rand_range(&rs, 0, 1000000u * static_cast<uint64_t>(b + 1) - 1)) /
                                        1e6 - 1.0);
    return v;
}

// One contender's values; every contender starts from the same seed, so all
// see the same values in the same order.
struct value_stream {
    nuv_rand_state rs;
    uint64_t top;          // the uniform stream's values reach up to it
    const double *spread;  // the spread layout's table; null for the uniform stream

    value_stream(uint64_t top_, const double *spread_) : top(top_), spread(spread_) { nuv_srandom(&rs, 12345); }
    // Draws an integer and divides by ten, which gives multiples of 0.1 from 0.1 up to top. With
    // top = 1, as for nine linear bounds ending at 0.9, the values are 0.1 to 1.0, and 1.0 lands
    // in the bucket above the last bound.
    double next() { return static_cast<double>(nuv_rand_range(&rs, 1, 10 * top)) / 10.0; }
    // A starting index into the spread table. It is drawn once per round, so the generator's cost
    // is shared by the round's N observations, as in the uniform case.
    size_t offset() { return static_cast<size_t>(nuv_rand_range(&rs, 0, spread_count - 1)); }
};

// One value (uniform stream) or one value each (spread) into every histogram.
template <typename H, typename F> inline void observe_round(const std::vector<H> &hs, value_stream &s, F &&observe)
{
    // The null table pointer selects the uniform stream. One draw then serves the whole round, so
    // all histograms of a contender receive the same values and end with the same counts.
    if (!s.spread) {
        double v = s.next();
        for (const H &h : hs)
            observe(h, v);
    } else {
        // Starts at a random place and walks on from there, one entry per histogram. The mask
        // wraps the index to the start of the table (4096 & 4095 is 0), which works only while
        // spread_count is a power of two.
        size_t k = s.offset();
        for (const H &h : hs)
            observe(h, s.spread[k++ & (spread_count - 1)]);
    }
}

// Runs rounds for at least slice_ns; returns ns per observation. The clock is
// read about every 4096 observations so that its cost does not dilute the
// differences at small N.
template <typename F> double timed_observe(int32_t n, uint64_t slice_ns, uint64_t &rounds, F &&round)
{
    // Rounds between two clock readings: 40 for N = 100 (4000 observations), 2 for N = 1600, and 1
    // from N = 4096 on. The division is made only for n below 4096, so the result is at least 1; n
    // itself must not be zero.
    uint64_t check = n >= 4096 ? 1 : static_cast<uint64_t>(4096 / n);
    uint64_t iters = 0, t0 = mono_ns(), t;
    for (;;) {
        for (uint64_t k = 0; k < check; k++)
            round();
        iters += check;
        t = mono_ns();
        if (t - t0 >= slice_ns)
            break;
    }
    // Adds to the caller's total instead of replacing it, because observe_one later compares the
    // sum over the repetitions with the histograms' own counts.
    rounds += iters;
    // Divides by the rounds really run, so the time by which the last batch overran the slice is
    // matched by its observations and does not distort the figure.
    return static_cast<double>(t - t0) / (static_cast<double>(iters) * n);
}

struct observe_summary {
    int configs = 0, near_bare = 0, peer_ok = 0;
    // The starting values are chosen to lose against the first real ratio: observe_one narrows
    // them with min and max, once per configuration.
    double cpp_lo = 1e9, cpp_hi = 0; // the C++ interface's minimum over the C one's
    std::vector<std::string> missed;
};

// Names of one length per set ("hist_" or "call_"), so both sets' blocks are alike.
std::vector<nuv_metric *> nuv_hists(nuv_stats_registry *reg, const char *prefix, const double *bounds, int32_t b,
                                    int32_t n)
{
    std::vector<nuv_metric *> hs(static_cast<size_t>(n));
    char name[64];
    for (int32_t i = 0; i < n; i++) {
        nuv_snprintf(name, sizeof name, "%s%d", prefix, i);
        // The null argument for the label names makes these plain histograms, which is why the
        // observing lambdas pass null label values as well.
        hs[static_cast<size_t>(i)] = nuv_stats_new_hist_v(reg, name, "hist", bounds, b, nullptr);
    }
    return hs;
}

// The same through the C++ interface: each handle is the record's pointer.
std::vector<nuv_stats::histogram> cpp_hists(nuv_stats_registry *reg, const double *bounds, int32_t b, int32_t n)
{
    // With handles of pointer size, observe_round walks this vector with the same stride as the
    // other contenders' vectors of pointers, so the comparison is not tilted by the layout of the
    // handles.
    static_assert(sizeof(nuv_stats::histogram) == sizeof(nuv_metric *), "a handle is its record's pointer");
    std::vector<nuv_stats::histogram> hs;
    // Reserving first means the handles are constructed in place and not moved by a growing
    // vector.
    hs.reserve(static_cast<size_t>(n));
    char name[64];
    for (int32_t i = 0; i < n; i++) {
        nuv_snprintf(name, sizeof name, "hcpp_%d", i);
        hs.emplace_back(reg, name, "hist", bounds, b);
    }
    return hs;
}

uint64_t nuv_total(nuv_metric *h, int32_t b, bool &layout_ok)
{
    uint64_t *counts = nullptr;
    int32_t ncounts = 0;
    nuv_stats_hist_get_refv(h, &counts, &ncounts, nullptr);
    // The flag is only ever cleared here, so one variable can collect the verdict of several
    // calls, and a single mismatch sticks. A histogram of b bounds has b + 1 buckets, 10 for b =
    // 9.
    layout_ok = layout_ok && ncounts == b + 1;
    uint64_t c = 0;
    for (int32_t i = 0; i < ncounts; i++)
        c += counts[i];
    return c;
}

// The contenders: nuv (nuv_stats_observev as a host's source calls it, which
// the public header resolves to its inline path), nuv-call (the exported
// function called through the shared library, as a host that opts out of the
// inline path or binds from another language gets it), cpp (the C++
// interface's histogram::observe), prometheus-cpp, and the bare kernel. Each
// has its own histograms.
void observe_one(int32_t n, int32_t b, int32_t layout, int reps, uint64_t slice_ns, observe_summary &sum)
{
    double *bounds = layout_bounds(b, layout);
    // The cast drops the fraction, so this is the whole number above the last bound: 3.9 for 39
    // linear bounds gives 4. The uniform stream therefore reaches slightly past the last bound and
    // fills the top bucket too.
    uint64_t top = static_cast<uint64_t>(bounds[b - 1]) + 1;
    std::vector<double> table = layout == layout_spread ? spread_table(b) : std::vector<double>{};
    // Points into table, which has to stay alive and unchanged while the value streams use it. It
    // is null for lin and exp, and that is what switches observe_round to the uniform stream.
    const double *spread = table.empty() ? nullptr : table.data();

    nuv_stats_registry reg;
    nuv_stats_registry_init(&reg);
    std::vector<nuv_metric *> nuv = nuv_hists(&reg, "hist_", bounds, b, n);
    std::vector<nuv_metric *> call = nuv_hists(&reg, "call_", bounds, b, n);
    std::vector<nuv_stats::histogram> cpp = cpp_hists(&reg, bounds, b, n);
    prometheus::Histogram::BucketBoundaries pb(bounds, bounds + b);
    std::vector<std::unique_ptr<prometheus::Histogram>> peer_own;
    // Plain pointers beside the owning ones, so that observe_round iterates over the same kind of
    // element as for the C contenders.
    std::vector<prometheus::Histogram *> peer;
    peer_own.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
        peer_own.push_back(std::make_unique<prometheus::Histogram>(pb));
        peer.push_back(peer_own.back().get());
    }
    std::vector<bare_hist *> bare(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++)
        bare[static_cast<size_t>(i)] = bare_new(bounds, b);

    auto obs_nuv = [](nuv_metric *h, double v) { nuv_stats_observev(h, nullptr, v); };
    // The parentheses around the name keep a function-like macro from expanding, so this calls the
    // exported function, while the line above takes the header's inline path. Removing them would
    // make both contenders measure the same thing.
    auto obs_call = [](nuv_metric *h, double v) { (nuv_stats_observev)(h, nullptr, v); };
    auto obs_cpp = [](const nuv_stats::histogram &h, double v) { h.observe(v); };
    auto obs_peer = [](prometheus::Histogram *h, double v) { h->Observe(v); };
    auto obs_bare = [](bare_hist *h, double v) { bare_observe(h, v); };
    // Touch every page once before timing: one value each.
    for (int32_t i = 0; i < n; i++) {
        size_t k = static_cast<size_t>(i);
        obs_nuv(nuv[k], 0.05), obs_call(call[k], 0.05), obs_peer(peer[k], 0.05), obs_bare(bare[k], 0.05);
        obs_cpp(cpp[k], 0.05);
    }
    // One stream per contender, all from the same seed. They run on through the repetitions
    // instead of restarting, so a contender that completes more rounds in its time just gets
    // further along the same sequence.
    value_stream st_nuv(top, spread), st_call(top, spread), st_peer(top, spread), st_bare(top, spread),
        st_cpp(top, spread);
    // The totals start at 1 for the warm-up observation made above; starting at 0 would make the
    // check of the counts report a mismatch for every contender.
    uint64_t r_nuv = 1, r_call = 1, r_peer = 1, r_bare = 1, r_cpp = 1;
    series s_nuv, s_call, s_peer, s_bare, s_cpp;
    for (int r = 0; r < reps; r++)
        interleaved(r, {[&] { s_nuv.add(timed_observe(n, slice_ns, r_nuv, [&] { observe_round(nuv, st_nuv, obs_nuv); })); },
                        [&] { s_call.add(timed_observe(n, slice_ns, r_call, [&] { observe_round(call, st_call, obs_call); })); },
                        [&] { s_cpp.add(timed_observe(n, slice_ns, r_cpp, [&] { observe_round(cpp, st_cpp, obs_cpp); })); },
                        [&] { s_peer.add(timed_observe(n, slice_ns, r_peer, [&] { observe_round(peer, st_peer, obs_peer); })); },
                        [&] { s_bare.add(timed_observe(n, slice_ns, r_bare, [&] { observe_round(bare, st_bare, obs_bare); })); }});

    // Each contender must have counted one observation per round in every
    // histogram: checked in the last histogram as in the first.
    for (size_t k : {size_t{0}, static_cast<size_t>(n - 1)}) {
        bool layout_ok = true;
        uint64_t c_nuv = nuv_total(nuv[k], b, layout_ok), c_call = nuv_total(call[k], b, layout_ok), c_bare = 0;
        uint64_t c_cpp = nuv_total(cpp[k].get(), b, layout_ok);
        // Runs up to and including count, because the bucket above the last bound is part of the
        // total.
        for (uint32_t i = 0; i <= bare[k]->count; i++)
            c_bare += bare[k]->counts[i];
        uint64_t c_peer = peer[k]->Collect().histogram.sample_count;
        // A mismatch prints a line and the run goes on. It does not reach the exit code, since
        // observe_section returns nothing.
        if (!layout_ok || c_nuv != r_nuv || c_call != r_call || c_cpp != r_cpp || c_peer != r_peer || c_bare != r_bare)
            std::printf("observe N=%d B=%d %s: counts look wrong: nuv %llu of %llu, nuv-call %llu of %llu, "
                        "cpp %llu of %llu, prometheus-cpp %llu of %llu, bare %llu of %llu\n",
                        n, b, layout_name(layout), static_cast<unsigned long long>(c_nuv),
                        static_cast<unsigned long long>(r_nuv), static_cast<unsigned long long>(c_call),
                        static_cast<unsigned long long>(r_call), static_cast<unsigned long long>(c_cpp),
                        static_cast<unsigned long long>(r_cpp), static_cast<unsigned long long>(c_peer),
                        static_cast<unsigned long long>(r_peer), static_cast<unsigned long long>(c_bare),
                        static_cast<unsigned long long>(r_bare));
    }

    // The minimum is the figure least disturbed by the rest of the machine;
    // the medians follow it.
    double mn = s_nuv.lo(), mc = s_call.lo(), mp = s_peer.lo(), mb = s_bare.lo(), mx = s_cpp.lo();
    sum.cpp_lo = std::min(sum.cpp_lo, mx / mn);
    sum.cpp_hi = std::max(sum.cpp_hi, mx / mn);
    // A vs_peer above 1 means nuv is faster than prometheus-cpp; a vs_bare above 1 means it is
    // slower than the bare kernel. With bare at 4 ns and nuv at 5.2 ns, vs_bare is 1.3, above the
    // 1.15 allowed below N = 25600, yet the difference of 1.2 ns still meets the second condition.
    double vs_peer = mp / mn, vs_bare = mn / mb;
    // An estimate of the histograms' size: b bounds and b + 1 counters of 8 bytes, and 32 bytes
    // more per histogram. For b = 9 that is 184 bytes, so N = 1600 takes 294400 bytes.
    size_t footprint = static_cast<size_t>(n) * ((2 * static_cast<size_t>(b) + 1) * 8 + 32);
    long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    // sysconf may answer 0 or -1 when the cache size is not known. The test on l2 then makes fits
    // false, and the lower target of 1.6 applies.
    bool fits = l2 > 0 && footprint <= static_cast<size_t>(l2);
    // In and near the caches within 15% of bare (or 1.5 ns where bare is
    // under 10 ns); far out of them, within 25%.
    bool near = n >= 25600 ? vs_bare <= 1.25 : vs_bare <= 1.15 || (mb < 10 && mn - mb <= 1.5);
    double need_peer = fits && b == 9 ? 3.0 : 1.6;
    bool peer_ok = vs_peer >= need_peer;
    sum.configs++;
    // A bool adds as 0 or 1, so this counts the configurations that met the target.
    sum.near_bare += near;
    sum.peer_ok += peer_ok;
    std::string cfg = fmt("N=%d B=%d %s", n, b, layout_name(layout));
    if (!near)
        sum.missed.push_back(cfg + fmt(" vs-bare %.2fx", vs_bare));
    if (!peer_ok)
        sum.missed.push_back(cfg + fmt(" vs-peer %.1fx (want %.1fx)", vs_peer, need_peer));
    std::printf("observe %s: nuv %.2f ns  nuv-call %.2f ns  prometheus-cpp %.2f ns  bare %.2f ns  vs-peer %.1fx"
                "  vs-bare %.2fx  call-vs-bare %.2fx  [medians %.2f %.2f %.2f %.2f]%s%s\n",
                cfg.c_str(), mn, mc, mp, mb, vs_peer, vs_bare, mc / mb, s_nuv.median(), s_call.median(),
                s_peer.median(), s_bare.median(), near ? "" : "  MISS:bare", peer_ok ? "" : "  MISS:peer");
    std::printf("observe %s: cpp %.2f ns  nuv %.2f ns  cpp-vs-nuv %.2fx  [medians %.2f %.2f]\n", cfg.c_str(), mx, mn,
                mx / mn, s_cpp.median(), s_nuv.median());
    std::fflush(stdout);

    for (bare_hist *h : bare)
        bare_free(h);
    for (nuv_metric *h : nuv)
        nuv_stats_free_metric(h);
    for (nuv_metric *h : call)
        nuv_stats_free_metric(h);
    // Destroys the C++ handles while their registry still exists; the registry is finished next,
    // and the bounds go last, after every histogram built from them.
    cpp.clear();
    nuv_stats_registry_fini(&reg);
    __nuv_free(bounds);
}

void observe_section(int reps)
{
    // A copy, so the default grid can be added without touching the options. Any --config replaces
    // the grid. The full grid has 4 values of N with 8 layouts each, 32 configurations; the quick
    // one has 2 with 4 each, 8.
    std::vector<options::config> configs = opt.configs;
    if (configs.empty()) {
        std::vector<int32_t> ns = opt.quick ? std::vector<int32_t>{100, 1600}
                                            : std::vector<int32_t>{100, 1600, 25600, 102400};
        std::vector<int32_t> lin = opt.quick ? std::vector<int32_t>{9, 99} : std::vector<int32_t>{9, 39, 99, 309};
        std::vector<int32_t> exp = opt.quick ? std::vector<int32_t>{9} : std::vector<int32_t>{9, 39, 99};
        for (int32_t n : ns) {
            for (int32_t b : lin)
                configs.push_back({n, b, layout_lin});
            for (int32_t b : exp)
                configs.push_back({n, b, layout_exp});
            configs.push_back({n, 39, layout_spread});
        }
    }
    // 10 ms or 200 ms per contender and repetition. A full run of 32 configurations, 5 contenders
    // and 7 repetitions thus spends at least 224 seconds in timed loops.
    uint64_t slice_ns = opt.quick ? 10000000 : 200000000;
    Dl_info lib{};
    // Looks up which shared object holds the library's function, so that the output names the
    // library really measured. lib starts zeroed, so after a failed lookup the name is null and
    // "?" is printed.
    dladdr(reinterpret_cast<void *>(&nuv_stats_version), &lib);
    std::printf("# observe: nuv_stats_observev on plain histograms through %s (nuv: as a host's source\n"
                "# calls it; nuv-call: the exported function; cpp: nuv_stats::histogram::observe), prometheus-cpp\n"
                "# Histogram::Observe, a bare kernel;\n"
                "# ns per observation, the minimum of %d interleaved repetitions of %llu ms each\n",
                lib.dli_fname ? lib.dli_fname : "?", reps, static_cast<unsigned long long>(slice_ns / 1000000));
    observe_summary sum;
    for (auto &c : configs)
        observe_one(c.n, c.b, c.layout, reps, slice_ns, sum);
    std::printf("observe targets: within 1.15x (or 1.5 ns) of bare up to N=1600 and 1.25x from N=25600 in %d of %d, "
                "ahead of prometheus-cpp as wanted in %d of %d\n",
                sum.near_bare, sum.configs, sum.peer_ok, sum.configs);
    for (auto &m : sum.missed)
        std::printf("observe missed: %s\n", m.c_str());
    std::printf("observe cpp: histogram::observe of the C++ interface at %.2fx-%.2fx the cost of nuv_stats_observev "
                "over %d configurations\n",
                sum.cpp_lo, sum.cpp_hi, sum.configs);
}

// ---------------------------------------------------------------------------
// The shared content of the text and scrape comparisons.

constexpr int content_counter_families = 10;
constexpr int content_gauge_families = 10;
constexpr int content_children = 1000;
constexpr int content_histograms = 100;
constexpr int content_hist_bounds = 20;
// child_of picks an entry with j % 10, so the number of entries and that divisor belong together;
// the same holds for content_methods and the 4 in hist_labels.
const char *const content_codes[] = {"200", "201", "204", "301", "304", "400", "403", "404", "500", "503"};
const char *const content_methods[] = {"GET", "POST", "PUT", "DELETE"};

struct child_labels {
    // The route is stored in the struct itself and travels with the returned copy, while code
    // points to a string literal. Label arrays that point at route are valid only as long as the
    // struct is.
    char route[32];
    const char *code;
};

child_labels child_of(int j)
{
    // The tens of j select the route and its last digit the code: j = 437 gives "/api/item43" and
    // "404". Every j from 0 to 999 thus yields a distinct pair, so a family really has
    // content_children children.
    child_labels c;
    std::snprintf(c.route, sizeof c.route, "/api/item%02d", j / 10);
    c.code = content_codes[j % 10];
    return c;
}

// Integral counts for counters, fractional readings for gauges.
double counter_value(int f, int j) { return static_cast<double>((f * 1000 + j) * 7919 % 1000003); }
// The product stays below 2^31 for the ten families of 1000 children (9999 * 104729 is about
// 1.05e9). Results start at -250.5, and the 251.0 that both fill functions add makes the lowest
// possible value 0.5. Dividing by 64 gives fractions that a double holds exactly.
double gauge_value(int f, int j) { return static_cast<double>((f * 1000 + j) * 104729 % 1000000) / 64.0 - 250.5; }

// Observations spread over the whole exponential layout and a little above it.
template <typename F> void for_each_observation(F &&observe)
{
    nuv_rand_state rs;
    // The fixed seed lets fill_nuv and fill_peer replay the same observations, so both libraries
    // end up with the same histogram content.
    nuv_srandom(&rs, 777);
    for (int k = 0; k < content_histograms; k++) {
        // Between 20 and 99 observations: k = 0 gets 20, k = 79 gets 99, and k = 80 starts again
        // at 20.
        int count = 20 + k % 80;
        for (int i = 0; i < count; i++) {
            // A power of two from 1 to 2^20 picks the magnitude and the second draw scales within
            // it. The largest value is 524.288, twice the last bound of 262.144, so some
            // observations can fall into the bucket above it.
            double v = 0.0005 * static_cast<double>(uint64_t{1} << nuv_rand_range(&rs, 0, 20)) *
                       static_cast<double>(nuv_rand_range(&rs, 1, 1000)) / 1000.0;
            observe(k, v);
        }
    }
}

std::vector<double> content_bounds()
{
    // Each bound doubles the one before: 0.0005, 0.001, 0.002 and so on up to 262.144 for the
    // twentieth.
    std::vector<double> b;
    double x = 0.0005;
    for (int i = 0; i < content_hist_bounds; i++, x *= 2)
        b.push_back(x);
    return b;
}

void hist_labels(int k, char *route, size_t size, const char **method)
{
    // Four histograms share a route and differ in the method: k = 7 gives "/api/item01" and
    // "DELETE". The route goes into the caller's buffer, while *method is set to a string literal
    // that needs no copy.
    std::snprintf(route, size, "/api/item%02d", k / 4);
    *method = content_methods[k % 4];
}

// Remembers the metrics fill_nuv created. There is no destructor, so each path has to call
// free_all() itself, and the callers do so before they finish the registry or free its owner. The
// list is emptied, which makes a second call harmless.
struct nuv_content {
    std::vector<nuv_metric *> metrics;
    void free_all()
    {
        for (nuv_metric *m : metrics)
            nuv_stats_free_metric(m);
        metrics.clear();
    }
};

void fill_nuv(nuv_stats_registry *r, nuv_content &c)
{
    // Label names and label values are arrays ended by a null pointer and matched by position, so
    // the lvs arrays below must keep the order route, code.
    static const char *const names[] = {"route", "code", nullptr};
    char name[64], help[64];
    for (int f = 0; f < content_counter_families; f++) {
        std::snprintf(name, sizeof name, "cmp_requests_%d", f);
        std::snprintf(help, sizeof help, "Requests served by handler group %d.", f);
        nuv_metric *m = nuv_stats_new_counter_v(r, name, help, names);
        for (int j = 0; j < content_children; j++) {
            child_labels l = child_of(j);
            const char *lvs[] = {l.route, l.code, nullptr};
            nuv_stats_addv(m, lvs, counter_value(f, j));
        }
        c.metrics.push_back(m);
    }
    for (int f = 0; f < content_gauge_families; f++) {
        std::snprintf(name, sizeof name, "cmp_backlog_%d", f);
        std::snprintf(help, sizeof help, "Backlog of handler group %d.", f);
        nuv_metric *m = nuv_stats_new_gauge_v(r, name, help, names);
        for (int j = 0; j < content_children; j++) {
            child_labels l = child_of(j);
            const char *lvs[] = {l.route, l.code, nullptr};
            // Gauges may not go below zero here: shift the readings up.
            nuv_stats_setv(m, lvs, gauge_value(f, j) + 251.0);
        }
        c.metrics.push_back(m);
    }
    static const char *const hnames[] = {"route", "method", nullptr};
    std::vector<double> b = content_bounds();
    nuv_metric *h = nuv_stats_new_hist_v(r, "cmp_latency_seconds", "Time spent serving a request.", b.data(),
                                         content_hist_bounds, hnames);
    // The label strings are built anew for each observation. That is no concern here, since the
    // content is filled before any timing begins.
    for_each_observation([&](int k, double v) {
        char route[32];
        const char *method;
        hist_labels(k, route, sizeof route, &method);
        const char *lvs[] = {route, method, nullptr};
        nuv_stats_observev(h, lvs, v);
    });
    c.metrics.push_back(h);
}

void fill_peer(prometheus::Registry &r)
{
    for (int f = 0; f < content_counter_families; f++) {
        // The registry owns the family and returns a reference to it. The "_total" suffix is
        // written out in the name here, whereas fill_nuv passes its counter names without it.
        auto &fam = prometheus::BuildCounter()
                        .Name(fmt("cmp_requests_%d_total", f))
                        .Help(fmt("Requests served by handler group %d.", f))
                        .Register(r);
        for (int j = 0; j < content_children; j++) {
            child_labels l = child_of(j);
            fam.Add({{"route", l.route}, {"code", l.code}}).Increment(counter_value(f, j));
        }
    }
    for (int f = 0; f < content_gauge_families; f++) {
        auto &fam = prometheus::BuildGauge()
                        .Name(fmt("cmp_backlog_%d", f))
                        .Help(fmt("Backlog of handler group %d.", f))
                        .Register(r);
        for (int j = 0; j < content_children; j++) {
            child_labels l = child_of(j);
            fam.Add({{"route", l.route}, {"code", l.code}}).Set(gauge_value(f, j) + 251.0);
        }
    }
    auto &fam = prometheus::BuildHistogram()
                    .Name("cmp_latency_seconds")
                    .Help("Time spent serving a request.")
                    .Register(r);
    std::vector<double> b = content_bounds();
    // Filled in the order of k, so that index k leads to the histogram with the labels of
    // hist_labels(k), the same assignment fill_nuv makes by label lookup.
    std::vector<prometheus::Histogram *> hs;
    for (int k = 0; k < content_histograms; k++) {
        char route[32];
        const char *method;
        hist_labels(k, route, sizeof route, &method);
        hs.push_back(&fam.Add({{"route", route}, {"method", method}}, b));
    }
    for_each_observation([&](int k, double v) { hs[static_cast<size_t>(k)]->Observe(v); });
}

size_t sample_lines(const char *p, size_t n)
{
    // Counts lines whose first character is not '#', so HELP and TYPE comments are left out: "#
    // HELP a\na 1\na 2\n" gives 2. A last line without a newline counts, and so would an empty
    // line.
    size_t lines = 0;
    bool at_start = true;
    for (size_t i = 0; i < n; i++) {
        if (at_start && p[i] != '#')
            lines++;
        at_start = p[i] == '\n';
    }
    return lines;
}

size_t bufqueue_sample_lines(const bufqueue *q)
{
    std::string s(q->bytes, '\0');
    // Shrinks the string to the number of bytes actually copied, so that no padding zeros are
    // counted as text.
    s.resize(bufqueue_copy(q, s.data(), s.size()));
    return sample_lines(s.data(), s.size());
}

// ---------------------------------------------------------------------------
// Text pass.

void text_section(int reps)
{
    uint64_t slice_ns = opt.quick ? 20000000 : 500000000;
    nuv_stats_registry reg;
    nuv_stats_registry_init(&reg);
    nuv_content nc;
    fill_nuv(&reg, nc);
    prometheus::Registry preg;
    fill_peer(preg);

    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 16384;
    nuv_stats_serialize_all(&reg, &q);
    // Taken from one untimed pass, before the queue is cleared. The sizes feed the ns-per-line and
    // MB/s figures below, and the clearing lets the timed passes start with an empty queue.
    size_t nuv_bytes = q.bytes, nuv_lines = bufqueue_sample_lines(&q);
    bufqueue_clear(&q);
    prometheus::TextSerializer ser;
    std::string text = ser.Serialize(preg.Collect());
    size_t peer_bytes = text.size(), peer_lines = sample_lines(text.data(), text.size());

    std::printf("# text: %d counter families x %d children, %d gauge families x %d children (2 labels each), "
                "%d labeled histograms x %d bounds\n"
                "# nuv %zu bytes, %zu sample lines; prometheus-cpp %zu bytes, %zu sample lines; %d repetitions "
                "of >= %llu ms\n",
                content_counter_families, content_children, content_gauge_families, content_children,
                content_histograms, content_hist_bounds, nuv_bytes, nuv_lines, peer_bytes, peer_lines, reps,
                static_cast<unsigned long long>(slice_ns / 1000000));

    series s_nuv, s_peer; // ms per pass
    // Clearing the queue is timed as part of the pass, as is building the string for
    // prometheus-cpp. The do-while runs at least one pass, so the division below is never by zero,
    // even if a pass outlasts the slice.
    auto run_nuv = [&] {
        uint64_t passes = 0, t0 = mono_ns(), t;
        do {
            nuv_stats_serialize_all(&reg, &q);
            bufqueue_clear(&q);
            passes++;
            t = mono_ns();
        } while (t - t0 < slice_ns);
        s_nuv.add(static_cast<double>(t - t0) / 1e6 / static_cast<double>(passes));
    };
    auto run_peer = [&] {
        uint64_t passes = 0, t0 = mono_ns(), t;
        // Using the size of the result keeps the serialization from being optimised away, and a
        // sum of zero reveals an empty output.
        size_t guard = 0;
        do {
            std::string s = ser.Serialize(preg.Collect());
            guard += s.size();
            passes++;
            t = mono_ns();
        } while (t - t0 < slice_ns);
        if (guard == 0)
            std::printf("text: prometheus-cpp wrote nothing\n");
        s_peer.add(static_cast<double>(t - t0) / 1e6 / static_cast<double>(passes));
    };
    for (int r = 0; r < reps; r++)
        interleaved(r, {run_nuv, run_peer});

    double n_ms = s_nuv.median(), p_ms = s_peer.median();
    // Time per line is compared because the two texts need not have the same number of lines. At 2
    // ms per pass and 20000 lines this is 100 ns; 1500000 bytes in those 2 ms print as 750 MB/s.
    double n_line = n_ms * 1e6 / static_cast<double>(nuv_lines);
    double p_line = p_ms * 1e6 / static_cast<double>(peer_lines);
    double ratio = p_line / n_line;
    std::printf("text: nuv %.2f ms/pass %.0f MB/s %.0f ns/line  prometheus-cpp %.2f ms/pass %.0f MB/s %.0f ns/line"
                "  vs-peer %.1fx per line  [nuv %s ms  peer %s ms]%s\n",
                n_ms, static_cast<double>(nuv_bytes) / (n_ms * 1e3), n_line, p_ms,
                static_cast<double>(peer_bytes) / (p_ms * 1e3), p_line, ratio, spread(s_nuv, 2).c_str(),
                spread(s_peer, 2).c_str(), ratio >= 5 ? "" : "  MISS:5x");
    std::fflush(stdout);

    nc.free_all();
    nuv_stats_registry_fini(&reg);
}

// ---------------------------------------------------------------------------
// Scrape over loopback.

// NUV_COMPARE_ACCEPT in the environment replaces the Accept header of the
// loops and scrape sections' requests (another format than OpenMetrics).
const char *compare_accept()
{
    // The result is either the environment's own string or a literal, so the caller must neither
    // free nor change it.
    const char *a = std::getenv("NUV_COMPARE_ACCEPT");
    return a ? a : "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
                   "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
}

std::string prometheus_head(int port, bool gzip)
{
    // The blank line at the end closes the request head. Without gzip the Accept-Encoding line is
    // left out entirely. The whole head has to fit into the 511 characters fmt can return, which
    // limits the length of a replaced Accept value.
    return fmt("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: Prometheus/2.42.0+ds\r\n"
               "Accept: %s\r\n%s"
               "X-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n",
               port, compare_accept(), gzip ? "Accept-Encoding: gzip\r\n" : "");
}

// One complete scrape on a new connection: the request head, then the
// response until its Content-Length (or the close). Every call is bounded by
// socket timeouts. Returns the body length, or -1 for a failed scrape or a
// body that does not end in `tail` (when given).
long scrape_once(int port, const std::string &head, const char *tail, std::string &buf)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays -1 on every way out except a complete response with status 200, so a failed
    // connection, a timeout and an early close all count as failures.
    long result = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        buf.clear();
        size_t header_end = std::string::npos;
        long content_length = -1;
        bool ok_status = false;
        char chunk[65536];
        for (;;) {
            ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got < 0)
                break; // timeout or error
            if (got == 0) {
                // A close marks the end of the body only if no Content-Length was given. With a
                // known length, arriving here means the body was cut short, and the result remains
                // -1.
                if (header_end != std::string::npos && ok_status && content_length < 0)
                    result = static_cast<long>(buf.size() - header_end);
                break;
            }
            buf.append(chunk, static_cast<size_t>(got));
            if (header_end == std::string::npos) {
                // Searches the whole buffer again after each read, because the blank line may be
                // split between two of them.
                size_t e = buf.find("\r\n\r\n");
                if (e == std::string::npos)
                    continue;
                header_end = e + 4;
                ok_status = buf.compare(0, 12, "HTTP/1.1 200") == 0 || buf.compare(0, 12, "HTTP/1.0 200") == 0;
                // Steps from line end to line end, with the header's text at p + 2. The search
                // meets the line end at e at the latest, which ends the loop before the body.
                // Names are compared without regard to case, as HTTP requires, and strtol skips
                // the blanks before the number.
                for (size_t p = buf.find("\r\n"); p < e; p = buf.find("\r\n", p + 2))
                    if (strncasecmp(buf.c_str() + p + 2, "Content-Length:", 15) == 0)
                        content_length = std::strtol(buf.c_str() + p + 2 + 15, nullptr, 10);
            }
            // Stops as soon as the announced length has arrived, without waiting for the server to
            // close a connection it may keep open. buf also holds the head, hence the subtraction.
            if (content_length >= 0 && buf.size() - header_end >= static_cast<size_t>(content_length)) {
                if (ok_status)
                    result = content_length;
                break;
            }
        }
    }
    close(fd);
    if (result >= 0 && tail) {
        size_t n = std::strlen(tail);
        // Compares the end of buf, where the body ends. A body that arrived in full but lacks the
        // expected last line is turned into a failure.
        if (buf.size() < n || buf.compare(buf.size() - n, n, tail) != 0)
            result = -1;
    }
    return result;
}

struct scrape_run {
    // The rate and the percentile cover successful scrapes only, and body is the length of one
    // successful body, not a mean. They stay 0 when no scrape succeeds.
    double per_second = 0, p99_ms = 0, body = 0;
    int failures = 0;
};

// `scrapes` complete scrapes over `conns` concurrent connections.
scrape_run scrape_load(int port, const std::string &head, const char *tail, int scrapes, int conns)
{
    std::vector<double> lat(static_cast<size_t>(scrapes), 0);
    // Starts at -1, the mark of a failed scrape. Each index is handed to a single thread by the
    // atomic counter, so the threads write separate elements and need no lock.
    std::vector<long> bodies(static_cast<size_t>(scrapes), -1);
    std::atomic<int> next{0};
    uint64_t t0 = mono_ns();
    std::vector<std::thread> ts;
    for (int c = 0; c < conns; c++)
        ts.emplace_back([&] {
            std::string buf;
            // Room for 4 MiB is taken before the thread's first scrape, so that growing the buffer
            // does not show up in the latencies of smaller bodies.
            buf.reserve(4 << 20);
            // fetch_add hands out the next scrape to whichever thread is free. Each thread ends on
            // drawing a number that is too large, so the counter finishes above scrapes, which
            // does no harm.
            for (int i; (i = next.fetch_add(1)) < scrapes;) {
                uint64_t s = mono_ns();
                bodies[static_cast<size_t>(i)] = scrape_once(port, head, tail, buf);
                lat[static_cast<size_t>(i)] = static_cast<double>(mono_ns() - s) / 1e6;
            }
        });
    for (auto &t : ts)
        t.join();
    uint64_t wall = mono_ns() - t0;
    scrape_run r;
    std::vector<double> ok;
    for (size_t i = 0; i < lat.size(); i++) {
        if (bodies[i] < 0)
            r.failures++;
        else
            ok.push_back(lat[i]), r.body = static_cast<double>(bodies[i]);
    }
    std::sort(ok.begin(), ok.end());
    if (!ok.empty()) {
        // Nearest rank: the smallest latency that 99 % of the scrapes do not exceed.
        size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(ok.size())));
        // With 200 successes the rank is 198 and ok[197] is taken; with 24 it is 24, the slowest
        // scrape. The clamp keeps the index inside the vector whatever the rounding does.
        r.p99_ms = ok[std::min(ok.size(), std::max<size_t>(rank, 1)) - 1];
    }
    r.per_second = static_cast<double>(ok.size()) / (static_cast<double>(wall) / 1e9);
    return r;
}

struct scrape_state {
    int reps;
    int scrapes;
    int conns;
    int peer_port;
    // scrape_main sets 0 or 1; -1 remains if it never got that far.
    int status = -1;
};

// Starts a load in a thread of its own and lets the loop serve while it runs.
scrape_run load_while_serving(int port, const std::string &head, const char *tail, int scrapes, int conns)
{
    // The client uses blocking sockets and would stall the loop if it ran there, so it gets a
    // thread. The locals are captured by reference, which is valid because the thread is joined
    // before this function returns.
    std::atomic<bool> done{false};
    scrape_run result;
    std::thread t([&] {
        result = scrape_load(port, head, tail, scrapes, conns);
        done.store(true);
    });
    while (!done.load()) {
        // Set anew for each wait, because the call receives its address. Waiting in the coroutine
        // gives the loop back to the server, while joining at once would block the thread that has
        // to answer the scrapes.
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
    }
    t.join();
    return result;
}

int scrape_main(nuv_co *, void *arg)
{
    auto *st = static_cast<scrape_state *>(arg);
    nuv_prometheus *p = nuv_prometheus_alloc();
    nuv_content nc;
    fill_nuv(NUV_PROMETHEUS_REGISTRY(p), nc);
    nuv_netaddr addr;
    // Port 0 lets the system choose a free port. addr is read again after the start to learn which
    // one it was.
    nuv_parse_netaddr("127.0.0.1:0", &addr);
    int32_t rc = nuv_prometheus_start(p, &addr);
    if (rc != 0) {
        std::printf("scrape: nuv_prometheus_start failed: %d\n", rc);
        // The same order as at the normal end: the metrics first, then the object whose registry
        // holds them. The failure travels in status, while the return value stays 0.
        nc.free_all();
        nuv_prometheus_free(p);
        st->status = 1;
        return 0;
    }
    int nuv_port = static_cast<int>(addr.port);
    std::string nuv_head = prometheus_head(nuv_port, true);
    std::string nuv_plain = prometheus_head(nuv_port, false);
    std::string peer_head = prometheus_head(st->peer_port, true);
    std::string peer_plain = prometheus_head(st->peer_port, false);

    // The prefixes n and i are nuv with and without gzip, p and q prometheus-cpp with and without
    // it.
    series n_rate, n_p99, p_rate, p_p99, q_rate, q_p99, i_rate, i_p99;
    series n_late, n_late_max, i_late, i_late_max; // the loop's lateness during nuv's loads
    int failures = 0;
    double n_body = 0, p_body = 0, q_body = 0, i_body = 0;
    auto rec = [&](series &rate, series &p99, double &body, const scrape_run &r) {
        rate.add(r.per_second);
        p99.add(r.p99_ms);
        body = r.body;
        failures += r.failures;
    };
    auto load = [&](int port, const std::string &head, const char *tail) {
        return load_while_serving(port, head, tail, st->scrapes, st->conns);
    };
    // Every load of nuv runs beside a probe of the loop's lateness: the
    // compression runs on the cpu pool, so gzip must not stall the loop more.
    auto load_nuv = [&](const std::string &head, const char *tail, series &late, series &late_max) {
        // The probe must be started and stopped on the loop that serves nuv, which is the one this
        // coroutine runs on. It encloses the load, so its samples cover the time of the scrapes.
        loop_lateness *probe = lateness_start();
        scrape_run run = load(nuv_port, head, tail);
        lateness_figures f = lateness_stop(probe);
        late.add(f.p99_ms);
        late_max.add(f.max_ms);
        return run;
    };
    // The gzip bodies are taken as they come; the plain ones must be whole.
    for (int r = 0; r < st->reps; r++)
        interleaved(r, {[&] { rec(n_rate, n_p99, n_body, load_nuv(nuv_head, nullptr, n_late, n_late_max)); },
                        [&] { rec(i_rate, i_p99, i_body, load_nuv(nuv_plain, std::getenv("NUV_COMPARE_ACCEPT") ? nullptr : "\n# EOF\n", i_late, i_late_max)); },
                        [&] { rec(p_rate, p_p99, p_body, load(st->peer_port, peer_head, nullptr)); },
                        [&] { rec(q_rate, q_p99, q_body, load(st->peer_port, peer_plain, "\n")); }});

    // The server stops before the metrics it would read are freed, and the object that owns the
    // registry goes last.
    nuv_prometheus_stop(p);
    nc.free_all();
    nuv_prometheus_free(p);

    bool ok = n_rate.median() > p_rate.median() && n_p99.median() <= p_p99.median();
    std::printf("scrape: nuv %.0f scrapes/s p99 %.2f ms  prometheus-cpp %.0f scrapes/s p99 %.2f ms  "
                "vs-peer %.1fx rate %.1fx p99  [nuv %s/s %s ms  peer %s/s %s ms]%s\n",
                n_rate.median(), n_p99.median(), p_rate.median(), p_p99.median(), n_rate.median() / p_rate.median(),
                p_p99.median() / n_p99.median(), spread(n_rate, 0).c_str(), spread(n_p99, 2).c_str(),
                spread(p_rate, 0).c_str(), spread(p_p99, 2).c_str(), ok ? "" : "  MISS");
    std::printf("scrape: bodies nuv %.0f bytes (gzip), prometheus-cpp %.0f bytes (gzip, as Prometheus asks)\n",
                n_body, p_body);
    std::printf("scrape (without Accept-Encoding): nuv %.0f scrapes/s p99 %.2f ms body %.0f bytes  "
                "prometheus-cpp %.0f scrapes/s p99 %.2f ms body %.0f bytes  [nuv %s/s %s ms  peer %s/s %s ms]\n",
                i_rate.median(), i_p99.median(), i_body, q_rate.median(), q_p99.median(), q_body,
                spread(i_rate, 0).c_str(), spread(i_p99, 2).c_str(), spread(q_rate, 0).c_str(),
                spread(q_p99, 2).c_str());
    // The loop's passes yield after 1 ms slices, so its worst wake-ups are
    // the machine's scheduling noise; a clearly longer stall with gzip at
    // the 99th percentile would mean it ran compression work.
    bool stall_ok = n_late.median() <= i_late.median() * 1.25 + 1.0;
    std::printf("scrape: loop lateness (1 ms sleeps on nuv's loop during its loads) with gzip p99 %.2f ms max %.2f "
                "ms, without p99 %.2f ms max %.2f ms  [gzip max %s ms  identity max %s ms]%s\n",
                n_late.median(), n_late_max.median(), i_late.median(), i_late_max.median(),
                spread(n_late_max, 2).c_str(), spread(i_late_max, 2).c_str(), stall_ok ? "" : "  MISS:stall");
    if (failures)
        std::printf("scrape: %d scrapes failed\n", failures);
    std::fflush(stdout);
    // Failed scrapes alone decide the status; a MISS is printed and leaves the exit code as it is.
    st->status = failures ? 1 : 0;
    return 0;
}

int scrape_section(int reps)
{
    scrape_state st;
    st.reps = reps;
    st.scrapes = opt.quick ? 24 : 200;
    st.conns = 8;
    // The exposer keeps a weak reference to what is registered with it, so this pointer has to
    // live until the loads are over. Both are locals of this function and outlast nuv_run.
    auto preg = std::make_shared<prometheus::Registry>();
    fill_peer(*preg);
    prometheus::Exposer exposer("127.0.0.1:0");
    exposer.RegisterCollectable(preg);
    std::vector<int> ports = exposer.GetListeningPorts();
    if (ports.empty()) {
        std::printf("scrape: prometheus-cpp Exposer has no port\n");
        return 1;
    }
    st.peer_port = ports[0];
    std::printf("# scrape: the text content behind each server, %d complete scrapes over %d concurrent loopback "
                "connections per repetition, the request head Prometheus sends; %d repetitions;\n"
                "# nuv: its scrape server on one event loop; prometheus-cpp: Exposer with its default threads\n",
                st.scrapes, st.conns, reps);
    // Returns after scrape_main has ended, so handing it the address of a local is fine. rc
    // reports trouble with running the loop itself; the outcome of the scrapes is in st.status.
    int rc = nuv_run(scrape_main, &st);
    if (rc != 0) {
        std::printf("scrape: nuv_run failed: %d\n", rc);
        return 1;
    }
    return st.status;
}

// ---------------------------------------------------------------------------
// Memory of a labeled child.

struct mem_figures {
    // Figures per child. peer_child_memory fills heap_bytes alone, since prometheus-cpp has no
    // allocator figures to read.
    double alloc_bytes, alloc_blocks, heap_bytes;
};

void label_values(int i, char *a, char *b)
{
    // A letter, seven digits and the null byte make exactly 9 bytes: 42 becomes "a0000042". The
    // modulo keeps the number at seven digits, and the strings are distinct for fewer than ten
    // million children.
    std::snprintf(a, 9, "a%07u", static_cast<unsigned>(i) % 10000000u);
    std::snprintf(b, 9, "b%07u", static_cast<unsigned>(i) % 10000000u);
}

// The children are spread over families of 1000, as the figure has always
// been taken; each family's lookup index is counted with its children (its
// table grows with them). The families exist before the first figure is
// read, so only the children and their index are counted.
constexpr int mem_family_children = 1000;

mem_figures nuv_child_memory(int children)
{
    nuv_stats_registry reg;
    nuv_stats_registry_init(&reg);
    static const char *const names[] = {"shard", "owner", nullptr};
    std::vector<nuv_metric *> fams;
    // Rounds the number of families up: 10000 children need 10 families, and 2500 would need 3.
    for (int f = 0; f * mem_family_children < children; f++)
        fams.push_back(nuv_stats_new_counter_v(&reg, fmt("mem_children_%d", f).c_str(), "Children.", names));
    uint64_t b0, c0, b1, c1;
    nuv_malloc_stats(&b0, &c0);
    size_t h0 = mallinfo2().uordblks;
    char a[9], b[9];
    for (int i = 0; i < children; i++) {
        label_values(i, a, b);
        const char *lvs[] = {a, b, nullptr};
        nuv_stats_addv(fams[static_cast<size_t>(i / mem_family_children)], lvs, 1);
    }
    // Both second readings come before anything is freed, so the differences contain what the
    // children still hold.
    nuv_malloc_stats(&b1, &c1);
    size_t h1 = mallinfo2().uordblks;
    for (nuv_metric *f : fams)
        nuv_stats_free_metric(f);
    nuv_stats_registry_fini(&reg);
    return {static_cast<double>(b1 - b0) / children, static_cast<double>(c1 - c0) / children,
            static_cast<double>(h1 - h0) / children};
}

mem_figures peer_child_memory(int children)
{
    mem_figures f{};
    {
        // The inner scope destroys the registry and its children before the function returns, so
        // the next measurement does not start with them on the heap.
        prometheus::Registry reg;
        std::vector<prometheus::Family<prometheus::Counter> *> fams;
        for (int k = 0; k * mem_family_children < children; k++)
            fams.push_back(&prometheus::BuildCounter()
                                .Name(fmt("mem_children_%d_total", k))
                                .Help("Children.")
                                .Register(reg));
        size_t h0 = mallinfo2().uordblks;
        char a[9], b[9];
        for (int i = 0; i < children; i++) {
            label_values(i, a, b);
            fams[static_cast<size_t>(i / mem_family_children)]->Add({{"shard", a}, {"owner", b}}).Increment();
        }
        size_t h1 = mallinfo2().uordblks;
        f.heap_bytes = static_cast<double>(h1 - h0) / children;
    }
    return f;
}

void memory_section(int reps)
{
    int children = opt.quick ? 10000 : 100000;
    std::printf("# memory: %d counter children (families of %d) with 2 label values of 8 bytes; bytes per child; "
                "%d repetitions\n",
                children, mem_family_children, reps);
    series n_alloc, n_blocks, n_heap, p_heap;
    for (int r = 0; r < reps; r++)
        interleaved(r, {[&] {
                            mem_figures m = nuv_child_memory(children);
                            n_alloc.add(m.alloc_bytes), n_blocks.add(m.alloc_blocks), n_heap.add(m.heap_bytes);
                        },
                        [&] { p_heap.add(peer_child_memory(children).heap_bytes); }});
    if (p_heap.median() <= 0 || n_heap.median() <= 0) {
        // A sanitizer's allocator keeps the heap's own figures at zero.
        std::printf("memory: nuv %.1f bytes/child (allocator figures, %.1f blocks)  prometheus-cpp: no heap "
                    "figures in this build\n",
                    n_alloc.median(), n_blocks.median());
        return;
    }
    // Sets prometheus-cpp's heap bytes against nuv's allocator figures, and the 3x target refers
    // to this ratio. The ratio of heap to heap is printed beside it.
    double ratio = p_heap.median() / n_alloc.median();
    std::printf("memory: nuv %.1f bytes/child (allocator figures, %.1f blocks; heap %.1f)  prometheus-cpp %.1f "
                "bytes/child (heap)  vs-peer %.1fx (heap to heap %.1fx)  [nuv %s  peer %s]%s\n",
                n_alloc.median(), n_blocks.median(), n_heap.median(), p_heap.median(), ratio,
                p_heap.median() / n_heap.median(), spread(n_alloc, 1).c_str(), spread(p_heap, 1).c_str(),
                ratio >= 3 ? "" : "  MISS:3x");
    std::fflush(stdout);
}

// Returns false for anything it does not accept, upon which main prints the usage. An option whose
// value is missing fails the test on i + 1 and ends in the last branch like an unknown one.
bool parse_args(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick") {
            opt.quick = true;
        } else if (a == "--reps" && i + 1 < argc) {
            char *end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            // A remainder after the number, as in "7x", is refused. An empty argument parses as 0
            // and fails the lower limit.
            if (*end || v < 1 || v > 1000)
                return false;
            opt.reps = static_cast<int>(v);
        } else if (a == "--config" && i + 1 < argc) {
            options::config c{};
            char layout[8] = "";
            // "100/9/lin" means 100 histograms of 9 bounds. The 7 in the format leaves room for
            // the null byte in layout[8], so the two sizes must change together.
            if (std::sscanf(argv[++i], "%d/%d/%7s", &c.n, &c.b, layout) != 3 || c.n < 1 || c.b < 1)
                return false;
            for (c.layout = layout_lin; c.layout <= layout_spread; c.layout++)
                if (!std::strcmp(layout, layout_name(c.layout)))
                    break;
            // The loop leaves c.layout one past layout_spread when no name matched. At 100
            // exponential bounds the last one is about 2.7e16, and ten times that, the upper limit
            // of the value stream's draw, still fits into 64 bits.
            if (c.layout > layout_spread || (c.layout != layout_lin && c.b > 100))
                return false;
            opt.configs.push_back(c);
        } else if (a == "--only" && i + 1 < argc) {
            // Commas at both ends let a name match as a whole item: "loop" does not select
            // "loops". An unknown name beside a known one is ignored, and a list without any known
            // name is refused. A second --only replaces the first.
            std::string list = std::string(",") + argv[++i] + ",";
            auto has = [&](const char *s) { return list.find(std::string(",") + s + ",") != std::string::npos; };
            opt.observe = has("observe"), opt.native = has("native"), opt.text = has("text"), opt.scrape = has("scrape"),
            opt.memory = has("memory"), opt.process = has("process"), opt.loops = has("loops"),
            opt.labels = has("labels"), opt.stall = has("stall"), opt.threads = has("threads"), opt.cpp = has("cpp");
            opt.remote_write = has("remote_write"), opt.protobuf = has("protobuf");
            if (!opt.observe && !opt.native && !opt.text && !opt.scrape && !opt.memory && !opt.process && !opt.loops && !opt.labels &&
                !opt.stall && !opt.threads && !opt.cpp && !opt.remote_write && !opt.protobuf)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Help is recognised only as the sole argument; "--quick --help" goes to parse_args, which
    // refuses it with exit code 2.
    if (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help"))) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (!parse_args(argc, argv)) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    int reps = opt.reps ? opt.reps : opt.quick ? 3 : 7;
    std::printf("nuv_stats_compare: %ld cores online, %d repetitions per figure (median, [min-max])%s\n",
                sysconf(_SC_NPROCESSORS_ONLN), reps, opt.quick ? ", quick" : "");
#ifndef __OPTIMIZE__
    std::printf("nuv_stats_compare: built without optimisation; the figures say little\n");
#endif
    std::fflush(stdout);
    // Collects the results with a bitwise or, so a failure in one section is kept while the
    // remaining ones still run. The observe, text and memory sections return nothing and cannot
    // change it.
    int rc = 0;
    if (opt.observe)
        observe_section(reps);
    if (opt.native)
        rc |= native_section(opt.quick, reps);
    if (opt.text)
        text_section(reps);
    if (opt.scrape)
        rc |= scrape_section(reps);
    if (opt.memory)
        memory_section(reps);
    if (opt.process)
        rc |= process_section(reps, opt.quick);
    if (opt.loops)
        rc |= compare_loops_section(opt.quick, opt.reps ? opt.reps : opt.quick ? 1 : 3);
    if (opt.labels)
        rc |= compare_labels(opt.quick, reps);
    if (opt.stall)
        rc |= loop_stall_section(opt.quick, reps);
    if (opt.threads)
        rc |= compare_threads_section(opt.quick, reps);
    if (opt.cpp)
        rc |= cpp_section(opt.quick, reps);
    if (opt.remote_write)
        rc |= remote_write_section(opt.quick, reps);
    if (opt.protobuf)
        rc |= protobuf_section(opt.quick, reps);
    // Comes after the last section, since the sections above still use the library.
    nuv_terminate();
    return rc;
}
