// Exemplars: the latest per counter and per bucket in OpenMetrics text, none
// in 0.0.4, freed with their records, and misuse refused naming the function.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exposition/exposition.h"
#include "test_support.h"

namespace {

std::string bug_in(const std::string &fn) { return "BUG: exemplars: " + fn + ": line [0-9]+"; }

using ExemplarsTest = RegistryTest;
using ExemplarsDeathTest = ExemplarsTest;

const char *trace[] = {"trace_id", nullptr};

TEST_F(ExemplarsTest, LatestPerCounterAndPerBucketInOpenMetricsOnly)
{
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "reqs", "Requests.", nullptr);
    const char *abc[] = {"abc", nullptr}, *def[] = {"d\"e\\f", nullptr};
    nuv_stats_exemplar e1 = {trace, abc, 1703496000.123};
    nuv_stats_addv_exemplar(c, nullptr, 2, &e1);
    nuv_stats_addv(c, nullptr, 1);
    const char *code[] = {"code", nullptr}, *v200[] = {"200", nullptr};
    nuv_metric *cf = nuv_stats_new_counter_v(&reg_, "errs", "Errors.", code);
    nuv_stats_exemplar e2 = {trace, def, 5};
    nuv_stats_addv_exemplar(cf, v200, 1, &e2);
    const double bounds[] = {0.5, 1};
    nuv_metric *h = nuv_stats_new_hist_v(&reg_, "lat", "Latency.", bounds, 2, nullptr);
    nuv_stats_exemplar e3 = {trace, abc, 10};
    nuv_stats_observev_exemplar(h, nullptr, 0.625, &e3);
    nuv_stats_exemplar e4 = {trace, def, 11};
    nuv_stats_observev_exemplar(h, nullptr, 0.75, &e4); // the same bucket: the latest stays
    nuv_stats_exemplar none = {nullptr, nullptr, 12};
    nuv_stats_observev_exemplar(h, nullptr, 7, &none);
    nuv_stats_native_opts o{};
    o.max_buckets = 10;
    nuv_metric *n = nuv_stats_new_native_hist_v(&reg_, "nat", "Native.", &o, nullptr);
    nuv_stats_observev_exemplar(n, nullptr, 3, &e3);
    EXPECT_EQ(text(), "# HELP reqs Requests.\n# TYPE reqs counter\n"
                      "reqs_total 3 # {trace_id=\"abc\"} 2 1703496000.123\n"
                      "# HELP errs Errors.\n# TYPE errs counter\n"
                      "errs_total{code=\"200\"} 1 # {trace_id=\"d\\\"e\\\\f\"} 1 5\n"
                      "# HELP lat Latency.\n# TYPE lat histogram\n"
                      "lat_bucket{le=\"0.5\"} 0\n"
                      "lat_bucket{le=\"1.0\"} 2 # {trace_id=\"d\\\"e\\\\f\"} 0.75 11\n"
                      "lat_bucket{le=\"+Inf\"} 3 # {} 7 12\n"
                      "lat_sum 8.375\nlat_count 3\n"
                      "# HELP nat Native.\n# TYPE nat histogram\n"
                      "nat_bucket{le=\"+Inf\"} 1 # {trace_id=\"abc\"} 3 10\n"
                      "nat_sum 3\nnat_count 1\n"
                      "# EOF\n");
    EXPECT_EQ(text(TEXT_004), "# HELP reqs_total Requests.\n# TYPE reqs_total counter\nreqs_total 3\n"
                              "# HELP errs_total Errors.\n# TYPE errs_total counter\nerrs_total{code=\"200\"} 1\n"
                              "# HELP lat Latency.\n# TYPE lat histogram\nlat_bucket{le=\"0.5\"} 0\n"
                              "lat_bucket{le=\"1.0\"} 2\nlat_bucket{le=\"+Inf\"} 3\nlat_sum 8.375\nlat_count 3\n"
                              "# HELP nat Native.\n# TYPE nat histogram\nnat_bucket{le=\"+Inf\"} 1\nnat_sum 3\n"
                              "nat_count 1\n");
}

// Bounds that end in +Inf: that bound's bucket is the one le="+Inf" line,
// which shows its exemplar (stored in the +Inf bound's slot), for a plain
// histogram and for a family's children alike.
TEST_F(ExemplarsTest, TheInfBucketOfBoundsEndingInInfShowsItsExemplar)
{
    const double bounds[] = {0.5, INFINITY};
    nuv_metric *h = nuv_stats_new_hist_v(&reg_, "h", "H.", bounds, 2, nullptr);
    const char *k[] = {"k", nullptr}, *a[] = {"a", nullptr}, *abc[] = {"abc", nullptr};
    nuv_metric *f = nuv_stats_new_hist_v(&reg_, "f", "F.", bounds, 2, k);
    const nuv_stats_exemplar e = {trace, abc, 10};
    for (nuv_metric *m : {h, f}) {
        nuv_stats_observev_exemplar(m, m == f ? a : nullptr, 0.25, &e);
        nuv_stats_observev_exemplar(m, m == f ? a : nullptr, 7, &e);
    }
    EXPECT_EQ(text(), "# HELP h H.\n# TYPE h histogram\n"
                      "h_bucket{le=\"0.5\"} 1 # {trace_id=\"abc\"} 0.25 10\n"
                      "h_bucket{le=\"+Inf\"} 2 # {trace_id=\"abc\"} 7 10\n"
                      "h_sum 7.25\nh_count 2\n"
                      "# HELP f F.\n# TYPE f histogram\n"
                      "f_bucket{le=\"0.5\",k=\"a\"} 1 # {trace_id=\"abc\"} 0.25 10\n"
                      "f_bucket{le=\"+Inf\",k=\"a\"} 2 # {trace_id=\"abc\"} 7 10\n"
                      "f_sum{k=\"a\"} 7.25\nf_count{k=\"a\"} 2\n"
                      "# EOF\n");
}

// A child's exemplar goes with the child (collected stale) and a record's
// with the record; the fixture finds any block left behind.
TEST_F(ExemplarsTest, ExemplarsGoWithTheirRecords)
{
    const char *k[] = {"k", nullptr}, *a[] = {"a", nullptr}, *b[] = {"b", nullptr};
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "f", "F.", k);
    const char *long_value[] = {"0123456789012345678901234567890123456789", nullptr};
    nuv_stats_exemplar e = {trace, long_value, 1};
    nuv_stats_addv_exemplar(f, a, 1, &e);
    nuv_stats_addv_exemplar(f, b, 1, &e);
    nuv_stats_set_gc(&reg_, 0);
    text(); // both children released and stale: collected with their exemplars
    EXPECT_EQ(as_family(f)->child_count, 0);
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "c", "C.", nullptr);
    nuv_stats_addv_exemplar(c, nullptr, 1, &e);
    nuv_stats_free_metric(c);
    nuv_metric *h = nuv_stats_new_counter_v(&reg_, "d", "D.", nullptr);
    nuv_stats_addv_exemplar(h, nullptr, 1, &e);
    // The registry ends first: its table goes with it, the record after.
    nuv_stats_registry_fini(&reg_);
    nuv_stats_free_metric(h);
    nuv_stats_free_metric(f);
    nuv_stats_registry_init(&reg_);
}

// The last family of a registry takes the registry's names, and the
// exemplars with them, before its children go: a child's exemplar must not
// be looked up there (the demo's teardown ended on an assertion).
TEST_F(ExemplarsTest, FamilyFreedLastWithAChildsExemplarFreesCleanly)
{
    const char *k[] = {"k", nullptr}, *a[] = {"a", nullptr}, *v[] = {"x", nullptr};
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "only", "Only.", k);
    nuv_stats_exemplar e = {trace, v, 1};
    nuv_stats_addv_exemplar(f, a, 1, &e);
    nuv_stats_free_metric(f);
    EXPECT_EQ(reg_.names, nullptr);
}

TEST_F(ExemplarsDeathTest, MisuseEndsTheProcessNamingTheFunction)
{
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "c", "C.", nullptr);
    nuv_metric *g = nuv_stats_new_gauge_v(&reg_, "g", "G.", nullptr);
    const double bounds[] = {1};
    nuv_metric *h = nuv_stats_new_hist_v(&reg_, "h", "H.", bounds, 1, nullptr);
    const char *v[] = {"x", nullptr}, *two[] = {"x", "y", nullptr}, *bad_name[] = {"1a", nullptr},
               *bad_utf8[] = {"\xff", nullptr}, *twice_names[] = {"trace_id", "trace_id", nullptr},
               *aba[] = {"a", "b", "a", nullptr}, *v123[] = {"1", "2", "3", nullptr};
    std::string s122(121, 'v'), s121(120, 'v');
    const char *v122[] = {s122.c_str(), nullptr}; // "trace_id" and 121 characters are 129, with 120 they are 128
    const char *v121[] = {s121.c_str(), nullptr};
    nuv_stats_exemplar ok = {trace, v, 1}, mismatch = {trace, two, 1}, name = {bad_name, v, 1},
                       utf8 = {trace, bad_utf8, 1}, big = {trace, v122, 1}, at_limit = {trace, v121, 1},
                       nan_time = {trace, v, std::nan("")}, half = {trace, nullptr, 1},
                       twice = {twice_names, two, 1}, later_twice = {aba, v123, 1};
    // Times a protobuf Timestamp cannot be: its range is 0001-01-01 to the end of 9999.
    std::vector<nuv_stats_exemplar> times;
    for (double t : {1e19, 1e300, -1e19, 253402300800.0, -62135596801.0, double(INFINITY), -double(INFINITY)})
        times.push_back({trace, v, t});
    const std::string add = bug_in("nuv_stats_addv_exemplar"), obs = bug_in("nuv_stats_observev_exemplar");
    EXPECT_DEATH(nuv_stats_addv_exemplar(g, nullptr, 1, &ok), add);
    EXPECT_DEATH(nuv_stats_addv_exemplar(c, nullptr, -1, &ok), add);
    EXPECT_DEATH(nuv_stats_addv_exemplar(c, nullptr, 1, nullptr), add);
    std::vector<const nuv_stats_exemplar *> misuse = {&mismatch, &name, &utf8, &big, &nan_time, &half, &twice,
                                                      &later_twice};
    for (const nuv_stats_exemplar &e : times)
        misuse.push_back(&e);
    for (const nuv_stats_exemplar *e : misuse) {
        EXPECT_DEATH(nuv_stats_addv_exemplar(c, nullptr, 1, e), add);
        EXPECT_DEATH(nuv_stats_observev_exemplar(h, nullptr, 1, e), obs);
    }
    EXPECT_DEATH(nuv_stats_observev_exemplar(c, nullptr, 1, &ok), obs);
    nuv_stats_addv_exemplar(c, nullptr, 1, &at_limit); // 128 characters are allowed
    EXPECT_EQ(nuv_stats_getv(c, nullptr), 1);
    nuv_stats_addv_exemplar(nullptr, nullptr, 1, &ok); // a null handle does nothing
    nuv_stats_observev_exemplar(nullptr, nullptr, 1, &ok);
}

} // namespace
