// The remote-write request: a renderer record of the walk whose text is a
// `prometheus.WriteRequest` (remote write 1.0), before its block
// compression. The field numbers are those of the published remote-write
// protocol; written by hand through the wire sinks of pb_wire.h.
//
// A WriteRequest is a run of repeated fields (TimeSeries as field 1,
// MetricMetadata as field 3), so concatenated fields are the message: every
// series goes out whole as the walk reaches it, and the pass may suspend at
// the walk's checkpoints between series like the text passes do. Nothing
// here holds anything of the registry across one.
//
// A series is what the store indexes: its labels sorted by name (the
// store's own order; `__name__` sorts before every lower-case name) with
// the host's job and instance (a label of the series' own of one of those
// names wins), the registry's constant labels and the child's own. Counters
// and gauges are one sample each, a classic histogram the _bucket (with le
// as the texts spell it), _sum and _count series of the texts, a native
// histogram one Histogram message (its classic bounds are for text
// readers, as a protobuf scrape by Prometheus keeps only the native form)
// followed by a series of the same labels with its exemplars, if it sends any.
#define NUV_BUG_FILE "prometheus"

#include <cmath>
#include <cstring>

#include "exposition/le_text.h"
#include "exposition/pb_wire.h"
#include "exposition/remote_write.h"
#include "exposition/walk.h"
#include "model/exemplars.h"
#include "model/labels.h"
#include "model/native_hist.h"
#include "model/thread_registry.h"

// One label of a series; a null value is the series' name (`__name__`,
// written as the family's name and the series' suffix).
struct remote_write_label {
    const char *name;
    const char *value;
    uint8_t rank; // which of two labels of one name is kept: the lower
};

namespace {

using namespace pb;

// Field numbers.
namespace write_request { constexpr uint32_t timeseries = 1, metadata = 3; }
namespace series { constexpr uint32_t labels = 1, samples = 2, exemplars = 3, histograms = 4; }
namespace label { constexpr uint32_t name = 1, value = 2; }
namespace sample { constexpr uint32_t value = 1, timestamp = 2; }
namespace exemplar { constexpr uint32_t labels = 1, value = 2, timestamp = 3; }
namespace hist {
constexpr uint32_t count_int = 1, sum = 3, schema = 4, zero_threshold = 5, zero_count_int = 6, negative_spans = 8,
                   negative_deltas = 9, positive_spans = 11, positive_deltas = 12, timestamp = 15;
}
namespace metadata { constexpr uint32_t type = 1, family_name = 2, help = 4; }
constexpr uint64_t METADATA_COUNTER = 1, METADATA_GAUGE = 2, METADATA_HISTOGRAM = 3;

constexpr uint8_t RANK_OWN = 0, RANK_CONSTANT = 1, RANK_HOST = 2;

remote_write_pass *state_of(nuv_stats_serialize_ctx *ctx)
{
    NUV_ASSERT(ctx->render_state != nullptr);
    return static_cast<remote_write_pass *>(ctx->render_state);
}

// The labels of the series of one record (own: a child's label set, or null
// for a plain metric) into s->labels, sorted by name; of two labels with
// one name, the lower rank's alone. Returns how many.
uint32_t series_labels(remote_write_pass *s, const family_desc &d, const nuv_label_set *own)
{
    const nuv_stats_labels *constant = d.constant;
    const uint32_t most =
        3 + (constant ? uint32_t(constant->count) : 0) + (own ? uint32_t(own->count) : 0);
    if (most > s->labels_cap) {
        __nuv_free(s->labels);
        s->labels_cap = most * 2;
        s->labels = static_cast<remote_write_label *>(
            __nuv_malloc(0, NUV_SITE, 1, sizeof(remote_write_label) * s->labels_cap));
    }
    remote_write_label *l = s->labels;
    uint32_t n = 0;
    l[n++] = {"__name__", nullptr, RANK_OWN};
    if (own)
        for (int32_t i = 0; i < own->count; i++)
            l[n++] = {own->names[i], own->values[i], RANK_OWN};
    if (constant)
        for (int32_t i = 0; i < constant->count; i++)
            l[n++] = {constant->names[i], constant->values[i], RANK_CONSTANT};
    if (s->job)
        l[n++] = {"job", s->job, RANK_HOST};
    if (s->instance)
        l[n++] = {"instance", s->instance, RANK_HOST};
    // A handful of labels, mostly in order already.
    for (uint32_t i = 1; i < n; i++) {
        const remote_write_label x = l[i];
        uint32_t j = i;
        for (; j > 0; j--) {
            const int c = std::strcmp(l[j - 1].name, x.name);
            if (c < 0 || (c == 0 && l[j - 1].rank <= x.rank))
                break;
            l[j] = l[j - 1];
        }
        l[j] = x;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++)
        if (kept == 0 || std::strcmp(l[kept - 1].name, l[i].name) != 0)
            l[kept++] = l[i];
    return kept;
}

template <typename S> void emit_pair(S &s, const char *name, const char *value)
{
    s.message(series::labels, [&](auto &o) {
        o.str(label::name, name);
        o.str(label::value, value);
    });
}

// The series' labels with its name `metric` + `suffix`, and le in its place
// when not null.
template <typename S>
void emit_series_labels(S &s, const remote_write_label *l, uint32_t n, const char *metric, const char *suffix,
                        const char *le)
{
    for (uint32_t i = 0; i < n; i++) {
        if (le && std::strcmp("le", l[i].name) < 0) {
            emit_pair(s, "le", le);
            le = nullptr;
        }
        if (l[i].value) {
            emit_pair(s, l[i].name, l[i].value);
            continue;
        }
        s.message(series::labels, [&](auto &o) {
            o.str(label::name, "__name__");
            o.name(label::value, metric, suffix);
        });
    }
    if (le)
        emit_pair(s, "le", le);
}

template <typename S> void emit_sample(S &s, double v, int64_t ms)
{
    s.message(series::samples, [&](auto &o) {
        o.dbl(sample::value, v);
        o.varint(sample::timestamp, uint64_t(ms));
    });
}

int64_t exemplar_ms(const exemplar_slot &e) { return std::llround(e.timestamp * 1000); }

template <typename S> void emit_exemplar(S &s, const exemplar_slot &e)
{
    s.message(series::exemplars, [&](auto &o) {
        exemplar_pairs(e, [&](const char *name, const char *v) {
            o.message(exemplar::labels, [&](auto &l) {
                l.str(label::name, name);
                l.str(label::value, v);
            });
        });
        o.dbl(exemplar::value, e.value);
        o.varint(exemplar::timestamp, uint64_t(exemplar_ms(e)));
    });
}

// One series: its labels, then what body(sink) writes of it.
template <typename Body>
void write_series(pb_write &w, const remote_write_label *l, uint32_t n, const char *metric, const char *suffix,
                  const char *le, Body body)
{
    w.message(write_request::timeseries, [&](auto &o) {
        emit_series_labels(o, l, n, metric, suffix, le);
        body(o);
    });
}

// A counter's or gauge's series: one sample, and a counter's exemplar.
void write_value_series(pb_write &w, remote_write_pass *s, const family_desc &d, const nuv_label_set *own,
                        const nuv_metric *rec)
{
    const uint32_t n = series_labels(s, d, own);
    const double v = value_load(&rec->value);
    const bool counter = d.type == NUV_METRIC_COUNTER;
    const exemplar_set *ex = counter ? exemplars_of(rec) : nullptr;
    const exemplar_slot *e = ex && ex->slots[0].text ? &ex->slots[0] : nullptr;
    write_series(w, s->labels, n, d.name, counter ? "_total" : "", nullptr, [&](auto &o) {
        emit_sample(o, v, s->timestamp_ms);
        if (e)
            emit_exemplar(o, *e);
    });
    s->samples++;
    s->exemplars += e ? 1 : 0;
}

// Layouts up to this many bounds get their le texts once per family and
// pass (on the stack), not once per series.
constexpr int32_t LE_TABLE_MAX = 64;

// The _bucket, _sum and _count series of a classic histogram (or of a
// native one's classic bounds); `table` holds the le texts or is null.
void write_classic_series(pb_write &w, remote_write_pass *s, const family_desc &d, const nuv_label_set *own,
                          const uint64_t *counts, double sum, const exemplar_set *ex, const le_text *table)
{
    const uint32_t n = series_labels(s, d, own);
    const nuv_hist_buckets &b = d.bounds;
    // A layout that ends with +Inf has the bucket every histogram ends with.
    const int32_t shown = b.count > 0 && b.bounds[b.count - 1] == HUGE_VAL ? b.count - 1 : b.count;
    le_walker walker(table ? nullptr : &b);
    le_text own_text;
    uint64_t total = 0;
    for (int32_t i = 0; i <= b.count; i++) {
        total += count_load(&counts[i]);
        const char *le;
        if (i == b.count) {
            le = "+Inf";
        } else if (i < shown) {
            if (!table)
                walker.next(i, &own_text);
            le = table ? table[i].s : own_text.s;
        } else {
            continue;
        }
        const exemplar_slot *e = ex && uint32_t(i) < ex->nslots && ex->slots[i].text ? &ex->slots[i] : nullptr;
        const double v = double(total);
        write_series(w, s->labels, n, d.name, "_bucket", le, [&](auto &o) {
            emit_sample(o, v, s->timestamp_ms);
            if (e)
                emit_exemplar(o, *e);
        });
        s->samples++;
        s->exemplars += e ? 1 : 0;
    }
    write_series(w, s->labels, n, d.name, "_sum", nullptr, [&](auto &o) { emit_sample(o, sum, s->timestamp_ms); });
    const double count = double(total);
    write_series(w, s->labels, n, d.name, "_count", nullptr,
                 [&](auto &o) { emit_sample(o, count, s->timestamp_ms); });
    s->samples += 2;
}

// The exemplars a native series sends (see remote_write_pass), handed to
// fn oldest first, each strictly newer than the one before.
template <typename Fn> void native_exemplars(const exemplar_set *ex, int64_t after_ms, Fn fn)
{
    if (!ex)
        return;
    if (after_ms < 0) {
        const exemplar_slot *newest = nullptr;
        for (uint32_t i = 0; i < ex->nslots; i++)
            if (ex->slots[i].text && (!newest || exemplar_ms(ex->slots[i]) > exemplar_ms(*newest)))
                newest = &ex->slots[i];
        if (newest)
            fn(*newest);
        return;
    }
    // A few slots: the next one in time is looked for anew each round.
    for (int64_t last = after_ms;;) {
        const exemplar_slot *next = nullptr;
        for (uint32_t i = 0; i < ex->nslots; i++) {
            const exemplar_slot &e = ex->slots[i];
            if (e.text && exemplar_ms(e) > last && (!next || exemplar_ms(e) < exemplar_ms(*next)))
                next = &e;
        }
        if (!next)
            return;
        fn(*next);
        last = exemplar_ms(*next);
    }
}

template <typename S> void emit_native_hist(S &s, const native_parts &p, int64_t ms)
{
    const native_state *st = p.st;
    const int32_t inf_index = native_inf_index(st->hot.schema);
    s.message(series::histograms, [&](auto &h) {
        h.varint(hist::count_int, native_count(st));
        h.dbl(hist::sum, value_load(&p.rec->value));
        h.sint(hist::schema, st->hot.schema);
        h.dbl(hist::zero_threshold, st->hot.zero_threshold);
        h.varint(hist::zero_count_int, st->zero_count);
        emit_native_side(h, {st->neg_counts, st->neg_offset, st->neg_length, st->neg_inf, inf_index},
                         hist::negative_spans, hist::negative_deltas);
        emit_native_side(h, {st->hot.counts, st->hot.offset, st->hot.length, st->pos_inf, inf_index},
                         hist::positive_spans, hist::positive_deltas);
        h.varint(hist::timestamp, uint64_t(ms));
    });
}

void write_native_series(pb_write &w, remote_write_pass *s, const family_desc &d, const nuv_label_set *own,
                         nuv_metric *rec)
{
    const uint32_t n = series_labels(s, d, own);
    const native_parts p = native_parts_of(rec);
    const exemplar_set *ex = exemplars_of(rec);
    write_series(w, s->labels, n, d.name, "", nullptr, [&](auto &o) { emit_native_hist(o, p, s->timestamp_ms); });
    s->histograms++;
    // The store takes a series' exemplars before its histograms, and refuses
    // an exemplar of a series it does not hold yet: so they follow in a
    // series of their own, once the histogram made the series.
    uint64_t sent = 0;
    native_exemplars(ex, s->exemplars_after_ms, [&](const exemplar_slot &) { sent++; });
    if (!sent)
        return;
    write_series(w, s->labels, n, d.name, "", nullptr, [&](auto &o) {
        native_exemplars(ex, s->exemplars_after_ms, [&](const exemplar_slot &e) { emit_exemplar(o, e); });
    });
    s->exemplars += sent;
}

// ---------------------------------------------------------------------------
// The renderers.

void rw_value(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    walk_describe(ctx, d);
    pb_write w(ctx->queue);
    write_value_series(w, state_of(ctx), *d, nullptr, d->m);
}

void rw_value_l(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    nuv_metric_family *f = as_family(d->m);
    if (f->child_count == 0)
        return;
    walk_describe(ctx, d);
    remote_write_pass *s = state_of(ctx);
    pb_write w(ctx->queue);
    walk_children(ctx, 1, [&](const family_desc &now, const nuv_metric_l *child) {
        const nuv_label_set own = child_label_set(f, child, nullptr);
        write_value_series(w, s, now, &own, reinterpret_cast<const nuv_metric *>(child));
    });
}

void rw_hist(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    walk_describe(ctx, d);
    remote_write_pass *s = state_of(ctx);
    pb_write w(ctx->queue);
    if (is_native(d->m))
        write_native_series(w, s, *d, nullptr, d->m);
    else
        write_classic_series(w, s, *d, nullptr, as_hist(d->m)->counts, value_load(&d->m->value),
                             exemplars_of(d->m), nullptr);
}

void rw_hist_l(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    nuv_metric_family *f = as_family(d->m);
    if (f->child_count == 0)
        return;
    walk_describe(ctx, d);
    remote_write_pass *s = state_of(ctx);
    pb_write w(ctx->queue);
    if (is_native(d->m)) {
        walk_children(ctx, 1, [&](const family_desc &now, const nuv_metric_l *child) {
            const nuv_label_set own = child_label_set(f, child, nullptr);
            write_native_series(w, s, now, &own, reinterpret_cast<nuv_metric *>(const_cast<nuv_metric_l *>(child)));
        });
        return;
    }
    // Copies of the le texts: a family's bounds never change while it
    // lives, and the walk ends the family when it is freed.
    le_text table[LE_TABLE_MAX];
    const bool tabled = d->bounds.count <= LE_TABLE_MAX;
    if (tabled) {
        le_walker walker(&d->bounds);
        for (int32_t i = 0; i < d->bounds.count; i++)
            walker.next(i, &table[i]);
    }
    walk_children(ctx, uint32_t(d->bounds.count) + 3, [&](const family_desc &now, const nuv_metric_l *child) {
        const nuv_label_set own = child_label_set(f, child, nullptr);
        auto *rec = reinterpret_cast<const nuv_metric *>(child);
        write_classic_series(w, s, now, &own, child->counts, value_load(&child->value), exemplars_of(rec),
                             tabled ? table : nullptr);
    });
}

// The family's MetricMetadata: its type, name and help.
void rw_describe(bufqueue *q, const family_desc *d)
{
    const uint64_t type = d->type == NUV_METRIC_COUNTER ? METADATA_COUNTER
                          : d->type == NUV_METRIC_GAUGE ? METADATA_GAUGE
                                                        : METADATA_HISTOGRAM;
    pb_write w(q);
    w.message(write_request::metadata, [&](auto &o) {
        o.varint(metadata::type, type);
        o.str(metadata::family_name, d->name);
        o.str(metadata::help, d->help);
    });
}

} // namespace

constinit const renderer remote_write_renderer = {
    {nullptr, rw_value, rw_value, rw_hist},
    {nullptr, rw_value_l, rw_value_l, rw_hist_l},
    rw_describe,
    nullptr,
};

void remote_write_pass_fini(remote_write_pass *s)
{
    __nuv_free(s->labels);
    s->labels = nullptr;
    s->labels_cap = 0;
}
