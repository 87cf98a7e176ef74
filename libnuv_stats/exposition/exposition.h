// The walk over a registry (walk.cpp) and the renderers it hands families to
// (openmetrics.cpp, text004.cpp). No I/O: everything goes into the caller's
// bufqueue.
#pragma once

#include <cstdint>

#include "model/model.h"

struct registry_cursor;
struct nuv_stats_labels;
struct stream_descriptions;

// ---------------------------------------------------------------------------
// The walk and its renderers.
//
// The walk runs the registry's collectors, then hands every metric, in
// creation order, to the renderer of its type code and form (plain or
// labeled) in the pass's format. A pass that may suspend does so at the
// walk's checkpoints, between metrics and between children, and the host
// may then change anything: free families, collect children, set the
// registry's constant labels. So the one rule of a renderer: it reads the
// registry only through what the walk hands it, the family's description
// (family_desc) and, in a labeled family, each child in turn
// (walk_children), and keeps no pointer into the registry of its own. The
// walk describes the family from the registry as it is before its first
// line and again after every checkpoint, and ends the family when it was
// freed meanwhile. State a renderer keeps for a family (le texts) is derived
// from the description and points at nothing of the registry.
//
// Whether a family is described (HELP, TYPE) is the walk's decision too
// (walk_describe): a scrape describes every family, a stream (a log file)
// each the first time it writes it, a merge of several registries' passes
// none (the merge describes).
//
// A format is one `renderer`: its tables by type code, its description and
// its end line. A new format adds a record and a case to renderer_of.

// The formats a pass can write: OpenMetrics 1.0.0 (openmetrics.cpp), or the
// older Prometheus text format 0.0.4 (text004.cpp), which names counter
// families by their sample name, has no "# EOF" and writes timestamps in ms;
// or, not text at all, the delimited protobuf exposition (protobuf.cpp),
// which writes each family whole, with no checkpoint inside it, through
// protobuf_metric rather than a renderer record.
//
// A remote-write request (remote_write.cpp) is a format of the walk too,
// one no scrape asks for: TEXT_FORMATS counts the formats a scrape can be
// answered in, the ones the exporter keeps a shared pass for.
enum text_format : int32_t { TEXT_OPENMETRICS = 0, TEXT_004 = 1, TEXT_PROTOBUF = 2, TEXT_REMOTE_WRITE = 3 };
inline constexpr int32_t TEXT_FORMATS = 3;

// What a renderer needs to describe and label one registry entry, taken
// from the registry by the walk; valid until the next checkpoint.
struct family_desc {
    nuv_metric *m;    // the entry: a plain metric (its value, counters) or a family (its children)
    const char *name;
    const char *help;
    uint32_t type;    // NUV_METRIC_COUNTER, _GAUGE or _HISTOGRAM
    bool labeled;
    nuv_hist_buckets bounds;   // a histogram's layout; {nullptr, 0} otherwise
    char *const *label_names;  // a family's label names; null for a plain metric
    int32_t label_count;
    const nuv_stats_labels *constant; // the registry's constant labels, or null
    const char *constant_text;        // the same as the text formats write them (a="x",b="y"), or null
};

// The description of m in registry r (null: no constant labels) as it is now.
void family_describe(family_desc *d, nuv_metric *m, nuv_stats_registry *r);

struct nuv_stats_serialize_ctx;
using serialize_checkpoint_fn = void (*)(nuv_stats_serialize_ctx *ctx);

struct nuv_stats_serialize_ctx {
    nuv_stats_registry *registry;
    bufqueue *queue;
    const char *suffix;
    // 0: every family is described, the format's end line ends the text; 1:
    // a stream's next snapshot (families described the first time they write
    // into `described`, or every time without it), no end line;
    // SERIALIZE_SAMPLES_ONLY: no description, no end line.
    int32_t append_mode;
    uint64_t cutoff;
    text_format format = TEXT_OPENMETRICS;
    // A pass that may suspend: `checkpoint` is called between metrics and
    // between children once about `check_lines` lines were written since the
    // last call, and may suspend the calling coroutine; the pass then goes on
    // from `cursor` (set by serialize_registry for the walk's length, opened
    // when the pass may suspend). Null for a pass that runs to its end at once.
    serialize_checkpoint_fn checkpoint = nullptr;
    void *checkpoint_arg = nullptr;
    uint32_t check_lines = 0;
    uint32_t lines = 0; // written since the last checkpoint
    registry_cursor *cursor = nullptr;
    // The description of the entry being written (the walk's, see above).
    family_desc *desc = nullptr;
    // Told of every entry serialize_registry walks: before its lines (d as
    // the walk holds it) and after them (d, or null when the entry was
    // unlinked meanwhile). Null for most passes.
    void (*metric_hook)(nuv_stats_serialize_ctx *ctx, const family_desc *d, bool after) = nullptr;
    void *metric_hook_arg = nullptr;
    // What the stream has described (append_mode 1), or null.
    stream_descriptions *described = nullptr;
    // Takes a summed family's values instead of its renderer (a gathered
    // publication sums them across registries); null: summed families are
    // written as any other.
    void (*sum_hook)(nuv_stats_serialize_ctx *ctx, nuv_metric *m) = nullptr;
    // What the format's renderer keeps for the pass beyond the text (remote
    // write: the series' own labels, the time, what it counted), or null.
    void *render_state = nullptr;
};

struct nuv_label_set {
    char *const *names;
    char *const *values;
    int32_t count;
    const char *prefix = nullptr; // written before the pairs (a registry's constant labels), or null
};

// The append_mode of a pass that writes sample lines only: no description,
// no end line (a merge of several registries' passes writes those).
inline constexpr int32_t SERIALIZE_SAMPLES_ONLY = 2;

// A renderer writes the lines of one entry from the walk's description.
using serialize_fn = void (*)(nuv_stats_serialize_ctx *ctx, const family_desc *d);

struct renderer {
    serialize_fn plain[NUV_METRIC_TYPE_COUNT];   // by type code; slot 0 has no type
    serialize_fn labeled[NUV_METRIC_TYPE_COUNT];
    // A family's HELP and TYPE lines as the format writes them.
    void (*describe)(bufqueue *q, const family_desc *d);
    const char *end; // the line that ends a complete text, or null
};
const renderer &renderer_of(text_format format);
extern const renderer openmetrics_renderer; // openmetrics.cpp
extern const renderer text004_renderer;     // text004.cpp
extern const renderer remote_write_renderer; // remote_write.cpp

// The walk's dispatch of one entry to its renderer.
void serialize_metric(nuv_metric *m, nuv_stats_serialize_ctx *ctx);
// Writes the family's description when the pass describes it (see above);
// every renderer calls it before the family's first line.
void walk_describe(nuv_stats_serialize_ctx *ctx, const family_desc *d);

// A family's HELP and TYPE lines under its name followed by name_suffix
// (0.0.4 describes counters under their sample name), the help text escaped
// as `format` escapes it.
void serialize_description(bufqueue *q, const family_desc *d, const char *name_suffix, text_format format);
// The OpenMetrics renderers, whose text the 0.0.4 format shares.
void serialize_counter(nuv_stats_serialize_ctx *ctx, const family_desc *d);
void serialize_counter_l(nuv_stats_serialize_ctx *ctx, const family_desc *d);
void serialize_gauge(nuv_stats_serialize_ctx *ctx, const family_desc *d);
void serialize_gauge_l(nuv_stats_serialize_ctx *ctx, const family_desc *d);
void serialize_hist(nuv_stats_serialize_ctx *ctx, const family_desc *d);
void serialize_hist_l(nuv_stats_serialize_ctx *ctx, const family_desc *d);
// With the exemplars of `ex` (one per bucket line) when it is not null.
void serialize_hist_buckets(const char *name, double sum, const nuv_hist_buckets *b, const uint64_t *counts,
                            const nuv_label_set *labels, bufqueue *q, const char *suffix,
                            const struct exemplar_set *ex = nullptr);
void serialize_labels(const nuv_label_set *labels, bufqueue *q, char *sep);
// "HEAD NAME VALUE SUFFIX\n", the value as every sample line writes it.
void serialize_value_line(bufqueue *q, const char *head, const char *name, double v, const char *suffix);
// The text of a registry's constant labels, rendered on first use and kept
// in l (the model frees it with the labels).
const char *constant_labels_text(nuv_stats_labels *l);
void gc_metric_l(nuv_metric_l *child, uint64_t cutoff);
void serialize_registry(nuv_stats_serialize_ctx *ctx);
void serialize_registry_ts(nuv_stats_serialize_ctx *ctx);
// serialize_registry_ts with the wall-clock time given (ms since the epoch).
void serialize_registry_ts_at(nuv_stats_serialize_ctx *ctx, uint64_t real_ms);

// ---------------------------------------------------------------------------
// What a stream has described (descriptions.cpp): a log file describes a
// family the first time the family writes into it, whether the file's
// snapshots come from one registry's pass or from a merge of several. The
// names described by a snapshot count once it is committed; a snapshot that
// failed (cut off the file) gives them back.
stream_descriptions *stream_descriptions_new();
void stream_descriptions_free(stream_descriptions *s);
// True the first time for name since the stream began; records it.
bool stream_describe_first(stream_descriptions *s, const char *name);
void stream_descriptions_commit(stream_descriptions *s);
void stream_descriptions_rollback(stream_descriptions *s);
