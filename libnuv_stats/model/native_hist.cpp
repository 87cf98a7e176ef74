// Native histograms: construction, observation off the inline path, window
// growth and the bounded-memory policy (see native_hist.h).
#define NUV_BUG_FILE "native_hist"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <algorithm>

#include "model/family_cap.h"
#include "model/native_hist.h"
#include "model/thread_registry.h"

namespace {

constexpr uint64_t MANTISSA_MASK = (uint64_t(1) << 52) - 1;
constexpr const char *NEW_FN = "nuv_stats_new_native_hist_v";

inline uint64_t bits_of(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The part of the positive window the inline path counts in (native_state):
// from above the bucket of the zero threshold (or of the least normal
// double, below which the exponent field does not give the power of two) to
// below the bucket of the largest double (where +Inf's bits land).
int32_t fast_lowest(const native_state *st)
{
    return native_index(std::max(st->zero_threshold, 0x1p-1022), st->schema) + 1;
}

void sync_fast(native_state *st)
{
    uint32_t w = 0;
    const int32_t s = st->schema, lo = st->pos_offset;
    if (s >= NATIVE_FAST_SCHEMA_MIN && st->pos_length && st->pos_counts == st->area && lo >= fast_lowest(st)) {
        const int64_t end = std::min<int64_t>(int64_t(lo) + st->pos_length, native_inf_index(s) - 1);
        if (end > lo)
            w = native_fast_window(lo, uint32_t(std::min<int64_t>(end - lo, NATIVE_FAST_MAX_LENGTH)), s);
    }
    __atomic_store_n(&st->fast, w, __ATOMIC_RELAXED);
    if (st->mirror)
        __atomic_store_n(st->mirror, w, __ATOMIC_RELAXED);
}

void set_schema(native_state *st, int32_t schema) { st->schema = schema; }

// The threshold stays finite (widen_zero).
void set_zero_threshold(native_state *st, double zt) { st->zero_threshold = zt; }

// `slots`: the area in the record's block (cfg->block_slots of them), or
// null when the area is apart (made by the first growth). `mirror`: a plain
// record's copy of the inline path's window, or null.
void state_init(native_state *st, const native_config *cfg, uint32_t *slots, uint32_t *mirror)
{
    set_schema(st, cfg->schema);
    set_zero_threshold(st, cfg->zero_threshold);
    st->area = slots;
    st->cap = slots ? cfg->block_slots : 0;
    st->apart = !slots;
    st->pos_counts = st->neg_counts = slots;
    st->mirror = mirror;
    sync_fast(st);
}

void state_fini(native_state *st)
{
    if (st->apart)
        __nuv_free(st->area);
    __nuv_free(st->high);
}

// A thread registry's publisher reads the windows, the high words, the
// schema and the zero threshold under the registry's lock (record_lock):
// whatever moves, merges or frees them (growth, a carry into the high words,
// a wider zero bucket, a halved resolution) runs under it too, and the low
// words are written with relaxed stores outside it.

// A slot's count (low word and high word) and its writes. Only the slow
// path writes a count through these; a high word appears under the
// structure lock.
inline uint64_t slot_get(const native_state *st, const uint32_t *p)
{
    const uint64_t c = __atomic_load_n(p, __ATOMIC_RELAXED);
    return st->high ? c | uint64_t(st->high[p - st->area]) << 32 : c;
}

void slot_set(native_state *st, uint32_t *p, uint64_t v)
{
    if ((v >> 32) && !st->high)
        st->high = static_cast<uint32_t *>(__nuv_zmalloc(0, NUV_SITE, st->cap, sizeof(uint32_t)));
    if (st->high)
        __atomic_store_n(&st->high[p - st->area], uint32_t(v >> 32), __ATOMIC_RELAXED);
    __atomic_store_n(p, uint32_t(v), __ATOMIC_RELAXED);
}

// One more in slot p: a full low word carries into the high word, under the
// structure lock so that a publisher never sees the low word wrapped
// without its carry.
void slot_bump(const native_parts &pt, uint32_t *p)
{
    const uint32_t c = __atomic_load_n(p, __ATOMIC_RELAXED);
    if (__builtin_expect(c != UINT32_MAX, 1)) {
        __atomic_store_n(p, c + 1, __ATOMIC_RELAXED);
        return;
    }
    registry_guard g(record_lock(pt.rec));
    slot_set(pt.st, p, slot_get(pt.st, p) + 1);
}

// One sign's window, through references into the state.
struct side {
    uint32_t *&counts;
    int32_t &offset;
    uint32_t &length;
};
inline side pos_side(native_state *st) { return {st->pos_counts, st->pos_offset, st->pos_length}; }
inline side neg_side(native_state *st) { return {st->neg_counts, st->neg_offset, st->neg_length}; }

// Narrows the window to its populated buckets (its slots stay in the area).
void trim(const native_state *st, side s)
{
    uint32_t lo = 0, hi = s.length;
    while (lo < hi && slot_get(st, &s.counts[lo]) == 0)
        lo++;
    while (hi > lo && slot_get(st, &s.counts[hi - 1]) == 0)
        hi--;
    if (lo == hi) {
        s.counts = st->area;
        s.offset = 0;
        s.length = 0;
        return;
    }
    s.counts += lo;
    s.offset += int32_t(lo);
    s.length = hi - lo;
}

inline uint32_t infs(const native_state *st) { return (st->pos_inf > 0) + (st->neg_inf > 0); }

// Moves the positive window back to the area's first slot after a trim or
// a wider zero bucket took buckets off its front: the slots before it are
// its own old ones, all zero, and the negative window lies behind it.
void anchor(native_state *st)
{
    if (st->pos_counts == st->area)
        return;
    const uint32_t len = st->pos_length, gap = uint32_t(st->pos_counts - st->area);
    for (uint32_t i = 0; i < len; i++)
        slot_set(st, &st->area[i], slot_get(st, &st->pos_counts[i]));
    for (uint32_t i = std::max(len, gap); i < gap + len; i++)
        slot_set(st, &st->area[i], 0);
    st->pos_counts = st->area;
}

// What every change of the windows, the schema or the zero bucket ends
// with, under the structure lock: the positive window at the area's start
// and the inline path's window made anew.
void settle(native_state *st)
{
    anchor(st);
    sync_fast(st);
}

inline bool is_pos(const native_state *st, side s) { return &s.counts == &st->pos_counts; }

// Lays the area out anew: the positive window at its start, then the
// negative one; s's window of s_len slots from index s_offset, its counts
// where they were, `other` (trimmed) as it is. Both windows keep their
// counts. A larger area than the present one is a block apart.
void relayout(native_state *st, side s, side other, int32_t s_offset, uint32_t s_len, uint32_t cap)
{
    const uint32_t olen = other.length, slen = s.length;
    const int32_t s_old = s.offset;
    // The counts out first: the new places may overlap the old ones.
    auto *saved = static_cast<uint64_t *>(__nuv_malloc(0, NUV_SITE, size_t(olen) + slen + 1, sizeof(uint64_t)));
    for (uint32_t i = 0; i < olen; i++)
        saved[i] = slot_get(st, &other.counts[i]);
    for (uint32_t i = 0; i < slen; i++)
        saved[olen + i] = slot_get(st, &s.counts[i]);
    if (cap > st->cap) {
        if (st->apart)
            __nuv_free(st->area);
        __nuv_free(st->high);
        st->high = nullptr;
        st->area = static_cast<uint32_t *>(__nuv_zmalloc(0, NUV_SITE, cap, sizeof(uint32_t)));
        st->cap = cap;
        st->apart = 1;
    } else {
        std::memset(st->area, 0, sizeof(uint32_t) * st->cap);
        if (st->high)
            std::memset(st->high, 0, sizeof(uint32_t) * st->cap);
    }
    const bool s_first = is_pos(st, s);
    other.counts = st->area + (s_first ? s_len : 0);
    for (uint32_t i = 0; i < olen; i++)
        slot_set(st, &other.counts[i], saved[i]);
    s.counts = st->area + (s_first ? 0 : olen);
    for (uint32_t i = 0; i < slen; i++)
        slot_set(st, &s.counts[uint32_t(s_old - s_offset) + i], saved[olen + i]);
    s.offset = s_offset;
    s.length = s_len;
    __nuv_free(saved);
}

// Gives the window room for index k under the limit; false when the limit
// does not allow it (nothing changed but trims) unless `force`.
bool grow(native_state *st, side s, side other, int32_t k, int32_t max_buckets, bool force)
{
    trim(st, s);
    trim(st, other);
    int64_t lo = k, hi = k;
    if (s.length) {
        lo = std::min<int64_t>(lo, s.offset);
        hi = std::max<int64_t>(hi, int64_t(s.offset) + s.length - 1);
    }
    const int64_t need = hi - lo + 1;
    const int64_t room = int64_t(max_buckets) - other.length - infs(st);
    if (need > room && !force) {
        settle(st);
        return false;
    }
    const int64_t used = need + other.length;
    // An area apart grows with slack so that a drifting stream does not
    // move it at every new bucket; the record's own area is as large as the
    // limit.
    uint32_t cap = st->cap;
    if (used > cap)
        cap = uint32_t(std::max<int64_t>(used, std::min<int64_t>(max_buckets, used + used / 2 + 4)));
    // Every free slot is slack on the side the window grows towards, as far
    // as the limit allows: a window never spans more than its room, so
    // the limit holds however much of it is populated.
    const int64_t slack = std::max<int64_t>(0, std::min<int64_t>(room - need, int64_t(cap) - used));
    int64_t below = 0;
    if (!s.length)
        below = slack / 2;
    else if (k < s.offset)
        below = slack;
    // Slack below the positive window stops above the zero bucket's bucket,
    // so that the inline path keeps counting in it.
    if (is_pos(st, s)) {
        const int32_t fast_lo = fast_lowest(st);
        if (lo >= fast_lo)
            below = std::min<int64_t>(below, lo - fast_lo);
    }
    if (!s.length)
        s.offset = int32_t(lo); // an empty window moves nothing
    relayout(st, s, other, int32_t(lo - below), uint32_t(need + slack), cap);
    settle(st);
    return true;
}

// The lowest populated index of a window (it must have one), after a trim.
inline int32_t lowest(side s) { return s.offset; }

// Takes the lowest populated bucket of either sign (and everything below)
// into the zero bucket, when its bound is within max_zero_threshold. The
// zero bucket stays finite: a bound of +Inf (the bucket of DBL_MAX at the
// coarsest schemas) would take the infinities in.
bool widen_zero(native_state *st, const native_config *cfg)
{
    side p = pos_side(st), n = neg_side(st);
    trim(st, p);
    trim(st, n);
    if (!p.length && !n.length) {
        settle(st);
        return false;
    }
    int32_t k = !p.length ? lowest(n) : !n.length ? lowest(p) : std::min(lowest(p), lowest(n));
    const double bound = native_upper_bound(k, st->schema);
    if (!(bound <= cfg->max_zero_threshold) || !(bound > st->zero_threshold) || std::isinf(bound)) {
        settle(st);
        return false;
    }
    for (side s : {p, n}) {
        while (s.length && s.offset <= k) {
            st->zero_count += slot_get(st, &s.counts[0]);
            slot_set(st, &s.counts[0], 0);
            s.counts++;
            s.offset++;
            s.length--;
        }
        trim(st, s);
    }
    set_zero_threshold(st, bound);
    settle(st);
    return true;
}

// Merges bucket pairs: index k of schema s is index ceil(k / 2) of s - 1.
bool reduce(native_state *st)
{
    if (st->schema <= NATIVE_SCHEMA_MIN)
        return false;
    for (side s : {pos_side(st), neg_side(st)}) {
        trim(st, s);
        if (!s.length)
            continue;
        const int32_t lo = s.offset, new_lo = (lo + 1) >> 1;
        // In place from the window's first slot: the destination never
        // passes the source, and a source is read (and cleared) before any
        // later merge writes onto it.
        uint32_t new_len = 0;
        for (uint32_t i = 0; i < s.length; i++) {
            const uint64_t v = slot_get(st, &s.counts[i]);
            slot_set(st, &s.counts[i], 0);
            const uint32_t d = uint32_t(((lo + int32_t(i) + 1) >> 1) - new_lo);
            slot_set(st, &s.counts[d], slot_get(st, &s.counts[d]) + v);
            new_len = d + 1;
        }
        s.offset = new_lo;
        s.length = new_len;
    }
    set_schema(st, st->schema - 1);
    settle(st);
    return true;
}

void count_inf(const native_parts &pt, bool positive)
{
    native_state *st = pt.st;
    const native_config *cfg = pt.cfg;
    uint64_t &c = positive ? st->pos_inf : st->neg_inf;
    if (c == 0) {
        registry_guard g(record_lock(pt.rec));
        side p = pos_side(st), n = neg_side(st);
        trim(st, p);
        trim(st, n);
        while (p.length + n.length + infs(st) + 1 > uint32_t(cfg->max_buckets))
            if (!widen_zero(st, cfg) && !reduce(st))
                break;
        settle(st);
    }
    count_bump(&c);
}

// A finite magnitude a above the zero threshold, of the given sign.
void count_finite(const native_parts &pt, double a, bool positive)
{
    native_state *st = pt.st;
    const native_config *cfg = pt.cfg;
    for (;;) {
        side s = positive ? pos_side(st) : neg_side(st), other = positive ? neg_side(st) : pos_side(st);
        const int32_t k = native_index(a, st->schema);
        uint32_t i = uint32_t(k) - uint32_t(s.offset);
        if (i >= s.length) {
            registry_guard g(record_lock(pt.rec));
            if (!grow(st, s, other, k, cfg->max_buckets, false)) {
                if (widen_zero(st, cfg)) {
                    if (a <= st->zero_threshold) {
                        count_bump(&st->zero_count);
                        return;
                    }
                    continue;
                }
                if (reduce(st))
                    continue;
                grow(st, s, other, k, cfg->max_buckets, true); // schema -4: at most 134 buckets a sign
            }
            i = uint32_t(k) - uint32_t(s.offset);
        }
        slot_bump(pt, &s.counts[i]);
        return;
    }
}

void check_opts(const nuv_stats_native_opts *o)
{
    METRIC_ASSERT_IN(NEW_FN, o != nullptr);
    METRIC_ASSERT_IN(NEW_FN, o->factor == 0 || o->factor > 1);
    METRIC_ASSERT_IN(NEW_FN, o->factor != 0 || (o->schema >= NATIVE_SCHEMA_MIN && o->schema <= NATIVE_SCHEMA_MAX));
    METRIC_ASSERT_IN(NEW_FN, o->max_buckets >= 1);
    METRIC_ASSERT_IN(NEW_FN, std::isfinite(o->zero_threshold) && o->zero_threshold >= 0);
    METRIC_ASSERT_IN(NEW_FN, !std::isnan(o->max_zero_threshold));
    METRIC_ASSERT_IN(NEW_FN, o->nbounds >= 0 && (o->nbounds == 0 || o->bounds != nullptr));
}

native_config config_of(const nuv_stats_native_opts *o)
{
    native_config c{};
    c.schema = o->factor != 0 ? native_schema_for_factor(o->factor) : o->schema;
    c.max_buckets = o->max_buckets;
    c.zero_threshold = o->zero_threshold == 0 ? NATIVE_DEFAULT_ZERO_THRESHOLD : o->zero_threshold;
    c.max_zero_threshold = o->max_zero_threshold;
    c.block_slots = o->max_buckets <= NATIVE_BLOCK_SLOTS ? uint32_t(o->max_buckets) : 0;
    return c;
}

} // namespace

int32_t native_index(double a, int32_t schema)
{
    const uint64_t b = bits_of(a);
    int32_t e = int32_t(b >> 52) - 1023;
    uint64_t m = b & MANTISSA_MASK;
    if (e == -1023) { // subnormal: m * 2^-1074, normalised
        const int p = 63 - __builtin_clzll(m);
        e = p - 1074;
        m = (m << (52 - p)) & MANTISSA_MASK;
    }
    if (schema > 0) {
        uint32_t j = native_cells_table[schema][m >> (51 - schema)];
        j += native_bounds_table[schema][j] < m;
        return e * (int32_t(1) << schema) + int32_t(j);
    }
    return ((e - (m == 0)) >> -schema) + 1;
}

double native_upper_bound(int32_t k, int32_t schema)
{
    if (schema > 0) {
        const int32_t n = int32_t(1) << schema;
        const int32_t e = k >= 0 ? k / n : -((-k + n - 1) / n);
        const int32_t j = k - e * n;
        const double frac = double((uint64_t(1) << 52) + native_bounds_table[schema][j]) * 0x1p-52;
        return std::ldexp(frac, e);
    }
    return std::ldexp(1.0, k * (int32_t(1) << -schema));
}

int32_t native_inf_index(int32_t schema) { return native_index(0x1.fffffffffffffp+1023, schema) + 1; }

uint64_t native_count(const native_state *st)
{
    uint64_t n = count_load(&st->zero_count) + count_load(&st->nan_count) + count_load(&st->pos_inf) +
                 count_load(&st->neg_inf);
    for (bool positive : {true, false}) {
        const native_side w = native_side_of(st, positive);
        for (uint32_t i = 0; i < w.length; i++)
            n += w.at(i);
    }
    return n;
}

int32_t native_schema_for_factor(double factor)
{
    // The growth factor of schema s is 2^(2^-s): the finest s with
    // 2^-s <= log2(factor). The small margin keeps an exact factor such as
    // 2^(1/8), rounded to a double, on its own schema.
    const double s = std::ceil(-std::log2(std::log2(factor)) - 1e-9);
    return s < NATIVE_SCHEMA_MIN ? NATIVE_SCHEMA_MIN : s > NATIVE_SCHEMA_MAX ? NATIVE_SCHEMA_MAX : int32_t(s);
}

namespace {

// Where a child's classic counts and slots lie behind its state.
inline uint64_t *child_state_end(nuv_metric_l *c) { return c->counts + sizeof(native_state) / sizeof(uint64_t); }
inline uint32_t *block_slots(uint64_t *classic_end, const native_config *cfg)
{
    return cfg->block_slots ? reinterpret_cast<uint32_t *>(classic_end) : nullptr;
}
inline size_t classic_words(const native_config *cfg)
{
    return cfg->classic.count ? size_t(cfg->classic.count) + 1 : 0;
}

} // namespace

native_parts native_parts_of(nuv_metric *t)
{
    if (t->flags & NUV_METRIC_CHILD) {
        nuv_metric_l *c = as_child(t);
        auto *nf = reinterpret_cast<nuv_native_family *>(c->family);
        uint64_t *classic = nf->cfg.classic.count ? child_state_end(c) : nullptr;
        return {t, reinterpret_cast<native_state *>(c->counts), &nf->cfg, classic};
    }
    auto *nm = reinterpret_cast<nuv_metric_native *>(t);
    return {t, &nm->st, &nm->cfg, nm->cfg.classic.count ? nm->classic_counts : nullptr};
}

void native_child_init(nuv_metric_family *f, nuv_metric_l *c)
{
    const native_config *cfg = &reinterpret_cast<nuv_native_family *>(f)->cfg;
    state_init(reinterpret_cast<native_state *>(c->counts), cfg,
               block_slots(child_state_end(c) + classic_words(cfg), cfg), nullptr);
}

void native_child_fini(nuv_metric_l *c) { state_fini(reinterpret_cast<native_state *>(c->counts)); }

void native_free(nuv_metric *m)
{
    if (m->flags & NUV_METRIC_LABELED)
        return; // the family's classic bounds are its `buckets`, freed with it
    auto *nm = reinterpret_cast<nuv_metric_native *>(m);
    state_fini(&nm->st);
    __nuv_free(nm->cfg.classic.bounds);
}

void native_observe(const native_parts &p, double v)
{
    value_store(&p.rec->value, value_load(&p.rec->value) + v);
    if (p.classic_counts)
        count_bump(&p.classic_counts[bisect_index(p.cfg->classic.bounds, uint32_t(p.cfg->classic.count), v)]);
    native_state *st = p.st;
    if (nuv_stats_native_count_(st->fast, st->area, v))
        return;
    if (std::isnan(v)) {
        count_bump(&st->nan_count);
        return;
    }
    const double a = std::fabs(v);
    if (a <= st->zero_threshold)
        count_bump(&st->zero_count);
    else if (std::isinf(a))
        count_inf(p, v > 0);
    else
        count_finite(p, a, v > 0);
}

// Creation takes a thread registry's lock from the first check to the last
// field set: the record is linked (where the publisher walks) before its
// state is.
nuv_metric *nuv_stats_new_native_hist_v(nuv_stats_registry *r, const char *name, const char *help,
                                        const nuv_stats_native_opts *opts, const char *const *label_names)
{
    check_opts(opts);
    registry_guard guard(registry_thread_of(r));
    check_new_metric(r, NEW_FN, name, help, label_names, NUV_METRIC_HISTOGRAM);
    family_cap_check_new(r, NEW_FN, label_names);
    if (opts->nbounds)
        check_bounds(NEW_FN, name, opts->bounds, opts->nbounds);
    native_config cfg = config_of(opts);
    if (!label_names) {
        const size_t classic = opts->nbounds ? size_t(opts->nbounds) + 1 : 0;
        const size_t size = sizeof(nuv_metric_native) + sizeof(uint64_t) * classic + sizeof(uint32_t) * cfg.block_slots;
        auto *nm = static_cast<nuv_metric_native *>(__nuv_zmalloc(0, NUV_SITE, 1, size));
        if (opts->nbounds)
            hist_buckets_init(&cfg.classic, opts->bounds, opts->nbounds);
        nm->cfg = cfg;
        // Without classic bounds and with the area in the block, the
        // counts lie where the header's inline path looks, and the head's
        // nbounds holds its window.
        const bool inline_path = !opts->nbounds && nm->cfg.block_slots;
        state_init(&nm->st, &nm->cfg, block_slots(nm->classic_counts + classic, &nm->cfg),
                   inline_path ? &nm->m.nbounds : nullptr);
        nuv_stats_init_metric(r, &nm->m, name, help, NUV_METRIC_HISTOGRAM);
        nm->m.flags |= NUV_METRIC_NATIVE | (inline_path ? NUV_METRIC_HEAD_NATIVE_W : 0);
        return &nm->m;
    }
    auto *nf = static_cast<nuv_native_family *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_native_family)));
    if (opts->nbounds)
        hist_buckets_init(&nf->f.buckets, opts->bounds, opts->nbounds);
    cfg.classic = nf->f.buckets;
    nf->cfg = cfg;
    nuv_stats_init_metric_v(r, &nf->f.m, name, help, label_names, NUV_METRIC_HISTOGRAM);
    nf->f.m.flags |= NUV_METRIC_NATIVE;
    return &nf->f.m;
}
