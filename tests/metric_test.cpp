// The metric model: records and registry, labeled families, value
// operations, histograms and collectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "test_support.h"

namespace {

// A null-terminated copy of the pointers, alive for the full expression.
struct lv {
    // The pointers of the list followed by a null. An empty list leaves just the null, which calls
    // read as a vector of zero label values.
    std::vector<const char *> v;
    // The null goes in after the copy because callees find the number of values by walking to it.
    lv(std::initializer_list<const char *> l) : v(l) { v.push_back(nullptr); }
    // Hands out the vector's own storage, so the pointer dies with the temporary. Only the
    // pointers are copied here; the strings still belong to the caller.
    operator const char *const *() const { return v.data(); }
};

// The message of an assertion site in metric.cpp naming `fn`.
std::string bug_in(const std::string &fn) { return "BUG: metric: " + fn + ": line [0-9]+"; }

// Lists the records in list order by walking the links embedded in them. The pointers are
// borrowed: freeing a metric leaves its entry here dangling.
std::vector<nuv_metric *> registry_metrics(nuv_stats_registry *r)
{
    std::vector<nuv_metric *> out;
    // The list is circular and its head is a bare link inside the registry, not a record. The walk
    // therefore starts after the head and ends on meeting it again; an empty list points to itself
    // and gives no turns.
    for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next)
        out.push_back(link_owner<nuv_metric>(l));
    return out;
}

// The same circular walk over the registry's collectors, again in list order with borrowed
// pointers.
std::vector<nuv_stats_collector *> registry_collectors(nuv_stats_registry *r)
{
    std::vector<nuv_stats_collector *> out;
    for (dlist_link *l = r->collectors.next; l != &r->collectors; l = l->next)
        out.push_back(link_owner<nuv_stats_collector>(l));
    return out;
}

// Lists one bucket of a family from its front. Since new children are pushed at the front, the
// newest comes first.
std::vector<nuv_metric_l *> chain(nuv_metric *family, int bucket)
{
    std::vector<nuv_metric_l *> out;
    // Unlike the registry's lists, a bucket chain is not circular and ends in null, so an empty
    // bucket is a null pointer.
    for (hchain_link *n = as_family(family)->children[bucket]; n; n = n->next)
        out.push_back(link_owner<nuv_metric_l>(n));
    return out;
}

// True for the head of an empty list and for a node that was detached and is in no list. In both
// cases a later unlink writes only to the link itself.
bool self_linked(const dlist_link *l) { return l->next == l && l->prev == l; }

// Gives each test a fresh registry, and on the way out demands that the test has freed its metrics
// and removed its collectors.
class MetricTest : public NuvTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the registry's whole life falls
        // inside it.
        NuvTest::SetUp();
        nuv_stats_registry_init(&reg);
    }
    void TearDown() override
    {
        // Every test frees what it created; the registry must be empty again.
        EXPECT_TRUE(dlist_is_empty(&reg.metrics));
        // Both lists must be looked at before the registry is finished. Finishing detaches entries
        // without freeing them, so a forgotten one would no longer show afterwards.
        EXPECT_TRUE(dlist_is_empty(&reg.collectors));
        nuv_stats_registry_fini(&reg);
        NuvTest::TearDown();
    }
    nuv_stats_registry reg;
};

using MetricDeathTest = MetricTest;
using MetricLinkTest = NuvTest;

// ---------------------------------------------------------------------------
// Links.

TEST_F(MetricLinkTest, DlistRemovePoisonsAndRemoveInitSelfLinks)
{
    // Left uninitialised on purpose: appending sets both pointers of a node, so only the head
    // needs an init call.
    dlist_link head, a, b, c;
    dlist_init(&head);
    // Appending goes to the tail, which gives the order a, b, c.
    for (dlist_link *n : {&a, &b, &c})
        dlist_append(n, &head);
    EXPECT_EQ(head.next, &a);
    EXPECT_EQ(head.prev, &c);
    // Removing from the middle joins the neighbours a and c, then overwrites b's own pointers with
    // two fixed marker values.
    dlist_remove(&b);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.prev, &a);
    // The markers differ for the two pointers and are not null, so a walk through a removed node
    // cannot pass for the end of a chain.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.next), 0x112233u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.prev), 0x445566u);
    // This form leaves the node pointing to itself instead of at the markers, so the node may be
    // unlinked again later.
    dlist_remove_init(&a);
    EXPECT_TRUE(self_linked(&a));
    EXPECT_EQ(head.next, &c);
    // Only c is still listed here. Detaching must reset the node as well as the head, or c would
    // keep pointing at a list it has left.
    dlist_detach_all(&head);
    EXPECT_TRUE(dlist_is_empty(&head));
    EXPECT_TRUE(self_linked(&c));
    // A self-linked node removes itself without touching anything else.
    dlist_remove(&c);
    // Unlinking a self-linked node still ends with the markers in it, and the head it once
    // belonged to stays as it was.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.next), 0x112233u);
    EXPECT_TRUE(self_linked(&head));
}

// A chain node stores the address of whichever pointer leads to it. Removal can thus rewrite that
// pointer without knowing the bucket or whether the node is the first.
TEST_F(MetricLinkTest, HchainPushFrontAndRemove)
{
    hchain_link *head = nullptr;
    hchain_link a, b, c, lone;
    for (hchain_link *n : {&a, &b, &c}) {
        // Initialising is what makes a node that was never pushed removable, as the last part of
        // the test relies on.
        hchain_init_node(n);
        hchain_push_front(n, &head);
    }
    // Pushing a, b, c at the front leaves the chain as c, b, a.
    EXPECT_EQ(head, &c);
    // For the first node the stored address is that of the head variable; for a later node it is
    // the `next` field of the one before it.
    EXPECT_EQ(c.pprev, &head);
    EXPECT_EQ(b.pprev, &c.next);
    hchain_remove(&b);
    // Taking b out must mend both directions: c now leads to a, and a's back address moves from
    // b's field to c's.
    EXPECT_EQ(c.next, &a);
    EXPECT_EQ(a.pprev, &c.next);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.next), 0x112233u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.pprev), 0x445566u);
    // Removing the first node changes `head` itself, reached through the stored address, although
    // the head is not passed in.
    hchain_remove(&c);
    EXPECT_EQ(head, &a);
    EXPECT_EQ(a.pprev, &head);
    hchain_remove(&a);
    EXPECT_EQ(head, nullptr);
    // Never linked: only the node itself is written.
    hchain_init_node(&lone);
    hchain_remove(&lone);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lone.next), 0x112233u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lone.pprev), 0x445566u);
}

// ---------------------------------------------------------------------------
// Registry and records.

TEST_F(MetricTest, RegistryInitAndSetGc)
{
    nuv_stats_registry r;
    // Filling the memory with a non-zero pattern first proves that init sets these fields itself
    // and does not count on zeroed storage. The cast to void pointer marks the raw write as
    // intended.
    std::memset(static_cast<void *>(&r), 0xab, sizeof(r));
    nuv_stats_registry_init(&r);
    // The default is 1800000 ms, which is 30 minutes.
    EXPECT_EQ(r.gc_ms, 1800000);
    EXPECT_TRUE(self_linked(&r.metrics));
    EXPECT_TRUE(self_linked(&r.collectors));
    EXPECT_TRUE(self_linked(&r.reserved));
    // The setter stores whatever it gets, with no range check or clamping: zero, negative numbers
    // and both ends of the type come back unchanged.
    for (int32_t gc : {0, 1, -1, 1800000, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        nuv_stats_set_gc(&r, gc);
        EXPECT_EQ(r.gc_ms, gc);
    }
    nuv_stats_registry_fini(&r);
}

// The low byte of the flags is the type: 1 counter, 2 gauge, 3 histogram. A plain histogram also
// carries 0x1000, which a histogram family does not (see FamilyRecords).
TEST_F(MetricTest, PlainRecordsCarryTheirType)
{
    const double bounds[] = {1, 2};
    struct Case {
        nuv_metric *m;
        uint32_t flags;
    } cases[] = {
        {nuv_stats_new_counter_v(&reg, "c_total", "a counter", nullptr), 0x1},
        {nuv_stats_new_gauge_v(&reg, "g", "a gauge", nullptr), 0x2},
        {nuv_stats_new_hist_v(&reg, "h", "a histogram", bounds, 2, nullptr), 0x1003},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.m->flags, c.flags);
        EXPECT_EQ(c.m->value, 0.0);
    }
    // Going through std::string makes the comparisons below look at the text and not at the
    // pointers.
    std::string name = "c_total", help = "a counter";
    EXPECT_EQ(cases[0].m->name, name);
    EXPECT_EQ(cases[0].m->help, help);
    nuv_metric_hist *h = as_hist(cases[2].m);
    // The record must hold its own copy of the bounds, since the caller's array may go away after
    // creation.
    EXPECT_NE(hist_bounds(h), bounds);
    // `nbounds` counts the bounds the caller gave. The +Inf stored behind them is not included, so
    // index `nbounds` is still a readable bound.
    EXPECT_EQ(h->nbounds, 2u);
    EXPECT_EQ(hist_bounds(h)[0], 1.0);
    EXPECT_EQ(hist_bounds(h)[1], 2.0);
    EXPECT_EQ(hist_bounds(h)[2], HUGE_VAL);
    EXPECT_STREQ(metric_name(cases[2].m), "h");
    EXPECT_STREQ(metric_help(cases[2].m), "a histogram");
    // Two bounds make three counters, the third for values above the last bound.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(h->counts[i], 0u);
    for (auto &c : cases)
        nuv_stats_free_metric(c.m);
}

// A plain histogram is one block: a 32-byte head, n + 1 counters, n bounds and
// +Inf, the name block (its registry and text) and the help text; nothing
// else (see nuv_metric_hist).
TEST_F(MetricTest, PlainHistogramIsOneBlockOfHeadCountersBoundsAndTexts)
{
    // The registry's name table is made with its first metric.
    nuv_metric *first = nuv_stats_new_counter_v(&reg, "first", "first", nullptr);
    // Bytes and chunks are compared before and after each creation, for histograms from one bound
    // up to 39.
    for (int n : {1, 9, 29, 30, 39}) {
        std::vector<double> bounds;
        for (int i = 1; i <= n; i++)
            bounds.push_back(i);
        uint64_t bytes0, chunks0, bytes1, chunks1;
        nuv_malloc_stats(&bytes0, &chunks0);
        nuv_metric *h = nuv_stats_new_hist_v(&reg, "hist_12345", "hist", bounds.data(), n, nullptr);
        nuv_malloc_stats(&bytes1, &chunks1);
        // A single new chunk means that counters, bounds and texts share the record's allocation
        // and go away with it in one free.
        EXPECT_EQ(chunks1 - chunks0, 1u) << n;
        // Each counter and each bound takes 8 bytes, hence 16 for each of the n + 1 pairs, +Inf
        // included. For n = 1 that is 32 + 32 = 64 bytes, then the head of the name block, 11
        // bytes of name and 5 of help, both with their terminators.
        EXPECT_EQ(bytes1 - bytes0, 32u + 16u * uint64_t(n + 1) + offsetof(nuv_metric_name, text) + sizeof "hist_12345" +
                                       sizeof "hist")
            << n;
        nuv_stats_free_metric(h);
    }
    nuv_stats_free_metric(first);
}

TEST_F(MetricTest, NameAndHelpAreCopies)
{
    // Arrays rather than literals, so that the caller's text can be changed after the metric
    // exists.
    char name[] = "orig", help[] = "help";
    nuv_metric *m = nuv_stats_new_gauge_v(&reg, name, help, nullptr);
    name[0] = 'X';
    help[0] = 'X';
    EXPECT_STREQ(m->name, "orig");
    EXPECT_STREQ(m->help, "help");
    nuv_stats_free_metric(m);
}

TEST_F(MetricTest, FamilyRecords)
{
    char n0[] = "method", n1[] = "code";
    // Label names are a null-terminated vector, just like label values. Passing null for it makes
    // a plain metric instead of a family.
    const char *names[] = {n0, n1, nullptr};
    const double bounds[] = {0.5};
    struct Case {
        nuv_metric *m;
        // A family is the type code plus 0x100, so a gauge family is 0x102.
        uint32_t flags;
    } cases[] = {
        {nuv_stats_new_counter_v(&reg, "c", "h", names), 0x101},
        {nuv_stats_new_gauge_v(&reg, "g", "h", names), 0x102},
        {nuv_stats_new_hist_v(&reg, "h", "h", bounds, 1, names), 0x103},
    };
    n0[0] = 'X'; // the family keeps copies
    for (auto &c : cases) {
        nuv_metric_family *f = as_family(c.m);
        EXPECT_EQ(c.m->flags, c.flags);
        EXPECT_EQ(c.m->value, 0.0);
        EXPECT_EQ(f->label_count, 2);
        // A new family has no children and all its buckets are null; children come into being when
        // their values are first used.
        EXPECT_EQ(f->child_count, 0);
        for (int b = 0; b < NUV_FAMILY_BUCKETS; b++)
            EXPECT_EQ(f->children[b], nullptr) << b;
        EXPECT_STREQ(f->label_names[0], "method");
        EXPECT_STREQ(f->label_names[1], "code");
    }
    // A histogram family keeps the bounds once, for its children to be counted by.
    EXPECT_EQ(as_family(cases[2].m)->buckets.count, 1);
    EXPECT_EQ(as_family(cases[2].m)->buckets.bounds[0], 0.5);
    for (auto &c : cases)
        nuv_stats_free_metric(c.m);
}

// Two families of one name are refused (see NameMisuse); a name freed is
// free again.
TEST_F(MetricTest, CreationOrderAndUnlinking)
{
    nuv_metric *a = nuv_stats_new_counter_v(&reg, "same", "first", nullptr);
    nuv_stats_free_metric(a);
    // Creating the same name again works only because the free above gave the name back.
    a = nuv_stats_new_counter_v(&reg, "same", "first", nullptr);
    nuv_metric *b = nuv_stats_new_counter_v(&reg, "next", "second", nullptr);
    nuv_metric *c = nuv_stats_new_gauge_v(&reg, "other", "third", lv({"l"}));
    // Plain metrics and families share one list, in order of creation.
    EXPECT_EQ(registry_metrics(&reg), (std::vector<nuv_metric *>{a, b, c}));
    nuv_stats_free_metric(b);
    EXPECT_EQ(registry_metrics(&reg), (std::vector<nuv_metric *>{a, c}));
    // Freeing the middle record joins its neighbours. The links are compared directly because a
    // forward walk would miss a wrong `prev`.
    EXPECT_EQ(a->link.next, &c->link);
    EXPECT_EQ(c->link.prev, &a->link);
    nuv_stats_free_metric(a);
    // Freeing the first record has to move the registry's own head link on to the next one.
    EXPECT_EQ(reg.metrics.next, &c->link);
    EXPECT_EQ(c->link.prev, &reg.metrics);
    nuv_stats_free_metric(c);
    EXPECT_TRUE(self_linked(&reg.metrics));
    nuv_stats_free_metric(nullptr);
}

TEST_F(MetricTest, TeardownDetachesAndEntriesStayFreeable)
{
    const double bounds[] = {1};
    // A registry of its own, because finishing it while it still has entries is what is tested;
    // the fixture expects `reg` to be emptied first.
    nuv_stats_registry r;
    nuv_stats_registry_init(&r);
    nuv_metric *c = nuv_stats_new_counter_v(&r, "c", "h", nullptr);
    nuv_metric *f = nuv_stats_new_gauge_v(&r, "f", "h", lv({"k"}));
    nuv_metric *h = nuv_stats_new_hist_v(&r, "h", "h", bounds, 1, nullptr);
    nuv_metric_l *held = nuv_stats_get_with_lvs(f, lv({"v"}));
    nuv_stats_collector *col = nuv_stats_add_collector(&r, nullptr, nullptr);
    // Finishing the registry frees none of its entries. It only detaches them, so the caller still
    // owns each metric and collector and must free it.
    nuv_stats_registry_fini(&r);
    EXPECT_TRUE(self_linked(&r.metrics));
    EXPECT_TRUE(self_linked(&r.collectors));
    EXPECT_TRUE(self_linked(&r.reserved));
    // Self-linked records are what lets the later frees unlink without reaching the registry.
    for (nuv_metric *m : {c, f, h})
        EXPECT_TRUE(self_linked(&m->link));
    EXPECT_TRUE(self_linked(&col->link));
    // The detached entries still work and are freed without writing into
    // the registry.
    nuv_stats_setv(NUV_CHILD_METRIC(held), nullptr, 4);
    // Lookup by label values uses only the family's own buckets, so it goes on working without the
    // registry.
    EXPECT_EQ(nuv_stats_getv(f, lv({"v"})), 4.0);
    nuv_stats_registry before;
    // A byte copy of the finished registry. A free that still followed an old link would change
    // it, and the comparison at the end would show that.
    std::memcpy(static_cast<void *>(&before), &r, sizeof(r));
    // Gives the handle back before its family goes; freeing the family destroys the child, after
    // which the handle would dangle.
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    nuv_stats_remove_collector(col);
    // An order other than that of creation, since detached records no longer depend on each other.
    for (nuv_metric *m : {h, c, f})
        nuv_stats_free_metric(m);
    EXPECT_EQ(std::memcmp(&before, &r, sizeof(r)), 0);
}

TEST_F(MetricDeathTest, RecordMisuse)
{
    // A death test runs its statement in a child process, so `reg` in this process gains no entry
    // and the same name can be used again and again.
    EXPECT_DEATH(nuv_stats_new_counter_v(&reg, nullptr, "h", nullptr), bug_in("nuv_stats_init_metric"));
    EXPECT_DEATH(nuv_stats_new_gauge_v(&reg, "n", nullptr, nullptr), bug_in("nuv_stats_init_metric"));
    // An empty vector is not the same as null: null asks for a plain metric, while an empty one
    // asks for a family without labels, which is refused.
    EXPECT_DEATH(nuv_stats_new_counter_v(&reg, "n", "h", lv({})), bug_in("nuv_stats_init_metric_v"));
    const double bounds[] = {1};
    EXPECT_DEATH(nuv_stats_new_hist_v(&reg, "n", "h", bounds, 1, lv({})), bug_in("nuv_stats_init_metric_v"));
    // Only the type codes 1 to 3 exist, so these stand for one below, one above and a full low
    // byte.
    for (uint32_t code : {0u, 4u, 0xffu}) {
        // A zeroed record on the stack will do, as the type is refused before anything is freed.
        nuv_metric bogus{};
        bogus.flags = code;
        EXPECT_DEATH(nuv_stats_free_metric(&bogus), bug_in("nuv_stats_free_metric")) << code;
    }
}

// ---------------------------------------------------------------------------
// Labeled families.

TEST_F(MetricTest, NowMsReadsTheLoopElseTheAbsoluteClock)
{
    // Without a loop on this thread, now_ms() has to fall back to the absolute clock; with one,
    // the first half would test something else.
    ASSERT_EQ(nuv_thread_tls()->loop, nullptr);
    // Readings taken before and after enclose the value, so the test holds however long the calls
    // take. The clock counts microseconds, hence the division.
    uint64_t lo = get_abs_time_us() / 1000;
    uint64_t t = now_ms();
    uint64_t hi = get_abs_time_us() / 1000;
    EXPECT_LE(lo, t);
    EXPECT_LE(t, hi);
    // While this object lives, now_ms() returns the number it was given.
    FixedClock clock(123456789);
    EXPECT_EQ(now_ms(), 123456789u);
}

TEST_F(MetricTest, HashExamples)
{
    // `filed`: the bucket of the child's text, which for values that are not
    // well-formed UTF-8 is the hash of their repaired text (U+FFFD is EF BF BD).
    struct Case {
        std::vector<const char *> values;
        // The hash starts at 5381 and for each byte multiplies by 33 and adds the byte. For "a"
        // that is 5381 * 33 + 97 = 177670, and with "b" 177670 * 33 + 98 = 5863208. Bytes from
        // 0x80 up are added as negative numbers: C3 counts as -61, giving 177573 - 61 = 177512.
        uint32_t hash;
        // The bucket of the raw hash, the remainder by 16: 177670 leaves 6. It differs from
        // `filed` only for the values that need repair, such as a lone C3, which goes from 8 to 0.
        int bucket;
        int filed;
    } cases[] = {
        {{"a"}, 177670, 6, 6},
        {{"a", "b"}, 5863208, 8, 8},
        {{"ab"}, 5863208, 8, 8},
        {{""}, 5381, 5, 5},
        {{"\xC3"}, 177512, 8, 0},                         // repaired: one U+FFFD
        {{"\xFF\xFE\x80"}, 193375714, 2, 6},              // repaired: three
        {{"\xC3\xA9"}, 5857809, 1, 1},                    // well-formed: as given
        {{"\xEF\xBF\xBD"}, 193356272, 0, 0},
        {{"abcdefghijklmnop"}, 4162103949u, 13, 13}, // wraps
    };
    for (auto &c : cases) {
        // The terminator is added to a copy, because `c.values` must keep its true length for the
        // number of label names below.
        auto v = c.values;
        v.push_back(nullptr);
        // Starts out true, so the scan has to clear it for plain ASCII values and cannot pass by
        // leaving it alone.
        bool high = true;
        EXPECT_EQ(lvs_hash(v.data()), c.hash) << c.values[0];
        // The scanning variant must return the same hash as the plain one while also reporting
        // whether any byte is 0x80 or higher.
        EXPECT_EQ(lvs_hash_scan(v.data(), &high), c.hash) << c.values[0];
        bool want_high = false;
        for (const char *value : c.values)
            for (const char *p = value; *p; p++)
                want_high |= static_cast<uint8_t>(*p) >= 0x80;
        EXPECT_EQ(high, want_high) << c.values[0];
        EXPECT_EQ(int(lvs_hash(v.data()) % 16), c.bucket);
        // The family files the child under the bucket of its text.
        std::vector<const char *> names = {"l0", "l1", "l2"};
        // A family accepts only as many values as it has names, so the list is cut to one or two
        // names before it is terminated.
        names.resize(c.values.size());
        names.push_back(nullptr);
        nuv_metric *f = nuv_stats_new_gauge_v(&reg, "f", "h", names.data());
        nuv_metric_l *child = metric_l_get_or_create(f, v.data());
        // Comparing the whole chain shows both that the child is in the expected bucket and that
        // nothing else is.
        EXPECT_EQ(chain(f, c.filed), std::vector<nuv_metric_l *>{child}) << c.values[0];
        nuv_stats_free_metric(f);
    }
    // Hashing "b" with the hash of "a" as the seed equals hashing "ab". That is why the borders
    // between label values leave no trace in the hash.
    EXPECT_EQ(str_hash("b", 177670), 5863208u);
}

TEST_F(MetricTest, SameValuesSameChildAndLastAccessMoves)
{
    // A fixed clock makes the access stamps exact numbers; each step below moves it first, so that
    // a missed or extra stamp shows.
    FixedClock clock(1000);
    nuv_metric *f = nuv_stats_new_counter_v(&reg, "f", "h", lv({"a", "b"}));
    nuv_metric_l *c1 = metric_l_get_or_create(f, lv({"x", "y"}));
    EXPECT_EQ(c1->last_access, 1000u);
    // Each child points back to its family, which is where its label names and bounds are kept.
    EXPECT_EQ(c1->family, as_family(f));
    EXPECT_STREQ(child_label_values(c1)[0], "x");
    EXPECT_STREQ(child_label_values(c1)[1], "y");
    clock.set(2500);
    // An operation on the family first resolves the values to a child, and that lookup sets the
    // stamp.
    nuv_stats_addv(f, lv({"x", "y"}), 2);
    EXPECT_EQ(c1->last_access, 2500u);
    clock.set(4000);
    EXPECT_EQ(nuv_stats_getv(f, lv({"x", "y"})), 2.0); // a read is an access too
    EXPECT_EQ(c1->last_access, 4000u);
    EXPECT_EQ(metric_l_get_or_create(f, lv({"x", "y"})), c1);
    // Four lookups of the same values have made a single child.
    EXPECT_EQ(as_family(f)->child_count, 1);
    nuv_stats_free_metric(f);
}

TEST_F(MetricTest, EqualConcatenationsAreDistinctChildrenInOneBucket)
{
    nuv_metric *f = nuv_stats_new_gauge_v(&reg, "f", "h", lv({"p", "q"}));
    nuv_metric_l *c1 = metric_l_get_or_create(f, lv({"a", "b"}));
    nuv_metric_l *c2 = metric_l_get_or_create(f, lv({"ab", ""}));
    nuv_metric_l *c3 = metric_l_get_or_create(f, lv({"", "ab"}));
    EXPECT_EQ(as_family(f)->child_count, 3);
    // All three pairs join to "ab", so they share the hash 5863208 and bucket 8. Only comparing
    // value by value keeps them apart.
    EXPECT_EQ(chain(f, 8), (std::vector<nuv_metric_l *>{c3, c2, c1})); // newest first
    nuv_stats_setv(f, lv({"a", "b"}), 1);
    nuv_stats_setv(f, lv({"ab", ""}), 2);
    nuv_stats_setv(f, lv({"", "ab"}), 3);
    // Distinct numbers prove that each write found its own child within the shared chain.
    EXPECT_EQ(c1->value, 1.0);
    EXPECT_EQ(c2->value, 2.0);
    EXPECT_EQ(c3->value, 3.0);
    EXPECT_EQ(as_family(f)->child_count, 3);
    nuv_stats_free_metric(f);
}

TEST_F(MetricTest, LabelValuesAreCopiedAndComparedBytewise)
{
    nuv_metric *f = nuv_stats_new_gauge_v(&reg, "f", "h", lv({"k"}));
    // A buffer that can be changed, to show that the child does not point into it.
    char val[] = "abc";
    nuv_metric_l *c = metric_l_get_or_create(f, lv({val}));
    val[2] = 'd';
    EXPECT_STREQ(child_label_values(c)[0], "abc");
    // Each of these differs from "abc" in one way: the last byte, the length, the case. Each
    // lookup therefore makes a new child.
    EXPECT_NE(metric_l_get_or_create(f, lv({"abd"})), c);
    EXPECT_NE(metric_l_get_or_create(f, lv({"ab"})), c);
    EXPECT_NE(metric_l_get_or_create(f, lv({"ABC"})), c);
    EXPECT_EQ(metric_l_get_or_create(f, lv({"abc"})), c);
    // The children are "abc", "abd", "ab" and "ABC".
    EXPECT_EQ(as_family(f)->child_count, 4);
    nuv_stats_free_metric(f);
}

TEST_F(MetricTest, ChildFlagsHoldAndRelease)
{
    FixedClock clock(10);
    const double bounds[] = {1};
    nuv_metric *cf = nuv_stats_new_counter_v(&reg, "c", "h", lv({"k"}));
    nuv_metric *gf = nuv_stats_new_gauge_v(&reg, "g", "h", lv({"k"}));
    nuv_metric *hf = nuv_stats_new_hist_v(&reg, "h", "h", bounds, 1, lv({"k"}));
    // Operations through the family create the child but take no hold on it.
    nuv_stats_addv(cf, lv({"v"}), 1);
    nuv_stats_setv(gf, lv({"v"}), 1);
    nuv_stats_observev(hf, lv({"v"}), 1);
    // 0xA01 is the type 1 plus 0x200 for a child plus 0x800 for released, meaning that nobody
    // holds a handle.
    EXPECT_EQ(metric_l_get_or_create(cf, lv({"v"}))->flags, 0xA01u);
    EXPECT_EQ(metric_l_get_or_create(gf, lv({"v"}))->flags, 0xA02u);
    EXPECT_EQ(metric_l_get_or_create(hf, lv({"v"}))->flags, 0xA03u);

    clock.set(20);
    // Taking a handle clears 0x800, turning 0xA02 into 0x202, counts one holder and stamps the
    // access.
    nuv_metric_l *held = nuv_stats_get_with_lvs(gf, lv({"v"}));
    EXPECT_EQ(held->flags, 0x202u);
    EXPECT_EQ(held->last_access, 20u);
    EXPECT_EQ(held->holders, 1u);
    clock.set(30);
    EXPECT_EQ(nuv_stats_get_with_lvs(gf, lv({"v"})), held); // the same child, a second holder
    EXPECT_EQ(held->flags, 0x202u);
    EXPECT_EQ(held->holders, 2u);
    // Operations on the handle skip the lookup and leave the stamp alone.
    clock.set(40);
    nuv_stats_setv(NUV_CHILD_METRIC(held), nullptr, 7);
    // A child handle already stands for its values, so it takes null or an empty vector, never
    // values of its own.
    nuv_stats_addv(NUV_CHILD_METRIC(held), lv({}), 1);
    EXPECT_EQ(nuv_stats_getv(NUV_CHILD_METRIC(held), nullptr), 8.0);
    // Still the time of the second get at 30, although the clock stood at 40 for the three
    // operations.
    EXPECT_EQ(held->last_access, 30u);
    // Every holder gives the child back; the last release makes it released.
    clock.set(45);
    // On a child handle this call gives back one hold instead of freeing. The flags stay as they
    // are while another holder remains, but the stamp moves with each release.
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    EXPECT_EQ(held->flags, 0x202u);
    EXPECT_EQ(held->holders, 1u);
    EXPECT_EQ(held->last_access, 45u);
    clock.set(50);
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    EXPECT_EQ(held->holders, 0u);
    // With the last holder gone 0x800 is set again. The child stays in the family with its value.
    EXPECT_EQ(held->flags, 0xA02u);
    EXPECT_EQ(held->last_access, 50u);
    EXPECT_EQ(held->value, 8.0); // released, not freed
    EXPECT_EQ(as_family(gf)->child_count, 1);
    EXPECT_EQ(nuv_stats_get_with_lvs(nullptr, lv({"v"})), nullptr);
    for (nuv_metric *m : {cf, gf, hf})
        nuv_stats_free_metric(m);
}

TEST_F(MetricTest, FreeOneChildKeepsItsChainNeighbours)
{
    nuv_metric *f = nuv_stats_new_gauge_v(&reg, "f", "h", lv({"k"}));
    // "a", "q" and "A" all hash into bucket 6.
    nuv_metric_l *a = metric_l_get_or_create(f, lv({"a"}));
    nuv_metric_l *q = metric_l_get_or_create(f, lv({"q"}));
    nuv_metric_l *A = metric_l_get_or_create(f, lv({"A"}));
    // Newest first puts q in the middle, so the three frees below cover a middle node, the front
    // of a chain and the last one left.
    ASSERT_EQ(chain(f, 6), (std::vector<nuv_metric_l *>{A, q, a}));
    // This frees the child itself, unlike giving back a handle: it leaves its chain and the
    // family's count goes down.
    nuv_stats_free_simple_l(q);
    EXPECT_EQ(as_family(f)->child_count, 2);
    EXPECT_EQ(chain(f, 6), (std::vector<nuv_metric_l *>{A, a}));
    // Lookups must still reach the neighbours on both sides of the gap, and return the same
    // objects.
    EXPECT_EQ(metric_l_get_or_create(f, lv({"a"})), a);
    EXPECT_EQ(metric_l_get_or_create(f, lv({"A"})), A);
    nuv_stats_free_simple_l(A);
    EXPECT_EQ(chain(f, 6), std::vector<nuv_metric_l *>{a});
    nuv_stats_free_simple_l(a);
    // An emptied bucket is null again, as in a new family.
    EXPECT_EQ(as_family(f)->children[6], nullptr);
    EXPECT_EQ(as_family(f)->child_count, 0);
    // A collected child's value is gone: the same values start again at 0.
    nuv_stats_setv(f, lv({"a"}), 5);
    // The lookup finds the child holding 5 and the call frees it; the read that follows creates a
    // new one.
    nuv_stats_free_simple_l(metric_l_get_or_create(f, lv({"a"})));
    EXPECT_EQ(nuv_stats_getv(f, lv({"a"})), 0.0);
    nuv_stats_free_metric(f);
}

TEST_F(MetricTest, FreeingFamilyFreesHeldAndReleasedChildren)
{
    const double bounds[] = {1, 2, 3};
    nuv_metric *hf = nuv_stats_new_hist_v(&reg, "h", "h", bounds, 3, lv({"a", "b"}));
    nuv_metric *cf = nuv_stats_new_counter_v(&reg, "c", "h", lv({"a"}));
    char buf[16];
    // The values run from v0 to v39, and the held child brings each family to 41.
    for (int i = 0; i < 40; i++) { // several children per chain
        std::snprintf(buf, sizeof buf, "v%d", i);
        nuv_stats_observev(hf, lv({buf, "x"}), i);
        nuv_stats_addv(cf, lv({buf}), i);
    }
    // The handles are dropped on purpose. Freeing the family has to free its children whether or
    // not someone holds them, so a handle must not be used after that.
    nuv_stats_get_with_lvs(hf, lv({"held", "x"}));
    nuv_stats_get_with_lvs(cf, lv({"held"}));
    EXPECT_EQ(as_family(hf)->child_count, 41);
    EXPECT_EQ(as_family(cf)->child_count, 41);
    nuv_stats_free_metric(hf);
    nuv_stats_free_metric(cf);
    // The fixture finds no byte left at any site.
}

TEST_F(MetricDeathTest, LabelMisuse)
{
    nuv_metric *f = nuv_stats_new_gauge_v(&reg, "f", "h", lv({"a", "b"}));
    nuv_metric *plain = nuv_stats_new_gauge_v(&reg, "p", "h", nullptr);
    // A held child, needed below to test both values given to a handle and a release too many.
    nuv_metric_l *held = nuv_stats_get_with_lvs(f, lv({"x", "y"}));
    // Each message names the call the host made, not the resolution inside.
    EXPECT_DEATH(nuv_stats_setv(f, nullptr, 1), bug_in("nuv_stats_setv"));
    // The empty vector has zero values where the family needs two, so it is refused like one that
    // is too short or too long.
    EXPECT_DEATH(nuv_stats_setv_ex(f, lv({}), 1, 0), bug_in("nuv_stats_setv_ex"));
    EXPECT_DEATH(nuv_stats_setv(f, lv({"x"}), 1), bug_in("nuv_stats_setv"));
    EXPECT_DEATH(nuv_stats_getv(f, lv({"x", "y", "z"})), bug_in("nuv_stats_getv"));
    EXPECT_DEATH(nuv_stats_get_with_lvs(f, lv({"x"})), bug_in("nuv_stats_get_with_lvs"));
    EXPECT_DEATH(nuv_stats_addv(f, lv({"x"}), 1), bug_in("nuv_stats_addv"));
    EXPECT_DEATH(nuv_stats_setv(plain, lv({"x"}), 1), bug_in("nuv_stats_setv"));
    // The values are refused even though they are the child's own: a handle takes none.
    EXPECT_DEATH(nuv_stats_getv(NUV_CHILD_METRIC(held), lv({"x", "y"})), bug_in("nuv_stats_getv"));
    // The inner lookup is told the name of its caller and puts that into the message, so the
    // report points at the outer call.
    EXPECT_DEATH(get_with_lvs(plain, lv({""}), "the_caller"), bug_in("the_caller"));
    EXPECT_DEATH(nuv_stats_get_with_lvs(plain, nullptr), bug_in("nuv_stats_get_with_lvs"));
    EXPECT_DEATH(nuv_stats_get_with_lvs(NUV_CHILD_METRIC(held), nullptr), bug_in("nuv_stats_get_with_lvs"));
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    // The only hold was given back on the line before, so a second release finds no holder and is
    // fatal.
    EXPECT_DEATH(nuv_stats_free_metric(NUV_CHILD_METRIC(held)), bug_in("nuv_stats_free_metric"));
    // Bookkeeping that went wrong is caught where the counts are checked.
    EXPECT_DEATH(
        {
            as_family(f)->child_count = 0;
            nuv_stats_free_simple_l(held);
        },
        bug_in("nuv_stats_free_simple_l"));
    // The count claims two children while the buckets hold one; freeing the family compares the
    // two and stops.
    EXPECT_DEATH(
        {
            as_family(f)->child_count = 2;
            nuv_stats_free_metric(f);
        },
        bug_in("free_metric_labeled"));
    // The false counts above were set only in the death tests' child processes. Here the count is
    // still 1, so this free succeeds.
    nuv_stats_free_metric(f);
    nuv_stats_free_metric(plain);
}

// ---------------------------------------------------------------------------
// Value operations.

TEST_F(MetricTest, CounterAndGaugeChecks)
{
    nuv_metric *c = nuv_stats_new_counter_v(&reg, "c", "h", nullptr);
    nuv_metric *g = nuv_stats_new_gauge_v(&reg, "g", "h", nullptr);
    nuv_stats_setv(c, nullptr, 5);
    EXPECT_EQ(nuv_stats_getv(c, nullptr), 5.0);
    nuv_stats_setv(c, nullptr, 5); // equal is not lower
    // With 0 as the last argument the check against lowering a counter is off, so 5 may become 3.
    nuv_stats_setv_ex(c, nullptr, 3, 0);
    EXPECT_EQ(nuv_stats_getv(c, nullptr), 3.0);
    // The number 2 has its lowest bit clear, so the check is off here too and 3 may drop to 1.
    nuv_stats_setv_ex(c, nullptr, 1, 2); // only bit 1 counts
    EXPECT_EQ(nuv_stats_getv(c, nullptr), 1.0);
    nuv_stats_addv(c, lv({}), 2.5);
    nuv_stats_addv(c, nullptr, 0);
    // 1 + 2.5 + 0 = 3.5. Null and an empty vector mean the same for a plain metric.
    EXPECT_EQ(nuv_stats_getv(c, lv({})), 3.5);

    nuv_stats_setv(g, nullptr, 5);
    nuv_stats_setv(g, nullptr, 3); // monotonic binds counters only
    nuv_stats_setv(g, nullptr, 0);
    EXPECT_EQ(nuv_stats_getv(g, nullptr), 0.0);
    nuv_stats_setv(g, nullptr, 1);
    // Takes the gauge from 1 to exactly 0, which is allowed; only a result below zero is refused.
    nuv_stats_addv(g, nullptr, -1);
    EXPECT_EQ(nuv_stats_getv(g, nullptr), 0.0);
    nuv_stats_addv(g, nullptr, 2);
    nuv_stats_addv(g, nullptr, -0.5);
    EXPECT_EQ(nuv_stats_getv(g, nullptr), 1.5);
    nuv_stats_free_metric(c);
    nuv_stats_free_metric(g);
}

TEST_F(MetricTest, NanPassesEveryValueCheck)
{
    // Every comparison with NaN is false. The checks ask whether a value is bad, so NaN never
    // trips them and gets stored.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    nuv_metric *c = nuv_stats_new_counter_v(&reg, "c", "h", nullptr);
    nuv_metric *g = nuv_stats_new_gauge_v(&reg, "g", "h", nullptr);
    nuv_stats_setv(c, nullptr, 5);
    nuv_stats_setv(c, nullptr, nan); // 5 > NaN is false
    EXPECT_TRUE(std::isnan(c->value));
    // After a NaN a counter accepts any value that is not negative, since there is nothing left to
    // be lower than.
    nuv_stats_setv(c, nullptr, 1); // NaN > 1 is false
    EXPECT_EQ(c->value, 1.0);
    nuv_stats_addv(c, nullptr, nan);
    EXPECT_TRUE(std::isnan(c->value));
    nuv_stats_setv(g, nullptr, nan);
    EXPECT_TRUE(std::isnan(g->value));
    nuv_stats_addv(g, nullptr, -1); // NaN - 1 < 0 is false
    EXPECT_TRUE(std::isnan(g->value));
    nuv_stats_free_metric(c);
    nuv_stats_free_metric(g);
}

TEST_F(MetricTest, GetvThroughFamilyCreatesReleasedChild)
{
    nuv_metric *f = nuv_stats_new_counter_v(&reg, "f", "h", lv({"k"}));
    nuv_stats_addv(f, lv({"old"}), 4);
    // Even a read creates the child if the values are new. It starts at 0 and is released at once,
    // as nobody holds it.
    EXPECT_EQ(nuv_stats_getv(f, lv({"new"})), 0.0);
    EXPECT_EQ(as_family(f)->child_count, 2);
    EXPECT_EQ(metric_l_get_or_create(f, lv({"new"}))->flags, 0xA01u);
    EXPECT_EQ(nuv_stats_getv(f, lv({"old"})), 4.0);
    EXPECT_EQ(f->value, 0.0); // a family's own value is never touched
    nuv_stats_free_metric(f);
}

TEST_F(MetricTest, ResetZeroesValuesAndKeepsChildren)
{
    FixedClock clock(77);
    nuv_metric *f = nuv_stats_new_gauge_v(&reg, "f", "h", lv({"k"}));
    nuv_metric *p = nuv_stats_new_counter_v(&reg, "p", "h", nullptr);
    // One held child and two released ones, to show that a reset treats them alike.
    nuv_metric_l *held = nuv_stats_get_with_lvs(f, lv({"held"}));
    nuv_stats_setv(f, lv({"x"}), 1);
    nuv_stats_setv(f, lv({"y"}), 2);
    nuv_stats_setv(NUV_CHILD_METRIC(held), nullptr, 3);
    nuv_stats_setv(p, nullptr, 9);
    // Moves the clock after the last access, so a reset that stamped the children would leave 99
    // in them instead of 77.
    clock.set(99);
    nuv_stats_reset(f);
    EXPECT_EQ(as_family(f)->child_count, 3);
    for (const char *v : {"x", "y", "held"}) {
        nuv_metric_l *c = nullptr;
        // The children are found by walking the buckets. A lookup by value would count as an
        // access and overwrite the stamp that is checked below.
        for (int b = 0; b < NUV_FAMILY_BUCKETS; b++)
            for (nuv_metric_l *x : chain(f, b))
                if (std::strcmp(child_label_values(x)[0], v) == 0)
                    c = x;
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->value, 0.0);
        EXPECT_EQ(c->last_access, 77u); // reset is no access
        // Zeroing the value leaves the hold alone: the held child stays 0x202 and the others
        // 0xA02.
        EXPECT_EQ(c->flags, c == held ? 0x202u : 0xA02u);
    }
    nuv_stats_reset(p); // a counter too may be reset
    EXPECT_EQ(p->value, 0.0);
    nuv_stats_setv(NUV_CHILD_METRIC(held), nullptr, 3);
    // Resetting through a handle zeroes just that child.
    nuv_stats_reset(NUV_CHILD_METRIC(held));
    EXPECT_EQ(held->value, 0.0);
    nuv_stats_reset(nullptr);
    nuv_stats_free_metric(f);
    nuv_stats_free_metric(p);
}

TEST_F(MetricTest, NullHandlesDoNothing)
{
    // An address that is never read through; it only has to come back unchanged, as does the -7.
    uint64_t *counts = reinterpret_cast<uint64_t *>(0x1);
    int32_t n = -7;
    uint64_t buf[2] = {};
    // The arguments are ones a real metric would refuse: negative values, stray label values, a
    // count of 99 for a buffer of two. A null handle has to return before any of them is checked.
    nuv_stats_setv(nullptr, lv({"x"}), -1);
    nuv_stats_setv_ex(nullptr, nullptr, -1, 1);
    nuv_stats_addv(nullptr, nullptr, -1);
    EXPECT_EQ(nuv_stats_getv(nullptr, lv({"a", "b"})), 0.0);
    nuv_stats_reset(nullptr);
    nuv_stats_observev(nullptr, nullptr, 1);
    // A null result is the caller's only sign that nothing was written, since the two outputs keep
    // their old contents.
    EXPECT_EQ(nuv_stats_hist_get_refv(nullptr, &counts, &n, nullptr), nullptr);
    EXPECT_EQ(counts, reinterpret_cast<uint64_t *>(0x1));
    EXPECT_EQ(n, -7);
    EXPECT_EQ(nuv_stats_hist_getv(nullptr, buf, 99, nullptr), 0.0);
    nuv_stats_hist_setv(nullptr, 1, buf, 99, nullptr);
    EXPECT_EQ(nuv_stats_get_with_lvs(nullptr, nullptr), nullptr);
    nuv_stats_free_metric(nullptr);
    nuv_stats_remove_collector(nullptr);
}

TEST_F(MetricDeathTest, ValueMisuse)
{
    const double bounds[] = {1};
    nuv_metric *c = nuv_stats_new_counter_v(&reg, "c", "h", nullptr);
    nuv_metric *g = nuv_stats_new_gauge_v(&reg, "g", "h", nullptr);
    nuv_metric *cf = nuv_stats_new_counter_v(&reg, "cf", "h", lv({"k"}));
    nuv_metric *h = nuv_stats_new_hist_v(&reg, "h", "h", bounds, 1, nullptr);
    nuv_metric *hf = nuv_stats_new_hist_v(&reg, "hf", "h", bounds, 1, lv({"k"}));
    nuv_stats_setv(c, nullptr, 5);
    nuv_stats_setv(g, nullptr, 1);
    // Creates the child "x" with 5, which the lower 4.5 in the table is measured against.
    nuv_stats_setv(cf, lv({"x"}), 5);
    struct Case {
        const char *what;
        // The call is wrapped so that it does not run while the table is built, but only inside
        // the death test.
        std::function<void()> op;
        const char *fn;
    } cases[] = {
        {"counter set lower", [&] { nuv_stats_setv(c, nullptr, 3); }, "nuv_stats_setv"},
        {"counter set lower, ex", [&] { nuv_stats_setv_ex(c, nullptr, 3, 1); }, "nuv_stats_setv_ex"},
        {"child set lower", [&] { nuv_stats_setv(cf, lv({"x"}), 4.5); }, "nuv_stats_setv"},
        {"gauge set negative", [&] { nuv_stats_setv(g, nullptr, -1); }, "nuv_stats_setv"},
        {"negative, unchecked", [&] { nuv_stats_setv_ex(g, nullptr, -0.5, 0); }, "nuv_stats_setv_ex"},
        {"gauge below zero", [&] { nuv_stats_addv(g, nullptr, -2); }, "nuv_stats_addv"},
        {"counter negative amount", [&] { nuv_stats_addv(c, nullptr, -1); }, "nuv_stats_addv"},
        // The amount and value checks come before resolution: a vector of
        // the wrong length is not even looked at.
        {"amount before lookup", [&] { nuv_stats_addv(cf, lv({"a", "b"}), -1); }, "nuv_stats_addv"},
        {"value before lookup", [&] { nuv_stats_setv(cf, nullptr, -1); }, "nuv_stats_setv"},
        {"type before lookup", [&] { nuv_stats_getv(hf, nullptr); }, "nuv_stats_getv"},
        {"set on histogram", [&] { nuv_stats_setv(h, nullptr, 1); }, "nuv_stats_setv"},
        {"set_ex on histogram", [&] { nuv_stats_setv_ex(h, nullptr, 1, 0); }, "nuv_stats_setv_ex"},
        {"add on histogram", [&] { nuv_stats_addv(h, nullptr, 1); }, "nuv_stats_addv"},
        {"get on histogram", [&] { nuv_stats_getv(h, nullptr); }, "nuv_stats_getv"},
        {"reset on histogram", [&] { nuv_stats_reset(hf); }, "nuv_stats_reset"},
    };
    // Each case runs in its own child process and starts from the values set above. The gauge is
    // therefore 1 whenever 2 is taken from it, giving the refused -1.
    for (auto &k : cases)
        EXPECT_DEATH(k.op(), bug_in(k.fn)) << k.what;
    for (nuv_metric *m : {c, g, cf, h, hf})
        nuv_stats_free_metric(m);
}

// ---------------------------------------------------------------------------
// Histograms.

std::vector<uint64_t> counts_of(nuv_metric *h, const char *const *lvs = nullptr)
{
    // Copies the current counts, so a later observation does not change the result. On a family
    // the lookup behind it creates the child if it is new.
    uint64_t *counts = nullptr;
    int32_t n = 0;
    nuv_stats_hist_get_refv(h, &counts, &n, lvs);
    // `n` is the number of bounds plus one, as the bucket above the last bound is included.
    return std::vector<uint64_t>(counts, counts + n);
}

TEST_F(MetricTest, ObserveCountsPerBucketAndSums)
{
    const double bounds[] = {1, 2, 3};
    nuv_metric *h = nuv_stats_new_hist_v(&reg, "h", "h", bounds, 3, nullptr);
    // Upper bounds are inclusive: 2 equals the second bound and is counted in bucket 1, not in the
    // one after it.
    nuv_stats_observev(h, nullptr, 2);
    EXPECT_EQ(counts_of(h), (std::vector<uint64_t>{0, 1, 0, 0}));
    nuv_stats_observev(h, nullptr, 0.5);
    // 3.5 is above the last bound and goes to the extra bucket at index 3.
    nuv_stats_observev(h, lv({}), 3.5);
    EXPECT_EQ(counts_of(h), (std::vector<uint64_t>{1, 1, 0, 1}));
    EXPECT_EQ(h->value, 6.0);
    // Negative values count like any other; NaN lands in bucket 0.
    nuv_stats_observev(h, nullptr, -4);
    nuv_stats_observev(h, nullptr, 1);
    EXPECT_EQ(counts_of(h), (std::vector<uint64_t>{3, 1, 0, 1}));
    // The sum goes down with a negative value: 6 - 4 + 1 = 3. Both new values are at most 1 and
    // went to bucket 0.
    EXPECT_EQ(h->value, 3.0);
    nuv_stats_observev(h, nullptr, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(counts_of(h), (std::vector<uint64_t>{4, 1, 0, 1}));
    // One NaN turns the sum into NaN for good, while the counts stay usable.
    EXPECT_TRUE(std::isnan(h->value));
    nuv_stats_free_metric(h);
}

TEST_F(MetricTest, BulkReadWriteAndLiveReferences)
{
    const double bounds[] = {1, 2, 3};
    nuv_metric *h = nuv_stats_new_hist_v(&reg, "h", "h", bounds, 3, nullptr);
    uint64_t *counts = nullptr;
    int32_t n = 0;
    // Returns the address of the sum and sets the other two to the live counters and their number.
    // They point into the record, so they end with it.
    double *sum = nuv_stats_hist_get_refv(h, &counts, &n, nullptr);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(counts, as_hist(h)->counts);
    EXPECT_EQ(sum, &h->value);
    nuv_stats_observev(h, nullptr, 2.5);
    // The earlier pointer sees the new observation without being fetched again; 2.5 lies between 2
    // and 3, hence bucket 2.
    EXPECT_EQ(counts[2], 1u);
    EXPECT_EQ(*sum, 2.5);
    counts[0] = 40; // writes through the references are live
    *sum = 1.25;
    // Filled with nines so that a counter the read failed to write would stand out.
    uint64_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(nuv_stats_hist_getv(h, out, 4, nullptr), 1.25);
    EXPECT_EQ(std::vector<uint64_t>(out, out + 4), (std::vector<uint64_t>{40, 0, 1, 0}));
    const uint64_t in[4] = {3, 2, 1, 7}; // per bucket, not cumulative
    // Replaces the counts and the sum outright, adding nothing to what was there.
    nuv_stats_hist_setv(h, 42.5, in, 4, lv({}));
    EXPECT_EQ(nuv_stats_hist_getv(h, out, 4, nullptr), 42.5);
    EXPECT_EQ(std::vector<uint64_t>(out, out + 4), (std::vector<uint64_t>{3, 2, 1, 7}));
    nuv_stats_free_metric(h);
}

TEST_F(MetricTest, HistogramFamilyChildrenShareLayout)
{
    const double bounds[] = {10, 20, 30};
    nuv_metric *f = nuv_stats_new_hist_v(&reg, "h", "h", bounds, 3, lv({"k"}));
    EXPECT_EQ(counts_of(f, lv({"a"})), (std::vector<uint64_t>{0, 0, 0, 0})); // fresh child
    // With bounds 10, 20, 30 the value 15 goes to bucket 1 and 100 to the last one.
    nuv_stats_observev(f, lv({"a"}), 15);
    nuv_stats_observev(f, lv({"a"}), 100);
    nuv_stats_observev(f, lv({"b"}), 5);
    EXPECT_EQ(counts_of(f, lv({"a"})), (std::vector<uint64_t>{0, 1, 0, 1}));
    EXPECT_EQ(counts_of(f, lv({"b"})), (std::vector<uint64_t>{1, 0, 0, 0}));
    nuv_metric_l *held = nuv_stats_get_with_lvs(f, lv({"a"}));
    // The handle reaches the same child as the values "a" do; 30 equals the last bound and so
    // falls in bucket 2.
    nuv_stats_observev(NUV_CHILD_METRIC(held), nullptr, 30);
    uint64_t out[4];
    // 15 + 100 + 30 = 145.
    EXPECT_EQ(nuv_stats_hist_getv(NUV_CHILD_METRIC(held), out, 4, nullptr), 145.0);
    EXPECT_EQ(std::vector<uint64_t>(out, out + 4), (std::vector<uint64_t>{0, 1, 1, 1}));
    const uint64_t in[4] = {1, 1, 1, 1};
    nuv_stats_hist_setv(f, 8, in, 4, lv({"b"}));
    EXPECT_EQ(nuv_stats_hist_getv(f, out, 4, lv({"b"})), 8.0);
    EXPECT_EQ(out[3], 1u);
    // The observations went to the children, and the family's own sum stays at zero.
    EXPECT_EQ(f->value, 0.0);
    EXPECT_EQ(as_family(f)->child_count, 2);
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    nuv_stats_free_metric(f);
}

// Bucket index as the plain scan from the lowest bound finds it.
uint32_t reference_bucket(const std::vector<double> &bounds, double v)
{
    // Finds the first bound that is not below the value. With bounds 1, 2, 3 the value 2 gives
    // index 1 and 3.5 gives 3, the extra bucket. NaN is above nothing and gives 0.
    uint32_t i = 0;
    while (i < bounds.size() && v > bounds[i])
        i++;
    return i;
}

TEST_F(MetricTest, BinarySearchAgreesWithLinearScan)
{
    const double inf = std::numeric_limits<double>::infinity();
    // A fixed seed gives the same bounds and values on each run, so a failure can be repeated.
    std::mt19937_64 rng(20240601);
    // The sizes include 29, 30 and 31 next to each other, so a change of search method around
    // there is tried on both sides.
    for (int nb : {1, 2, 29, 30, 31, 64, 300}) {
        // Uneven spacing so that an off-by-one in either search shows.
        std::vector<double> bounds;
        double b = -50;
        for (int i = 0; i < nb; i++) {
            // The step is at least 0.25, which keeps the bounds strictly rising; equal or falling
            // bounds would end the test in a fatal error.
            b += 0.25 + double(rng() % 1000) / 7.0;
            bounds.push_back(b);
        }
        std::vector<double> values = {-inf, inf, std::numeric_limits<double>::quiet_NaN(), bounds.front() - 1,
                                      bounds.back() + 1, -1e300, 1e300};
        for (size_t i = 0; i < bounds.size(); i++) {
            // For each bound the test takes the bound itself and the nearest doubles on either
            // side. The bound and the one below it belong to its bucket, the one above to the
            // next, which is where a mix-up of < and <= shows.
            values.push_back(bounds[i]);
            values.push_back(std::nextafter(bounds[i], -inf));
            values.push_back(std::nextafter(bounds[i], inf));
            if (i + 1 < bounds.size())
                values.push_back((bounds[i] + bounds[i + 1]) / 2);
        }
        std::uniform_real_distribution<double> any(bounds.front() - 10, bounds.back() + 10);
        // Random values from a little beyond both ends fill in the buckets between the chosen
        // points.
        for (int i = 0; i < 500; i++)
            values.push_back(any(rng));

        nuv_metric *plain = nuv_stats_new_hist_v(&reg, "h", "h", bounds.data(), nb, nullptr);
        // A family child is counted alongside the plain histogram, as the two are laid out
        // differently but must agree.
        nuv_metric *fam = nuv_stats_new_hist_v(&reg, "f", "h", bounds.data(), nb, lv({"k"}));
        std::vector<uint64_t> want(size_t(nb) + 1, 0);
        for (double v : values) {
            // The expected counts grow along with the histogram and are never reset, so one
            // misplaced value stops the test at that value.
            want[reference_bucket(bounds, v)]++;
            nuv_stats_observev(plain, nullptr, v);
            nuv_stats_observev(fam, lv({"c"}), v);
            ASSERT_EQ(counts_of(plain), want) << nb << " bounds, value " << v;
            ASSERT_EQ(counts_of(fam, lv({"c"})), want) << nb << " bounds, value " << v;
        }
        nuv_stats_free_metric(plain);
        nuv_stats_free_metric(fam);
    }
}

// Infinite bounds are bounds like any other: +Inf and the values above every
// finite bound land in the bucket of a +Inf bound, not past it.
TEST_F(MetricTest, InfiniteBoundsAndValues)
{
    // For the bounds -inf, 0, inf the expected counts are 2, 2, 3, 0: -inf and NaN in the first
    // bucket, -1 and 0 in the second, 5, 1e308 and inf in the third. The extra bucket stays empty,
    // as nothing is greater than +Inf.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> values = {-inf, -1, 0, 5, 1e308, inf, nan};
    for (const std::vector<double> &bounds : {std::vector<double>{-inf, 0, inf}, std::vector<double>{1, inf},
                                              std::vector<double>{-inf}, std::vector<double>{1}}) {
        nuv_metric *h = nuv_stats_new_hist_v(&reg, "h", "h", bounds.data(), int32_t(bounds.size()), nullptr);
        std::vector<uint64_t> want(bounds.size() + 1, 0);
        for (double v : values) {
            want[reference_bucket(bounds, v)]++;
            nuv_stats_observev(h, nullptr, v);
        }
        EXPECT_EQ(counts_of(h), want) << bounds.size() << " bounds from " << bounds.front();
        nuv_stats_free_metric(h);
    }
}

TEST_F(MetricTest, LinearBucketsByRepeatedAddition)
{
    double *b = nuv_stats_linear_buckets(0.1, 0.1, 10);
    // Adding 0.1 step by step gathers rounding errors, so the eighth bound is 0.7999999999999999
    // and not 0.8. The exact comparison pins this down: computing each bound in another way could
    // shift the last digits.
    const double want[] = {0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6, 0.7, 0.7999999999999999,
                           0.8999999999999999, 0.9999999999999999};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(b[i], want[i]) << i;
    // The array belongs to the caller and is given back with the library's own free.
    __nuv_free(b);
    b = nuv_stats_linear_buckets(-1, 0.5, 3); // the start is not restricted
    EXPECT_EQ(std::vector<double>(b, b + 3), (std::vector<double>{-1, -0.5, 0}));
    __nuv_free(b);
    // A NaN width gets past the check that refuses widths of zero or less. The first bound is the
    // untouched start, and only the second becomes NaN.
    b = nuv_stats_linear_buckets(0, std::numeric_limits<double>::quiet_NaN(), 2);
    EXPECT_EQ(b[0], 0.0);
    EXPECT_TRUE(std::isnan(b[1]));
    __nuv_free(b);
}

TEST_F(MetricTest, ExponentialBucketsByRepeatedMultiplication)
{
    double *b = nuv_stats_exponential_buckets(0.1, 1.5, 5);
    // Each bound is the one before it times 1.5, rounded every time, which is why
    // 0.15000000000000002 appears.
    const double want[] = {0.1, 0.15000000000000002, 0.22500000000000003, 0.3375, 0.5062500000000001};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(b[i], want[i]) << i;
    __nuv_free(b);
    // A NaN factor passes the check in the same way and first shows in the second bound.
    b = nuv_stats_exponential_buckets(1, std::numeric_limits<double>::quiet_NaN(), 2);
    EXPECT_EQ(b[0], 1.0);
    EXPECT_TRUE(std::isnan(b[1]));
    __nuv_free(b);
    // So does a NaN start, which is already the first bound.
    b = nuv_stats_exponential_buckets(std::numeric_limits<double>::quiet_NaN(), 2, 1);
    EXPECT_TRUE(std::isnan(b[0]));
    __nuv_free(b);
}

TEST_F(MetricDeathTest, BadBoundsEndInFatal)
{
    struct Case {
        std::vector<double> bounds;
        // The message names the first offending pair by index and value, the later one first. In
        // 1, 5, 2 that is index 2 with 2 against index 1 with 5. The parentheses and dots are
        // escaped because the text is matched as a regular expression.
        const char *message;
    } cases[] = {
        {{1, 5, 2}, "wrong buckets: 2 \\(2\\.000000\\) <= 1 \\(5\\.000000\\)"},
        {{1, 1}, "wrong buckets: 1 \\(1\\.000000\\) <= 0 \\(1\\.000000\\)"},
        {{3, 2, 1}, "wrong buckets: 1 \\(2\\.000000\\) <= 0 \\(3\\.000000\\)"}, // the first pair
        {{0, 1, 2, 2.5, -1}, "wrong buckets: 4 \\(-1\\.000000\\) <= 3 \\(2\\.500000\\)"},
    };
    for (auto &c : cases) {
        int n = int(c.bounds.size());
        // Bounds must rise strictly, so equal neighbours are refused too. The plain form and the
        // family form below have to reject them with the same message.
        EXPECT_DEATH(nuv_stats_new_hist_v(&reg, "h", "h", c.bounds.data(), n, nullptr), c.message);
        EXPECT_DEATH(nuv_stats_new_hist_v(&reg, "h", "h", c.bounds.data(), n, lv({"k"})), c.message);
    }
}

TEST_F(MetricDeathTest, HistogramMisuse)
{
    const double bounds[] = {1, 2, 3};
    // Three bounds mean four counters, so bulk calls that bring 3 or 5 are refused. The size must
    // match exactly; a larger buffer is no help.
    nuv_metric *h = nuv_stats_new_hist_v(&reg, "h", "h", bounds, 3, nullptr);
    nuv_metric *hf = nuv_stats_new_hist_v(&reg, "hf", "h", bounds, 3, lv({"k"}));
    nuv_metric *g = nuv_stats_new_gauge_v(&reg, "g", "h", nullptr);
    // Room for eight, so even the call asking for five stays within the buffer and the count alone
    // is at fault.
    uint64_t buf[8] = {};
    // These two need no starting value: they are only handed to calls that are expected to die.
    uint64_t *counts;
    int32_t n;
    struct Case {
        const char *what;
        std::function<void()> op;
        std::string fn;
    } cases[] = {
        {"null bounds", [&] { nuv_stats_new_hist_v(&reg, "x", "h", nullptr, 3, nullptr); }, "nuv_stats_new_hist_v"},
        {"no bounds", [&] { nuv_stats_new_hist_v(&reg, "x", "h", bounds, 0, nullptr); }, "nuv_stats_new_hist_v"},
        {"negative count", [&] { nuv_stats_new_hist_v(&reg, "x", "h", bounds, -1, lv({"k"})); },
         "nuv_stats_new_hist_v"},
        {"observe a gauge", [&] { nuv_stats_observev(g, nullptr, 1); }, "nuv_stats_observev"},
        {"refs of a gauge", [&] { nuv_stats_hist_get_refv(g, &counts, &n, nullptr); }, "nuv_stats_hist_get_refv"},
        {"read a gauge", [&] { nuv_stats_hist_getv(g, buf, 4, nullptr); }, "nuv_stats_hist_getv"},
        {"write a gauge", [&] { nuv_stats_hist_setv(g, 0, buf, 4, nullptr); }, "nuv_stats_hist_setv"},
        {"read 3 of 4", [&] { nuv_stats_hist_getv(h, buf, 3, nullptr); }, "nuv_stats_hist_getv"},
        {"read 5 of 4", [&] { nuv_stats_hist_getv(hf, buf, 5, lv({"a"})); }, "nuv_stats_hist_getv"},
        {"write 3 of 4", [&] { nuv_stats_hist_setv(h, 0, buf, 3, nullptr); }, "nuv_stats_hist_setv"},
        {"write 5 of 4", [&] { nuv_stats_hist_setv(hf, 0, buf, 5, lv({"a"})); }, "nuv_stats_hist_setv"},
        {"family without values", [&] { nuv_stats_observev(hf, nullptr, 1); }, "nuv_stats_observev"},
        {"family with too many", [&] { nuv_stats_hist_setv(hf, 0, buf, 4, lv({"a", "b"})); }, "nuv_stats_hist_setv"},
        {"plain with values", [&] { nuv_stats_observev(h, lv({"a"}), 1); }, "nuv_stats_observev"},
        {"bulk with values", [&] { nuv_stats_hist_getv(h, buf, 4, lv({"a"})); }, "nuv_stats_hist_getv"},
        {"refs with values", [&] { nuv_stats_hist_get_refv(h, &counts, &n, lv({"a"})); }, "nuv_stats_hist_get_refv"},
        {"linear n 0", [&] { nuv_stats_linear_buckets(0, 1, 0); }, "nuv_stats_linear_buckets"},
        {"linear width 0", [&] { nuv_stats_linear_buckets(0, 0, 3); }, "nuv_stats_linear_buckets"},
        {"linear width < 0", [&] { nuv_stats_linear_buckets(0, -1, 3); }, "nuv_stats_linear_buckets"},
        {"exp n 0", [&] { nuv_stats_exponential_buckets(1, 2, 0); }, "nuv_stats_exponential_buckets"},
        {"exp start 0", [&] { nuv_stats_exponential_buckets(0, 2, 3); }, "nuv_stats_exponential_buckets"},
        {"exp start < 0", [&] { nuv_stats_exponential_buckets(-1, 2, 3); }, "nuv_stats_exponential_buckets"},
        {"exp factor 1", [&] { nuv_stats_exponential_buckets(1, 1, 3); }, "nuv_stats_exponential_buckets"},
        {"exp factor < 1", [&] { nuv_stats_exponential_buckets(1, 0.5, 3); }, "nuv_stats_exponential_buckets"},
    };
    // Each message must name the public call that was made, also where the mistake lies in the
    // label values.
    for (auto &k : cases)
        EXPECT_DEATH(k.op(), bug_in(k.fn)) << k.what;
    for (nuv_metric *m : {h, hf, g})
        nuv_stats_free_metric(m);
}

// ---------------------------------------------------------------------------
// Collectors.

void collect_a(void *) {}
// A second callback that differs from the first only by its address, which is all the test below
// compares.
void collect_b(void *) {}

TEST_F(MetricTest, CollectorsKeepRegistrationOrder)
{
    // Only the addresses are used, to tell the registrations apart.
    int x = 0, y = 0;
    nuv_stats_collector *c1 = nuv_stats_add_collector(&reg, collect_a, &x);
    nuv_stats_collector *c2 = nuv_stats_add_collector(&reg, collect_b, nullptr);
    // One callback may be registered several times; each registration is an entry of its own with
    // its own argument.
    nuv_stats_collector *c3 = nuv_stats_add_collector(&reg, collect_a, &y); // same callback again
    EXPECT_EQ(registry_collectors(&reg), (std::vector<nuv_stats_collector *>{c1, c2, c3}));
    EXPECT_EQ(c1->callback, collect_a);
    EXPECT_EQ(c1->arg, &x);
    EXPECT_EQ(c2->callback, collect_b);
    EXPECT_EQ(c2->arg, nullptr);
    EXPECT_EQ(c3->arg, &y);
    nuv_stats_remove_collector(c2);
    EXPECT_EQ(registry_collectors(&reg), (std::vector<nuv_stats_collector *>{c1, c3}));
    // A new collector goes to the end and does not fill the gap that c2 left.
    nuv_stats_collector *c4 = nuv_stats_add_collector(&reg, collect_b, &x);
    EXPECT_EQ(registry_collectors(&reg), (std::vector<nuv_stats_collector *>{c1, c3, c4}));
    // Removal from the front this time, after the one from the middle above.
    nuv_stats_remove_collector(c1);
    nuv_stats_remove_collector(nullptr);
    EXPECT_EQ(registry_collectors(&reg), (std::vector<nuv_stats_collector *>{c3, c4}));
    nuv_stats_remove_collector(c4);
    nuv_stats_remove_collector(c3);
    EXPECT_TRUE(self_linked(&reg.collectors));
}

TEST_F(MetricTest, RemovingCollectorAfterTeardownLeavesRegistryAlone)
{
    nuv_stats_registry r;
    nuv_stats_registry_init(&r);
    nuv_stats_collector *c1 = nuv_stats_add_collector(&r, collect_a, nullptr);
    nuv_stats_collector *c2 = nuv_stats_add_collector(&r, collect_b, nullptr);
    // Detaches both collectors without freeing them, as it does with metrics, so removing them is
    // still up to the caller.
    nuv_stats_registry_fini(&r);
    nuv_stats_registry before;
    // The copy is taken after the registry is finished, so any difference later can only come from
    // the two removals.
    std::memcpy(static_cast<void *>(&before), &r, sizeof(r));
    nuv_stats_remove_collector(c2);
    nuv_stats_remove_collector(c1);
    EXPECT_EQ(std::memcmp(&before, &r, sizeof(r)), 0);
}

} // namespace
