// The C++ interface beside the C one, a section of nuv_stats_compare, for
// the kinds the observe and labels sections leave out: an observation of a
// plain native histogram (factor 1.1, at most 160 buckets) through the
// header's inline path and through nuv_stats::native_histogram::observe; an
// increment with an exemplar of a plain counter and of a family's child by
// label values (nuv_stats_addv_exemplar against counter::add and
// counter_family<1>::add with an exemplar); and an increment of a held child
// and of a plain counter in a thread registry, on the plain thread that owns
// it (nuv_stats_addv against counter::add). Each pair runs interleaved in
// one process; ns per operation, the minimum of the repetitions (the
// medians beside it). Every contender's total is checked afterwards, so a
// handle that did nothing cannot pass for a fast one.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nuv_stats.h>
#include <nuv_stats.hpp>

#include "compare_figures.h"

namespace {

namespace ns = nuv_stats;

constexpr size_t VALUES = 4096; // in the near caches, too long a cycle for the predictor

std::vector<double> value_table()
{
    nuv_rand_state rs;
    nuv_srandom(&rs, 3131);
    std::vector<double> v(VALUES);
    for (double &x : v) // 10^-3 .. 10^1, about 106 native buckets
        x = std::pow(10.0, static_cast<double>(nuv_rand_range(&rs, 0, 4000000)) / 1e6 - 3.0);
    return v;
}

// Calls op(k) for k = 0, 1, ..., each doing per_call operations, for at
// least slice_ns; ns per operation, *done receiving the number of them. Out
// of line, so that every contender's loop is compiled alike, outside the
// exception regions of its caller (which cost an operation of the C++
// interface a register move more in one build than its C twin beside it).
template <typename F> __attribute__((noinline)) double timed(uint64_t slice_ns, uint64_t per_call, uint64_t *done, F op)
{
    constexpr uint64_t batch = 4096;
    uint64_t calls = 0, t0 = compare_now_ns(), t;
    for (;;) {
        for (uint64_t k = 0; k < batch; k++)
            op(calls + k);
        calls += batch;
        t = compare_now_ns();
        if (t - t0 >= slice_ns)
            break;
    }
    *done += calls * per_call;
    return static_cast<double>(t - t0) / static_cast<double>(calls * per_call);
}

struct pair_result {
    figures c, cpp;
    uint64_t c_done = 0, cpp_done = 0; // operations each side ran
    bool exact = true;
};

// C and C++ contenders in turns, the first of each repetition alternating.
template <typename C, typename Cpp>
pair_result run_pair(int reps, uint64_t slice_ns, uint64_t per_call, C c_op, Cpp cpp_op)
{
    pair_result r;
    for (int rep = 0; rep < reps; rep++) {
        auto run_c = [&] { r.c.xs.push_back(timed(slice_ns, per_call, &r.c_done, c_op)); };
        auto run_cpp = [&] { r.cpp.xs.push_back(timed(slice_ns, per_call, &r.cpp_done, cpp_op)); };
        if (rep % 2) {
            run_cpp();
            run_c();
        } else {
            run_c();
            run_cpp();
        }
    }
    return r;
}

struct line_state {
    double lo = 1e9, hi = 0;
    int inexact = 0;
};

void print(line_state &st, const char *what, const pair_result &r)
{
    const double c = r.c.lo(), cpp = r.cpp.lo();
    st.lo = std::min(st.lo, cpp / c);
    st.hi = std::max(st.hi, cpp / c);
    st.inexact += !r.exact;
    std::printf("cpp: %s  c %.2f ns  cpp %.2f ns  cpp-vs-c %.2fx  [medians %.2f %.2f]%s\n", what, c, cpp, cpp / c,
                r.c.median(), r.cpp.median(), r.exact ? "" : "  WRONG TOTALS");
    std::fflush(stdout);
}

// The sum of the _count lines of the registry's text whose names begin with prefix.
uint64_t text_counts(ns::registry_ref reg, const std::string &prefix)
{
    bufqueue q;
    bufqueue_init(&q);
    reg.serialize(&q);
    std::string text;
    const char *chunk;
    uint32_t len;
    while ((len = bufqueue_peek(&q, &chunk)) > 0) {
        text.append(chunk, len);
        bufqueue_drain(&q, len);
    }
    bufqueue_clear(&q);
    uint64_t total = 0;
    for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; at++) {
        size_t end = text.find('\n', at + 1), sp = text.rfind(' ', end);
        if (text.compare(sp - 6, 6, "_count") == 0)
            total += std::strtoull(text.c_str() + sp + 1, nullptr, 10);
    }
    return total;
}

pair_result native_observe(int reps, uint64_t slice_ns, int32_t n)
{
    const std::vector<double> values = value_table();
    ns::registry reg;
    const nuv_stats_native_opts o = NUV_STATS_NATIVE_OPTS_INIT;
    std::vector<nuv_metric *> c_hists;
    std::vector<ns::native_histogram> cpp_hists;
    char name[64];
    // Each side's histograms one after the other, each window grown to the
    // stream's range before any timing.
    for (int32_t i = 0; i < n; i++) {
        nuv_snprintf(name, sizeof name, "c_native_%d", i);
        c_hists.push_back(nuv_stats_new_native_hist_v(reg.get(), name, "h", &o, nullptr));
        nuv_stats_observev(c_hists.back(), nullptr, 0.001);
        nuv_stats_observev(c_hists.back(), nullptr, 10.0);
    }
    for (int32_t i = 0; i < n; i++) {
        nuv_snprintf(name, sizeof name, "cpp_native_%d", i);
        cpp_hists.emplace_back(reg, name, "h");
        cpp_hists.back().observe(0.001);
        cpp_hists.back().observe(10.0);
    }
    // One round per call: a value into each histogram, a different one into
    // each (spread over the buckets, so no two land alike in a row).
    const size_t mask = VALUES - 1, hn = static_cast<size_t>(n);
    nuv_metric *const *ch = c_hists.data();
    const ns::native_histogram *cpph = cpp_hists.data();
    const double *v = values.data();
    pair_result r = run_pair(
        reps, slice_ns, hn,
        [=](uint64_t k) {
            for (size_t i = 0; i < hn; i++)
                nuv_stats_observev(ch[i], nullptr, v[(k * 7 + i) & mask]);
        },
        [=](uint64_t k) {
            for (size_t i = 0; i < hn; i++)
                cpph[i].observe(v[(k * 7 + i) & mask]);
        });
    r.exact = text_counts(reg, "c_native_") == r.c_done + 2 * hn && text_counts(reg, "cpp_native_") == r.cpp_done + 2 * hn;
    for (nuv_metric *h : c_hists)
        nuv_stats_free_metric(h);
    return r;
}

pair_result exemplar_plain(int reps, uint64_t slice_ns)
{
    ns::registry reg;
    nuv_metric *c = nuv_stats_new_counter_v(reg.get(), "c_requests", "h", nullptr);
    ns::counter cpp(reg, "cpp_requests", "h");
    const char *names[] = {"trace_id", nullptr}, *values[] = {"4bf92f3577b34da6", nullptr};
    const nuv_stats_exemplar c_ex = {names, values, 1700000000};
    const ns::exemplar<1> cpp_ex({"trace_id"}, {"4bf92f3577b34da6"}, 1700000000);
    pair_result r = run_pair(
        reps, slice_ns, 1, [&](uint64_t) { nuv_stats_addv_exemplar(c, nullptr, 1, &c_ex); },
        [&](uint64_t) { cpp.add(1, cpp_ex); });
    r.exact = nuv_stats_getv(c, nullptr) == static_cast<double>(r.c_done) &&
              cpp.value() == static_cast<double>(r.cpp_done);
    nuv_stats_free_metric(c);
    return r;
}

pair_result exemplar_by_values(int reps, uint64_t slice_ns)
{
    ns::registry reg;
    const char *label[] = {"route", nullptr}, *api[] = {"/api/items", nullptr};
    nuv_metric *c = nuv_stats_new_counter_v(reg.get(), "c_requests", "h", label);
    ns::counter_family<1> cpp(reg, "cpp_requests", "h", {"route"});
    const std::string route = "/api/items";
    const char *names[] = {"trace_id", nullptr}, *values[] = {"4bf92f3577b34da6", nullptr};
    const nuv_stats_exemplar c_ex = {names, values, 1700000000};
    const ns::exemplar<1> cpp_ex({"trace_id"}, {"4bf92f3577b34da6"}, 1700000000);
    pair_result r = run_pair(
        reps, slice_ns, 1, [&](uint64_t) { nuv_stats_addv_exemplar(c, api, 1, &c_ex); },
        [&](uint64_t) { cpp.add(route, 1, cpp_ex); });
    r.exact = nuv_stats_getv(c, api) == static_cast<double>(r.c_done) &&
              cpp.value(route) == static_cast<double>(r.cpp_done);
    nuv_stats_free_metric(c);
    return r;
}

// On a plain thread of its own, which makes and owns the registry.
pair_result thread_registry_add(int reps, uint64_t slice_ns, bool held)
{
    pair_result r;
    std::thread t([&] {
        ns::thread_registry reg;
        const char *label[] = {"code", nullptr}, *ok[] = {"200", nullptr};
        nuv_metric *c_family = nuv_stats_new_counter_v(reg.get(), "c_requests", "h", label);
        ns::counter_family<1> cpp_family(reg, "cpp_requests", "h", {"code"});
        nuv_metric *c = held ? NUV_CHILD_METRIC(nuv_stats_get_with_lvs(c_family, ok))
                             : nuv_stats_new_counter_v(reg.get(), "c_plain", "h", nullptr);
        ns::counter cpp = held ? cpp_family.child("200") : ns::counter(reg, "cpp_plain", "h");
        const ns::counter &h = cpp;
        r = run_pair(
            reps, slice_ns, 1, [c](uint64_t) { nuv_stats_addv(c, nullptr, 1); }, [&h](uint64_t) { h.add(); });
        r.exact = nuv_stats_getv(c, nullptr) == static_cast<double>(r.c_done) &&
                  cpp.value() == static_cast<double>(r.cpp_done);
        nuv_stats_free_metric(c);
        if (held)
            nuv_stats_free_metric(c_family);
    });
    t.join();
    return r;
}

} // namespace

int cpp_section(bool quick, int reps)
{
    const uint64_t slice_ns = quick ? 5000000 : 200000000;
    std::printf("# cpp: the C++ interface beside the C one; ns per operation, minimum [median] of %d interleaved\n"
                "# repetitions of %llu ms: native observe (N plain native histograms, factor 1.1, inline path),\n"
                "# exemplar add (a plain counter; a family's child by one label value), thread-registry add\n"
                "# (a held child and a plain counter of a thread registry, on its own plain thread)\n",
                reps, static_cast<unsigned long long>(slice_ns / 1000000));
    line_state st;
    print(st, "native observe N=1", native_observe(reps, slice_ns, 1));
    print(st, "native observe N=100", native_observe(reps, slice_ns, 100));
    print(st, "exemplar add plain", exemplar_plain(reps, slice_ns));
    print(st, "exemplar add by values", exemplar_by_values(reps, slice_ns));
    print(st, "thread-registry add held", thread_registry_add(reps, slice_ns, true));
    print(st, "thread-registry add plain", thread_registry_add(reps, slice_ns, false));
    std::printf("cpp targets: the C++ interface at %.2fx-%.2fx the cost of the C one over 6 operations%s%s\n", st.lo,
                st.hi, st.hi <= 1.25 ? " (within noise: at most 1.25x)" : "  MISS:1.25x",
                st.inexact ? "  WRONG TOTALS" : "");
    std::fflush(stdout);
    return st.inexact ? 1 : 0;
}
