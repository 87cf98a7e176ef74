// The cap on a family's children: a table of families fed ten times their
// cap, whose text holds the cap's children plus one overflow line that
// keeps the family's total exact; healing once stale children are
// collected; holding the overflow child; the exporter's count and the one
// log line; the label name the overflow line would repeat.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "model/family_cap.h"
#include "test_support.h"

namespace {

using FamilyCapTest = RegistryTest;

// "v0", "v1", ...: one hash apart, so v0, v1 and v2 head chains 11, 12, 13.
// (Appended, not "v" + ...: gcc 12 takes that for an overlapping copy.)
std::string value(int i) { return std::string("v").append(std::to_string(i)); }

// Each row gets a fresh registry holding one family. The same 31 updates run through it, and the
// whole exposition text is compared, so a stray child, a lost update or a change in line order
// fails the row. The counts in the family, the registry and the log are checked after that.
TEST_F(FamilyCapTest, TenTimesTheCapGivesTheCapsChildrenAndOneOverflowLineWithTheRest)
{
    enum kind { COUNTER, GAUGE, HISTOGRAM, NATIVE };
    struct row {
        const char *what;
        kind k;
        bool constant_labels;
        // Picks which of the two cap settings is used; the other keeps its default, so each row
        // shows that one setting is enough by itself.
        bool registry_cap; // the registry's default, else the family's own
        // The exact text for cap 3. Path v0 is updated twice and v1 and v2 once, leaving v3 to v29
        // for the overflow line: 27 updates, or a sum of 27 * 0.5 = 13.5 for histograms. The four
        // lines' totals add up to the 31 updates made. The overflow label takes the place of path,
        // while constant labels stay on the line.
        const char *want;
    };
    const row rows[] = {
        {"counter, its own cap", COUNTER, false, false,
         "# HELP req Requests.\n# TYPE req counter\n"
         "req_total{path=\"v0\"} 2\nreq_total{path=\"v1\"} 1\nreq_total{path=\"v2\"} 1\n"
         "req_total{overflow=\"true\"} 27\n# EOF\n"},
        {"gauge, the registry's cap", GAUGE, false, true,
         "# HELP req Requests.\n# TYPE req gauge\n"
         "req{path=\"v0\"} 2\nreq{path=\"v1\"} 1\nreq{path=\"v2\"} 1\n"
         "req{overflow=\"true\"} 27\n# EOF\n"},
        {"histogram, its own cap", HISTOGRAM, false, false,
         "# HELP req Requests.\n# TYPE req histogram\n"
         "req_bucket{le=\"1.0\",path=\"v0\"} 2\nreq_bucket{le=\"+Inf\",path=\"v0\"} 2\n"
         "req_sum{path=\"v0\"} 1\nreq_count{path=\"v0\"} 2\n"
         "req_bucket{le=\"1.0\",path=\"v1\"} 1\nreq_bucket{le=\"+Inf\",path=\"v1\"} 1\n"
         "req_sum{path=\"v1\"} 0.5\nreq_count{path=\"v1\"} 1\n"
         "req_bucket{le=\"1.0\",path=\"v2\"} 1\nreq_bucket{le=\"+Inf\",path=\"v2\"} 1\n"
         "req_sum{path=\"v2\"} 0.5\nreq_count{path=\"v2\"} 1\n"
         "req_bucket{le=\"1.0\",overflow=\"true\"} 27\nreq_bucket{le=\"+Inf\",overflow=\"true\"} 27\n"
         "req_sum{overflow=\"true\"} 13.5\nreq_count{overflow=\"true\"} 27\n# EOF\n"},
        {"native histogram with classic bounds, the registry's cap", NATIVE, false, true,
         "# HELP req Requests.\n# TYPE req histogram\n"
         "req_bucket{le=\"1.0\",path=\"v0\"} 2\nreq_bucket{le=\"+Inf\",path=\"v0\"} 2\n"
         "req_sum{path=\"v0\"} 1\nreq_count{path=\"v0\"} 2\n"
         "req_bucket{le=\"1.0\",path=\"v1\"} 1\nreq_bucket{le=\"+Inf\",path=\"v1\"} 1\n"
         "req_sum{path=\"v1\"} 0.5\nreq_count{path=\"v1\"} 1\n"
         "req_bucket{le=\"1.0\",path=\"v2\"} 1\nreq_bucket{le=\"+Inf\",path=\"v2\"} 1\n"
         "req_sum{path=\"v2\"} 0.5\nreq_count{path=\"v2\"} 1\n"
         "req_bucket{le=\"1.0\",overflow=\"true\"} 27\nreq_bucket{le=\"+Inf\",overflow=\"true\"} 27\n"
         "req_sum{overflow=\"true\"} 13.5\nreq_count{overflow=\"true\"} 27\n# EOF\n"},
        {"counter with constant labels, the registry's cap", COUNTER, true, true,
         "# HELP req Requests.\n# TYPE req counter\n"
         "req_total{loop=\"a\",path=\"v0\"} 2\nreq_total{loop=\"a\",path=\"v1\"} 1\n"
         "req_total{loop=\"a\",path=\"v2\"} 1\nreq_total{loop=\"a\",overflow=\"true\"} 27\n# EOF\n"},
        {"gauge with constant labels, its own cap", GAUGE, true, false,
         "# HELP req Requests.\n# TYPE req gauge\n"
         "req{loop=\"a\",path=\"v0\"} 2\nreq{loop=\"a\",path=\"v1\"} 1\nreq{loop=\"a\",path=\"v2\"} 1\n"
         "req{loop=\"a\",overflow=\"true\"} 27\n# EOF\n"},
        {"histogram with constant labels, the registry's cap", HISTOGRAM, true, true,
         "# HELP req Requests.\n# TYPE req histogram\n"
         "req_bucket{le=\"1.0\",loop=\"a\",path=\"v0\"} 2\nreq_bucket{le=\"+Inf\",loop=\"a\",path=\"v0\"} 2\n"
         "req_sum{loop=\"a\",path=\"v0\"} 1\nreq_count{loop=\"a\",path=\"v0\"} 2\n"
         "req_bucket{le=\"1.0\",loop=\"a\",path=\"v1\"} 1\nreq_bucket{le=\"+Inf\",loop=\"a\",path=\"v1\"} 1\n"
         "req_sum{loop=\"a\",path=\"v1\"} 0.5\nreq_count{loop=\"a\",path=\"v1\"} 1\n"
         "req_bucket{le=\"1.0\",loop=\"a\",path=\"v2\"} 1\nreq_bucket{le=\"+Inf\",loop=\"a\",path=\"v2\"} 1\n"
         "req_sum{loop=\"a\",path=\"v2\"} 0.5\nreq_count{loop=\"a\",path=\"v2\"} 1\n"
         "req_bucket{le=\"1.0\",loop=\"a\",overflow=\"true\"} 27\n"
         "req_bucket{le=\"+Inf\",loop=\"a\",overflow=\"true\"} 27\n"
         "req_sum{loop=\"a\",overflow=\"true\"} 13.5\nreq_count{loop=\"a\",overflow=\"true\"} 27\n# EOF\n"},
    };
    const int cap = 3;
    // The single finite bucket bound. Observations of 0.5 fall below it, so the le="1.0" and
    // le="+Inf" buckets show the same count. It is declared outside the loop because native.bounds
    // points at it for every row.
    const double one[] = {1};
    nuv_stats_native_opts native{};
    native.max_buckets = 20;
    native.bounds = one;
    native.nbounds = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Made anew for each row, so the exact comparison of log lines below sees only this row's
        // output.
        LogCapture log;
        nuv_stats_registry_init(&reg_);
        if (r.constant_labels)
            nuv_stats_registry_set_labels(&reg_, LV("loop"), LV("a"));
        // Set before the family exists: the family made below has no setting of its own and so
        // follows the registry.
        if (r.registry_cap)
            nuv_stats_set_max_children(&reg_, cap);
        // All four constructors return the same handle type, so the rest of the row need not care
        // about the kind. HISTOGRAM is the final else of the chain, so a kind added to the enum
        // without its own branch would be built as a classic histogram.
        nuv_metric *f = r.k == COUNTER ? nuv_stats_new_counter_v(&reg_, "req", "Requests.", LV("path"))
                        : r.k == GAUGE ? nuv_stats_new_gauge_v(&reg_, "req", "Requests.", LV("path"))
                        : r.k == NATIVE ? nuv_stats_new_native_hist_v(&reg_, "req", "Requests.", &native, LV("path"))
                                        : nuv_stats_new_hist_v(&reg_, "req", "Requests.", one, 1, LV("path"));
        // The family's own cap needs the family's handle, so it can only be set after creation,
        // but it must come before the first update or more than three children could be made.
        if (!r.registry_cap)
            nuv_stats_family_set_max_children(f, cap);
        // Ten times the cap of distinct label sets, then one child that is
        // there already: found as before, not sent to the overflow child.
        for (int i = 0; i <= 10 * cap; i++) {
            std::string v = value(i % (10 * cap));
            const char *lvs[] = {v.c_str(), nullptr};
            if (r.k == HISTOGRAM || r.k == NATIVE)
                nuv_stats_observev(f, lvs, 0.5);
            else
                nuv_stats_addv(f, lvs, 1);
        }
        EXPECT_EQ(text(), r.want);
        nuv_metric_family *fam = as_family(f);
        EXPECT_EQ(fam->index.count, uint32_t(cap)) << "the overflow child is not counted against the cap";
        // Three ordinary children plus the overflow child make 4: child_count includes the
        // overflow child, while index.count does not.
        EXPECT_EQ(fam->child_count, cap + 1);
        EXPECT_EQ(fam->cap.overflowed, uint64_t(9 * cap));
        // Equal to the family's own number because this is the only family in a registry that was
        // initialised for this row.
        EXPECT_EQ(registry_overflowed(&reg_), uint64_t(9 * cap));
        // The vector must match as a whole, so 27 overflowing updates may produce just this one
        // line.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"nuv_stats: family req reached its cap of 3 children; "
                                                        "label values beyond it are counted in its series "
                                                        "{overflow=\"true\"}"});
        nuv_stats_free_metric(f);
        nuv_stats_registry_fini(&reg_);
    }
    // The last row finalised reg_, and TearDown needs an initialised registry to work on.
    nuv_stats_registry_init(&reg_); // for TearDown
}

// Follows the cap in force through family_cap_of as the two settings change, then lowers it
// beneath the number of children already there.
TEST_F(FamilyCapTest, NoCapByDefaultAndTheFamilysSettingOverTheRegistrys)
{
    LogCapture log;
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "req", "Requests.", LV("path"));
    nuv_metric_family *fam = as_family(f);
    EXPECT_EQ(reg_.max_children, 0);
    EXPECT_EQ(family_cap_of(fam), 0);
    for (int i = 0; i < 100; i++)
        nuv_stats_addv(f, LV(value(i).c_str()), 1);
    EXPECT_EQ(fam->child_count, 100);
    // The overflow child is made on demand: a family that never overflowed has none.
    EXPECT_EQ(fam->cap.overflow, nullptr);

    nuv_stats_set_max_children(&reg_, 10);
    EXPECT_EQ(family_cap_of(fam), 10) << "a family follows the registry's cap";
    nuv_stats_family_set_max_children(f, 200);
    EXPECT_EQ(family_cap_of(fam), 200);
    nuv_stats_family_set_max_children(f, 0);
    EXPECT_EQ(family_cap_of(fam), 0) << "0: no cap whatever the registry's";
    // Hands the decision back to the registry, unlike 0, which pins the family to no cap. The cap
    // in force is now 10 while 100 children exist.
    nuv_stats_family_set_max_children(f, NUV_STATS_MAX_CHILDREN_REGISTRY);
    EXPECT_EQ(family_cap_of(fam), 10);

    // A cap below the children present frees none; the next new values overflow.
    nuv_stats_addv(f, LV("v5"), 1);
    // The existing v5 is found and goes from 1 to 2, but the unseen value goes to a newly made
    // overflow child, taking child_count from 100 to 101.
    nuv_stats_addv(f, LV("new"), 1);
    EXPECT_EQ(fam->child_count, 101);
    EXPECT_EQ(nuv_stats_getv(f, LV("v5")), 2.0);
    EXPECT_EQ(fam->cap.overflowed, 1u);
    nuv_stats_family_set_max_children(nullptr, 3); // ignored
}

// Runs on a fixed clock, since staleness depends on time. Collection happens during text(), after
// the stale children are written out, so its effect shows only in the counts and in the next text.
TEST_F(FamilyCapTest, AfterCollectionNewValuesGetTheirOwnChildrenAndTheOverflowChildGoesByAge)
{
    LogCapture log;
    FixedClock clock(1000);
    nuv_stats_set_gc(&reg_, 100);
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "req", "Requests.", LV("path"));
    nuv_stats_family_set_max_children(f, 2);
    // Cap 2 admits v0 and v1; v2 to v5 put 4 into the overflow child.
    for (int i = 0; i < 6; i++)
        nuv_stats_addv(f, LV(value(i).c_str()), 1);
    // Held through the overflow child: a hold like any.
    nuv_metric_l *held = nuv_stats_get_with_lvs(f, LV("v9"));
    nuv_metric_family *fam = as_family(f);
    EXPECT_EQ(held, fam->cap.overflow);
    // Adds through the held child itself, so no label values are passed and none are looked up.
    // The overflow line goes from 4 to 5, but the overflowed count does not move for this add.
    nuv_stats_addv(NUV_CHILD_METRIC(held), nullptr, 1);
    EXPECT_EQ(text(), "# HELP req Requests.\n# TYPE req counter\n"
                      "req_total{path=\"v0\"} 1\nreq_total{path=\"v1\"} 1\nreq_total{overflow=\"true\"} 5\n# EOF\n");

    // Stale: the two children go (published a last time); the held
    // overflow child stays.
    clock.set(1100);
    EXPECT_EQ(text(), "# HELP req Requests.\n# TYPE req counter\n"
                      "req_total{path=\"v0\"} 1\nreq_total{path=\"v1\"} 1\nreq_total{overflow=\"true\"} 5\n# EOF\n");
    EXPECT_EQ(fam->child_count, 1);
    // Collecting v0 and v1 freed both places under the cap, so v6 and v7 get their own children.
    // Only v8 overflows, raising the surviving overflow child from 5 to 6.
    nuv_stats_addv(f, LV("v6"), 1);
    nuv_stats_addv(f, LV("v7"), 1);
    nuv_stats_addv(f, LV("v8"), 1);
    EXPECT_EQ(text(), "# HELP req Requests.\n# TYPE req counter\n"
                      "req_total{path=\"v6\"} 1\nreq_total{path=\"v7\"} 1\nreq_total{overflow=\"true\"} 6\n# EOF\n");

    // Released and stale, the overflow child goes like any; the next
    // overflow makes a new one from zero, and is not logged again.
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    clock.set(1300);
    // Called for its side effect: this pass collects v6, v7 and the released overflow child, last
    // updated at 1100 and now 200 old against a limit of 100.
    text();
    EXPECT_EQ(fam->child_count, 0);
    EXPECT_EQ(fam->cap.overflow, nullptr);
    // With the last child gone, the index has given up its slot array too; the adds below have to
    // build it again.
    EXPECT_EQ(fam->index.slots, nullptr);
    for (int i = 10; i < 13; i++)
        nuv_stats_addv(f, LV(value(i).c_str()), 1);
    EXPECT_EQ(text(), "# HELP req Requests.\n# TYPE req counter\n"
                      "req_total{path=\"v10\"} 1\nreq_total{path=\"v11\"} 1\nreq_total{overflow=\"true\"} 1\n"
                      "# EOF\n");
    EXPECT_EQ(log.count("reached its cap"), 1u);
    // Four for v2 to v5, one for the v9 hold and one for v8 make 6; v12 makes the seventh. The
    // count belongs to the family, so it outlives the collected overflow child whose value
    // restarted from zero.
    EXPECT_EQ(fam->cap.overflowed, 6u + 1u) << "every resolution sent to overflow, the hold's included";
}

// The overflow child is not counted in the index, so operations over the whole family have to
// reach it as well as the indexed children.
TEST_F(FamilyCapTest, ResetAndFreeReachTheOverflowChild)
{
    LogCapture log;
    nuv_metric *f = nuv_stats_new_gauge_v(&reg_, "g", "G.", LV("k"));
    nuv_stats_family_set_max_children(f, 1);
    nuv_stats_setv(f, LV("a"), 3);
    // The cap of 1 is taken by a, so this sets the overflow child to 4, the value any other unseen
    // label then reads.
    nuv_stats_setv(f, LV("b"), 4);
    EXPECT_EQ(nuv_stats_getv(f, LV("zzz")), 4.0) << "every new label set reads the overflow child";
    nuv_stats_reset(f);
    EXPECT_EQ(text(), "# HELP g G.\n# TYPE g gauge\ng{k=\"a\"} 0\ng{overflow=\"true\"} 0\n# EOF\n");
    // Freeing the family with a held overflow child leaves nothing behind
    // (the fixture checks the allocator).
    nuv_stats_get_with_lvs(f, LV("c"));
}

using FamilyCapDeathTest = FamilyCapTest;

// Covers the refusals from both sides: setting a cap where the name overflow is already used, and
// introducing that name where a cap is in force. The expected messages are regular expressions
// matched against the dying process's stderr.
TEST_F(FamilyCapDeathTest, TheOverflowLabelNameAndBadCapsAreMisuse)
{
    // In this style each EXPECT_DEATH starts the test binary again and reruns this test up to that
    // statement. The fatal call happens only in that child process, so the parent's registry is
    // unchanged by it and later lines build on the calls made outside the macros.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nuv_metric *own = nuv_stats_new_counter_v(&reg_, "own", "O.", LV("overflow"));
    nuv_metric *plain = nuv_stats_new_counter_v(&reg_, "plain", "P.", nullptr);
    EXPECT_DEATH(nuv_stats_family_set_max_children(own, 5),
                 "nuv_stats_family_set_max_children: family 'own' has a label named 'overflow'");
    // The registry's cap would reach own, which still follows it, so the call is refused on that
    // family's account.
    EXPECT_DEATH(nuv_stats_set_max_children(&reg_, 5),
                 "nuv_stats_set_max_children: family 'own' has a label named 'overflow'");
    EXPECT_DEATH(nuv_stats_set_max_children(&reg_, -1), "nuv_stats_set_max_children: cap -1 is negative");
    // A null registry is fatal, unlike the null family that the earlier test passes without
    // effect.
    EXPECT_DEATH(nuv_stats_set_max_children(nullptr, 5), "BUG: family_cap: nuv_stats_set_max_children: line [0-9]+");
    EXPECT_DEATH(nuv_stats_family_set_max_children(plain, 5),
                 "nuv_stats_family_set_max_children: 'plain' is no labeled family");
    nuv_stats_family_set_max_children(own, 0); // no cap: allowed
    nuv_stats_set_max_children(&reg_, 5);      // the family opted out
    // Following the registry again would put own under the cap of 5 set just above, so this is
    // refused although no number is passed.
    EXPECT_DEATH(nuv_stats_family_set_max_children(own, NUV_STATS_MAX_CHILDREN_REGISTRY),
                 "nuv_stats_family_set_max_children: family 'own' has a label named 'overflow'");
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "f", "F.", LV("path"));
    EXPECT_DEATH(nuv_stats_family_set_max_children(f, -2),
                 "nuv_stats_family_set_max_children: cap -2 of family 'f' is negative");
    const double one[] = {1};
    // reg_ now has a cap, so a new family is refused at creation, under the constructor's name,
    // wherever the label stands in the list.
    EXPECT_DEATH(nuv_stats_new_gauge_v(&reg_, "g", "G.", LV("a", "overflow")),
                 "nuv_stats_new_gauge_v: label name 'overflow' in a registry with a cap");
    EXPECT_DEATH(nuv_stats_new_hist_v(&reg_, "h", "H.", one, 1, LV("overflow")),
                 "nuv_stats_new_hist_v: label name 'overflow' in a registry with a cap");
    EXPECT_DEATH(nuv_stats_registry_set_labels(&reg_, LV("overflow"), LV("x")),
                 "nuv_stats_registry_set_labels: constant label 'overflow' in a registry with a cap");

    // Constant labels, in a registry without the family above.
    nuv_stats_registry other;
    // A second registry without a cap of its own: in reg_ the registry's cap would be reported
    // first, and here the conflict must come from a single family's cap.
    nuv_stats_registry_init(&other);
    nuv_metric *g = nuv_stats_new_counter_v(&other, "g", "G.", LV("path"));
    nuv_stats_family_set_max_children(g, 5);
    EXPECT_DEATH(nuv_stats_registry_set_labels(&other, LV("overflow"), LV("x")),
                 "nuv_stats_registry_set_labels: constant label 'overflow' while family 'g' has a cap");
    // The registry's cap is 0, so this leaves g uncapped and clears the way for the constant
    // label.
    nuv_stats_family_set_max_children(g, NUV_STATS_MAX_CHILDREN_REGISTRY);
    nuv_stats_registry_set_labels(&other, LV("overflow"), LV("x")); // no cap anywhere: allowed
    // The same conflict in the opposite order: the label is there first and the cap is what gets
    // refused.
    EXPECT_DEATH(nuv_stats_family_set_max_children(g, 5),
                 "nuv_stats_family_set_max_children: the registry of family 'g' has a constant label named "
                 "'overflow'");
    // This registry is local to the test, so the test releases the family and then the registry
    // itself.
    nuv_stats_free_metric(g);
    nuv_stats_registry_fini(&other);
}

} // namespace
