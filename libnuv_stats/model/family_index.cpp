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
// doubles at seven eighths full; below an eighth it is replaced by one with
// twice as many slots as children (at least 8), into which the children move
// a few old slots per insertion and removal (a lookup that misses the new
// table looks in the old one meanwhile), and it goes with the family's last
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
// another. Values given with lengths hold no NUL byte (those are repaired
// first), so a child's text that is shorter differs from the value at its
// terminator and nothing past the terminator is read.
inline bool child_has_values(const nuv_metric_l *c, uint32_t text_at, int32_t n, const char *const *lvs,
                             const size_t *lengths)
{
    const char *t = reinterpret_cast<const char *>(c) + text_at;
    if (lengths) {
        for (int32_t i = 0; i < n; i++) {
            const char *s = lvs[i];
            const size_t len = lengths[i];
            for (size_t j = 0; j < len; j++)
                if (t[j] != s[j])
                    return false;
            if (t[len])
                return false;
            t += len + 1;
        }
        return true;
    }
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

// A slot of the old table whose child was removed before it moved: the old
// table keeps its runs whole (no shift), so a lookup goes on past it. No
// child pointer is this small.
constexpr uintptr_t OLD_REMOVED = 1;
// Old slots a step moves on: a removal or an insertion moves about two
// children (an old table is at most an eighth full), and the table is empty
// well before the new one could fill up.
constexpr uint32_t MOVE_STEP = 16;

void note_moved(uint32_t moved)
{
    if (moved > lvs_index_removal_moved_max.load(std::memory_order_relaxed))
        lvs_index_removal_moved_max.store(moved, std::memory_order_relaxed);
}

// Moves the next old slots into the table; frees the old one once all are.
// Returns the children moved.
uint32_t move_step(nuv_metric_family *f, uint32_t slots_to_move)
{
    nuv_lvs_index &x = f->index;
    uint32_t moved = 0;
    for (uint32_t n = 0; x.old && n < slots_to_move; n++) {
        const uintptr_t s = x.old[x.moved];
        if (s && s != OLD_REMOVED) {
            nuv_metric_l *c = lvs_slot_child(s);
            place(x.slots, x.mask, c, child_hash(f, c));
            moved++;
        }
        if (x.moved++ == x.old_mask) {
            __nuv_free(x.old);
            x.old = nullptr;
            x.old_mask = x.moved = 0;
        }
    }
    return moved;
}

// The old table's slot of a child that has not moved yet, by its hash; its
// runs are whole, slots that moved or were removed are stepped over.
template <typename Match> uintptr_t *old_slot(const nuv_lvs_index &x, uint32_t hash, Match match)
{
    for (uint32_t i = home_slot(hash, x.old_mask);; i = (i + 1) & x.old_mask) {
        uintptr_t &s = x.old[i];
        if (!s)
            return nullptr;
        if (i < x.moved || s == OLD_REMOVED)
            continue;
        if (match(s))
            return &s;
    }
}

} // namespace

std::atomic<uint32_t> lvs_index_removal_moved_max{0};

uint32_t lvs_index_home(uint32_t hash, uint32_t mask) { return home_slot(hash, mask); }

uint32_t child_hash(const nuv_metric_family *f, const nuv_metric_l *c)
{
    return lvs_hash_n(child_label_values(c), f->label_count);
}

namespace {

// A lookup among the children that have not moved yet (rare: only while
// the table shrinks).
[[gnu::noinline]] nuv_metric_l *find_old(const nuv_metric_family *f, uint32_t hash, const char *const *lvs,
                                         const size_t *lengths)
{
    const nuv_lvs_index &x = f->index;
    const uintptr_t tag = hash_tag(hash);
    uintptr_t *s = old_slot(x, hash, [&](uintptr_t v) {
        return (v & NUV_LVS_SLOT_TAG) == tag && child_has_values(lvs_slot_child(v), x.text_at, f->label_count, lvs,
                                                                 lengths);
    });
    return s ? lvs_slot_child(*s) : nullptr;
}

} // namespace

nuv_metric_l *lvs_index_find(const nuv_metric_family *f, uint32_t hash, const char *const *lvs, const size_t *lengths)
{
    const nuv_lvs_index &x = f->index;
    if (!x.slots)
        return nullptr;
    const uintptr_t tag = hash_tag(hash);
    // Ends at an empty slot: at most seven eighths of them are in use.
    for (uint32_t i = home_slot(hash, x.mask);; i = (i + 1) & x.mask) {
        const uintptr_t s = x.slots[i];
        if (!s)
            return __builtin_expect(x.old != nullptr, 0) ? find_old(f, hash, lvs, lengths) : nullptr;
        if ((s & NUV_LVS_SLOT_TAG) != tag)
            continue;
        nuv_metric_l *c = lvs_slot_child(s);
        // The value and the stamp are written next: fetch their line while
        // the texts are compared.
        __builtin_prefetch(&c->value, 1);
        if (child_has_values(c, x.text_at, f->label_count, lvs, lengths))
            return c;
    }
}

void lvs_index_insert(nuv_metric_family *f, nuv_metric_l *c, uint32_t hash)
{
    nuv_lvs_index &x = f->index;
    if (x.old)
        move_step(f, MOVE_STEP);
    const uint64_t size = x.slots ? uint64_t{x.mask} + 1 : 0;
    if ((uint64_t{x.count} + 1) * 8 > size * 7) {
        if (x.old) // cannot happen at the step's pace; finished first if it did
            move_step(f, x.old_mask + 1);
        rebuild(f, size ? static_cast<uint32_t>(size * 2) : INDEX_MIN_SLOTS);
    }
    place(x.slots, x.mask, c, hash);
    x.count++;
}

void lvs_index_remove(nuv_metric_family *f, nuv_metric_l *c)
{
    nuv_lvs_index &x = f->index;
    NUV_ASSERT(x.slots != nullptr);
    const uint32_t hash = child_hash(f, c);
    uint32_t i = home_slot(hash, x.mask);
    for (uint32_t steps = 0; x.slots[i] && lvs_slot_child(x.slots[i]) != c; steps++) {
        NUV_ASSERT(steps <= x.mask);
        i = (i + 1) & x.mask;
    }
    if (x.slots[i]) {
        // Backward shift: an entry further down the run moves into the hole
        // unless the hole lies before its home slot (cyclically), where a
        // lookup for it would never start.
        x.slots[i] = 0;
        for (uint32_t j = (i + 1) & x.mask; x.slots[j]; j = (j + 1) & x.mask) {
            uint32_t home = home_slot(child_hash(f, lvs_slot_child(x.slots[j])), x.mask);
            if (((j - home) & x.mask) >= ((j - i) & x.mask)) {
                x.slots[i] = x.slots[j];
                x.slots[j] = 0;
                i = j;
            }
        }
    } else {
        // Not moved yet.
        NUV_ASSERT(x.old != nullptr);
        uintptr_t *s = old_slot(x, hash, [c](uintptr_t v) { return lvs_slot_child(v) == c; });
        NUV_ASSERT(s != nullptr);
        *s = OLD_REMOVED;
    }
    x.count--;
    if (x.count == 0) {
        lvs_index_free(f);
        return;
    }
    // Shrinking moves the children a step at a time, this removal's and each
    // later insertion's and removal's, rather than all at once: a publisher
    // collecting a large family holds a thread registry's lock for a piece of
    // its walk, which one removal must not outgrow.
    const uint32_t size = x.mask + 1;
    if (!x.old && size > INDEX_MIN_SLOTS && x.count * 8 < size) {
        uint32_t smaller = INDEX_MIN_SLOTS;
        while (smaller < x.count * 2)
            smaller *= 2;
        x.old = x.slots;
        x.old_mask = x.mask;
        x.moved = 0;
        x.slots = static_cast<uintptr_t *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(uintptr_t) * smaller));
        x.mask = smaller - 1;
    }
    if (x.old)
        note_moved(move_step(f, MOVE_STEP));
}

void lvs_index_free(nuv_metric_family *f)
{
    __nuv_free(f->index.old);
    __nuv_free(f->index.slots);
    f->index = {};
}
