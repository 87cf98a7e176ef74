// The histogram observation benchmark: its clock difference, its layouts and
// value stream, the result line, and that a run cleans up after itself.
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/observe_bench.h"
#include "test_support.h"

namespace {

// Pins the benchmark's arithmetic with exact expected values and runs it briefly to check its side
// effects. bench_setup seeds a stream shared by later draws and runs, so a test that depends on
// the sequence calls it first. Passing a duration of 0 gives a single iteration, which keeps most
// runs short and their draws countable. After a run the shared registry is expected to be empty
// again.
class BenchTest : public NuvTest {};

TEST_F(BenchTest, ElapsedIsThePositiveDifferenceElseZero)
{
    struct {
        uint64_t later, earlier, want;
    } cases[] = {
        {5000, 5000, 0},               // equal times
        {4999, 5000, 0},               // the clock stepped back
        {0, 1, 0},                     // ... to zero
        {1700000002000, 1700000000000, 2000},
        {1, 0, 1},
        {3, UINT64_MAX - 1, 5},        // the difference wraps and is still small and positive
        {UINT64_MAX, 0, 0},            // as a signed number this span is negative
        {uint64_t{1} << 63, 0, 0},
        {(uint64_t{1} << 63) - 1, 0, (uint64_t{1} << 63) - 1},
    };
    // The unsigned difference counts only when it is positive as a signed number: 3 - (2^64 - 2)
    // wraps to 5 and stands, while 2^63 gives 0 and 2^63 - 1 is the largest span kept.
    for (auto &c : cases)
        EXPECT_EQ(bench_elapsed_ms(c.later, c.earlier), c.want) << c.later << " - " << c.earlier;
}

TEST_F(BenchTest, LayoutsAndTheirTop)
{
    // Bounds are compared bit for bit, so the long decimals matter: 0.1 + 0.2 is
    // 0.30000000000000004 as a double, and 0.1 * 1.5 is 0.15000000000000002. The top is the last
    // bound cut to an integer, plus one. The last row shows this apart from rounding up: its bound
    // is already whole, yet the top is one higher.
    struct {
        int32_t b, layout;
        double first3[3];
        double last;
        uint64_t top;
    } cases[] = {
        {9, 0, {0.1, 0.2, 0.30000000000000004}, 0.8999999999999999, 1},
        {9, 1, {0.1, 0.15000000000000002, 0.22500000000000003}, 2.562890625, 3},
        {39, 0, {0.1, 0.2, 0.30000000000000004}, 3.900000000000002, 4},
        {309, 0, {0.1, 0.2, 0.30000000000000004}, 30.90000000000017, 31},
        {39, 1, {0.1, 0.15000000000000002, 0.22500000000000003}, 491436.9920417783, 491437},
        {99, 1, {0.1, 0.15000000000000002, 0.22500000000000003}, 1.8069385668231784e+16,
         18069385668231785ull},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.b) + bench_layout_name(c.layout));
        double *bounds = bench_bounds(c.b, c.layout);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(bounds[i], c.first3[i]) << i;
        EXPECT_EQ(bounds[c.b - 1], c.last);
        EXPECT_EQ(bench_top(bounds, c.b), c.top);
        __nuv_free(bounds);
    }
    EXPECT_STREQ(bench_layout_name(0), "lin");
    EXPECT_STREQ(bench_layout_name(1), "exp");
}

std::vector<double> draw(uint64_t seed, uint64_t top, int count)
{
    // Reseeds on each call, so two draws with equal arguments start at the same point of the
    // stream.
    bench_setup(seed);
    std::vector<double> v;
    for (int i = 0; i < count; i++)
        v.push_back(bench_next_value(top));
    return v;
}

TEST_F(BenchTest, SameSeedSameValueSequence)
{
    std::vector<double> a = draw(12345, 3, 1000);
    EXPECT_EQ(draw(12345, 3, 1000), a);
    EXPECT_NE(draw(54321, 3, 1000), a);

    // The stream is the runtime generator's integers from 1 to 10 * top, in tenths.
    nuv_rand_state s;
    // A second generator with the same seed replays the stream independently. With top 3 it draws
    // 1 to 30, which become 0.1 to 3.0.
    nuv_srandom(&s, 12345);
    std::set<double> seen;
    for (size_t i = 0; i < a.size(); i++) {
        ASSERT_EQ(a[i], static_cast<double>(nuv_rand_range(&s, 1, 30)) / 10.0) << i;
        seen.insert(a[i]);
    }
    // 1000 draws from 30 values reach both ends of the range.
    EXPECT_EQ(seen.size(), 30u);
    EXPECT_EQ(*seen.begin(), 0.1);
    EXPECT_EQ(*seen.rbegin(), 3.0);
}

TEST_F(BenchTest, TopOneDrawsTenthsUpToOne)
{
    std::vector<double> v = draw(12345, 1, 500);
    std::set<double> seen(v.begin(), v.end());
    std::set<double> want;
    // Dividing here as the benchmark does gives identical doubles, so the sets can be compared
    // exactly.
    for (int r = 1; r <= 10; r++)
        want.insert(r / 10.0);
    EXPECT_EQ(seen, want);
}

TEST_F(BenchTest, ShortRunsLeaveTheRegistryEmpty)
{
    struct {
        int32_t n, b, layout;
    } cases[] = {{1, 9, 0}, {50, 9, 1}, {7, 39, 1}, {3, 309, 0}, {200, 99, 0}};
    bench_setup(12345);
    nuv_stats_registry *r = bench_get_registry();
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + "-b" + std::to_string(c.b) + bench_layout_name(c.layout));
        // A start value that a zero-length run should not reach, so the check below fails if ms is
        // left unwritten.
        uint64_t ms = 12345, iterations = 0;
        // With no time to run the loop still makes its first iteration.
        bench_hist_observe_for(c.n, c.b, c.layout, 0, &ms, &iterations);
        EXPECT_EQ(iterations, 1u);
        EXPECT_LT(ms, 12345u);
        EXPECT_TRUE(dlist_is_empty(&r->metrics));
        EXPECT_TRUE(dlist_is_empty(&r->collectors));
    }
}

TEST_F(BenchTest, EachIterationDrawsOneValue)
{
    nuv_rand_state s;
    nuv_srandom(&s, 12345);
    // Skips the value that the one iteration should use. Layout 0 with 9 bounds has top 1, hence
    // the range 1 to 10.
    nuv_rand_range(&s, 1, 10);
    double second = static_cast<double>(nuv_rand_range(&s, 1, 10)) / 10.0;

    bench_setup(12345);
    uint64_t ms = 0, iterations = 0;
    bench_hist_observe_for(4, 9, 0, 0, &ms, &iterations);
    ASSERT_EQ(iterations, 1u);
    // Matches only if the run drew exactly one value, although it was given n = 4.
    EXPECT_EQ(bench_next_value(1), second);
}

TEST_F(BenchTest, TimedRunLastsItsTime)
{
    bench_setup(12345);
    uint64_t ms = 0, iterations = 0;
    bench_hist_observe_for(10, 39, 0, 30, &ms, &iterations);
    // Just a lower bound, as a busy machine may stretch the run.
    EXPECT_GE(ms, 30u);
    EXPECT_GE(iterations, 1u);
    EXPECT_TRUE(dlist_is_empty(&bench_get_registry()->metrics));
}

TEST_F(BenchTest, FullRunLastsTwoSeconds)
{
    bench_setup(12345);
    uint64_t ms = 0, iterations = 0;
    // Takes no duration; the test expects its built-in one to be at least 2000 ms, so this test is
    // slow by design.
    bench_hist_observe(1, 9, 1, &ms, &iterations);
    EXPECT_GE(ms, 2000u);
    EXPECT_GE(iterations, 1u);
    EXPECT_TRUE(dlist_is_empty(&bench_get_registry()->metrics));
}

TEST_F(BenchTest, ResultLine)
{
    // The middle column is iterations per run, cut to an integer: 9 over 5 runs prints 1. The time
    // uses the totals instead: 10000 ms over 9 * 1600 observations is 694444.4 ns, and 10000 ms
    // over 5000000 * 100 is 20.0 ns.
    struct {
        int32_t n, b, layout;
        uint64_t ms, iterations;
        uint32_t runs;
        const char *want;
    } cases[] = {
        {100, 9, 0, 10000, 5000000, 5, "BenchmarkHistObserve100-b9-lin\t1000000\t20.0 ns/op\n"},
        {102400, 99, 1, 10004, 7, 5, "BenchmarkHistObserve102400-b99-exp\t1\t13956.5 ns/op\n"},
        {100, 309, 0, 2001, 1234567, 1, "BenchmarkHistObserve100-b309-lin\t1234567\t16.2 ns/op\n"},
        {1600, 39, 1, 10000, 9, 5, "BenchmarkHistObserve1600-b39-exp\t1\t694444.4 ns/op\n"},
    };
    for (auto &c : cases) {
        char buf[128];
        int len = bench_format_line(buf, sizeof buf, c.n, c.b, c.layout, c.ms, c.iterations, c.runs);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), c.want);
    }
}

TEST_F(BenchTest, ConfigurationLineFromRuns)
{
    bench_setup(12345);
    char buf[128];
    // The time cannot be predicted, so the pattern fixes the name, the mean and the single
    // decimal, and leaves the digits open.
    int len = bench_hist_config(2, 9, 1, 0, 3, buf, sizeof buf);
    std::string line(buf, static_cast<size_t>(len));
    // Three runs of one iteration each: a mean of 1; the time is whatever the clock gave.
    EXPECT_TRUE(std::regex_match(line, std::regex("BenchmarkHistObserve2-b9-exp\t1\t[0-9]+\\.[0-9] ns/op\n")))
        << line;
    EXPECT_TRUE(dlist_is_empty(&bench_get_registry()->metrics));
}

} // namespace
