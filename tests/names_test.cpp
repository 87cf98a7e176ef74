// Names checked at construction: metric and label names, the names a
// registry's families write, NaN bounds, and the functions the reports name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model/model.h"
#include "test_support.h"

namespace {

// Builds the null-ended label array the constructors take from a braced list. The array belongs to
// the lv object, so a temporary lv in a call lasts until that call's full expression ends; a
// pointer kept from one beyond that would dangle.
struct lv {
    std::vector<const char *> v;
    lv(std::initializer_list<const char *> l) : v(l) { v.push_back(nullptr); }
    operator const char *const *() const { return v.data(); }
};

// The text as an extended regular expression that matches only itself.
std::string literal(const std::string &s)
{
    std::string out;
    for (char c : s) {
        // A backslash goes before each character that is special in an extended expression, so
        // "a.b" becomes "a\.b" and cannot match "axb". The backslash is in the set itself, which
        // matters for reports that show bytes as \x0a.
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// The report of a name misuse in fn.
std::string misuse(const std::string &fn, const std::string &message)
{
    // Only the message is escaped. The line number stays a pattern so that edits to the library do
    // not break the tests, and fn goes in as it is, so it must hold no special characters.
    return "BUG: metric: " + fn + ": line [0-9]+: " + literal(message);
}

const double one_bound[] = {1};
const char *const one_label[] = {"k", nullptr};

// The constructors as one signature: type 1 counter, 2 gauge, 3 histogram.
nuv_metric *make(nuv_stats_registry *r, uint32_t type, const char *name, const char *const *labels)
{
    // The default branch takes type 3 and also any other value. Help is a fixed valid text, which
    // leaves name and labels as the only things a constructor can object to.
    switch (type) {
    case NUV_METRIC_COUNTER:
        return nuv_stats_new_counter_v(r, name, "h", labels);
    case NUV_METRIC_GAUGE:
        return nuv_stats_new_gauge_v(r, name, "h", labels);
    default:
        return nuv_stats_new_hist_v(r, name, "h", one_bound, 1, labels);
    }
}

const char *ctor(uint32_t type)
{
    // Has to stay in step with the switch in make: the death tests build the expected report from
    // this name while make picks the function that runs.
    return type == NUV_METRIC_COUNTER ? "nuv_stats_new_counter_v"
           : type == NUV_METRIC_GAUGE ? "nuv_stats_new_gauge_v"
                                      : "nuv_stats_new_hist_v";
}

class NamesTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        nuv_stats_registry_init(&reg);
    }
    void TearDown() override
    {
        // Both checks come before nuv_stats_registry_fini, which itself detaches the metrics and
        // clears names, so afterwards they would hold even for a test that leaked a metric. Each
        // test therefore has to free all it made in reg.
        EXPECT_TRUE(dlist_is_empty(&reg.metrics));
        EXPECT_EQ(reg.names, nullptr) << "the name table goes with the last name";
        nuv_stats_registry_fini(&reg);
        NuvTest::TearDown();
    }
    nuv_stats_registry reg;
};
using NamesDeathTest = NamesTest;

TEST_F(NamesTest, ValidNamesAreAccepted)
{
    for (uint32_t type : {NUV_METRIC_COUNTER, NUV_METRIC_GAUGE, NUV_METRIC_HISTOGRAM})
        for (const char *name : {"a", "_", ":", "A_b:c9", "_9", ":x:", "nuv_process_build_info"}) {
            // Each name is made six times in one registry, with and without labels for three
            // types. That works only because each metric is freed before the next is made;
            // otherwise the second constructor would end with "is taken by".
            nuv_metric *plain = make(&reg, type, name, nullptr);
            nuv_stats_free_metric(plain);
            // The labels cover the edges of the rule: one leading underscore is fine, as in "_x_",
            // and only two are reserved.
            nuv_metric *fam = make(&reg, type, name, lv({"a", "_b", "Z9", "_", "a_", "_x_"}));
            nuv_stats_free_metric(fam);
        }
    // "le" is only a histogram's own label.
    nuv_stats_free_metric(nuv_stats_new_gauge_v(&reg, "g", "h", lv({"le"})));
    nuv_stats_free_metric(nuv_stats_new_counter_v(&reg, "c", "h", lv({"le", "quantile"})));
}

TEST_F(NamesDeathTest, InvalidNamesEndInTheConstructor)
{
    const struct {
        const char *name;
        // The name as the report prints it: a control byte, a byte above ASCII or a double quote
        // becomes \x and two hex digits. "a\nb" is shown as a\x0ab, which is \x0a followed by the
        // letter b.
        std::string shown;
    } bad_names[] = {
        {"", ""}, {"a-b", "a-b"}, {"a.b", "a.b"}, {"a\nb", "a\\x0ab"}, {"9a", "9a"}, {"a b", "a b"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"}, {"a\"", "a\\x22"},
    };
    for (uint32_t type : {NUV_METRIC_COUNTER, NUV_METRIC_GAUGE, NUV_METRIC_HISTOGRAM})
        for (auto &b : bad_names) {
            SCOPED_TRACE(std::string(ctor(type)) + " " + b.shown);
            std::string want = misuse(ctor(type), "invalid metric name \"" + b.shown + "\"");
            // EXPECT_DEATH runs the constructor in a child process, so reg in this process gains
            // nothing and there is no metric to free.
            EXPECT_DEATH(make(&reg, type, b.name, nullptr), want);
            EXPECT_DEATH(make(&reg, type, b.name, lv({"k"})), want);
        }
    // A bad label is placed second as well as first, and "a", "b", "a" repeats a name that is not
    // adjacent, so checking just the first label or neighbouring pairs would fail here. The colon,
    // valid in a metric name, is refused in a label.
    const struct {
        std::vector<const char *> labels;
        std::string message;
    } bad_labels[] = {
        {{"ok", "9a"}, "invalid label name \"9a\" of \"m\""},
        {{"a:b"}, "invalid label name \"a:b\" of \"m\""},
        {{""}, "invalid label name \"\" of \"m\""},
        {{"a-b"}, "invalid label name \"a-b\" of \"m\""},
        {{"a\n"}, "invalid label name \"a\\x0a\" of \"m\""},
        {{"__name__"}, "label name \"__name__\" of \"m\" begins with __, which is reserved"},
        {{"x", "__"}, "label name \"__\" of \"m\" begins with __, which is reserved"},
        {{"a", "b", "a"}, "label name \"a\" twice in \"m\""},
        {{"k", "k"}, "label name \"k\" twice in \"m\""},
    };
    for (uint32_t type : {NUV_METRIC_COUNTER, NUV_METRIC_GAUGE, NUV_METRIC_HISTOGRAM})
        for (auto &b : bad_labels) {
            // The table is const and its lists have no terminator, so each is copied and the
            // closing null added to the copy.
            std::vector<const char *> v = b.labels;
            v.push_back(nullptr);
            EXPECT_DEATH(make(&reg, type, "m", v.data()), misuse(ctor(type), b.message)) << b.message;
        }
    // Stands apart from the table because the rule holds for histograms alone; the table's rows
    // must fail for all three types.
    EXPECT_DEATH(make(&reg, NUV_METRIC_HISTOGRAM, "m", lv({"code", "le"})),
                 misuse("nuv_stats_new_hist_v", "label name \"le\" in histogram \"m\": its buckets carry it"));
}

// Which pairs of families one registry refuses: the second is made after the
// first, and ends in its constructor when the two write a common name.
TEST_F(NamesDeathTest, FamiliesWhoseNamesMeetAreRefused)
{
    constexpr uint32_t C = NUV_METRIC_COUNTER, G = NUV_METRIC_GAUGE, H = NUV_METRIC_HISTOGRAM;
    // A counter also writes its name with _total, a histogram with _bucket, _sum and _count. The
    // wording depends on which side clashes: the same name "is taken by", a new name equal to an
    // older family's sample "is a sample name of", and a new family's sample equal to an older
    // name gives "sample name ... of". Many clashes are therefore listed in both orders.
    const struct {
        uint32_t first_type;
        const char *first;
        uint32_t type;
        const char *name;
        std::string message; // empty: accepted
    } cases[] = {
        {C, "x", G, "x", "name \"x\" is taken by counter \"x\""},
        {H, "x", C, "x", "name \"x\" is taken by histogram \"x\""},
        {G, "x", G, "x", "name \"x\" is taken by gauge \"x\""},
        {C, "x", G, "x_total", "name \"x_total\" is a sample name of counter \"x\""},
        {C, "x", C, "x_total", "name \"x_total\" is a sample name of counter \"x\""},
        {C, "x", H, "x_total", "name \"x_total\" is a sample name of counter \"x\""},
        {G, "x_total", C, "x", "sample name \"x_total\" of \"x\" is the name of gauge \"x_total\""},
        {C, "x_total", C, "x", "sample name \"x_total\" of \"x\" is the name of counter \"x_total\""},
        {H, "h", G, "h_count", "name \"h_count\" is a sample name of histogram \"h\""},
        {H, "h", G, "h_bucket", "name \"h_bucket\" is a sample name of histogram \"h\""},
        {H, "h", C, "h_sum", "name \"h_sum\" is a sample name of histogram \"h\""},
        {G, "h_count", H, "h", "sample name \"h_count\" of \"h\" is the name of gauge \"h_count\""},
        {G, "h_sum", H, "h", "sample name \"h_sum\" of \"h\" is the name of gauge \"h_sum\""},
        {C, "h_bucket", H, "h", "sample name \"h_bucket\" of \"h\" is the name of counter \"h_bucket\""},
        // Names that only look alike.
        {H, "h", G, "h_total", ""},
        {G, "g", C, "g_count", ""},
        {G, "g", G, "g_total", ""},
        {C, "c", G, "c_sum", ""},
        {C, "c", G, "c_totals", ""},
        {G, "x_count", C, "x", ""},
        {C, "x_total_total", C, "x", ""},
        {C, "x", G, "_total", ""},
        {C, "x", G, "xx", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.name);
        // Exactly one of the two families has labels, first the second one and then the first, so
        // a clash has to be found whatever the labels are.
        for (bool labeled : {false, true}) {
            nuv_metric *first = make(&reg, c.first_type, c.first, labeled ? one_label : nullptr);
            if (c.message.empty()) {
                // Made while first is still alive; after freeing first, acceptance would prove
                // nothing.
                nuv_metric *second = make(&reg, c.type, c.name, labeled ? nullptr : one_label);
                nuv_stats_free_metric(second);
            } else {
                // The child dies on a copy of the registry, so first is still registered here and
                // has to be freed below.
                EXPECT_DEATH(make(&reg, c.type, c.name, labeled ? nullptr : one_label),
                             misuse(ctor(c.type), c.message));
            }
            // Freed, the first name no longer stands in the way.
            nuv_stats_free_metric(first);
            nuv_stats_free_metric(make(&reg, c.type, c.name, nullptr));
        }
    }
}

// The table at large metric counts: every name is found while it lives and
// forgotten once freed, through growth and shrinking.
TEST_F(NamesDeathTest, ManyNamesThroughGrowthAndShrinking)
{
    constexpr int n = 20000;
    std::vector<nuv_metric *> ms(n);
    char name[32];
    for (int i = 0; i < n; i++) {
        std::snprintf(name, sizeof name, "m%d", i);
        // Types cycle with i % 3 and labels with i % 2. So m0 is a plain counter, m1 a labeled
        // gauge and m2 a plain histogram; the checks below rely on this to know which type holds a
        // name.
        ms[size_t(i)] = make(&reg, 1 + uint32_t(i % 3), name, i % 2 ? one_label : nullptr);
    }
    ASSERT_NE(reg.names, nullptr);
    for (int i = 0; i < n; i += 2)
        nuv_stats_free_metric(ms[size_t(i)]);
    // The even names are free again, the odd ones (and their sample names) taken.
    for (int i = 0; i < n; i += 2) {
        std::snprintf(name, sizeof name, "m%d", i);
        // Every even name comes back as a plain gauge, whatever it was before. One stale entry,
        // for the name or for a sample name, would end the whole test process here.
        ms[size_t(i)] = nuv_stats_new_gauge_v(&reg, name, "h", nullptr);
    }
    // m1 is odd and so was never freed; 1 % 3 is 1, hence a gauge.
    EXPECT_DEATH(nuv_stats_new_gauge_v(&reg, "m1", "h", nullptr),
                 misuse("nuv_stats_new_gauge_v", "name \"m1\" is taken by gauge \"m1\""));
    // 19995 is divisible by 3, so m19995 is a counter and still owns m19995_total after its even
    // neighbours were freed and made again.
    EXPECT_DEATH(nuv_stats_new_gauge_v(&reg, "m19995_total", "h", nullptr),
                 misuse("nuv_stats_new_gauge_v", "name \"m19995_total\" is a sample name of counter \"m19995\""));
    // Goes down from the last metric and leaves m0 to m9. Of these m9 is an original counter that
    // must survive the shrinking, while m10 must be free to use again.
    for (int i = n - 1; i >= 10; i--)
        nuv_stats_free_metric(ms[size_t(i)]);
    EXPECT_DEATH(nuv_stats_new_counter_v(&reg, "m9", "h", nullptr),
                 misuse("nuv_stats_new_counter_v", "name \"m9\" is taken by counter \"m9\""));
    nuv_stats_free_metric(nuv_stats_new_counter_v(&reg, "m10", "h", nullptr));
    for (int i = 0; i < 10; i++)
        nuv_stats_free_metric(ms[size_t(i)]);
}

// Registries are apart; after nuv_stats_registry_fini the metrics are
// detached and freed without touching it, and their names are free again.
TEST_F(NamesTest, RegistriesApartAndDetached)
{
    nuv_stats_registry other;
    nuv_stats_registry_init(&other);
    nuv_metric *a = nuv_stats_new_counter_v(&reg, "x", "h", nullptr);
    nuv_metric *b = nuv_stats_new_counter_v(&other, "x", "h", nullptr);
    nuv_metric *c = nuv_stats_new_gauge_v(&other, "y", "h", lv({"k"}));
    // Run while b and c are still alive, which is the case under test: the registry goes first and
    // its metrics outlive it.
    nuv_stats_registry_fini(&other);
    EXPECT_EQ(other.names, nullptr);
    // Copied after the registry is finished, so the comparison below shows whether freeing b or c
    // wrote to it.
    nuv_stats_registry before = other;
    nuv_stats_free_metric(b);
    nuv_stats_free_metric(c);
    EXPECT_EQ(std::memcmp(&before, &other, sizeof other), 0);
    // The same object is initialised again and takes "x" once more. Meanwhile a holds "x" in reg,
    // untouched by any of this, and is freed last for the check in TearDown.
    nuv_stats_registry_init(&other);
    nuv_stats_free_metric(nuv_stats_new_counter_v(&other, "x", "h", nullptr));
    nuv_stats_registry_fini(&other);
    nuv_stats_free_metric(a);
}

TEST_F(NamesDeathTest, NullTextsNameInitMetric)
{
    const double bounds[] = {1, 2};
    // The cast is needed because a braced list in a range-for must have one element type, and a
    // bare nullptr differs from one_label.
    for (const char *const *labels : {static_cast<const char *const *>(nullptr), one_label}) {
        // The report names nuv_stats_init_metric and not the constructor called, so misuse and
        // ctor do not fit and the pattern is written out. The bounds are valid, which leaves the
        // null text as the only cause.
        EXPECT_DEATH(nuv_stats_new_hist_v(&reg, nullptr, "h", bounds, 2, labels),
                     "BUG: metric: nuv_stats_init_metric: line [0-9]+: assertion 'name != nullptr' failed");
        EXPECT_DEATH(nuv_stats_new_hist_v(&reg, "h", nullptr, bounds, 2, labels),
                     "BUG: metric: nuv_stats_init_metric: line [0-9]+: assertion 'help != nullptr' failed");
        EXPECT_DEATH(nuv_stats_new_counter_v(&reg, nullptr, "h", labels), "BUG: metric: nuv_stats_init_metric: ");
        EXPECT_DEATH(nuv_stats_new_gauge_v(&reg, "g", nullptr, labels), "BUG: metric: nuv_stats_init_metric: ");
    }
}

TEST_F(NamesDeathTest, BadBoundsNameTheMetric)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> bounds;
        // Already a regular expression, with parentheses and dots escaped by hand. The number
        // before each parenthesis is the index of the bound.
        const char *message;
    } cases[] = {
        {{nan}, "nuv_stats_new_hist_v: lat: wrong buckets: 0 \\(nan\\) is not a number"},
        {{1, nan}, "nuv_stats_new_hist_v: lat: wrong buckets: 1 \\(nan\\) is not a number"},
        {{nan, 1, 2}, "nuv_stats_new_hist_v: lat: wrong buckets: 0 \\(nan\\) is not a number"},
        {{1, 2, nan, 3}, "nuv_stats_new_hist_v: lat: wrong buckets: 2 \\(nan\\) is not a number"},
        {{1, 0.5}, "nuv_stats_new_hist_v: lat: wrong buckets: 1 \\(0\\.500000\\) <= 0 \\(1\\.000000\\)"},
    };
    for (auto &c : cases)
        for (const char *const *labels : {static_cast<const char *const *>(nullptr), one_label})
            EXPECT_DEATH(nuv_stats_new_hist_v(&reg, "lat", "h", c.bounds.data(), int32_t(c.bounds.size()), labels),
                         c.message);
}

} // namespace
