// The protobuf wire format as the library's encoders write it (the
// exposition's delimited MetricFamily stream, protobuf.cpp, and the
// remote-write request, remote_write.cpp): by hand, with the field numbers
// in each encoder, and nothing generated at build time.
//
// A message's length comes before its body, so every nested message is
// measured first: the same emit functions run over a sink that only counts
// bytes (pb_size) and then over the one that writes (pb_write), with nothing
// in between that could change what they read. Bytes go through a buffer on
// the stack into the queue (pb_write) or onto a byte vector the caller owns
// (pb_vec_write); nothing is allocated per sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "model/labels.h"
#include "model/native_hist.h"
#include "model/tagged.h"
#include "nuv_io.h"

namespace pb {

// Wire types.
constexpr uint32_t WT_VARINT = 0, WT_FIXED64 = 1, WT_LEN = 2;

// A bucket span (offset, length) has the same field numbers in both
// encoders' messages.
namespace bucket_span { constexpr uint32_t offset = 1, length = 2; }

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

// Bytes of a string as written, repaired as in the text formats
// (utf8_repaired_runs; a help text is stored as given). Calls out(p, n) for
// each run.
template <typename Out> void utf8_runs(const char *s, Out out) { utf8_repaired_runs(s, out); }

inline size_t utf8_written_size(const char *s)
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
    void bytes(const char *, size_t k) { n += k; } // bytes encoded before
    template <typename Fn> void message(uint32_t field, Fn fn)
    {
        pb_size inner;
        fn(inner);
        tag(field, WT_LEN), n += varint_size(inner.n) + inner.n;
    }
};

// The fields both writing sinks encode alike, over the raw_varint and
// bytes of the sink S. A nested message's body is written through S itself,
// so emit functions overloaded on the sink still pick its own overload.
template <typename S> struct pb_fields {
    void tag(uint32_t field, uint32_t wt) { self().raw_varint(uint64_t(field) << 3 | wt); }
    void varint(uint32_t field, uint64_t v) { tag(field, WT_VARINT), self().raw_varint(v); }
    void sint(uint32_t field, int64_t v) { varint(field, zigzag(v)); }
    void str(uint32_t field, const char *s)
    {
        tag(field, WT_LEN);
        self().raw_varint(utf8_written_size(s));
        utf8_runs(s, [this](const char *p, size_t k) { self().bytes(p, k); });
    }
    // A metric name (checked ASCII) with a suffix.
    void name(uint32_t field, const char *s, const char *suffix)
    {
        const size_t a = std::strlen(s), b = std::strlen(suffix);
        tag(field, WT_LEN);
        self().raw_varint(a + b);
        self().bytes(s, a);
        self().bytes(suffix, b);
    }
    template <typename Fn> void message(uint32_t field, Fn fn)
    {
        pb_size inner;
        fn(inner);
        tag(field, WT_LEN);
        self().raw_varint(inner.n);
        fn(self());
    }

  private:
    S &self() { return static_cast<S &>(*this); }
};

// The sink that writes, through a buffer of its own into the queue.
class pb_write : public pb_fields<pb_write> {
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
    void dbl(uint32_t field, double d)
    {
        tag(field, WT_FIXED64);
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        room(8);
        for (int i = 0; i < 8; i++)
            buf_[fill_++] = char(uint8_t(b >> (8 * i)));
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

// The sink that writes, appending to a byte vector (a renderer's scratch:
// what it builds there goes out as one message later).
class pb_vec_write : public pb_fields<pb_vec_write> {
  public:
    explicit pb_vec_write(tvec<char> *v) : v_(v) {}
    pb_vec_write(const pb_vec_write &) = delete;
    pb_vec_write &operator=(const pb_vec_write &) = delete;

    void raw_varint(uint64_t v)
    {
        char b[10];
        uint32_t n = 0;
        while (v >= 0x80) {
            b[n++] = char(uint8_t(v) | 0x80);
            v >>= 7;
        }
        b[n++] = char(v);
        v_->insert(v_->end(), b, b + n);
    }
    void dbl(uint32_t field, double d)
    {
        tag(field, WT_FIXED64);
        uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        char o[8];
        for (int i = 0; i < 8; i++)
            o[i] = char(uint8_t(b >> (8 * i)));
        v_->insert(v_->end(), o, o + 8);
    }
    void bytes(const char *p, size_t k) { v_->insert(v_->end(), p, p + k); }
    // n more bytes at the end, for the caller to fill.
    char *append(size_t n)
    {
        const size_t at = v_->size();
        v_->resize(at + n);
        return v_->data() + at;
    }

  private:
    tvec<char> *v_;
};

// Writes v as a varint at p; returns the end.
inline char *put_varint(char *p, uint64_t v)
{
    while (v >= 0x80) {
        *p++ = char(uint8_t(v) | 0x80);
        v >>= 7;
    }
    *p++ = char(v);
    return p;
}

// A native histogram's populated buckets of one sign, copied in index
// order (model/native_hist.h: native_side), the infinity's bucket after
// every finite one: each count read once, before the encoders measure.
// Returns the sum of the counts.
inline uint64_t native_copy_side(tvec<native_pair> &out, const native_side &side, int32_t inf_index)
{
    out.reserve(out.size() + (side.counts ? side.length : side.npairs) + 1);
    uint64_t sum = 0;
    side.each([&](int32_t k, uint64_t c) {
        out.push_back({k, c});
        sum += c;
    });
    if (side.inf) {
        out.push_back({inf_index, side.inf});
        sum += side.inf;
    }
    return sum;
}

// A native histogram's populated buckets, copied once into pairs: the
// negative ones first (nneg of them), then the positive ones. count is the
// histogram's observation count: zero bucket, NaNs and both sides.
struct native_copied {
    uint32_t nneg;
    uint64_t count;
};
inline native_copied native_copy_buckets(tvec<native_pair> &pairs, const native_view &v)
{
    const int32_t inf_index = native_inf_index(v.schema);
    pairs.clear();
    const uint64_t neg_sum = native_copy_side(pairs, v.neg, inf_index);
    const uint32_t nneg = uint32_t(pairs.size());
    const uint64_t pos_sum = native_copy_side(pairs, v.pos, inf_index);
    return {nneg, v.zero_count + v.nan_count + neg_sum + pos_sum};
}

// Spans and deltas of n such buckets b. A gap of one or two empty buckets
// is written as zero deltas rather than a new span; a span's offset is the
// gap before it (the first one's the absolute index). Every delta lies in a
// span, the lengths add up to the number of deltas, and since counts are
// never negative the running count never is.
constexpr int32_t MAX_FILLED_GAP = 2;

template <typename SpanFn, typename DeltaFn>
void native_runs(const native_pair *b, uint32_t n, SpanFn span_fn, DeltaFn delta)
{
    int32_t prev = 0, start_gap = 0;
    uint32_t run = 0;
    uint64_t last = 0;
    for (uint32_t i = 0; i < n; i++) {
        const int32_t k = b[i].index;
        const uint64_t c = b[i].count;
        if (i > 0 && k - prev - 1 <= MAX_FILLED_GAP) {
            for (int32_t z = prev + 1; z < k; z++) {
                delta(-int64_t(last));
                last = 0;
                run++;
            }
        } else {
            if (i > 0)
                span_fn(start_gap, run);
            start_gap = i > 0 ? k - prev - 1 : k;
            run = 0;
        }
        delta(int64_t(c - last));
        last = c;
        run++;
        prev = k;
    }
    if (n > 0)
        span_fn(start_gap, run);
}

// The spans (messages of span_field) and the packed deltas (delta_field)
// of n buckets b: the spans and the deltas' length in one walk, the deltas
// in a second (straight into the bytes of a vector sink, which has them).
template <typename S> void emit_packed_deltas(S &s, const native_pair *b, uint32_t n, uint64_t)
{
    native_runs(b, n, [](int32_t, uint32_t) {}, [&](int64_t d) { s.raw_varint(zigzag(d)); });
}
inline void emit_packed_deltas(pb_vec_write &s, const native_pair *b, uint32_t n, uint64_t packed)
{
    char *p = s.append(packed);
    native_runs(b, n, [](int32_t, uint32_t) {}, [&](int64_t d) { p = put_varint(p, zigzag(d)); });
}

template <typename S>
void emit_native_side(S &s, const native_pair *b, uint32_t n, uint32_t span_field, uint32_t delta_field)
{
    if (n == 0)
        return;
    uint64_t packed = 0;
    native_runs(
        b, n,
        [&](int32_t offset, uint32_t length) {
            pb_size span;
            span.sint(bucket_span::offset, offset);
            span.varint(bucket_span::length, length);
            s.tag(span_field, WT_LEN);
            s.raw_varint(span.n);
            s.sint(bucket_span::offset, offset);
            s.varint(bucket_span::length, length);
        },
        [&](int64_t d) { packed += varint_size(zigzag(d)); });
    s.tag(delta_field, WT_LEN);
    s.raw_varint(packed);
    emit_packed_deltas(s, b, n, packed);
}

} // namespace pb
