// The delimited protobuf exposition, decoded by protoc with a .proto written
// from the published field numbers: every metric type, constant labels,
// native histograms (spans, deltas, zero bucket, infinities, gaps), and the
// encoder's rules over random histograms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exposition/exposition.h"
#include "model/native_hist.h"
#include "test_support.h"

namespace {

// Fills a registry, encodes it with pass() and checks the bytes in two ways. The fixed cases give
// them to decode() and compare the script's whole text, so field order, omitted fields and number
// formatting all count. The random case reads the bytes with Wire instead: sub() hands out nested
// messages as views, decode_hist() collects spans and deltas, and rebuild() turns these into
// bucket counts to set against reference_index(). The views borrow from the encoded string, which
// has to outlive them.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// protoc's text of every family in the stream, each after "--".
std::string decode(const std::string &bytes) { return protobuf_decode("decode.py", bytes); }

// A reader of the wire format for the rules test: varints, fixed64 and
// length-delimited fields, nothing more.
struct Wire {
    // The next unread byte and one past the last. Nothing is owned; a copy reads on independently
    // from the same place.
    const uint8_t *p, *end;
    bool more() const { return p < end; }
    uint64_t varint()
    {
        // Seven bits per byte, lowest group first, the top bit meaning that more follows: 0x96
        // 0x01 gives 0x16 + (1 << 7) = 150. Running out of bytes in mid-number records a failure
        // and returns the bits gathered so far.
        uint64_t v = 0;
        for (int shift = 0; p < end; shift += 7) {
            uint8_t b = *p++;
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        ADD_FAILURE() << "truncated varint";
        return v;
    }
    double fixed64()
    {
        // Assembled by shifts from little-endian bytes, so the result doesn't depend on the host's
        // byte order; memcpy then reinterprets the bits without breaking aliasing rules.
        uint64_t b = 0;
        for (int i = 0; i < 8; i++)
            b |= uint64_t(*p++) << (8 * i);
        double d;
        std::memcpy(&d, &b, sizeof d);
        return d;
    }
    Wire sub()
    {
        // The length has to be read first, since varint() itself moves p to the payload. The
        // parent then steps over the whole payload, so parent and view can be read in either
        // order.
        uint64_t n = varint();
        Wire w{p, p + n};
        p += n;
        return w;
    }
    void skip(uint32_t wt)
    {
        // Unknown fields are passed over by wire type alone, which lets the readers below ignore
        // fields they don't list.
        if (wt == 0)
            varint();
        else if (wt == 1)
            p += 8;
        else if (wt == 2)
            sub();
        else
            ADD_FAILURE() << "wire type " << wt;
    }
};
// Zigzag puts the sign in the lowest bit so that small negatives stay short: 0, 1, 2, 3 stand for
// 0, -1, 1, -2. For 3 that is 1 ^ -1 = -2.
inline int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

struct DecodedHist {
    uint64_t count = 0, zero_count = 0;
    // The defaults -1 here and 99 for the schema lie outside the ranges the random test asserts,
    // so a histogram encoded without either field fails there instead of passing as zero.
    double sum = 0, zt = -1;
    int64_t schema = 99;
    std::vector<std::pair<int64_t, uint64_t>> spans[2]; // negative, positive: offset, length
    std::vector<int64_t> deltas[2];
};

DecodedHist decode_hist(Wire w)
{
    DecodedHist h;
    while (w.more()) {
        // A key is the field number shifted left by three plus the wire type: 0x62 is field 12
        // with type 2, a positive span.
        uint64_t key = w.varint();
        uint32_t field = uint32_t(key >> 3), wt = uint32_t(key & 7);
        switch (field) {
        case 1: h.count = w.varint(); break;
        case 2: h.sum = w.fixed64(); break;
        case 5: h.schema = unzigzag(w.varint()); break;
        case 6: h.zt = w.fixed64(); break;
        case 7: h.zero_count = w.varint(); break;
        // Negative and positive fields share one body, and the comparison with the positive number
        // gives the array index: 0 for negative, 1 for positive. rebuild() and the want maps use
        // the same order.
        case 9:
        case 12: {
            Wire s = w.sub();
            // A span member absent from the message reads as zero, which is what protobuf means by
            // leaving out a scalar.
            std::pair<int64_t, uint64_t> span{0, 0};
            while (s.more()) {
                uint64_t k = s.varint();
                if (k >> 3 == 1)
                    span.first = unzigzag(s.varint());
                else if (k >> 3 == 2)
                    span.second = s.varint();
                else
                    s.skip(uint32_t(k & 7));
            }
            h.spans[field == 12].push_back(span);
            break;
        }
        case 10:
        case 13:
            // A repeated number may arrive packed, as one length-delimited run, or as one key per
            // value. Both forms append to the same list, so the test doesn't depend on which the
            // encoder picks.
            if (wt == 2) {
                Wire d = w.sub();
                while (d.more())
                    h.deltas[field == 13].push_back(unzigzag(d.varint()));
            } else {
                h.deltas[field == 13].push_back(unzigzag(w.varint()));
            }
            break;
        default: w.skip(wt);
        }
    }
    return h;
}

// The buckets of one sign as a reader rebuilds them, checking the rules a
// reader relies on: every delta in a span, the span lengths adding up to the
// deltas, the running count never negative.
std::map<int64_t, uint64_t> rebuild(const DecodedHist &h, int sign)
{
    std::map<int64_t, uint64_t> out;
    uint64_t total = 0;
    for (auto &sp : h.spans[sign])
        total += sp.second;
    EXPECT_EQ(total, h.deltas[sign].size());
    size_t d = 0;
    int64_t index = 0, running = 0;
    // Traced on the "nat" histogram below: spans (0, 7) and (1018, 1) with deltas 1 0 -1 1 -1 0 1
    // 0 give running counts 1 1 0 1 0 0 1 in buckets 0 to 6. The index then stands at 7, the
    // offset 1018 takes it to 1025, and the last delta 0 repeats the count 1 there.
    for (size_t i = 0; i < h.spans[sign].size(); i++) {
        index += h.spans[sign][i].first; // the first offset absolute, the others gaps
        // The second condition stops at the last delta when the span lengths promise more, a
        // mismatch already reported by the check above.
        for (uint64_t j = 0; j < h.spans[sign][i].second && d < h.deltas[sign].size(); j++, d++) {
            running += h.deltas[sign][d];
            EXPECT_GE(running, 0);
            // Buckets that merely fill a gap are dropped, because the reference map has entries
            // for occupied buckets alone and the two are compared whole.
            if (running)
                out[index] = uint64_t(running);
            index++;
        }
    }
    return out;
}

// The bucket of a by log2 in extended precision, as in the model's test.
int64_t reference_index(double a, int32_t s)
{
    // Infinity goes one bucket past the largest finite value: 1025 at schema 0, 65 at schema -4,
    // 262145 at schema 8.
    if (std::isinf(a))
        return (s >= 0 ? int64_t(1024) << s : int64_t(1024) >> -s) + 1;
    // DBL_MAX lies just under 2^1024 and so belongs to the bucket ending there. Answering it
    // directly keeps the result free of rounding in the logarithm.
    if (a == std::numeric_limits<double>::max())
        return s >= 0 ? int64_t(1024) << s : int64_t(1024) >> -s;
    // Bucket i ends at 2^(i / 2^s), that bound included, hence the ceiling: 8 at schema 0 gives 3,
    // while 3 gives ceil(1.58) = 2 and at schema 1 ceil(3.17) = 4. Scaling by a power of two loses
    // no precision. The value must be positive.
    return int64_t(std::ceil(std::log2l(static_cast<long double>(a)) * std::ldexp(1.0L, s)));
}

class ProtobufTest : public RegistryTest {
protected:
    std::string pass() { return text(TEXT_PROTOBUF); }
};

// Every field of every kind, as protoc reads it: the counter families named
// by their samples, constant labels first, a help text's stray byte
// repaired, classic buckets without +Inf, and the native histogram's zero
// bucket, negative span, gaps of one and two buckets filled with zero
// deltas, +Inf in the bucket after DBL_MAX's (1025 at schema 0, a span of
// its own), NaN in the count only, and an empty one with its threshold.
TEST_F(ProtobufTest, EveryMetricTypeDecodesFieldByField)
{
    const char *cn[] = {"region", nullptr}, *cv[] = {"eu", nullptr};
    nuv_stats_registry_set_labels(&reg_, cn, cv);
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "reqs", "Requests.", nullptr);
    nuv_stats_addv(c, nullptr, 3);
    const char *code[] = {"code", nullptr}, *v500[] = {"500", nullptr};
    // The byte 0xff can't occur in UTF-8. The text expected below has \357\277\275 in its place,
    // the octal bytes of U+FFFD.
    nuv_stats_addv(nuv_stats_new_counter_v(&reg_, "errs", "Errors \xff.", code), v500, 2);
    nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "temp", "Temperature.", nullptr), nullptr, 21.5);
    const double b12[] = {1, 2}, b10[] = {10};
    nuv_metric *lat = nuv_stats_new_hist_v(&reg_, "lat", "Latency.", b12, 2, nullptr);
    // The value 5 lies above both bounds, so it shows up in sample_count 3 and sample_sum 7 but in
    // neither bucket.
    for (double v : {0.5, 1.5, 5.0})
        nuv_stats_observev(lat, nullptr, v);
    const char *kind[] = {"kind", nullptr}, *a[] = {"a", nullptr};
    nuv_stats_observev(nuv_stats_new_hist_v(&reg_, "size", "Size.", b10, 1, kind), a, 3);
    nuv_stats_native_opts o{};
    o.max_buckets = 100;
    nuv_metric *nat = nuv_stats_new_native_hist_v(&reg_, "nat", "Native.", &o, nullptr);
    // The count of 8 is made of five positive values (buckets 0, 1, 3, 6 and 1025), -0.5 in
    // negative bucket -1, one zero and the NaN, which also turns the sum into nan. The limit of
    // 100 is far above what these need, so schema 0 stays.
    for (double v : {1.0, 2.0, 8.0, 64.0, -0.5, 0.0, INF, NaN})
        nuv_stats_observev(nat, nullptr, v);
    // The options are reused with one classic bound, so this histogram carries a classic bucket
    // beside its native ones. The value 1.0 has logarithm 0 and therefore sits in bucket 0
    // whatever the schema.
    o.schema = 3;
    o.bounds = b12;
    o.nbounds = 1;
    const char *k[] = {"k", nullptr}, *x[] = {"x", nullptr};
    nuv_stats_observev(nuv_stats_new_native_hist_v(&reg_, "natf", "Native family.", &o, k), x, 1.0);
    // Setting nbounds to 0 drops the classic buckets again. With no observation the output still
    // has the schema and threshold, but no spans or deltas.
    o.schema = 8;
    o.nbounds = 0;
    nuv_stats_new_native_hist_v(&reg_, "empty", "Empty.", &o, nullptr);
    EXPECT_EQ(decode(pass()), R"(family {
  name: "reqs_total"
  help: "Requests."
  type: COUNTER
  metric {
    label {
      name: "region"
      value: "eu"
    }
    counter {
      value: 3
    }
  }
}
family {
  name: "errs_total"
  help: "Errors \357\277\275."
  type: COUNTER
  metric {
    label {
      name: "region"
      value: "eu"
    }
    label {
      name: "code"
      value: "500"
    }
    counter {
      value: 2
    }
  }
}
family {
  name: "temp"
  help: "Temperature."
  type: GAUGE
  metric {
    label {
      name: "region"
      value: "eu"
    }
    gauge {
      value: 21.5
    }
  }
}
family {
  name: "lat"
  help: "Latency."
  type: HISTOGRAM
  metric {
    label {
      name: "region"
      value: "eu"
    }
    histogram {
      sample_count: 3
      sample_sum: 7
      bucket {
        cumulative_count: 1
        upper_bound: 1
      }
      bucket {
        cumulative_count: 2
        upper_bound: 2
      }
    }
  }
}
family {
  name: "size"
  help: "Size."
  type: HISTOGRAM
  metric {
    label {
      name: "region"
      value: "eu"
    }
    label {
      name: "kind"
      value: "a"
    }
    histogram {
      sample_count: 1
      sample_sum: 3
      bucket {
        cumulative_count: 1
        upper_bound: 10
      }
    }
  }
}
family {
  name: "nat"
  help: "Native."
  type: HISTOGRAM
  metric {
    label {
      name: "region"
      value: "eu"
    }
    histogram {
      sample_count: 8
      sample_sum: nan
      schema: 0
      zero_threshold: 2.9387358770557188e-39
      zero_count: 1
      negative_span {
        offset: -1
        length: 1
      }
      negative_delta: 1
      positive_span {
        offset: 0
        length: 7
      }
      positive_span {
        offset: 1018
        length: 1
      }
      positive_delta: 1
      positive_delta: 0
      positive_delta: -1
      positive_delta: 1
      positive_delta: -1
      positive_delta: 0
      positive_delta: 1
      positive_delta: 0
    }
  }
}
family {
  name: "natf"
  help: "Native family."
  type: HISTOGRAM
  metric {
    label {
      name: "region"
      value: "eu"
    }
    label {
      name: "k"
      value: "x"
    }
    histogram {
      sample_count: 1
      sample_sum: 1
      bucket {
        cumulative_count: 1
        upper_bound: 1
      }
      schema: 3
      zero_threshold: 2.9387358770557188e-39
      zero_count: 0
      positive_span {
        offset: 0
        length: 1
      }
      positive_delta: 1
    }
  }
}
family {
  name: "empty"
  help: "Empty."
  type: HISTOGRAM
  metric {
    label {
      name: "region"
      value: "eu"
    }
    histogram {
      sample_count: 0
      sample_sum: 0
      schema: 8
      zero_threshold: 2.9387358770557188e-39
      zero_count: 0
    }
  }
}
)");
}


// Random streams of every kind of value, limits that force widening and
// halving: each child's encoded histogram keeps the readers' rules and
// holds exactly the reference bucketing of its values at its final schema.
TEST_F(ProtobufTest, RandomNativeHistogramsKeepTheRulesAndTheReferenceBuckets)
{
    constexpr int CHILDREN = 60;
    // A fixed seed repeats the same streams on each run with the same standard library, so a
    // failing child can be looked at again.
    std::mt19937_64 rng(4223);
    const char *names[] = {"i", nullptr};
    nuv_stats_native_opts o{};
    // At schema 8 a bucket is about 0.3% wide, so a handful of scattered values already exceeds
    // the limit of 12 and the histogram has to be coarsened.
    o.schema = 8;
    o.max_buckets = 12;
    o.max_zero_threshold = 1e-3;
    nuv_metric *fam = nuv_stats_new_native_hist_v(&reg_, "r", "Random.", &o, names);
    std::vector<std::vector<double>> values(CHILDREN);
    for (int c = 0; c < CHILDREN; c++) {
        std::string label = std::to_string(c);
        const char *lv[] = {label.c_str(), nullptr};
        // Powers from 2^-60 to 2^59 put some children wholly around the 1e-3 cap on the zero
        // threshold and others far to either side of it.
        const double scale = std::ldexp(1.0, int32_t(rng() % 120) - 60);
        const int n = 1 + int(rng() % 300);
        for (int i = 0; i < n; i++) {
            double v;
            switch (rng() % 10) {
            case 0: {
                // Arbitrary bits reach the whole range of doubles, including extreme exponents,
                // subnormals, infinities and NaNs with odd payloads.
                uint64_t bits = rng();
                std::memcpy(&v, &bits, sizeof v);
                break;
            }
            case 1: {
                const double specials[] = {0, -0.0, NaN, INF, -INF, 1e308, -1e308, 5e-324, -5e-324, 1e-310};
                v = specials[rng() % 10];
                break;
            }
            default:
                // Eight draws in ten are log-normal around the child's scale, about two thirds of
                // them positive, so both signs usually fill up.
                v = scale * std::exp(std::normal_distribution<double>(0, 2)(rng)) * (rng() % 3 ? 1 : -1);
            }
            // The raw values are kept because the final schema and threshold are known only from
            // the encoded result; the reference can't be computed while observing.
            values[c].push_back(v);
            nuv_stats_observev(fam, lv, v);
        }
    }
    const std::string bytes = pass();
    Wire stream{reinterpret_cast<const uint8_t *>(bytes.data()), reinterpret_cast<const uint8_t *>(bytes.data()) + bytes.size()};
    // The stream is a length before each family, so sub() takes the first one whole. Nothing may
    // follow, as the registry holds a single family.
    Wire family = stream.sub();
    EXPECT_FALSE(stream.more());
    int seen = 0;
    while (family.more()) {
        uint64_t key = family.varint();
        // Field 4 of a family is a metric. Inside a metric, field 1 is a label pair and field 7
        // the histogram.
        if (key >> 3 != 4) {
            family.skip(uint32_t(key & 7));
            continue;
        }
        Wire metric = family.sub();
        int child = -1;
        DecodedHist h;
        while (metric.more()) {
            uint64_t k = metric.varint();
            if (k >> 3 == 1) {
                Wire pair = metric.sub();
                // Reads key and name, then key and value. This relies on the name coming first and
                // on the registry having no constant labels, as a second pair would overwrite the
                // child number.
                pair.varint(), pair.sub(); // name "i"
                pair.varint();
                Wire value = pair.sub();
                child = std::stoi(std::string(value.p, value.end));
            } else if (k >> 3 == 7) {
                h = decode_hist(metric.sub());
            } else {
                metric.skip(uint32_t(k & 7));
            }
        }
        // These have to be fatal: child is used as an index into values, and the schema as a shift
        // count in reference_index().
        ASSERT_GE(child, 0);
        seen++;
        ASSERT_GE(h.schema, -4);
        ASSERT_LE(h.schema, 8);
        ASSERT_GT(h.zt, 0);
        std::map<int64_t, uint64_t> want[2];
        uint64_t zero = 0;
        for (double v : values[child]) {
            if (std::isnan(v))
                continue;
            // The threshold itself belongs to the zero bucket. Using the decoded threshold, which
            // may have grown during the stream, also counts values that were first put in ordinary
            // buckets and later absorbed.
            if (std::fabs(v) <= h.zt)
                zero++;
            else
                want[v > 0][reference_index(std::fabs(v), int32_t(h.schema))]++;
        }
        EXPECT_EQ(h.count, values[child].size());
        EXPECT_EQ(h.zero_count, zero) << "child " << child;
        uint64_t in_buckets = h.zero_count;
        for (int sign = 0; sign < 2; sign++) {
            std::map<int64_t, uint64_t> got = rebuild(h, sign);
            EXPECT_EQ(got, want[sign]) << "child " << child << " sign " << sign << " schema " << h.schema;
            for (auto &b : got)
                in_buckets += b.second;
        }
        // Not an equality, since NaNs raise the count without entering a bucket.
        EXPECT_GE(h.count, in_buckets);
    }
    EXPECT_EQ(seen, CHILDREN);
}

// Exemplars on counters and on classic buckets (a native histogram's too),
// with their labels, value and time as seconds and nanoseconds.
TEST_F(ProtobufTest, ExemplarsOnCountersAndClassicBuckets)
{
    const char *names[] = {"trace_id", nullptr}, *abc[] = {"abc", nullptr};
    // The fraction .125 is a power of two and exact in a double of this size, so the nanoseconds
    // come out as exactly 125000000.
    nuv_stats_exemplar e = {names, abc, 1703496000.125};
    nuv_stats_addv_exemplar(nuv_stats_new_counter_v(&reg_, "c", "C.", nullptr), nullptr, 2, &e);
    const double bounds[] = {1};
    nuv_stats_native_opts o{};
    o.max_buckets = 10;
    o.bounds = bounds;
    o.nbounds = 1;
    // One observation fills both forms: the classic bucket up to 1, which carries the exemplar,
    // and native bucket -1, since log2(0.5) is -1.
    nuv_stats_observev_exemplar(nuv_stats_new_native_hist_v(&reg_, "n", "N.", &o, nullptr), nullptr, 0.5, &e);
    EXPECT_EQ(decode(pass()), R"(family {
  name: "c_total"
  help: "C."
  type: COUNTER
  metric {
    counter {
      value: 2
      exemplar {
        label {
          name: "trace_id"
          value: "abc"
        }
        value: 2
        timestamp {
          seconds: 1703496000
          nanos: 125000000
        }
      }
    }
  }
}
family {
  name: "n"
  help: "N."
  type: HISTOGRAM
  metric {
    histogram {
      sample_count: 1
      sample_sum: 0.5
      bucket {
        cumulative_count: 1
        upper_bound: 1
        exemplar {
          label {
            name: "trace_id"
            value: "abc"
          }
          value: 0.5
          timestamp {
            seconds: 1703496000
            nanos: 125000000
          }
        }
      }
      schema: 0
      zero_threshold: 2.9387358770557188e-39
      zero_count: 0
      positive_span {
        offset: -1
        length: 1
      }
      positive_delta: 1
    }
  }
}
)");
}

// The exemplar of the +Inf bucket, which has no bucket of its own in the
// stream, goes out in an explicit +Inf bucket (the readers keep exemplars of
// written buckets only): a classic histogram's value above its last bound;
// one whose bounds end in +Inf (that bound's bucket is the +Inf one, written
// once); a native histogram's without classic bounds, whose one exemplar
// has no other bucket to go in, and one with classic bounds. The +Inf
// bucket is written only when it carries an exemplar (the last histogram).
TEST_F(ProtobufTest, ExemplarsOfTheInfBucketGoOutInAnInfBucket)
{
    const nuv_stats_exemplar e = {nullptr, nullptr, 7};
    const double b1[] = {1}, b1_inf[] = {1, INF};
    nuv_stats_observev_exemplar(nuv_stats_new_hist_v(&reg_, "above", "A.", b1, 1, nullptr), nullptr, 5, &e);
    nuv_metric *ends_inf = nuv_stats_new_hist_v(&reg_, "ends_inf", "E.", b1_inf, 2, nullptr);
    nuv_stats_observev(ends_inf, nullptr, 0.5);
    nuv_stats_observev_exemplar(ends_inf, nullptr, 5, &e);
    nuv_stats_native_opts o{};
    o.max_buckets = 10;
    nuv_stats_observev_exemplar(nuv_stats_new_native_hist_v(&reg_, "nat", "N.", &o, nullptr), nullptr, 0.5, &e);
    o.bounds = b1;
    o.nbounds = 1;
    nuv_metric *nat_classic = nuv_stats_new_native_hist_v(&reg_, "nat_classic", "C.", &o, nullptr);
    nuv_stats_observev(nat_classic, nullptr, 0.5);
    nuv_stats_observev_exemplar(nat_classic, nullptr, 2, &e);
    nuv_stats_observev_exemplar(nuv_stats_new_hist_v(&reg_, "below", "B.", b1, 1, nullptr), nullptr, 0.5, &e);
    EXPECT_EQ(decode(pass()), R"(family {
  name: "above"
  help: "A."
  type: HISTOGRAM
  metric {
    histogram {
      sample_count: 1
      sample_sum: 5
      bucket {
        cumulative_count: 0
        upper_bound: 1
      }
      bucket {
        cumulative_count: 1
        upper_bound: inf
        exemplar {
          value: 5
          timestamp {
            seconds: 7
            nanos: 0
          }
        }
      }
    }
  }
}
family {
  name: "ends_inf"
  help: "E."
  type: HISTOGRAM
  metric {
    histogram {
      sample_count: 2
      sample_sum: 5.5
      bucket {
        cumulative_count: 1
        upper_bound: 1
      }
      bucket {
        cumulative_count: 2
        upper_bound: inf
        exemplar {
          value: 5
          timestamp {
            seconds: 7
            nanos: 0
          }
        }
      }
    }
  }
}
family {
  name: "nat"
  help: "N."
  type: HISTOGRAM
  metric {
    histogram {
      sample_count: 1
      sample_sum: 0.5
      bucket {
        cumulative_count: 1
        upper_bound: inf
        exemplar {
          value: 0.5
          timestamp {
            seconds: 7
            nanos: 0
          }
        }
      }
      schema: 0
      zero_threshold: 2.9387358770557188e-39
      zero_count: 0
      positive_span {
        offset: -1
        length: 1
      }
      positive_delta: 1
    }
  }
}
family {
  name: "nat_classic"
  help: "C."
  type: HISTOGRAM
  metric {
    histogram {
      sample_count: 2
      sample_sum: 2.5
      bucket {
        cumulative_count: 1
        upper_bound: 1
      }
      bucket {
        cumulative_count: 2
        upper_bound: inf
        exemplar {
          value: 2
          timestamp {
            seconds: 7
            nanos: 0
          }
        }
      }
      schema: 0
      zero_threshold: 2.9387358770557188e-39
      zero_count: 0
      positive_span {
        offset: -1
        length: 3
      }
      positive_delta: 1
      positive_delta: -1
      positive_delta: 1
    }
  }
}
family {
  name: "below"
  help: "B."
  type: HISTOGRAM
  metric {
    histogram {
      sample_count: 1
      sample_sum: 0.5
      bucket {
        cumulative_count: 1
        upper_bound: 1
        exemplar {
          value: 0.5
          timestamp {
            seconds: 7
            nanos: 0
          }
        }
      }
    }
  }
}
)");
}

// An exemplar's time as a Timestamp: whole seconds below it (negative ones
// too) and the nanoseconds after them, rounded, a rounding up to a whole
// second carried into the seconds; the last second of the range converts.
TEST_F(ProtobufTest, ExemplarTimestampsCarryTheirRoundingIntoTheSeconds)
{
    const struct {
        const char *name;
        double time;
        const char *seconds, *nanos;
    } cases[] = {{"carry", 1.9999999999, "2", "0"},
                 {"negative", -1.5, "-2", "500000000"},
                 {"first", -62135596800.0, "-62135596800", "0"},
                 {"last", 253402300799.0, "253402300799", "0"},
                 {"ms", 1703496000.007, "1703496000", "6999969"}}; // the double's own time
    std::string want;
    for (const auto &t : cases) {
        const nuv_stats_exemplar e = {nullptr, nullptr, t.time};
        nuv_stats_addv_exemplar(nuv_stats_new_counter_v(&reg_, t.name, "C.", nullptr), nullptr, 1, &e);
        want += std::string("family {\n  name: \"") + t.name + "_total\"\n  help: \"C.\"\n  type: COUNTER\n"
                "  metric {\n    counter {\n      value: 1\n      exemplar {\n        value: 1\n"
                "        timestamp {\n          seconds: " + t.seconds + "\n          nanos: " + t.nanos +
                "\n        }\n      }\n    }\n  }\n}\n";
    }
    EXPECT_EQ(decode(pass()), want);
}

// A capped family's overflow child goes out with its own label pair.
TEST_F(ProtobufTest, TheOverflowChildOfACappedFamilyCarriesItsLabel)
{
    const char *path[] = {"path", nullptr}, *a[] = {"a", nullptr}, *b[] = {"b", nullptr};
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "req", "R.", path);
    // With room for one child, "a" takes the place and the 2 added for "b" goes to the overflow
    // child, whose pair overflow="true" stands instead of a path label.
    nuv_stats_family_set_max_children(f, 1);
    nuv_stats_addv(f, a, 1);
    nuv_stats_addv(f, b, 2);
    EXPECT_EQ(decode(pass()), R"(family {
  name: "req_total"
  help: "R."
  type: COUNTER
  metric {
    label {
      name: "path"
      value: "a"
    }
    counter {
      value: 1
    }
  }
  metric {
    label {
      name: "overflow"
      value: "true"
    }
    counter {
      value: 2
    }
  }
}
)");
}

} // namespace
