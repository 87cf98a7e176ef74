// The blocks of a large family's children: from its CHILD_SLAB_FROM-th child
// on they come from 2 MiB slabs, one size per slab; a freed block is handed
// out again zeroed; a slab goes with its last child but for one kept empty
// while the family stays large; the allocator charges each slab whole to its
// site and nothing is left once the family is gone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "model/child_slab.h"
#include "model/labels.h"
#include "model/model.h"
#include "test_support.h"

namespace {

// Live bytes and blocks of the slab site (the allocator's figures).
struct slab_site {
    uint64_t bytes = 0, blocks = 0;
};
slab_site slab_site_figures()
{
    static slab_site sum;
    sum = {};
    nuv_malloc_for_each_item([](nuv_malloc_item *it) {
        if (std::strstr(it->site, "child_slab.cpp")) {
            sum.bytes += __atomic_load_n(&it->bytes, __ATOMIC_RELAXED);
            sum.blocks += __atomic_load_n(&it->allocs, __ATOMIC_RELAXED) - __atomic_load_n(&it->frees, __ATOMIC_RELAXED);
        }
    });
    return sum;
}

class ChildSlabTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        nuv_stats_registry_init(&reg);
        base = slab_site_figures();
    }
    void TearDown() override
    {
        nuv_stats_registry_fini(&reg);
        slab_site now = slab_site_figures();
        EXPECT_EQ(now.bytes, base.bytes) << "slab bytes left";
        EXPECT_EQ(now.blocks, base.blocks) << "slabs left";
        NuvTest::TearDown();
    }
    nuv_metric *family(const char *name, uint32_t type = NUV_METRIC_GAUGE)
    {
        static const char *const names[] = {"k", "v", nullptr};
        if (type == NUV_METRIC_GAUGE)
            return nuv_stats_new_gauge_v(&reg, name, "Slab children.", names);
        return nuv_stats_new_counter_v(&reg, name, "Slab children.", names);
    }
    // The child of ("k<i>", v), created if new, with |i| added to it.
    nuv_metric_l *child(nuv_metric *m, int i, const std::string &v = "v")
    {
        char k[32];
        std::snprintf(k, sizeof k, "k%d", i);
        const char *lvs[] = {k, v.c_str(), nullptr};
        nuv_metric_l *c = nuv_stats_get_with_lvs(m, lvs);
        nuv_stats_addv(NUV_CHILD_METRIC(c), nullptr, double(i < 0 ? -i : i));
        nuv_stats_free_metric(NUV_CHILD_METRIC(c)); // released again, still there
        return c;
    }
    double value(nuv_metric *m, int i, const std::string &v = "v")
    {
        char k[32];
        std::snprintf(k, sizeof k, "k%d", i);
        const char *lvs[] = {k, v.c_str(), nullptr};
        return nuv_stats_getv(m, lvs);
    }
    slab_site in_use() const
    {
        slab_site now = slab_site_figures();
        return {now.bytes - base.bytes, now.blocks - base.blocks};
    }
    nuv_stats_registry reg;
    slab_site base;
};

TEST_F(ChildSlabTest, ChildrenPastTheThresholdLieInSlabsChargedWholeAndGoWithThem)
{
    nuv_metric *m = family("slab_big", NUV_METRIC_COUNTER);
    nuv_metric_family *f = as_family(m);
    const int total = CHILD_SLAB_FROM + 30000; // two slabs of counter children
    std::vector<nuv_metric_l *> kids;
    for (int i = 0; i < total; i++)
        kids.push_back(child(m, i));
    std::set<uintptr_t> slabs;
    for (int i = 0; i < total; i++) {
        nuv_metric_l *c = kids[size_t(i)];
        const bool in_slab = (c->flags & NUV_METRIC_SLAB) != 0;
        ASSERT_EQ(in_slab, i >= CHILD_SLAB_FROM) << "child " << i;
        if (in_slab) {
            slabs.insert(reinterpret_cast<uintptr_t>(c) & ~uintptr_t{CHILD_SLAB_BYTES - 1});
            EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 16, 0u);
        }
    }
    const child_slab_figures fig = child_slab_count(f);
    EXPECT_EQ(fig.slabs, 2u);
    EXPECT_EQ(slabs.size(), size_t{fig.slabs});
    EXPECT_EQ(fig.children, uint32_t(total - CHILD_SLAB_FROM));
    EXPECT_EQ(in_use().bytes, uint64_t{fig.slabs} * CHILD_SLAB_BYTES);
    EXPECT_EQ(in_use().blocks, uint64_t{fig.slabs});
    // Every child is its own: found by its values, holding what was added.
    for (int i = 0; i < total; i += 7) {
        ASSERT_EQ(value(m, i), double(i)) << "child " << i;
        char k[32];
        std::snprintf(k, sizeof k, "k%d", i);
        EXPECT_STREQ(child_label_values(kids[size_t(i)])[0], k);
    }
    nuv_stats_free_metric(m);
    EXPECT_EQ(in_use().bytes, 0u);
    EXPECT_EQ(in_use().blocks, 0u);
}

TEST_F(ChildSlabTest, AFreedBlockComesBackZeroedAndTheLastSlabGoesWhenTheFamilyIsSmall)
{
    nuv_metric *m = family("slab_reuse", NUV_METRIC_GAUGE);
    nuv_metric_family *f = as_family(m);
    for (int i = 0; i < CHILD_SLAB_FROM; i++)
        child(m, i);
    EXPECT_EQ(child_slab_count(f).slabs, 0u) << "no slab below the threshold";
    nuv_metric_l *a = child(m, CHILD_SLAB_FROM), *b = child(m, CHILD_SLAB_FROM + 1);
    ASSERT_TRUE(a->flags & NUV_METRIC_SLAB);
    ASSERT_TRUE(b->flags & NUV_METRIC_SLAB);
    EXPECT_EQ(child_slab_count(f).slabs, 1u);
    nuv_stats_free_simple_l(a);
    // Its block is the next one of its size handed out, zeroed: the new
    // child (values of the same block size) starts from nothing and holds its
    // own values.
    const int32_t before = f->child_count;
    const char *lvs[] = {"fresh12", "w", nullptr};
    nuv_metric_l *c = nuv_stats_get_with_lvs(m, lvs);
    EXPECT_EQ(c, a);
    EXPECT_EQ(f->child_count, before + 1);
    EXPECT_EQ(nuv_stats_getv(NUV_CHILD_METRIC(c), nullptr), 0.0);
    EXPECT_EQ(c->holders, 1u);
    EXPECT_STREQ(child_label_values(c)[0], "fresh12");
    EXPECT_STREQ(child_label_values(c)[1], "w");
    EXPECT_EQ(value(m, CHILD_SLAB_FROM + 1), double(CHILD_SLAB_FROM + 1)) << "its neighbour is untouched";
    nuv_stats_free_metric(NUV_CHILD_METRIC(c));
    // The family still has CHILD_SLAB_FROM children once both slab children
    // are gone: the empty slab stays for the next ones.
    nuv_stats_free_simple_l(c);
    nuv_stats_free_simple_l(b);
    ASSERT_EQ(f->child_count, CHILD_SLAB_FROM);
    EXPECT_EQ(child_slab_count(f).slabs, 1u);
    EXPECT_EQ(child_slab_count(f).children, 0u);
    EXPECT_EQ(in_use().bytes, CHILD_SLAB_BYTES);
    nuv_metric_l *d = child(m, -1);
    EXPECT_EQ(child_slab_count(f).slabs, 1u) << "the kept slab serves the next child";
    EXPECT_TRUE(d->flags & NUV_METRIC_SLAB);
    nuv_stats_free_simple_l(d);
    // One child below the threshold, and the kept slab goes.
    char k[32];
    std::snprintf(k, sizeof k, "k%d", 0);
    const char *first[] = {k, "v", nullptr};
    nuv_metric_l *heap_child = nuv_stats_get_with_lvs(m, first);
    EXPECT_FALSE(heap_child->flags & NUV_METRIC_SLAB);
    nuv_stats_free_metric(NUV_CHILD_METRIC(heap_child));
    nuv_stats_free_simple_l(heap_child);
    EXPECT_EQ(child_slab_count(f).slabs, 0u);
    EXPECT_EQ(in_use().bytes, 0u);
    nuv_stats_free_metric(m);
}

// Blocks of other sizes get slabs of their own; blocks larger than slabs
// take stay on the heap; a slab that empties while others hold children goes.
TEST_F(ChildSlabTest, EachBlockSizeHasItsSlabsAndLargeBlocksStayOnTheHeap)
{
    nuv_metric *m = family("slab_sizes");
    nuv_metric_family *f = as_family(m);
    for (int i = 0; i < CHILD_SLAB_FROM; i++)
        child(m, i);
    const std::string longer(40, 'x'); // 32 bytes more than "v": another block size
    nuv_metric_l *s1 = child(m, -1), *s2 = child(m, -2, longer);
    ASSERT_TRUE(s1->flags & NUV_METRIC_SLAB);
    ASSERT_TRUE(s2->flags & NUV_METRIC_SLAB);
    const uintptr_t mask = ~uintptr_t{CHILD_SLAB_BYTES - 1};
    EXPECT_NE(reinterpret_cast<uintptr_t>(s1) & mask, reinterpret_cast<uintptr_t>(s2) & mask);
    EXPECT_EQ(child_slab_count(f).slabs, 2u);
    EXPECT_EQ(value(m, -2, longer), 2.0);
    const std::string huge(600, 'y'); // a block beyond CHILD_SLAB_MAX_BLOCK
    nuv_metric_l *h = child(m, -3, huge);
    EXPECT_FALSE(h->flags & NUV_METRIC_SLAB);
    EXPECT_EQ(value(m, -3, huge), 3.0);
    EXPECT_EQ(child_slab_count(f).slabs, 2u);
    // The first slab empties while the newer one, first of the ring, holds a
    // child: it goes at once (only the first of the ring is kept empty).
    nuv_stats_free_simple_l(s1);
    EXPECT_EQ(child_slab_count(f).slabs, 1u);
    EXPECT_EQ(in_use().bytes, CHILD_SLAB_BYTES);
    EXPECT_EQ(value(m, -2, longer), 2.0);
    nuv_stats_free_metric(m);
}

// Classic histogram children, counters behind the record, in slabs too;
// passes collect them from the slabs as from the heap.
TEST_F(ChildSlabTest, HistogramChildrenInSlabsAreObservedAndCollected)
{
    static const char *const names[] = {"k", "v", nullptr};
    const double bounds[] = {1, 2, 4, 8};
    nuv_metric *m = nuv_stats_new_hist_v(&reg, "slab_hist", "Slab children.", bounds, 4, names);
    nuv_metric_family *f = as_family(m);
    nuv_stats_set_gc(&reg, 0);
    FixedClock clock{1000};
    const int total = CHILD_SLAB_FROM + 100;
    for (int i = 0; i < total; i++) {
        char k[32];
        std::snprintf(k, sizeof k, "k%d", i);
        const char *lvs[] = {k, "v", nullptr};
        nuv_stats_observev(m, lvs, double(i % 10));
    }
    EXPECT_EQ(child_slab_count(f).children, 100u);
    char k[32];
    std::snprintf(k, sizeof k, "k%d", total - 1);
    const char *last[] = {k, "v", nullptr};
    nuv_metric_l *c = nuv_stats_get_with_lvs(m, last);
    EXPECT_TRUE(c->flags & NUV_METRIC_SLAB);
    // The header's inline paths see a held child's flags as any record's: a
    // slab child must not look like a plain native histogram, whose window
    // they would take from the child's holders.
    EXPECT_FALSE(c->flags & NUV_METRIC_HEAD_NATIVE_W);
    // (total - 1) % 10 is 3: one observation, in the bucket of the bound 4.
    EXPECT_EQ(c->value, 3.0);
    const std::vector<uint64_t> counts(c->counts, c->counts + 5);
    EXPECT_EQ(counts, (std::vector<uint64_t>{0, 0, 1, 0, 0}));
    nuv_stats_free_metric(NUV_CHILD_METRIC(c));
    clock.set(2000);
    bufqueue q;
    bufqueue_init(&q);
    nuv_stats_serialize_all(&reg, &q); // collects every released child
    bufqueue_clear(&q);
    EXPECT_EQ(f->child_count, 0);
    EXPECT_EQ(child_slab_count(f).slabs, 0u);
    EXPECT_EQ(in_use().bytes, 0u);
    nuv_stats_free_metric(m);
}

} // namespace
