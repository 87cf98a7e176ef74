// Tagged allocator: per-site figures, totals, the walk over items, threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// The fixture adds nothing to NuvTest. An item's peak, allocs and frees go on standing after its
// blocks are freed, so tests that expect exact figures use a site string of their own. The process
// totals cover other sites too and are compared as differences from a reading taken at the start
// of the test.
class AllocTest : public NuvTest {};

// A copy of one item's four counters. The defaulted comparison covers all of them, so a single
// EXPECT_EQ also catches a counter that moved when it should not have.
struct figures {
    uint64_t bytes, peak, allocs, frees;
    bool operator==(const figures &) const = default;
};

// The lookup goes by the address of the site, so callers must pass the same array they allocated
// with, not equal text. A site without an item gives all-ones figures, which match no expectation
// here, instead of a null dereference.
figures figures_of(const char *site)
{
    nuv_malloc_item *it = nuv_malloc_find_item(site);
    if (!it)
        return {~0ull, ~0ull, ~0ull, ~0ull};
    // Four separate relaxed loads are no joint snapshot. The figures agree with one another only
    // while no other thread allocates or frees at the site, which is why the thread test reads
    // them after its joins.
    return {__atomic_load_n(&it->bytes, __ATOMIC_RELAXED), __atomic_load_n(&it->peak, __ATOMIC_RELAXED),
            __atomic_load_n(&it->allocs, __ATOMIC_RELAXED), __atomic_load_n(&it->frees, __ATOMIC_RELAXED)};
}

// GoogleTest finds this by argument lookup and prints the figures by name when a comparison fails.
std::ostream &operator<<(std::ostream &os, const figures &f)
{
    return os << "{bytes " << f.bytes << ", peak " << f.peak << ", allocs " << f.allocs << ", frees " << f.frees
              << "}";
}

// Arrays are distinct objects, so these two tags have equal text at two addresses.
const char twin_a[] = "alloc_test:twin";
const char twin_b[] = "alloc_test:twin";

TEST_F(AllocTest, FiguresPerSiteAcrossEveryCall)
{
    // Static storage matters: the item keeps this very pointer, as the last check shows, and
    // outlives the test body.
    static const char site[] = "alloc_test:figures";
    // The absolute counts below hold only if nothing in the process has used this site before.
    ASSERT_EQ(nuv_malloc_find_item(site), nullptr);

    void *a = __nuv_zmalloc(0, site, 3, 8); // 24
    EXPECT_EQ(figures_of(site), (figures{24, 24, 1, 0}));
    char *b = __nuv_strdup(0, site, 1, "hello"); // 6
    EXPECT_EQ(figures_of(site), (figures{30, 30, 2, 0}));
    char *c = __nuv_strndup(0, site, 1, "abcdef", 2); // 3
    EXPECT_EQ(figures_of(site), (figures{33, 33, 3, 0}));
    // 33 - 24 leaves 9 live bytes, while the peak stays at 33.
    __nuv_free(a);
    EXPECT_EQ(figures_of(site), (figures{9, 33, 3, 1}));
    void *d = __nuv_zmalloc(0, site, 1, 10); // below the peak: peak stays
    EXPECT_EQ(figures_of(site), (figures{19, 33, 4, 1}));
    // 19 + 20 = 39 passes the old peak of 33. Had the peak summed every request instead of live
    // bytes, it would read 63 here.
    void *e = __nuv_zmalloc(0, site, 1, 20); // above it: peak follows
    EXPECT_EQ(figures_of(site), (figures{39, 39, 5, 1}));
    __nuv_free(b);
    __nuv_free(c);
    __nuv_free(d);
    __nuv_free(e);
    EXPECT_EQ(figures_of(site), (figures{0, 39, 5, 5}));
    EXPECT_STREQ(nuv_malloc_find_item(site)->site, "alloc_test:figures");
    // Equal text is not enough: the item must hold the caller's pointer itself, not a copy of the
    // string.
    EXPECT_EQ(nuv_malloc_find_item(site)->site, site);
}

TEST_F(AllocTest, EqualTextAtTwoAddressesIsTwoItems)
{
    // Guards the premise of the test: if the two arrays shared an address, there would be one item
    // and the checks below would mean nothing.
    ASSERT_NE(static_cast<const void *>(twin_a), static_cast<const void *>(twin_b));
    void *a = __nuv_zmalloc(0, twin_a, 1, 100);
    void *b = __nuv_zmalloc(0, twin_b, 1, 7);
    nuv_malloc_item *ia = nuv_malloc_find_item(twin_a);
    nuv_malloc_item *ib = nuv_malloc_find_item(twin_b);
    ASSERT_NE(ia, nullptr);
    ASSERT_NE(ib, nullptr);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(figures_of(twin_a), (figures{100, 100, 1, 0}));
    EXPECT_EQ(figures_of(twin_b), (figures{7, 7, 1, 0}));
    __nuv_free(a);
    __nuv_free(b);
}

TEST_F(AllocTest, TotalsFollowEveryBlock)
{
    static const char site[] = "alloc_test:totals";
    uint64_t bytes0, chunks0, bytes, chunks;
    nuv_malloc_stats(&bytes0, &chunks0);
    void *a = __nuv_zmalloc(0, site, 4, 25);
    char *b = __nuv_strdup(0, site, 1, "xyz");
    nuv_malloc_stats(&bytes, &chunks);
    // 4 * 25 = 100 bytes, plus "xyz" with its terminator, 4.
    EXPECT_EQ(bytes - bytes0, 104u);
    EXPECT_EQ(chunks - chunks0, 2u);
    __nuv_free(a);
    nuv_malloc_stats(&bytes, &chunks);
    EXPECT_EQ(bytes - bytes0, 4u);
    EXPECT_EQ(chunks - chunks0, 1u);
    __nuv_free(b);
    // Freeing null must count as no free at all, or the chunk total would end one below its start.
    __nuv_free(nullptr);
    nuv_malloc_stats(&bytes, &chunks);
    EXPECT_EQ(bytes, bytes0);
    EXPECT_EQ(chunks, chunks0);
}

TEST_F(AllocTest, ZmallocZeroFillsAndAligns)
{
    static const char site[] = "alloc_test:zero";
    // Dirty the heap first so a fresh block would likely reuse old bytes.
    for (int round = 0; round < 2; round++) {
        // The blocks stay live until the whole round is done, then go back full of 0xAB, so the
        // second round can meet dirty memory. Freeing inside the loop would exercise less of the
        // heap.
        std::vector<unsigned char *> blocks;
        for (size_t n : {1u, 15u, 16u, 100u, 4096u, 200000u}) {
            auto *p = static_cast<unsigned char *>(__nuv_zmalloc(0, site, n, 3));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            for (size_t i = 0; i < n * 3; i++)
                ASSERT_EQ(p[i], 0) << "n " << n << " byte " << i;
            std::memset(p, 0xAB, n * 3);
            blocks.push_back(p);
        }
        for (auto *p : blocks)
            __nuv_free(p);
    }
    // An empty block is a real, distinct block.
    void *e1 = __nuv_zmalloc(0, site, 0, 8);
    // Either factor being zero gives an empty block. Both are live at once, so distinct addresses
    // are required, yet they charge nothing to the site.
    void *e2 = __nuv_zmalloc(0, site, 5, 0);
    EXPECT_NE(e1, nullptr);
    EXPECT_NE(e2, nullptr);
    EXPECT_NE(e1, e2);
    EXPECT_EQ(figures_of(site).bytes, 0u);
    __nuv_free(e1);
    __nuv_free(e2);
}

// Every byte of an aligned block is the caller's, and it is charged like any
// other block: its requested size, once, until it is freed.
TEST_F(AllocTest, AlignedBlocksSitOnTheirAlignmentAndAreChargedAsAsked)
{
    static const char site[] = "alloc_test:aligned";
    struct shape {
        size_t align, size;
    };
    // From the smallest accepted alignment with a single byte up to 2 MiB, where size and
    // alignment are equal.
    const shape shapes[] = {{16, 1}, {64, 100}, {4096, 4096}, {size_t(2) << 20, size_t(2) << 20}};
    std::vector<void *> blocks;
    uint64_t charged = 0;
    for (const shape &c : shapes) {
        auto *p = static_cast<unsigned char *>(__nuv_malloc_aligned(0, site, c.align, c.size));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << "align " << c.align;
        std::memset(p, 0xCD, c.size); // the tag word lies behind: the figures survive
        blocks.push_back(p);
        charged += c.size;
        // Padding spent on alignment must not show: after the first two shapes the charge is 1 +
        // 100 = 101.
        EXPECT_EQ(figures_of(site).bytes, charged);
    }
    EXPECT_EQ(figures_of(site).allocs, 4u);
    for (void *p : blocks)
        __nuv_free(p);
    // Nothing is freed before the last block is made, so the peak equals the full sum, 1 + 100 +
    // 4096 + 2097152 = 2101349.
    EXPECT_EQ(figures_of(site), (figures{0, charged, 4, 4}));
}

TEST_F(AllocTest, StrndupCopiesAtMostLenAndTerminates)
{
    static const char site[] = "alloc_test:strndup";
    // There is no terminator in these four bytes, so the copy has to stop at len without looking
    // for one in a fifth byte.
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    struct {
        const char *s;
        size_t len;
        const char *want;
    } cases[] = {
        {"hello", 3, "hel"}, {"hi", 10, "hi"}, {"abc", 0, ""}, {"", 5, ""}, {unterminated, 4, "wxyz"},
    };
    for (auto &c : cases) {
        char *p = __nuv_strndup(0, site, 1, c.s, c.len);
        EXPECT_STREQ(p, c.want) << c.len;
        // The charge follows the copied text, not the limit: "hi" with len 10 costs 3 bytes, not
        // 11. The free at the end of each pass keeps this an absolute figure.
        EXPECT_EQ(figures_of(site).bytes, std::strlen(c.want) + 1) << c.want;
        __nuv_free(p);
    }
    char *p = __nuv_strdup(0, site, 1, "");
    EXPECT_STREQ(p, "");
    EXPECT_EQ(figures_of(site).bytes, 1u);
    __nuv_free(p);
}

TEST_F(AllocTest, FindItemOfAnUnusedSiteIsNull)
{
    static const char never[] = "alloc_test:never";
    // Looking a site up must not create its item.
    EXPECT_EQ(nuv_malloc_find_item(never), nullptr);
    EXPECT_EQ(nuv_malloc_find_item(nullptr), nullptr);
}

// The walk's callback allocates at an old site and at a new one every time.
char walk_tags[2048][24];
// Index of the next unused tag, and so also the number of new sites the walk has created.
int walk_next_tag = 0;
// The walk's callback receives nothing but the item, so what it allocates and sees is kept in
// these globals; the test frees the blocks once the walk is over.
std::vector<void *> walk_blocks;
std::vector<nuv_malloc_item *> walk_seen;
const char walk_old_site[] = "alloc_test:walk-old";

void walk_allocating(nuv_malloc_item *it)
{
    walk_seen.push_back(it);
    walk_blocks.push_back(__nuv_zmalloc(0, walk_old_site, 1, 8));
    // The bound keeps the index inside walk_tags; past it the callback still allocates at the old
    // site.
    if (walk_next_tag < 2048)
        walk_blocks.push_back(__nuv_zmalloc(0, walk_tags[walk_next_tag++], 1, 8));
}

// Must point at a live vector before walk_plain is handed to a walk.
std::vector<nuv_malloc_item *> *plain_out;
void walk_plain(nuv_malloc_item *it) { plain_out->push_back(it); }

TEST_F(AllocTest, WalkToleratesAllocationAndNewSites)
{
    for (int i = 0; i < 2048; i++)
        snprintf(walk_tags[i], sizeof walk_tags[i], "alloc_test:walk-%d", i);
    // Gives the old site its item before the walk starts, so allocations there reuse an existing
    // item while the tags add new ones.
    void *keep = __nuv_zmalloc(0, walk_old_site, 1, 1);

    std::vector<nuv_malloc_item *> before;
    plain_out = &before;
    int n_before = nuv_malloc_for_each_item(walk_plain);
    ASSERT_EQ(n_before, static_cast<int>(before.size()));
    ASSERT_GE(n_before, 1);

    int visited = nuv_malloc_for_each_item(walk_allocating);
    EXPECT_EQ(visited, static_cast<int>(walk_seen.size()));
    std::set<nuv_malloc_item *> seen(walk_seen.begin(), walk_seen.end());
    // A repeated item would make the set smaller than the vector.
    EXPECT_EQ(seen.size(), walk_seen.size()) << "an item was visited twice";
    // Items that existed beforehand must all be visited; for those born during the walk either
    // outcome is accepted.
    for (auto *it : before)
        EXPECT_TRUE(seen.count(it)) << it->site;
    // Every visit created a site; the walk still ended.
    EXPECT_GE(walk_next_tag, n_before);
    EXPECT_NE(nuv_malloc_find_item(walk_tags[0]), nullptr);

    for (void *p : walk_blocks)
        __nuv_free(p);
    walk_blocks.clear();
    __nuv_free(keep);
    EXPECT_EQ(figures_of(walk_old_site).bytes, 0u);
}

TEST_F(AllocTest, ThreadsShareSitesAndBalance)
{
    // 64 * 300 = 19200 passes per thread, a whole number of rounds over the sites, so every site
    // gets the same share.
    constexpr int nthreads = 4, nsites = 64, iterations = nsites * 300;
    static char sites[nsites][32];
    for (int i = 0; i < nsites; i++)
        snprintf(sites[i], sizeof sites[i], "alloc_test:threads-%d", i);
    uint64_t bytes0, chunks0;
    nuv_malloc_stats(&bytes0, &chunks0);

    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++)
        threads.emplace_back([&, t] {
            // Holds the threads back until all have been started, so that they reach the unused
            // sites close together.
            while (!go.load())
                std::this_thread::yield();
            void *held[8] = {};
            for (int i = 0; i < iterations; i++) {
                // Every thread walks the sites in the same order, so new
                // items are created by racing threads.
                int s = i % nsites;
                // held is a ring of eight: each block lives for eight passes, so frees fall among
                // allocations at other sites. The first eight frees get null.
                __nuv_free(held[i % 8]);
                // Sizes run from 1 to 50 and are shifted by the thread number, so a free that
                // subtracted the wrong size would leave a site's bytes off zero.
                held[i % 8] = __nuv_zmalloc(0, sites[s], 1, static_cast<size_t>(1 + (i + t) % 50));
                // Walks the items while other threads may be adding some; 20 walks per thread.
                if (i % 1000 == 0)
                    nuv_malloc_for_each_item([](nuv_malloc_item *) {});
            }
            for (void *p : held)
                __nuv_free(p);
        });
    go.store(1);
    for (auto &th : threads)
        th.join();

    uint64_t bytes, chunks;
    nuv_malloc_stats(&bytes, &chunks);
    EXPECT_EQ(bytes, bytes0);
    EXPECT_EQ(chunks, chunks0);
    uint64_t allocs = 0;
    for (auto &s : sites) {
        figures f = figures_of(s);
        EXPECT_EQ(f.bytes, 0u) << s;
        EXPECT_EQ(f.allocs, f.frees) << s;
        // 4 * 19200 / 64 = 1200 allocations per site. A lost update, or a second item for one
        // address, would break this.
        EXPECT_EQ(f.allocs, uint64_t(nthreads) * iterations / nsites) << s;
        allocs += f.allocs;
    }
    EXPECT_EQ(allocs, uint64_t(nthreads) * iterations);
}

// The tag word lives behind the user bytes: writing every byte of a block of
// any size, across every rounding slack of the heap, leaves its figures and
// its free intact, and the user pointer keeps its 16-byte alignment.
TEST_F(AllocTest, EveryUserByteIsTheCallersAtEverySize)
{
    static const char site[] = "alloc_test:every_byte";
    std::vector<unsigned char *> blocks;
    uint64_t want = 0;
    for (size_t n = 0; n <= 80; n++) {
        auto *p = static_cast<unsigned char *>(__nuv_zmalloc(0, site, 1, n));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(p[i], 0) << "size " << n << " byte " << i;
        std::memset(p, 0xFF, n);
        blocks.push_back(p);
        want += n;
    }
    // With the terminator these take 4096, 4097, 131072 and 262146 bytes, on or just past a power
    // of two.
    for (size_t n : {size_t{4095}, size_t{4096}, size_t{131071}, size_t{262145}}) {
        // The temporary string lives until the end of this statement, which suffices because
        // strndup copies.
        char *s = __nuv_strndup(0, site, 1, std::string(n, 'x').c_str(), n);
        blocks.push_back(reinterpret_cast<unsigned char *>(s));
        want += n + 1;
    }
    // 81 small blocks and 4 large ones make 85, with no free yet, so bytes and peak are both
    // 404651.
    EXPECT_EQ(figures_of(site), (figures{want, want, blocks.size(), 0}));
    for (auto *p : blocks)
        __nuv_free(p);
    EXPECT_EQ(figures_of(site), (figures{0, want, blocks.size(), blocks.size()}));
}

using AllocDeathTest = AllocTest;

// The tag word keeps a block's size in 40 bits.
TEST_F(AllocDeathTest, BlocksOfOneTebibyteOrMoreAreRefused)
{
    static const char site[] = "alloc_test:huge";
    // 2^40 is the first size that needs a 41st bit. The second call reaches the same size as a
    // product, so the limit applies after multiplying.
    EXPECT_DEATH(__nuv_zmalloc(0, site, 1, size_t{1} << 40), "nuv_zmalloc: size overflow at alloc_test:huge");
    EXPECT_DEATH(__nuv_zmalloc(0, site, size_t{1} << 20, size_t{1} << 20),
                 "nuv_zmalloc: size overflow at alloc_test:huge");
}

TEST_F(AllocDeathTest, SizeOverflowEndsTheProcess)
{
    static const char site[] = "alloc_test:overflow";
    // This product exceeds SIZE_MAX itself, unlike the sizes above, which fit size_t and fail on
    // the limit of the tag word.
    EXPECT_DEATH(__nuv_zmalloc(0, site, SIZE_MAX / 2, 4), "nuv_zmalloc: size overflow at alloc_test:overflow");
}

TEST_F(AllocDeathTest, NonZeroFlagsAreMisuse)
{
    static const char site[] = "alloc_test:flags";
    // The line number is matched as a pattern so that edits to the allocator do not break the
    // test.
    EXPECT_DEATH(__nuv_zmalloc(1, site, 1, 4), "BUG: runtime/alloc.cpp: __nuv_zmalloc: line [0-9]+: assertion 'flags == 0' failed");
}

TEST_F(AllocDeathTest, AnAlignmentThatIsNoPowerOfTwoOfAtLeastSixteenIsMisuse)
{
    static const char site[] = "alloc_test:badalign";
    // Each value fails differently: 0 passes the bit test but is below 16, 8 is a power of two but
    // too small, and 48 & 47 = 32 is not zero.
    for (size_t align : {size_t{0}, size_t{8}, size_t{48}})
        EXPECT_DEATH(__nuv_malloc_aligned(0, site, align, 64),
                     "BUG: runtime/alloc.cpp: __nuv_malloc_aligned: line [0-9]+: assertion 'align >= 16 && "
                     "\\(align & \\(align - 1\\)\\) == 0' failed")
            << "align " << align;
}

} // namespace
