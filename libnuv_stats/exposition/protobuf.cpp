// The delimited protobuf exposition: a third renderer over the registry
// pass. Each family is a MetricFamily message preceded by its length as a
// varint. Written by hand: the field numbers are those of the published
// client data model, and nothing is generated at build time.
//
// A message's length comes before its body, so every nested message is
// measured first: the same emit functions run over a sink that only counts
// bytes (pb_size) and then over the one that writes (pb_write), and a
// family's children are walked twice with nothing in between that could
// change them (the pass does not suspend inside a family). Bytes go through
// a buffer on the stack into the queue; nothing is allocated per sample.
#define NUV_BUG_FILE "prometheus"

#include <cmath>
#include <cstring>

#include "exposition/protobuf.h"
#include "exposition/walk.h"
#include "model/exemplars.h"
#include "model/labels.h"
#include "model/native_hist.h"

namespace {

// Wire types.
constexpr uint32_t WT_VARINT = 0, WT_FIXED64 = 1, WT_LEN = 2;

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
namespace span { constexpr uint32_t offset = 1, length = 2; }
constexpr uint64_t TYPE_COUNTER = 0, TYPE_GAUGE = 1, TYPE_HISTOGRAM = 4;

inline uint32_t varint_size(uint64_t v)
{
    uint32_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        n++;
    }
    return n;
}
inline uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }

// Bytes of a string as written: a byte that begins no well-formed UTF-8
// sequence becomes U+FFFD, as in the text formats (a help text is stored as
// given). Calls out(p, n) for each run.
template <typename Out> void utf8_runs(const char *s, Out out)
{
    auto p = reinterpret_cast<const uint8_t *>(s), run = p;
    while (*p) {
        if (*p < 0x80) {
            p++;
            continue;
        }
        if (int len = utf8_valid_length(p)) {
            p += len;
            continue;
        }
        out(reinterpret_cast<const char *>(run), size_t(p - run));
        out("\xef\xbf\xbd", 3);
        run = ++p;
    }
    out(reinterpret_cast<const char *>(run), size_t(p - run));
}

size_t utf8_written_size(const char *s)
{
    size_t n = 0;
    utf8_runs(s, [&](const char *, size_t k) { n += k; });
    return n;
}

// The sink that counts.
struct pb_size {
    uint64_t n = 0;
    void tag(uint32_t field, uint32_t wt) { n += varint_size(uint64_t(field) << 3 | wt); }
    void varint(uint32_t field, uint64_t v) { tag(field, WT_VARINT), n += varint_size(v); }
    void sint(uint32_t field, int64_t v) { varint(field, zigzag(v)); }
    void dbl(uint32_t field, double) { tag(field, WT_FIXED64), n += 8; }
    void str(uint32_t field, const char *s)
    {
        const size_t k = utf8_written_size(s);
        tag(field, WT_LEN), n += varint_size(k) + k;
    }
    void name(uint32_t field, const char *s, const char *suffix)
    {
        const size_t k = std::strlen(s) + std::strlen(suffix);
        tag(field, WT_LEN), n += varint_size(k) + k;
    }
    void raw_varint(uint64_t v) { n += varint_size(v); }
    template <typename Fn> void message(uint32_t field, Fn fn)
    {
        pb_size inner;
        fn(inner);
        tag(field, WT_LEN), n += varint_size(inner.n) + inner.n;
    }
};

// The sink that writes, through a buffer of its own into the queue.
class pb_write {
  public:
    explicit pb_write(bufqueue *q) : q_(q) {}
    ~pb_write() { flush(); }
    pb_write(const pb_write &) = delete;
    pb_write &operator=(const pb_write &) = delete;

    void raw_varint(uint64_t v)
    {
        room(10);
        while (v >= 0x80) {
            buf_[fill_++] = char(uint8_t(v) | 0x80);
            v >>= 7;
        }
        buf_[fill_++] = char(v);
    }
    void tag(uint32_t field, uint32_t wt) { raw_varint(uint64_t(field) << 3 | wt); }
    void varint(uint32_t field, uint64_t v) { tag(field, WT_VARINT), raw_varint(v); }
    void sint(uint32_t field, int64_t v) { varint(field, zigzag(v)); }
    void dbl(uint32_t field, double d)
    {
        tag(field, WT_FIXED64);
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        room(8);
        for (int i = 0; i < 8; i++)
            buf_[fill_++] = char(uint8_t(b >> (8 * i)));
    }
    void str(uint32_t field, const char *s)
    {
        tag(field, WT_LEN);
        raw_varint(utf8_written_size(s));
        utf8_runs(s, [this](const char *p, size_t k) { bytes(p, k); });
    }
    // A metric name (checked ASCII) with a suffix.
    void name(uint32_t field, const char *s, const char *suffix)
    {
        const size_t a = std::strlen(s), b = std::strlen(suffix);
        tag(field, WT_LEN);
        raw_varint(a + b);
        bytes(s, a);
        bytes(suffix, b);
    }
    template <typename Fn> void message(uint32_t field, Fn fn)
    {
        pb_size inner;
        fn(inner);
        tag(field, WT_LEN);
        raw_varint(inner.n);
        fn(*this);
    }
    void bytes(const char *p, size_t k)
    {
        if (k > sizeof(buf_) / 2) {
            flush();
            __bufqueue_write(NUV_SITE, q_, p, k);
            return;
        }
        room(uint32_t(k));
        std::memcpy(buf_ + fill_, p, k);
        fill_ += uint32_t(k);
    }

  private:
    void room(uint32_t k)
    {
        if (fill_ + k > sizeof(buf_))
            flush();
    }
    void flush()
    {
        if (fill_)
            __bufqueue_write(NUV_SITE, q_, buf_, fill_);
        fill_ = 0;
    }
    bufqueue *q_;
    uint32_t fill_ = 0;
    char buf_[2048];
};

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

// The populated buckets of one sign in index order: the window's, then the
// infinity's bucket after every finite one.
struct native_buckets {
    const uint64_t *counts;
    int32_t offset;
    uint32_t length;
    uint64_t inf;
    int32_t inf_index;

    template <typename Fn> void each(Fn fn) const
    {
        for (uint32_t i = 0; i < length; i++)
            if (counts[i])
                fn(offset + int32_t(i), counts[i]);
        if (inf)
            fn(inf_index, inf);
    }
};

// Spans and deltas. A gap of one or two empty buckets is written as zero
// deltas rather than a new span; a span's offset is the gap before it (the
// first one's the absolute index). Every delta lies in a span, the lengths
// add up to the number of deltas, and since counts are never negative the
// running count never is.
constexpr int32_t MAX_FILLED_GAP = 2;

template <typename SpanFn, typename DeltaFn> void native_runs(const native_buckets &b, SpanFn span_fn, DeltaFn delta)
{
    bool any = false;
    int32_t prev = 0, start_gap = 0;
    uint32_t run = 0;
    uint64_t last = 0;
    b.each([&](int32_t k, uint64_t c) {
        if (any && k - prev - 1 <= MAX_FILLED_GAP) {
            for (int32_t z = prev + 1; z < k; z++) {
                delta(-int64_t(last));
                last = 0;
                run++;
            }
        } else {
            if (any)
                span_fn(start_gap, run);
            start_gap = any ? k - prev - 1 : k;
            run = 0;
        }
        delta(int64_t(c - last));
        last = c;
        run++;
        prev = k;
        any = true;
    });
    if (any)
        span_fn(start_gap, run);
}

template <typename S> void emit_native_side(S &s, const native_buckets &b, uint32_t span_field, uint32_t delta_field)
{
    native_runs(
        b,
        [&](int32_t offset, uint32_t length) {
            s.message(span_field, [&](auto &o) {
                o.sint(span::offset, offset);
                o.varint(span::length, length);
            });
        },
        [](int64_t) {});
    pb_size packed;
    native_runs(b, [](int32_t, uint32_t) {}, [&](int64_t d) { packed.raw_varint(zigzag(d)); });
    if (!packed.n)
        return;
    s.tag(delta_field, WT_LEN);
    s.raw_varint(packed.n);
    native_runs(b, [](int32_t, uint32_t) {}, [&](int64_t d) { s.raw_varint(zigzag(d)); });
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
