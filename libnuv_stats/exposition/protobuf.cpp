// The delimited protobuf exposition: a third renderer over the registry
// pass. Each family is a MetricFamily message preceded by its length as a
// varint, written through the wire sinks of pb_wire.h; the field numbers are
// those of the published client data model. A family's children are walked
// twice (measured, then written) with nothing in between that could change
// them: the pass does not suspend inside a family.
#define NUV_BUG_FILE "prometheus"

#include <cmath>
#include <cstring>

#include "exposition/pb_wire.h"
#include "exposition/protobuf.h"
#include "exposition/walk.h"
#include "model/exemplars.h"
#include "model/labels.h"
#include "model/native_hist.h"

namespace {

using namespace pb;

// Field numbers.
namespace mf { constexpr uint32_t name = 1, help = 2, type = 3, metric = 4; }
namespace metric { constexpr uint32_t label = 1, gauge = 2, counter = 3, histogram = 7; }
namespace label { constexpr uint32_t name = 1, value = 2; }
namespace value { constexpr uint32_t value = 1; } // Gauge and Counter
namespace counter { constexpr uint32_t exemplar = 2; }
namespace exemplar { constexpr uint32_t label = 1, value = 2, timestamp = 3; }
namespace timestamp { constexpr uint32_t seconds = 1, nanos = 2; }
namespace hist {
constexpr uint32_t sample_count = 1, sample_sum = 2, bucket = 3, schema = 5, zero_threshold = 6, zero_count = 7,
                   negative_span = 9, negative_delta = 10, positive_span = 12, positive_delta = 13;
}
namespace bucket { constexpr uint32_t cumulative_count = 1, upper_bound = 2, exemplar = 3; }
constexpr uint64_t TYPE_COUNTER = 0, TYPE_GAUGE = 1, TYPE_HISTOGRAM = 4;

// The labels of one sample: the registry's constant labels, then the
// family's names with the child's values.
struct labels_ref {
    const nuv_stats_labels *constant;
    char *const *names;
    char *const *values;
    int32_t count;
};

template <typename S> void emit_labels(S &s, const labels_ref &l)
{
    auto pair = [&s](const char *n, const char *v) {
        s.message(metric::label, [&](auto &o) {
            o.str(label::name, n);
            o.str(label::value, v);
        });
    };
    if (l.constant)
        for (int32_t i = 0; i < l.constant->count; i++)
            pair(l.constant->names[i], l.constant->values[i]);
    for (int32_t i = 0; i < l.count; i++)
        pair(l.names[i], l.values[i]);
}

// An Exemplar message as field `field`, when the slot holds one.
template <typename S> void emit_exemplar(S &s, uint32_t field, const exemplar_slot &e)
{
    if (!e.text)
        return;
    s.message(field, [&](auto &o) {
        exemplar_pairs(e, [&](const char *name, const char *v) {
            o.message(exemplar::label, [&](auto &l) {
                l.str(label::name, name);
                l.str(label::value, v);
            });
        });
        o.dbl(exemplar::value, e.value);
        // The time lies in a Timestamp's range (the exemplar's checks), so
        // its seconds convert; nanoseconds that round up to a whole second
        // carry into the seconds.
        double secs = std::floor(e.timestamp);
        int64_t nanos = std::llround((e.timestamp - secs) * 1e9);
        if (nanos >= 1000000000) {
            secs += 1;
            nanos -= 1000000000;
        }
        o.message(exemplar::timestamp, [&](auto &t) {
            t.varint(timestamp::seconds, uint64_t(int64_t(secs)));
            t.varint(timestamp::nanos, uint64_t(nanos));
        });
    });
}

// The classic buckets: cumulative counts under every finite bound, each
// with its exemplar. The +Inf bucket is sample_count, which a reader adds
// itself; it is written only to carry an exemplar (a value above every
// finite bound, or any value of a native histogram without classic bounds),
// as the readers keep exemplars of written buckets only. counts: null when
// there are no classic bounds (b.count 0); count: the histogram's.
template <typename S>
void emit_classic(S &s, const nuv_hist_buckets &b, const uint64_t *counts, uint64_t count, const exemplar_set *ex)
{
    const int32_t finite = finite_bounds(b);
    uint64_t total = 0;
    for (int32_t i = 0; i < finite; i++) {
        total += counts[i];
        s.message(hist::bucket, [&](auto &o) {
            o.varint(bucket::cumulative_count, total);
            o.dbl(bucket::upper_bound, b.bounds[i]);
            if (ex)
                emit_exemplar(o, bucket::exemplar, ex->slots[i]);
        });
    }
    if (!ex || !ex->slots[finite].text)
        return;
    s.message(hist::bucket, [&](auto &o) {
        o.varint(bucket::cumulative_count, count);
        o.dbl(bucket::upper_bound, HUGE_VAL);
        emit_exemplar(o, bucket::exemplar, ex->slots[finite]);
    });
}

template <typename S> void emit_native(S &s, const native_parts &p, const exemplar_set *ex)
{
    const native_state *st = p.st;
    const uint64_t count = native_count(st);
    s.varint(hist::sample_count, count);
    s.dbl(hist::sample_sum, p.rec->value);
    emit_classic(s, p.cfg->classic, p.classic_counts, count, ex);
    s.sint(hist::schema, st->hot.schema);
    // A reader takes a histogram with neither a threshold nor a populated
    // bucket for a classic one: an empty histogram keeps a tiny one.
    const double zt = st->hot.zero_threshold > 0 ? st->hot.zero_threshold : NATIVE_DEFAULT_ZERO_THRESHOLD;
    s.dbl(hist::zero_threshold, zt);
    s.varint(hist::zero_count, st->zero_count);
    const int32_t inf_index = native_inf_index(st->hot.schema);
    emit_native_side(s, {st->neg_counts, st->neg_offset, st->neg_length, st->neg_inf, inf_index}, hist::negative_span,
                     hist::negative_delta);
    emit_native_side(s, {st->hot.counts, st->hot.offset, st->hot.length, st->pos_inf, inf_index},
                     hist::positive_span, hist::positive_delta);
}

// One Metric message of record t (a plain metric or a child).
template <typename S> void emit_metric(S &s, nuv_metric *family, nuv_metric *t, const labels_ref &l)
{
    const exemplar_set *ex = exemplars_of(t);
    s.message(mf::metric, [&](auto &o) {
        emit_labels(o, l);
        switch (metric_type(family)) {
        case NUV_METRIC_COUNTER:
            o.message(metric::counter, [&](auto &c) {
                c.dbl(value::value, t->value);
                if (ex)
                    emit_exemplar(c, counter::exemplar, ex->slots[0]);
            });
            return;
        case NUV_METRIC_GAUGE:
            o.message(metric::gauge, [&](auto &g) { g.dbl(value::value, t->value); });
            return;
        case NUV_METRIC_HISTOGRAM:
            o.message(metric::histogram, [&](auto &h) {
                if (is_native(family)) {
                    emit_native(h, native_parts_of(t), ex);
                    return;
                }
                if (t->flags & NUV_METRIC_CHILD) {
                    nuv_metric_l *c = as_child(t);
                    const nuv_hist_buckets &b = c->family->buckets;
                    uint64_t total = 0;
                    for (int32_t i = 0; i <= b.count; i++)
                        total += c->counts[i];
                    h.varint(hist::sample_count, total);
                    h.dbl(hist::sample_sum, t->value);
                    emit_classic(h, b, c->counts, total, ex);
                } else {
                    nuv_metric_hist *ph = as_hist(t);
                    uint64_t total = 0;
                    for (uint32_t i = 0; i <= ph->nbounds; i++)
                        total += ph->counts[i];
                    h.varint(hist::sample_count, total);
                    h.dbl(hist::sample_sum, t->value);
                    emit_classic(h, hist_layout(ph), ph->counts, total, ex);
                }
            });
            return;
        }
        NUV_ASSERT(!"type code");
    });
}

// The family's name as the readers take it: a counter's samples are
// NAME_total, and so is its family.
template <typename S> void emit_family_head(S &s, nuv_metric *m)
{
    const uint32_t type = metric_type(m);
    s.name(mf::name, metric_name(m), type == NUV_METRIC_COUNTER ? "_total" : "");
    s.str(mf::help, metric_help(m));
    s.varint(mf::type, type == NUV_METRIC_COUNTER ? TYPE_COUNTER : type == NUV_METRIC_GAUGE ? TYPE_GAUGE
                                                                                           : TYPE_HISTOGRAM);
}

template <typename Fn> void each_child(nuv_metric_family *f, Fn fn)
{
    for (int b = 0; b < NUV_FAMILY_BUCKETS; b++)
        for (hchain_link *l = f->children[b]; l;) {
            hchain_link *next = l->next; // fn may free the child
            fn(link_owner<nuv_metric_l>(l));
            l = next;
        }
}

} // namespace

void protobuf_metric(nuv_metric *m, nuv_stats_serialize_ctx *ctx)
{
    const nuv_stats_labels *constant = ctx->registry ? ctx->registry->labels : nullptr;
    pb_write w(ctx->queue);
    if (!(m->flags & NUV_METRIC_LABELED)) {
        const labels_ref l = {constant, nullptr, nullptr, 0};
        auto body = [&](auto &s) {
            emit_family_head(s, m);
            emit_metric(s, m, m, l);
        };
        pb_size size;
        body(size);
        w.raw_varint(size.n);
        body(w);
        return;
    }
    nuv_metric_family *f = as_family(m);
    if (f->child_count == 0)
        return;
    pb_size size;
    emit_family_head(size, m);
    // A capped family's overflow child has its own label set.
    auto labels_of = [&](const nuv_metric_l *c) {
        const nuv_label_set l = child_label_set(f, c, nullptr);
        return labels_ref{constant, l.names, l.values, l.count};
    };
    // Children created since the pass began are left to the next one, as
    // the walk leaves them (model/cursor.h).
    const registry_cursor *cur = ctx->cursor;
    each_child(f, [&](nuv_metric_l *c) {
        if (registry_cursor_admits(cur, c))
            emit_metric(size, m, reinterpret_cast<nuv_metric *>(c), labels_of(c));
    });
    w.raw_varint(size.n);
    emit_family_head(w, m);
    uint32_t written = 0;
    each_child(f, [&](nuv_metric_l *c) {
        if (!registry_cursor_admits(cur, c))
            return;
        emit_metric(w, m, reinterpret_cast<nuv_metric *>(c), labels_of(c));
        written++;
        gc_metric_l(c, ctx->cutoff);
    });
    ctx->lines += written;
}
