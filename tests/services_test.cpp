// Services: bounded formatting, clocks, random numbers, versions, file names.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Tests small helpers that share no state with one another, apart from the process-wide version
// list. Where a result depends on time, the call is bracketed by two readings; where it depends on
// chance, the bounds are set far from what a uniform source would give. The seeded generator is
// checked for exact outputs too, as its state lies wholly in the caller's struct.
class ServicesTest : public NuvTest {};

TEST_F(ServicesTest, SnprintfReturnsWhatItWrote)
{
    // The return value is the number of characters stored, without the terminator. At size 4 that
    // is 3 for "hel", where the C library's snprintf would return 10, the full length.
    struct {
        size_t size;
        int want_ret;
        const char *want_text;
    } cases[] = {
        {1, 0, ""}, {2, 1, "h"}, {4, 3, "hel"}, {11, 10, "hello 4711"}, {12, 10, "hello 4711"}, {64, 10, "hello 4711"},
    };
    for (auto &c : cases) {
        char buf[80];
        // The buffer is longer than the largest size tried, so buf[c.size] is a guard byte that
        // must still be '#' after the call.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(nuv_snprintf(buf, c.size, "hello %d", 4711), c.want_ret) << c.size;
        EXPECT_STREQ(buf, c.want_text) << c.size;
        EXPECT_EQ(buf[c.size], '#') << "wrote past size " << c.size;
    }
    char untouched[4] = {'#', '#', '#', '\0'};
    // Size 0 leaves no room even for a terminator, so nothing may be written.
    EXPECT_EQ(nuv_snprintf(untouched, 0, "abc"), 0);
    EXPECT_STREQ(untouched, "###");
    char g[16];
    EXPECT_EQ(nuv_snprintf(g, sizeof g, "%.6g", 0.1), 3);
    EXPECT_STREQ(g, "0.1");
}

TEST_F(ServicesTest, ClocksFollowTheirSources)
{
    uint64_t a = get_abs_time_us();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Cut down to whole microseconds like the value compared with it. Rounding down can make
    // neighbours equal but can't swap them, hence the comparisons with "less or equal".
    uint64_t mid = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
    uint64_t b = get_abs_time_us();
    EXPECT_LE(a, mid);
    EXPECT_LE(mid, b);

    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t r0 = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    uint64_t r = get_real_time_ms();
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t r1 = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    EXPECT_LE(r0, r);
    EXPECT_LE(r, r1);
}

TEST_F(ServicesTest, UrandomFillsTheBuffer)
{
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    ASSERT_EQ(nuv_get_urandom(a.data(), a.size()), 0);
    ASSERT_EQ(nuv_get_urandom(b.data(), b.size()), 0);
    // Two equal blocks of 4096 random bytes are practically impossible, so equality would mean
    // repeated or constant output.
    EXPECT_NE(a, b);
    // In 4096 uniform bytes a given value is missing with odds of about 1e-7;
    // a generator stuck on a few values misses most of them.
    int seen[256] = {};
    for (unsigned char c : a)
        seen[c]++;
    int distinct = 0;
    for (int n : seen)
        distinct += n > 0;
    EXPECT_GT(distinct, 240);
    // The tail is filled too: a short read would leave the zeros.
    EXPECT_NE(std::vector<unsigned char>(a.end() - 32, a.end()), std::vector<unsigned char>(32, 0));
    // A null buffer is accepted when no bytes are asked for.
    EXPECT_EQ(nuv_get_urandom(nullptr, 0), 0);
}

TEST_F(ServicesTest, GeneratorIsXoshiroSeededBySplitmix)
{
    nuv_rand_state st;
    nuv_srandom(&st, 12345);
    // The whole 64-bit range hands out the raw outputs.
    const uint64_t want[] = {0xbe6a36374160d49bull, 0x214aaa0637a688c6ull, 0xf69d16de9954d388ull,
                             0x0c60048c4e96e033ull};
    for (uint64_t w : want)
        EXPECT_EQ(nuv_rand_range(&st, 0, UINT64_MAX), w);
}

TEST_F(ServicesTest, RangeIsDeterministicPerSeed)
{
    nuv_rand_state a, b, c;
    nuv_srandom(&a, 7);
    nuv_srandom(&b, 7);
    nuv_srandom(&c, 8);
    std::vector<uint64_t> va, vb, vc;
    // The draws are interleaved, so a and b agree only if no state is shared between the structs.
    for (int i = 0; i < 100; i++) {
        va.push_back(nuv_rand_range(&a, 1, 1000000));
        vb.push_back(nuv_rand_range(&b, 1, 1000000));
        vc.push_back(nuv_rand_range(&c, 1, 1000000));
    }
    EXPECT_EQ(va, vb);
    EXPECT_NE(va, vc);
}

TEST_F(ServicesTest, RangeIncludesBothEnds)
{
    struct {
        uint64_t low, high;
    } ranges[] = {{1, 10}, {0, 1}, {UINT64_MAX - 2, UINT64_MAX}, {1000, 1006}};
    nuv_rand_state st;
    nuv_srandom(&st, 12345);
    for (auto &r : ranges) {
        std::vector<int> hits(r.high - r.low + 1, 0);
        for (int i = 0; i < 20000; i++) {
            uint64_t v = nuv_rand_range(&st, r.low, r.high);
            ASSERT_GE(v, r.low);
            ASSERT_LE(v, r.high);
            hits[v - r.low]++;
        }
        // Each value is expected at least 20000/10 times; a third of that is
        // far outside chance for a uniform generator.
        for (size_t i = 0; i < hits.size(); i++)
            EXPECT_GT(hits[i], int(20000 / hits.size() / 3)) << r.low << ".." << r.high << " value " << r.low + i;
    }
}

TEST_F(ServicesTest, EmptyOrReversedRangeGivesLow)
{
    nuv_rand_state st;
    nuv_srandom(&st, 1);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(nuv_rand_range(&st, 5, 5), 5u);
        // With the ends reversed the first argument is returned, though it is the larger; 3 - 9 in
        // unsigned arithmetic would otherwise be an enormous width.
        EXPECT_EQ(nuv_rand_range(&st, 9, 3), 9u);
        EXPECT_EQ(nuv_rand_range(&st, UINT64_MAX, UINT64_MAX), UINT64_MAX);
    }
}

// The registry lives for the whole process; this is its one test.
TEST_F(ServicesTest, VersionRegistryCopiesAndKeepsSixteen)
{
    const char *out[32];
    // Expects an empty list, so nothing else in the process may register a version before this.
    ASSERT_EQ(nuv_log_get_registered_versions(out, 32), 0);
    char buf[32];
    // Four more than are kept: app-16 to app-19 are dropped and the first sixteen stay. The one
    // buffer is reused and then cleared, so stored pointers to it would read as empty strings.
    for (int i = 0; i < 20; i++) {
        snprintf(buf, sizeof buf, "app-%d.%d", i, i * 3);
        nuv_log_register_version(buf);
    }
    std::memset(buf, 0, sizeof buf);
    ASSERT_EQ(nuv_log_get_registered_versions(out, 32), 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(std::string(out[i]), "app-" + std::to_string(i) + "." + std::to_string(i * 3));
    const char *few[3] = {nullptr, nullptr, nullptr};
    // The caller's capacity limits both the entries written and the number returned; the third
    // slot stays null.
    EXPECT_EQ(nuv_log_get_registered_versions(few, 2), 2);
    EXPECT_STREQ(few[0], "app-0.0");
    EXPECT_STREQ(few[1], "app-1.3");
    EXPECT_EQ(few[2], nullptr);
    EXPECT_EQ(nuv_log_get_registered_versions(few, 0), 0);
}

// The stamp expected in a file name, built in the same local time zone, such as 20010203-040506.
std::string local_stamp(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y%m%d-%H%M%S", &tm);
    return b;
}

TEST_F(ServicesTest, FileNameCarriesLocalTimeAndPid)
{
    // A null base becomes "nuv", a null suffix adds nothing, and a pid of 0 is still printed.
    struct {
        const char *base, *suffix;
        int pid;
        const char *pattern;
        std::string prefix, tail;
    } cases[] = {
        {"metrics", ".openmetrics", 4711, "^metrics-[0-9]{8}-[0-9]{6}-4711\\.openmetrics$", "metrics-",
         "-4711.openmetrics"},
        {nullptr, ".log", 1, "^nuv-[0-9]{8}-[0-9]{6}-1\\.log$", "nuv-", "-1.log"},
        {"/tmp/x", nullptr, 0, "^/tmp/x-[0-9]{8}-[0-9]{6}-0$", "/tmp/x-", "-0"},
    };
    for (auto &c : cases) {
        // The second may change during the call, so the stamp of either reading is accepted.
        time_t t0 = time(nullptr);
        char *name = nuv_log_format_filename_ts(c.base, c.suffix, c.pid);
        time_t t1 = time(nullptr);
        ASSERT_NE(name, nullptr);
        std::string s = name;
        EXPECT_TRUE(std::regex_match(s, std::regex(c.pattern, std::regex::extended))) << s;
        std::string a = c.prefix + local_stamp(t0) + c.tail, b = c.prefix + local_stamp(t1) + c.tail;
        EXPECT_TRUE(s == a || s == b) << s << " is neither " << a << " nor " << b;
        // The name is allocated for the caller, who frees it with the library's own function.
        __nuv_free(name);
    }
}

} // namespace
