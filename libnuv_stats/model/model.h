// The model's records and functions: registry entries, families, children,
// names and the value operations (metric.cpp, names.cpp). Shared by every
// folder above the model; it sees nothing of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/links.h"
#include "nuv_stats.h"


// ---------------------------------------------------------------------------
// Metric records.
inline constexpr uint32_t NUV_METRIC_COUNTER = 1;
inline constexpr uint32_t NUV_METRIC_GAUGE = 2;
inline constexpr uint32_t NUV_METRIC_HISTOGRAM = 3;
inline constexpr uint32_t NUV_METRIC_TYPE_COUNT = 4; // sizes the per-type tables
inline constexpr uint32_t NUV_METRIC_TYPE_MASK = 0xff;

inline constexpr uint32_t NUV_METRIC_LABELED = 0x100;
inline constexpr uint32_t NUV_METRIC_CHILD = 0x200;
inline constexpr uint32_t NUV_METRIC_RELEASED = 0x800;
// A plain histogram of fewer than NUV_HIST_SCAN_BOUNDS bounds (SCAN) or of at
// least that many (BISECT): the inline path of the public header and the
// exported observe search it in place, with one flag test.
inline constexpr uint32_t NUV_METRIC_SCAN = 0x1000;
inline constexpr uint32_t NUV_METRIC_BISECT = 0x2000;
// Records of a registry owned by a plain thread (model/thread_registry.h);
// children take it from their family.
inline constexpr uint32_t NUV_METRIC_THREAD = 0x40000;
// A family summed across registries in a gathered publication.
inline constexpr uint32_t NUV_METRIC_SUMMED = 0x80000;
// Whether a gathered publication adds up the series of this entry across
// registries (nuv_stats_sum_across_registries): every metric type, native
// histograms included. The one rule the gather's passes and its merge ask.
inline bool metric_summed(const struct nuv_metric *m);
// From this many bounds on, observation bisects instead of scanning.
inline constexpr uint32_t NUV_HIST_SCAN_BOUNDS = 30;

inline constexpr int NUV_FAMILY_BUCKETS = 16;

struct nuv_hist_buckets {
    double *bounds; // strictly increasing, owned
    int32_t count;  // at least 1
};

// Common head of every entry of a registry's metrics list; up to nbounds it
// is the public nuv_metric_head (checked below). A plain histogram's record
// stops after nbounds (see nuv_metric_hist): read `name` and `help` through
// metric_name and metric_help wherever a plain histogram may come.
struct nuv_metric {
    dlist_link link;
    double value;
    uint32_t flags;
    uint32_t nbounds; // a plain histogram's number of bounds; 0 for the rest
    char *name;
    char *help;
};

// A plain histogram is one block, laid out for its observations:
//   head (link, sum, flags, nbounds)   32 bytes
//   nbounds + 1 counters               the last for values above the last bound
//   nbounds bounds, then +Inf          the scan needs no index test
//   name and help texts                cold, behind everything hot
// Nothing points into the block from its head: the bounds and the texts are
// found from nbounds, so the block is the bare counters and bounds plus 32
// bytes of head and the texts. The public header's inline path reads this
// layout; it is part of the library's ABI.
struct nuv_metric_hist {
    dlist_link link;
    double value;
    uint32_t flags;
    uint32_t nbounds;
    uint64_t counts[];
};

// The lookup index of a family beside its chains (family_index.cpp): an
// open-addressing table of child pointers, linear probing from a slot taken
// from the full 32-bit label hash. It holds exactly the children of the
// chains; no slots while the family has no child. A slot is 0 (empty) or a
// child pointer with a fingerprint of its hash in the bits a child pointer
// leaves free: the low three (a child is 8-byte aligned) and the top sixteen
// (user addresses stay below 2^47 on the 64-bit targets; placing a child
// checks it).
static_assert(sizeof(uintptr_t) == 8, "a slot holds a 64-bit pointer and its fingerprint");
inline constexpr uintptr_t NUV_LVS_SLOT_TAG = ~uintptr_t{0x0000fffffffffff8};
inline struct nuv_metric_l *lvs_slot_child(uintptr_t slot)
{
    return reinterpret_cast<struct nuv_metric_l *>(slot & ~NUV_LVS_SLOT_TAG);
}
// The 19-bit fingerprint of a hash in a slot's tag bits, mixed by another
// multiplier than the home slot's so that children of one run differ in it.
inline uintptr_t lvs_slot_tag(uint32_t hash)
{
    const uint32_t t = (hash * 0x85EBCA77u) >> 13;
    return uintptr_t{t & 7} | (uintptr_t{t >> 3} << 48);
}

struct nuv_lvs_index {
    uintptr_t *slots;
    uint32_t mask;  // slot count - 1; the slot count is a power of two
    uint32_t count;   // children indexed: all the family's but its overflow child
    uint32_t text_at; // where a child's first label text lies in its block
    // While the table shrinks (family_index.cpp): the larger table it had,
    // whose slots [0, moved) are in `slots` already; null otherwise.
    uintptr_t *old;
    uint32_t old_mask;
    uint32_t moved;
};

// The cap on a family's children and its overflow child (family_cap.cpp).
struct nuv_family_cap {
    int32_t max_children;          // 0: the registry's; -1: none; else the family's own
    bool logged;                   // the first overflow was logged
    struct nuv_metric_l *overflow; // the overflow child, or null
    uint64_t overflowed;           // resolutions sent to the overflow child
};

// A labeled family. Counter and gauge families are allocated without the
// trailing `buckets`, which only histogram families carry.
struct nuv_metric_family {
    nuv_metric m;
    hchain_link *children[NUV_FAMILY_BUCKETS];
    int32_t child_count;
    char **label_names;
    int32_t label_count;
    nuv_lvs_index index;
    nuv_family_cap cap; // model/family_cap.h
    struct child_slab *slabs; // the slabs of its children's blocks, or null (model/child_slab.h)
    nuv_hist_buckets buckets;
};

// One child of a family; its first three fields mirror nuv_metric so a child
// handle goes wherever a metric handle does. Histogram children carry
// count + 1 counters after the record.
struct nuv_metric_l {
    hchain_link link;
    double value;
    uint32_t flags;
    uint32_t holders; // nuv_stats_get_with_lvs calls not yet given back; RELEASED when 0
    uint64_t last_access; // beside the value: a resolution writes both
    nuv_metric_family *family;
    uint32_t values_at; // where the array of its label values lies in its block (child_label_values)
    uint32_t born;      // 0, or the epoch of the passes open at its creation (model/cursor.h)
    uint64_t counts[];
};

static_assert(sizeof(dlist_link) == sizeof(hchain_link), "links of metrics and children must match");
// The cap took the padding behind gc_ms: a registry embedded by a host built
// against an older header keeps its size and the offsets of its fields.
static_assert(sizeof(void *) != 8 || (offsetof(nuv_stats_registry, max_children) == 52 &&
                                      offsetof(nuv_stats_registry, names) == 56 && sizeof(nuv_stats_registry) == 72),
              "the registry's layout is unchanged");
static_assert(offsetof(nuv_metric, value) == offsetof(nuv_metric_l, value), "value must be shared");
static_assert(offsetof(nuv_metric, flags) == offsetof(nuv_metric_l, flags), "flags must be shared");
static_assert(offsetof(nuv_metric_family, m) == 0, "head first");
static_assert(offsetof(nuv_metric_hist, link) == 0 && offsetof(nuv_metric_hist, value) == offsetof(nuv_metric, value) &&
                  offsetof(nuv_metric_hist, flags) == offsetof(nuv_metric, flags) &&
                  offsetof(nuv_metric_hist, nbounds) == offsetof(nuv_metric, nbounds),
              "a plain histogram's head is the common head up to nbounds");

// The public head (nuv_stats.h) is a promise about these records.
static_assert(offsetof(nuv_metric_head, value) == offsetof(nuv_metric, value) &&
                  offsetof(nuv_metric_head, flags) == offsetof(nuv_metric, flags) &&
                  offsetof(nuv_metric_head, nbounds) == offsetof(nuv_metric, nbounds),
              "the public head matches a metric's record");
static_assert(offsetof(nuv_metric_head, value) == offsetof(nuv_metric_l, value) &&
                  offsetof(nuv_metric_head, flags) == offsetof(nuv_metric_l, flags),
              "the public head matches a child's record");
static_assert(offsetof(nuv_metric_hist, counts) == sizeof(nuv_metric_head),
              "a plain histogram's counters follow the public head");
static_assert(NUV_METRIC_HEAD_TYPE_MASK == NUV_METRIC_TYPE_MASK && NUV_METRIC_HEAD_COUNTER == NUV_METRIC_COUNTER &&
                  NUV_METRIC_HEAD_GAUGE == NUV_METRIC_GAUGE && NUV_METRIC_HEAD_LABELED == NUV_METRIC_LABELED &&
                  NUV_METRIC_HEAD_SCAN == NUV_METRIC_SCAN && NUV_METRIC_HEAD_BISECT == NUV_METRIC_BISECT &&
                  NUV_METRIC_HEAD_SCAN_BOUNDS == NUV_HIST_SCAN_BOUNDS,
              "the public flag values are the library's");

struct nuv_stats_collector {
    dlist_link link;
    nuv_stats_collect_fn callback;
    void *arg;
    struct registry_thread *thread; // the thread registry it is added to, or null
};

inline uint32_t metric_type(const nuv_metric *m) { return m->flags & NUV_METRIC_TYPE_MASK; }
inline bool metric_summed(const nuv_metric *m) { return (m->flags & NUV_METRIC_SUMMED) != 0; }
// A child's label values: an array in its own block (the overflow child's
// holds its one value).
inline char *const *child_label_values(const nuv_metric_l *c)
{
    return reinterpret_cast<char *const *>(reinterpret_cast<const char *>(c) + c->values_at);
}
inline nuv_metric_family *as_family(nuv_metric *m) { return reinterpret_cast<nuv_metric_family *>(m); }
inline nuv_metric_hist *as_hist(nuv_metric *m) { return reinterpret_cast<nuv_metric_hist *>(m); }
inline nuv_metric_l *as_child(nuv_metric *m) { return reinterpret_cast<nuv_metric_l *>(m); }

// An assertion whose site names `fn` rather than the enclosing function:
// shared bodies report the operation the caller invoked. `fn` may be a value
// the caller passed down (the exported function the host called), so the
// site is built where it fails rather than kept in a static.
#define METRIC_ASSERT_IN(fn, cond)                                                          \
    do {                                                                                    \
        if (__builtin_expect(!(cond), 0)) {                                                 \
            const nuv_bug_site metric_site_ = {NUV_BUG_FILE, fn, __LINE__, #cond};          \
            nuv_bug_at(&metric_site_);                                                      \
        }                                                                                   \
    } while (0)

// ---------------------------------------------------------------------------
// Names (names.cpp).

// A metric's name text follows the registry it is filed in (null once
// nuv_stats_registry_fini detached it): m->name points at `text`.
struct nuv_metric_name {
    nuv_stats_registry *registry;
    char text[];
};
nuv_metric_name *metric_name_of(const nuv_metric *m);
// [a-zA-Z_][a-zA-Z0-9_]*: a family's label names and an exemplar's (a
// registry's constant labels keep "__" for the server besides).
bool label_name_valid(const char *s);
// A new name block for the registry; returns its text.
char *metric_name_copy(nuv_stats_registry *r, const char *name);
// Every check of a new metric's name, help and label names, and of the
// names against the registry's families; misuse is reported as fn.
void check_new_metric(const nuv_stats_registry *r, const char *fn, const char *name, const char *help,
                      const char *const *label_names, uint32_t type);
// The rule that keeps two families of one text from writing a common name,
// for a registry (check_new_metric) and for a publication merged from
// several (the gathered merge) alike. `find(stem, suffix)` tells the family
// of the set whose name is stem followed by suffix, if any.
struct family_found {
    const char *name = nullptr; // null: none
    uint32_t type = 0;
};
enum family_clash_kind { CLASH_NONE, CLASH_NAME, CLASH_SAMPLE_NAME, CLASH_IS_SAMPLE_NAME };
struct family_clash {
    family_clash_kind kind = CLASH_NONE;
    family_found other;      // the family it meets
    std::string_view suffix; // the sample suffix through which they meet, if any
};
family_clash names_clash_(std::string_view name, uint32_t type, const void *find_arg,
                          family_found (*find)(const void *arg, std::string_view stem, std::string_view suffix));
template <typename Find> family_clash names_clash(std::string_view name, uint32_t type, const Find &find)
{
    return names_clash_(name, type, &find, [](const void *arg, std::string_view stem, std::string_view suffix) {
        return (*static_cast<const Find *>(arg))(stem, suffix);
    });
}
// Bounds strictly increasing and no NaN, else nuv_fatal naming fn and the metric.
void check_bounds(const char *fn, const char *name, const double *bounds, int32_t n);
// Files m under its name in the registry of its name block / takes it out.
void names_add(nuv_stats_registry *r, nuv_metric *m);
void names_remove(nuv_metric *m);
// Marks every metric of the registry detached and drops the registry's table.
void names_detach_all(nuv_stats_registry *r);

// The search bits are set on plain histograms' records only (a record made
// up for a description, with a bare type code, is not one).
inline bool is_plain_hist(const nuv_metric *m) { return m->flags & (NUV_METRIC_SCAN | NUV_METRIC_BISECT); }
// A plain histogram's bounds: nbounds of them, then +Inf.
inline double *hist_bounds(nuv_metric_hist *h) { return reinterpret_cast<double *>(h->counts + h->nbounds + 1); }
// The first of count bounds that is at least v (count when v is above all;
// a NaN lands in bucket 0): the search of histograms of many bounds, and of
// an exemplar's bucket.
inline uint32_t bisect_index(const double *bounds, uint32_t count, double v)
{
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (v > bounds[mid])
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
inline nuv_hist_buckets hist_layout(nuv_metric_hist *h) { return {hist_bounds(h), int32_t(h->nbounds)}; }
// The bounds of a layout that are written as buckets of their own. A layout
// may end in +Inf (the constructors take it): that bound is the bucket every
// histogram ends with anyway, so its count and the one above it make the one
// +Inf bucket, and its exemplar is in slot finite_bounds() as for any layout
// (bisect_index never goes past a bound of +Inf). Every writer of buckets
// goes by this.
inline int32_t finite_bounds(const nuv_hist_buckets &b)
{
    return b.count > 0 && b.bounds[b.count - 1] == __builtin_inf() ? b.count - 1 : b.count;
}
// The name and help text of a registry entry (not of a child): a plain
// histogram's name block follows its bounds, its help text its name.
inline char *metric_name(const nuv_metric *m)
{
    if (is_plain_hist(m)) {
        auto *h = reinterpret_cast<nuv_metric_hist *>(const_cast<nuv_metric *>(m));
        return reinterpret_cast<nuv_metric_name *>(hist_bounds(h) + h->nbounds + 1)->text;
    }
    return m->name;
}
inline char *metric_help(const nuv_metric *m)
{
    if (is_plain_hist(m)) {
        char *name = metric_name(m);
        return name + __builtin_strlen(name) + 1;
    }
    return m->help;
}

// ---------------------------------------------------------------------------
// Metric model (metric.cpp).
uint64_t now_ms();
void nuv_stats_init_metric(nuv_stats_registry *r, nuv_metric *m, const char *name, const char *help,
                           uint32_t type);
void nuv_stats_init_metric_v(nuv_stats_registry *r, nuv_metric *m, const char *name, const char *help,
                             const char *const *label_names, uint32_t type);
uint32_t str_hash(const char *s, uint32_t h);
uint32_t lvs_hash(const char *const *lvs);
// lvs_hash of n values (no terminating null needed).
uint32_t lvs_hash_n(const char *const *values, int32_t n);
// lvs_hash; *high tells whether any byte is at or above 0x80.
uint32_t lvs_hash_scan(const char *const *lvs, bool *high);
// lvs_hash of n values of the given byte lengths; *unusual tells whether any
// byte is at or above 0x80 or is NUL, which a null-terminated value cannot
// hold.
uint32_t lvs_hash_scan_n(const char *const *values, const size_t *lengths, int32_t n, bool *unusual);
// The record an operation by label values acts on: a family's child for the
// values (found or created), or a plain metric or child itself, which takes
// none. Misuse (label values for a plain metric or child, none or the wrong
// number for a family) is reported as `fn`, the exported function the host
// called.
nuv_metric *get_with_lvs(nuv_metric *m, const char *const *lvs, const char *fn);
// The same for n values of the given byte lengths (the _n operations).
nuv_metric *get_with_lvs_n(nuv_metric *m, const char *const *values, const size_t *lengths, int32_t n,
                           const char *fn);
// A family's child for its label_count values, null-terminated; another
// count is misuse, reported as `fn`.
nuv_metric_l *metric_l_get_or_create(nuv_metric *family, const char *const *lvs,
                                     const char *fn = "metric_l_get_or_create");
// The child of n values of the given byte lengths (the _n operations),
// through the same resolution as metric_l_get_or_create.
nuv_metric_l *metric_l_get_or_create_n(nuv_metric *family, const char *const *values, const size_t *lengths,
                                       int32_t n, const char *fn = "metric_l_get_or_create");
void nuv_stats_free_simple_l(nuv_metric_l *child);
// A loop's registry added to (true) or removed from (false) an exporter's
// gathering, once per exporter (registry_gathered.cpp).
void registry_gathered_note(const nuv_stats_registry *r, bool added);
// Whether a loop's registry is added to an exporter.
bool registry_gathered(const nuv_stats_registry *r);
void free_metric_labeled(nuv_metric *family);
void nuv_stats_reset(nuv_metric *m);
void hist_buckets_init(nuv_hist_buckets *dst, const double *bounds, int32_t n);

