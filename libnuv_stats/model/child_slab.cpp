// The blocks of a large family's children.
//
// Out of the caches, a resolution by label values waits for two lines of
// memory one after the other, the index slot and then the child, and with the
// heap's 4 KiB pages the child's wait mostly includes a page walk: 100 000
// children of a counter family lie on some 2 700 pages, more than the TLB
// maps. From its CHILD_SLAB_FROM-th child on, a family takes the blocks of
// new children from slabs of 2 MiB, each aligned to and advised for one huge
// page (a hint: where the kernel gives none, a slab is ordinary pages), so a
// page maps some 20 000 children. A slab's blocks are also packed tighter
// than the heap's chunks (no chunk header, no tag word per block).
//
// A slab holds blocks of one size, rounded up to 16 bytes: a family's
// children mostly share one (the same counters, values of like lengths); a
// size no slab has with room gets a slab of its own. Its header takes the
// first 64 bytes; blocks are handed out from a free list of given-back
// blocks, then from the untouched rest, and zeroed on the way out. The
// family's slabs are a ring, those with room first, so the search for one
// ends at the first full slab. A slab goes when its last child does, but for
// one: the first of the ring is kept empty while the family still has
// CHILD_SLAB_FROM children, so a family that hovers about a size does not
// take and give back 2 MiB at every other child (there is at most one empty
// slab, and it is the first).
//
// Each slab is one block of the tagged allocator, charged whole to its site:
// what a large family holds is its slabs, the children in them are not
// charged again. Every call comes where the family's children are created or
// freed, so the ring needs no lock of its own.
#define NUV_BUG_FILE "metric"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "model/child_slab.h"

#include "sanitizer.h"
#ifdef NUV_ASAN
#include <sanitizer/asan_interface.h>
#endif
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define NUV_SLAB_MEMCHECK 1
#endif

struct child_slab {
    child_slab *next; // the family's ring, slabs with room first
    child_slab *prev;
    void *free;       // blocks given back, each holding the next one's address
    uint32_t block;   // bytes per block, a multiple of 16
    uint32_t fresh;   // offset of the first block never handed out
    uint32_t live;    // blocks handed out and not given back
};

namespace {

constexpr uint32_t HEADER_BYTES = 64;
static_assert(sizeof(child_slab) <= HEADER_BYTES, "the header fits before the first block");
static_assert(HEADER_BYTES % 16 == 0 && CHILD_SLAB_MAX_BLOCK % 16 == 0, "blocks stay 16-byte aligned");

// Under the address checker and under memcheck, blocks that are not handed
// out cannot be touched: a child used after it was freed is reported as it
// would be on the heap.
inline void poison(void *p, size_t n)
{
    (void)p, (void)n;
#ifdef NUV_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#endif
#ifdef NUV_SLAB_MEMCHECK
    (void)VALGRIND_MAKE_MEM_NOACCESS(p, n);
#endif
}
// Before a block is handed out: its first word (a free block's link) is read
// and then the block is zeroed, so defined it is.
inline void unpoison(void *p, size_t n)
{
    (void)p, (void)n;
#ifdef NUV_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
#ifdef NUV_SLAB_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

inline child_slab *slab_of(const void *p)
{
    return reinterpret_cast<child_slab *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{CHILD_SLAB_BYTES - 1});
}

inline bool has_room(const child_slab *s) { return s->free || s->fresh + s->block <= CHILD_SLAB_BYTES; }

void ring_unlink(nuv_metric_family *f, child_slab *s)
{
    if (s->next == s) {
        f->slabs = nullptr;
    } else {
        s->prev->next = s->next;
        s->next->prev = s->prev;
        if (f->slabs == s)
            f->slabs = s->next;
    }
    s->next = s->prev = s;
}

// Links s in before the first slab: as the last of the ring, or as the new
// first when `first`.
void ring_insert(nuv_metric_family *f, child_slab *s, bool first)
{
    child_slab *head = f->slabs;
    if (!head) {
        s->next = s->prev = s;
        f->slabs = s;
        return;
    }
    s->next = head;
    s->prev = head->prev;
    head->prev->next = s;
    head->prev = s;
    if (first)
        f->slabs = s;
}

void slab_release(nuv_metric_family *f, child_slab *s)
{
    NUV_ASSERT(s->live == 0);
    ring_unlink(f, s);
    __nuv_free(s);
}

// s becomes the first of the ring; the empty slab that was first goes.
void make_first(nuv_metric_family *f, child_slab *s)
{
    child_slab *head = f->slabs;
    if (head == s)
        return;
    if (head && head->live == 0)
        slab_release(f, head);
    if (s->next != s || f->slabs == s)
        ring_unlink(f, s);
    ring_insert(f, s, true);
}

child_slab *slab_new(nuv_metric_family *f, uint32_t block)
{
    void *mem = __nuv_malloc_aligned(0, NUV_SITE, CHILD_SLAB_BYTES, CHILD_SLAB_BYTES);
    // Before the first byte is written, so that the first touch may already
    // take a huge page; refused where the kernel has none to give.
    (void)madvise(mem, CHILD_SLAB_BYTES, MADV_HUGEPAGE);
    auto *s = new (mem) child_slab{};
    s->block = block;
    s->fresh = HEADER_BYTES;
    poison(static_cast<char *>(mem) + HEADER_BYTES, CHILD_SLAB_BYTES - HEADER_BYTES);
    s->next = s->prev = s;
    make_first(f, s);
    return s;
}

} // namespace

void *child_slab_alloc(nuv_metric_family *f, size_t size)
{
    const size_t block = (size + 15) & ~size_t{15};
    if (f->child_count < CHILD_SLAB_FROM || block > CHILD_SLAB_MAX_BLOCK)
        return nullptr;
    child_slab *s = nullptr;
    if (child_slab *head = f->slabs)
        for (child_slab *t = head; has_room(t); t = t->next) {
            if (t->block == block) {
                s = t;
                break;
            }
            if (t->next == head)
                break;
        }
    if (!s)
        s = slab_new(f, static_cast<uint32_t>(block));
    void *p;
    if (s->free) {
        p = s->free;
        unpoison(p, block);
        std::memcpy(&s->free, p, sizeof s->free);
    } else {
        p = reinterpret_cast<char *>(s) + s->fresh;
        s->fresh += s->block;
        unpoison(p, block);
    }
    s->live++;
    std::memset(p, 0, block);
    if (!has_room(s)) { // to the end of the ring, behind every slab with room
        ring_unlink(f, s);
        ring_insert(f, s, false);
    }
    return p;
}

void child_block_free(nuv_metric_family *f, nuv_metric_l *c)
{
    const int32_t left = f->child_count - 1;
    if (!(c->flags & NUV_METRIC_SLAB)) {
        __nuv_free(c);
    } else {
        child_slab *s = slab_of(c);
        NUV_ASSERT(s->live > 0);
        const bool was_full = !has_room(s);
        std::memcpy(static_cast<void *>(c), &s->free, sizeof s->free);
        poison(c, s->block);
        s->free = c;
        s->live--;
        if (s->live == 0 && (s != f->slabs || left < CHILD_SLAB_FROM))
            slab_release(f, s);
        else if (was_full)
            make_first(f, s);
    }
    // The empty slab kept for a family that has since become small.
    if (f->slabs && f->slabs->live == 0 && left < CHILD_SLAB_FROM)
        slab_release(f, f->slabs);
}

child_slab_figures child_slab_count(const nuv_metric_family *f)
{
    child_slab_figures r{0, 0};
    if (const child_slab *head = f->slabs) {
        const child_slab *s = head;
        do {
            r.slabs++;
            r.children += s->live;
            s = s->next;
        } while (s != head);
    }
    return r;
}
