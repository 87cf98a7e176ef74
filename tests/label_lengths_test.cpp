// Label values given with their lengths (nuv_stats_get_with_lvs_n and the
// other _n operations): the same children as the null-terminated form, values
// read no further than their lengths, the same repair and the same misuse.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/labels.h"
#include "model/model.h"
#include "test_support.h"

namespace {

const std::string fffd = "\xef\xbf\xbd";

// Values as pointers and lengths into one buffer that holds them back to back
// with no terminator between them, so no value ends in a NUL byte.
struct sized {
    std::string buf;
    std::vector<const char *> p;
    std::vector<size_t> n;
    explicit sized(const std::vector<std::string> &values)
    {
        for (auto &v : values)
            buf += v;
        buf += '#'; // what follows the last value is no terminator either
        size_t at = 0;
        for (auto &v : values) {
            p.push_back(buf.data() + at);
            n.push_back(v.size());
            at += v.size();
        }
    }
    int32_t count() const { return int32_t(p.size()); }
};

// A null-terminated vector over the strings.
std::vector<const char *> vec(const std::vector<std::string> &values)
{
    std::vector<const char *> v;
    for (auto &s : values)
        v.push_back(s.c_str());
    v.push_back(nullptr);
    return v;
}

std::string bug(const std::string &fn, const std::string &cond)
{
    return "BUG: metric: " + fn + ": line [0-9]+: assertion '" + cond + "' failed";
}

class LabelLengthsTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        nuv_stats_registry_init(&reg_);
    }
    void TearDown() override
    {
        nuv_stats_registry_fini(&reg_);
        NuvTest::TearDown();
    }
    nuv_stats_registry reg_;
};

// Either form finds the child the other created, by the same hash, and the
// sized form compares whole values: a prefix or an extension of a child's
// value is another child.
TEST_F(LabelLengthsTest, BothFormsNameTheSameChild)
{
    const char *names[] = {"a", "b", nullptr};
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "c", "C.", names);
    struct Case {
        std::vector<std::string> values;
    } cases[] = {
        {{"GET", "200"}},
        {{"", ""}},
        {{"ab", ""}},
        {{"a", "b"}},               // the same concatenation, another child
        {{"caf\xc3\xa9", "x"}},     // well-formed UTF-8 is kept
        {{"\xff", "x"}},            // repaired: U+FFFD
        {{"y", "\xe2\x82"}},        // a sequence cut short by the value's end
        {{std::string(300, 'v'), "long"}},
    };
    int32_t children = 0;
    for (auto &c : cases) {
        sized s(c.values);
        std::vector<const char *> v = vec(c.values);
        bool high = false, unusual = false;
        EXPECT_EQ(lvs_hash_scan_n(s.p.data(), s.n.data(), s.count(), &unusual), lvs_hash_scan(v.data(), &high));
        EXPECT_EQ(unusual, high) << c.values[0];
        // Created by the sized form, found by the other, and the other way.
        nuv_metric_l *by_n = metric_l_get_or_create_n(f, s.p.data(), s.n.data(), s.count());
        EXPECT_EQ(metric_l_get_or_create(f, v.data()), by_n) << c.values[0];
        EXPECT_EQ(as_family(f)->child_count, ++children);
    }
    const char *abc[] = {"abc", "z", nullptr};
    nuv_metric_l *child = metric_l_get_or_create(f, abc);
    for (const char *other : {"ab", "abcd", "abd"}) {
        sized s({other, "z"});
        EXPECT_NE(metric_l_get_or_create_n(f, s.p.data(), s.n.data(), 2), child) << other;
    }
    sized same({"abc", "z"});
    EXPECT_EQ(metric_l_get_or_create_n(f, same.p.data(), same.n.data(), 2), child);
    EXPECT_EQ(as_family(f)->child_count, children + 4);
    // With one label the value's end is the child's: a prefix is no match.
    const char *one[] = {"k", nullptr};
    nuv_metric *g = nuv_stats_new_counter_v(&reg_, "g", "G.", one);
    const char *full[] = {"abc", nullptr};
    nuv_metric_l *gc = metric_l_get_or_create(g, full);
    for (const char *other : {"", "a", "ab"}) {
        sized s({other});
        EXPECT_NE(metric_l_get_or_create_n(g, s.p.data(), s.n.data(), 1), gc) << other;
    }
    nuv_stats_free_metric(g);
    nuv_stats_free_metric(f);
}

// At a family's cap both forms meet the same overflow child, and values that
// have a child find it by either form.
TEST_F(LabelLengthsTest, ACappedFamilyResolvesAlikeByBothForms)
{
    const char *names[] = {"k", nullptr};
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "c", "C.", names);
    nuv_stats_family_set_max_children(f, 2);
    sized a({"a"}), b({"b"}), c({"c"});
    const char *va[] = {"a", nullptr}, *vb[] = {"b", nullptr}, *vc[] = {"c", nullptr}, *vd[] = {"d", nullptr};
    nuv_metric_l *ca = metric_l_get_or_create_n(f, a.p.data(), a.n.data(), 1);
    nuv_metric_l *cb = metric_l_get_or_create(f, vb);
    nuv_metric_l *over = metric_l_get_or_create_n(f, c.p.data(), c.n.data(), 1);
    EXPECT_NE(over, ca);
    EXPECT_NE(over, cb);
    EXPECT_EQ(metric_l_get_or_create(f, vc), over);
    EXPECT_EQ(metric_l_get_or_create(f, vd), over);
    EXPECT_EQ(metric_l_get_or_create(f, va), ca);
    EXPECT_EQ(metric_l_get_or_create_n(f, b.p.data(), b.n.data(), 1), cb);
    nuv_stats_addv_n(f, c.p.data(), c.n.data(), 1, 2);
    nuv_stats_addv(f, vd, 3);
    EXPECT_EQ(over->value, 5.0);
    nuv_stats_free_metric(f);
}

// A native histogram family observed by either form: one child counts both.
TEST_F(LabelLengthsTest, ANativeFamilyIsObservedAlikeByBothForms)
{
    const char *names[] = {"k", nullptr};
    nuv_stats_native_opts o{};
    o.schema = 0;
    o.max_buckets = 16;
    nuv_metric *f = nuv_stats_new_native_hist_v(&reg_, "n", "N.", &o, names);
    sized x({"x"});
    const char *vx[] = {"x", nullptr};
    nuv_stats_observev_n(f, x.p.data(), x.n.data(), 1, 2);
    nuv_stats_observev(f, vx, 3);
    bufqueue q;
    bufqueue_init(&q);
    nuv_stats_serialize_all(&reg_, &q);
    EXPECT_EQ(bufqueue_string(&q), "# HELP n N.\n# TYPE n histogram\n"
                                   "n_bucket{le=\"+Inf\",k=\"x\"} 2\n"
                                   "n_sum{k=\"x\"} 5\n"
                                   "n_count{k=\"x\"} 2\n"
                                   "# EOF\n");
    bufqueue_clear(&q);
    nuv_stats_free_metric(f);
}

// A value whose last byte is the last readable one of its page: lookups,
// creation and the repair of a sequence cut short there stay inside it.
TEST_F(LabelLengthsTest, ValuesAreReadNoFurtherThanTheirLength)
{
    const char *names[] = {"k", nullptr};
    nuv_metric *f = nuv_stats_new_gauge_v(&reg_, "g", "G.", names);
    GuardedPage page;
    for (std::string value : {"plain", "caf\xc3\xa9", "cut\xe2\x82", "\xf0"}) {
        // at_end ends the text with a zero on the page's last readable
        // byte; the value's last byte takes its place.
        char *at = page.at_end(value.substr(0, value.size() - 1));
        at[value.size() - 1] = value.back();
        const char *p[] = {at};
        const size_t n[] = {value.size()};
        nuv_stats_addv_n(f, p, n, 1, 1);
        nuv_stats_addv_n(f, p, n, 1, 1);
        EXPECT_EQ(nuv_stats_getv_n(f, p, n, 1), 2.0) << value;
    }
    EXPECT_EQ(as_family(f)->child_count, 4);
    const std::string cut_text = "cut" + fffd + fffd;
    const char *cut[] = {cut_text.c_str(), nullptr};
    EXPECT_EQ(nuv_stats_getv(f, cut), 2.0);
    nuv_stats_free_metric(f);
}

// A NUL byte is no terminator in a sized value: it is taken as U+FFFD, as a
// byte that begins no UTF-8 is, so the value keeps its bytes after it.
TEST_F(LabelLengthsTest, ANulByteInAValueIsReplaced)
{
    const char *names[] = {"k", nullptr};
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "c", "C.", names);
    const std::string with_nul("a\0b", 3);
    const char *p[] = {with_nul.data()};
    const size_t n[] = {with_nul.size()};
    nuv_metric_l *c = nuv_stats_get_with_lvs_n(f, p, n, 1);
    EXPECT_STREQ(child_label_values(c)[0], ("a" + fffd + "b").c_str());
    const char *a[] = {"a", nullptr};
    EXPECT_NE(metric_l_get_or_create(f, a), c);
    const std::string repaired_text = "a" + fffd + "b";
    const char *repaired[] = {repaired_text.c_str(), nullptr};
    EXPECT_EQ(metric_l_get_or_create(f, repaired), c);
    EXPECT_EQ(label_values_well_formed_n(p, n, 1), false);
    nuv_stats_free_metric(NUV_CHILD_METRIC(c));
    nuv_stats_free_metric(f);
}

// Every operation on a family, a plain metric (no values: n 0), a held child
// and a null handle; an empty value may be a null pointer.
TEST_F(LabelLengthsTest, OperationsByEveryHandle)
{
    const char *names[] = {"k", nullptr};
    nuv_metric *cf = nuv_stats_new_counter_v(&reg_, "c", "C.", names);
    nuv_metric *gauge = nuv_stats_new_gauge_v(&reg_, "g", "G.", nullptr);
    const double bounds[] = {1, 2};
    nuv_metric *hf = nuv_stats_new_hist_v(&reg_, "h", "H.", bounds, 2, names);
    sized x({"x"});
    const char *empty_p[] = {nullptr};
    const size_t empty_n[] = {0};

    nuv_stats_addv_n(cf, x.p.data(), x.n.data(), 1, 2);
    nuv_stats_setv_ex_n(cf, x.p.data(), x.n.data(), 1, 5, NUV_STATS_SET_MONOTONIC);
    nuv_stats_addv_n(cf, empty_p, empty_n, 1, 1);
    const char *vx[] = {"x", nullptr}, *ve[] = {"", nullptr};
    EXPECT_EQ(nuv_stats_getv(cf, vx), 5.0);
    EXPECT_EQ(nuv_stats_getv_n(cf, empty_p, empty_n, 1), 1.0);
    EXPECT_EQ(nuv_stats_getv(cf, ve), 1.0);

    nuv_stats_setv_ex_n(gauge, nullptr, nullptr, 0, 7, 0);
    nuv_stats_addv_n(gauge, nullptr, nullptr, 0, -2);
    EXPECT_EQ(nuv_stats_getv_n(gauge, nullptr, nullptr, 0), 5.0);

    // A held child: counted holds, used with no values.
    nuv_metric_l *held = nuv_stats_get_with_lvs_n(hf, x.p.data(), x.n.data(), 1);
    EXPECT_EQ(nuv_stats_get_with_lvs_n(hf, x.p.data(), x.n.data(), 1), held);
    EXPECT_EQ(held->holders, 2u);
    EXPECT_EQ(held->flags & NUV_METRIC_RELEASED, 0u);
    nuv_stats_observev_n(NUV_CHILD_METRIC(held), nullptr, nullptr, 0, 1.5);
    nuv_stats_observev_n(hf, x.p.data(), x.n.data(), 1, 9);
    uint64_t counts[3];
    EXPECT_EQ(nuv_stats_hist_getv(hf, counts, 3, vx), 10.5);
    EXPECT_EQ(std::vector<uint64_t>(counts, counts + 3), (std::vector<uint64_t>{0, 1, 1}));
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    EXPECT_NE(held->flags & NUV_METRIC_RELEASED, 0u);

    // Null handles: nothing done, 0 and null returned.
    EXPECT_EQ(nuv_stats_get_with_lvs_n(nullptr, x.p.data(), x.n.data(), 1), nullptr);
    EXPECT_EQ(nuv_stats_getv_n(nullptr, x.p.data(), x.n.data(), 1), 0.0);
    nuv_stats_addv_n(nullptr, x.p.data(), x.n.data(), 1, -1);
    nuv_stats_setv_ex_n(nullptr, x.p.data(), x.n.data(), 1, -1, 0);
    nuv_stats_observev_n(nullptr, x.p.data(), x.n.data(), 1, 1);

    nuv_stats_free_metric(hf);
    nuv_stats_free_metric(gauge);
    nuv_stats_free_metric(cf);
}

using LabelLengthsDeathTest = LabelLengthsTest;

// Misuse through the sized form ends the process as the null-terminated form
// does, each message naming the function the host called (the _n one for
// the sized form) and the same condition.
TEST_F(LabelLengthsDeathTest, MisuseNamesTheFunctionOfEitherForm)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *names[] = {"k", nullptr};
    nuv_metric *cf = nuv_stats_new_counter_v(&reg_, "c", "C.", names);
    nuv_metric *plain = nuv_stats_new_counter_v(&reg_, "p", "P.", nullptr);
    const double bounds[] = {1};
    nuv_metric *hist = nuv_stats_new_hist_v(&reg_, "h", "H.", bounds, 1, nullptr);
    nuv_metric *hf = nuv_stats_new_hist_v(&reg_, "hf", "HF.", bounds, 1, names);
    sized one({"x"}), two({"x", "y"});
    const char *v1[] = {"x", nullptr}, *v2[] = {"x", "y", nullptr};
    const char *ex_names[] = {"trace_id", nullptr}, *ex_values[] = {"a1", nullptr};
    const nuv_stats_exemplar ex = {ex_names, ex_values, 0};
    nuv_stats_addv(cf, v1, 5);
    nuv_stats_addv(plain, nullptr, 5);
    const std::string count = "(n == f->label_count|vector_length\\(lvs\\) == f->label_count)";
    struct Case {
        const char *what;
        std::function<void()> c_form;
        const char *c_fn;
        std::function<void()> n_form;
        const char *n_fn;
        std::string cond;
    } cases[] = {
        {"too many values", [&] { nuv_stats_addv(cf, v2, 1); }, "nuv_stats_addv",
         [&] { nuv_stats_addv_n(cf, two.p.data(), two.n.data(), 2, 1); }, "nuv_stats_addv_n", count},
        {"no values for a family", [&] { nuv_stats_getv(cf, nullptr); }, "nuv_stats_getv",
         [&] { nuv_stats_getv_n(cf, nullptr, nullptr, 0); }, "nuv_stats_getv_n", count},
        {"too few values to hold", [&] { nuv_stats_get_with_lvs(cf, nullptr); }, "nuv_stats_get_with_lvs",
         [&] { nuv_stats_get_with_lvs_n(cf, nullptr, nullptr, 0); }, "nuv_stats_get_with_lvs_n", count},
        {"too many values to observe", [&] { nuv_stats_observev(hf, v2, 1); }, "nuv_stats_observev",
         [&] { nuv_stats_observev_n(hf, two.p.data(), two.n.data(), 2, 1); }, "nuv_stats_observev_n", count},
        {"too many values with an exemplar", [&] { nuv_stats_addv_exemplar(cf, v2, 1, &ex); },
         "nuv_stats_addv_exemplar", [&] { nuv_stats_addv_exemplar_n(cf, two.p.data(), two.n.data(), 2, 1, &ex); },
         "nuv_stats_addv_exemplar_n", count},
        {"no values to observe with an exemplar", [&] { nuv_stats_observev_exemplar(hf, nullptr, 1, &ex); },
         "nuv_stats_observev_exemplar", [&] { nuv_stats_observev_exemplar_n(hf, nullptr, nullptr, 0, 1, &ex); },
         "nuv_stats_observev_exemplar_n", count},
        {"values for a plain metric", [&] { nuv_stats_addv(plain, v1, 1); }, "nuv_stats_addv",
         [&] { nuv_stats_addv_n(plain, one.p.data(), one.n.data(), 1, 1); }, "nuv_stats_addv_n", ".*"},
        {"values for a plain histogram with an exemplar", [&] { nuv_stats_observev_exemplar(hist, v1, 1, &ex); },
         "nuv_stats_observev_exemplar",
         [&] { nuv_stats_observev_exemplar_n(hist, one.p.data(), one.n.data(), 1, 1, &ex); },
         "nuv_stats_observev_exemplar_n", ".*"},
        {"a held family of a plain metric", [&] { nuv_stats_get_with_lvs(plain, v1); }, "nuv_stats_get_with_lvs",
         [&] { nuv_stats_get_with_lvs_n(plain, one.p.data(), one.n.data(), 1); }, "nuv_stats_get_with_lvs_n",
         ".*"},
        {"a counter's negative amount", [&] { nuv_stats_addv(cf, v1, -1); }, "nuv_stats_addv",
         [&] { nuv_stats_addv_n(cf, one.p.data(), one.n.data(), 1, -1); }, "nuv_stats_addv_n",
         "!\\(amount < 0\\)"},
        {"a counter set lower", [&] { nuv_stats_setv_ex(cf, v1, 1, NUV_STATS_SET_MONOTONIC); }, "nuv_stats_setv_ex",
         [&] { nuv_stats_setv_ex_n(cf, one.p.data(), one.n.data(), 1, 1, NUV_STATS_SET_MONOTONIC); },
         "nuv_stats_setv_ex_n", "!\\(value_load\\(&t->value\\) > value\\)"},
        {"a negative value", [&] { nuv_stats_setv_ex(plain, nullptr, -1, 0); }, "nuv_stats_setv_ex",
         [&] { nuv_stats_setv_ex_n(plain, nullptr, nullptr, 0, -1, 0); }, "nuv_stats_setv_ex_n",
         "!\\(value < 0\\)"},
        {"an observation of a counter", [&] { nuv_stats_observev(cf, v1, 1); }, "nuv_stats_observev",
         [&] { nuv_stats_observev_n(cf, one.p.data(), one.n.data(), 1, 1); }, "nuv_stats_observev_n",
         "metric_type\\(m\\) == NUV_METRIC_HISTOGRAM"},
        {"a histogram read as a counter", [&] { nuv_stats_getv(hist, nullptr); }, "nuv_stats_getv",
         [&] { nuv_stats_getv_n(hist, nullptr, nullptr, 0); }, "nuv_stats_getv_n",
         "is_counter_or_gauge\\(m->flags\\)"},
        {"a histogram added to", [&] { nuv_stats_addv(hist, nullptr, 1); }, "nuv_stats_addv",
         [&] { nuv_stats_addv_n(hist, nullptr, nullptr, 0, 1); }, "nuv_stats_addv_n",
         "is_counter_or_gauge\\(m->flags\\)"},
    };
    for (auto &c : cases) {
        EXPECT_DEATH(c.c_form(), bug(c.c_fn, c.cond)) << c.what;
        EXPECT_DEATH(c.n_form(), bug(c.n_fn, c.cond)) << c.what;
    }
    nuv_stats_free_metric(hf);
    nuv_stats_free_metric(hist);
    nuv_stats_free_metric(plain);
    nuv_stats_free_metric(cf);
}

} // namespace
