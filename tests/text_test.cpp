// The OpenMetrics text of metrics and registries: exact texts for every kind
// of metric, the bucket bound texts, escaping, non-finite numbers, timestamps,
// append mode, the stale-child sweep, and the strict python parser as a peer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "exposition/exposition.h"
#include "model/model.h"
#include "test_support.h"

namespace {

// Above 2^32 (4294967296), so clock values in these tests do not fit 32 bits, and far enough from
// zero that times such as T0 - 1000000 stay positive.
constexpr uint64_t T0 = 5'000'000'000; // a time on the pinned clock

// Fixture for one registry on a pinned clock. Its helpers write a whole text into q_ and return it
// through drain, which leaves the queue empty, so passes can be compared as exact strings. The
// pinned time moves only through clock_.set, which makes the ages used by the stale-child sweep
// exact to the millisecond.
class TextTest : public RegistryTest {
protected:
    void TearDown() override
    {
        // Goes first: RegistryTest::TearDown ends in the allocator comparison, which would count
        // the stream's memory. stream_ is still null here in tests without append mode.
        stream_descriptions_free(stream_);
        RegistryTest::TearDown();
    }
    std::string pass() { return text(); }
    // Takes the wall-clock time as an argument, so the expected suffix can be written out in full.
    // The null suffix in ctx is filled for the pass by serialize_registry_ts_at.
    std::string pass_ts(uint64_t real_ms)
    {
        nuv_stats_serialize_ctx ctx = {&reg_, &q_, nullptr, 0, 0};
        serialize_registry_ts_at(&ctx, real_ms);
        return drain();
    }
    // A snapshot of one stream (the test's) in append mode.
    std::string pass_append(nuv_stats_serialize_ctx *ctx)
    {
        // Made on first use and kept for the rest of the test: later passes must see the same
        // record to know which descriptions already went out.
        if (!stream_)
            stream_ = stream_descriptions_new();
        ctx->described = stream_;
        serialize_registry(ctx);
        stream_descriptions_commit(stream_);
        return drain();
    }
    stream_descriptions *stream_ = nullptr;
    // The text of one layout written by serialize_hist_buckets as histogram
    // "h" with zero counts and sum, or with the counts and sum given.
    std::string hist_text(const std::vector<double> &bounds, std::vector<uint64_t> counts = {}, double sum = 0,
                          const nuv_label_set *labels = nullptr, const char *suffix = "")
    {
        // One counter per bound plus one for values above the last bound. Omitted counts become
        // zeros: two bounds and no counts give {0, 0, 0}.
        counts.resize(bounds.size() + 1);
        nuv_hist_buckets b = {const_cast<double *>(bounds.data()), static_cast<int32_t>(bounds.size())};
        serialize_hist_buckets("h", sum, &b, counts.data(), labels, &q_, suffix);
        return drain();
    }
    // The expected text for hist_text with zero counts: one line per given le, then the closing
    // +Inf bucket, sum and count, so {"0.5"} yields four lines.
    static std::string zero_buckets_text(const std::vector<std::string> &les)
    {
        std::string s;
        for (auto &le : les)
            s += "h_bucket{le=\"" + le + "\"} 0\n";
        return s + "h_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n";
    }
    nuv_metric_family *family(nuv_metric *m) { return as_family(m); }

    // Constructed before SetUp and destroyed after TearDown, so the whole test, teardown included,
    // sees the pinned time.
    FixedClock clock_{T0};
};

using TextDeathTest = TextTest;

// ---------------------------------------------------------------------------
// Worked examples and the basic shapes, each a whole pass.

struct PassCase {
    const char *what;
    std::function<void(nuv_stats_registry *)> build;
    std::string want;
};

TEST_F(TextTest, PassesOfSingleMetricsComeOutExactly)
{
    // Counters per bucket, not running totals: {1, 2, 3} must come out as 1, 3 and 6.
    const uint64_t counts_123[] = {1, 2, 3};
    const double half_one[] = {0.5, 1};
    const PassCase cases[] = {
        {"counter family",
         [](nuv_stats_registry *r) {
             nuv_metric *c = nuv_stats_new_counter_v(r, "io_requests", "Requests served.", LV("op", "result"));
             // Values pair with the label names by position, so "read" belongs to op and "ok" to
             // result. The suffix _total appears in the sample line only, not in HELP or TYPE.
             nuv_stats_setv(c, LV("read", "ok"), 12);
         },
         "# HELP io_requests Requests served.\n"
         "# TYPE io_requests counter\n"
         "io_requests_total{op=\"read\",result=\"ok\"} 12\n"
         "# EOF\n"},
        {"plain counter",
         [](nuv_stats_registry *r) {
             nuv_stats_setv(nuv_stats_new_counter_v(r, "io_requests", "Requests served.", nullptr), nullptr, 12);
         },
         "# HELP io_requests Requests served.\n"
         "# TYPE io_requests counter\n"
         "io_requests_total 12\n"
         "# EOF\n"},
        {"plain gauge",
         [](nuv_stats_registry *r) {
             nuv_stats_setv(nuv_stats_new_gauge_v(r, "queue_depth", "Items waiting.", nullptr), nullptr, 21.5);
         },
         "# HELP queue_depth Items waiting.\n"
         "# TYPE queue_depth gauge\n"
         "queue_depth 21.5\n"
         "# EOF\n"},
        {"plain histogram",
         [&](nuv_stats_registry *r) {
             nuv_metric *h = nuv_stats_new_hist_v(r, "latency_seconds", "Request latency.", half_one, 2, nullptr);
             // Three counters for two bounds, the third being the overflow. The sum is stored as
             // given and is not worked out from the counts.
             nuv_stats_hist_setv(h, 7.25, counts_123, 3, nullptr);
         },
         "# HELP latency_seconds Request latency.\n"
         "# TYPE latency_seconds histogram\n"
         "latency_seconds_bucket{le=\"0.5\"} 1\n"
         "latency_seconds_bucket{le=\"1.0\"} 3\n"
         "latency_seconds_bucket{le=\"+Inf\"} 6\n"
         "latency_seconds_sum 7.25\n"
         "latency_seconds_count 6\n"
         "# EOF\n"},
        {"histogram family",
         [&](nuv_stats_registry *r) {
             nuv_metric *h = nuv_stats_new_hist_v(r, "latency_seconds", "Request latency.", half_one, 2, LV("op"));
             nuv_stats_hist_setv(h, 7.25, counts_123, 3, LV("read"));
         },
         "# HELP latency_seconds Request latency.\n"
         "# TYPE latency_seconds histogram\n"
         "latency_seconds_bucket{le=\"0.5\",op=\"read\"} 1\n"
         "latency_seconds_bucket{le=\"1.0\",op=\"read\"} 3\n"
         "latency_seconds_bucket{le=\"+Inf\",op=\"read\"} 6\n"
         "latency_seconds_sum{op=\"read\"} 7.25\n"
         "latency_seconds_count{op=\"read\"} 6\n"
         "# EOF\n"},
        {"histogram family with two children: one description, children in bucket order",
         [&](nuv_stats_registry *r) {
             nuv_metric *h = nuv_stats_new_hist_v(r, "latency_seconds", "Request latency.", half_one, 2, LV("op"));
             nuv_stats_hist_setv(h, 7.25, counts_123, 3, LV("read"));   // bucket 1
             // 0.75 lies above 0.5 and within 1, so the counters are {0, 1, 0} and the lines show
             // 0, 1, 1.
             nuv_stats_observev(h, LV("write"), 0.75);                   // bucket 0
         },
         "# HELP latency_seconds Request latency.\n"
         "# TYPE latency_seconds histogram\n"
         "latency_seconds_bucket{le=\"0.5\",op=\"write\"} 0\n"
         "latency_seconds_bucket{le=\"1.0\",op=\"write\"} 1\n"
         "latency_seconds_bucket{le=\"+Inf\",op=\"write\"} 1\n"
         "latency_seconds_sum{op=\"write\"} 0.75\n"
         "latency_seconds_count{op=\"write\"} 1\n"
         "latency_seconds_bucket{le=\"0.5\",op=\"read\"} 1\n"
         "latency_seconds_bucket{le=\"1.0\",op=\"read\"} 3\n"
         "latency_seconds_bucket{le=\"+Inf\",op=\"read\"} 6\n"
         "latency_seconds_sum{op=\"read\"} 7.25\n"
         "latency_seconds_count{op=\"read\"} 6\n"
         "# EOF\n"},
        {"histogram family with two labels",
         [&](nuv_stats_registry *r) {
             nuv_metric *h = nuv_stats_new_hist_v(r, "h2", "Two labels.", half_one, 2, LV("a", "b"));
             nuv_stats_hist_setv(h, 1.5, counts_123, 3, LV("x", "y"));
         },
         "# HELP h2 Two labels.\n"
         "# TYPE h2 histogram\n"
         "h2_bucket{le=\"0.5\",a=\"x\",b=\"y\"} 1\n"
         "h2_bucket{le=\"1.0\",a=\"x\",b=\"y\"} 3\n"
         "h2_bucket{le=\"+Inf\",a=\"x\",b=\"y\"} 6\n"
         "h2_sum{a=\"x\",b=\"y\"} 1.5\n"
         "h2_count{a=\"x\",b=\"y\"} 6\n"
         "# EOF\n"},
        {"registry of a gauge and a counter family",
         [](nuv_stats_registry *r) {
             // Created before the counter, so it comes first in the text; the names are not
             // sorted.
             nuv_stats_setv(nuv_stats_new_gauge_v(r, "queue_depth", "Items waiting.", nullptr), nullptr, 21.5);
             nuv_metric *c = nuv_stats_new_counter_v(r, "io_requests", "Requests served.", LV("op", "result"));
             nuv_stats_setv(c, LV("read", "ok"), 12);
         },
         "# HELP queue_depth Items waiting.\n"
         "# TYPE queue_depth gauge\n"
         "queue_depth 21.5\n"
         "# HELP io_requests Requests served.\n"
         "# TYPE io_requests counter\n"
         "io_requests_total{op=\"read\",result=\"ok\"} 12\n"
         "# EOF\n"},
        {"empty registry", [](nuv_stats_registry *) {}, "# EOF\n"},
        {"counter at zero",
         [](nuv_stats_registry *r) { nuv_stats_new_counter_v(r, "jobs", "Jobs.", nullptr); },
         "# HELP jobs Jobs.\n# TYPE jobs counter\njobs_total 0\n# EOF\n"},
        {"counter named with _total gets it twice",
         [](nuv_stats_registry *r) {
             // The suffix is added without looking at the name, hence req_total_total.
             nuv_stats_setv(nuv_stats_new_counter_v(r, "req_total", "Requests.", nullptr), nullptr, 3);
         },
         "# HELP req_total Requests.\n# TYPE req_total counter\nreq_total_total 3\n# EOF\n"},
        {"empty help text ends in a blank",
         [](nuv_stats_registry *r) { nuv_stats_setv(nuv_stats_new_gauge_v(r, "g", "", nullptr), nullptr, 1); },
         "# HELP g \n# TYPE g gauge\ng 1\n# EOF\n"},
        {"families without children write nothing",
         [&](nuv_stats_registry *r) {
             // Three families without a child, then one plain gauge: the plain metric is written
             // with 0 although nothing set it, since it needs no child.
             nuv_stats_new_counter_v(r, "c", "C.", LV("k"));
             nuv_stats_new_gauge_v(r, "g", "G.", LV("k"));
             nuv_stats_new_hist_v(r, "h", "H.", half_one, 2, LV("k"));
             nuv_stats_new_gauge_v(r, "after", "After.", nullptr);
         },
         "# HELP after After.\n# TYPE after gauge\nafter 0\n# EOF\n"},
        {"children in bucket order: a (bucket 6) before b (bucket 7, created first)",
         [](nuv_stats_registry *r) {
             nuv_metric *g = nuv_stats_new_gauge_v(r, "letters", "Letters.", LV("l"));
             nuv_stats_setv(g, LV("b"), 2);
             nuv_stats_setv(g, LV("a"), 1);
         },
         "# HELP letters Letters.\n# TYPE letters gauge\n"
         "letters{l=\"a\"} 1\nletters{l=\"b\"} 2\n# EOF\n"},
        {"values with sixteen significant digits, seventeen where sixteen do not read back",
         [](nuv_stats_registry *r) {
             nuv_stats_setv(nuv_stats_new_gauge_v(r, "third", "T.", nullptr), nullptr, 1.0 / 3);
             nuv_stats_setv(nuv_stats_new_gauge_v(r, "big", "B.", nullptr), nullptr, 1e300);
             // Sixteen digits would print 0.3, which is another double, so the seventeenth digit
             // is needed. 1.0 / 3 above reads back from sixteen and keeps them.
             nuv_stats_setv(nuv_stats_new_gauge_v(r, "point3", "P.", nullptr), nullptr, 0.1 + 0.2);
         },
         "# HELP third T.\n# TYPE third gauge\nthird 0.3333333333333333\n"
         "# HELP big B.\n# TYPE big gauge\nbig 1e+300\n"
         "# HELP point3 P.\n# TYPE point3 gauge\npoint3 0.30000000000000004\n# EOF\n"},
        {"valid UTF-8 in label values and help goes out unchanged",
         [](nuv_stats_registry *r) {
             nuv_metric *g = nuv_stats_new_gauge_v(r, "utf8", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.", LV("v"));
             nuv_stats_setv(g, LV("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 1);
         },
         "# HELP utf8 Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.\n# TYPE utf8 gauge\n"
         "utf8{v=\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"} 1\n# EOF\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.build(&reg_);
        EXPECT_EQ(pass(), c.want);
        // Also frees the names: several cases create a metric under a name an earlier case used,
        // such as io_requests.
        clear_registry();
    }
}

TEST_F(TextTest, TimestampedPassPutsOneSuffixOnEverySampleLine)
{
    nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "queue_depth", "Items waiting.", nullptr), nullptr, 21.5);
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "io_requests", "Requests served.", LV("op", "result"));
    nuv_stats_setv(c, LV("read", "ok"), 12);
    const double bounds[] = {0.5, 1};
    const uint64_t counts[] = {1, 2, 3};
    nuv_metric *h = nuv_stats_new_hist_v(&reg_, "latency_seconds", "Request latency.", bounds, 2, LV("op"));
    nuv_stats_hist_setv(h, 7.25, counts, 3, LV("read"));
    // 1700000000005 ms splits into 1700000000 s and 5 ms, padded to .005. Description lines and #
    // EOF stay without a suffix.
    EXPECT_EQ(pass_ts(1700000000005),
              "# HELP queue_depth Items waiting.\n"
              "# TYPE queue_depth gauge\n"
              "queue_depth 21.5 1700000000.005\n"
              "# HELP io_requests Requests served.\n"
              "# TYPE io_requests counter\n"
              "io_requests_total{op=\"read\",result=\"ok\"} 12 1700000000.005\n"
              "# HELP latency_seconds Request latency.\n"
              "# TYPE latency_seconds histogram\n"
              "latency_seconds_bucket{le=\"0.5\",op=\"read\"} 1 1700000000.005\n"
              "latency_seconds_bucket{le=\"1.0\",op=\"read\"} 3 1700000000.005\n"
              "latency_seconds_bucket{le=\"+Inf\",op=\"read\"} 6 1700000000.005\n"
              "latency_seconds_sum{op=\"read\"} 7.25 1700000000.005\n"
              "latency_seconds_count{op=\"read\"} 6 1700000000.005\n"
              "# EOF\n");
}

TEST_F(TextTest, TimestampSuffixFormatsSecondsAndThreeDigitMilliseconds)
{
    nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "g", "G.", nullptr), nullptr, 1);
    // Each row is the time in milliseconds and the suffix with its leading blank. The largest
    // uint64_t, 18446744073709551615, divides into 18446744073709551 s and 615 ms, so the seconds
    // need up to seventeen digits.
    const std::pair<uint64_t, const char *> cases[] = {
        {1700000000005, " 1700000000.005"},
        {999, " 0.999"},
        {1000, " 1.000"},
        {0, " 0.000"},
        {1700000000120, " 1700000000.120"},
        {UINT64_MAX, " 18446744073709551.615"},
    };
    for (auto &[t, suffix] : cases) {
        SCOPED_TRACE(t);
        EXPECT_EQ(pass_ts(t), std::string("# HELP g G.\n# TYPE g gauge\ng 1") + suffix + "\n# EOF\n");
    }
}

TEST_F(TextTest, EmptyRegistryIsJustEofWithOrWithoutTimestamps)
{
    EXPECT_EQ(pass(), "# EOF\n");
    EXPECT_EQ(pass_ts(1700000000005), "# EOF\n");
    nuv_stats_serialize_all_timestamp(&reg_, &q_);
    EXPECT_EQ(drain(), "# EOF\n");
}

TEST_F(TextTest, ExportedTimestampPassUsesTheWallClock)
{
    nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "g", "G.", nullptr), nullptr, 1);
    // The pass reads the clock somewhere between these two readings, so the expected text is not
    // one string but one for each millisecond in the range.
    uint64_t before = get_real_time_ms();
    nuv_stats_serialize_all_timestamp(&reg_, &q_);
    uint64_t after = get_real_time_ms();
    std::string text = drain();
    bool matched = false;
    for (uint64_t t = before; t <= after && !matched; t++) {
        char want[128];
        // %03u keeps the leading zeros of the milliseconds: t = 1700000000005 prints
        // 1700000000.005, not .5.
        snprintf(want, sizeof(want), "# HELP g G.\n# TYPE g gauge\ng 1 %llu.%03u\n# EOF\n",
                 static_cast<unsigned long long>(t / 1000), static_cast<unsigned>(t % 1000));
        matched = text == want;
    }
    EXPECT_TRUE(matched) << text << " (wall clock from " << before << " to " << after << " ms)";
}

// ---------------------------------------------------------------------------
// Bucket bound texts.

TEST_F(TextTest, LeTextsFollowSixDigitsAndPointZero)
{
    // The texts are those of "%.6g", with ".0" added when there is neither point nor exponent: 1
    // gives 1.0, and 123456.7 rounds to 123457 and gives 123457.0, while 1000000 becomes 1e+06 and
    // gets nothing added.
    const std::pair<double, const char *> table[] = {
        {0.5, "0.5"},          {1, "1.0"},         {10, "10.0"},         {-1, "-1.0"},     {100000, "100000.0"},
        {123456.7, "123457.0"}, {1000000, "1e+06"}, {1234567, "1.23457e+06"}, {0.00001, "1e-05"},
        {0.30000000000000004, "0.3"},
    };
    for (auto &[bound, le] : table) {
        SCOPED_TRACE(le);
        EXPECT_EQ(hist_text({bound}), zero_buckets_text({le}));
    }
    // The same bounds as one layout: none collides, so each keeps its text.
    EXPECT_EQ(hist_text({-1, 0.00001, 0.30000000000000004, 0.5, 1, 10, 100000, 123456.7, 1000000, 1234567}),
              zero_buckets_text({"-1.0", "1e-05", "0.3", "0.5", "1.0", "10.0", "100000.0", "123457.0", "1e+06",
                                 "1.23457e+06"}));
}

TEST_F(TextTest, LeTextMatchesPrintfOverManyBounds)
{
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    std::uniform_int_distribution<int> exponent(-320, 308);
    // Picked for the edges of the format: 999999.5 rounds up to 1e+06 while 999999.4999 stays at
    // 999999, and -0.0 keeps its sign.
    std::vector<double> values = {0.0, -0.0, 1e-320, 5e-324, 1.7976931348623157e308, 999999.5, 9999995,
                                  0.000123456789, 1234565, 0.1, 100000.5, 999999.4999, 1e15, 123456.5};
    for (int i = 0; i < 3000; i++)
        values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    std::uniform_int_distribution<int> six(100000, 999999), five(10000, 99999);
    for (int i = 0; i < 1000; i++) { // exact ties at the sixth digit, and their neighbours
        // Each of the four has 5 as its seventh significant digit and nothing after it, such as
        // 1234565, 123456.5, 12345.25 and 12345.75, and is exact in binary. printf settles such
        // ties towards the even digit: 12345.25 becomes 12345.2 and 12345.75 becomes 12345.8, so
        // rounding every half up would fail here.
        double tie[] = {six(rng) * 10.0 + 5, six(rng) + 0.5, five(rng) + 0.25, five(rng) + 0.75};
        for (double v : tie)
            for (double w : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e9)})
                values.push_back(w);
    }
    for (double v : values) {
        // A mantissa near 10 times 10^308 overflows to infinity; infinite bounds have texts of
        // their own and are tested elsewhere.
        if (!std::isfinite(v))
            continue;
        char want[32];
        int n = snprintf(want, sizeof(want), "%.6g", v);
        // n is the offset of the terminator, and the three bytes copied there are ".0" with a new
        // one: "100000" with n = 6 becomes "100000.0".
        if (!strchr(want, '.') && !strchr(want, 'e'))
            memcpy(want + n, ".0", 3);
        SCOPED_TRACE(want);
        ASSERT_EQ(hist_text({v}), zero_buckets_text({want}));
    }
}

TEST_F(TextTest, CollidingLeTextsAreWrittenExactly)
{
    // bounds is a layout and les the texts expected, in the same order. Only bounds whose
    // six-digit text is shared switch to the exact form. In {123456.4, 123456.6, 123457} the last
    // two both give 123457, so they become 123456.6 and 123457.0, whereas 123456.4 gives 123456
    // alone and keeps 123456.0.
    const struct {
        std::vector<double> bounds;
        std::vector<std::string> les;
    } cases[] = {
        {{1, 1.0000001, 1.000001}, {"1.0", "1.0000001", "1.000001"}},
        {{0.3, 0.30000000000000004}, {"0.3", "0.30000000000000004"}},
        {{1000000, 1000000.5, 2000000}, {"1e+06", "1000000.5", "2e+06"}},
        {{123456.4, 123456.6, 123457}, {"123456.0", "123456.6", "123457.0"}},
        {{1234567, 1234568}, {"1234567.0", "1234568.0"}},
        {{0.5, 2.0000001, 2.0000002, 3}, {"0.5", "2.0000001", "2.0000002", "3.0"}},
        {{1e-7, 1.0000001e-7, 1e-6}, {"1e-07", "1.0000001e-07", "1e-06"}},
        {{-2.0000001, -2}, {"-2.0000001", "-2.0"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.les[0] + ", " + c.les[1]);
        EXPECT_EQ(hist_text(c.bounds), zero_buckets_text(c.les));
    }
}

// A family works its le texts out once per pass for layouts up to 64
// bounds and per child above: both must give every child the lines a plain
// histogram of that layout gets, collisions included.
TEST_F(TextTest, FamilyChildrenGetTheLeTextsOfTheirLayout)
{
    std::vector<std::vector<double>> layouts = {{1, 1.0000001, 1.000001, 2}};
    // 63 and 64 still fit the table of le texts worked out per pass; 65 and 70 take the path that
    // works them out per child.
    for (int n : {63, 64, 65, 70}) {
        std::vector<double> b;
        for (int i = 0; i < n; i++)
            b.push_back(i);
        // Three bounds whose six-digit texts collide, up to the 64th bound
        // (where the layout fits the table) and past it.
        for (int j : {n - 2, n - 1})
            b[j] = b[j - 1] + 1e-7;
        // For n = 64 the last three bounds are now 61, 61.0000001 and 61.0000002.
        layouts.push_back(b);
    }
    // The counters one observation of v leaves behind: it lands at the first bound not below v, or
    // in the overflow counter when v is above all of them. In the first layout 1.5 passes 1,
    // 1.0000001 and 1.000001 and lands at index 3.
    auto counts_of = [](const std::vector<double> &bounds, double v) {
        std::vector<uint64_t> counts(bounds.size() + 1);
        size_t i = 0;
        while (i < bounds.size() && v > bounds[i])
            i++;
        counts[i] = 1;
        return counts;
    };
    const char *names[] = {"k"};
    char *value_a[] = {const_cast<char *>("a")}, *value_b[] = {const_cast<char *>("b")};
    nuv_label_set la = {const_cast<char **>(names), value_a, 1}, lb = {const_cast<char **>(names), value_b, 1};
    for (auto &bounds : layouts) {
        SCOPED_TRACE(bounds.size());
        nuv_metric *h = nuv_stats_new_hist_v(&reg_, "h", "H.", bounds.data(), static_cast<int32_t>(bounds.size()),
                                             LV("k"));
        nuv_stats_observev(h, LV("b"), 1.5);
        nuv_stats_observev(h, LV("a"), 0.5);
        const std::string text = pass();
        // Freed before any check, so the registry is empty and the name h is free for the next
        // layout whatever the comparison finds.
        nuv_stats_free_metric(h);
        // "a" hashes to bucket 6 and "b" to bucket 7.
        const std::string want = "# HELP h H.\n# TYPE h histogram\n" +
                                 hist_text(bounds, counts_of(bounds, 0.5), 0.5, &la) +
                                 hist_text(bounds, counts_of(bounds, 1.5), 1.5, &lb) + "# EOF\n";
        EXPECT_EQ(text, want);
        // The collision is really there: the exact form of the middle bound.
        const std::string exact = bounds.size() == 4 ? "1.0000001" : std::to_string(bounds.size() - 3) + ".0000001";
        // Guards the test against itself: if the bounds did not collide, the exact text
        // (61.0000001 for 64 bounds) would not occur in want and the comparison above would prove
        // little.
        EXPECT_NE(want.find("le=\"" + exact + "\""), std::string::npos);
    }
}

TEST_F(TextTest, CountsAreCumulativeAndInfEqualsCount)
{
    // Running totals of {4, 0, 5, 7}: 4, 4, 9, 16. An empty bucket repeats the total before it,
    // and the last total is written for both +Inf and count.
    EXPECT_EQ(hist_text({1, 2, 3}, {4, 0, 5, 7}, 30.5),
              "h_bucket{le=\"1.0\"} 4\n"
              "h_bucket{le=\"2.0\"} 4\n"
              "h_bucket{le=\"3.0\"} 9\n"
              "h_bucket{le=\"+Inf\"} 16\n"
              "h_sum 30.5\n"
              "h_count 16\n");
    // 2^62 and 2^62 - 1 add up to 2^63 - 1, the largest signed 64-bit number; all nineteen digits
    // must come out, which a detour through a double would lose.
    EXPECT_EQ(hist_text({1}, {1ull << 62, (1ull << 62) - 1}, 2),
              "h_bucket{le=\"1.0\"} 4611686018427387904\n"
              "h_bucket{le=\"+Inf\"} 9223372036854775807\n"
              "h_sum 2\n"
              "h_count 9223372036854775807\n");
    // Labels follow le in every bucket line; sum and count carry them alone.
    char *names[] = {const_cast<char *>("a"), const_cast<char *>("b")};
    char *values[] = {const_cast<char *>("x\""), const_cast<char *>("y")};
    const nuv_label_set labels = {names, values, 2};
    EXPECT_EQ(hist_text({0.25}, {1, 2}, 0.75, &labels, " 1.000"),
              "h_bucket{le=\"0.25\",a=\"x\\\"\",b=\"y\"} 1 1.000\n"
              "h_bucket{le=\"+Inf\",a=\"x\\\"\",b=\"y\"} 3 1.000\n"
              "h_sum{a=\"x\\\"\",b=\"y\"} 0.75 1.000\n"
              "h_count{a=\"x\\\"\",b=\"y\"} 3 1.000\n");
}

// ---------------------------------------------------------------------------
// The mended cases: escapes, invalid UTF-8, non-finite numbers.

TEST_F(TextTest, LabelValuesAreEscaped)
{
    // Two labels, so that a value needing escapes can stand before or behind one that needs none.
    nuv_metric *g = nuv_stats_new_gauge_v(&reg_, "m", "M.", LV("k", "v"));
    // Raw value and its text between the quotes. The sixth row is an x, a backslash and an n; its
    // backslash is doubled, so it stays distinct from a line feed. Tab and carriage return go out
    // as they are.
    const std::pair<const char *, const char *> cases[] = {
        {"a\"b\\c\nd", R"(a\"b\\c\nd)"},
        {"\\", R"(\\)"},
        {"\"", R"(\")"},
        {"\n\n", R"(\n\n)"},
        {"end\"", R"(end\")"},
        {"x\\n", R"(x\\n)"},
        {"tab\tand\rcr", "tab\tand\rcr"},
    };
    for (auto &[raw, escaped] : cases) {
        SCOPED_TRACE(escaped);
        nuv_stats_setv(g, LV("plain", raw), 2);
        EXPECT_EQ(pass(), std::string("# HELP m M.\n# TYPE m gauge\nm{k=\"plain\",v=\"") + escaped +
                              "\"} 2\n# EOF\n");
        // Looks the child up again by its raw value and frees it, so the next pass holds one
        // sample only.
        nuv_stats_free_simple_l(metric_l_get_or_create(g, LV("plain", raw)));
        // The first label needing work, the second not.
        nuv_stats_setv(g, LV(raw, "plain"), 3);
        EXPECT_EQ(pass(), std::string("# HELP m M.\n# TYPE m gauge\nm{k=\"") + escaped +
                              "\",v=\"plain\"} 3\n# EOF\n");
        nuv_stats_free_simple_l(metric_l_get_or_create(g, LV(raw, "plain")));
    }
}

// Label values are scanned for escapes in blocks: a byte needing work at
// every place around the block size and at every alignment, and values
// that need none, ending right at a page end.
TEST_F(TextTest, EscapesAreFoundAtEveryPlaceAndAlignment)
{
    // Raw bytes and the form they must take. The empty pair stands for values that need no work,
    // \x80 is a continuation byte without a lead byte, and \xc3\xa9 is a valid pair that must pass
    // unchanged even when it straddles two blocks.
    const std::pair<std::string, std::string> specials[] = {
        {"", ""}, {"\\", R"(\\)"}, {"\"", R"(\")"}, {"\n", R"(\n)"}, {"\x80", "\xef\xbf\xbd"}, {"\xc3\xa9", "\xc3\xa9"}};
    GuardedPage guarded;
    char pool[96];
    const char *names[] = {"k"};
    for (auto &[raw, escaped] : specials) {
        // Up to 36 characters, so a value can cover two runs of 16 bytes and leave a rest.
        for (size_t len = 0; len <= 36; len++) {
            // The start, the middle and the end, and the places around the 16th byte. Some
            // coincide for short lengths, which merely repeats a check.
            for (size_t at : {size_t{0}, len / 2, size_t{15}, size_t{16}, size_t{17}, len}) {
                // Places past the end do not exist for this length; len - at below would wrap
                // around.
                if (at > len)
                    continue;
                std::string value = std::string(at, 'a') + raw + std::string(len - at, 'b');
                std::string want = "{k=\"" + std::string(at, 'a') + escaped + std::string(len - at, 'b') + "\"";
                for (size_t align = 0; align < 16; align++) {
                    // pool itself has no fixed alignment, but sixteen successive offsets cover
                    // each remainder modulo 16.
                    memcpy(pool + align, value.c_str(), value.size() + 1);
                    // A scan that reads whole blocks must not touch the byte behind the terminator
                    // here: it lies on the guard page and the read would fault.
                    char *at_end = guarded.at_end(value);
                    for (char *v : {pool + align, at_end}) {
                        char *values[] = {v};
                        const nuv_label_set labels = {const_cast<char **>(names), values, 1};
                        // serialize_labels writes this separator before the first label, and it
                        // leaves the closing brace to its caller, so want has none either.
                        char sep = '{';
                        serialize_labels(&labels, &q_, &sep);
                        ASSERT_EQ(drain(), want) << "special at " << at << " of " << len << ", offset " << align;
                    }
                }
            }
        }
    }
}

// An OpenMetrics help text is an escaped string (backslash, line feed and
// double quote); the 0.0.4 text escapes backslash and line feed only.
TEST_F(TextTest, HelpTextsEscapeQuotesInOpenMetricsOnly)
{
    // One raw help with its form in each text. In the sixth row backslash, quote and line feed
    // stand side by side: OpenMetrics escapes all three, the 0.0.4 text leaves the quote bare.
    const struct {
        const char *raw, *openmetrics, *text004;
    } cases[] = {
        {"say \"hi\" \\ path\nnext", R"(say \"hi\" \\ path\nnext)", R"(say "hi" \\ path\nnext)"},
        {"\\", R"(\\)", R"(\\)"},
        {"\n", R"(\n)", R"(\n)"},
        {"only \"quotes\"", R"(only \"quotes\")", "only \"quotes\""},
        {"\"", R"(\")", "\""},
        {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
        {"plain", "plain", "plain"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.openmetrics);
        nuv_stats_new_counter_v(&reg_, "c", c.raw, nullptr);
        nuv_stats_new_gauge_v(&reg_, "g", c.raw, nullptr);
        EXPECT_EQ(pass(), std::string("# HELP c ") + c.openmetrics + "\n# TYPE c counter\nc_total 0\n# HELP g " +
                              c.openmetrics + "\n# TYPE g gauge\ng 0\n# EOF\n");
        // Append mode is off (the 1 of other tests is 0 here), so each row is described in full
        // although stream_ lives on from row to row.
        nuv_stats_serialize_ctx ctx = {&reg_, &q_, "", 0, 0, TEXT_004};
        EXPECT_EQ(pass_append(&ctx), std::string("# HELP c_total ") + c.text004 +
                                         "\n# TYPE c_total counter\nc_total 0\n# HELP g " + c.text004 +
                                         "\n# TYPE g gauge\ng 0\n");
        clear_registry();
    }
}

TEST_F(TextTest, InvalidUtf8BecomesReplacementCharacterPerByte)
{
// U+FFFD in UTF-8. As a literal of its own it joins its neighbours by concatenation, without the
// escape \xbd swallowing hex digits that follow.
#define FFFD "\xef\xbf\xbd"
    // Each invalid byte becomes one replacement character of its own rather than one for the whole
    // sequence: the cut \xe2\x82 gives two and \xf4\x90\x80\x80 gives four. Decoding resumes at
    // the next byte, so the quote after \xff is still escaped.
    const struct {
        const char *raw, *label_text, *help_text;
    } cases[] = {
        {"ok\xff", "ok" FFFD, "ok" FFFD},
        {"\x80", FFFD, FFFD},
        {"\xe2\x82", FFFD FFFD, FFFD FFFD},                                // cut short
        {"\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},                  // whole
        {"\xc0\xaf", FFFD FFFD, FFFD FFFD},                                // overlong
        {"\xe0\x80\xaf", FFFD FFFD FFFD, FFFD FFFD FFFD},                  // overlong
        {"\xed\xa0\x80", FFFD FFFD FFFD, FFFD FFFD FFFD},                  // surrogate
        {"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD},    // above U+10FFFF
        {"\xf5\x80\x80\x80", FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD},    // no such lead byte
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},      // whole
        {"\xf0\x9f\x98", FFFD FFFD FFFD, FFFD FFFD FFFD},                  // cut short
        {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80" FFFD, "\xf0\x9f\x98\x80" FFFD},
        {"\xc3\xa9\xff\"", "\xc3\xa9" FFFD "\\\"", "\xc3\xa9" FFFD "\\\""}, // with a quote
        {"\xe2\x82\n\\", FFFD FFFD "\\n\\\\", FFFD FFFD "\\n\\\\"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label_text);
        nuv_metric *g = nuv_stats_new_gauge_v(&reg_, "m", c.raw, LV("v"));
        nuv_stats_setv(g, LV(c.raw), 1);
        EXPECT_EQ(pass(), std::string("# HELP m ") + c.help_text + "\n# TYPE m gauge\nm{v=\"" + c.label_text +
                              "\"} 1\n# EOF\n");
        // The stored bytes are unchanged: the same raw value finds the same child.
        nuv_stats_setv(g, LV(c.raw), 2);
        EXPECT_EQ(family(g)->child_count, 1);
        clear_registry();
    }
#undef FFFD
}

TEST_F(TextTest, NonFiniteValuesUseOpenMetricsNames)
{
    nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "nan", "N.", nullptr), nullptr, NAN);
    nuv_metric *negnan = nuv_stats_new_gauge_v(&reg_, "negnan", "N.", nullptr);
    // OpenMetrics has one name for not-a-number, so the sign bit must not reach the text.
    nuv_stats_setv(negnan, nullptr, -NAN);
    ASSERT_TRUE(std::signbit(negnan->value)); // printf would write it "-nan"
    nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "inf", "I.", nullptr), nullptr, INFINITY);
    nuv_stats_new_gauge_v(&reg_, "neginf", "I.", nullptr)->value = -INFINITY; // no value operation sets it
    nuv_stats_setv(nuv_stats_new_counter_v(&reg_, "cinf", "C.", nullptr), nullptr, INFINITY);
    nuv_metric *fam = nuv_stats_new_gauge_v(&reg_, "fam", "F.", LV("k"));
    nuv_stats_setv(fam, LV("x"), NAN);
    // Creates the child and returns it held, so that its value can be stored directly, like that
    // of neginf above; freeing the handle later gives the hold back and leaves the child in the
    // family.
    nuv_metric_l *y = nuv_stats_get_with_lvs(fam, LV("y"));
    y->value = -INFINITY;
    nuv_stats_free_metric(NUV_CHILD_METRIC(y));
    const double b[] = {1};
    // An observed NaN is counted at the first bound and turns the sum into NaN: both bucket lines
    // read 1.
    nuv_stats_observev(nuv_stats_new_hist_v(&reg_, "hnan", "H.", b, 1, nullptr), nullptr, NAN);
    const uint64_t counts[] = {0, 1};
    // Setting a histogram takes a sum of -INFINITY as it is, here with one value in the overflow
    // counter.
    nuv_stats_hist_setv(nuv_stats_new_hist_v(&reg_, "hinf", "H.", b, 1, LV("k")), -INFINITY, counts, 2, LV("z"));
    EXPECT_EQ(pass(),
              "# HELP nan N.\n# TYPE nan gauge\nnan NaN\n"
              "# HELP negnan N.\n# TYPE negnan gauge\nnegnan NaN\n"
              "# HELP inf I.\n# TYPE inf gauge\ninf +Inf\n"
              "# HELP neginf I.\n# TYPE neginf gauge\nneginf -Inf\n"
              "# HELP cinf C.\n# TYPE cinf counter\ncinf_total +Inf\n"
              "# HELP fam F.\n# TYPE fam gauge\nfam{k=\"x\"} NaN\nfam{k=\"y\"} -Inf\n"
              "# HELP hnan H.\n# TYPE hnan histogram\n"
              "hnan_bucket{le=\"1.0\"} 1\nhnan_bucket{le=\"+Inf\"} 1\nhnan_sum NaN\nhnan_count 1\n"
              "# HELP hinf H.\n# TYPE hinf histogram\n"
              "hinf_bucket{le=\"1.0\",k=\"z\"} 0\nhinf_bucket{le=\"+Inf\",k=\"z\"} 1\n"
              "hinf_sum{k=\"z\"} -Inf\nhinf_count{k=\"z\"} 1\n"
              "# EOF\n");
}

// Every value and exemplar time reads back as the double it is, in every
// text: sixteen significant digits where they do (9.2 stays
// 9.199999999999999, which reads back), seventeen where they do not:
// gauges (0.1 + 0.2 was written 0.3, a sum of histograms' kind lost its
// last digit), huge and subnormal values, a histogram's sum, an exemplar's
// value and time; with timestamps (the log files' text) and in 0.0.4.
TEST_F(TextTest, ValuesReadBackAsTheSameDoubleInEveryText)
{
    // Each value tests another edge. 9.2 reads back from sixteen digits although they look odd;
    // doubles near 1e21 lie 131072 apart, so adding 1e5 moves to the next one, which needs
    // seventeen digits to be told from 1e21; 5e-324 is the smallest positive double.
    const std::pair<const char *, double> gauges[] = {
        {"point3", 0.1 + 0.2}, {"sum", 24647502.444335938}, {"short", 9.2}, {"huge", 1e21 + 1e5}, {"tiny", 5e-324}};
    for (auto &[name, v] : gauges)
        nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, name, "G.", nullptr), nullptr, v);
    const double b[] = {1};
    nuv_metric *h = nuv_stats_new_hist_v(&reg_, "h", "H.", b, 1, nullptr);
    nuv_stats_observev(h, nullptr, 0.1);
    nuv_stats_observev(h, nullptr, 0.2);
    const char *trace[] = {"trace_id", nullptr}, *abc[] = {"abc", nullptr};
    const nuv_stats_exemplar e = {trace, abc, 1703496000.1234567};
    // The amount added is also the exemplar's value: 0.1 + 0.7 is 0.7999999999999999 in both
    // places.
    nuv_stats_addv_exemplar(nuv_stats_new_counter_v(&reg_, "c", "C.", nullptr), nullptr, 0.1 + 0.7, &e);
    // @ stands for the line's timestamp, if any.
    const std::string samples = "# HELP point3 G.\n# TYPE point3 gauge\npoint3 0.30000000000000004@\n"
                                "# HELP sum G.\n# TYPE sum gauge\nsum 24647502.444335938@\n"
                                "# HELP short G.\n# TYPE short gauge\nshort 9.199999999999999@\n"
                                "# HELP huge G.\n# TYPE huge gauge\nhuge 1.0000000000000001e+21@\n"
                                "# HELP tiny G.\n# TYPE tiny gauge\ntiny 4.940656458412465e-324@\n"
                                "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1.0\"} 2@\nh_bucket{le=\"+Inf\"} 2@\n"
                                "h_sum 0.30000000000000004@\nh_count 2@\n";
    // Puts the suffix in place of every @. No suffix used here contains an @, so the search comes
    // to an end.
    auto stamped = [](std::string t, const char *suffix) {
        for (size_t at; (at = t.find('@')) != std::string::npos;)
            t.replace(at, 1, suffix);
        return t;
    };
    // Kept apart from samples because an exemplar follows the timestamp on its line, and the 0.0.4
    // text leaves it out.
    const std::string ex = " # {trace_id=\"abc\"} 0.7999999999999999 1703496000.1234567\n";
    EXPECT_EQ(pass(),
              stamped(samples, "") + "# HELP c C.\n# TYPE c counter\nc_total 0.7999999999999999" + ex + "# EOF\n");
    EXPECT_EQ(pass_ts(1700000000005), stamped(samples, " 1700000000.005") +
                                          "# HELP c C.\n# TYPE c counter\nc_total 0.7999999999999999 1700000000.005" +
                                          ex + "# EOF\n");
    EXPECT_EQ(text(TEXT_004),
              stamped(samples, "") + "# HELP c_total C.\n# TYPE c_total counter\nc_total 0.7999999999999999\n");
}

TEST_F(TextTest, NonFiniteBoundsUseOpenMetricsNames)
{
    // A last bound of +Inf is the closing bucket itself (see the next test).
    EXPECT_EQ(hist_text({-INFINITY, 0, INFINITY}), zero_buckets_text({"-Inf", "0.0"}));
    // A NaN bound is written as NaN without a ".0", alone or between ordinary bounds.
    EXPECT_EQ(hist_text({NAN}), zero_buckets_text({"NaN"}));
    EXPECT_EQ(hist_text({1, NAN, 2}), zero_buckets_text({"1.0", "NaN", "2.0"}));
    EXPECT_EQ(hist_text({1}, {1, 0}, INFINITY),
              "h_bucket{le=\"1.0\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum +Inf\nh_count 1\n");
}

// Regression: bounds ending in +Inf wrote two le="+Inf" lines, and Prometheus
// kept one series of the two. The +Inf bound's counter and the overflow
// counter go into the one line, plain or labeled, with the le texts tabled
// (up to 64 bounds) or worked out per child (beyond).
TEST_F(TextTest, AUserBoundOfInfGivesOneInfBucketLine)
{
    // The only bound is +Inf with 2, the overflow has 1: one line with 3.
    EXPECT_EQ(hist_text({INFINITY}, {2, 1}, 7), "h_bucket{le=\"+Inf\"} 3\nh_sum 7\nh_count 3\n");
    // The counter of the +Inf bound joins the running total: 1 + 2 + 0 = 3.
    EXPECT_EQ(hist_text({1, INFINITY}, {1, 2, 0}, 6.5),
              "h_bucket{le=\"1.0\"} 1\nh_bucket{le=\"+Inf\"} 3\nh_sum 6.5\nh_count 3\n");

    const double one_inf[] = {1, INFINITY};
    nuv_metric *plain = nuv_stats_new_hist_v(&reg_, "plain", "P.", one_inf, 2, nullptr);
    nuv_metric *fam = nuv_stats_new_hist_v(&reg_, "fam", "F.", one_inf, 2, LV("k"));
    // 0.5 lands at the first bound. 5.0 and INFINITY are above it and end in the closing line,
    // which makes 3; the sum is infinite through the last value.
    for (double v : {0.5, 5.0, static_cast<double>(INFINITY)}) {
        nuv_stats_observev(plain, nullptr, v);
        nuv_stats_observev(fam, LV("a"), v);
    }
    EXPECT_EQ(pass(), "# HELP plain P.\n# TYPE plain histogram\n"
                      "plain_bucket{le=\"1.0\"} 1\nplain_bucket{le=\"+Inf\"} 3\nplain_sum +Inf\nplain_count 3\n"
                      "# HELP fam F.\n# TYPE fam histogram\n"
                      "fam_bucket{le=\"1.0\",k=\"a\"} 1\nfam_bucket{le=\"+Inf\",k=\"a\"} 3\n"
                      "fam_sum{k=\"a\"} +Inf\nfam_count{k=\"a\"} 3\n"
                      "# EOF\n");
    clear_registry();

    for (int n : {64, 65, 70}) {
        SCOPED_TRACE(n);
        std::vector<double> bounds;
        for (int i = 1; i < n; i++)
            bounds.push_back(i);
        bounds.push_back(INFINITY);
        nuv_metric *h = nuv_stats_new_hist_v(&reg_, "h", "H.", bounds.data(), n, LV("k"));
        nuv_stats_observev(h, LV("a"), 2);
        // Above all finite bounds, so it counts in the +Inf line only. The sum stays 1e300, since
        // the 2 is lost to rounding.
        nuv_stats_observev(h, LV("a"), 1e300);
        std::string want = "# HELP h H.\n# TYPE h histogram\n";
        // The value 2 is above the bound 1 and within 2, so the first line shows 0 and the later
        // ones 1.
        for (int i = 1; i < n; i++)
            want += "h_bucket{le=\"" + std::to_string(i) + ".0\",k=\"a\"} " + (i < 2 ? "0" : "1") + "\n";
        want += "h_bucket{le=\"+Inf\",k=\"a\"} 2\nh_sum{k=\"a\"} 1e+300\nh_count{k=\"a\"} 2\n# EOF\n";
        EXPECT_EQ(pass(), want);
        nuv_stats_free_metric(h);
    }
}

// ---------------------------------------------------------------------------
// Append mode and descriptions.

TEST_F(TextTest, AppendModeWritesEachDescriptionOnceAndNoEof)
{
    nuv_stats_new_gauge_v(&reg_, "g", "G.", nullptr);
    nuv_metric *f = nuv_stats_new_counter_v(&reg_, "f", "F.", LV("k"));
    // The 1 turns append mode on: no # EOF, and a description only when the stream has not had it.
    nuv_stats_serialize_ctx ctx = {&reg_, &q_, "", 1, 0};

    EXPECT_EQ(pass_append(&ctx), "# HELP g G.\n# TYPE g gauge\ng 0\n"); // f: no child yet, nothing written

    // The family gets its first child here, so its description goes out with the next pass, in the
    // middle of the stream.
    nuv_stats_setv(f, LV("a"), 4);
    EXPECT_EQ(pass_append(&ctx), "g 0\n# HELP f F.\n# TYPE f counter\nf_total{k=\"a\"} 4\n");
    EXPECT_EQ(pass_append(&ctx), "g 0\nf_total{k=\"a\"} 4\n");

    // Outside append mode every pass describes, and the stream is left alone.
    nuv_stats_new_gauge_v(&reg_, "late", "L.", nullptr);
    const std::string full = "# HELP g G.\n# TYPE g gauge\ng 0\n# HELP f F.\n# TYPE f counter\n"
                             "f_total{k=\"a\"} 4\n# HELP late L.\n# TYPE late gauge\nlate 0\n# EOF\n";
    EXPECT_EQ(pass(), full);
    EXPECT_EQ(pass(), full);
    // late was described by the two plain passes, but not in this stream, so its description is
    // still due.
    EXPECT_EQ(pass_append(&ctx), "g 0\nf_total{k=\"a\"} 4\n# HELP late L.\n# TYPE late gauge\nlate 0\n");
}

TEST_F(TextTest, AppendModeWithTimestamps)
{
    nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "g", "G.", nullptr), nullptr, 2);
    nuv_stats_serialize_ctx ctx = {&reg_, &q_, nullptr, 1, 0};
    stream_ = stream_descriptions_new();
    ctx.described = stream_;
    serialize_registry_ts_at(&ctx, 1700000000005);
    EXPECT_EQ(drain(), "# HELP g G.\n# TYPE g gauge\ng 2 1700000000.005\n");
    serialize_registry_ts_at(&ctx, 1700000001000);
    EXPECT_EQ(drain(), "g 2 1700000001.000\n");
    EXPECT_EQ(ctx.suffix, nullptr); // no pointer to the pass's suffix buffer is left behind
}

// ---------------------------------------------------------------------------
// The 0.0.4 text: the same pass through the second writer.

TEST_F(TextTest, Text004NamesCountersBySampleAndHasNoEof)
{
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "jobs", "Jobs done.", nullptr);
    nuv_metric *cf = nuv_stats_new_counter_v(&reg_, "io_requests", "Requests \\ served.\nTwice.", LV("op"));
    nuv_metric *g = nuv_stats_new_gauge_v(&reg_, "queue_depth", "Items waiting.", nullptr);
    const double bounds[] = {0.5, 1};
    nuv_metric *h = nuv_stats_new_hist_v(&reg_, "latency_seconds", "Request latency.", bounds, 2, LV("op"));
    nuv_stats_new_counter_v(&reg_, "idle", "No children.", LV("k")); // a family without children: nothing
    nuv_stats_addv(c, nullptr, 3);
    nuv_stats_addv(cf, LV("re\"a\\d\n"), 12);
    nuv_stats_setv(g, nullptr, NAN);
    // 0.25 lands at the first bound and 7 in the overflow: the lines read 1, 1, 2 and the sum is
    // 7.25.
    nuv_stats_observev(h, LV("read"), 0.25);
    nuv_stats_observev(h, LV("read"), 7);

    nuv_stats_serialize_ctx ctx = {&reg_, &q_, "", 0, 0, TEXT_004};
    serialize_registry(&ctx);
    const std::string body = "# HELP jobs_total Jobs done.\n# TYPE jobs_total counter\njobs_total 3\n"
                             "# HELP io_requests_total Requests \\\\ served.\\nTwice.\n"
                             "# TYPE io_requests_total counter\n"
                             "io_requests_total{op=\"re\\\"a\\\\d\\n\"} 12\n"
                             "# HELP queue_depth Items waiting.\n# TYPE queue_depth gauge\nqueue_depth NaN\n"
                             "# HELP latency_seconds Request latency.\n# TYPE latency_seconds histogram\n"
                             "latency_seconds_bucket{le=\"0.5\",op=\"read\"} 1\n"
                             "latency_seconds_bucket{le=\"1.0\",op=\"read\"} 1\n"
                             "latency_seconds_bucket{le=\"+Inf\",op=\"read\"} 2\n"
                             "latency_seconds_sum{op=\"read\"} 7.25\nlatency_seconds_count{op=\"read\"} 2\n";
    EXPECT_EQ(drain(), body);

    // Timestamps in milliseconds on every sample line, none on descriptions.
    nuv_stats_serialize_ctx ts = {&reg_, &q_, nullptr, 0, 0, TEXT_004};
    serialize_registry_ts_at(&ts, 1700000000005);
    std::string stamped = drain();
    EXPECT_EQ(stamped.find("jobs_total 3 1700000000005\n"), stamped.find("jobs_total 3"));
    EXPECT_NE(stamped.find("latency_seconds_count{op=\"read\"} 2 1700000000005\n"), std::string::npos) << stamped;
    EXPECT_EQ(stamped.find(" 1700000000.005"), std::string::npos);
    size_t lines = 0, stamped_lines = 0;
    std::istringstream in(stamped);
    for (std::string l; std::getline(in, l);) {
        lines++;
        // The stamp is 14 characters, a blank and 13 digits; the length test keeps l.size() - 14
        // from wrapping.
        stamped_lines += l.size() > 14 && l.compare(l.size() - 14, 14, " 1700000000005") == 0;
        // Exactly one of the two must hold for each line: it is a description, or it carries the
        // stamp.
        EXPECT_EQ(l[0] == '#', l.find(" 1700000000005") == std::string::npos) << l;
    }
    // One line each for jobs, io_requests and queue_depth, and five for the histogram: three
    // buckets, sum and count.
    EXPECT_EQ(stamped_lines, 8u);
    // The 8 samples and a HELP and a TYPE line for each of the four metrics that wrote something.
    EXPECT_EQ(lines, 16u);

    // The OpenMetrics pass right after is unchanged by the other writer.
    std::string om = pass();
    // The first 61 characters hold the three lines of jobs (23 + 20 + 13 = 56) and five of the
    // next description. The description says jobs again here, not jobs_total.
    EXPECT_EQ(om.substr(0, 61), "# HELP jobs Jobs done.\n# TYPE jobs counter\njobs_total 3\n# HEL");
    EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
}

TEST_F(TextTest, Text004AppendModeDescribesOnceUnderTheSampleName)
{
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "b", "B.", nullptr);
    nuv_stats_addv(c, nullptr, 1);
    nuv_stats_serialize_ctx ctx = {&reg_, &q_, "", 1, 0, TEXT_004};
    EXPECT_EQ(pass_append(&ctx), "# HELP b_total B.\n# TYPE b_total counter\nb_total 1\n");
    EXPECT_EQ(pass_append(&ctx), "b_total 1\n");
}

// ---------------------------------------------------------------------------
// Collectors and the stale-child sweep.

TEST_F(TextTest, CollectorsRunInOrderBeforeAnyText)
{
    // What the collectors see and leave: their order, and how many bytes the queue held when each
    // one ran.
    struct Seen {
        bufqueue *q;
        std::string order;
        std::vector<uint32_t> bytes;
    } seen = {&q_, "", {}};
    auto first = [](void *arg) {
        auto *s = static_cast<Seen *>(arg);
        s->order += "1";
        s->bytes.push_back(s->q->bytes);
    };
    auto second = [](void *arg) {
        auto *s = static_cast<Seen *>(arg);
        s->order += "2";
        s->bytes.push_back(s->q->bytes);
    };
    EXPECT_EQ(pass(), "# EOF\n"); // no collector, no metric
    nuv_stats_add_collector(&reg_, first, &seen);
    nuv_stats_add_collector(&reg_, second, &seen);
    EXPECT_EQ(pass(), "# EOF\n");
    nuv_stats_new_gauge_v(&reg_, "g", "G.", nullptr);
    EXPECT_EQ(pass(), "# HELP g G.\n# TYPE g gauge\ng 0\n# EOF\n");
    EXPECT_EQ(seen.order, "1212");
    // Zero each time: not a byte was in the queue before the last collector had run.
    EXPECT_EQ(seen.bytes, (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(TextTest, MetricsAndCollectorsMadeByACollectorJoinTheSamePass)
{
    struct State {
        nuv_stats_registry *reg;
        nuv_metric *early = nullptr;
        nuv_metric *late = nullptr;
        int calls = 0;
    } st = {&reg_};
    // The first collector creates a metric and appends a second collector,
    // which sets it: both the metric and the collector count in this pass.
    static const nuv_stats_collect_fn setter = [](void *arg) {
        auto *s = static_cast<State *>(arg);
        nuv_stats_setv(s->late, nullptr, 7);
        nuv_stats_setv(s->early, LV("e"), 3);
    };
    // Captures nothing and still reaches setter, because setter is static.
    auto maker = [](void *arg) {
        auto *s = static_cast<State *>(arg);
        // Without this guard each pass would add another gauge and another collector.
        if (s->calls++ == 0) {
            s->late = nuv_stats_new_gauge_v(s->reg, "late", "Made by a collector.", nullptr);
            nuv_stats_add_collector(s->reg, setter, s);
        }
    };
    st.early = nuv_stats_new_gauge_v(&reg_, "early", "E.", LV("k"));
    nuv_stats_add_collector(&reg_, maker, &st);
    EXPECT_EQ(pass(), "# HELP early E.\n# TYPE early gauge\nearly{k=\"e\"} 3\n"
                      "# HELP late Made by a collector.\n# TYPE late gauge\nlate 7\n# EOF\n");
    // The list grew while it was being walked, yet its first entry ran once.
    EXPECT_EQ(st.calls, 1);
}

TEST_F(TextTest, StaleChildrenAreWrittenOnceThenFreedAtTheCutOff)
{
    nuv_metric *g = nuv_stats_new_gauge_v(&reg_, "g", "G.", LV("k"));
    clock_.set(T0 - 1000000);
    nuv_metric_l *held = nuv_stats_get_with_lvs(g, LV("held")); // bucket 2
    clock_.set(T0);
    nuv_stats_setv(g, LV("old"), 1); // bucket 4, accessed at T0
    clock_.set(T0 + 1);
    nuv_stats_setv(g, LV("young"), 2); // bucket 7, a millisecond later
    // The default age, 30 minutes in milliseconds.
    EXPECT_EQ(reg_.gc_ms, 1800000);

    // The cut-off is now minus gc_ms. old was stamped at T0 exactly, and a stamp equal to the
    // cut-off counts as stale.
    clock_.set(T0 + 1800000); // cut-off T0
    const std::string head = "# HELP g G.\n# TYPE g gauge\n";
    // The sweep happens in the same pass as the writing: old still appears here and is gone
    // afterwards, which child_count shows.
    EXPECT_EQ(pass(), head + "g{k=\"held\"} 0\ng{k=\"old\"} 1\ng{k=\"young\"} 2\n# EOF\n");
    EXPECT_EQ(family(g)->child_count, 2);
    EXPECT_EQ(pass(), head + "g{k=\"held\"} 0\ng{k=\"young\"} 2\n# EOF\n");

    clock_.set(T0 + 1800001); // cut-off T0 + 1
    // young, stamped T0 + 1, has now reached the cut-off and gets its last line.
    EXPECT_EQ(pass(), head + "g{k=\"held\"} 0\ng{k=\"young\"} 2\n# EOF\n");
    EXPECT_EQ(pass(), head + "g{k=\"held\"} 0\n# EOF\n");

    // A held child is never collected, however old; its release stamps it.
    clock_.set(T0 + 100000000000);
    EXPECT_EQ(pass(), head + "g{k=\"held\"} 0\n# EOF\n");
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
    // One millisecond short of the age: the cut-off lies just before the stamp, and the child
    // stays.
    clock_.set(T0 + 100000000000 + 1799999);
    EXPECT_EQ(pass(), head + "g{k=\"held\"} 0\n# EOF\n");
    // Now the cut-off equals the stamp: one more line, then the child is freed.
    clock_.set(T0 + 100000000000 + 1800000);
    EXPECT_EQ(pass(), head + "g{k=\"held\"} 0\n# EOF\n");
    EXPECT_EQ(family(g)->child_count, 0);
    EXPECT_EQ(pass(), "# EOF\n"); // the family has no child left: nothing, not even its description
}

TEST_F(TextTest, GcAgeZeroCollectsAChildRefreshedInThePass)
{
    // With age 0 the cut-off is now itself, so a child stamped in the current millisecond is
    // already stale; only a hold protects it.
    nuv_stats_set_gc(&reg_, 0);
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "c", "C.", LV("k"));
    nuv_metric_l *held = nuv_stats_get_with_lvs(c, LV("held")); // bucket 2
    nuv_stats_setv(c, LV("x"), 1);                              // bucket 13, stamped now: the cut-off
    const std::string head = "# HELP c C.\n# TYPE c counter\n";
    EXPECT_EQ(pass(), head + "c_total{k=\"held\"} 0\nc_total{k=\"x\"} 1\n# EOF\n");
    EXPECT_EQ(family(c)->child_count, 1);
    EXPECT_EQ(pass(), head + "c_total{k=\"held\"} 0\n# EOF\n");
    nuv_stats_free_metric(NUV_CHILD_METRIC(held)); // released now: collected by the next pass
    EXPECT_EQ(pass(), head + "c_total{k=\"held\"} 0\n# EOF\n");
    EXPECT_EQ(pass(), "# EOF\n");
}

TEST_F(TextTest, NegativeGcAgeCollectsEvenChildrenStampedAhead)
{
    // Subtracting -1000 puts the cut-off a second into the future, so children can be stamped
    // before, at and after it.
    nuv_stats_set_gc(&reg_, -1000); // cut-off: now + 1000
    nuv_metric *c = nuv_stats_new_counter_v(&reg_, "c", "C.", LV("k"));
    nuv_metric_l *held = nuv_stats_get_with_lvs(c, LV("held"));
    nuv_stats_setv(c, LV("x"), 1);
    // Moves the clock ahead only to stamp y and z; it goes back to T0 before the pass.
    clock_.set(T0 + 1000);
    nuv_stats_setv(c, LV("y"), 2); // bucket 14, stamped exactly at the cut-off to come
    clock_.set(T0 + 1001);
    nuv_stats_setv(c, LV("z"), 3); // bucket 15, a millisecond after it
    clock_.set(T0);
    const std::string head = "# HELP c C.\n# TYPE c counter\n";
    // The cut-off is T0 + 1000. x (T0) and y (T0 + 1000) are not after it and get their last
    // lines, z (T0 + 1001) stays.
    EXPECT_EQ(pass(), head + "c_total{k=\"held\"} 0\nc_total{k=\"x\"} 1\nc_total{k=\"y\"} 2\n"
                             "c_total{k=\"z\"} 3\n# EOF\n");
    EXPECT_EQ(pass(), head + "c_total{k=\"held\"} 0\nc_total{k=\"z\"} 3\n# EOF\n");
    // Moves the cut-off to T0 + 1001, the stamp of z.
    clock_.set(T0 + 1);
    EXPECT_EQ(pass(), head + "c_total{k=\"held\"} 0\nc_total{k=\"z\"} 3\n# EOF\n");
    EXPECT_EQ(pass(), head + "c_total{k=\"held\"} 0\n# EOF\n");
    EXPECT_EQ(family(c)->child_count, 1);
    nuv_stats_free_metric(NUV_CHILD_METRIC(held));
}

TEST_F(TextTest, CutOffIsTakenBeforeTheCollectorsRun)
{
    // The collector moves the clock on: a cut-off taken after it would collect
    // the child, the one taken before keeps it.
    struct State {
        FixedClock *clock;
    } st = {&clock_};
    // With an age of 10 the cut-off is T0 - 10 when taken before the collector and T0 + 90 after
    // it; the child is stamped T0 - 5, between the two.
    nuv_stats_set_gc(&reg_, 10);
    nuv_metric *g = nuv_stats_new_gauge_v(&reg_, "g", "G.", LV("k"));
    clock_.set(T0 - 5);
    nuv_stats_setv(g, LV("x"), 1);
    clock_.set(T0);
    nuv_stats_collector *c = nuv_stats_add_collector(
        &reg_, [](void *arg) { static_cast<State *>(arg)->clock->set(T0 + 100); }, &st);
    EXPECT_EQ(pass(), "# HELP g G.\n# TYPE g gauge\ng{k=\"x\"} 1\n# EOF\n");
    EXPECT_EQ(family(g)->child_count, 1);
    // The clock stays at T0 + 100, where the collector left it, so the next cut-off is T0 + 90,
    // past the child's stamp.
    nuv_stats_remove_collector(c);
    EXPECT_EQ(pass(), "# HELP g G.\n# TYPE g gauge\ng{k=\"x\"} 1\n# EOF\n"); // now at T0 + 100
    EXPECT_EQ(family(g)->child_count, 0);
}

TEST_F(TextTest, ACollectorTouchingAChildKeepsIt)
{
    struct State {
        nuv_metric *g;
    } st = {nullptr};
    // The cut-off of the first pass is T0 - 1, so both children, stamped T0 - 10, would be stale.
    nuv_stats_set_gc(&reg_, 1);
    st.g = nuv_stats_new_gauge_v(&reg_, "g", "G.", LV("k"));
    clock_.set(T0 - 10);
    nuv_stats_setv(st.g, LV("x"), 1);
    nuv_stats_setv(st.g, LV("y"), 1);
    clock_.set(T0);
    // Adding to x stamps it with the current time, after the cut-off was taken but before the
    // sweep reaches it.
    nuv_stats_add_collector(&reg_, [](void *arg) { nuv_stats_addv(static_cast<State *>(arg)->g, LV("x"), 1); },
                            &st);
    const std::string head = "# HELP g G.\n# TYPE g gauge\n";
    EXPECT_EQ(pass(), head + "g{k=\"x\"} 2\ng{k=\"y\"} 1\n# EOF\n"); // x 13, y 14
    EXPECT_EQ(pass(), head + "g{k=\"x\"} 3\n# EOF\n");
    EXPECT_EQ(family(st.g)->child_count, 1);
}

TEST_F(TextTest, HistogramChildrenAreSweptToo)
{
    const double b[] = {1};
    nuv_metric *h = nuv_stats_new_hist_v(&reg_, "h", "H.", b, 1, LV("k"));
    nuv_stats_observev(h, LV("a"), 0.5);
    // Puts the cut-off at T0, the stamp of the only child.
    clock_.set(T0 + 1800000);
    const std::string text = "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1.0\",k=\"a\"} 1\n"
                             "h_bucket{le=\"+Inf\",k=\"a\"} 1\nh_sum{k=\"a\"} 0.5\nh_count{k=\"a\"} 1\n# EOF\n";
    EXPECT_EQ(pass(), text);
    EXPECT_EQ(family(h)->child_count, 0);
    EXPECT_EQ(pass(), "# EOF\n");
}

// ---------------------------------------------------------------------------
// Assertions.

TEST_F(TextDeathTest, SerializeMetricRefusesChildrenAndUnknownTypes)
{
    nuv_metric *g = nuv_stats_new_gauge_v(&reg_, "g", "G.", LV("k"));
    nuv_metric_l *child = nuv_stats_get_with_lvs(g, LV("x"));
    nuv_stats_serialize_ctx ctx = {&reg_, &q_, "", 0, 0};
    // EXPECT_DEATH runs the statement in a child process and matches its error output, so the
    // registry and q_ here are untouched.
    EXPECT_DEATH(serialize_metric(NUV_CHILD_METRIC(child), &ctx), "prometheus.*serialize_metric");
    // A metric made by hand and never registered. Its name and help are set so that only the kind
    // in flags can be the reason to abort.
    nuv_metric none = {};
    none.name = const_cast<char *>("x");
    none.help = const_cast<char *>("");
    EXPECT_DEATH(serialize_metric(&none, &ctx), "prometheus.*serialize_metric");
    none.flags = NUV_METRIC_LABELED;
    EXPECT_DEATH(serialize_metric(&none, &ctx), "prometheus.*serialize_metric");
    none.flags = 4;
    EXPECT_DEATH(serialize_metric(&none, &ctx), "prometheus.*serialize_metric");
    none.flags = NUV_METRIC_LABELED | 7;
    EXPECT_DEATH(serialize_metric(&none, &ctx), "prometheus.*serialize_metric");
    // serialize_description has a check of its own, reached here with an unknown type 7.
    family_desc d{};
    d.name = "x";
    d.help = "";
    d.type = 7;
    EXPECT_DEATH(serialize_description(&q_, &d, "", TEXT_OPENMETRICS), "prometheus.*serialize_description");
    nuv_stats_free_metric(NUV_CHILD_METRIC(child));
}

// ---------------------------------------------------------------------------
// The strict OpenMetrics parser of python3-prometheus-client as a peer.

struct JSample {
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;
    // Text rather than a number, since JSON has no NaN or infinity.
    std::string value;
    std::string le; // empty: no le label
    bool le_exact = false;
};

// A family as the parser should report it: for a counter the name is without _total, unlike the
// names of its samples.
struct JFamily {
    std::string name, type, help;
    std::vector<JSample> samples;
};

// Escapes the quote, the backslash and control characters. Bytes from 0x80 up pass unchanged, so s
// must already be valid UTF-8 with any replacement characters in place.
std::string json_string(const std::string &s)
{
    std::string out = "\"";
    // unsigned, because a plain char of 0x80 or more can be negative and would fall under c <
    // 0x20.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// The spelling of numbers in the expected JSON. A NaN loses its sign, which printf may show, and
// 17 digits let any finite double read back exactly.
std::string num(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    char buf[40];
    snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

// timestamp goes in as raw JSON: null when samples carry no time, or a pair such as [1700000000,
// 5000000] of seconds and nanoseconds.
std::string to_json(const std::vector<JFamily> &families, const char *timestamp)
{
    std::ostringstream o;
    o << "{\"timestamp\": " << timestamp << ", \"families\": [";
    for (size_t i = 0; i < families.size(); i++) {
        const JFamily &f = families[i];
        o << (i ? ",\n" : "\n") << "{\"name\": " << json_string(f.name) << ", \"type\": " << json_string(f.type)
          << ", \"help\": " << json_string(f.help) << ", \"samples\": [";
        for (size_t j = 0; j < f.samples.size(); j++) {
            const JSample &s = f.samples[j];
            o << (j ? ", " : "") << "{\"name\": " << json_string(s.name) << ", \"value\": " << json_string(s.value)
              << ", \"labels\": {";
            for (size_t k = 0; k < s.labels.size(); k++)
                o << (k ? ", " : "") << json_string(s.labels[k].first) << ": " << json_string(s.labels[k].second);
            o << "}";
            // An empty le marks a sample that is no bucket; both keys are then left out.
            if (!s.le.empty())
                o << ", \"le\": " << json_string(s.le) << ", \"le_exact\": " << (s.le_exact ? "true" : "false");
            o << "}";
        }
        o << "]}";
    }
    o << "]}\n";
    return o.str();
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// The samples a histogram child should read back as: cumulative buckets, the
// +Inf bucket, sum and count.
void expect_hist(JFamily &f, const Labels &labels, const std::vector<double> &bounds,
                 const std::vector<uint64_t> &counts, double sum, size_t exact_upto = 0)
{
    // counts holds one entry more than bounds. With {2, 0, 1} over {1, 2} the samples are 2, 2 and
    // 3, and count repeats the last.
    uint64_t total = 0;
    // Runs one step past the bounds for the closing bucket, whose le is "inf".
    for (size_t i = 0; i <= bounds.size(); i++) {
        total += counts[i];
        JSample s{f.name + "_bucket", labels, std::to_string(total), i < bounds.size() ? num(bounds[i]) : "inf"};
        // Marks the first exact_upto buckets, whose le texts are written in exact form because
        // they collide.
        s.le_exact = i < exact_upto;
        f.samples.push_back(s);
    }
    f.samples.push_back({f.name + "_sum", labels, num(sum), ""});
    f.samples.push_back({f.name + "_count", labels, std::to_string(total), ""});
}

// Returns the histogram's own counters, so the peer test takes the choice of buckets as given and
// checks how they are written and read back.
std::vector<uint64_t> hist_counts(nuv_metric *h, const char *const *lvs)
{
    uint64_t *counts = nullptr;
    int32_t n = 0;
    nuv_stats_hist_get_refv(h, &counts, &n, lvs);
    return std::vector<uint64_t>(counts, counts + n);
}

// Fills the registry with every kind of metric and returns what the parser
// should read back.
std::vector<JFamily> build_peer_registry(nuv_stats_registry *r)
{
    // Grows side by side with the registry: each metric is followed by the family expected for it.
    // Samples are listed in the order the test makes them, whatever order the text has.
    std::vector<JFamily> want;
    const std::string fffd = "\xef\xbf\xbd";

    const char *help_escapes = "Requests \\ with \"quotes\" and\nnewline";
    nuv_stats_setv(nuv_stats_new_counter_v(r, "py_requests", help_escapes, nullptr), nullptr, 12);
    want.push_back({"py_requests", "counter", help_escapes, {{"py_requests_total", {}, "12", ""}}});

    nuv_stats_setv(nuv_stats_new_counter_v(r, "py_overflow", "Infinite.", nullptr), nullptr, INFINITY);
    want.push_back({"py_overflow", "counter", "Infinite.", {{"py_overflow_total", {}, "inf", ""}}});

    nuv_metric *ops = nuv_stats_new_counter_v(r, "py_ops", "Operations by kind.", LV("op", "result"));
    JFamily fops = {"py_ops", "counter", "Operations by kind.", {}};
    // op and result are the raw values, op_read and result_read what comes back. They differ only
    // where bytes are invalid: bad\xff ends in one replacement character, the cut \xe2\x82 turns
    // into two.
    const struct {
        const char *op, *result;
        std::string op_read, result_read;
        double v;
    } children[] = {
        {"read", "ok", "read", "ok", 3},
        {"we\"ird", "back\\slash", "we\"ird", "back\\slash", 4},
        {"multi\nline", "", "multi\nline", "", 5},
        {"caf\xc3\xa9", "\xe2\x82\xac", "caf\xc3\xa9", "\xe2\x82\xac", 6},
        {"bad\xff", "\xe2\x82", "bad" + fffd, fffd + fffd, 7},
        {"\\n is not \n", "\"\\\"", "\\n is not \n", "\"\\\"", 8},
    };
    for (auto &c : children) {
        nuv_stats_setv(ops, LV(c.op, c.result), c.v);
        fops.samples.push_back({"py_ops_total", {{"op", c.op_read}, {"result", c.result_read}}, num(c.v), ""});
    }
    want.push_back(fops);

    nuv_stats_setv(nuv_stats_new_gauge_v(r, "py_temp", "Temperature.", nullptr), nullptr, 21.5);
    want.push_back({"py_temp", "gauge", "Temperature.", {{"py_temp", {}, "21.5", ""}}});
    nuv_stats_setv(nuv_stats_new_gauge_v(r, "py_nan", "Not a number.", nullptr), nullptr, NAN);
    want.push_back({"py_nan", "gauge", "Not a number.", {{"py_nan", {}, "nan", ""}}});
    nuv_stats_setv(nuv_stats_new_gauge_v(r, "py_neg_nan", "Negative NaN.", nullptr), nullptr, -NAN);
    want.push_back({"py_neg_nan", "gauge", "Negative NaN.", {{"py_neg_nan", {}, "nan", ""}}});
    nuv_stats_new_gauge_v(r, "py_neg_inf", "Minus infinity.", nullptr)->value = -INFINITY;
    want.push_back({"py_neg_inf", "gauge", "Minus infinity.", {{"py_neg_inf", {}, "-inf", ""}}});
    nuv_stats_setv(nuv_stats_new_gauge_v(r, "py_pos_inf", "Plus infinity.", nullptr), nullptr, INFINITY);
    want.push_back({"py_pos_inf", "gauge", "Plus infinity.", {{"py_pos_inf", {}, "inf", ""}}});

    nuv_metric *levels = nuv_stats_new_gauge_v(r, "py_levels", "Levels.", LV("where"));
    nuv_stats_setv(levels, LV("a"), 1.5);
    nuv_stats_setv(levels, LV("nan"), NAN);
    nuv_stats_setv(levels, LV("pinf"), INFINITY);
    nuv_metric_l *ninf = nuv_stats_get_with_lvs(levels, LV("ninf"));
    ninf->value = -INFINITY;
    nuv_stats_free_metric(NUV_CHILD_METRIC(ninf));
    want.push_back({"py_levels",
                    "gauge",
                    "Levels.",
                    {{"py_levels", {{"where", "a"}}, "1.5", ""},
                     {"py_levels", {{"where", "nan"}}, "nan", ""},
                     {"py_levels", {{"where", "pinf"}}, "inf", ""},
                     {"py_levels", {{"where", "ninf"}}, "-inf", ""}}});

    nuv_stats_setv(nuv_stats_new_gauge_v(r, "py_help_utf8", "bad \xff byte, good caf\xc3\xa9, cut \xe2\x82", nullptr),
                   nullptr, 1);
    // The lone \xff and the two bytes of the cut sequence come back as one and two replacement
    // characters.
    want.push_back({"py_help_utf8",
                    "gauge",
                    "bad " + fffd + " byte, good caf\xc3\xa9, cut " + fffd + fffd,
                    {{"py_help_utf8", {}, "1", ""}}});

    // 35 exponential bounds (binary search in observe), observations k / 4.
    double *exp_bounds = nuv_stats_exponential_buckets(0.001, 1.5, 35);
    std::vector<double> latency(exp_bounds, exp_bounds + 35);
    nuv_metric *lat = nuv_stats_new_hist_v(r, "py_latency", "Latency \\ seconds.", exp_bounds, 35, nullptr);
    // The histogram is used after this, so it must not depend on the caller's array; latency keeps
    // a copy for the expectation.
    __nuv_free(exp_bounds);
    double sum = 0;
    // 0 to 24.75 in quarters, which binary represents exactly; the sum 1237.5 is therefore the
    // same however it is added up.
    for (int k = 0; k < 100; k++) {
        nuv_stats_observev(lat, nullptr, k / 4.0);
        sum += k / 4.0;
    }
    JFamily flat = {"py_latency", "histogram", "Latency \\ seconds.", {}};
    expect_hist(flat, {}, latency, hist_counts(lat, nullptr), sum);
    want.push_back(flat);

    // A family over 31 linear bounds.
    double *lin_bounds = nuv_stats_linear_buckets(1, 1, 31);
    std::vector<double> sizes(lin_bounds, lin_bounds + 31);
    nuv_metric *sz = nuv_stats_new_hist_v(r, "py_sizes", "Sizes.", lin_bounds, 31, LV("kind"));
    __nuv_free(lin_bounds);
    JFamily fsz = {"py_sizes", "histogram", "Sizes.", {}};
    const struct {
        const char *raw;
        std::string read;
        std::vector<double> obs;
    } kinds[] = {
        {"small", "small", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"we\"ird\\\n", "we\"ird\\\n", {5, 50}},
        {"caf\xc3\xa9\xc0", "caf\xc3\xa9" + fffd, {31, 30.5}},
    };
    // 50 exceeds the last bound and goes to the overflow; 31 and 30.5 both count at the bound 31.
    // The sum is kept here by hand, the counters are read from the family.
    for (auto &k : kinds) {
        double s = 0;
        for (double v : k.obs) {
            nuv_stats_observev(sz, LV(k.raw), v);
            s += v;
        }
        expect_hist(fsz, {{"kind", k.read}}, sizes, hist_counts(sz, LV(k.raw)), s);
    }
    want.push_back(fsz);

    // Bounds whose six-digit texts collide must still read back exactly.
    const std::vector<double> close = {1, 1.0000001, 1.000001, 2, 2.5};
    nuv_metric *cl = nuv_stats_new_hist_v(r, "py_close", "Close bounds.", close.data(), 5, nullptr);
    const std::vector<uint64_t> close_counts = {1, 2, 3, 4, 5, 6};
    nuv_stats_hist_setv(cl, 10.5, close_counts.data(), 6, nullptr);
    JFamily fcl = {"py_close", "histogram", "Close bounds.", {}};
    // Exact for the first three: 1, 1.0000001 and 1.000001 share a six-digit text, 2 and 2.5 do
    // not.
    expect_hist(fcl, {}, close, close_counts, 10.5, 3);
    want.push_back(fcl);

    // A last bound of +Inf reads back as the one +Inf bucket, which holds
    // the overflow counter too.
    const double to_inf[] = {1, INFINITY};
    nuv_metric *ti = nuv_stats_new_hist_v(r, "py_to_inf", "Bounds up to +Inf.", to_inf, 2, LV("k"));
    const uint64_t ti_counts[] = {1, 2, 4};
    nuv_stats_hist_setv(ti, 55.5, ti_counts, 3, LV("a"));
    JFamily fti = {"py_to_inf", "histogram", "Bounds up to +Inf.", {}};
    // One finite bound is expected; the +Inf bound's 2 and the overflow's 4 merge into 6, so the
    // buckets read 1 and 7.
    expect_hist(fti, {{"k", "a"}}, {1}, {1, 6}, 55.5);
    want.push_back(fti);

    const double half[] = {0.5};
    nuv_metric *is = nuv_stats_new_hist_v(r, "py_inf_sum", "Infinite sum.", half, 1, nullptr);
    const uint64_t is_counts[] = {2, 1};
    nuv_stats_hist_setv(is, INFINITY, is_counts, 2, nullptr);
    JFamily fis = {"py_inf_sum", "histogram", "Infinite sum.", {}};
    expect_hist(fis, {}, {0.5}, {2, 1}, INFINITY);
    want.push_back(fis);
    return want;
}

bool is_file(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

// Returns "." without a slash and an empty string for an entry of the root folder: "/a" gives "".
// The loop in find_check_script ends on both.
std::string dirname_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The check script beside this file. __FILE__ is relative to the source tree
// (the build maps the prefix away), so the tree is found from the build
// directory that holds this executable, through its CMakeCache.txt.
std::string find_check_script()
{
    const std::string rel = dirname_of(__FILE__) + "/openmetrics_check.py";
    if (rel[0] == '/' && is_file(rel))
        return rel;
    char exe[4096];
    // readlink does not add a terminator, hence the byte kept free and the zero written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    // Climbs from the executable's folder towards the root and stops before it; the nearest folder
    // that leads to the script wins.
    for (std::string dir = dirname_of(exe); dir.size() > 1; dir = dirname_of(dir)) {
        if (is_file(dir + "/" + rel))
            return dir + "/" + rel;
        std::ifstream cache(dir + "/CMakeCache.txt");
        std::string line;
        // The cache entry under which CMake records the top source folder.
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        while (std::getline(cache, line))
            if (line.compare(0, key.size(), key) == 0 && is_file(line.substr(key.size()) + "/" + rel))
                return line.substr(key.size()) + "/" + rel;
    }
    // Empty tells SetUp that there is no script, which fails the test there.
    return "";
}

// Runs the texts through a Python script in a process of its own. SetUp probes for the parser,
// finds the script and makes a folder; check writes its inputs there and reports the exit status;
// TearDown removes the folder. The tests read the status as 0 for a match, 1 for a difference and
// 2 for a text the parser refuses.
class OpenMetricsPeerTest : public TextTest {
protected:
    void SetUp() override
    {
        TextTest::SetUp();
        if (std::system("/usr/bin/python3 -c 'import prometheus_client.openmetrics.parser' >/dev/null 2>&1") != 0) {
            // A developer's machine may lack the package and skips; where CI is set, skipping
            // would hide that nothing was checked, so the test fails.
            if (!getenv("CI"))
                GTEST_SKIP() << "/usr/bin/python3 has no prometheus_client (install python3-prometheus-client)";
            FAIL() << "/usr/bin/python3 has no prometheus_client, and CI is set";
        }
        script_ = find_check_script();
        ASSERT_FALSE(script_.empty()) << "tests/openmetrics_check.py not found";
        std::string tmpl = temp_template("nuv_text_test.XXXXXX");
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        // Set only once the folder exists: GoogleTest calls TearDown after a skip or failure in
        // SetUp too, and an empty dir_ tells it there is nothing to remove.
        dir_ = tmpl;
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            // rmdir removes empty folders only, so this list has to name every file that check
            // creates.
            for (const char *f : {"/text.openmetrics", "/expected.json", "/stderr.txt"})
                unlink((dir_ + f).c_str());
            rmdir(dir_.c_str());
        }
        TextTest::TearDown();
    }
    // Runs the check script over the text; returns its exit status and leaves
    // what it printed in *out.
    int check(const std::string &text, const std::string &expected_json, std::string *out)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the script starts.
        std::ofstream(dir_ + "/text.openmetrics", std::ios::binary) << text;
        std::ofstream(dir_ + "/expected.json", std::ios::binary) << expected_json;
        // The single quotes keep blanks in the paths from splitting the arguments. Error output
        // goes to a file, from which *out is filled.
        std::string cmd = "/usr/bin/python3 '" + script_ + "' '" + dir_ + "/text.openmetrics' '" + dir_ +
                          "/expected.json' 2>'" + dir_ + "/stderr.txt'";
        int rc = std::system(cmd.c_str());
        std::ifstream err(dir_ + "/stderr.txt");
        std::stringstream ss;
        ss << err.rdbuf();
        *out = ss.str();
        // system returns a wait status, not an exit code; a script ended by a signal gives -1.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::string script_, dir_;
};

TEST_F(OpenMetricsPeerTest, StrictParserReadsBackEveryKindOfMetric)
{
    std::vector<JFamily> want = build_peer_registry(&reg_);
    std::string out;
    std::string text = pass();
    EXPECT_EQ(check(text, to_json(want, "null"), &out), 0) << out << "\n" << text;

    text = pass_ts(1700000000005);
    // The 5 ms of the time are 5000000 ns in the second number; want itself stays the same.
    EXPECT_EQ(check(text, to_json(want, "[1700000000, 5000000]"), &out), 0) << out << "\n" << text;
}

// The check itself must be able to fail: a value, a label value, a help text
// or a timestamp that differs, and texts the parser refuses.
TEST_F(OpenMetricsPeerTest, CheckScriptRejectsMismatchesAndBadTexts)
{
    const std::string good = "# HELP g G \\\\ x.\n# TYPE g gauge\ng{k=\"a\\\"b\"} 1.5\n# EOF\n";
    const std::vector<JFamily> want = {{"g", "gauge", "G \\ x.", {{"g", {{"k", "a\"b"}}, "1.5", ""}}}};
    std::string out;
    // The unchanged pair has to match first; otherwise the failures below could have some other
    // cause. ASSERT stops here in that case.
    ASSERT_EQ(check(good, to_json(want, "null"), &out), 0) << out;

    // Reset to want before each change, so each check differs from the matching pair in one place.
    auto changed = want;
    changed[0].samples[0].value = "1.25";
    EXPECT_EQ(check(good, to_json(changed, "null"), &out), 1);
    changed = want;
    // The escaped form as it stands in the text; accepting it would mean that escapes are not
    // undone.
    changed[0].samples[0].labels[0].second = "a\\\"b";
    EXPECT_EQ(check(good, to_json(changed, "null"), &out), 1);
    changed = want;
    changed[0].help = "G \\\\ x.";
    EXPECT_EQ(check(good, to_json(changed, "null"), &out), 1);
    EXPECT_EQ(check(good, to_json(want, "[1, 0]"), &out), 1);

    const char *bad[] = {
        "# HELP g G.\n# TYPE g gauge\ng{k=\"a\"b\"} 1\n# EOF\n",               // raw quote
        "# HELP g G.\n# TYPE g gauge\ng 1\n",                                 // no EOF
        "# HELP g G.\n# TYPE g gauge\ng{k=\"\xff\"} 1\n# EOF\n",              // not UTF-8
        "# HELP g G.\n# TYPE g gauge\ng -nan\n# EOF\n",                        // not a number
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        // Status 2 shows that the parser refused the text, so the expectation passed along does
        // not matter.
        EXPECT_EQ(check(text, to_json(want, "null"), &out), 2) << out;
    }
    // Two buckets with one le text: the parser keeps only the first, as
    // Prometheus does, so the sample count no longer matches.
    const std::vector<JFamily> two_buckets = {
        {"h", "histogram", "H.", {{"h_bucket", {}, "1", "1"}, {"h_bucket", {}, "1", "1.0000001"},
                                  {"h_bucket", {}, "1", "inf"}, {"h_sum", {}, "1", ""}, {"h_count", {}, "1", ""}}}};
    // Both finite buckets carry le="1.0", although two_buckets expects 1 and 1.0000001.
    const std::string equal_le = "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1.0\"} 1\nh_bucket{le=\"1.0\"} 1\n"
                                 "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n# EOF\n";
    EXPECT_EQ(check(equal_le, to_json(two_buckets, "null"), &out), 1) << out;
    // The counterpart: only the second le text differs from equal_le, and the same expectation now
    // matches.
    const std::string distinct_le = "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1.0\"} 1\n"
                                    "h_bucket{le=\"1.0000001\"} 1\nh_bucket{le=\"+Inf\"} 1\n"
                                    "h_sum 1\nh_count 1\n# EOF\n";
    EXPECT_EQ(check(distinct_le, to_json(two_buckets, "null"), &out), 0) << out;
}

} // namespace

namespace {

// Values that repair to the same text are one child, so a family writes one
// series per label set. Written as two children, "\xfe" (chain 3) and
// "\xff" (chain 4, behind "O", which is newer there) would put two
// kind="\uFFFD" series around the "O" one, and the parser refuses the whole
// text for its grouping; the text it refuses is checked here too.
TEST_F(OpenMetricsPeerTest, ValuesThatRepairAlikeWriteOneSeries)
{
    const std::string fffd = "\xef\xbf\xbd";
    const double bounds[] = {1, 2};
    nuv_metric *h = nuv_stats_new_hist_v(&reg_, "py_repaired", "Repaired.", bounds, 2, LV("kind"));
    // \xfe and \xff are each invalid in UTF-8 and repair to U+FFFD, so the three values 0.5, 3 and
    // 0.25 meet in one child.
    nuv_stats_observev(h, LV("\xfe"), 0.5);
    nuv_stats_observev(h, LV("O"), 1.5);
    nuv_stats_observev(h, LV("\xff"), 3);
    nuv_stats_observev(h, LV("\xff"), 0.25);
    EXPECT_EQ(family(h)->child_count, 2);
    JFamily f = {"py_repaired", "histogram", "Repaired.", {}};
    // 0.5 and 0.25 lie within the bound 1 and 3 is above 2, which gives {2, 0, 1} and the sum
    // 3.75.
    expect_hist(f, {{"kind", fffd}}, {1, 2}, {2, 0, 1}, 3.75);
    expect_hist(f, {{"kind", "O"}}, {1, 2}, {0, 1, 0}, 1.5);
    std::string out;
    const std::string text = pass();
    EXPECT_EQ(text, "# HELP py_repaired Repaired.\n# TYPE py_repaired histogram\n"
                    "py_repaired_bucket{le=\"1.0\",kind=\"" + fffd + "\"} 2\n"
                    "py_repaired_bucket{le=\"2.0\",kind=\"" + fffd + "\"} 2\n"
                    "py_repaired_bucket{le=\"+Inf\",kind=\"" + fffd + "\"} 3\n"
                    "py_repaired_sum{kind=\"" + fffd + "\"} 3.75\n"
                    "py_repaired_count{kind=\"" + fffd + "\"} 3\n"
                    "py_repaired_bucket{le=\"1.0\",kind=\"O\"} 0\n"
                    "py_repaired_bucket{le=\"2.0\",kind=\"O\"} 1\n"
                    "py_repaired_bucket{le=\"+Inf\",kind=\"O\"} 1\n"
                    "py_repaired_sum{kind=\"O\"} 1.5\n"
                    "py_repaired_count{kind=\"O\"} 1\n"
                    "# EOF\n");
    EXPECT_EQ(check(text, to_json({f}, "null"), &out), 0) << out << "\n" << text;

    // Writes the five lines of one child by hand. b0, b1 and inf are running totals, and inf is
    // used for count as well.
    auto series = [&](const std::string &kind, int b0, int b1, int inf, const char *sum) {
        const std::string l = "kind=\"" + kind + "\"";
        return "py_repaired_bucket{le=\"1.0\"," + l + "} " + std::to_string(b0) + "\npy_repaired_bucket{le=\"2.0\"," +
               l + "} " + std::to_string(b1) + "\npy_repaired_bucket{le=\"+Inf\"," + l + "} " +
               std::to_string(inf) + "\npy_repaired_sum{" + l + "} " + sum + "\npy_repaired_count{" + l + "} " +
               std::to_string(inf) + "\n";
    };
    // What separate children would write: 0.5 under \xfe, then O, then 3 and 0.25 under \xff with
    // the sum 3.25. The label set of the first comes back after another one.
    const std::string two_children = "# HELP py_repaired Repaired.\n# TYPE py_repaired histogram\n" +
                                     series(fffd, 1, 1, 1, "0.5") + series("O", 0, 1, 1, "1.5") +
                                     series(fffd, 1, 1, 2, "3.25") + "# EOF\n";
    EXPECT_EQ(check(two_children, to_json({f}, "null"), &out), 2) << out;
}

} // namespace
