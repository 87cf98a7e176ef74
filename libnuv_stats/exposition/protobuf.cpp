// The delimited protobuf exposition: a renderer record of the walk
// (exposition.h) like the text formats. Each MetricFamily message is
// preceded by its length as a varint, written through the wire sinks of
// pb_wire.h; the field numbers are those of the published client data
// model.
//
// A message's length comes before its body. A family is one MetricFamily
// message (the push gateway keeps only the last of several messages of one
// name), and the walk may suspend between its series, so its length cannot
// be measured first: the family's head reserves a fixed-width varint that its
// end fills in (protobuf_begin). Each Metric message inside is measured
// before it is written, from values read once: a histogram's counters are
// copied first, a counter's and a gauge's value is the one the driver read.
// Nothing is allocated per sample once the scratch has grown to the largest
// series.
#define NUV_BUG_FILE "prometheus"

#include <cmath>
#include <cstring>

#include "exposition/pb_wire.h"
#include "exposition/protobuf.h"
#include "exposition/walk.h"
#include "model/thread_registry.h"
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

// The labels of one series: the registry's constant labels, then the
// series' own pairs.
template <typename S> void emit_labels(S &s, const series_view &v)
{
    auto pair = [&s](const char *n, const char *val) {
        s.message(metric::label, [&](auto &o) {
            o.str(label::name, n);
            o.str(label::value, val);
        });
    };
    if (v.constant)
        for (int32_t i = 0; i < v.constant->count; i++)
            pair(v.constant->names[i], v.constant->values[i]);
    for (int32_t i = 0; i < v.labels.count; i++)
        pair(v.labels.names[i], v.labels.values[i]);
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

// The classic buckets from counters read once (counts[0..b.count], null
// when there are no classic bounds): cumulative counts under every finite
// bound, each with its exemplar. The +Inf bucket is sample_count, which a
// reader adds itself; it is written only to carry an exemplar (a value above
// every finite bound, or any value of a native histogram without classic
// bounds), as the readers keep exemplars of written buckets only. count:
// the histogram's.
template <typename S>
void emit_classic(S &s, const nuv_hist_buckets &b, const uint64_t *counts, uint64_t count, const exemplar_slot *ex,
                  uint32_t nex)
{
    const int32_t finite = finite_bounds(b);
    uint64_t total = 0;
    for (int32_t i = 0; i < finite; i++) {
        total += counts[i];
        s.message(hist::bucket, [&](auto &o) {
            o.varint(bucket::cumulative_count, total);
            o.dbl(bucket::upper_bound, b.bounds[i]);
            if (ex && uint32_t(i) < nex)
                emit_exemplar(o, bucket::exemplar, ex[i]);
        });
    }
    if (!ex || uint32_t(finite) >= nex || !ex[finite].text)
        return;
    s.message(hist::bucket, [&](auto &o) {
        o.varint(bucket::cumulative_count, count);
        o.dbl(bucket::upper_bound, HUGE_VAL);
        emit_exemplar(o, bucket::exemplar, ex[finite]);
    });
}

// The Histogram message body of series s into sc->inner.
void encode_histogram(render_scratch *sc, const family_desc *d, const series_view &s)
{
    tvec<char> &h = sc->inner;
    h.clear();
    pb_vec_write w(&h);
    const int32_t n = d->bounds.count;
    const uint64_t *classic = nullptr;
    if (s.counts) {
        sc->words.resize(size_t(n) + 1);
        for (int32_t i = 0; i <= n; i++)
            sc->words[size_t(i)] = count_load(&s.counts[i]);
        classic = sc->words.data();
    }
    if (!s.native) {
        uint64_t total = 0;
        for (int32_t i = 0; i <= n; i++)
            total += classic[i];
        w.varint(hist::sample_count, total);
        w.dbl(hist::sample_sum, s.value);
        emit_classic(w, d->bounds, classic, total, s.ex, s.nex);
        return;
    }
    const native_view &v = *s.native;
    tvec<native_pair> &pairs = sc->pairs;
    const native_copied copied = native_copy_buckets(pairs, v);
    const uint32_t nneg = copied.nneg;
    const uint64_t count = copied.count;
    w.varint(hist::sample_count, count);
    w.dbl(hist::sample_sum, s.value);
    emit_classic(w, d->bounds, classic, count, s.ex, s.nex);
    w.sint(hist::schema, v.schema);
    // A reader takes a histogram with neither a threshold nor a populated
    // bucket for a classic one: an empty histogram keeps a tiny one.
    w.dbl(hist::zero_threshold, v.zero_threshold > 0 ? v.zero_threshold : NATIVE_DEFAULT_ZERO_THRESHOLD);
    w.varint(hist::zero_count, v.zero_count);
    emit_native_side(w, pairs.data(), nneg, hist::negative_span, hist::negative_delta);
    emit_native_side(w, pairs.data() + nneg, uint32_t(pairs.size()) - nneg, hist::positive_span,
                     hist::positive_delta);
}

// One Metric message of series s into sc->run.
void emit_metric(render_scratch *sc, const family_desc *d, const series_view &s)
{
    sc->run.clear();
    pb_vec_write run(&sc->run);
    if (d->type == NUV_METRIC_HISTOGRAM) {
        encode_histogram(sc, d, s);
        const tvec<char> &h = sc->inner;
        pb_size labels;
        emit_labels(labels, s);
        run.tag(mf::metric, WT_LEN);
        run.raw_varint(labels.n + varint_size(uint64_t(metric::histogram) << 3 | WT_LEN) + varint_size(h.size()) +
                       h.size());
        emit_labels(run, s);
        run.tag(metric::histogram, WT_LEN);
        run.raw_varint(h.size());
        run.bytes(h.data(), h.size());
        return;
    }
    const double value = s.value;
    const exemplar_slot *ex = d->type == NUV_METRIC_COUNTER && s.nex ? &s.ex[0] : nullptr;
    run.message(mf::metric, [&](auto &o) {
        emit_labels(o, s);
        if (d->type == NUV_METRIC_COUNTER) {
            o.message(metric::counter, [&](auto &c) {
                c.dbl(value::value, value);
                if (ex)
                    emit_exemplar(c, counter::exemplar, *ex);
            });
        } else {
            o.message(metric::gauge, [&](auto &g) { g.dbl(value::value, value); });
        }
    });
}

// The family's length: a varint of this many bytes, whatever the length
// (continuation bits on the leading ones), written once the family ended.
// Readers take a varint longer than it needs to be (the wire format defines
// the value, not the width); 5 bytes hold any length of a body.
constexpr uint32_t family_length_bytes = 5;

void put_family_length(char *at, uint64_t n)
{
    for (uint32_t i = 0; i < family_length_bytes; i++, n >>= 7)
        at[i] = char(uint8_t(n & 0x7f) | (i + 1 < family_length_bytes ? 0x80 : 0));
}

// A family's message head: its length (filled in by protobuf_end), then
// its name as the readers take it (a counter's samples are NAME_total, and
// so is its family), help and type. A pass that writes no descriptions (a
// gathered registry's) writes the Metric messages alone: the merge puts
// them behind the family's one head.
void protobuf_begin(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    render_scratch *sc = ctx->scratch;
    sc->length_at = nullptr;
    if (ctx->append_mode == SERIALIZE_SAMPLES_ONLY)
        return;
    sc->length_at = __bufqueue_reserve(NUV_SITE, ctx->queue, family_length_bytes);
    sc->family_from = ctx->queue->bytes;
    pb_write w(ctx->queue);
    const uint32_t type = d->type;
    w.name(mf::name, d->name, type == NUV_METRIC_COUNTER ? "_total" : "");
    w.str(mf::help, d->help);
    w.varint(mf::type, type == NUV_METRIC_COUNTER ? TYPE_COUNTER : type == NUV_METRIC_GAUGE ? TYPE_GAUGE
                                                                                           : TYPE_HISTOGRAM);
}

void protobuf_series(nuv_stats_serialize_ctx *ctx, const family_desc *d, const series_view *s)
{
    render_scratch *sc = ctx->scratch;
    emit_metric(sc, d, *s);
    __bufqueue_write(NUV_SITE, ctx->queue, sc->run.data(), sc->run.size());
}

void protobuf_end(nuv_stats_serialize_ctx *ctx)
{
    render_scratch *sc = ctx->scratch;
    if (sc->length_at)
        put_family_length(sc->length_at, ctx->queue->bytes - sc->family_from);
    sc->length_at = nullptr;
}

} // namespace

constinit const renderer protobuf_renderer = {
    protobuf_begin,
    protobuf_series,
    protobuf_end,
    nullptr, // a stream of messages has no end mark
};
