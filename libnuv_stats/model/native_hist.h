// Native histograms: exponential buckets kept sparse, beside (optionally)
// classic bounds on the same histogram (native_hist.cpp).
//
// Bucket k of schema s (n = 2^s sub-buckets per power of two when s > 0,
// one bucket per 2^-s powers of two when s <= 0) holds the magnitudes in
// (2^((k-1)/n), 2^(k/n)]. The index comes from the double's bits: the
// exponent gives the power of two, and for s > 0 the mantissa is placed
// among the n boundaries 2^(i/n) of [1, 2) by a cell table over its top
// s + 1 bits (a cell holds at most one boundary) and one compare with the
// boundary table. The boundaries are the largest doubles at or below the
// irrational 2^(i/n), generated offline with exact arithmetic
// (native_bounds.cpp): computing them at run time rounds some of them up,
// and a value equal to such a rounded boundary would land one bucket low.
//
// Memory policy. Each sign keeps a window: a dense run of the counts of
// consecutive indexes. The windows of both signs and the buckets of +Inf and
// -Inf together never hold more than max_buckets entries (an empty bucket
// between two populated ones counts). A value outside its window grows it
// (slow path); when that would pass the limit, the zero bucket is widened
// first, as far as max_zero_threshold allows (never up to the infinities),
// taking the lowest buckets into it; if that is not enough the resolution is
// halved (schema - 1, each pair of buckets merged into one) until the value
// fits. At schema -4 all doubles of one sign fit in 134 buckets, which bounds
// a histogram whose limit is lower than that.
//
// Layout. Both windows lie in one area of 32-bit slots. With a limit of at
// most NATIVE_BLOCK_SLOTS the area is part of the histogram's own block,
// max_buckets slots from its creation, so an observation touches the record
// and one line of counts in one block, and a window grows by moving within
// the area (never by allocating). A higher limit keeps the area in a block
// of its own, grown as the windows need. The positive window starts at the
// area's first slot, so where a bucket's count lies follows from the value
// and the window alone: the inline path reads the line of the record's head
// (flags, window, sum) and the count's, nothing else. A count that would pass 2^32 - 1
// carries into a table of high words beside the area, made on the first
// carry: a slot's count is its low word plus its high word times 2^32.
// 32-bit slots halve what an observation's counts take of the caches, and
// the inline path pays one compare for the carry.
//
// NaN counts in the count and the sum only; +Inf and -Inf count in the
// bucket right after that of +-DBL_MAX of the current schema, kept apart from
// the windows so that one infinity does not stretch them.
//
// Readers outside the model read the buckets through native_view_of.
#pragma once

#include "model/model.h"
#include "model/thread_registry.h" // count_load

inline constexpr uint32_t NUV_METRIC_NATIVE = 0x10000; // a native histogram, family or child
inline constexpr int32_t NATIVE_SCHEMA_MIN = -4;
inline constexpr int32_t NATIVE_SCHEMA_MAX = 8;
inline constexpr double NATIVE_DEFAULT_ZERO_THRESHOLD = 0x1p-128;

// Indexed by schema 1..8: boundary mantissas (n + 1 of them, the last 2^52)
// and cells (2^(s+1) of them).
extern const uint64_t *const native_bounds_table[NATIVE_SCHEMA_MAX + 1];
extern const uint16_t *const native_cells_table[NATIVE_SCHEMA_MAX + 1];

// The inline path's cells (nuv_stats_native_cells_, public): cells of the
// same width for every schema cost one shift by a constant; 9 bits are those
// of schema 8, whose boundaries are the closest, so a cell holds at most one
// boundary at every schema. Built at compile time from the boundaries of
// each schema (schema 0: {0, 2^52}); `bounds` holds 2^s + 1 of them.
inline constexpr uint32_t NATIVE_FAST_CELL_BITS = 9;
static_assert(sizeof(nuv_stats_native_cells::cell[0]) / sizeof(uint64_t) == 1u << NATIVE_FAST_CELL_BITS,
              "a cell per top 9 mantissa bits");
static_assert(sizeof(nuv_stats_native_cells::cell) / sizeof(nuv_stats_native_cells::cell[0]) == NATIVE_SCHEMA_MAX + 1,
              "cells for schema 0..8");
constexpr nuv_stats_native_cells native_cells_build(const uint64_t *const (&bounds)[NATIVE_SCHEMA_MAX + 1])
{
    nuv_stats_native_cells t{};
    constexpr uint64_t top = (uint64_t(1) << 52) - 1, bias = (uint64_t(1) << 53) - 1;
    for (int32_t s = 0; s <= NATIVE_SCHEMA_MAX; s++) {
        const uint64_t *b = bounds[s];
        for (uint32_t c = 0, j = 0; c < (1u << NATIVE_FAST_CELL_BITS); c++) {
            while (b[j] < uint64_t(c) << (52 - NATIVE_FAST_CELL_BITS))
                j++;
            // The last boundary (2^52) compares as the largest mantissa: no
            // mantissa is above either.
            t.cell[s][c] = (uint64_t(j) << 53) + bias - (b[j] < top ? b[j] : top);
        }
    }
    return t;
}

// The inline path's window (nuv_stats_native_count_): what the fields hold.
inline constexpr uint32_t NATIVE_FAST_MAX_LENGTH = 0xff;
inline constexpr int32_t NATIVE_FAST_SCHEMA_MIN = 0;
inline constexpr uint32_t native_fast_window(int32_t offset, uint32_t length, int32_t schema)
{
    return (uint32_t(offset + 1023 * (int32_t(1) << schema)) & 0xfffffu) | length << 20 | uint32_t(schema) << 28;
}

// From this limit down, a histogram's buckets live in its own block.
inline constexpr int32_t NATIVE_BLOCK_SLOTS = 256;

// The state of one native histogram (a plain one's or a child's). Read the
// windows through native_side_of.
//
// The positive window's first slot is always the area's first (the
// negative window follows it): so the inline path's window needs no place
// of its own, and a plain record's counts lie at a fixed distance from its
// head. `fast` is the part of the positive window the inline path counts
// in: above the zero bucket's bucket and below that of the largest double,
// at a schema of at least 0, at most NATIVE_FAST_MAX_LENGTH buckets (0 when
// none qualifies). A plain record's head holds a copy of it in `nbounds`
// (`mirror`).
struct native_state {
    uint32_t *pos_counts; // == area
    int32_t pos_offset;
    uint32_t pos_length;
    int32_t schema;
    uint32_t fast;
    double zero_threshold;
    uint64_t zero_count;
    uint64_t nan_count;
    uint64_t pos_inf, neg_inf;
    uint32_t *neg_counts;
    int32_t neg_offset;
    uint32_t neg_length;
    uint32_t *area;   // the slots both windows lie in; every slot outside them is zero
    uint32_t *high;   // null, or the high words of the area's slots (cap of them)
    uint32_t *mirror; // null, or a plain record's nbounds
    uint32_t cap;     // slots of the area
    uint32_t apart;   // 1: the area is a block of its own
};

// What a histogram (plain) or a family shares among its children.
struct native_config {
    int32_t schema;          // initial
    int32_t max_buckets;
    double zero_threshold;   // initial
    double max_zero_threshold;
    nuv_hist_buckets classic; // count 0: none
    uint32_t block_slots;     // the slots of the area in the record's block: max_buckets, or 0 when apart
    uint32_t pad_;
};

// A plain native histogram: the common record, its state, its
// configuration, then the classic counts (classic.count + 1) when it has
// bounds, then the area's cfg.block_slots slots (without bounds at
// NUV_NATIVE_COUNTS_AT, where the inline path looks).
struct nuv_metric_native {
    nuv_metric m;
    native_state st;
    native_config cfg;
    uint64_t classic_counts[];
};
static_assert(offsetof(nuv_metric_native, m) == 0, "head first");
static_assert(sizeof(nuv_metric_native) == NUV_NATIVE_COUNTS_AT && sizeof(nuv_metric_native) % 8 == 0,
              "without classic bounds, the counts follow the configuration where the inline path looks");

// A native family: the family record, then the configuration of its
// children. Its `buckets` are the classic bounds (count 0 when none). A
// child's `counts` hold its native_state, then its classic counts, then the
// area's cfg.block_slots slots.
struct nuv_native_family {
    nuv_metric_family f;
    native_config cfg;
};
static_assert(sizeof(native_state) % sizeof(uint64_t) == 0, "a child's counts hold the state in words");

inline bool is_native(const nuv_metric *m) { return m->flags & NUV_METRIC_NATIVE; }
// The words of a child's counts: its state, its classic counts, its slots.
inline size_t native_child_words(const nuv_metric_family *f)
{
    const uint32_t slots = reinterpret_cast<const struct nuv_native_family *>(f)->cfg.block_slots;
    return sizeof(native_state) / sizeof(uint64_t) + (f->buckets.count ? size_t(f->buckets.count) + 1 : 0) +
           (size_t(slots) + 1) / 2;
}

// The parts of a native record (plain or child).
struct native_parts {
    nuv_metric *rec; // value is the sum
    native_state *st;
    const native_config *cfg;
    uint64_t *classic_counts; // null without classic bounds
};
native_parts native_parts_of(nuv_metric *t);

// Sets up a new child's state (metric_l_create) and frees its windows.
void native_child_init(nuv_metric_family *f, nuv_metric_l *c);
void native_child_fini(nuv_metric_l *c);
// Frees a plain native histogram or the configuration of a family.
void native_free(nuv_metric *m);
// An observation of a native record (plain or child).
void native_observe(const native_parts &p, double v);

// The bucket index of a finite magnitude a > 0 at schema s.
int32_t native_index(double a, int32_t schema);
// The upper bound 2^(k/2^s) of bucket k (rounded down for s > 0), +Inf beyond the doubles.
double native_upper_bound(int32_t k, int32_t schema);
// The index of the bucket that counts the infinities at schema s.
int32_t native_inf_index(int32_t schema);
// The observations: zero, windows, infinities and NaN.
uint64_t native_count(const native_state *st);

// The schema whose growth factor is the largest one at most `factor`, in -4..8.
int32_t native_schema_for_factor(double factor);

// The words of counts behind every child of family f: a classic
// histogram's per-bucket counters, a native one's state and classic counters,
// none for counters and gauges. Where a child's label values begin follows.
inline size_t family_child_words(const nuv_metric_family *f)
{
    if ((f->m.flags & NUV_METRIC_TYPE_MASK) != NUV_METRIC_HISTOGRAM)
        return 0;
    return is_native(&f->m) ? native_child_words(f) : size_t(f->buckets.count) + 1;
}

// What the text formats write of a native histogram: its classic counters
// and bounds, or without bounds one counter (the +Inf bucket) that is the
// count (*total holds it). *layout receives the classic bounds.
inline const uint64_t *native_text_counts(const native_parts &p, nuv_hist_buckets *layout, uint64_t *total)
{
    *layout = p.cfg->classic;
    if (p.classic_counts)
        return p.classic_counts;
    *total = native_count(p.st);
    return total;
}

// ---------------------------------------------------------------------------
// What a reader outside the model sees of a native histogram's buckets
// (native_view.cpp): its schema, zero bucket and, per sign, the populated
// buckets in index order, either a dense window (a record's own: counts[i]
// is index offset + i, zeros skipped) or sorted (index, count) pairs (a sum
// of several histograms, exporter/). The infinities count apart, in the
// bucket native_inf_index(schema). The counts of a record's view are its
// live counters: read each with count_load, once.
struct native_pair {
    int32_t index;
    uint64_t count;
};
struct native_side {
    const uint32_t *counts; // dense: at(i) of index offset + i, i < length
    int32_t offset;
    uint32_t length;
    const native_pair *pairs; // or sorted pairs, npairs of them (counts null)
    uint32_t npairs;
    uint64_t inf;
    const uint32_t *high = nullptr; // dense: null, or the high words beside counts
    // A dense count: its low word, and its high word times 2^32.
    uint64_t at(uint32_t i) const
    {
        const uint64_t c = __atomic_load_n(&counts[i], __ATOMIC_RELAXED);
        return high ? c | uint64_t(__atomic_load_n(&high[i], __ATOMIC_RELAXED)) << 32 : c;
    }
    template <typename Fn> void each(Fn fn) const
    {
        if (counts) {
            for (uint32_t i = 0; i < length; i++)
                if (uint64_t c = at(i))
                    fn(offset + int32_t(i), c);
        } else {
            for (uint32_t i = 0; i < npairs; i++)
                if (pairs[i].count)
                    fn(pairs[i].index, pairs[i].count);
        }
    }
};
struct native_view {
    int32_t schema;
    double zero_threshold; // 0: none yet
    uint64_t zero_count;
    uint64_t nan_count;
    native_side pos, neg;
};
// Every observation of a view: zero, NaN, the buckets and the infinities
// (the text formats' count; each count read once).
inline uint64_t native_view_count(const native_view &v)
{
    uint64_t n = v.zero_count + v.nan_count + v.pos.inf + v.neg.inf;
    v.pos.each([&](int32_t, uint64_t c) { n += c; });
    v.neg.each([&](int32_t, uint64_t c) { n += c; });
    return n;
}
// The view of a native record (plain or child) as it is now.
native_view native_view_of(const native_parts &p);
// One sign's window of a record (its infinity too), as native_view_of
// reads it.
native_side native_side_of(const native_state *st, bool positive);
