// Constant labels of a registry: the exact text of every kind of metric with
// them, their copies, replacing and clearing them, and the names refused.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Checks constant labels through the text exposition and through reg_.labels, which is null while
// none are set. fill() makes metrics with and without labels of their own, so the expected text
// shows where the constant ones are placed. The later tests go through replacing and clearing,
// then through the fatal refusals, where a name clash is caught from both sides: setting a label
// that a family already uses, and creating a family that uses a label already set.
class RegistryLabelsTest : public RegistryTest {
protected:
    // One metric of every kind with a value each.
    void fill()
    {
        nuv_stats_addv(nuv_stats_new_counter_v(&reg_, "c", "A counter.", nullptr), nullptr, 1);
        nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "g", "A gauge.", LV("k")), LV("v"), 2);
        const double bounds[] = {1};
        nuv_stats_observev(nuv_stats_new_hist_v(&reg_, "h", "A histogram.", bounds, 1, nullptr), nullptr, 0.5);
        // The value 2 lies above the only bound, so the expected text has 0 in the 1.0 bucket and
        // 1 in +Inf, unlike "h", whose 0.5 counts in both.
        nuv_stats_observev(nuv_stats_new_hist_v(&reg_, "hl", "Labeled.", bounds, 1, LV("k")), LV("v"), 2);
    }
};

TEST_F(RegistryLabelsTest, EverySampleLineCarriesThemBeforeTheMetricsOwnLabels)
{
    fill();
    // Copied: the caller's texts may change or go at once.
    std::string name = "loop", value = "7 \"x\"\n";
    // Both arrays end in a null pointer. The quotes and the newline in the first value have to
    // come out escaped, as \" and \n.
    const char *names[] = {name.c_str(), "zone", nullptr};
    const char *values[] = {value.c_str(), "eu", nullptr};
    // Set after fill(), so the labels have to reach metrics that already exist.
    nuv_stats_registry_set_labels(&reg_, names, values);
    // The new texts are short enough to overwrite the old ones in place, so a registry that had
    // kept the pointers would print x's and y's below.
    name.assign("xxxx");
    value.assign("yyyyyyyy");
    EXPECT_EQ(text(), "# HELP c A counter.\n"
                      "# TYPE c counter\n"
                      "c_total{loop=\"7 \\\"x\\\"\\n\",zone=\"eu\"} 1\n"
                      "# HELP g A gauge.\n"
                      "# TYPE g gauge\n"
                      "g{loop=\"7 \\\"x\\\"\\n\",zone=\"eu\",k=\"v\"} 2\n"
                      "# HELP h A histogram.\n"
                      "# TYPE h histogram\n"
                      "h_bucket{le=\"1.0\",loop=\"7 \\\"x\\\"\\n\",zone=\"eu\"} 1\n"
                      "h_bucket{le=\"+Inf\",loop=\"7 \\\"x\\\"\\n\",zone=\"eu\"} 1\n"
                      "h_sum{loop=\"7 \\\"x\\\"\\n\",zone=\"eu\"} 0.5\n"
                      "h_count{loop=\"7 \\\"x\\\"\\n\",zone=\"eu\"} 1\n"
                      "# HELP hl Labeled.\n"
                      "# TYPE hl histogram\n"
                      "hl_bucket{le=\"1.0\",loop=\"7 \\\"x\\\"\\n\",zone=\"eu\",k=\"v\"} 0\n"
                      "hl_bucket{le=\"+Inf\",loop=\"7 \\\"x\\\"\\n\",zone=\"eu\",k=\"v\"} 1\n"
                      "hl_sum{loop=\"7 \\\"x\\\"\\n\",zone=\"eu\",k=\"v\"} 2\n"
                      "hl_count{loop=\"7 \\\"x\\\"\\n\",zone=\"eu\",k=\"v\"} 1\n"
                      "# EOF\n");
}

TEST_F(RegistryLabelsTest, ASecondSetReplacesThemAndAnEmptyOneClearsThem)
{
    nuv_stats_addv(nuv_stats_new_counter_v(&reg_, "c", "A counter.", nullptr), nullptr, 1);
    nuv_stats_registry_set_labels(&reg_, LV("a"), LV("1"));
    nuv_stats_registry_set_labels(&reg_, LV("b"), LV("2"));
    // Replaced, not merged: the label "a" from the first call is gone.
    EXPECT_EQ(text(), "# HELP c A counter.\n# TYPE c counter\nc_total{b=\"2\"} 1\n# EOF\n");
    nuv_stats_registry_set_labels(&reg_, LV(), LV());
    EXPECT_EQ(reg_.labels, nullptr);
    EXPECT_EQ(text(), "# HELP c A counter.\n# TYPE c counter\nc_total 1\n# EOF\n");
    // Set again first, so that the null arrays in the next call have something to clear.
    nuv_stats_registry_set_labels(&reg_, LV("a"), LV("1"));
    nuv_stats_registry_set_labels(&reg_, nullptr, nullptr);
    EXPECT_EQ(reg_.labels, nullptr);
    nuv_stats_registry_set_labels(&reg_, LV("a"), LV("1")); // freed by the registry's fini
}

using RegistryLabelsDeathTest = RegistryLabelsTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// above is for.
TEST_F(RegistryLabelsDeathTest, InvalidOrClashingNamesAreMisuse)
{
    // In this style each death check starts the test binary anew and runs up to the checked
    // statement, instead of carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        // Held without the closing null pointers, which the loop appends. The lists may differ in
        // length, as the row with two names and one value needs.
        std::vector<const char *> names, values;
        const char *message;
    };
    // Gives the last row a family whose own label it can clash with.
    nuv_stats_new_counter_v(&reg_, "requests", "Requests.", LV("method"));
    const row rows[] = {
        {{"9a"}, {"x"}, "invalid label name '9a'"},
        {{"a-b"}, {"x"}, "invalid label name 'a-b'"},
        {{""}, {"x"}, "invalid label name ''"},
        {{"__name"}, {"x"}, "invalid label name '__name'"},
        {{"le"}, {"x"}, "'le' is reserved"},
        {{"a", "a"}, {"x", "y"}, "'a' given twice"},
        {{"a", "b"}, {"x"}, "2 label names but 1 values"},
        {{"method"}, {"GET"}, "'method' is a label of family 'requests'"},
    };
    for (const row &r : rows) {
        // Copies, because the rows are const and the terminators have to be added.
        std::vector<const char *> n = r.names, v = r.values;
        n.push_back(nullptr);
        v.push_back(nullptr);
        // The message is matched as a regular expression against the dying process's stderr; the
        // .* allows for text between the function name and the reason.
        EXPECT_DEATH(nuv_stats_registry_set_labels(&reg_, n.data(), v.data()),
                     std::string("nuv_stats_registry_set_labels: .*") + r.message)
            << r.message;
    }
    EXPECT_EQ(reg_.labels, nullptr) << "nothing changed";

    // Now the other direction: the constant label comes first and the new family is refused. In
    // the gauge the clash is in second place, so checking the first name alone would miss it.
    nuv_stats_registry_set_labels(&reg_, LV("loop"), LV("1"));
    const double bounds[] = {1};
    EXPECT_DEATH(nuv_stats_new_gauge_v(&reg_, "g", "G.", LV("a", "loop")),
                 "nuv_stats_init_metric_v: label name 'loop' is a constant label");
    EXPECT_DEATH(nuv_stats_new_hist_v(&reg_, "h", "H.", bounds, 1, LV("loop")),
                 "nuv_stats_init_metric_v: label name 'loop' is a constant label");
}

} // namespace
