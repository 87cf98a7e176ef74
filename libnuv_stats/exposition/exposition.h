// The publication model: the walk over a registry (walk.cpp) and the
// renderers it and a gathered publication's merge hand families to
// (openmetrics.cpp, text004.cpp, protobuf.cpp). No I/O: everything goes into
// the caller's bufqueue.
#pragma once

#include <cstdint>

#include "model/model.h"
#include "model/native_hist.h"
#include "model/tagged.h"

struct registry_cursor;
struct nuv_stats_labels;
struct stream_descriptions;

// ---------------------------------------------------------------------------
// The publication model: families described, series handed to renderers.
//
// A publication is a sequence of families, each a description (family_desc:
// name, help, type, label names, bounds) and its series (series_view: the
// label values with the constant labels of the registry they come from, the
// value, a histogram's counters and native buckets, the exemplars). Two
// drivers produce it: the walk over one registry (walk.cpp), which hands
// each record's live values, and a gathered publication's merge
// (exporter/merge.cpp), which hands the series that the registries' passes
// brought back, merged. Both hand the series to the same renderers, so
// every format serves every host.
//
// The walk runs the registry's collectors, then describes every metric, in
// creation order, and hands its series (a plain metric's one, a family's
// children) to the pass's renderer. A pass that may suspend does so at the
// walk's checkpoints, between metrics and between children, and the host
// may then change anything: free families, collect children, set the
// registry's constant labels. The walk describes the family from the
// registry as it is before its first series and again after every
// checkpoint, and ends the family when it was freed meanwhile.
//
// The renderer contract (a `renderer` record; a new format, or any other
// consumer of a publication, is one more record):
// - begin(ctx, d): before the first series of a family in this pass; a
//   family without series is never begun (a text format then writes no
//   description for it either).
// - series(ctx, d, s): one series, d the family as described now (begin
//   may name another function to take the family's series in
//   ctx->family_series: a renderer that hands a family on to another). The
//   renderer reads the registry only through d and s, which are valid for
//   this call only: it keeps no pointer into them (a copy of what it needs
//   later, such as le texts or encoded bytes, is its own). Each value of s
//   is read once (a record's counters may be written meanwhile by their
//   thread: a renderer that needs a value twice copies it first).
// - end(ctx): after the family's last series, also when the walk ended the
//   family because it was freed at a checkpoint (so end gets no
//   description: whatever it writes it took in begin or series).
// - finish(ctx): once the last family ended, for a complete publication
//   (append_mode 0): a text's end line.
// - In a pass that writes no descriptions (SERIALIZE_SAMPLES_ONLY), what a
//   renderer writes between begin and end is the family's series alone, and
//   may follow the same renderer's begin of that family in another queue: a
//   gathered publication's merge puts the series that each registry's pass
//   rendered behind the family's one description (text lines; the Metric
//   messages of one protobuf MetricFamily).
// What a renderer keeps between these calls lives in ctx->scratch, which
// the driver owns for the pass. Whether a family is described (HELP, TYPE)
// is the driver's decision (walk_describes): a scrape describes every
// family, a stream (a log file) each the first time it writes it, a pass
// whose lines a merge puts together none.

// The formats a pass can write: OpenMetrics 1.0.0 (openmetrics.cpp), the
// older Prometheus text format 0.0.4 (text004.cpp), which names counter
// families by their sample name, has no "# EOF" and writes timestamps in ms;
// and, not text at all, the delimited protobuf exposition (protobuf.cpp),
// one MetricFamily message per family.
//
// A remote-write request (remote_write.cpp) is a format of the publication
// too, one no scrape asks for: TEXT_FORMATS counts the formats a scrape can
// be answered in, the ones the exporter keeps a shared pass for.
enum text_format : int32_t { TEXT_OPENMETRICS = 0, TEXT_004 = 1, TEXT_PROTOBUF = 2, TEXT_REMOTE_WRITE = 3 };
inline constexpr int32_t TEXT_FORMATS = 3;

// A registry's constant labels as renderers take them: the pairs, and the
// same as the text formats write them (a="x",b="y").
struct constant_labels {
    char *const *names;
    char *const *values;
    int32_t count;
    const char *text; // null when count is 0
};

// What a renderer needs to describe one family; valid until the next
// checkpoint (the walk's) or for the merge's family (the merge's).
struct family_desc {
    nuv_metric *m;    // the registry's entry; null for a merged family
    const char *name;
    const char *help;
    uint32_t type;    // NUV_METRIC_COUNTER, _GAUGE or _HISTOGRAM
    bool labeled;
    bool native;      // a native histogram (its classic bounds, if any, in `bounds`)
    nuv_hist_buckets bounds;   // a histogram's classic layout; {nullptr, 0} otherwise
    char *const *label_names;  // a family's label names; null for a plain metric
    int32_t label_count;
    constant_labels constant;  // the registry's, as the walk found them (count 0: none)
};

// The labels of one series.
struct nuv_label_set {
    char *const *names;
    char *const *values;
    int32_t count;
    const char *prefix = nullptr; // written before the pairs (a registry's constant labels), or null
};

struct native_view;
struct exemplar_slot;

// One series as a renderer takes it (see the contract above).
struct series_view {
    nuv_label_set labels;            // the series' pairs, prefix = constant->text
    const constant_labels *constant; // the same constant labels as pairs, or null
    double value;                    // a counter's or gauge's value, a histogram's sum
    const uint64_t *counts;          // a histogram's classic counters (bounds.count + 1), or null
    const native_view *native;       // a native histogram's buckets, or null
    const exemplar_slot *ex;         // nex slots: a counter's one, a histogram's one per classic
    uint32_t nex;                    // bucket and the one above them (a slot without text: none)
};

struct nuv_stats_serialize_ctx;
using serialize_checkpoint_fn = void (*)(nuv_stats_serialize_ctx *ctx);

struct renderer {
    void (*begin)(nuv_stats_serialize_ctx *ctx, const family_desc *d);
    void (*series)(nuv_stats_serialize_ctx *ctx, const family_desc *d, const series_view *s);
    void (*end)(nuv_stats_serialize_ctx *ctx);
    void (*finish)(nuv_stats_serialize_ctx *ctx); // null: nothing
    // A format whose passes carry a state (ctx->render_state): the state a
    // gathered registry's pass on another loop renders with, made from the
    // publication's on the exporter's loop (fork), and given back there
    // after the pass (join: what it counted added to `into`, then freed;
    // into null when the publication gave up on the pass, from any loop).
    // Null for a format without state.
    void *(*fork)(const void *state) = nullptr;
    void (*join)(void *into, void *forked) = nullptr;
};
// The renderer of each format; every format has one.
const renderer &renderer_of(text_format format);
extern const renderer openmetrics_renderer; // openmetrics.cpp
extern const renderer text004_renderer;     // text004.cpp
extern const renderer protobuf_renderer;    // protobuf.cpp
extern const renderer remote_write_renderer; // remote_write.cpp

// What renderers keep for a pass between their calls, owned by the pass's
// driver (a buffer that grows to the largest run it held, freed with it).
struct render_scratch {
    tvec<char> run;         // protobuf: one series' Metric message
    tvec<char> inner;       // protobuf: its nested histogram message
    tvec<uint64_t> words;   // protobuf: one series' counters, read once
    tvec<native_pair> pairs;
    char *length_at = nullptr; // protobuf: where the family's length goes, or null
    uint32_t family_from = 0;  // protobuf: the queue's bytes where the family's length begins to count
    int32_t le_count = -1;  // text: le texts of the family's layout in `le` (-1: none)
    char le[64][32];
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
    // The renderer the series go to; null: the format's (renderer_of).
    const renderer *rend = nullptr;
    render_scratch *scratch = nullptr; // set by the driver for the pass
    bool begun = false;                // the renderer began the family being written
    // What takes the series of the family being written: the renderer's
    // series, unless its begin named another (see the contract).
    void (*family_series)(nuv_stats_serialize_ctx *ctx, const family_desc *d, const series_view *s) = nullptr;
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
    // The overflow counts (model/family_cap.h) of the families the walk
    // visited, read as it came to each: registry_overflowed without another
    // walk over the registry (a thread registry's in one hold of its lock).
    uint64_t overflowed = 0;
    // The description of the entry being written (the walk's, see above).
    family_desc *desc = nullptr;
    // The driver's state for a renderer that is no format (the gather's).
    void *render_arg = nullptr;
    // What the stream has described (append_mode 1), or null.
    stream_descriptions *described = nullptr;
    // What the format's renderer keeps for the pass beyond the scratch
    // (remote write: the series' host labels, the time, what it counted),
    // given by the publisher; or null.
    void *render_state = nullptr;
};

// The append_mode of a pass that writes no description and no end line.
inline constexpr int32_t SERIALIZE_SAMPLES_ONLY = 2;

// The walk's dispatch of one entry to its renderer.
void serialize_metric(nuv_metric *m, nuv_stats_serialize_ctx *ctx);
// Whether the pass describes the family now (see above): the text
// renderers' begin asks before they write HELP and TYPE.
bool walk_describes(nuv_stats_serialize_ctx *ctx, const family_desc *d);

// A family's HELP and TYPE lines under its name followed by name_suffix
// (0.0.4 describes counters under their sample name), the help text escaped
// as `format` escapes it.
void serialize_description(bufqueue *q, const family_desc *d, const char *name_suffix, text_format format);
// The OpenMetrics series writer, which the 0.0.4 format shares (without
// exemplars), and its steps.
void text_series(nuv_stats_serialize_ctx *ctx, const family_desc *d, const series_view *s);
void text_begin(nuv_stats_serialize_ctx *ctx, const family_desc *d);
// With the exemplars ex[0..nex) (one per bucket line) when ex is not null.
void serialize_hist_buckets(const char *name, double sum, const nuv_hist_buckets *b, const uint64_t *counts,
                            const nuv_label_set *labels, bufqueue *q, const char *suffix,
                            const exemplar_slot *ex = nullptr, uint32_t nex = 0);
void serialize_labels(const nuv_label_set *labels, bufqueue *q, char *sep);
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
