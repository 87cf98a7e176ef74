// The lookup index of a labeled family: after every step of create, hold,
// release, collect and free sequences it holds exactly the children of the
// chains, each reachable from its home slot; the text order stays the
// chains'; holding counts holders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/labels.h"
#include "model/model.h"
#include "test_support.h"

namespace {

using Values = std::vector<std::string>;

// A null-terminated vector over the strings, alive as long as they are.
std::vector<const char *> vec(const Values &v)
{
    std::vector<const char *> out;
    for (auto &s : v)
        out.push_back(s.c_str());
    out.push_back(nullptr);
    return out;
}

std::vector<nuv_metric_l *> chain_children(nuv_metric_family *f)
{
    std::vector<nuv_metric_l *> out;
    for (int b = 0; b < NUV_FAMILY_BUCKETS; b++)
        for (hchain_link *n = f->children[b]; n; n = n->next)
            out.push_back(link_owner<nuv_metric_l>(n));
    return out;
}

// The index against the chains: the same children, each once, each found by
// its own values from its home slot without an empty slot on the way, the
// load within seven eighths, no table at all for an empty family.
void expect_index_agrees(nuv_metric *m, const std::string &where)
{
    SCOPED_TRACE(where);
    nuv_metric_family *f = as_family(m);
    const nuv_lvs_index &x = f->index;
    std::vector<nuv_metric_l *> in_chains = chain_children(f);
    ASSERT_EQ(int32_t(in_chains.size()), f->child_count);
    ASSERT_EQ(x.count, uint32_t(f->child_count));
    if (f->child_count == 0) {
        EXPECT_EQ(x.slots, nullptr);
        EXPECT_EQ(x.mask, 0u);
        EXPECT_EQ(x.old, nullptr);
        return;
    }
    ASSERT_NE(x.slots, nullptr);
    const uint32_t size = x.mask + 1;
    EXPECT_EQ(size & x.mask, 0u) << "power of two";
    EXPECT_GE(size, 8u);
    EXPECT_LE(uint64_t{x.count} * 8, uint64_t{size} * 7);
    std::set<nuv_metric_l *> chained(in_chains.begin(), in_chains.end()), indexed;
    for (uint32_t i = 0; i < size; i++) {
        if (!x.slots[i])
            continue;
        nuv_metric_l *c = lvs_slot_child(x.slots[i]);
        EXPECT_EQ(x.slots[i] & NUV_LVS_SLOT_TAG, lvs_slot_tag(child_hash(f, c))) << "the tag of slot " << i;
        ASSERT_TRUE(chained.count(c)) << "slot " << i << " holds a child that is in no chain";
        ASSERT_TRUE(indexed.insert(c).second) << "slot " << i << " repeats a child";
        for (uint32_t j = lvs_index_home(child_hash(f, c), x.mask); j != i; j = (j + 1) & x.mask)
            ASSERT_NE(x.slots[j], 0u) << "empty slot " << j << " between the home and slot " << i;
    }
    // While it shrinks, the children that have not moved yet: in the old
    // table from the slot the move stands at, its runs whole.
    if (x.old) {
        const uint32_t old_size = x.old_mask + 1;
        EXPECT_GT(old_size, size);
        EXPECT_LT(x.moved, old_size);
        for (uint32_t i = x.moved; i < old_size; i++) {
            if (!x.old[i] || x.old[i] == 1) // empty, or removed before it moved
                continue;
            nuv_metric_l *c = lvs_slot_child(x.old[i]);
            ASSERT_TRUE(chained.count(c)) << "old slot " << i << " holds a child that is in no chain";
            ASSERT_TRUE(indexed.insert(c).second) << "old slot " << i << " repeats a child";
            for (uint32_t j = lvs_index_home(child_hash(f, c), x.old_mask); j != i; j = (j + 1) & x.old_mask)
                ASSERT_NE(x.old[j], 0u) << "empty old slot " << j << " between the home and slot " << i;
        }
    }
    EXPECT_EQ(indexed.size(), chained.size());
    for (nuv_metric_l *c : in_chains) {
        std::vector<const char *> v(child_label_values(c), child_label_values(c) + f->label_count);
        v.push_back(nullptr);
        uint32_t h = lvs_hash(v.data());
        EXPECT_EQ(child_hash(f, c), h);
        EXPECT_EQ(lvs_index_find(f, h, v.data()), c);
        // The chain that holds it is the one its hash names.
        bool in_its_chain = false;
        for (hchain_link *n = f->children[h % NUV_FAMILY_BUCKETS]; n; n = n->next)
            in_its_chain |= n == &c->link;
        EXPECT_TRUE(in_its_chain);
    }
}

class FamilyIndexTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        nuv_stats_registry_init(&reg);
        nuv_stats_set_gc(&reg, 0);
        bufqueue_init(&q);
    }
    void TearDown() override
    {
        nuv_stats_registry_fini(&reg);
        bufqueue_clear(&q);
        NuvTest::TearDown();
    }
    // A pass with gc_ms 0: collects every released child; returns the text.
    std::string pass()
    {
        nuv_stats_serialize_all(&reg, &q);
        std::string s = bufqueue_string(&q);
        bufqueue_clear(&q);
        return s;
    }
    FixedClock clock{1000};
    nuv_stats_registry reg;
    bufqueue q;
};

// One step of a sequence, applied to a two-label counter family.
struct Step {
    enum Kind { ADD, HOLD, RELEASE, COLLECT, FREE_CHILD, ADD_MANY, HOLD_MANY } kind;
    Values values;  // ADD, HOLD, RELEASE, FREE_CHILD
    int from = 0;   // ADD_MANY, HOLD_MANY: children "k<i>", "v" for i in [from, to)
    int to = 0;
    int children;   // the family's child count after the step
};

// Two vectors of one 32-bit hash each: the values concatenate alike, or the
// djb2 step makes up for it ("Ab" and "BA": 65 * 33 + 98 = 66 * 33 + 65).
const Values ab_empty = {"ab", ""}, a_b = {"a", "b"}, empty_ab = {"", "ab"};
const Values Ab = {"Ab", "x"}, BA = {"BA", "x"};

TEST_F(FamilyIndexTest, IndexAgreesWithChainsThroughEverySequence)
{
    using K = Step::Kind;
    struct Case {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"create and find again",
         {{K::ADD, a_b, 0, 0, 1}, {K::ADD, {"c", "d"}, 0, 0, 2}, {K::ADD, a_b, 0, 0, 2}}},
        {"colliding hashes, removed in every order",
         {{K::ADD, a_b, 0, 0, 1},
          {K::ADD, ab_empty, 0, 0, 2},
          {K::ADD, empty_ab, 0, 0, 3},
          {K::ADD, Ab, 0, 0, 4},
          {K::ADD, BA, 0, 0, 5},
          {K::FREE_CHILD, ab_empty, 0, 0, 4},
          {K::ADD, ab_empty, 0, 0, 5},
          {K::FREE_CHILD, a_b, 0, 0, 4},
          {K::FREE_CHILD, BA, 0, 0, 3},
          {K::FREE_CHILD, empty_ab, 0, 0, 2},
          {K::ADD, a_b, 0, 0, 3},
          {K::FREE_CHILD, Ab, 0, 0, 2},
          {K::FREE_CHILD, ab_empty, 0, 0, 1},
          {K::FREE_CHILD, a_b, 0, 0, 0}}},
        {"emptied by collection and refilled",
         {{K::ADD_MANY, {}, 0, 100, 100},
          {K::COLLECT, {}, 0, 0, 0},
          {K::ADD_MANY, {}, 50, 60, 10},
          {K::ADD, a_b, 0, 0, 11},
          {K::COLLECT, {}, 0, 0, 0},
          {K::ADD_MANY, {}, 0, 3, 3}}},
        {"held children survive collection, released ones go",
         {{K::ADD_MANY, {}, 0, 40, 40},
          {K::HOLD, {"k7", "v"}, 0, 0, 40},
          {K::HOLD, ab_empty, 0, 0, 41},
          {K::ADD, a_b, 0, 0, 42},
          {K::COLLECT, {}, 0, 0, 2},
          {K::RELEASE, {"k7", "v"}, 0, 0, 2},
          {K::COLLECT, {}, 0, 0, 1},
          {K::ADD, a_b, 0, 0, 2},
          {K::COLLECT, {}, 0, 0, 1},
          {K::RELEASE, ab_empty, 0, 0, 1},
          {K::COLLECT, {}, 0, 0, 0}}},
        {"a child held twice needs two releases",
         {{K::HOLD, Ab, 0, 0, 1},
          {K::HOLD, Ab, 0, 0, 1},
          {K::RELEASE, Ab, 0, 0, 1},
          {K::COLLECT, {}, 0, 0, 1},
          {K::RELEASE, Ab, 0, 0, 1},
          {K::COLLECT, {}, 0, 0, 0}}},
        {"grown, then shrunk by a collection that leaves a few",
         {{K::ADD_MANY, {}, 0, 3000, 3000},
          {K::HOLD_MANY, {}, 1000, 1010, 3000},
          {K::COLLECT, {}, 0, 0, 10},
          {K::ADD_MANY, {}, 0, 500, 510},
          {K::COLLECT, {}, 0, 0, 10}}},
        // The collection leaves 480 of 3000: the table (4096 slots) began
        // to shrink at 511 and has moved a few slots per removal since, so
        // most children are still in the old table when lookups, holds,
        // insertions and removals meet them.
        {"a shrink in progress",
         {{K::ADD_MANY, {}, 0, 3000, 3000},
          {K::HOLD_MANY, {}, 0, 480, 3000},
          {K::COLLECT, {}, 0, 0, 480},
          {K::HOLD, {"k7", "v"}, 0, 0, 480},
          {K::ADD, a_b, 0, 0, 481},
          {K::ADD_MANY, {}, 5000, 5020, 501},
          {K::RELEASE, {"k7", "v"}, 0, 0, 501},
          {K::RELEASE, {"k7", "v"}, 0, 0, 501},
          {K::RELEASE, {"k300", "v"}, 0, 0, 501},
          {K::COLLECT, {}, 0, 0, 478},
          {K::HOLD_MANY, {}, 0, 480, 480},
          {K::ADD_MANY, {}, 6000, 9000, 3480},
          {K::COLLECT, {}, 0, 0, 480}}},
        {"children freed one by one from a large family",
         {{K::ADD_MANY, {}, 0, 200, 200},
          {K::FREE_CHILD, {"k0", "v"}, 0, 0, 199},
          {K::FREE_CHILD, {"k199", "v"}, 0, 0, 198},
          {K::FREE_CHILD, {"k100", "v"}, 0, 0, 197}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        nuv_metric *f = nuv_stats_new_counter_v(&reg, "fam", "h", vec({"a", "b"}).data());
        std::map<Values, std::vector<nuv_metric_l *>> held;
        char key[16];
        int n = 0;
        for (const Step &s : c.steps) {
            auto v = vec(s.values);
            switch (s.kind) {
            case K::ADD:
                nuv_stats_addv(f, v.data(), 1);
                break;
            case K::HOLD:
                held[s.values].push_back(nuv_stats_get_with_lvs(f, v.data()));
                break;
            case K::RELEASE:
                ASSERT_FALSE(held[s.values].empty());
                nuv_stats_free_metric(NUV_CHILD_METRIC(held[s.values].back()));
                held[s.values].pop_back();
                break;
            case K::COLLECT:
                pass();
                break;
            case K::FREE_CHILD:
                nuv_stats_free_simple_l(metric_l_get_or_create(f, v.data()));
                break;
            case K::ADD_MANY:
            case K::HOLD_MANY:
                for (int i = s.from; i < s.to; i++) {
                    std::snprintf(key, sizeof key, "k%d", i);
                    const char *lvs[] = {key, "v", nullptr};
                    if (s.kind == K::ADD_MANY)
                        nuv_stats_addv(f, lvs, 1);
                    else
                        held[{key, "v"}].push_back(nuv_stats_get_with_lvs(f, lvs));
                }
                break;
            }
            expect_index_agrees(f, "after step " + std::to_string(n++));
            EXPECT_EQ(as_family(f)->child_count, s.children) << "step " << n - 1;
            if (HasFatalFailure())
                return;
        }
        for (auto &[values, handles] : held)
            for (nuv_metric_l *h : handles)
                nuv_stats_free_metric(NUV_CHILD_METRIC(h));
        nuv_stats_free_metric(f); // the fixture finds the index gone with it
    }
}

// The values of every child, and their order in the text, are the chains':
// newest first within a chain, chains in order, whatever the index did.
// A lookup compares label values (a cache miss into the child's block in a
// large family) only where a slot's fingerprint matches: on the way from its
// home slot to its own slot, no child of 20000 meets another with its
// fingerprint. With three bits of the hash, about one foreign slot in eight
// on those ways matched.
TEST_F(FamilyIndexTest, ALookupMeetsNoForeignChildWithItsFingerprint)
{
    static const char *const names[] = {"route", "code", nullptr};
    nuv_metric *m = nuv_stats_new_counter_v(&reg, "c", "C.", names);
    for (int i = 0; i < 20000; i++) {
        std::string route = "/api/" + std::to_string(i * 7919), code = std::to_string(200 + i % 300);
        const char *lvs[] = {route.c_str(), code.c_str(), nullptr};
        nuv_stats_addv(m, lvs, 1);
    }
    const nuv_metric_family *f = as_family(m);
    const nuv_lvs_index &x = f->index;
    uint64_t foreign = 0, matching = 0;
    for (uint32_t i = 0; i <= x.mask; i++) {
        if (!x.slots[i])
            continue;
        const uint32_t h = child_hash(f, lvs_slot_child(x.slots[i]));
        for (uint32_t j = lvs_index_home(h, x.mask); j != i; j = (j + 1) & x.mask) {
            foreign++;
            matching += (x.slots[j] & NUV_LVS_SLOT_TAG) == lvs_slot_tag(h);
        }
    }
    EXPECT_GT(foreign, 2000u) << "the runs are long enough to tell";
    EXPECT_EQ(matching, 0u);
    nuv_stats_free_metric(m);
}

TEST_F(FamilyIndexTest, TextOrderIsTheChains)
{
    nuv_metric *f = nuv_stats_new_gauge_v(&reg, "g", "G.", vec({"k"}).data());
    // "a", "q" and "A" share chain 6, "b" and "r" chain 7, "Ab" and "BA" chain 8.
    for (const char *v : {"a", "b", "q", "Ab", "r", "A", "BA"})
        nuv_stats_setv(f, vec({v}).data(), static_cast<double>(v[0]));
    nuv_metric_l *held = nuv_stats_get_with_lvs(f, vec({"q"}).data());
    const std::string full = "# HELP g G.\n# TYPE g gauge\n"
                             "g{k=\"A\"} 65\ng{k=\"q\"} 113\ng{k=\"a\"} 97\n"
                             "g{k=\"r\"} 114\ng{k=\"b\"} 98\n"
                             "g{k=\"BA\"} 66\ng{k=\"Ab\"} 65\n"
                             "# EOF\n";
    nuv_stats_set_gc(&reg, 1000000);
    EXPECT_EQ(pass(), full);
    // A collection writes every child one last time, then only the held one
    // is left; new children head their chains again.
    nuv_stats_set_gc(&reg, 0);
    EXPECT_EQ(pass(), full);
    expect_index_agrees(f, "after the collection");
    for (const char *v : {"BA", "a", "A"})
        nuv_stats_setv(f, vec({v}).data(), 1);
    nuv_stats_set_gc(&reg, 1000000);
    EXPECT_EQ(pass(), "# HELP g G.\n# TYPE g gauge\n"
                      "g{k=\"A\"} 1\ng{k=\"a\"} 1\ng{k=\"q\"} 113\n"
                      "g{k=\"BA\"} 1\n"
                      "# EOF\n");
    expect_index_agrees(f, "after the refill");
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    nuv_stats_free_metric(f);
}

// Holding is a count: the child held twice and given back once is still
// held, so a pass does not free it and the other holder's writes land in a
// live child (under AddressSanitizer a use after free would end the test).
TEST_F(FamilyIndexTest, ChildHeldTwiceSurvivesOneReleaseAndAPass)
{
    nuv_metric *f = nuv_stats_new_counter_v(&reg, "c", "C.", vec({"k"}).data());
    nuv_metric_l *first = nuv_stats_get_with_lvs(f, vec({"v"}).data());
    nuv_metric_l *second = nuv_stats_get_with_lvs(f, vec({"v"}).data());
    ASSERT_EQ(first, second);
    nuv_stats_free_metric(NUV_CHILD_METRIC(first));
    clock.set(5000);
    EXPECT_EQ(pass(), "# HELP c C.\n# TYPE c counter\nc_total{k=\"v\"} 0\n# EOF\n");
    nuv_stats_addv(NUV_CHILD_METRIC(second), nullptr, 3);
    EXPECT_EQ(as_family(f)->child_count, 1);
    EXPECT_EQ(nuv_stats_getv(f, vec({"v"}).data()), 3.0);
    nuv_stats_free_metric(NUV_CHILD_METRIC(second));
    EXPECT_EQ(pass(), "# HELP c C.\n# TYPE c counter\nc_total{k=\"v\"} 3\n# EOF\n");
    EXPECT_EQ(as_family(f)->child_count, 0);
    expect_index_agrees(f, "after the last release and a pass");
    nuv_stats_free_metric(f);
}

// Values that are not well-formed UTF-8 name the child of their repaired
// text: one child, stored as it is written.
TEST_F(FamilyIndexTest, ValuesThatRepairAlikeNameOneChild)
{
    nuv_metric *f = nuv_stats_new_gauge_v(&reg, "g", "G.", vec({"k", "l"}).data());
    const std::string fffd = "\xef\xbf\xbd";
    nuv_metric_l *c = nuv_stats_get_with_lvs(f, vec({"\xff", "x\xe2\x82"}).data());
    EXPECT_STREQ(child_label_values(c)[0], fffd.c_str());
    EXPECT_STREQ(child_label_values(c)[1], ("x" + fffd + fffd).c_str());
    struct Case {
        Values values;
        bool same;
    } cases[] = {
        {{"\xfe", "x\xc0\x80"}, true},   // an overlong form: two bytes, two U+FFFD
        {{fffd, "x" + fffd + fffd}, true}, // the repaired text itself
        {{"\x80", "x\xed\xa0\x80"}, false}, // a surrogate: three U+FFFD
        {{"\xff", "x"}, false},
        {{"\xc3\xa9", "x\xe2\x82"}, false}, // well-formed bytes are kept
    };
    for (auto &k : cases) {
        nuv_metric_l *got = metric_l_get_or_create(f, vec(k.values).data());
        EXPECT_EQ(got == c, k.same) << k.values[0] << " " << k.values[1];
    }
    EXPECT_EQ(as_family(f)->child_count, 4);
    expect_index_agrees(f, "after the repaired values");
    // Long values are repaired outside the object's own room.
    std::string long_bad(300, '\xff');
    std::string long_text;
    for (int i = 0; i < 300; i++)
        long_text += fffd;
    EXPECT_EQ(metric_l_get_or_create(f, vec({long_bad, "y"}).data()),
              metric_l_get_or_create(f, vec({long_text, "y"}).data()));
    EXPECT_EQ(as_family(f)->child_count, 5);
    nuv_stats_free_metric(NUV_CHILD_METRIC(c));
    nuv_stats_free_metric(f);
}

TEST_F(FamilyIndexTest, RepairTable)
{
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xff", r},
        {"a\xc3", "a" + r},
        {"\xe2\x82", r + r},
        {"\xc0\xaf", r + r},                 // overlong
        {"\xed\xa0\x80", r + r + r},         // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xf0\x9f\x98", r + r + r},
        {"x\x80y\xbfz", "x" + r + "y" + r + "z"},
    };
    for (auto &c : cases) {
        const char *in[] = {c.in.c_str(), "ok\xff", nullptr};
        EXPECT_EQ(label_values_well_formed(in), false);
        const char *one[] = {c.in.c_str(), nullptr};
        EXPECT_EQ(label_values_well_formed(one), c.in == c.out) << c.in;
        label_values_repair rep(in, 2);
        EXPECT_EQ(rep.values()[0], c.out) << c.in;
        EXPECT_EQ(rep.values()[1], "ok" + r);
        EXPECT_EQ(rep.values()[2], nullptr);
    }
}

} // namespace
