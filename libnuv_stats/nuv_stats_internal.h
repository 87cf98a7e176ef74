// Record layouts and library-internal functions shared by the sources of the
// library (metric, prometheus, builtin, bench_metric) and by its tests.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "nuv_stats.h"

// ---------------------------------------------------------------------------
// Intrusive links. Unlinking for good writes these poison values into the
// link; nothing reads them back, they only make a use after unlink crash.
inline constexpr uintptr_t NUV_POISON_NEXT = 0x112233;
inline constexpr uintptr_t NUV_POISON_PREV = 0x445566;

inline void dlist_init(dlist_link *l) { l->next = l->prev = l; }

inline void dlist_append(dlist_link *node, dlist_link *head)
{
    dlist_link *tail = head->prev;
    head->prev = node;
    node->next = head;
    node->prev = tail;
    tail->next = node;
}

inline void dlist_unlink_(dlist_link *node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

inline void dlist_remove(dlist_link *node)
{
    dlist_unlink_(node);
    node->next = reinterpret_cast<dlist_link *>(NUV_POISON_NEXT);
    node->prev = reinterpret_cast<dlist_link *>(NUV_POISON_PREV);
}

inline void dlist_remove_init(dlist_link *node)
{
    dlist_unlink_(node);
    dlist_init(node);
}

inline bool dlist_is_empty(const dlist_link *head) { return head->next == head; }

inline void dlist_detach_all(dlist_link *head)
{
    while (!dlist_is_empty(head))
        dlist_remove_init(head->next);
}

// The record whose first field is the link.
template <typename T, typename L> inline T *link_owner(L *link) { return reinterpret_cast<T *>(link); }

struct hchain_link {
    hchain_link *next;
    hchain_link **pprev; // the pointer that points at this node; null while never linked
};

inline void hchain_init_node(hchain_link *n) { n->next = nullptr, n->pprev = nullptr; }

inline void hchain_push_front(hchain_link *n, hchain_link **head)
{
    n->next = *head;
    if (n->next)
        n->next->pprev = &n->next;
    *head = n;
    n->pprev = head;
}

inline void hchain_remove(hchain_link *n)
{
    if (n->pprev) {
        *n->pprev = n->next;
        if (n->next)
            n->next->pprev = n->pprev;
    }
    n->next = reinterpret_cast<hchain_link *>(NUV_POISON_NEXT);
    n->pprev = reinterpret_cast<hchain_link **>(NUV_POISON_PREV);
}

// ---------------------------------------------------------------------------
// Metric records.
inline constexpr uint32_t NUV_METRIC_COUNTER = 1;
inline constexpr uint32_t NUV_METRIC_GAUGE = 2;
inline constexpr uint32_t NUV_METRIC_HISTOGRAM = 3;
inline constexpr uint32_t NUV_METRIC_TYPE_COUNT = 4; // sizes the per-type tables
inline constexpr uint32_t NUV_METRIC_TYPE_MASK = 0xff;

inline constexpr uint32_t NUV_METRIC_LABELED = 0x100;
inline constexpr uint32_t NUV_METRIC_CHILD = 0x200;
inline constexpr uint32_t NUV_METRIC_DESC_PENDING = 0x400;
inline constexpr uint32_t NUV_METRIC_RELEASED = 0x800;
// A plain histogram of fewer than NUV_HIST_SCAN_BOUNDS bounds (SCAN) or of at
// least that many (BISECT): the inline path of the public header and the
// exported observe search it in place, with one flag test.
inline constexpr uint32_t NUV_METRIC_SCAN = 0x1000;
inline constexpr uint32_t NUV_METRIC_BISECT = 0x2000;
// Records of a registry owned by a plain thread (thread_registry.h);
// children take it from their family.
inline constexpr uint32_t NUV_METRIC_THREAD = 0x40000;
// A family summed across registries in a gathered publication.
inline constexpr uint32_t NUV_METRIC_SUMMED = 0x80000;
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
// child pointer with three bits of its hash in the low bits.
inline constexpr uintptr_t NUV_LVS_SLOT_TAG = 7;
inline struct nuv_metric_l *lvs_slot_child(uintptr_t slot)
{
    return reinterpret_cast<struct nuv_metric_l *>(slot & ~NUV_LVS_SLOT_TAG);
}

struct nuv_lvs_index {
    uintptr_t *slots;
    uint32_t mask;  // slot count - 1; the slot count is a power of two
    uint32_t count;   // children indexed: the family's child_count
    uint32_t text_at; // where a child's first label text lies in its block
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
    nuv_metric_family *family;
    char **label_values;
    uint64_t last_access;
    uint64_t counts[];
};

static_assert(sizeof(dlist_link) == sizeof(hchain_link), "links of metrics and children must match");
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
inline nuv_metric_family *as_family(nuv_metric *m) { return reinterpret_cast<nuv_metric_family *>(m); }
inline nuv_metric_hist *as_hist(nuv_metric *m) { return reinterpret_cast<nuv_metric_hist *>(m); }
inline nuv_metric_l *as_child(nuv_metric *m) { return reinterpret_cast<nuv_metric_l *>(m); }

// An assertion whose site names `fn` rather than the enclosing function:
// shared bodies report the operation the caller invoked.
#define METRIC_ASSERT_IN(fn, cond)                                                          \
    do {                                                                                    \
        if (__builtin_expect(!(cond), 0)) {                                                 \
            static const nuv_bug_site metric_site_ = {NUV_BUG_FILE, fn, __LINE__, #cond};   \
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
// A new name block for the registry; returns its text.
char *metric_name_copy(nuv_stats_registry *r, const char *name);
// Every check of a new metric's name, help and label names, and of the
// names against the registry's families; misuse is reported as fn.
void check_new_metric(const nuv_stats_registry *r, const char *fn, const char *name, const char *help,
                      const char *const *label_names, uint32_t type);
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
inline nuv_hist_buckets hist_layout(nuv_metric_hist *h) { return {hist_bounds(h), int32_t(h->nbounds)}; }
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
nuv_metric *get_with_lvs(nuv_metric *m, const char *const *lvs);
nuv_metric_l *metric_l_get_or_create(nuv_metric *family, const char *const *lvs);
void nuv_stats_free_simple_l(nuv_metric_l *child);
void free_metric_labeled(nuv_metric *family);
void nuv_stats_reset(nuv_metric *m);
void hist_buckets_init(nuv_hist_buckets *dst, const double *bounds, int32_t n);

// ---------------------------------------------------------------------------
// Cursors of the passes that suspend (registry_cursor.cpp, where the rule
// that keeps them valid is written down). metric.cpp calls the hooks before
// it unlinks anything.
struct registry_cursor {
    registry_cursor *next_open;
    nuv_stats_registry *registry;
    dlist_link *at;     // the metric being written; once unlinked, the link the walk goes on after
    bool at_gone;       // the metric being written was unlinked: write no more of it
    hchain_link *child; // the next child of the family being written; null: the next chain
    bool ended = false; // the walk stops here without reading the registry again
    const void *tag = nullptr; // who walks a thread registry (its exporter entry)
};

extern thread_local registry_cursor *registry_cursors_open;
void registry_cursor_open(registry_cursor *c, nuv_stats_registry *r);
void registry_cursor_close(registry_cursor *c);
void registry_cursors_child_unlinked_(nuv_metric_l *child);
void registry_cursors_metric_unlinked_(nuv_metric *m);
void registry_cursors_registry_fini_(nuv_stats_registry *r);
// The hooks cost one thread-local test while no pass is open.
inline void registry_cursors_child_unlinked(nuv_metric_l *child)
{
    if (registry_cursors_open || (child->flags & NUV_METRIC_THREAD))
        registry_cursors_child_unlinked_(child);
}
inline void registry_cursors_metric_unlinked(nuv_metric *m)
{
    if (registry_cursors_open || (m->flags & NUV_METRIC_THREAD))
        registry_cursors_metric_unlinked_(m);
}
inline void registry_cursors_registry_fini(nuv_stats_registry *r)
{
    if (registry_cursors_open)
        registry_cursors_registry_fini_(r);
}
// Label values as text (label_text.cpp).

// Length of the well-formed UTF-8 sequence starting at p (whose first byte is
// at least 0x80), or 0 when that byte begins none. Overlong forms, surrogates
// and code points above U+10FFFF are not well-formed. Stops at the first byte
// that does not fit, so it never reads past the terminator.
int utf8_valid_length(const uint8_t *p);
bool label_values_well_formed(const char *const *lvs);

// The text of label values as they are written: every byte that begins no
// well-formed UTF-8 sequence becomes U+FFFD. Short texts are built in the
// object itself; values() is null-terminated and lives as long as it.
class label_values_repair {
  public:
    label_values_repair(const char *const *lvs, int32_t n);
    ~label_values_repair();
    label_values_repair(const label_values_repair &) = delete;
    label_values_repair &operator=(const label_values_repair &) = delete;
    const char *const *values() const { return vector_; }

  private:
    static constexpr size_t LOCAL_BYTES = 256;
    static constexpr int32_t LOCAL_VALUES = 8;
    const char **vector_;
    char *text_;
    const char *local_vector_[LOCAL_VALUES + 1];
    char local_text_[LOCAL_BYTES];
};

// ---------------------------------------------------------------------------
// Lookup index of a family (family_index.cpp). Insert and remove keep it to
// exactly the children of the chains.
nuv_metric_l *lvs_index_find(const nuv_metric_family *f, uint32_t hash, const char *const *lvs);
void lvs_index_insert(nuv_metric_family *f, nuv_metric_l *c, uint32_t hash);
void lvs_index_remove(nuv_metric_family *f, nuv_metric_l *c);
void lvs_index_free(nuv_metric_family *f);
// The hash of a child's stored values (lvs_hash of its label values).
uint32_t child_hash(const nuv_metric_family *f, const nuv_metric_l *c);
// The slot a lookup of hash starts from in a table of mask + 1 slots.
uint32_t lvs_index_home(uint32_t hash, uint32_t mask);

// ---------------------------------------------------------------------------
// Constant labels of a registry (registry_labels.cpp).
struct nuv_stats_labels {
    int32_t count;
    char **names;  // count copies
    char **values; // count copies
    char *text;    // the pairs as the writer puts them on a line: a="x",b="y"
};

// Ends the process when a label name of a new family is a constant label.
void registry_labels_check_family(const nuv_stats_registry *r, const char *const *label_names);
void registry_labels_free(nuv_stats_registry *r);

// ---------------------------------------------------------------------------
// Serialization (openmetrics.cpp).
// The text formats a pass can write: OpenMetrics 1.0.0 (openmetrics.cpp), or
// the older Prometheus text format 0.0.4 (text004.cpp), which names counter
// families by their sample name, has no "# EOF" and writes timestamps in ms.
enum text_format : int32_t { TEXT_OPENMETRICS = 0, TEXT_004 = 1 };
inline constexpr int32_t TEXT_FORMATS = 2;

struct nuv_stats_serialize_ctx;
using serialize_checkpoint_fn = void (*)(nuv_stats_serialize_ctx *ctx);

struct nuv_stats_serialize_ctx {
    nuv_stats_registry *registry;
    bufqueue *queue;
    const char *suffix;
    int32_t append_mode;
    uint64_t cutoff;
    text_format format = TEXT_OPENMETRICS;
    // A pass that may suspend: `checkpoint` is called between metrics and
    // between children once about `check_lines` lines were written since the
    // last call, and may suspend the calling coroutine; the pass then goes on
    // from `cursor` (opened and closed by serialize_registry). Both null for
    // a pass that runs to its end at once.
    serialize_checkpoint_fn checkpoint = nullptr;
    void *checkpoint_arg = nullptr;
    uint32_t check_lines = 0;
    uint32_t lines = 0; // written since the last checkpoint
    registry_cursor *cursor = nullptr;
    // Told of every metric serialize_registry walks: before its lines (m is
    // valid until the next checkpoint) and after them (m, or null when it
    // was unlinked meanwhile). Null for most passes.
    void (*metric_hook)(nuv_stats_serialize_ctx *ctx, nuv_metric *m, bool after) = nullptr;
    void *metric_hook_arg = nullptr;
    // Takes a summed family's values instead of its renderer (a gathered
    // publication sums them across registries); null: summed families are
    // written as any other.
    void (*sum_hook)(nuv_stats_serialize_ctx *ctx, nuv_metric *m) = nullptr;
};

struct nuv_label_set {
    char **names;
    char **values;
    int32_t count;
    const char *prefix = nullptr; // written before the pairs (a registry's constant labels), or null
};

// The append_mode of a pass that writes sample lines only: no description,
// no end line (a merge of several registries' passes writes those).
inline constexpr int32_t SERIALIZE_SAMPLES_ONLY = 2;

void serialize_metric(nuv_metric *m, nuv_stats_serialize_ctx *ctx);
void serialize_description(nuv_metric *m, bufqueue *q, int32_t append_mode);
// The description under the name followed by name_suffix.
void serialize_description_as(nuv_metric *m, bufqueue *q, int32_t append_mode, const char *name_suffix);
// The sample lines of a plain counter or gauge, and of every child of a
// counter or gauge family (each child then goes to the stale-child check).
void serialize_simple_samples(nuv_metric *m, nuv_stats_serialize_ctx *ctx, const char *name_suffix);
void serialize_simple_l_samples(nuv_metric *m, nuv_stats_serialize_ctx *ctx, const char *name_suffix);
// The OpenMetrics renderers whose text the 0.0.4 format shares.
void serialize_gauge(nuv_metric *m, nuv_stats_serialize_ctx *ctx);
void serialize_gauge_l(nuv_metric *m, nuv_stats_serialize_ctx *ctx);
void serialize_hist(nuv_metric *m, nuv_stats_serialize_ctx *ctx);
void serialize_hist_l(nuv_metric *m, nuv_stats_serialize_ctx *ctx);
using serialize_fn = void (*)(nuv_metric *, nuv_stats_serialize_ctx *);
// The 0.0.4 renderers by type code (text004.cpp).
extern const serialize_fn text004_ops[NUV_METRIC_TYPE_COUNT];
extern const serialize_fn text004_ops_l[NUV_METRIC_TYPE_COUNT];
void serialize_hist_buckets(const char *name, double sum, const nuv_hist_buckets *b, const uint64_t *counts,
                            const nuv_label_set *labels, bufqueue *q, const char *suffix);
void serialize_labels(const nuv_label_set *labels, bufqueue *q, char *sep);
void gc_metric_l(nuv_metric_l *child, uint64_t cutoff);
void serialize_registry(nuv_stats_serialize_ctx *ctx);
void serialize_registry_ts(nuv_stats_serialize_ctx *ctx);
// serialize_registry_ts with the wall-clock time given (ms since the epoch).
void serialize_registry_ts_at(nuv_stats_serialize_ctx *ctx, uint64_t real_ms);

// ---------------------------------------------------------------------------
// Exporter (prometheus.cpp and its publishers, prometheus_*.cpp).

struct prometheus_pass;

struct nuv_prometheus {
    nuv_stats_registry registry;
    nuv_co_waitgroup waitgroup;
    nuv_context *ctx;
    int32_t interval_ms;
    char *job;
    char *host;
    nuv_netaddr push_addr;
    uint64_t instance_id[2];
    nuv_co_file *log_file;
    uint64_t log_offset;
    struct prometheus_metrics *metrics; // the exporter's own metrics, or null
    // The scrape passes running now, one per text format (prometheus_pass.cpp).
    prometheus_pass *passes[TEXT_FORMATS];
    // Spare body buffers, kept for the next pass.
    bufqueue_pool pool;
    struct prometheus_gather *gather; // registries of other loops (prometheus_gather.cpp)
};
static_assert(offsetof(nuv_prometheus, registry) == 0, "the exporter begins with its registry");

int find_bytes(const char *buf, uint32_t len, const char *pat, uint32_t patlen);
int job_name_valid(const char *job);
// Deadline of one scrape connection and of one push; tests shorten it.
extern int32_t prometheus_io_deadline_ms;
// Gathered registries (prometheus_gather.cpp).
prometheus_gather *prometheus_gather_new();
void prometheus_gather_free(prometheus_gather *g);
// The body of one publication when registries are gathered: every one's
// pass on its own loop, merged. false (body untouched) when none is added.
// Suspends.
bool prometheus_gather_body(nuv_prometheus *p, bufqueue *body, bool for_log, text_format format);
// How long a publication waits for a gathered registry's pass; tests shorten it.
extern int32_t prometheus_gather_deadline_ms;
// Buffer size of a publication body.
constexpr uint32_t prometheus_body_bufsize = 65536;
// The spare buffers an exporter keeps at most (bytes).
constexpr uint64_t prometheus_pool_max = uint64_t(64) << 20;

// What every start function checks before it changes anything: a start while
// a publisher runs is misuse, as is one off a loop's thread (or, for the
// starts that suspend, outside a coroutine). A failure names `function` and
// the caller's line (__builtin_LINE: clang 14 with libstdc++ 12 has no
// std::source_location).
void prometheus_check_start(const nuv_prometheus *p, bool in_coroutine, const char *function,
                            int line = __builtin_LINE());
// Joins the wait group before the coroutine exists: a count of zero then
// always means no coroutine of the publisher still uses the exporter.
void prometheus_start_publisher(nuv_prometheus *p, nuv_co_fn body, void *arg);
// The body of one publication into an empty queue: a pass over the
// registry, for the log file with timestamps and in append mode. Called by
// the publishers' coroutines; the pass yields to the loop whenever the
// loop's time slice is spent (see prometheus_pass.cpp), also under a
// cancelled context: it always runs to its end.
void prometheus_body(nuv_prometheus *p, bufqueue *body, bool for_log, text_format format = TEXT_OPENMETRICS);

// ---------------------------------------------------------------------------
// Publication work on a loop's time (prometheus_pass.cpp). The publishers of
// a thread share one slice of its loop: whoever finds the slice (or its turn
// in it) spent yields, and the first of them to run again after the loop
// had its turn starts the next slice, shared in equal turns by those that
// yielded. Every coroutine that runs again does at least one step before it
// looks at the slice, so none starves.
extern int64_t prometheus_slice_us;        // the slice (default 1000)
extern uint32_t prometheus_pass_check_lines; // lines between two looks at the clock (default 256)
// Yields once when the slice is spent.
void prometheus_slice_check();
// Makes ctx a pass that yields on the calling loop's slice (the publishers'
// pass, also a gathered registry's on its own loop). `p` is what the yield
// hook is told: the exporter on its own loop, null on another loop.
void prometheus_pass_yielding(nuv_stats_serialize_ctx *ctx, nuv_prometheus *p);
// What a pass suspended at a checkpoint does to let the loop run; tests
// replace it. By default a yield to the loop. It is told the exporter, or
// null for a gathered registry's pass on its own loop (another thread).
extern void (*prometheus_pass_yield)(nuv_prometheus *p);
void prometheus_yield(nuv_prometheus *p);

// A connection's place in a shared body.
struct prometheus_body_form;
struct prometheus_reader {
    dlist_link link;
    uint64_t sent; // bytes of the body sent so far
    prometheus_body_form *form;
};

// Joins the scrape pass of `format` that is running, or runs one in the
// calling coroutine, and waits for its end; with `gzip`, then also for the
// body's compressed form (made once per pass, on the cpu pool). On success
// the caller reads that form through `r` (prometheus_pass_send) and calls
// prometheus_pass_leave; null when the wait was cancelled (*rc is then its
// negative result and nothing is left to leave).
prometheus_pass *prometheus_pass_join(nuv_prometheus *p, text_format format, bool gzip, prometheus_reader *r,
                                      int *rc);
// The size of the form r reads.
uint32_t prometheus_pass_size(const prometheus_reader *r);
// The connections joined to the running pass of `format`; 0 when none runs.
int32_t prometheus_pass_users(const nuv_prometheus *p, text_format format);
// Sends the rest of r's form to conn; 0 or the failed write's negative
// result (logged with `failure`). The bytes sent are counted.
int prometheus_pass_send(prometheus_pass *pass, prometheus_reader *r, nuv_co_file *conn, const char *failure);
void prometheus_pass_leave(prometheus_pass *pass, prometheus_reader *r);
// Frees the exporter's spare buffers (nuv_prometheus_free).
void prometheus_pass_fini(nuv_prometheus *p);
// Puts a formatted header in front of body (buffers move, bytes do not).
NUV_PRINTF(2, 3) void prometheus_prepend(bufqueue *body, const char *format, ...);
// Writes the whole queue to a connection; false (logged) when a write failed.
bool prometheus_send_queue(nuv_co_file *conn, bufqueue *q, const char *failure);

// A runtime call that nuv_prometheus_stop cut short (-ECANCELED: stop cancels
// the exporter's context, a deadline gives -ETIMEDOUT) is the end the host
// asked for, not a failure of the publisher: it is not logged.
inline bool prometheus_stopped(int rc) { return rc == -ECANCELED; }

// Hands the queue to write(chunk, n) chunk by chunk, draining what was
// written; returns 0, or the failed write's negative result (logged with
// `failure`), which leaves the rest in the queue.
template <typename Write> int prometheus_write_queue(bufqueue *q, const char *failure, Write write)
{
    const char *chunk;
    uint32_t n;
    while ((n = bufqueue_peek(q, &chunk)) > 0) {
        ssize_t w = write(chunk, n);
        if (w < 0) {
            if (!prometheus_stopped(static_cast<int>(w)))
                nuv_log_syserror(0, static_cast<int>(w), "%s", failure);
            return static_cast<int>(w);
        }
        bufqueue_drain(q, n);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// HTTP request heads (prometheus_http.cpp). No I/O: the scrape server reads
// into the reader's window and hands over what it read.
enum http_method : uint8_t { HTTP_GET, HTTP_HEAD, HTTP_OTHER_METHOD };

// What a request head asks of the scrape server.
struct http_request {
    int32_t status = 0;       // 0 while unsettled; 200 to serve; else the status of the refusal
    http_method method = HTTP_OTHER_METHOD;
    bool head_complete = false; // the blank line that ends the head was read
    bool text004 = false;       // the client prefers the 0.0.4 text to OpenMetrics
    bool gzip = false;          // the client accepts a gzip body
};

// Reads a request head line by line through a window of 512 bytes: complete
// lines are taken and dropped, a partial line moves to the front. A header
// line that does not fit is skipped unless its value matters (Accept,
// Accept-Encoding), which refuses the request; so does a request line that
// does not fit. Lines end in LF, with or without CR before it.
class http_head_reader {
  public:
    static constexpr uint32_t window = 512;
    static constexpr uint64_t limit = 1048576; // received bytes without the end of the head

    char *space() { return buf_ + fill_; }
    uint32_t room() const { return window - fill_; }
    // Takes n bytes read into space(); true once the request is settled.
    bool commit(uint32_t n);
    const http_request &request() const { return req_; }

  private:
    bool take_line(const char *s, uint32_t n);
    void request_line(const char *s, uint32_t n);
    void header_line(const char *s, uint32_t n);
    void line_too_long();
    void settle(int32_t status);

    char buf_[window];
    uint32_t fill_ = 0;
    uint64_t received_ = 0;
    bool first_line_ = true;
    bool skipping_ = false;          // inside a long header line nobody reads
    int32_t q_openmetrics_ = -1;     // best q (in thousandths) of the media ranges named, -1 none
    int32_t q_text_ = -1;
    int32_t q_gzip_ = -1, q_any_coding_ = -1;
    http_request req_;
};

// Reads a whole head at once (for tests): the request it settles, or status
// 0 when the text ends before that.
http_request http_parse_head(const char *text, size_t len);
// A short complete response for a refused request (status 400, 404, 405,
// 414, 431 or 505), headers only for HEAD requests.
void http_refusal(bufqueue *q, int32_t status, bool head_only);

// ---------------------------------------------------------------------------
// gzip (prometheus_gzip.cpp).
// Whether this build compresses at all (the library is optional).
bool prometheus_gzip_available();
// Replaces body by its gzip form, compressed on the process's cpu pool while
// the calling coroutine waits. 0, or the negative code of a wait that the
// context ended (body is then empty). Suspends.
int prometheus_gzip(bufqueue *body);
// The gzip form of `in` appended to `out`, on the calling thread; `in` is
// only read. Any thread.
void prometheus_gzip_into(const bufqueue *in, bufqueue *out);
// The exporter's own metrics (prometheus_metrics.cpp). Each count is one
// call where a publisher decides the outcome, and nothing when the metrics
// are off. A connection or push ended by nuv_prometheus_stop is not counted.
enum prom_scrape_result {
    PROM_SCRAPE_OK,
    PROM_SCRAPE_INVALID_REQUEST, // no valid request head came (also: the peer closed or reset first)
    PROM_SCRAPE_TOO_LARGE,
    PROM_SCRAPE_TIMED_OUT, // the connection's deadline, while reading or writing
    PROM_SCRAPE_WRITE_FAILED,
    PROM_SCRAPE_RESULTS
};
enum prom_push_result {
    PROM_PUSH_OK,
    PROM_PUSH_CONNECT_FAILED,
    PROM_PUSH_WRITE_FAILED,
    PROM_PUSH_BAD_RESPONSE, // anything but 200 OK, or a failed read of the answer
    PROM_PUSH_TIMED_OUT,
    PROM_PUSH_RESULTS
};
enum prom_log_result { PROM_LOG_OK, PROM_LOG_FAILED, PROM_LOG_RESULTS };
enum prom_publisher { PROM_SCRAPE, PROM_PUSH, PROM_LOG, PROM_PUBLISHERS };

void prometheus_metrics_free(nuv_prometheus *p);
void prometheus_count_scrape(const nuv_prometheus *p, prom_scrape_result r);
// Counts the outcome of a runtime I/O call's result rc: 0 ok, the deadline
// timed out, a stop nothing, anything else `failure`.
void prometheus_count_scrape_io(const nuv_prometheus *p, int rc, prom_scrape_result failure);
// The same mapping for a push; PROM_PUSH_RESULTS (not counted) for a stop.
prom_push_result prometheus_push_io_result(int rc, prom_push_result failure);
// PROM_PUSH_RESULTS counts nothing.
void prometheus_count_push(const nuv_prometheus *p, prom_push_result r);
void prometheus_count_log(const nuv_prometheus *p, prom_log_result r);
void prometheus_count_sent(const nuv_prometheus *p, prom_publisher who, uint64_t bytes);
void prometheus_count_pass(const nuv_prometheus *p, uint64_t us);
// prometheus_send_queue that counts the bytes sent and returns 0 or the failed write's result.
int prometheus_send_counted(const nuv_prometheus *p, nuv_co_file *conn, bufqueue *q, const char *failure,
                            prom_publisher who);

// ---------------------------------------------------------------------------
// Benchmark (bench_metric.cpp); not exported from the shared library.
uint64_t bench_elapsed_ms(uint64_t later, uint64_t earlier);
void bench_hist_observe(int32_t n, int32_t b, int32_t layout, uint64_t *elapsed_ms, uint64_t *iterations);
// The same with a chosen run time (bench_hist_observe runs 2000 ms).
void bench_hist_observe_for(int32_t n, int32_t b, int32_t layout, uint64_t run_ms, uint64_t *elapsed_ms,
                            uint64_t *iterations);
int bench_hist_main();
// What bench_hist_main does first: initialise the registry, seed the generator.
void bench_setup(uint64_t seed);
nuv_stats_registry *bench_get_registry();
// The bounds of a configuration (layout 0 linear, else exponential); free with __nuv_free.
double *bench_bounds(int32_t b, int32_t layout);
// The last bound truncated, plus 1: the stream's values reach up to it.
uint64_t bench_top(const double *bounds, int32_t b);
// The next value of the stream: a multiple of 0.1 from 0.1 up to top.
double bench_next_value(uint64_t top);
const char *bench_layout_name(int32_t layout); // "lin" or "exp"
// The result line of runs runs; returns its length.
int bench_format_line(char *buf, size_t size, int32_t n, int32_t b, int32_t layout, uint64_t total_ms,
                      uint64_t total_iterations, uint32_t runs);
// Measures one configuration with runs runs of run_ms each and formats its line.
int bench_hist_config(int32_t n, int32_t b, int32_t layout, uint64_t run_ms, uint32_t runs, char *line,
                      size_t size);

// ---------------------------------------------------------------------------
// Built-in metrics (builtin.cpp).
inline constexpr int32_t BUILTIN_JOB_LATENCY_BOUNDS = 21;
inline constexpr size_t BUILTIN_VERSION_BUF = 256;

// The figures of one collection, gathered from the calling thread's process
// and event loop.
struct process_stats {
    uint64_t malloc_bytes;
    uint64_t malloc_chunks;
    uint32_t co_running;
    uint32_t co_pool; // pooled by the loop plus pooled by the process
    uint32_t thrpool_io;
    uint32_t thrpool_ssl;
    uint32_t thrpool_cpu;
    double inactive_seconds; // always 0
    uint32_t co_waiting;     // all coroutines minus pooled minus running
};

// Fills st; 0 on success.
int get_process_stats(process_stats *st);
// Tasks queued on or running in the pool's threads; 0 when the sum is negative.
int32_t thrpool_count_tasks(const nuv_thrpool *pool);
void builtin_collect(void *arg);
// now - then, or 0 when the clock went backwards (the difference is not positive).
uint64_t elapsed_us(uint64_t now, uint64_t then);
// Observes a queueing time of queued_us microseconds into the latency histogram.
void job_latency_record(uint64_t queued_us);
// The latency job: arg is the tick's get_abs_time_us().
void job_latency_measure(void *arg);
// The timer callback: stamps and wakes the latency job, re-arms the timer.
void job_latency_tick(void *arg);
// The n versions joined with "/" into buf, cut after 254 characters; returns the length.
int builtin_join_versions(char (&buf)[BUILTIN_VERSION_BUF], const char *const *versions, int n);
void detailed_malloc_collect(void *arg);
// The latency timer, for checks of its arming state.
const nuv_timer *builtin_timer_ref();

// ---------------------------------------------------------------------------
// Standard process metrics (process_metrics.cpp).

// One registry's set: the collector's argument and the termination job's.
struct process_metrics {
    nuv_stats_collector *collector;
    nuv_metric *cpu;        // process_cpu_seconds (counter)
    nuv_metric *rss;        // process_resident_memory_bytes
    nuv_metric *vm;         // process_virtual_memory_bytes
    nuv_metric *vm_max;     // process_virtual_memory_max_bytes
    nuv_metric *start_time; // process_start_time_seconds
    nuv_metric *open_fds;   // process_open_fds
    nuv_metric *max_fds;    // process_max_fds
    nuv_metric *threads;    // process_threads
    double ticks_per_second;
    double page_size;
    int32_t warned; // the unreadable stat file was logged once
    nuv_job fini_job;
};

// The figures of /proc/self/stat that the set publishes.
struct proc_stat_figures {
    uint64_t utime_ticks;
    uint64_t stime_ticks;
    uint64_t threads;
    uint64_t start_ticks; // since boot
};

// Parses the text of /proc/self/stat; 0 on success, -1 (out partly filled) when malformed.
int parse_proc_stat(const char *text, size_t len, proc_stat_figures *out);
// The first two fields of /proc/self/statm (total and resident pages); 0, or -1 when malformed.
int parse_proc_statm(const char *text, size_t len, uint64_t *vm_pages, uint64_t *rss_pages);
// Open descriptors, from the size of /proc/self/fd or else by a walk; -1 on failure.
int64_t count_open_fds();
// The walk alone, not counting the descriptor it reads the directory through.
int64_t count_fds_by_walk();
void process_metrics_collect(void *arg);
// The registry's set, or null.
process_metrics *process_metrics_of(nuv_stats_registry *r);
