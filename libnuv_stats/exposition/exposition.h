// The walk over a registry and the text renderers (openmetrics.cpp,
// text004.cpp). No I/O: everything goes into the caller's bufqueue.
#pragma once

#include <cstdint>

#include "model/model.h"

struct registry_cursor;
struct nuv_stats_labels;

// ---------------------------------------------------------------------------
// The walk (walk.cpp) and the renderers it calls.
// The text formats a pass can write: OpenMetrics 1.0.0 (openmetrics.cpp), or
// the older Prometheus text format 0.0.4 (text004.cpp), which names counter
// families by their sample name, has no "# EOF" and writes timestamps in ms;
// or, not text at all, the delimited protobuf exposition (protobuf.cpp).
enum text_format : int32_t { TEXT_OPENMETRICS = 0, TEXT_004 = 1, TEXT_PROTOBUF = 2 };
inline constexpr int32_t TEXT_FORMATS = 3;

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
    // from `cursor` (set by serialize_registry for the walk's length, opened
    // when the pass may suspend). Null for a pass that runs to its end at once.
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
// The HELP and TYPE lines, the help text escaped as `format` escapes it.
void serialize_description(nuv_metric *m, bufqueue *q, int32_t append_mode, text_format format);
// The description under the name followed by name_suffix.
void serialize_description_as(nuv_metric *m, bufqueue *q, int32_t append_mode, const char *name_suffix,
                              text_format format);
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

