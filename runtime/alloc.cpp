// Tagged allocator: every block is charged to the item of its site tag.
//
// A block is [user bytes | tag word], the word at the end of what malloc made
// usable (malloc_usable_size): the requested size in its low 40 bits and the
// item's index in the high 24. At the front the word would cost the same 8
// bytes but move the user pointer off malloc's 16-byte alignment; at the end
// it sits in the chunk's rounding slack half the time. A block used to carry a
// 16-byte header (size and item pointer): per block, 8 or 16 bytes of heap
// less, which decides how many small records (a histogram, a labeled child)
// fit in a cache.
//
// Items are keyed by the tag's address, not its text: two equal literals in
// two translation units are two items. They live in a fixed table of hash
// chains and are never freed, so a lookup walks the chain with acquire loads
// and no lock; only the insertion of a new item takes the mutex (it re-checks
// the chain under the lock, so an item is created once). Each item is also
// appended to a list in creation order, which the walk follows, and gets the
// next index of a two-level table, by which free finds it.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <new>

#include "nuv_io.h"

namespace {

// The tag word. Index 0 is no item: a freed block's word is cleared.
constexpr unsigned size_bits = 40;
constexpr uint64_t size_limit = uint64_t(1) << size_bits; // 1 TiB: larger requests are refused
constexpr unsigned index_bits = 64 - size_bits;
constexpr uint32_t index_limit = uint32_t(1) << index_bits;
constexpr size_t word_size = sizeof(uint64_t);

// The public item first, so a pointer to one is a pointer to the other.
struct item_rec {
    nuv_malloc_item pub;
    std::atomic<item_rec *> all_next; // creation order
    uint32_t index;                   // in index_pages; from 1
};
static_assert(offsetof(item_rec, pub) == 0);

constexpr unsigned table_bits = 13;
constexpr size_t table_size = size_t(1) << table_bits;

std::atomic<item_rec *> table[table_size];
std::atomic<item_rec *> all_head{nullptr};
std::atomic<item_rec *> all_tail{nullptr};
std::mutex insert_mutex;

// Index -> item: pages of index_page pointers, made as items need them.
constexpr unsigned page_bits = 10;
constexpr size_t index_page = size_t(1) << page_bits;
std::atomic<std::atomic<item_rec *> *> index_pages[index_limit / index_page];
uint32_t next_index = 1; // under insert_mutex

std::atomic<uint64_t> total_bytes{0};
std::atomic<uint64_t> total_chunks{0};

inline size_t bucket_of(const char *site)
{
    // Tags are literals, at least byte-aligned and often close together;
    // the multiplicative hash spreads neighbouring addresses.
    uint64_t h = reinterpret_cast<uintptr_t>(site) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> (64 - table_bits));
}

// hnext is a public 64-bit word; it holds the chain successor.
inline item_rec *chain_next(const item_rec *it)
{
    return reinterpret_cast<item_rec *>(
        __atomic_load_n(const_cast<uint64_t *>(&it->pub.hnext), __ATOMIC_ACQUIRE));
}

inline item_rec *chain_find(size_t b, const char *site)
{
    for (item_rec *it = table[b].load(std::memory_order_acquire); it; it = chain_next(it))
        if (it->pub.site == site)
            return it;
    return nullptr;
}

[[noreturn]] void out_of_memory(const char *site, uint64_t n, uint64_t size)
{
    nuv_fatal("nuv_zmalloc: out of memory at %s (%llu x %llu bytes)\n", site, (unsigned long long)n,
              (unsigned long long)size);
}

item_rec *item_create(size_t b, const char *site)
{
    std::lock_guard<std::mutex> g(insert_mutex);
    if (item_rec *it = chain_find(b, site))
        return it;
    // Items never go away, so they come from the system heap and are not
    // charged to any site themselves.
    void *mem = std::calloc(1, sizeof(item_rec));
    if (!mem)
        out_of_memory(site, 1, sizeof(item_rec));
    if (next_index == index_limit)
        nuv_fatal("nuv_zmalloc: more than %u allocation sites (at %s)\n", index_limit - 1, site);
    item_rec *it = new (mem) item_rec{};
    it->pub.site = site;
    it->index = next_index++;
    std::atomic<item_rec *> *page = index_pages[it->index >> page_bits].load(std::memory_order_relaxed);
    if (!page) {
        void *pm = std::calloc(index_page, sizeof(std::atomic<item_rec *>));
        if (!pm)
            out_of_memory(site, index_page, sizeof(std::atomic<item_rec *>));
        page = static_cast<std::atomic<item_rec *> *>(pm);
        index_pages[it->index >> page_bits].store(page, std::memory_order_release);
    }
    page[it->index & (index_page - 1)].store(it, std::memory_order_release);
    it->pub.hnext = reinterpret_cast<uintptr_t>(table[b].load(std::memory_order_relaxed));
    it->all_next.store(nullptr, std::memory_order_relaxed);
    table[b].store(it, std::memory_order_release);
    item_rec *tail = all_tail.load(std::memory_order_relaxed);
    if (tail)
        tail->all_next.store(it, std::memory_order_release);
    else
        all_head.store(it, std::memory_order_release);
    all_tail.store(it, std::memory_order_release);
    return it;
}

inline item_rec *item_get(const char *site)
{
    size_t b = bucket_of(site);
    if (item_rec *it = chain_find(b, site))
        return it;
    return item_create(b, site);
}

inline void charge(item_rec *it, uint64_t size)
{
    uint64_t now = __atomic_add_fetch(&it->pub.bytes, size, __ATOMIC_RELAXED) ;
    __atomic_add_fetch(&it->pub.allocs, 1, __ATOMIC_RELAXED);
    uint64_t peak = __atomic_load_n(&it->pub.peak, __ATOMIC_RELAXED);
    while (now > peak &&
           !__atomic_compare_exchange_n(&it->pub.peak, &peak, now, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    total_bytes.fetch_add(size, std::memory_order_relaxed);
    total_chunks.fetch_add(1, std::memory_order_relaxed);
}

// The tag word of a block: the last word malloc made usable, which is at or
// beyond the requested size (the same place at allocation and at free).
inline uint64_t *tag_word(void *mem)
{
    return reinterpret_cast<uint64_t *>(static_cast<char *>(mem) + malloc_usable_size(mem) - word_size);
}

inline item_rec *item_at(uint32_t index)
{
    std::atomic<item_rec *> *page = index_pages[index >> page_bits].load(std::memory_order_acquire);
    return page ? page[index & (index_page - 1)].load(std::memory_order_acquire) : nullptr;
}

// Tags and charges a block of total user bytes that has room for the tag
// word behind them.
inline void *block_tag(void *mem, const char *site, uint64_t total)
{
    item_rec *it = item_get(site);
    uint64_t word = total | (uint64_t(it->index) << size_bits);
    std::memcpy(tag_word(mem), &word, word_size);
    charge(it, total);
    return mem;
}

// Allocates and charges size user bytes; zero_fill is false when the caller
// overwrites every byte.
inline void *block_alloc(const char *site, uint64_t n, uint64_t size, bool zero_fill)
{
    uint64_t total;
    if (__builtin_mul_overflow(n, size, &total) || total >= size_limit)
        nuv_fatal("nuv_zmalloc: size overflow at %s (%llu x %llu bytes)\n", site, (unsigned long long)n,
                  (unsigned long long)size);
    size_t want = static_cast<size_t>(total) + word_size;
    void *mem = zero_fill ? std::calloc(1, want) : std::malloc(want);
    if (!mem)
        out_of_memory(site, n, size);
    // Unaligned for an odd slack under a checking allocator (whose usable
    // size is the requested one): hence memcpy.
    return block_tag(mem, site, total);
}

} // namespace

extern "C" {

void *__nuv_zmalloc(int flags, const char *site, size_t n, size_t size)
{
    NUV_ASSERT(flags == 0);
    NUV_ASSERT(site);
    return block_alloc(site, n, size, true);
}

void *__nuv_malloc(int flags, const char *site, size_t n, size_t size)
{
    NUV_ASSERT(flags == 0);
    NUV_ASSERT(site);
    return block_alloc(site, n, size, false);
}

void *__nuv_malloc_aligned(int flags, const char *site, size_t align, size_t size)
{
    NUV_ASSERT(flags == 0);
    NUV_ASSERT(site);
    NUV_ASSERT(align >= 16 && (align & (align - 1)) == 0);
    if (size >= size_limit)
        nuv_fatal("nuv_zmalloc: size overflow at %s (1 x %llu bytes)\n", site, (unsigned long long)size);
    // The tag word lies behind the requested bytes, as for every block: a
    // slab of a page's size keeps its page to itself.
    void *mem = nullptr;
    if (posix_memalign(&mem, align, size + word_size) != 0)
        out_of_memory(site, 1, size);
    return block_tag(mem, site, size);
}

char *__nuv_strdup(int flags, const char *site, size_t n, const char *s)
{
    NUV_ASSERT(flags == 0);
    NUV_ASSERT(site);
    NUV_ASSERT(s);
    (void)n;
    size_t len = std::strlen(s);
    char *p = static_cast<char *>(block_alloc(site, 1, len + 1, false));
    std::memcpy(p, s, len + 1);
    return p;
}

char *__nuv_strndup(int flags, const char *site, size_t n, const char *s, size_t len)
{
    NUV_ASSERT(flags == 0);
    NUV_ASSERT(site);
    NUV_ASSERT(s || len == 0);
    (void)n;
    size_t l = len ? strnlen(s, len) : 0;
    char *p = static_cast<char *>(block_alloc(site, 1, l + 1, false));
    std::memcpy(p, s, l);
    p[l] = '\0';
    return p;
}

void __nuv_free(void *p)
{
    if (!p)
        return;
    uint64_t *at = tag_word(p), word;
    std::memcpy(&word, at, word_size);
    uint64_t size = word & (size_limit - 1);
    item_rec *it = item_at(static_cast<uint32_t>(word >> size_bits));
    NUV_ASSERT(it);
    // Clearing the word lets an immediate second free of the block trip the
    // assertion above instead of corrupting the figures, as long as the heap
    // has not reused the block.
    std::memset(at, 0, word_size);
    __atomic_sub_fetch(&it->pub.bytes, size, __ATOMIC_RELAXED);
    __atomic_add_fetch(&it->pub.frees, 1, __ATOMIC_RELAXED);
    total_bytes.fetch_sub(size, std::memory_order_relaxed);
    total_chunks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

void nuv_malloc_stats(uint64_t *bytes, uint64_t *chunks)
{
    if (bytes)
        *bytes = total_bytes.load(std::memory_order_relaxed);
    if (chunks)
        *chunks = total_chunks.load(std::memory_order_relaxed);
}

int nuv_malloc_for_each_item(void (*fn)(nuv_malloc_item *item))
{
    NUV_ASSERT(fn);
    // The walk ends at the item that was last when it began: items the
    // callback creates are appended behind it, so a callback that allocates
    // at new sites cannot keep the walk going. No lock is held while fn runs.
    item_rec *last = all_tail.load(std::memory_order_acquire);
    if (!last)
        return 0;
    int visited = 0;
    for (item_rec *it = all_head.load(std::memory_order_acquire);; it = it->all_next.load(std::memory_order_acquire)) {
        fn(&it->pub);
        visited++;
        if (it == last)
            break;
    }
    return visited;
}

nuv_malloc_item *nuv_malloc_find_item(const char *site)
{
    if (!site)
        return nullptr;
    item_rec *it = chain_find(bucket_of(site), site);
    return it ? &it->pub : nullptr;
}

} // extern "C"
