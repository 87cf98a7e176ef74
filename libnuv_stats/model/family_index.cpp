// The lookup index of a labeled family: resolution by label values in
// constant time at any family size.
//
// The sixteen chains of a family decide everything observable — the order of
// the children in the text (by chain, newest first), what a pass walks and
// collects — and they never grow, so a lookup through them walks a sixteenth
// of the family. The index sits beside them and only answers "which child has
// these values": an open-addressing table of child pointers, linear probing,
// the start slot taken from the same 32-bit hash that picks the chain.
//
// A slot is one word: the child pointer, whose free bits (the low three of
// an 8-byte aligned block, the top sixteen of a user address) carry a
// 19-bit fingerprint of the hash. A probe compares the label values — in
// the child's own block, a cache miss once the family outgrows the caches —
// only when the fingerprint matches, so a lookup touches one child, the one
// it is after, all but once in half a million foreign slots; a copy of the
// hash beside the pointer would make the table half again as large.
// Between seven sixteenths and seven eighths of the slots are in use while
// the table grows, so the mean successful lookup reads 1.4 to 4.5 slots,
// most often in one cache line, and a table of 100 000 children is 1 MB
// rather than 2 (the slot is the one miss a lookup waits for besides the
// child's own). A lookup that finds nothing (a new child, or one the cap
// sends to the overflow child) reads about 30 slots at the highest load,
// one after another.
//
// Deletion shifts the following entries of the run back (no tombstones), so
// a lookup never reads more than the run its key hashes into. The table
// doubles at seven eighths full; below an eighth it is rebuilt with twice
// as many slots as children (at least 8), and it goes with the family's last
// child.
#define NUV_BUG_FILE "metric"

#include <cstring>

#include "model/labels.h"
#include "model/model.h"
#include "model/native_hist.h"

namespace {

constexpr uint32_t INDEX_MIN_SLOTS = 8;

// Fibonacci hashing, then the high bits scaled to the slot count: the chains
// take the hash modulo 16, and label values that differ only in their last
// byte differ only in the low bits of the hash.
inline uint32_t home_slot(uint32_t hash, uint32_t mask)
{
    return static_cast<uint32_t>((uint64_t{hash * 0x9E3779B1u} * (uint64_t{mask} + 1)) >> 32);
}

// Compares the values with the child's copies where they lie in its block,
// one after another right behind its counters (text_at bytes into the block,
// see metric_l_create): the array of pointers to them is not read, so a
// lookup waits for the line of the texts only, not for one line and then
// another.
inline bool child_has_values(const nuv_metric_l *c, uint32_t text_at, int32_t n, const char *const *lvs)
{
    const char *t = reinterpret_cast<const char *>(c) + text_at;
    for (int32_t i = 0; i < n; i++) {
        const char *s = lvs[i];
        while (*s && *s == *t)
            s++, t++;
        if (*s != *t)
            return false;
        t++;
    }
    return true;
}

inline uintptr_t hash_tag(uint32_t hash) { return lvs_slot_tag(hash); }
static_assert(alignof(nuv_metric_l) >= 8, "the low tag bits of a slot are free in a child pointer");

void place(uintptr_t *slots, uint32_t mask, nuv_metric_l *c, uint32_t hash)
{
    NUV_ASSERT((reinterpret_cast<uintptr_t>(c) & NUV_LVS_SLOT_TAG) == 0);
    uint32_t i = home_slot(hash, mask);
    while (slots[i])
        i = (i + 1) & mask;
    slots[i] = reinterpret_cast<uintptr_t>(c) | hash_tag(hash);
}

// Moves every child into a new table of `size` slots.
void rebuild(nuv_metric_family *f, uint32_t size)
{
    nuv_lvs_index &x = f->index;
    auto *slots = static_cast<uintptr_t *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(uintptr_t) * size));
    if (x.slots) {
        for (uint32_t i = 0; i <= x.mask; i++)
            if (x.slots[i]) {
                nuv_metric_l *c = lvs_slot_child(x.slots[i]);
                place(slots, size - 1, c, child_hash(f, c));
            }
        __nuv_free(x.slots);
    }
    x.slots = slots;
    x.mask = size - 1;
    const size_t counts = family_child_words(f);
    x.text_at = static_cast<uint32_t>(offsetof(nuv_metric_l, counts) + sizeof(uint64_t) * counts);
}

} // namespace

uint32_t lvs_index_home(uint32_t hash, uint32_t mask) { return home_slot(hash, mask); }

uint32_t child_hash(const nuv_metric_family *f, const nuv_metric_l *c)
{
    return lvs_hash_n(c->label_values, f->label_count);
}

nuv_metric_l *lvs_index_find(const nuv_metric_family *f, uint32_t hash, const char *const *lvs)
{
    const nuv_lvs_index &x = f->index;
    if (!x.slots)
        return nullptr;
    const uintptr_t tag = hash_tag(hash);
    // Ends at an empty slot: at most seven eighths of them are in use.
    for (uint32_t i = home_slot(hash, x.mask);; i = (i + 1) & x.mask) {
        const uintptr_t s = x.slots[i];
        if (!s)
            return nullptr;
        if ((s & NUV_LVS_SLOT_TAG) != tag)
            continue;
        nuv_metric_l *c = lvs_slot_child(s);
        // The value and the stamp are written next: fetch their line while
        // the texts are compared.
        __builtin_prefetch(&c->value, 1);
        if (child_has_values(c, x.text_at, f->label_count, lvs))
            return c;
    }
}

void lvs_index_insert(nuv_metric_family *f, nuv_metric_l *c, uint32_t hash)
{
    nuv_lvs_index &x = f->index;
    const uint64_t size = x.slots ? uint64_t{x.mask} + 1 : 0;
    if ((uint64_t{x.count} + 1) * 8 > size * 7)
        rebuild(f, size ? static_cast<uint32_t>(size * 2) : INDEX_MIN_SLOTS);
    place(x.slots, x.mask, c, hash);
    x.count++;
}

void lvs_index_remove(nuv_metric_family *f, nuv_metric_l *c)
{
    nuv_lvs_index &x = f->index;
    NUV_ASSERT(x.slots != nullptr);
    uint32_t i = home_slot(child_hash(f, c), x.mask);
    for (uint32_t steps = 0; lvs_slot_child(x.slots[i]) != c; steps++) {
        NUV_ASSERT(x.slots[i] != 0 && steps <= x.mask);
        i = (i + 1) & x.mask;
    }
    // Backward shift: an entry further down the run moves into the hole
    // unless the hole lies before its home slot (cyclically), where a lookup
    // for it would never start.
    x.slots[i] = 0;
    for (uint32_t j = (i + 1) & x.mask; x.slots[j]; j = (j + 1) & x.mask) {
        uint32_t home = home_slot(child_hash(f, lvs_slot_child(x.slots[j])), x.mask);
        if (((j - home) & x.mask) >= ((j - i) & x.mask)) {
            x.slots[i] = x.slots[j];
            x.slots[j] = 0;
            i = j;
        }
    }
    x.count--;
    if (x.count == 0) {
        lvs_index_free(f);
        return;
    }
    const uint32_t size = x.mask + 1;
    if (size > INDEX_MIN_SLOTS && x.count * 8 < size) {
        uint32_t smaller = INDEX_MIN_SLOTS;
        while (smaller < x.count * 2)
            smaller *= 2;
        rebuild(f, smaller);
    }
}

void lvs_index_free(nuv_metric_family *f)
{
    __nuv_free(f->index.slots);
    f->index = {};
}
