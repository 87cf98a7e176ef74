// Native histograms: the bucket index against exact boundaries and against
// a reference by log2, the zero bucket, NaN and infinities, window growth,
// the bounded-memory policy (zero bucket widening, resolution halving), the
// inline path against the exported one, the text forms and misuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/native_hist.h"
#include "test_support.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double DMAX = std::numeric_limits<double>::max();
// The smallest positive double, 2^-1074, which gives the lowest index a finite value can have:
// -1074 at schema 0.
constexpr double DMIN_SUB = std::numeric_limits<double>::denorm_min();

// The assertion of fn in the file that names itself `file`.
std::string bug_in(const std::string &fn, const std::string &file = "native_hist")
{
    return "BUG: " + file + ": " + fn + ": line [0-9]+";
}

// The bucket of a by log2 in extended precision; false when a lies too
// close to a boundary for the reference to tell.
bool reference_index(double a, int32_t schema, int32_t *k)
{
    // Without this case DMAX would be called undecided: its log2 is about 1.6e-16 below 1024, far
    // inside the 1e-12 margin used below. The random test feeds DMAX in and accepts no undecided
    // value.
    if (a == DMAX) { // log2 is 1024 less 2^-53 / ln 2: the bucket whose bound is 2^1024
        *k = schema >= 0 ? 1024 << schema : 1024 >> -schema;
        return true;
    }
    // log2l is good to a few units in 2^-64 of log2(a), at most 1074.
    const long double scaled = std::log2l(static_cast<long double>(a)) * std::ldexp(1.0L, schema);
    // A bucket includes its upper bound, hence the ceiling. At schema 0 the value 3 has log2 1.58
    // and goes to bucket 2, while 2 has exactly 1 and stays in bucket 1.
    const long double c = std::ceil(scaled);
    // A difference of exactly zero is let through, so powers of two that lie on a boundary are
    // still decided. Anything else within 1e-12 of the boundary above or below is refused, and *k
    // is then left unset.
    if (c - scaled > 0 && (c - scaled < 1e-12L || scaled - (c - 1) < 1e-12L))
        return false;
    *k = static_cast<int32_t>(c);
    return true;
}

nuv_stats_native_opts opts_schema(int32_t schema, int32_t max_buckets = 160, double max_zero = 0)
{
    // Everything not set here is zero: no factor, no zero threshold and no classic bounds. Tests
    // that need one of these set it on the result before making the histogram.
    nuv_stats_native_opts o{};
    o.schema = schema;
    o.max_buckets = max_buckets;
    o.max_zero_threshold = max_zero;
    return o;
}

// The populated buckets of one sign by index.
std::vector<std::pair<int32_t, uint64_t>> populated(const native_state *st, bool positive)
{
    const native_side w = native_side_of(st, positive);
    std::vector<std::pair<int32_t, uint64_t>> out;
    for (uint32_t i = 0; i < w.length; i++)
        if (w.at(i))
            out.push_back({w.offset + int32_t(i), w.at(i)});
    return out;
}

class NativeHistTest : public RegistryTest {
protected:
    // The pointer leads to the live state: tests fetch it once and read it again after further
    // observations. It must not be used once the metric is freed.
    static native_state *state(nuv_metric *m) { return native_parts_of(m).st; }

    // The positive window starts at the area's first slot, and the inline
    // path's window is a part of it that takes neither the zero bucket's
    // bucket (nor below the least normal double) nor the largest double's;
    // a plain record's head holds the same window.
    static void check_layout(nuv_metric *m, const native_state *st)
    {
        ASSERT_EQ(st->pos_counts, st->area);
        if (m->flags & NUV_METRIC_HEAD_NATIVE_W) {
            ASSERT_EQ(m->nbounds, st->fast);
        }
        const uint32_t len = (st->fast >> 20) & 0xff;
        if (!len)
            return;
        const int32_t s = int32_t(st->fast >> 28), start = int32_t(st->fast & 0xfffff) - 1023 * (1 << s);
        ASSERT_EQ(s, st->schema);
        ASSERT_GE(start, st->pos_offset);
        ASSERT_LE(int64_t(start) + len, int64_t(st->pos_offset) + st->pos_length);
        ASSERT_GT(start, native_index(std::max(st->zero_threshold, 0x1p-1022), s));
        ASSERT_LT(start + int32_t(len) - 1, native_index(DMAX, s));
    }
};

using NativeHistDeathTest = NativeHistTest;

TEST(NativeIndex, ExactCasesOfEverySchemaKind)
{
    // Powers of two sit on boundaries and belong to the lower bucket. At schema -4 a bucket spans
    // a factor of 65536, so 65536 is in bucket 1 and 65537 in bucket 2. For DMIN_SUB the same
    // schema gives -1074 / 16 = -67.125, rounded up to -67.
    struct Case {
        double a;
        int32_t schema, k;
    } cases[] = {
        {1, 0, 0},          {2, 0, 1},          {1.5, 0, 1},      {0.5, 0, -1},      {3, 0, 2},
        {1, -1, 0},         {4, -1, 1},         {2, -1, 1},       {5, -1, 2},        {0.25, -1, -1},
        {0.5, -1, 0},       {65536, -4, 1},     {65537, -4, 2},   {1, -4, 0},        {0.75, -4, 0},
        {1, 3, 0},          {2, 3, 8},          {0.5, 3, -8},     {1.0001, 3, 1},    {1.999, 3, 8},
        {DMAX, 8, 1024 * 256}, {DMAX, 0, 1024}, {DMAX, -4, 64},   {DMIN_SUB, 0, -1074},
        {DMIN_SUB, 2, -1074 * 4}, {DMIN_SUB, -4, -67}, {0x1p-1022, 0, -1022}, {0x1.8p-1030, 0, -1029},
        // sqrt(2.0) rounds up past the irrational boundary: the bucket above it.
        {0x1.6a09e667f3bccp0, 1, 1}, {0x1.6a09e667f3bcdp0, 1, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(native_index(c.a, c.schema), c.k) << c.a << " schema " << c.schema;
    EXPECT_EQ(std::sqrt(2.0), 0x1.6a09e667f3bcdp0);
}

// Every boundary of every schema > 0 at several exponents: the table's
// double is the last value of its bucket, the next double the first of the
// next, and the upper bound of a bucket is that double.
TEST(NativeIndex, BoundariesOfTheTableSplitBucketsExactly)
{
    for (int32_t s = 1; s <= NATIVE_SCHEMA_MAX; s++) {
        // Schema s splits each power of two into 2^s buckets, so exponent e starts at index e * n.
        // The exponents tried include the lowest and the highest of the normal doubles.
        const int32_t n = 1 << s;
        for (int32_t e : {-1022, -7, 0, 1, 9, 1023})
            for (int32_t i = 0; i < n; i++) {
                // A table entry is the 52-bit fraction of a double; adding 2^52 restores the
                // leading one, and the scaling is exact. For schema 1, e 0 and i 1 this gives
                // 0x1.6a09e667f3bccp0, the last double below the square root of 2: index 1, with
                // the next double in index 2.
                const double d = std::ldexp(double((uint64_t(1) << 52) + native_bounds_table[s][i]) * 0x1p-52, e);
                ASSERT_EQ(native_index(d, s), e * n + i) << "schema " << s << " e " << e << " i " << i;
                // After DMAX comes only infinity, which has no finite bucket to compare with.
                if (d < DMAX) {
                    ASSERT_EQ(native_index(std::nextafter(d, INF), s), e * n + i + 1) << s << " " << e << " " << i;
                }
                ASSERT_EQ(native_upper_bound(e * n + i, s), d);
            }
    }
}

// Random doubles of every kind against the reference by log2.
TEST(NativeIndex, RandomMagnitudesMatchTheLog2Reference)
{
    std::mt19937_64 rng(23);
    int checked = 0;
    for (int t = 0; t < 200000; t++) {
        // Random bits with the sign cleared spread the values over all exponents, subnormals
        // included, where a uniform distribution of values would hardly reach the small ones. The
        // fixed seed makes a failure repeatable.
        uint64_t bits = rng() & ~(uint64_t(1) << 63);
        double a;
        std::memcpy(&a, &bits, sizeof a);
        if (!std::isfinite(a) || a == 0)
            continue;
        // Thirteen schemas, from -4 to 8.
        const int32_t s = int32_t(rng() % 13) - 4;
        int32_t want;
        if (!reference_index(a, s, &want))
            continue;
        ASSERT_EQ(native_index(a, s), want) << std::hexfloat << a << " schema " << s;
        checked++;
    }
    // Skipped values are not failures, so this guards against a reference that refuses nearly
    // everything and leaves the test with nothing to check.
    EXPECT_GT(checked, 150000);
}

// The inline path's cells of every schema 0..8: each of the top 9 mantissa
// bits' cells names the first boundary at or above its start, with no
// second one before its end, and that boundary's mantissa, so that one add
// places a mantissa; and the inline path places every boundary and the
// double after it as native_index does (a window of three buckets around the
// index: one off would land in another).
TEST(NativeIndex, TheInlinePathsCellsPlaceEveryBoundary)
{
    constexpr uint64_t low53 = (uint64_t(1) << 53) - 1, top = (uint64_t(1) << 52) - 1;
    for (int32_t s = 0; s <= NATIVE_SCHEMA_MAX; s++) {
        const uint32_t n = 1u << s;
        std::vector<uint64_t> bounds(n + 1);
        for (uint32_t i = 0; i <= n; i++)
            bounds[i] = s == 0 ? (i ? uint64_t(1) << 52 : 0) : native_bounds_table[s][i];
        for (uint64_t c = 0; c < (1u << NATIVE_FAST_CELL_BITS); c++) {
            const uint64_t start = c << (52 - NATIVE_FAST_CELL_BITS), end = start + (uint64_t(1) << 43);
            const uint64_t e = nuv_stats_native_cells_.cell[s][c];
            const uint32_t j = uint32_t(e >> 53);
            ASSERT_LE(j, n);
            ASSERT_EQ(low53 - (e & low53), std::min(bounds[j], top)) << s << " " << c;
            ASSERT_GE(bounds[j], start) << s << " " << c;
            ASSERT_TRUE(j == 0 || bounds[j - 1] < start) << s << " " << c;
            ASSERT_TRUE(j == n || bounds[j + 1] >= end) << s << " " << c;
        }
        for (int32_t e : {-1, 0, 1, 1000})
            for (uint32_t i = 0; i <= n; i++) {
                const double d = std::ldexp(double((uint64_t(1) << 52) + bounds[i]) * 0x1p-52, e);
                for (double v : {d, std::nextafter(d, INF)}) {
                    const int32_t k = native_index(v, s);
                    uint32_t counts[3] = {};
                    ASSERT_EQ(nuv_stats_native_count_(native_fast_window(k - 1, 3, s), counts, v), 1);
                    ASSERT_EQ(counts[1], 1u) << s << " " << e << " " << i;
                }
            }
    }
}

// What the inline path must never count, whatever the window: zero,
// subnormals, negatives, NaN and the infinities land outside a window that
// reaches from the least normal double's bucket to below the largest
// double's, at the finest and the coarsest schema it serves.
TEST(NativeIndex, TheInlinePathsWindowTakesOnlyWhatItMay)
{
    for (int32_t s : {0, 3, NATIVE_SCHEMA_MAX}) {
        const int32_t lo = native_index(0x1p-1022, s) + 1, hi = native_index(DMAX, s);
        for (int32_t start = lo; start < hi; start += NATIVE_FAST_MAX_LENGTH) {
            const uint32_t len = uint32_t(std::min<int32_t>(hi - start, NATIVE_FAST_MAX_LENGTH));
            std::vector<uint32_t> counts(len);
            for (double v : {0.0, -0.0, DMIN_SUB, 0x1p-1023, NaN, -NaN, INF, -INF, -1.0, -DMAX, DMAX, -0x1p-1022})
                ASSERT_EQ(nuv_stats_native_count_(native_fast_window(start, len, s), counts.data(), v), 0)
                    << s << " " << start << " " << std::hexfloat << v;
        }
    }
    uint32_t full[1] = {UINT32_MAX};
    EXPECT_EQ(nuv_stats_native_count_(native_fast_window(native_index(1.0, 3), 1, 3), full, 1.0), 0);
    EXPECT_EQ(full[0], UINT32_MAX); // a full count is the library's to carry
}

TEST(NativeIndex, FactorPicksTheFinestSchemaNotAboveIt)
{
    // Schema s has bucket bounds growing by 2^(2^-s). For schema 3 that is 1.0905, so 1.1 allows
    // it but 1.09 needs schema 4; a factor equal to the growth is accepted. Outside the range the
    // result is clamped: 1.0001 is finer than schema 8 offers, 1e300 coarser than -4.
    struct Case {
        double factor;
        int32_t schema;
    } cases[] = {{1.1, 3}, {2, 0}, {4, -1}, {1.0001, 8}, {65536, -4}, {1e300, -4}, {std::pow(2, 1.0 / 8), 3},
                 {1.09, 4}};
    for (const Case &c : cases)
        EXPECT_EQ(native_schema_for_factor(c.factor), c.schema) << c.factor;
}

TEST_F(NativeHistTest, ZeroNegativeNanAndInfinitiesGoWhereTheyBelong)
{
    nuv_stats_native_opts o = opts_schema(0);
    o.zero_threshold = 0.01;
    nuv_metric *h = nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr);
    for (double v : {0.0, -0.0, 0.01, -0.005, 3.0, 3.5, -3.0, -0.5, NaN, INF, -INF, INF, 1.0})
        nuv_stats_observev(h, nullptr, v);
    native_state *st = state(h);
    EXPECT_EQ(st->zero_count, 4u);
    EXPECT_EQ(st->nan_count, 1u);
    EXPECT_EQ(st->pos_inf, 2u);
    EXPECT_EQ(st->neg_inf, 1u);
    using P = std::vector<std::pair<int32_t, uint64_t>>;
    EXPECT_EQ(populated(st, true), (P{{0, 1}, {2, 2}}));
    EXPECT_EQ(populated(st, false), (P{{-1, 1}, {2, 1}}));
    EXPECT_EQ(native_count(st), 13u);
    EXPECT_TRUE(std::isnan(h->value));
    EXPECT_EQ(native_inf_index(0), 1025);
}

// A window grows both ways, with the limit counting the buckets between.
TEST_F(NativeHistTest, WindowGrowsToTheLimitThenTheResolutionHalves)
{
    nuv_stats_native_opts o = opts_schema(2, 8);
    nuv_metric *h = nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr);
    native_state *st = state(h);
    nuv_stats_observev(h, nullptr, 1.0);  // index 0
    nuv_stats_observev(h, nullptr, 2.0);  // 4
    nuv_stats_observev(h, nullptr, 0.5);  // -4: nine buckets from -4 to 4
    EXPECT_EQ(st->schema, 1);         // -2, 0, 2
    using P = std::vector<std::pair<int32_t, uint64_t>>;
    EXPECT_EQ(populated(st, true), (P{{-2, 1}, {0, 1}, {2, 1}}));
    EXPECT_LE(st->pos_length, 8u);
    nuv_stats_observev(h, nullptr, 1000.0); // 2*log2(1000) = 19.9: from -2 to 20 needs schema -1
    EXPECT_EQ(st->schema, -1);
    EXPECT_EQ(populated(st, true), (P{{0, 2}, {1, 1}, {5, 1}}));
}

TEST_F(NativeHistTest, ZeroBucketWidensBeforeTheResolutionDrops)
{
    nuv_stats_native_opts o = opts_schema(0, 4, 0.3);
    nuv_metric *h = nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr);
    native_state *st = state(h);
    for (double v : {0.2, 0.1, 1.0, 2.0})
        nuv_stats_observev(h, nullptr, v); // 0.1 in -3, 0.2 in -2, then 0 and 1: five buckets from -3 to 1
    EXPECT_EQ(st->schema, 0);
    EXPECT_EQ(st->zero_threshold, 0.125); // the bound of bucket -3, which it took in
    EXPECT_EQ(st->zero_count, 1u);
    using P = std::vector<std::pair<int32_t, uint64_t>>;
    EXPECT_EQ(populated(st, true), (P{{-2, 1}, {0, 1}, {1, 1}}));
    nuv_stats_observev(h, nullptr, 4.0); // bucket 2: takes in bucket -2 as well (0.25 <= 0.3)
    EXPECT_EQ(st->zero_threshold, 0.25);
    EXPECT_EQ(st->zero_count, 2u);
    EXPECT_EQ(st->schema, 0);
    nuv_stats_observev(h, nullptr, 8.0);
    nuv_stats_observev(h, nullptr, 16.0); // bucket 4: bucket 0's bound 1 passes 0.3, so halved
    EXPECT_EQ(st->schema, -1);
    EXPECT_EQ(st->zero_count, 2u);
    EXPECT_EQ(populated(st, true), (P{{0, 1}, {1, 2}, {2, 2}}));
    EXPECT_EQ(native_count(st), 7u);
}

// Random observations of every kind and random limits: the state matches a
// reference bucketing of every value at the final schema and zero
// threshold, and the limit holds throughout.
TEST_F(NativeHistTest, RandomObservationsMatchTheReferenceAtTheFinalResolution)
{
    std::mt19937_64 rng(2342);
    for (int round = 0; round < 300; round++) {
        // Limits up to 200 keep the buckets in the record's block, higher
        // ones in a block apart; a zero bucket may widen without limit.
        const int32_t max_buckets = rng() % 4 ? 1 + int32_t(rng() % 200) : NATIVE_BLOCK_SLOTS + 1 + int32_t(rng() % 300);
        const uint64_t zero_kind = rng() % 3;
        nuv_stats_native_opts o = opts_schema(int32_t(rng() % 13) - 4, max_buckets,
                                              zero_kind == 0   ? std::ldexp(1.0, int32_t(rng() % 40) - 30)
                                              : zero_kind == 1 ? INF
                                                               : 0);
        const double scale = std::ldexp(1.0, int32_t(rng() % 200) - 100);
        // The default threshold, one that lies inside a bucket, or one below
        // the least normal double.
        const uint64_t threshold_kind = rng() % 4;
        if (threshold_kind == 1)
            o.zero_threshold = scale * 0.37;
        else if (threshold_kind == 2)
            o.zero_threshold = 0x1.8p-1050;
        nuv_metric *h = nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr);
        native_state *st = state(h);
        std::vector<double> values;
        const int n = 1 + int(rng() % 400);
        for (int i = 0; i < n; i++) {
            double v;
            switch (rng() % 8) {
            case 0: {
                uint64_t bits = rng();
                std::memcpy(&v, &bits, sizeof v);
                break;
            }
            case 1: {
                const double zt = st->zero_threshold;
                const double specials[] = {0,         -0.0, NaN, INF,  -INF, DMAX, -DMAX, DMIN_SUB, -DMIN_SUB,
                                           0x1p-1060, 0x1p-1022, zt, -zt, zt * (1 + 1e-9), zt * 1.01, zt * 0.99,
                                           DMAX / 1.001};
                v = specials[rng() % (sizeof specials / sizeof specials[0])];
                break;
            }
            default:
                v = scale * std::exp(std::normal_distribution<double>(0, 3)(rng)) * (rng() % 4 ? 1 : -1);
            }
            values.push_back(v);
            nuv_stats_observev(h, nullptr, v);
            check_layout(h, st);
            if (st->schema > NATIVE_SCHEMA_MIN) {
                ASSERT_LE(st->pos_length + st->neg_length + (st->pos_inf > 0) + (st->neg_inf > 0),
                          uint32_t(o.max_buckets));
            }
        }
        const int32_t s = st->schema;
        const double zt = st->zero_threshold;
        ASSERT_TRUE(std::isfinite(zt)) << "round " << round;
        std::map<int32_t, uint64_t> pos, neg;
        uint64_t zero = 0, nan = 0, pinf = 0, ninf = 0, unsure = 0;
        for (double v : values) {
            int32_t k;
            if (std::isnan(v))
                nan++;
            else if (std::fabs(v) <= zt)
                zero++;
            else if (std::isinf(v))
                (v > 0 ? pinf : ninf)++;
            else if (reference_index(std::fabs(v), s, &k))
                (v > 0 ? pos : neg)[k]++;
            else
                unsure++;
        }
        ASSERT_EQ(unsure, 0u);
        EXPECT_EQ(st->zero_count, zero);
        EXPECT_EQ(st->nan_count, nan);
        EXPECT_EQ(st->pos_inf, pinf);
        EXPECT_EQ(st->neg_inf, ninf);
        auto as_map = [](const std::vector<std::pair<int32_t, uint64_t>> &v) {
            return std::map<int32_t, uint64_t>(v.begin(), v.end());
        };
        ASSERT_EQ(as_map(populated(st, true)), pos) << "round " << round;
        ASSERT_EQ(as_map(populated(st, false)), neg) << "round " << round;
        EXPECT_EQ(native_count(st), values.size());
        nuv_stats_free_metric(h);
    }
}

// The zero bucket stays below the infinities however far it may widen: at
// schema -4 the bucket of DBL_MAX reaches 2^1024, and taking it in would
// count every later infinity as a zero.
TEST_F(NativeHistTest, ZeroBucketNeverWidensToTheInfinities)
{
    nuv_stats_native_opts o = opts_schema(0, 1, INF);
    nuv_metric *h = nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr);
    native_state *st = state(h);
    for (double v : {INF, 1e308, 1.0, INF})
        nuv_stats_observev(h, nullptr, v);
    EXPECT_EQ(st->zero_threshold, NATIVE_DEFAULT_ZERO_THRESHOLD);
    EXPECT_EQ(st->zero_count, 0u);
    EXPECT_EQ(st->pos_inf, 2u);
    EXPECT_EQ(st->schema, NATIVE_SCHEMA_MIN);
    using P = std::vector<std::pair<int32_t, uint64_t>>;
    EXPECT_EQ(populated(st, true), (P{{0, 1}, {64, 1}})); // beyond the limit only at schema -4
    EXPECT_EQ(native_count(st), 4u);
}

// A count past 2^32 - 1 carries into the high words (the inline path leaves
// a full slot to the library) and keeps its value while the windows move
// and the resolution halves, in the record's own block (limit 12) and in an
// area apart (limit 1000).
TEST_F(NativeHistTest, CountsPastThirtyTwoBitsCarryAndSurviveMovesAndHalving)
{
    using P = std::vector<std::pair<int32_t, uint64_t>>;
    const uint64_t big = (uint64_t(1) << 32) + 1;
    struct Case {
        int32_t max_buckets;
        int32_t schema;
        P pos, neg;
    } cases[] = {
        // 0.3, 1, 64 and -2 at schema 2 are indexes -6, 0, 24 and 4; 31
        // buckets do not fit in 12, so twice halved.
        {12, 0, {{-1, 1}, {0, big + 1}, {6, 1}}, {{1, 1}}},
        {1000, 2, {{-6, 1}, {0, big + 1}, {24, 1}}, {{4, 1}}},
    };
    for (const Case &c : cases) {
        nuv_stats_native_opts o = opts_schema(2, c.max_buckets);
        nuv_metric *h = nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr);
        native_state *st = state(h);
        EXPECT_EQ(st->apart, c.max_buckets > NATIVE_BLOCK_SLOTS ? 1u : 0u);
        nuv_stats_observev(h, nullptr, 1.0);
        ASSERT_EQ(populated(st, true), (P{{0, 1}}));
        st->pos_counts[0 - st->pos_offset] = UINT32_MAX - 1; // as after 2^32 - 2 observations
        nuv_stats_observev(h, nullptr, 1.0);   // the last one in 32 bits
        nuv_stats_observev(h, nullptr, 1.0);   // carried
        (nuv_stats_observev)(h, nullptr, 1.0); // past it, through the exported function
        EXPECT_EQ(populated(st, true), (P{{0, big}}));
        EXPECT_NE(st->high, nullptr);
        for (double v : {0.3, -2.0, 64.0, 1.0})
            nuv_stats_observev(h, nullptr, v);
        EXPECT_EQ(st->schema, c.schema) << c.max_buckets;
        EXPECT_EQ(populated(st, true), c.pos) << c.max_buckets;
        EXPECT_EQ(populated(st, false), c.neg) << c.max_buckets;
        EXPECT_EQ(native_count(st), big + 4);
        nuv_stats_free_metric(h);
    }
}

// The header's inline path and the exported function leave the same state.
TEST_F(NativeHistTest, InlinePathAndExportedFunctionAgree)
{
    // The record's own area (the header's path counts in place) and one apart.
    for (int32_t schema = NATIVE_SCHEMA_MIN; schema <= NATIVE_SCHEMA_MAX; schema++) {
        for (int32_t limit : {160, 1000}) {
            nuv_stats_native_opts o = opts_schema(schema, limit);
            nuv_metric *a = nuv_stats_new_native_hist_v(&reg_, "a", "help", &o, nullptr);
            nuv_metric *b = nuv_stats_new_native_hist_v(&reg_, "b", "help", &o, nullptr);
            std::mt19937_64 rng(uint64_t(schema) + 100);
            for (int i = 0; i < 5000; i++) {
                double v = std::exp(std::normal_distribution<double>(0, 4)(rng)) * (i % 7 ? 1 : -1);
                nuv_stats_observev(a, nullptr, v);
                (nuv_stats_observev)(b, nullptr, v);
            }
            native_state *x = state(a), *y = state(b);
            EXPECT_EQ(populated(x, true),
                      populated(y, true));
            EXPECT_EQ(populated(x, false),
                      populated(y, false));
            EXPECT_EQ(a->value, b->value);
            EXPECT_EQ(native_count(x), 5000u);
            EXPECT_EQ((a->flags & NUV_METRIC_HEAD_NATIVE_W) != 0, limit <= NATIVE_BLOCK_SLOTS);
            nuv_stats_free_metric(a);
            nuv_stats_free_metric(b);
        }
    }
}

TEST_F(NativeHistTest, TextWritesClassicBucketsOrCountSumAndOneInfBucket)
{
    nuv_stats_native_opts o = opts_schema(3);
    nuv_metric *plain = nuv_stats_new_native_hist_v(&reg_, "lat", "Latency.", &o, nullptr);
    const double bounds[] = {0.5, 1};
    // The same options object is changed between constructions. both and fam get classic bounds,
    // and clearing them below affects only fam2, as the expected text shows.
    o.bounds = bounds;
    o.nbounds = 2;
    nuv_metric *both = nuv_stats_new_native_hist_v(&reg_, "both", "Both.", &o, nullptr);
    const char *names[] = {"path", nullptr};
    nuv_metric *fam = nuv_stats_new_native_hist_v(&reg_, "fam", "Family.", &o, names);
    o.bounds = nullptr;
    o.nbounds = 0;
    nuv_metric *fam2 = nuv_stats_new_native_hist_v(&reg_, "fam2", "Family.", &o, names);
    const char *lv[] = {"/a", nullptr};
    for (double v : {0.25, 0.75, 3.0, NaN}) {
        nuv_stats_observev(plain, nullptr, v);
        nuv_stats_observev(both, nullptr, v);
        nuv_stats_observev(fam, lv, v);
        nuv_stats_observev(fam2, lv, v);
    }
    // Only lat gets a fifth value. It has no classic bounds, so all five fall under the one +Inf
    // bucket.
    nuv_stats_observev(plain, nullptr, -1);
    // Classic buckets are cumulative, and NaN is counted in the first: le 0.5 holds 0.25 and NaN,
    // le 1.0 adds 0.75, +Inf adds 3.0. One NaN also turns the whole sum into NaN. The le label
    // comes before the family's own.
    EXPECT_EQ(text(), "# HELP lat Latency.\n# TYPE lat histogram\n"
                      "lat_bucket{le=\"+Inf\"} 5\nlat_sum NaN\nlat_count 5\n"
                      "# HELP both Both.\n# TYPE both histogram\n"
                      "both_bucket{le=\"0.5\"} 2\nboth_bucket{le=\"1.0\"} 3\nboth_bucket{le=\"+Inf\"} 4\n"
                      "both_sum NaN\nboth_count 4\n"
                      "# HELP fam Family.\n# TYPE fam histogram\n"
                      "fam_bucket{le=\"0.5\",path=\"/a\"} 2\nfam_bucket{le=\"1.0\",path=\"/a\"} 3\n"
                      "fam_bucket{le=\"+Inf\",path=\"/a\"} 4\nfam_sum{path=\"/a\"} NaN\nfam_count{path=\"/a\"} 4\n"
                      "# HELP fam2 Family.\n# TYPE fam2 histogram\n"
                      "fam2_bucket{le=\"+Inf\",path=\"/a\"} 4\nfam2_sum{path=\"/a\"} NaN\nfam2_count{path=\"/a\"} 4\n"
                      "# EOF\n");
    // The counts of a labeled family are in the child for its label values, so the native state is
    // read from there. It has all four observations although the text shows a single bucket.
    nuv_metric_l *c = nuv_stats_get_with_lvs(fam2, lv);
    EXPECT_EQ(native_count(native_parts_of(NUV_CHILD_METRIC(c)).st), 4u);
    nuv_stats_free_metric(NUV_CHILD_METRIC(c));
}

TEST_F(NativeHistDeathTest, MisuseEndsTheProcessNamingTheFunction)
{
    nuv_stats_native_opts o = opts_schema(9);
    EXPECT_DEATH(nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr), bug_in("nuv_stats_new_native_hist_v"));
    o = opts_schema(-5);
    EXPECT_DEATH(nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr), bug_in("nuv_stats_new_native_hist_v"));
    o = opts_schema(0, 0);
    EXPECT_DEATH(nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr), bug_in("nuv_stats_new_native_hist_v"));
    o = opts_schema(0);
    o.factor = 1;
    EXPECT_DEATH(nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr), bug_in("nuv_stats_new_native_hist_v"));
    o = opts_schema(0);
    o.zero_threshold = -1;
    EXPECT_DEATH(nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr), bug_in("nuv_stats_new_native_hist_v"));
    EXPECT_DEATH(nuv_stats_new_native_hist_v(&reg_, "h", "help", nullptr, nullptr), bug_in("nuv_stats_new_native_hist_v"));
    o = opts_schema(0);
    const char *le[] = {"le", nullptr};
    EXPECT_DEATH(nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, le), "le");
    nuv_metric *h = nuv_stats_new_native_hist_v(&reg_, "h", "help", &o, nullptr);
    uint64_t counts[1];
    EXPECT_DEATH(nuv_stats_hist_getv(h, counts, 1, nullptr), bug_in("nuv_stats_hist_getv", "metric"));
    EXPECT_DEATH(nuv_stats_hist_setv(h, 0, counts, 1, nullptr), bug_in("nuv_stats_hist_setv", "metric"));
    int32_t n;
    uint64_t *p;
    EXPECT_DEATH(nuv_stats_hist_get_refv(h, &p, &n, nullptr), bug_in("nuv_stats_hist_get_refv", "metric"));
}

} // namespace
