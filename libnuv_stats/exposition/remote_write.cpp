// The remote-write request: a renderer record of the walk whose text is a
// `prometheus.WriteRequest` (remote write 1.0), before its block
// compression. The field numbers are those of the published remote-write
// protocol; written by hand through the wire sinks of pb_wire.h.
//
// A WriteRequest is a run of repeated fields (TimeSeries as field 1,
// MetricMetadata as field 3), so concatenated fields are the message: every
// series goes out whole as the driver (the walk, or a gathered
// publication's merge) hands it, and the pass may suspend between series
// like the text passes do; nothing is held across a checkpoint. Each value
// of a series is read once: a histogram's counters are copied before the
// nested messages are measured.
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
#include "model/model.h"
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

// The labels of series s into st->labels, sorted by name; of two labels
// with one name, the lower rank's alone. Returns how many.
uint32_t series_labels(remote_write_pass *st, const series_view &s)
{
    const constant_labels *constant = s.constant;
    const uint32_t most = 3 + (constant ? uint32_t(constant->count) : 0) + uint32_t(s.labels.count);
    if (most > st->labels_cap) {
        __nuv_free(st->labels);
        st->labels_cap = most * 2;
        st->labels = static_cast<remote_write_label *>(
            __nuv_malloc(0, NUV_SITE, 1, sizeof(remote_write_label) * st->labels_cap));
    }
    remote_write_label *l = st->labels;
    uint32_t n = 0;
    // A label with an empty value is no label to the store (a scrape drops
    // it too), so it leaves the host's of its name in place.
    l[n++] = {"__name__", nullptr, RANK_OWN};
    for (int32_t i = 0; i < s.labels.count; i++)
        if (s.labels.values[i][0])
            l[n++] = {s.labels.names[i], s.labels.values[i], RANK_OWN};
    if (constant)
        for (int32_t i = 0; i < constant->count; i++)
            if (constant->values[i][0])
                l[n++] = {constant->names[i], constant->values[i], RANK_CONSTANT};
    if (st->job)
        l[n++] = {"job", st->job, RANK_HOST};
    if (st->instance)
        l[n++] = {"instance", st->instance, RANK_HOST};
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

// The labels of a record's series but its name and le, encoded once into
// the scratch (a histogram's 13 or so series share them), in three runs:
// those that sort before `__name__`, those between it and le, and the rest.
struct encoded_labels {
    const tvec<char> *bytes;
    size_t name_at, le_at;
};

encoded_labels encode_labels(render_scratch *sc, const remote_write_label *l, uint32_t n)
{
    tvec<char> &out = sc->inner;
    out.clear();
    pb_vec_write w(&out);
    encoded_labels e{&out, 0, 0};
    bool le_cut = false;
    for (uint32_t i = 0; i < n; i++) {
        if (!le_cut && std::strcmp("le", l[i].name) < 0) {
            e.le_at = out.size();
            le_cut = true;
        }
        if (!l[i].value) {
            e.name_at = out.size();
            continue;
        }
        w.message(series::labels, [&](auto &o) {
            o.str(label::name, l[i].name);
            o.str(label::value, l[i].value);
        });
    }
    if (!le_cut)
        e.le_at = out.size();
    return e;
}

// The series' labels: the encoded runs, its name `metric` + `suffix`, and
// le in its place when not null.
template <typename S> void emit_series_labels(S &s, const encoded_labels &e, const char *metric, const char *suffix,
                                              const char *le)
{
    const char *b = e.bytes->data();
    // Runs may be empty (and the scratch without storage): no call for those.
    auto run = [&s](const char *p, size_t k) {
        if (k)
            s.bytes(p, k);
    };
    run(b, e.name_at);
    s.message(series::labels, [&](auto &o) {
        o.str(label::name, "__name__");
        o.name(label::value, metric, suffix);
    });
    run(b + e.name_at, e.le_at - e.name_at);
    if (le)
        s.message(series::labels, [&](auto &o) {
            o.str(label::name, "le");
            o.str(label::value, le);
        });
    run(b + e.le_at, e.bytes->size() - e.le_at);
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
void write_series(pb_write &w, const encoded_labels &l, const char *metric, const char *suffix, const char *le,
                  Body body)
{
    w.message(write_request::timeseries, [&](auto &o) {
        emit_series_labels(o, l, metric, suffix, le);
        body(o);
    });
}

// A counter's or gauge's series: one sample, and a counter's exemplar.
void write_value_series(pb_write &w, remote_write_pass *st, const family_desc &d, const series_view &s,
                        const encoded_labels &l)
{
    const bool counter = d.type == NUV_METRIC_COUNTER;
    const exemplar_slot *e = counter && s.nex && s.ex[0].text ? &s.ex[0] : nullptr;
    const double v = s.value;
    write_series(w, l, d.name, counter ? "_total" : "", nullptr, [&](auto &o) {
        emit_sample(o, v, st->timestamp_ms);
        if (e)
            emit_exemplar(o, *e);
    });
    st->samples++;
    st->exemplars += e ? 1 : 0;
}

// The _bucket, _sum and _count series of a classic histogram, from its
// counters copied once into the scratch; le texts from the scratch's
// table when the family's begin made one.
void write_classic_series(pb_write &w, remote_write_pass *st, render_scratch *sc, const family_desc &d,
                          const series_view &s, const encoded_labels &l)
{
    const nuv_hist_buckets &b = d.bounds;
    sc->words.resize(size_t(b.count) + 1);
    for (int32_t i = 0; i <= b.count; i++)
        sc->words[size_t(i)] = count_load(&s.counts[i]);
    const uint64_t *counts = sc->words.data();
    // A layout that ends with +Inf has the bucket every histogram ends
    // with; the +Inf series shows the exemplar of slot `shown`, as the texts do.
    const int32_t shown = finite_bounds(b);
    const bool tabled = sc->le_count == b.count && b.count > 0;
    le_walker walker(tabled ? nullptr : &b);
    le_text own;
    uint64_t total = 0;
    for (int32_t i = 0; i <= b.count; i++) {
        total += counts[i];
        const char *le;
        if (i == b.count) {
            le = "+Inf";
        } else if (i < shown) {
            if (!tabled)
                walker.next(i, &own);
            le = tabled ? sc->le[i] : own.s;
        } else {
            continue;
        }
        const uint32_t slot = uint32_t(i < shown ? i : shown);
        const exemplar_slot *e = slot < s.nex && s.ex[slot].text ? &s.ex[slot] : nullptr;
        const double v = double(total);
        write_series(w, l, d.name, "_bucket", le, [&](auto &o) {
            emit_sample(o, v, st->timestamp_ms);
            if (e)
                emit_exemplar(o, *e);
        });
        st->samples++;
        st->exemplars += e ? 1 : 0;
    }
    const double sum = s.value, count = double(total);
    write_series(w, l, d.name, "_sum", nullptr, [&](auto &o) { emit_sample(o, sum, st->timestamp_ms); });
    write_series(w, l, d.name, "_count", nullptr,
                 [&](auto &o) { emit_sample(o, count, st->timestamp_ms); });
    st->samples += 2;
}

// The exemplars a native series sends (see remote_write_pass), handed to
// fn oldest first, each strictly newer than the one before.
template <typename Fn> void native_exemplars(const exemplar_slot *ex, uint32_t nex, int64_t after_ms, Fn fn)
{
    if (after_ms < 0) {
        const exemplar_slot *newest = nullptr;
        for (uint32_t i = 0; i < nex; i++)
            if (ex[i].text && (!newest || exemplar_ms(ex[i]) > exemplar_ms(*newest)))
                newest = &ex[i];
        if (newest)
            fn(*newest);
        return;
    }
    // A few slots: the next one in time is looked for anew each round.
    for (int64_t last = after_ms;;) {
        const exemplar_slot *next = nullptr;
        for (uint32_t i = 0; i < nex; i++) {
            const exemplar_slot &e = ex[i];
            if (e.text && exemplar_ms(e) > last && (!next || exemplar_ms(e) < exemplar_ms(*next)))
                next = &e;
        }
        if (!next)
            return;
        fn(*next);
        last = exemplar_ms(*next);
    }
}

// A native histogram's series: one Histogram message from its buckets
// copied once; then, if it sends any, its exemplars in a series of the same
// labels: the store takes a series' exemplars before its histograms and
// refuses an exemplar of a series it does not hold yet.
void write_native_series(pb_write &w, remote_write_pass *st, render_scratch *sc, const family_desc &d,
                         const series_view &s, const encoded_labels &l)
{
    const native_view &v = *s.native;
    tvec<native_pair> &pairs = sc->pairs;
    const native_copied copied = native_copy_buckets(pairs, v);
    const uint32_t nneg = copied.nneg;
    const uint64_t count = copied.count;
    const double sum = s.value;
    write_series(w, l, d.name, "", nullptr, [&](auto &o) {
        o.message(series::histograms, [&](auto &h) {
            h.varint(hist::count_int, count);
            h.dbl(hist::sum, sum);
            h.sint(hist::schema, v.schema);
            h.dbl(hist::zero_threshold, v.zero_threshold);
            h.varint(hist::zero_count_int, v.zero_count);
            emit_native_side(h, pairs.data(), nneg, hist::negative_spans, hist::negative_deltas);
            emit_native_side(h, pairs.data() + nneg, uint32_t(pairs.size()) - nneg, hist::positive_spans,
                             hist::positive_deltas);
            h.varint(hist::timestamp, uint64_t(st->timestamp_ms));
        });
    });
    st->histograms++;
    uint64_t sent = 0;
    native_exemplars(s.ex, s.nex, st->exemplars_after_ms, [&](const exemplar_slot &) { sent++; });
    if (!sent)
        return;
    write_series(w, l, d.name, "", nullptr, [&](auto &o) {
        native_exemplars(s.ex, s.nex, st->exemplars_after_ms, [&](const exemplar_slot &e) { emit_exemplar(o, e); });
    });
    st->exemplars += sent;
}

// ---------------------------------------------------------------------------
// The renderer (see exposition.h).

// The family's MetricMetadata (type, name, help) when the pass describes
// it; the le texts of its layout, once.
void rw_begin(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    if (walk_describes(ctx, d)) {
        const uint64_t type = d->type == NUV_METRIC_COUNTER ? METADATA_COUNTER
                              : d->type == NUV_METRIC_GAUGE ? METADATA_GAUGE
                                                            : METADATA_HISTOGRAM;
        pb_write w(ctx->queue);
        w.message(write_request::metadata, [&](auto &o) {
            o.varint(metadata::type, type);
            o.str(metadata::family_name, d->name);
            o.str(metadata::help, d->help);
        });
    }
    text_begin(ctx, d);
}

void rw_series(nuv_stats_serialize_ctx *ctx, const family_desc *d, const series_view *s)
{
    remote_write_pass *st = state_of(ctx);
    // series_labels may grow st->labels: it runs before they are read.
    const uint32_t n = series_labels(st, *s);
    const encoded_labels l = encode_labels(ctx->scratch, st->labels, n);
    pb_write w(ctx->queue);
    if (d->type != NUV_METRIC_HISTOGRAM)
        write_value_series(w, st, *d, *s, l);
    else if (s->native)
        write_native_series(w, st, ctx->scratch, *d, *s, l);
    else
        write_classic_series(w, st, ctx->scratch, *d, *s, l);
}

void rw_end(nuv_stats_serialize_ctx *) {}

// A gathered registry's pass on another loop: the publication's host
// labels, time and exemplar window, a label scratch and counts of its own.
void *rw_fork(const void *state)
{
    auto *s = make<remote_write_pass>(*static_cast<const remote_write_pass *>(state));
    s->samples = s->histograms = s->exemplars = 0;
    s->labels = nullptr;
    s->labels_cap = 0;
    return s;
}

void rw_join(void *into, void *forked)
{
    auto *f = static_cast<remote_write_pass *>(forked);
    if (auto *s = static_cast<remote_write_pass *>(into)) {
        s->samples += f->samples;
        s->histograms += f->histograms;
        s->exemplars += f->exemplars;
    }
    remote_write_pass_fini(f);
    unmake(f);
}

} // namespace

constinit const renderer remote_write_renderer = {
    rw_begin, rw_series, rw_end, nullptr, rw_fork, rw_join,
};

void remote_write_pass_fini(remote_write_pass *s)
{
    __nuv_free(s->labels);
    s->labels = nullptr;
    s->labels_cap = 0;
}
