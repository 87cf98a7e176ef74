// Exemplars: the separate entry points that carry one, their checks, and
// the per-registry table of the records' sets (see exemplars.h).
#define NUV_BUG_FILE "exemplars"

#include <cstring>
#include <initializer_list>

#include "model/exemplars.h"
#include "model/labels.h"
#include "model/native_hist.h"
#include "model/thread_registry.h"

// Stores the latest exemplar for a counter or a histogram bucket outside the metric record itself.
// The two entry points check their input, take the registry's lock for thread metrics, resolve the
// label values to one record, apply the value as usual, and then write the exemplar into that
// record's set. Sets hang in a hash table owned by the record's registry, keyed by the record's
// address, and both table and set are created on the first exemplar. Freeing a record must drop
// its set while the address is still its key; freeing the table drops whatever sets remain.
struct exemplar_table {
    exemplar_set **slots; // open addressing, linear probing; null: empty
    uint32_t mask;
    uint32_t count;
};

namespace {

// The multiplication spreads the address over the upper half of the product, since the low bits of
// aligned addresses hardly differ. The mask must be a power of two minus one.
inline uint32_t home(const nuv_metric *rec, uint32_t mask)
{
    uint64_t h = reinterpret_cast<uintptr_t>(rec) * 0x9e3779b97f4a7c15ull;
    return uint32_t(h >> 32) & mask;
}

// The registry a record is filed in (null once the registry is gone).
nuv_stats_registry *registry_of(const nuv_metric *rec)
{
    // A child reaches its registry through its family's record, so it is filed in the same table
    // as the family.
    if (rec->flags & NUV_METRIC_CHILD)
        rec = &as_child(const_cast<nuv_metric *>(rec))->family->m;
    return metric_name_of(rec)->registry;
}

// Probing stops at the record or at the first empty slot, so it ends only because set_for keeps at
// least half of the slots empty. The returned pointer goes into the slot array and is stale once
// the table grows or an entry is removed.
exemplar_set **find_slot(exemplar_table *t, const nuv_metric *rec)
{
    if (!t || !t->slots)
        return nullptr;
    for (uint32_t i = home(rec, t->mask);; i = (i + 1) & t->mask) {
        if (!t->slots[i])
            return nullptr;
        if (t->slots[i]->rec == rec)
            return &t->slots[i];
    }
}

// Neither looks for a duplicate nor checks for room: the caller ensures that the record is absent
// and that a slot is free.
void place(exemplar_set **slots, uint32_t mask, exemplar_set *s)
{
    uint32_t i = home(s->rec, mask);
    while (slots[i])
        i = (i + 1) & mask;
    slots[i] = s;
}

void free_set(exemplar_set *s)
{
    for (uint32_t i = 0; i < s->nslots; i++)
        __nuv_free(s->slots[i].text);
    __nuv_free(s);
}

// nslots counts only when the set is created; a set found here keeps the number of slots it was
// first given.
exemplar_set *set_for(nuv_metric *rec, uint32_t nslots)
{
    nuv_stats_registry *r = registry_of(rec);
    if (!r)
        return nullptr; // detached by its registry's end: nothing publishes it any more
    // A reference to the registry's own pointer, so a table created below is at once the
    // registry's.
    exemplar_table *&t = *registry_exemplar_table(r);
    if (exemplar_set **found = find_slot(t, rec))
        return *found;
    if (!t)
        t = static_cast<exemplar_table *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(exemplar_table)));
    const uint64_t size = t->slots ? uint64_t{t->mask} + 1 : 0;
    // Grows before the table would be more than half full: 16 slots take eight sets, and the ninth
    // gives (8 + 1) * 2 = 18 > 16, hence 32 slots. Doubling from 16 keeps the size a power of two,
    // as the mask needs.
    if ((uint64_t{t->count} + 1) * 2 > size) {
        const uint32_t n = size ? uint32_t(size * 2) : 16;
        auto **slots = static_cast<exemplar_set **>(__nuv_zmalloc(0, NUV_SITE, n, sizeof(exemplar_set *)));
        for (uint64_t i = 0; i < size; i++)
            if (t->slots[i])
                place(slots, n - 1, t->slots[i]);
        __nuv_free(t->slots);
        t->slots = slots;
        t->mask = n - 1;
    }
    // One block holds the set and its slots. They must start zeroed: a null text marks a slot
    // without an exemplar.
    auto *s = static_cast<exemplar_set *>(
        __nuv_zmalloc(0, NUV_SITE, 1, sizeof(exemplar_set) + sizeof(exemplar_slot) * nslots));
    s->rec = rec;
    s->nslots = nslots;
    place(t->slots, t->mask, s);
    t->count++;
    // exemplars_of looks in the table only for records with this flag.
    rec->flags |= NUV_METRIC_EXEMPLARS;
    return s;
}

// No name twice: a reader refuses the whole text that repeats one.
bool names_distinct(const char *const *names)
{
    for (uint32_t i = 0; names && names[i]; i++)
        for (uint32_t j = 0; j < i; j++)
            if (std::strcmp(names[i], names[j]) == 0)
                return false;
    return true;
}

uint32_t code_points(const char *s)
{
    uint32_t n = 0;
    for (; *s; s++)
        n += (static_cast<uint8_t>(*s) & 0xc0) != 0x80;
    return n;
}

inline bool timestamp_valid(double t) { return t >= EXEMPLAR_MIN_TIMESTAMP && t < EXEMPLAR_END_TIMESTAMP; }

// Every check before anything changes: the vectors, the names (valid, none
// twice), well-formed values, at most 128 characters together, a time a
// timestamp can be (0 for the time of the call).
#define EXEMPLAR_CHECK(fn, ex)                                                                                  \
    do {                                                                                                        \
        METRIC_ASSERT_IN(fn, (ex) != nullptr);                                                                  \
        METRIC_ASSERT_IN(fn, ((ex)->names == nullptr) == ((ex)->values == nullptr));                            \
        uint32_t chars_ = 0, i_ = 0;                                                                            \
        for (; (ex)->names && (ex)->names[i_]; i_++) {                                                          \
            METRIC_ASSERT_IN(fn, (ex)->values[i_] != nullptr);                                                  \
            METRIC_ASSERT_IN(fn, label_name_valid((ex)->names[i_]));                                            \
            chars_ += code_points((ex)->names[i_]) + code_points((ex)->values[i_]);                             \
        }                                                                                                       \
        METRIC_ASSERT_IN(fn, !(ex)->values || (ex)->values[i_] == nullptr);                                     \
        METRIC_ASSERT_IN(fn, !(ex)->values || label_values_well_formed((ex)->values));                          \
        METRIC_ASSERT_IN(fn, chars_ <= EXEMPLAR_MAX_CHARS);                                                     \
        METRIC_ASSERT_IN(fn, names_distinct((ex)->names));                                                      \
        METRIC_ASSERT_IN(fn, timestamp_valid((ex)->timestamp));                                                 \
    } while (0)

// Overwrites the slot's previous exemplar. The pairs are measured first, then copied back to back
// in the order exemplar_pairs reads them.
void store(exemplar_set *s, uint32_t slot, const nuv_stats_exemplar *ex, double value)
{
    if (!s)
        return;
    exemplar_slot &e = s->slots[slot];
    size_t bytes = 0;
    uint32_t n = 0;
    // The 2 is for both terminators: the pair "id", "abc" takes 2 + 3 + 2 = 7 bytes.
    for (; ex->names && ex->names[n]; n++)
        bytes += std::strlen(ex->names[n]) + std::strlen(ex->values[n]) + 2;
    // The buffer is reused while it is large enough. An exemplar without pairs needs 0 bytes,
    // which never exceeds cap, so the null test makes it allocate one byte and the slot counts as
    // filled.
    if (bytes > e.cap || !e.text) {
        __nuv_free(e.text);
        e.text = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, bytes + 1));
        e.cap = uint32_t(bytes);
    }
    char *p = e.text;
    for (uint32_t i = 0; i < n; i++)
        for (const char *part : {ex->names[i], ex->values[i]}) {
            size_t len = std::strlen(part) + 1;
            std::memcpy(p, part, len);
            p += len;
        }
    e.npairs = n;
    e.value = value;
    // A timestamp of 0 stands for the current time, converted from milliseconds to seconds.
    e.timestamp = ex->timestamp != 0 ? ex->timestamp : double(get_real_time_ms()) / 1000;
}

} // namespace

const exemplar_set *exemplars_of(const nuv_metric *rec)
{
    if (!(rec->flags & NUV_METRIC_EXEMPLARS))
        return nullptr;
    nuv_stats_registry *r = registry_of(rec);
    exemplar_table **t = r ? registry_exemplar_table(r) : nullptr;
    exemplar_set **s = t ? find_slot(*t, rec) : nullptr;
    return s ? *s : nullptr;
}

void exemplars_forget(const nuv_metric *rec)
{
    nuv_stats_registry *r = registry_of(rec);
    if (!r)
        return;
    // A family freed last in its registry takes the table (and its
    // children's sets) with the registry's names before its children go.
    exemplar_table **table = registry_exemplar_table(r);
    exemplar_table *t = table ? *table : nullptr;
    exemplar_set **at = find_slot(t, rec);
    if (!at)
        return;
    free_set(*at);
    // Backward-shift deletion: later entries of the run move up.
    uint32_t i = uint32_t(at - t->slots);
    t->slots[i] = nullptr;
    // Each later entry of the run is taken out and placed again from its home slot. Left alone, an
    // entry behind the hole would be lost, as find_slot stops at an empty slot: with two sets at
    // home in slot 3, lying in 3 and 4, removing the first moves the second to 3.
    for (uint32_t j = (i + 1) & t->mask; t->slots[j]; j = (j + 1) & t->mask) {
        exemplar_set *s = t->slots[j];
        t->slots[j] = nullptr;
        place(t->slots, t->mask, s);
    }
    t->count--;
}

void exemplars_free_table(exemplar_table *t)
{
    if (!t)
        return;
    // The slots test is needed because a mask of 0 would still let the loop read slot 0.
    for (uint32_t i = 0; t->slots && i <= t->mask; i++)
        if (t->slots[i])
            free_set(t->slots[i]);
    __nuv_free(t->slots);
    __nuv_free(t);
}

namespace {

// Both forms of label values: `resolve` finds the target once every check
// has passed, and misuse is reported as `fn`, the function the host called.
template <typename Resolve>
void add_exemplar(nuv_metric *m, double amount, const nuv_stats_exemplar *ex, const char *fn, Resolve resolve)
{
    if (!m)
        return;
    METRIC_ASSERT_IN(fn, metric_type(m) == NUV_METRIC_COUNTER);
    METRIC_ASSERT_IN(fn, !(amount < 0));
    EXEMPLAR_CHECK(fn, ex);
    // A thread registry's publisher reads the sets, their slots and the
    // table under the registry's lock: an exemplar is stored under it.
    registry_guard guard(record_lock(m));
    nuv_metric *t = resolve();
    nuv_stats_addv(t, nullptr, amount);
    store(set_for(t, 1), 0, ex, amount);
}

template <typename Resolve>
void observe_exemplar(nuv_metric *m, double value, const nuv_stats_exemplar *ex, const char *fn, Resolve resolve)
{
    if (!m)
        return;
    METRIC_ASSERT_IN(fn, metric_type(m) == NUV_METRIC_HISTOGRAM);
    EXEMPLAR_CHECK(fn, ex);
    // A thread registry's publisher reads the sets, their slots and the
    // table under the registry's lock: an exemplar is stored under it.
    registry_guard guard(record_lock(m));
    nuv_metric *t = resolve();
    nuv_stats_observev(t, nullptr, value);
    // The bucket among the classic bounds (a native histogram's, if any).
    const double *bounds = nullptr;
    uint32_t count = 0;
    if (t->flags & NUV_METRIC_NATIVE) {
        const native_parts p = native_parts_of(t);
        bounds = p.cfg->classic.bounds;
        count = uint32_t(p.cfg->classic.count);
    } else if (t->flags & NUV_METRIC_CHILD) {
        bounds = as_child(t)->family->buckets.bounds;
        count = uint32_t(as_child(t)->family->buckets.count);
    } else {
        bounds = hist_bounds(as_hist(t));
        count = as_hist(t)->nbounds;
    }
    store(set_for(t, count + 1), count ? bisect_index(bounds, count, value) : 0, ex, value);
}

} // namespace

void nuv_stats_addv_exemplar(nuv_metric *m, const char *const *lvs, double amount, const nuv_stats_exemplar *ex)
{
    add_exemplar(m, amount, ex, "nuv_stats_addv_exemplar",
                 [&] { return get_with_lvs(m, lvs, "nuv_stats_addv_exemplar"); });
}

void nuv_stats_addv_exemplar_n(nuv_metric *m, const char *const *values, const size_t *lengths, int32_t n,
                               double amount, const nuv_stats_exemplar *ex)
{
    add_exemplar(m, amount, ex, "nuv_stats_addv_exemplar_n",
                 [&] { return get_with_lvs_n(m, values, lengths, n, "nuv_stats_addv_exemplar_n"); });
}

void nuv_stats_observev_exemplar(nuv_metric *m, const char *const *lvs, double value, const nuv_stats_exemplar *ex)
{
    observe_exemplar(m, value, ex, "nuv_stats_observev_exemplar",
                     [&] { return get_with_lvs(m, lvs, "nuv_stats_observev_exemplar"); });
}

void nuv_stats_observev_exemplar_n(nuv_metric *m, const char *const *values, const size_t *lengths, int32_t n,
                                   double value, const nuv_stats_exemplar *ex)
{
    observe_exemplar(m, value, ex, "nuv_stats_observev_exemplar_n",
                     [&] { return get_with_lvs_n(m, values, lengths, n, "nuv_stats_observev_exemplar_n"); });
}
