// The metric model: registry, counters, gauges and histograms (plain or
// split into children by label values), value operations and collectors.
//
// Nothing here locks for a loop's registry: it and everything linked into it
// is used by one thread at a time. A thread registry's records take its lock
// where they resolve label values or change structure (thread_registry.cpp);
// values are written with relaxed stores everywhere, which cost a loop's
// registry nothing.
#define NUV_BUG_FILE "metric"

#include <cmath>
#include <cstring>

#include "model/child_slab.h"
#include "model/cursor.h"
#include "model/family_cap.h"
#include "model/labels.h"
#include "model/model.h"
#include "model/exemplars.h"
#include "model/native_hist.h"
#include "model/thread_registry.h"

namespace {

constexpr int32_t DEFAULT_GC_MS = 1800000;
constexpr uint32_t LVS_HASH_SEED = 5381;

inline bool no_values(const char *const *lvs) { return !lvs || !lvs[0]; }

// One byte of a label value's hash, the same step for every form of values.
// Bytes are taken as signed: 0x80..0xFF add negative amounts.
inline uint32_t hash_byte(uint32_t h, char c) { return h * 33 + uint32_t(int32_t(static_cast<signed char>(c))); }

inline int32_t vector_length(const char *const *v)
{
    int32_t n = 0;
    if (v)
        while (v[n])
            n++;
    return n;
}

// Counter and gauge codes are 1 and 2: one unsigned compare tells both.
inline bool is_counter_or_gauge(uint32_t flags) { return (flags & NUV_METRIC_TYPE_MASK) - 1u < 2u; }

// Counter and gauge families stop before the histogram-only `buckets`.
inline size_t family_size(uint32_t type)
{
    return type == NUV_METRIC_HISTOGRAM ? sizeof(nuv_metric_family) : offsetof(nuv_metric_family, buckets);
}

char **copy_strings(const char *const *src, int32_t n)
{
    auto **dst = static_cast<char **>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(char *) * size_t(n)));
    for (int32_t i = 0; i < n; i++)
        dst[i] = __nuv_strdup(0, NUV_SITE, 1, src[i]);
    return dst;
}

void free_strings(char **strs, int32_t n)
{
    for (int32_t i = 0; i < n; i++)
        __nuv_free(strs[i]);
    __nuv_free(strs);
}

// The chains only; the caller keeps the index (see nuv_stats_free_simple_l).
// The label values live in the child's own block (see metric_l_get_or_create).
void free_metric_l(nuv_metric_l *c, nuv_metric_family *f)
{
    if (c->flags & NUV_METRIC_EXEMPLARS)
        exemplars_forget(reinterpret_cast<nuv_metric *>(c));
    registry_cursors_child_unlinked(c);
    hchain_remove(&c->link);
    if (c->flags & NUV_METRIC_NATIVE)
        native_child_fini(c);
    child_block_free(f, c);
    f->child_count--;
}

// `texts_apart`: the name and the help text are blocks of their own (all
// but plain histograms, see nuv_stats_new_hist_v).
void free_metric_record(nuv_metric *m, bool texts_apart = true)
{
    if (m->flags & NUV_METRIC_EXEMPLARS)
        exemplars_forget(m); // while the registry's names are there
    names_remove(m);
    if (m->flags & NUV_METRIC_LABELED)
        free_metric_labeled(m);
    // Before the name block goes: a thread registry's cursors are found
    // through it.
    registry_cursors_metric_unlinked(m);
    if (texts_apart) {
        __nuv_free(metric_name_of(m));
        __nuv_free(m->help);
    }
    dlist_remove(&m->link);
    __nuv_free(m);
}

// A family's bounds are a block of their own; a plain histogram's bounds,
// name and help text live in its record and go with it.
void free_metric_hist(nuv_metric *m)
{
    if (m->flags & NUV_METRIC_NATIVE)
        native_free(m);
    if (m->flags & NUV_METRIC_LABELED) {
        __nuv_free(as_family(m)->buckets.bounds);
        free_metric_record(m);
    } else {
        free_metric_record(m, is_native(m));
    }
}

nuv_metric *new_simple(nuv_stats_registry *r, const char *fn, const char *name, const char *help,
                       const char *const *label_names, uint32_t type)
{
    registry_guard guard(registry_thread_of(r));
    check_new_metric(r, fn, name, help, label_names, type);
    family_cap_check_new(r, fn, label_names);
    nuv_metric *m;
    if (!label_names) {
        m = static_cast<nuv_metric *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_metric)));
        nuv_stats_init_metric(r, m, name, help, type);
    } else {
        m = static_cast<nuv_metric *>(__nuv_zmalloc(0, NUV_SITE, 1, family_size(type)));
        nuv_stats_init_metric_v(r, m, name, help, label_names, type);
    }
    return m;
}

// The record holding the value: a family resolves (or creates) the child of
// the label values; a plain metric or a child handle is its own target and
// takes none. Inline so that a held child or a plain metric costs a flag test
// and a null test, nothing more.
inline nuv_metric *resolve(nuv_metric *m, const char *const *lvs, const char *fn)
{
    if (m->flags & NUV_METRIC_LABELED)
        return reinterpret_cast<nuv_metric *>(metric_l_get_or_create(m, lvs, fn));
    METRIC_ASSERT_IN(fn, no_values(lvs));
    return m;
}

// Label values with their lengths (the _n operations): n 0 is none.
struct sized_values {
    const char *const *values;
    const size_t *lengths;
    int32_t n;
};

inline nuv_metric *resolve(nuv_metric *m, sized_values v, const char *fn)
{
    if (m->flags & NUV_METRIC_LABELED)
        return reinterpret_cast<nuv_metric *>(metric_l_get_or_create_n(m, v.values, v.lengths, v.n, fn));
    METRIC_ASSERT_IN(fn, v.n == 0);
    return m;
}

// The operations below take either form of label values (Values: a
// null-terminated vector or sized_values) and report misuse as `fn`, the
// exported function the host called.
template <typename Values>
inline void setv_ex(nuv_metric *m, Values lvs, double value, int32_t flags, const char *fn)
{
    if (!m)
        return;
    METRIC_ASSERT_IN(fn, is_counter_or_gauge(m->flags));
    // Negated ordered comparisons: a NaN passes every value check.
    METRIC_ASSERT_IN(fn, !(value < 0));
    registry_guard guard(resolution_lock(m));
    nuv_metric *t = resolve(m, lvs, fn);
    if ((flags & NUV_STATS_SET_MONOTONIC) && metric_type(m) == NUV_METRIC_COUNTER)
        METRIC_ASSERT_IN(fn, !(value_load(&t->value) > value));
    value_store(&t->value, value);
}

// The first bucket whose bound is at least v (count when v is above all);
// a NaN compares false everywhere and lands in bucket 0 on both paths.
//
// The scan stops at the +Inf behind the last bound at the latest (see
// bounds_storage): the same index as testing i < count each step, and never
// beyond count. The public header's inline path is this same loop.
inline uint32_t scan_index(const double *bounds, double v)
{
    const double *b = bounds;
    while (v > *b)
        b++;
    return uint32_t(b - bounds);
}

struct hist_target {
    nuv_metric *rec;
    const double *bounds;
    uint32_t count;
    uint64_t *counts;
};

inline void observe(const hist_target &t, double v)
{
    uint32_t i = t.count < NUV_HIST_SCAN_BOUNDS ? scan_index(t.bounds, v) : bisect_index(t.bounds, t.count, v);
    count_bump(&t.counts[i]);
    value_store(&t.rec->value, value_load(&t.rec->value) + v);
}

// A child's layout is its family's; a plain histogram carries its own.
inline hist_target hist_parts(nuv_metric *t)
{
    if (t->flags & NUV_METRIC_CHILD) {
        nuv_metric_l *c = as_child(t);
        return {t, c->family->buckets.bounds, uint32_t(c->family->buckets.count), c->counts};
    }
    nuv_metric_hist *h = as_hist(t);
    return {t, hist_bounds(h), h->nbounds, h->counts};
}

hist_target hist_get(nuv_metric *m, const char *const *lvs, const char *fn)
{
    METRIC_ASSERT_IN(fn, metric_type(m) == NUV_METRIC_HISTOGRAM);
    return hist_parts(resolve(m, lvs, fn));
}

template <typename Values> inline void addv(nuv_metric *m, Values lvs, double amount, const char *fn)
{
    if (!m)
        return;
    METRIC_ASSERT_IN(fn, is_counter_or_gauge(m->flags));
    // Checked before resolving so a refused amount creates no child.
    if (metric_type(m) == NUV_METRIC_COUNTER)
        METRIC_ASSERT_IN(fn, !(amount < 0));
    registry_guard guard(resolution_lock(m));
    nuv_metric *t = resolve(m, lvs, fn);
    const double sum = value_load(&t->value) + amount;
    value_store(&t->value, sum);
    METRIC_ASSERT_IN(fn, !(sum < 0));
}

template <typename Values> inline double getv(nuv_metric *m, Values lvs, const char *fn)
{
    if (!m)
        return 0.0;
    METRIC_ASSERT_IN(fn, is_counter_or_gauge(m->flags));
    registry_guard guard(resolution_lock(m));
    return value_load(&resolve(m, lvs, fn)->value);
}

template <typename Values> inline void observe_any(nuv_metric *m, Values lvs, double value, const char *fn)
{
    if (!m)
        return;
    METRIC_ASSERT_IN(fn, metric_type(m) == NUV_METRIC_HISTOGRAM);
    registry_guard guard(resolution_lock(m));
    nuv_metric *t = resolve(m, lvs, fn);
    if (t->flags & NUV_METRIC_NATIVE)
        return native_observe(native_parts_of(t), value);
    observe(hist_parts(t), value);
}

} // namespace

// ---------------------------------------------------------------------------
// Registry and metric records.

uint64_t now_ms()
{
    nuv_thread *t = nuv_thread_tls();
    return t->loop ? t->loop->now_ms : get_abs_time_us() / 1000;
}

void nuv_stats_registry_init(nuv_stats_registry *r)
{
    std::memset(static_cast<void *>(r), 0, sizeof(*r));
    dlist_init(&r->metrics);
    dlist_init(&r->collectors);
    dlist_init(&r->reserved);
    r->gc_ms = DEFAULT_GC_MS;
}

// Entries are left self-linked so their owners can still free them after
// the registry itself is gone.
void nuv_stats_registry_fini(nuv_stats_registry *r)
{
    NUV_ASSERT(!registry_thread_of(r) && "a thread registry is freed with nuv_stats_thread_registry_free");
    // A publication would walk the registry after it is gone.
    if (registry_gathered(r)) {
        static const nuv_bug_site site = {NUV_BUG_FILE, "nuv_stats_registry_fini", __LINE__, nullptr};
        nuv_bug_at_msg(&site, "the registry is still added to an exporter: remove it first");
    }
    registry_cursors_registry_fini(r);
    names_detach_all(r);
    dlist_detach_all(&r->metrics);
    dlist_detach_all(&r->collectors);
    dlist_detach_all(&r->reserved);
    registry_labels_free(r);
}

void nuv_stats_set_gc(nuv_stats_registry *r, int32_t gc_ms)
{
    registry_guard guard(registry_thread_of(r));
    r->gc_ms = gc_ms;
}

// The head of a new entry up to nbounds (all a plain histogram has), linked
// into the registry and filed under its name, which is in place already.
static void link_metric_head(nuv_stats_registry *r, nuv_metric *m, uint32_t flags)
{
    dlist_init(&m->link);
    m->flags = flags | (registry_thread_of(r) ? NUV_METRIC_THREAD : 0);
    dlist_append(&m->link, &r->metrics);
    names_add(r, m);
}

// The head of a new entry, given its own copies of the name (the text of a
// name block, see metric_name_copy) and help text.
static void init_metric_head(nuv_stats_registry *r, nuv_metric *m, char *name, char *help, uint32_t type)
{
    m->name = name;
    m->help = help;
    link_metric_head(r, m, type);
}

void nuv_stats_init_metric(nuv_stats_registry *r, nuv_metric *m, const char *name, const char *help, uint32_t type)
{
    NUV_ASSERT(name != nullptr);
    NUV_ASSERT(help != nullptr);
    init_metric_head(r, m, metric_name_copy(r, name), __nuv_strdup(0, NUV_SITE, 1, help), type);
}

void nuv_stats_init_metric_v(nuv_stats_registry *r, nuv_metric *m, const char *name, const char *help,
                             const char *const *label_names, uint32_t type)
{
    registry_labels_check_family(r, label_names);
    nuv_stats_init_metric(r, m, name, help, type);
    m->flags |= NUV_METRIC_LABELED;
    int32_t n = vector_length(label_names);
    NUV_ASSERT(n != 0);
    nuv_metric_family *f = as_family(m);
    f->label_count = n;
    f->label_names = copy_strings(label_names, n);
}

nuv_metric *nuv_stats_new_counter_v(nuv_stats_registry *r, const char *name, const char *help,
                                    const char *const *label_names)
{
    return new_simple(r, "nuv_stats_new_counter_v", name, help, label_names, NUV_METRIC_COUNTER);
}

nuv_metric *nuv_stats_new_gauge_v(nuv_stats_registry *r, const char *name, const char *help,
                                  const char *const *label_names)
{
    return new_simple(r, "nuv_stats_new_gauge_v", name, help, label_names, NUV_METRIC_GAUGE);
}

void nuv_stats_free_metric(nuv_metric *m)
{
    if (!m)
        return;
    registry_guard guard(record_lock(m));
    if (m->flags & NUV_METRIC_CHILD) {
        // A child is given back, not freed: its family (or the sweep of
        // stale released children, once no holder is left) frees it.
        nuv_metric_l *c = as_child(m);
        NUV_ASSERT(!(m->flags & NUV_METRIC_RELEASED));
        if (--c->holders == 0)
            m->flags |= NUV_METRIC_RELEASED;
        c->last_access = now_ms();
        return;
    }
    switch (metric_type(m)) {
    case NUV_METRIC_COUNTER:
    case NUV_METRIC_GAUGE:
        free_metric_record(m);
        return;
    case NUV_METRIC_HISTOGRAM:
        free_metric_hist(m);
        return;
    default:
        nuv_bug(NUV_BUG_FILE, __LINE__, __func__);
    }
}

// ---------------------------------------------------------------------------
// Labeled families. 16 chains that never grow decide the order of the
// children (the newest heads its chain); lookups go through the family's
// index beside them (family_index.cpp).

uint32_t str_hash(const char *s, uint32_t h)
{
    for (; *s; s++)
        h = hash_byte(h, *s);
    return h;
}

// No separator is hashed: ("a", "b") and ("ab") share a bucket and a hash,
// and the comparison of the values in the index lookup keeps them apart.
uint32_t lvs_hash(const char *const *lvs)
{
    uint32_t h = LVS_HASH_SEED;
    for (size_t i = 0; lvs[i]; i++)
        h = str_hash(lvs[i], h);
    return h;
}

uint32_t lvs_hash_n(const char *const *values, int32_t n)
{
    uint32_t h = LVS_HASH_SEED;
    for (int32_t i = 0; i < n; i++)
        h = str_hash(values[i], h);
    return h;
}

// lvs_hash, telling on the way whether any byte is at or above 0x80.
uint32_t lvs_hash_scan(const char *const *lvs, bool *high)
{
    uint32_t h = LVS_HASH_SEED, any = 0;
    for (size_t i = 0; lvs[i]; i++)
        for (const char *s = lvs[i]; *s; s++) {
            any |= static_cast<uint8_t>(*s);
            h = hash_byte(h, *s);
        }
    *high = (any & 0x80) != 0;
    return h;
}

// One step serves both tests: b - 1 (as a byte) is 0x7f or above exactly when
// b is NUL or at or above 0x80.
uint32_t lvs_hash_scan_n(const char *const *values, const size_t *lengths, int32_t n, bool *unusual)
{
    uint32_t h = LVS_HASH_SEED;
    bool odd = false;
    for (int32_t i = 0; i < n; i++) {
        const char *s = values[i];
        for (size_t j = 0, len = lengths[i]; j < len; j++) {
            odd |= static_cast<uint8_t>(static_cast<uint8_t>(s[j]) - 1u) >= 0x7f;
            h = hash_byte(h, s[j]);
        }
    }
    *unusual = odd;
    return h;
}

namespace {

// Creates the child of values whose hash is h: one block holds the child, its
// counters, the copies of its label values and the array of pointers to
// them. A serialization pass walks thousands of children and reads all of
// it, and one block is one cache miss where four scattered ones were four
// (and a quarter of the heap overhead per child). The texts come right
// behind the counters, where a lookup compares them (family_index.cpp): for
// a counter or gauge that is close behind the value and the stamp it writes,
// so a lookup that finds the child mostly reads one or two of its lines.
// `lengths`: see lvs_index_find.
nuv_metric_l *metric_l_create(nuv_metric_family *f, const char *const *lvs, const size_t *lengths, uint32_t h)
{
    size_t ncounts = family_child_words(f);
    size_t nlabels = size_t(f->label_count);
    size_t texts = 0;
    for (size_t i = 0; i < nlabels; i++)
        texts += (lengths ? lengths[i] : std::strlen(lvs[i])) + 1;
    const size_t texts_padded = (texts + alignof(char *) - 1) & ~(alignof(char *) - 1);
    size_t size = sizeof(nuv_metric_l) + sizeof(uint64_t) * ncounts + texts_padded + sizeof(char *) * nlabels;
    void *slab_block = child_slab_alloc(f, size);
    const bool in_slab = slab_block != nullptr;
    auto *c = static_cast<nuv_metric_l *>(in_slab ? slab_block : __nuv_zmalloc(0, NUV_SITE, 1, size));
    c->family = f;
    hchain_init_node(&c->link);
    c->flags = metric_type(&f->m) | NUV_METRIC_CHILD | NUV_METRIC_RELEASED | (f->m.flags & (NUV_METRIC_NATIVE | NUV_METRIC_THREAD)) |
               (in_slab ? NUV_METRIC_SLAB : 0);
    c->born = registry_cursors_epoch(f);
    char *text = reinterpret_cast<char *>(c->counts + ncounts);
    auto **values = reinterpret_cast<char **>(text + texts_padded);
    c->values_at = static_cast<uint32_t>(reinterpret_cast<char *>(values) - reinterpret_cast<char *>(c));
    for (size_t i = 0; i < nlabels; i++) {
        size_t len = lengths ? lengths[i] : std::strlen(lvs[i]);
        if (len) // an empty sized value may be a null pointer
            std::memcpy(text, lvs[i], len);
        text[len] = '\0'; // the block is zeroed; written for the reader
        values[i] = text;
        text += len + 1;
    }
    if (c->flags & NUV_METRIC_NATIVE)
        native_child_init(f, c);
    hchain_push_front(&c->link, &f->children[h % NUV_FAMILY_BUCKETS]);
    lvs_index_insert(f, c, h);
    f->child_count++;
    return c;
}

// Values that are their own text (see label_values_repair): found through
// the index, else created, or beyond the family's cap its overflow child.
inline nuv_metric_l *metric_l_get_or_create_text(nuv_metric_family *f, const char *const *lvs,
                                                 const size_t *lengths, uint32_t h)
{
    nuv_metric_l *c = lvs_index_find(f, h, lvs, lengths);
    if (!c)
        c = family_at_cap(f) ? family_overflow_child(f) : metric_l_create(f, lvs, lengths, h);
    c->last_access = now_ms();
    return c;
}

// The one resolution of label values to a child, for both forms: the
// family's label_count values, null-terminated (lengths null) or of the given
// lengths. A child's identity is the text its values are written as: a value
// that is not well-formed UTF-8 is looked up, hashed and stored as its
// repaired text, so values that repair alike name one child and the family
// never writes two series with the same labels. Well-formed values (the
// common case, seen by the hash's scan) are their own text and go straight to
// the index; the hash of the bytes is the same in both forms.
inline nuv_metric_l *metric_l_resolve(nuv_metric_family *f, const char *const *lvs, const size_t *lengths)
{
    bool high = false;
    uint32_t h = lengths ? lvs_hash_scan_n(lvs, lengths, f->label_count, &high) : lvs_hash_scan(lvs, &high);
    if (__builtin_expect(!high, 1) ||
        (lengths ? label_values_well_formed_n(lvs, lengths, f->label_count) : label_values_well_formed(lvs)))
        return metric_l_get_or_create_text(f, lvs, lengths, h);
    label_values_repair repaired(lvs, lengths, f->label_count);
    return metric_l_get_or_create_text(f, repaired.values(), nullptr, lvs_hash(repaired.values()));
}

} // namespace

nuv_metric_l *metric_l_get_or_create(nuv_metric *family, const char *const *lvs, const char *fn)
{
    nuv_metric_family *f = as_family(family);
    METRIC_ASSERT_IN(fn, vector_length(lvs) == f->label_count);
    return metric_l_resolve(f, lvs, nullptr);
}

nuv_metric_l *metric_l_get_or_create_n(nuv_metric *family, const char *const *values, const size_t *lengths,
                                       int32_t n, const char *fn)
{
    nuv_metric_family *f = as_family(family);
    METRIC_ASSERT_IN(fn, n == f->label_count);
    return metric_l_resolve(f, values, lengths);
}

nuv_metric *get_with_lvs(nuv_metric *m, const char *const *lvs, const char *fn) { return resolve(m, lvs, fn); }

nuv_metric *get_with_lvs_n(nuv_metric *m, const char *const *values, const size_t *lengths, int32_t n,
                           const char *fn)
{
    return resolve(m, sized_values{values, lengths, n}, fn);
}

// Holding is a count: every nuv_stats_get_with_lvs is given back by one
// nuv_stats_free_metric, and the child is collectable only after the last.
static nuv_metric_l *hold(nuv_metric_l *c)
{
    METRIC_ASSERT_IN("nuv_stats_get_with_lvs", c->holders != UINT32_MAX);
    c->holders++;
    c->flags &= ~NUV_METRIC_RELEASED;
    return c;
}

nuv_metric_l *nuv_stats_get_with_lvs(nuv_metric *family, const char *const *lvs)
{
    if (!family)
        return nullptr;
    METRIC_ASSERT_IN("nuv_stats_get_with_lvs", family->flags & NUV_METRIC_LABELED);
    registry_guard guard(resolution_lock(family));
    return hold(metric_l_get_or_create(family, lvs, "nuv_stats_get_with_lvs"));
}

nuv_metric_l *nuv_stats_get_with_lvs_n(nuv_metric *family, const char *const *values, const size_t *lengths,
                                       int32_t n)
{
    if (!family)
        return nullptr;
    METRIC_ASSERT_IN("nuv_stats_get_with_lvs_n", family->flags & NUV_METRIC_LABELED);
    registry_guard guard(resolution_lock(family));
    return hold(metric_l_get_or_create_n(family, values, lengths, n, "nuv_stats_get_with_lvs_n"));
}

void nuv_stats_free_simple_l(nuv_metric_l *child)
{
    nuv_metric_family *f = child->family;
    if (child == f->cap.overflow)
        f->cap.overflow = nullptr;
    else
        lvs_index_remove(f, child);
    free_metric_l(child, f);
    NUV_ASSERT(f->child_count >= 0);
}

void free_metric_labeled(nuv_metric *family)
{
    nuv_metric_family *f = as_family(family);
    free_strings(f->label_names, f->label_count);
    f->label_names = nullptr;
    // The index goes at once: removing its children one by one would shift
    // and shrink a table that is about to be freed.
    lvs_index_free(f);
    for (int b = 0; b < NUV_FAMILY_BUCKETS; b++) {
        // The successor is read before the child is freed.
        hchain_link *n = f->children[b];
        while (n) {
            hchain_link *next = n->next;
            free_metric_l(link_owner<nuv_metric_l>(n), f);
            n = next;
        }
    }
    f->cap.overflow = nullptr;
    NUV_ASSERT(f->child_count == 0 && f->slabs == nullptr);
}

// ---------------------------------------------------------------------------
// Value operations on counters and gauges.

void nuv_stats_setv(nuv_metric *m, const char *const *lvs, double value)
{
    setv_ex(m, lvs, value, NUV_STATS_SET_MONOTONIC, "nuv_stats_setv");
}

void nuv_stats_setv_ex(nuv_metric *m, const char *const *lvs, double value, int32_t flags)
{
    setv_ex(m, lvs, value, flags, "nuv_stats_setv_ex");
}

void nuv_stats_addv(nuv_metric *m, const char *const *lvs, double amount) { addv(m, lvs, amount, "nuv_stats_addv"); }

double nuv_stats_getv(nuv_metric *m, const char *const *lvs) { return getv(m, lvs, "nuv_stats_getv"); }

void nuv_stats_setv_ex_n(nuv_metric *m, const char *const *values, const size_t *lengths, int32_t n, double value,
                         int32_t flags)
{
    setv_ex(m, sized_values{values, lengths, n}, value, flags, "nuv_stats_setv_ex_n");
}

void nuv_stats_addv_n(nuv_metric *m, const char *const *values, const size_t *lengths, int32_t n, double amount)
{
    addv(m, sized_values{values, lengths, n}, amount, "nuv_stats_addv_n");
}

double nuv_stats_getv_n(nuv_metric *m, const char *const *values, const size_t *lengths, int32_t n)
{
    return getv(m, sized_values{values, lengths, n}, "nuv_stats_getv_n");
}

void nuv_stats_reset(nuv_metric *m)
{
    if (!m)
        return;
    NUV_ASSERT(is_counter_or_gauge(m->flags));
    if (!(m->flags & NUV_METRIC_LABELED)) {
        value_store(&m->value, 0);
        return;
    }
    registry_guard guard(resolution_lock(m));
    nuv_metric_family *f = as_family(m);
    for (int b = 0; b < NUV_FAMILY_BUCKETS; b++)
        for (hchain_link *n = f->children[b]; n; n = n->next)
            value_store(&link_owner<nuv_metric_l>(n)->value, 0);
}

// ---------------------------------------------------------------------------
// Histograms.

// A layout's copy of its bounds has one more entry, +Inf, behind the last
// bound: no value compares greater, so the linear scan needs no index test.
inline size_t bounds_storage(int32_t n) { return sizeof(double) * (size_t(n) + 1); }

// Copies bounds that check_bounds passed into storage (bounds_storage(n)).
static void bounds_fill(const double *bounds, int32_t n, double *storage)
{
    std::memcpy(storage, bounds, sizeof(double) * size_t(n));
    storage[n] = HUGE_VAL;
}

void hist_buckets_init(nuv_hist_buckets *dst, const double *bounds, int32_t n)
{
    auto *storage = static_cast<double *>(__nuv_zmalloc(0, NUV_SITE, 1, bounds_storage(n)));
    bounds_fill(bounds, n, storage);
    dst->bounds = storage;
    dst->count = n;
}

nuv_metric *nuv_stats_new_hist_v(nuv_stats_registry *r, const char *name, const char *help, const double *bounds,
                                 int32_t nbounds, const char *const *label_names)
{
    NUV_ASSERT(bounds != nullptr);
    NUV_ASSERT(nbounds > 0);
    registry_guard guard(registry_thread_of(r));
    check_new_metric(r, "nuv_stats_new_hist_v", name, help, label_names, NUV_METRIC_HISTOGRAM);
    family_cap_check_new(r, "nuv_stats_new_hist_v", label_names);
    check_bounds("nuv_stats_new_hist_v", name, bounds, nbounds);
    if (!label_names) {
        // A plain histogram is one block (see nuv_metric_hist). An
        // observation reads one contiguous run of memory, and no other block
        // sits between two histograms made one after the other; that is what
        // decides its cost once many histograms no longer fit in cache.
        const size_t name_len = std::strlen(name) + 1, help_len = std::strlen(help) + 1;
        const size_t bounds_at = sizeof(nuv_metric_hist) + sizeof(uint64_t) * (size_t(nbounds) + 1);
        const size_t texts_at = bounds_at + bounds_storage(nbounds);
        const size_t size = texts_at + offsetof(nuv_metric_name, text) + name_len + help_len;
        auto *block = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, size));
        bounds_fill(bounds, nbounds, reinterpret_cast<double *>(block + bounds_at));
        auto *name_block = reinterpret_cast<nuv_metric_name *>(block + texts_at);
        name_block->registry = r;
        std::memcpy(name_block->text, name, name_len);
        std::memcpy(name_block->text + name_len, help, help_len);
        auto *h = reinterpret_cast<nuv_metric_hist *>(block);
        h->nbounds = uint32_t(nbounds);
        auto *m = reinterpret_cast<nuv_metric *>(h);
        link_metric_head(r, m,
                         NUV_METRIC_HISTOGRAM | (h->nbounds < NUV_HIST_SCAN_BOUNDS ? NUV_METRIC_SCAN : NUV_METRIC_BISECT));
        return m;
    }
    auto *f = static_cast<nuv_metric_family *>(__nuv_zmalloc(0, NUV_SITE, 1, family_size(NUV_METRIC_HISTOGRAM)));
    nuv_stats_init_metric_v(r, &f->m, name, help, label_names, NUV_METRIC_HISTOGRAM);
    hist_buckets_init(&f->buckets, bounds, nbounds);
    return &f->m;
}

// Everything but a plain histogram given a null vector: the null handle, the
// checks in their order, label resolution, the layout of a child's family.
__attribute__((noinline)) static void observe_resolved(nuv_metric *m, const char *const *lvs, double value)
{
    observe_any(m, lvs, value, "nuv_stats_observev");
}

// A plain histogram of many bounds, apart so that its loop is laid out for
// itself rather than around the scan's.
__attribute__((noinline, aligned(64))) static void observe_bisect(nuv_metric_hist *h, double value)
{
    count_bump(&h->counts[bisect_index(hist_bounds(h), h->nbounds, value)]);
    value_store(&h->value, value_load(&h->value) + value);
}

void nuv_stats_observev(nuv_metric *m, const char *const *lvs, double value)
{
    // The common case (a plain histogram of few bounds, no label values) is
    // one flag test and runs straight into the scan; everything but a plain
    // histogram is a tail call, so no stack frame is set up before a search.
    if (__builtin_expect(m && !lvs, 1)) {
        nuv_metric_hist *h = as_hist(m);
        if (__builtin_expect(h->flags & NUV_METRIC_SCAN, 1)) {
            count_bump(&h->counts[scan_index(hist_bounds(h), value)]);
            value_store(&h->value, value_load(&h->value) + value);
            return;
        }
        if (h->flags & NUV_METRIC_BISECT)
            return observe_bisect(h, value);
        if ((h->flags & NUV_METRIC_HEAD_NATIVE_W) &&
            nuv_stats_native_count_(h->nbounds,
                                    reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(m) + NUV_NATIVE_COUNTS_AT),
                                    value)) {
            value_store(&h->value, value_load(&h->value) + value);
            return;
        }
    }
    observe_resolved(m, lvs, value);
}

void nuv_stats_observev_n(nuv_metric *m, const char *const *values, const size_t *lengths, int32_t n, double value)
{
    observe_any(m, sized_values{values, lengths, n}, value, "nuv_stats_observev_n");
}

double *nuv_stats_hist_get_refv(nuv_metric *m, uint64_t **counts, int32_t *ncounts, const char *const *lvs)
{
    if (!m)
        return nullptr;
    registry_guard guard(resolution_lock(m));
    // A native histogram keeps no array of per-bucket counters.
    METRIC_ASSERT_IN("nuv_stats_hist_get_refv", !(m->flags & NUV_METRIC_NATIVE));
    hist_target t = hist_get(m, lvs, "nuv_stats_hist_get_refv");
    *ncounts = int32_t(t.count) + 1;
    *counts = t.counts;
    return &t.rec->value;
}

double nuv_stats_hist_getv(nuv_metric *m, uint64_t *counts, int32_t ncounts, const char *const *lvs)
{
    if (!m)
        return 0.0;
    registry_guard guard(resolution_lock(m));
    // A native histogram keeps no array of per-bucket counters.
    METRIC_ASSERT_IN("nuv_stats_hist_getv", !(m->flags & NUV_METRIC_NATIVE));
    hist_target t = hist_get(m, lvs, "nuv_stats_hist_getv");
    METRIC_ASSERT_IN("nuv_stats_hist_getv", ncounts == int32_t(t.count) + 1);
    for (int32_t i = 0; i < ncounts; i++)
        counts[i] = count_load(&t.counts[i]);
    return value_load(&t.rec->value);
}

void nuv_stats_hist_setv(nuv_metric *m, double sum, const uint64_t *counts, int32_t ncounts, const char *const *lvs)
{
    if (!m)
        return;
    registry_guard guard(resolution_lock(m));
    // A native histogram keeps no array of per-bucket counters.
    METRIC_ASSERT_IN("nuv_stats_hist_setv", !(m->flags & NUV_METRIC_NATIVE));
    hist_target t = hist_get(m, lvs, "nuv_stats_hist_setv");
    METRIC_ASSERT_IN("nuv_stats_hist_setv", ncounts == int32_t(t.count) + 1);
    for (int32_t i = 0; i < ncounts; i++)
        count_store(&t.counts[i], counts[i]);
    value_store(&t.rec->value, sum);
}

// Repeated addition, so rounding accumulates exactly as a caller stepping by
// `width` would see it.
double *nuv_stats_linear_buckets(double start, double width, int32_t n)
{
    NUV_ASSERT(n >= 1);
    NUV_ASSERT(!(width <= 0));
    auto *b = static_cast<double *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(double) * size_t(n)));
    for (int32_t i = 0; i < n; i++) {
        b[i] = start;
        start = start + width;
    }
    return b;
}

double *nuv_stats_exponential_buckets(double start, double factor, int32_t n)
{
    NUV_ASSERT(n >= 1);
    NUV_ASSERT(!(start <= 0));
    NUV_ASSERT(!(factor <= 1));
    auto *b = static_cast<double *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(double) * size_t(n)));
    for (int32_t i = 0; i < n; i++) {
        b[i] = start;
        start = start * factor;
    }
    return b;
}

// ---------------------------------------------------------------------------
// Collectors.

nuv_stats_collector *nuv_stats_add_collector(nuv_stats_registry *r, nuv_stats_collect_fn callback, void *arg)
{
    registry_guard guard(registry_thread_of(r));
    auto *c = static_cast<nuv_stats_collector *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_stats_collector)));
    c->thread = registry_thread_of(r);
    dlist_init(&c->link);
    c->callback = callback;
    c->arg = arg;
    dlist_append(&c->link, &r->collectors);
    return c;
}

// Safe on a collector detached by nuv_stats_registry_fini: a self-linked
// node only touches itself.
void nuv_stats_remove_collector(nuv_stats_collector *c)
{
    if (!c)
        return;
    registry_guard guard(dlist_is_empty(&c->link) ? nullptr : c->thread);
    dlist_remove(&c->link);
    __nuv_free(c);
}
