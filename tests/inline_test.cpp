// The public header's inline paths: a host's calls of nuv_stats_observev,
// nuv_stats_addv and nuv_stats_setv update plain metrics and held children in
// place and leave everything else to the exported functions, with the same
// results and the same misuse messages; the record head they read is the
// library's own.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "inline_exported.h"
#include "test_support.h"

#if !defined(nuv_stats_observev) || !defined(nuv_stats_addv) || !defined(nuv_stats_setv)
#error "a host's source gets the inline paths by default"
#endif

namespace {

using op_fn = void (*)(nuv_metric *, const char *const *, double);

// The three operations through one of the two paths.
struct ops {
    // Printed beside a failed death case, so the report tells which of the two paths went wrong.
    const char *path;
    // One shared signature lets a test take either table and run the same calls through it.
    op_fn observev, addv, setv;
};

// Each call is wrapped in a lambda because the inline code is used only where a call is written
// out. Storing the bare name nuv_stats_observev here would give the exported function's address,
// and both tables would then test the same path.
const ops inline_ops = {
    "inline",
    [](nuv_metric *m, const char *const *lvs, double v) { nuv_stats_observev(m, lvs, v); },
    [](nuv_metric *m, const char *const *lvs, double v) { nuv_stats_addv(m, lvs, v); },
    [](nuv_metric *m, const char *const *lvs, double v) { nuv_stats_setv(m, lvs, v); },
};
// These wrappers are compiled with NUV_STATS_NO_INLINE, so their bodies reach the exported
// functions although this source has the inline paths on.
const ops exported_ops = {"exported", exported_observev, exported_addv, exported_setv};

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Bounds 1, 2, ..., n, so bucket i holds the values above i and up to i + 1, and expected buckets
// can be worked out by hand. Callers pass data() of the temporary, which lives until the end of
// the creating call's full expression.
std::vector<double> one_to(int n)
{
    std::vector<double> b;
    for (int i = 1; i <= n; i++)
        b.push_back(i);
    return b;
}

// Gives each test a fresh registry and a list of the metrics to free. Handles from
// nuv_stats_get_with_lvs are not on that list; the tests free those themselves.
class InlineTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        nuv_stats_registry_init(&reg);
    }
    // Metrics are freed while their registry still exists, and the base fixture is torn down last,
    // in the reverse order of SetUp.
    void TearDown() override
    {
        for (nuv_metric *m : owned)
            nuv_stats_free_metric(m);
        nuv_stats_registry_fini(&reg);
        NuvTest::TearDown();
    }
    // Returns its argument so that it can wrap a creating call. A metric passed here must not also
    // be freed by the test unless it leaves the list, as scenario does by clearing it.
    nuv_metric *keep(nuv_metric *m)
    {
        owned.push_back(m);
        return m;
    }
    nuv_metric *hist(const char *name, int n) { return keep(nuv_stats_new_hist_v(&reg, name, "h", one_to(n).data(), n, nullptr)); }

    // Every kind of target and value through one path; the registry's text
    // is the whole observable state.
    std::string scenario(const ops &o)
    {
        static const char *const k[] = {"k", nullptr};
        static const char *const a[] = {"a", nullptr}, *const b[] = {"b", nullptr};
        static const char *const none[] = {nullptr};
        nuv_metric *c = keep(nuv_stats_new_counter_v(&reg, "c", "counter", nullptr));
        // The counter goes 1, 3.5, 3.5, then is set to 10 twice and ends at 11 after the empty
        // vector. Adding zero and setting the present value are both allowed, since neither lowers
        // it.
        o.addv(c, nullptr, 1);
        o.addv(c, nullptr, 2.5);
        o.addv(c, nullptr, 0);
        o.setv(c, nullptr, 10);
        o.setv(c, nullptr, 10);
        o.addv(c, none, 1); // an empty vector goes to the exported function
        nuv_metric *g = keep(nuv_stats_new_gauge_v(&reg, "g", "gauge", nullptr));
        // The gauge goes 5, 3, 0, 0.25 and ends as NaN, which the text shows as "g NaN". Zero is
        // the lowest value a gauge may reach.
        o.setv(g, nullptr, 5);
        o.addv(g, nullptr, -2);
        o.addv(g, nullptr, -3); // down to exactly zero
        o.setv(g, nullptr, 0.25);
        o.addv(g, nullptr, nan); // a NaN passes every check
        nuv_metric *cf = keep(nuv_stats_new_counter_v(&reg, "cf", "counter family", k));
        o.addv(cf, a, 2);
        // A held child is updated with null label values, like a plain metric, because its labels
        // were settled by this lookup.
        nuv_metric_l *held = nuv_stats_get_with_lvs(cf, b);
        o.addv(NUV_CHILD_METRIC(held), nullptr, 3);
        o.setv(NUV_CHILD_METRIC(held), nullptr, 4);
        // Freeing the handle does not drop the child from its family: the text written later still
        // has cf_total{k="b"} 4.
        nuv_stats_free_metric(NUV_CHILD_METRIC(held));
        nuv_metric *gf = keep(nuv_stats_new_gauge_v(&reg, "gf", "gauge family", k));
        nuv_metric_l *gheld = nuv_stats_get_with_lvs(gf, a);
        o.setv(NUV_CHILD_METRIC(gheld), nullptr, 7);
        o.addv(NUV_CHILD_METRIC(gheld), nullptr, -1.5);
        nuv_stats_free_metric(NUV_CHILD_METRIC(gheld));
        o.setv(gf, b, 1);
        // Values below, on, between and above the bounds, with both infinities. These 15 and the
        // extra 2 below make h100_count 16. For h9 the bucket le="9.0" reads 8: six values up to
        // 1.5, then 9 and the extra 2.
        const double values[] = {-inf, -1, 0, 0.5, 1, 1.5, 9, 9.5, 28.5, 29, 29.5, 30, 31, 100, inf};
        for (int n : {1, 9, 29, 30, 31, 100}) {
            char name[16];
            std::snprintf(name, sizeof name, "h%d", n);
            nuv_metric *h = hist(name, n);
            for (double v : values)
                o.observev(h, nullptr, v);
            o.observev(h, none, 2);
        }
        nuv_metric *hn = hist("h_nan", 3);
        o.observev(hn, nullptr, nan); // bucket 0, and a NaN sum
        nuv_metric *hf = keep(nuv_stats_new_hist_v(&reg, "hf", "h", one_to(3).data(), 3, k));
        o.observev(hf, a, 2.5);
        // A null metric must be accepted by all three operations on both paths; a crash or an
        // abort here would end the whole test run.
        o.observev(nullptr, nullptr, 1);
        o.addv(nullptr, nullptr, 1);
        o.setv(nullptr, nullptr, 1);
        bufqueue q;
        bufqueue_init(&q);
        nuv_stats_serialize_all(&reg, &q);
        std::string text = bufqueue_string(&q);
        bufqueue_clear(&q);
        // The second run creates the same names in the same registry, so the first run's metrics
        // have to be gone by then. Clearing the list keeps TearDown from freeing them again.
        for (nuv_metric *m : owned)
            nuv_stats_free_metric(m);
        owned.clear();
        return text;
    }

    nuv_stats_registry reg;
    std::vector<nuv_metric *> owned;
};

TEST_F(InlineTest, BothPathsLeaveTheSameState)
{
    // The runs follow one another in one registry, so this comparison also depends on scenario
    // cleaning up after itself.
    std::string via_inline = scenario(inline_ops), via_exported = scenario(exported_ops);
    EXPECT_EQ(via_inline, via_exported);
    // The runs did something: the lines both wrote, read from the text.
    for (const char *line : {"c_total 11\n", "g NaN\n", "cf_total{k=\"a\"} 2\n", "cf_total{k=\"b\"} 4\n",
                             "gf{k=\"a\"} 5.5\n", "gf{k=\"b\"} 1\n", "h1_bucket{le=\"1.0\"} 5\n",
                             "h9_bucket{le=\"9.0\"} 8\n", "h30_bucket{le=\"30.0\"} 13\n", "h100_count 16\n",
                             "h_nan_bucket{le=\"1.0\"} 1\n", "h_nan_sum NaN\n", "hf_bucket{le=\"3.0\",k=\"a\"} 1\n"})
        EXPECT_NE(via_inline.find(line), std::string::npos) << line << "\n" << via_inline;
}

// The inline path reads the counters of the bucket the library's search
// would pick, at every bound and between, for both searches.
TEST_F(InlineTest, HistogramBucketsMatchTheExportedSearch)
{
    for (int n : {1, 2, 9, 29, 30, 31, 64, 100}) {
        char an[16], bn[16];
        std::snprintf(an, sizeof an, "a%d", n);
        std::snprintf(bn, sizeof bn, "b%d", n);
        nuv_metric *a = hist(an, n), *b = hist(bn, n);
        // Steps of one half from -1 to n + 2, which doubles hold exactly. Both histograms take the
        // same values in the same order, so their sums can be compared for equality.
        for (int x = -2; x <= 2 * n + 4; x++) {
            double v = x / 2.0;
            nuv_stats_observev(a, nullptr, v);
            exported_observev(b, nullptr, v);
        }
        // One counter more than there are bounds; the last is for values above n.
        std::vector<uint64_t> ca(size_t(n) + 1), cb(size_t(n) + 1);
        double sa = nuv_stats_hist_getv(a, ca.data(), n + 1, nullptr);
        double sb = nuv_stats_hist_getv(b, cb.data(), n + 1, nullptr);
        EXPECT_EQ(ca, cb) << n;
        EXPECT_EQ(sa, sb) << n;
        // The counts read here are per bucket, not cumulative as in the text output, and a value
        // equal to a bound belongs to that bound's bucket.
        EXPECT_EQ(ca[0], 5u) << n;         // -1, -0.5, 0, 0.5 and 1
        EXPECT_EQ(ca[size_t(n)], 4u) << n; // n + 0.5 up to n + 2
    }
}

// What the inline path relies on, read from live records: the head's fields
// are the record's, a plain histogram's counters follow the head and its
// bounds (with +Inf) the counters, and the flags tell the kinds apart.
TEST_F(InlineTest, TheRecordHeadIsTheLibrarys)
{
    for (int n : {1, 29, 30, 100}) {
        char name[16];
        std::snprintf(name, sizeof name, "h%d", n);
        nuv_metric *h = hist(name, n);
        auto *head = reinterpret_cast<nuv_metric_head *>(h);
        uint64_t *counts = nullptr;
        int32_t ncounts = 0;
        // Returns the address of the live sum and fills in that of the counters, so the checks
        // below compare places in memory and not just equal values.
        double *sum = nuv_stats_hist_get_refv(h, &counts, &ncounts, nullptr);
        EXPECT_EQ(sum, &head->value);
        EXPECT_EQ(counts, reinterpret_cast<uint64_t *>(head + 1));
        EXPECT_EQ(head->nbounds, uint32_t(n));
        EXPECT_EQ(ncounts, n + 1);
        // With the next check, a plain histogram carries exactly one search flag, chosen by its
        // number of bounds: below the limit it is scanned, from the limit on it is bisected.
        EXPECT_EQ(bool(head->flags & NUV_METRIC_HEAD_SCAN), n < NUV_METRIC_HEAD_SCAN_BOUNDS) << n;
        EXPECT_EQ(bool(head->flags & NUV_METRIC_HEAD_BISECT), n >= NUV_METRIC_HEAD_SCAN_BOUNDS) << n;
        // The bounds start right after the n + 1 counters, so moving or resizing either array in
        // the library must be matched in the public header.
        const double *bounds = reinterpret_cast<const double *>(counts + n + 1);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(bounds[i], i + 1.0);
        EXPECT_EQ(bounds[n], inf);
    }
    static const char *const k[] = {"k", nullptr}, *const a[] = {"a", nullptr};
    // Keeps only the type and the labeled bit, so other flags cannot upset the comparisons below.
    const uint32_t kind = NUV_METRIC_HEAD_TYPE_MASK | NUV_METRIC_HEAD_LABELED;
    nuv_metric *c = keep(nuv_stats_new_counter_v(&reg, "c", "c", nullptr));
    nuv_metric *g = keep(nuv_stats_new_gauge_v(&reg, "g", "g", nullptr));
    nuv_metric *f = keep(nuv_stats_new_counter_v(&reg, "f", "f", k));
    nuv_metric_l *child = nuv_stats_get_with_lvs(f, a);
    nuv_metric *hf = keep(nuv_stats_new_hist_v(&reg, "hf", "h", one_to(3).data(), 3, k));
    // Takes void * so that metrics and child handles can both be looked at as a head.
    auto head = [](void *m) { return reinterpret_cast<nuv_metric_head *>(m); };
    EXPECT_EQ(head(c)->flags & kind, NUV_METRIC_HEAD_COUNTER);
    EXPECT_EQ(head(g)->flags & kind, NUV_METRIC_HEAD_GAUGE);
    // A counter's child has the flags of a plain counter, without the labeled bit its family
    // carries. That is what lets the inline path treat the two alike.
    EXPECT_EQ(head(child)->flags & kind, NUV_METRIC_HEAD_COUNTER);
    EXPECT_EQ(head(f)->flags & kind, NUV_METRIC_HEAD_COUNTER | NUV_METRIC_HEAD_LABELED);
    nuv_metric_l *hchild = nuv_stats_get_with_lvs(hf, a);
    // The search flags belong to plain histograms alone: neither a histogram family nor its child
    // has one, though both are histograms.
    for (void *m : {static_cast<void *>(c), static_cast<void *>(g), static_cast<void *>(f), static_cast<void *>(child),
                    static_cast<void *>(hf), static_cast<void *>(hchild)})
        EXPECT_FALSE(head(m)->flags & (NUV_METRIC_HEAD_SCAN | NUV_METRIC_HEAD_BISECT));
    nuv_stats_free_metric(NUV_CHILD_METRIC(hchild));
    // Written by the exported function and read through the head, which shows that both work on
    // the same stored value. The child is freed only after its last read.
    exported_setv(NUV_CHILD_METRIC(child), nullptr, 6);
    EXPECT_EQ(head(child)->value, 6.0);
    exported_addv(g, nullptr, 2.5);
    EXPECT_EQ(head(g)->value, 2.5);
    nuv_stats_free_metric(NUV_CHILD_METRIC(child));
}

// The exported functions stay: a host may take their address.
TEST_F(InlineTest, TheExportedFunctionsStayAddressable)
{
    // A function-like macro expands only when its name is followed by an opening parenthesis, so
    // the bare names here mean the functions. The parenthesized name in the call further down
    // avoids the macro in the same way.
    op_fn observev = nuv_stats_observev, addv = nuv_stats_addv, setv = nuv_stats_setv;
    nuv_metric *c = keep(nuv_stats_new_counter_v(&reg, "c", "c", nullptr));
    nuv_metric *h = hist("h", 2);
    addv(c, nullptr, 2);
    setv(c, nullptr, 5);
    (nuv_stats_addv)(c, nullptr, 1);
    observev(h, nullptr, 1.5);
    // The counter was raised to 2, set to 5 and raised by 1.
    EXPECT_EQ(nuv_stats_getv(c, nullptr), 6.0);
    uint64_t counts[3];
    EXPECT_EQ(nuv_stats_hist_getv(h, counts, 3, nullptr), 1.5);
    EXPECT_EQ(counts[1], 1u);
}

// Arguments that hold commas outside parentheses (braced temporaries,
// template argument lists) reach the operations whole, as they would reach
// the exported functions.
TEST_F(InlineTest, ArgumentsHoldingCommasCompile)
{
    static const char *const k[] = {"k", nullptr}, *const a[] = {"a", nullptr};
    nuv_metric *c = keep(nuv_stats_new_counter_v(&reg, "c", "c", nullptr));
    nuv_metric *g = keep(nuv_stats_new_gauge_v(&reg, "g", "g", nullptr));
    nuv_metric *f = keep(nuv_stats_new_counter_v(&reg, "f", "f", k));
    nuv_metric *h = hist("h", 3);
    // The preprocessor splits arguments at commas that only braces or angle brackets enclose, so
    // it sees five pieces here instead of three. A macro with exactly three parameters would not
    // compile. The temporary array lasts until the call is over.
    nuv_stats_addv(f, std::array<const char *, 2>{"a", nullptr}.data(), 2);
    nuv_stats_addv(f, std::initializer_list<const char *>{"a", nullptr}.begin(), 1);
    nuv_stats_setv(std::array<nuv_metric *, 2>{g, c}[0], nullptr, 4);
    // Index 1 picks the counter and the one-element array yields a null label vector, so this is a
    // plain add of 3 to c.
    nuv_stats_addv(std::array<nuv_metric *, 2>{g, c}[1], std::array<const char *const *, 1>{nullptr}[0], 3);
    nuv_stats_observev(std::array<nuv_metric *, 2>{h, c}[0], nullptr, 2.5);
    EXPECT_EQ(nuv_stats_getv(f, a), 3.0);
    EXPECT_EQ(nuv_stats_getv(g, nullptr), 4.0);
    EXPECT_EQ(nuv_stats_getv(c, nullptr), 3.0);
    uint64_t counts[4];
    EXPECT_EQ(nuv_stats_hist_getv(h, counts, 4, nullptr), 2.5);
    // 2.5 lies above the bound 2 and not above 3, hence the third bucket.
    EXPECT_EQ(counts[2], 1u);
}

using InlineDeathTest = InlineTest;

// Misuse through the inline path ends the process in the exported function,
// with the message the exported path gives.
TEST_F(InlineDeathTest, MisuseGoesToTheExportedFunction)
{
    static const char *const x[] = {"x", nullptr};
    struct Case {
        const char *what;
        // Takes the table as a parameter so that one case can be run through both paths.
        std::function<void(const ops &)> run;
        // Matched against what the dying process writes to stderr; the name of the operation is
        // enough to show which function reported the misuse.
        const char *message;
    };
    nuv_metric *c = keep(nuv_stats_new_counter_v(&reg, "c", "c", nullptr));
    nuv_metric *g = keep(nuv_stats_new_gauge_v(&reg, "g", "g", nullptr));
    nuv_metric *h = hist("h", 3), *hb = hist("hb", 40);
    static const char *const k[] = {"k", nullptr};
    nuv_metric *f = keep(nuv_stats_new_counter_v(&reg, "f", "f", k));
    nuv_metric *hf = keep(nuv_stats_new_hist_v(&reg, "hf", "h", one_to(3).data(), 3, k));
    // Starting values that the cases depend on: setting the counter to 4 is a decrease only
    // because it holds 5, and adding -1.5 takes the gauge to -0.5 only because it holds 1.
    nuv_stats_setv(c, nullptr, 5);
    nuv_stats_setv(g, nullptr, 1);
    const Case cases[] = {
        {"counter down by add", [&](const ops &o) { o.addv(c, nullptr, -1); }, "nuv_stats_addv"},
        {"counter set lower", [&](const ops &o) { o.setv(c, nullptr, 4); }, "nuv_stats_setv"},
        {"counter set negative", [&](const ops &o) { o.setv(c, nullptr, -1); }, "nuv_stats_setv"},
        {"gauge below zero", [&](const ops &o) { o.addv(g, nullptr, -1.5); }, "nuv_stats_addv"},
        {"gauge set negative", [&](const ops &o) { o.setv(g, nullptr, -0.5); }, "nuv_stats_setv"},
        {"observe a counter", [&](const ops &o) { o.observev(c, nullptr, 1); }, "nuv_stats_observev"},
        {"add to a histogram", [&](const ops &o) { o.addv(h, nullptr, 1); }, "nuv_stats_addv"},
        {"set a histogram", [&](const ops &o) { o.setv(hb, nullptr, 1); }, "nuv_stats_setv"},
        {"label values for a plain histogram", [&](const ops &o) { o.observev(h, x, 1); }, "nuv_stats_observev"},
        {"label values for a plain counter", [&](const ops &o) { o.addv(c, x, 1); }, "nuv_stats_addv"},
        {"no label values for a family", [&](const ops &o) { o.addv(f, nullptr, 1); }, "nuv_stats_addv"},
        {"no label values for a histogram family", [&](const ops &o) { o.observev(hf, nullptr, 1); },
         "nuv_stats_observev"},
    };
    // Twelve cases by two paths. The loop's k is the case and hides the label names of the same
    // name above.
    for (const Case &k : cases)
        for (const ops *o : {&inline_ops, &exported_ops})
            EXPECT_DEATH(k.run(*o), k.message) << k.what << " (" << o->path << ")";
    // EXPECT_DEATH runs its statement in a child process, so the metrics in this process must
    // still hold the values set before the loop.
    EXPECT_EQ(nuv_stats_getv(c, nullptr), 5.0);
    EXPECT_EQ(nuv_stats_getv(g, nullptr), 1.0);
}

} // namespace
