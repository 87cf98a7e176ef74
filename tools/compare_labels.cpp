// Label resolution beside prometheus-cpp, a section of nuv_stats_compare:
// one counter family with two labels and N children, incremented at random
// children. This library by label values (nuv_stats_addv(family, values, 1)),
// by a held child (nuv_stats_addv(child, NULL, 1)), and prometheus-cpp's
// Family::Add(labels).Increment(). Both get the values as a host has them
// at hand: written for the drawn child into the same few bytes every time (a
// value vector over two stack texts; one label map whose two values are
// rewritten in place, which allocates nothing), so what a family costs once
// it outgrows the caches is the family's own memory, not the input's. The
// random child is drawn by the same generator for all. The same family and
// children are incremented through the C++ interface too (cpp: by values as
// two string_views over the same texts, and by held children). Figures are
// ns per increment, the median of interleaved repetitions. Then 16 and
// 100 000 children again in a child process whose heap lies on huge pages,
// which shows how much of the cost at 100 000 is the TLB's (huge_pages_run).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <nuv_stats.h>
#include <nuv_stats.hpp>

#include "compare_figures.h"

namespace {

// Set in the child process that measures on huge pages.
constexpr const char *HUGE_RUN_ENV = "NUV_COMPARE_LABELS_HUGE";

// The two texts of child i, 8 hex digits each, written over route and code
// (i times an odd constant is one-to-one, so every child has its own).
inline void child_texts(uint32_t i, char *route, char *code)
{
    static const char hex[] = "0123456789abcdef";
    uint32_t a = i * 2654435761u, b = i ^ 0x5bd1e995u;
    for (int k = 7; k >= 0; k--) {
        route[k] = hex[a & 15];
        code[k] = hex[b & 15];
        a >>= 4;
        b >>= 4;
    }
}

// A random child per step: a 64-bit LCG, its high half scaled to [0, n).
struct draw {
    uint64_t x;
    uint32_t n;
    uint32_t next()
    {
        x = x * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>(((x >> 32) * n) >> 32);
    }
};

// ns per step of op(i), stepping until slice_ns have gone (the clock is read
// every 256 steps).
template <typename Op> double timed(uint32_t n, uint64_t seed, uint64_t slice_ns, Op op)
{
    draw d{seed, n};
    uint64_t steps = 0, t0 = compare_now_ns(), t;
    do {
        for (int k = 0; k < 256; k++)
            op(d.next());
        steps += 256;
        t = compare_now_ns();
    } while (t - t0 < slice_ns);
    return static_cast<double>(t - t0) / static_cast<double>(steps);
}

struct size_result {
    uint32_t n;
    figures values, held, peer, cpp_values, cpp_held;
};

size_result measure(uint32_t n, int reps, uint64_t slice_ns)
{
    size_result res{n, {}, {}, {}, {}, {}};
    char route[9] = "", code[9] = "";
    const char *const lvs[] = {route, code, nullptr};
    std::map<std::string, std::string> labels = {{"route", "00000000"}, {"code", "00000000"}};
    char *peer_route = labels["route"].data(), *peer_code = labels["code"].data();

    nuv_stats_registry reg;
    nuv_stats_registry_init(&reg);
    static const char *const names[] = {"route", "code", nullptr};
    nuv_metric *fam = nuv_stats_new_counter_v(&reg, "cmp_label_requests", "Requests.", names);
    std::vector<nuv_metric_l *> held(n);
    for (uint32_t i = 0; i < n; i++) {
        child_texts(i, route, code);
        held[i] = nuv_stats_get_with_lvs(fam, lvs);
    }
    // The same family through the C++ interface; the handle gives it back
    // unfreed at the end. Its held children are the C ones, held twice.
    nuv_stats::counter_family<2> cfam(nuv_stats::adopt, fam);
    std::vector<nuv_stats::counter> cpp_held;
    cpp_held.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        child_texts(i, route, code);
        cpp_held.push_back(cfam.child({std::string_view(route, 8), std::string_view(code, 8)}));
    }

    prometheus::Registry preg;
    auto &pfam = prometheus::BuildCounter().Name("cmp_label_requests_total").Help("Requests.").Register(preg);
    for (uint32_t i = 0; i < n; i++) {
        child_texts(i, peer_route, peer_code);
        pfam.Add(labels);
    }

    for (int r = 0; r < reps; r++) {
        const uint64_t seed = 0x9e3779b97f4a7c15u * static_cast<uint64_t>(r + 1);
        // Rotated so that none always runs first or after the same one.
        for (int k = 0; k < 5; k++) {
            switch ((r + k) % 5) {
            case 0:
                res.values.xs.push_back(timed(n, seed, slice_ns, [&](uint32_t i) {
                    child_texts(i, route, code);
                    nuv_stats_addv(fam, lvs, 1);
                }));
                break;
            case 1:
                res.held.xs.push_back(timed(n, seed, slice_ns, [&](uint32_t i) {
                    nuv_stats_addv(NUV_CHILD_METRIC(held[i]), nullptr, 1);
                }));
                break;
            case 2:
                res.peer.xs.push_back(timed(n, seed, slice_ns, [&](uint32_t i) {
                    child_texts(i, peer_route, peer_code);
                    pfam.Add(labels).Increment();
                }));
                break;
            case 3:
                res.cpp_values.xs.push_back(timed(n, seed, slice_ns, [&](uint32_t i) {
                    child_texts(i, route, code);
                    cfam.add({std::string_view(route, 8), std::string_view(code, 8)});
                }));
                break;
            case 4:
                res.cpp_held.xs.push_back(timed(n, seed, slice_ns, [&](uint32_t i) { cpp_held[i].add(); }));
                break;
            }
        }
    }
    // What the kernel granted (it may have none to give): in the first run
    // the slabs of the family's children (from its 16384th on), in the
    // second the whole heap.
    if (n >= 100000)
        if (FILE *f = std::fopen("/proc/self/smaps_rollup", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (!std::strncmp(line, "AnonHugePages:", 14))
                    std::printf("labels: N=%u %s on huge pages: %s", n,
                                std::getenv(HUGE_RUN_ENV) ? "heap" : "children's slabs",
                                line + 14 + std::strspn(line + 14, " "));
            std::fclose(f);
        }
    cpp_held.clear();
    cfam.release();
    for (nuv_metric_l *c : held)
        nuv_stats_free_metric(NUV_CHILD_METRIC(c));
    nuv_stats_free_metric(fam);
    nuv_stats_registry_fini(&reg);
    return res;
}

struct section_args {
    bool quick;
    int reps;
};

int section(nuv_co *, void *arg);
void huge_pages_run(int reps);

} // namespace

// The section runs as a coroutine of an event loop, as a host's updates do:
// the last-access stamp of a resolution reads the loop's cached time then,
// not the system clock. Returns 0, or what nuv_run returned.
int compare_labels(bool quick, int reps)
{
    section_args a{quick, reps};
    int rc = nuv_run(section, &a);
    if (rc)
        std::printf("labels: nuv_run failed: %d\n", rc);
    return rc;
}

namespace {

// One line per size, then the targets.
int section(nuv_co *, void *arg)
{
    const bool quick = static_cast<section_args *>(arg)->quick;
    const int reps = static_cast<section_args *>(arg)->reps;
    // The second run, on huge pages, is this program again with only the
    // sizes that tell the difference (see the end of the section).
    const bool huge_run = std::getenv(HUGE_RUN_ENV) != nullptr;
    const std::vector<uint32_t> sizes = quick      ? std::vector<uint32_t>{16, 1000}
                                        : huge_run ? std::vector<uint32_t>{16, 100000}
                                                   : std::vector<uint32_t>{16, 1000, 10000, 100000, 1000000};
    const uint64_t slice_ns = quick ? 5000000 : 200000000;
    std::printf("# labels: one counter family, 2 labels of 8 bytes, N children, a random child per increment, its\n"
                "# values written in place;\n"
                "# nuv_stats_addv by label values and by a held child, prometheus-cpp Family::Add(labels).Increment(),\n"
                "# and the C++ interface (cpp): counter_family<2>::add({route, code}) and a held counter's add();\n"
                "# ns per increment, on an event loop; %d repetitions of %llu ms each\n",
                reps, static_cast<unsigned long long>(slice_ns / 1000000));
    std::fflush(stdout);
    double at16 = 0, at100k = 0, cpp_lo = 1e9, cpp_hi = 0;
    int ahead = 0, measured = 0;
    for (uint32_t n : sizes) {
        size_result r = measure(n, reps, slice_ns);
        double v = r.values.median(), h = r.held.median(), p = r.peer.median();
        if (n == 16)
            at16 = v;
        if (n == 100000)
            at100k = v;
        measured++;
        ahead += v < p;
        std::printf("labels: N=%u  nuv by values %.1f ns  held %.1f ns  prometheus-cpp %.1f ns  vs-peer %.1fx  "
                    "[values %.1f-%.1f  held %.1f-%.1f  peer %.1f-%.1f]%s\n",
                    n, v, h, p, p / v, r.values.lo(), r.values.hi(), r.held.lo(), r.held.hi(), r.peer.lo(),
                    r.peer.hi(), v < p ? "" : "  MISS:peer");
        double cv = r.cpp_values.median(), ch = r.cpp_held.median();
        cpp_lo = std::min({cpp_lo, cv / v, ch / h});
        cpp_hi = std::max({cpp_hi, cv / v, ch / h});
        std::printf("labels: N=%u  cpp by values %.1f ns  cpp held %.1f ns  cpp-vs-nuv %.2fx by values, %.2fx held  "
                    "[values %.1f-%.1f  held %.1f-%.1f]\n",
                    n, cv, ch, cv / v, ch / h, r.cpp_values.lo(), r.cpp_values.hi(), r.cpp_held.lo(), r.cpp_held.hi());
        std::fflush(stdout);
    }
    if (at16 > 0 && at100k > 0)
        std::printf("labels targets: ahead of prometheus-cpp at %d of %d sizes; by values at 100000 is %.1fx the "
                    "cost at 16%s\n",
                    ahead, measured, at100k / at16, at100k <= 4 * at16 ? "" : "  MISS:4x");
    else
        std::printf("labels targets: ahead of prometheus-cpp at %d of %d sizes\n", ahead, measured);
    std::printf("labels cpp: the C++ interface at %.2fx-%.2fx the cost of the C one over %d sizes\n", cpp_lo, cpp_hi,
                measured);
    std::fflush(stdout);
    if (!quick && !huge_run)
        huge_pages_run(reps);
    return 0;
}

// What the cost at 100 000 children swings with. A resolution there waits
// for two lines of memory one after the other, the index slot and then the
// child (about 50 ns of work each, more than the processor's reorder window
// holds, so one resolution's misses do not overlap the next one's), whose
// latency is an L3 hit's or a DRAM access's as what else runs on the machine
// shares the caches. On 4 KiB pages the children (11 MB) would span more
// pages than the TLB holds, and the child's line would mostly wait for a page
// walk too: a large family's children lie in slabs advised for huge pages
// (the first run prints what the kernel granted them), and the first 16 384
// children and the index stay on the heap's pages. The same sizes again in a
// child process whose whole heap is on transparent huge pages (glibc's malloc
// tunable) show what pages still cost.
void huge_pages_run(int reps)
{
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0)
        return;
    exe[len] = '\0';
    char thp[64] = "";
    if (FILE *f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
        if (!std::fgets(thp, sizeof thp, f))
            thp[0] = '\0';
        std::fclose(f);
    }
    if (!std::strstr(thp, "[always]") && !std::strstr(thp, "[madvise]")) {
        std::printf("labels huge pages: not run (transparent huge pages are off here)\n");
        return;
    }
    char cmd[4200];
    std::snprintf(cmd, sizeof cmd, "%s=1 GLIBC_TUNABLES=glibc.malloc.hugetlb=1 %s --only labels --reps %d", HUGE_RUN_ENV,
                  exe, reps);
    FILE *p = popen(cmd, "r");
    char line[1024];
    while (p && std::fgets(line, sizeof line, p))
        if (!std::strncmp(line, "labels: N=", 10) || !std::strncmp(line, "labels targets:", 15))
            std::printf("labels huge pages: %s", line + 7 + (line[6] == ':'));
    if (p)
        pclose(p);
    std::fflush(stdout);
}

} // namespace
