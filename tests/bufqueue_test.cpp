// bufqueue: the formatter against the C library's vsnprintf, appends across
// buffer boundaries, and the queue operations.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The whole content through bufqueue_copy, checked against the byte count.
std::string content(const bufqueue *q)
{
    std::string out(q->bytes + 64, '\0');
    out.resize(bufqueue_copy(q, out.data(), out.size()));
    EXPECT_EQ(out.size(), q->bytes);
    return out;
}

// Drains the queue chunk by chunk; returns the chunks in order.
std::vector<std::string> drain_chunks(bufqueue *q)
{
    std::vector<std::string> out;
    const char *p;
    while (uint32_t n = bufqueue_peek(q, &p)) {
        out.emplace_back(p, n);
        bufqueue_drain(q, n);
    }
    EXPECT_EQ(q->bytes, 0u);
    return out;
}

std::string libc_vformat(const char *format, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    std::string s(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    vsnprintf(s.data(), s.size(), format, ap);
#pragma GCC diagnostic pop
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

struct Both {
    std::string format, ours, libc;
    int ret;
};

// The same format and arguments through a fresh queue and through vsnprintf.
NUV_PRINTF(1, 2) Both both(const char *format, ...)
{
    va_list ap, ap2;
    va_start(ap, format);
    va_copy(ap2, ap);
    Both b;
    b.format = format;
    b.libc = libc_vformat(format, ap2);
    va_end(ap2);
    bufqueue q;
    bufqueue_init(&q);
    b.ret = __bufqueue_vprintf(0, NUV_SITE, 1, &q, format, ap);
    va_end(ap);
    b.ours = content(&q);
    bufqueue_clear(&q);
    return b;
}

#define EXPECT_LIKE_LIBC(...)                                                           \
    do {                                                                                \
        Both b_ = both(__VA_ARGS__);                                                    \
        EXPECT_EQ(b_.ours, b_.libc) << "format \"" << b_.format << "\", " #__VA_ARGS__; \
        EXPECT_EQ(b_.ret, static_cast<int>(b_.libc.size())) << b_.format;               \
    } while (0)

class BufqueueTest : public NuvTest {};
class BufqueueFormatTest : public NuvTest {};
using BufqueueDeathTest = BufqueueTest;

// ---------------------------------------------------------------------------
// The formatter, conversion by conversion.

TEST_F(BufqueueFormatTest, IntMatchesLibc)
{
    const char *formats[] = {"%d",     "%i",   "%5d",   "%-5d|",  "%05d",   "%+d",    "% d",    "%+05d",
                             "% 05d",  "%.3d", "%8.3d", "%-8.3d|", "%08.3d", "%.0d",  "%+.0d",  "%1d",
                             "%20d",   "%-+7d|", "%- 7d|", "%-05d|", "%.12d", "%+.12d", "%hd",   "%hhd",
                             "%'d",    "%*d"};
    const int values[] = {INT_MIN, INT_MIN + 1, -1000, -999, -42, -7, -1, 0, 1, 7, 42, 999, 1000, 65535, 70000,
                          INT_MAX};
    for (const char *f : formats)
        for (int v : values) {
            if (strchr(f, '*'))
                EXPECT_LIKE_LIBC(f, 9, v);
            else
                EXPECT_LIKE_LIBC(f, v);
        }
}

TEST_F(BufqueueFormatTest, UnsignedMatchesLibc)
{
    const char *formats[] = {"%u",    "%x",    "%X",    "%o",     "%03u",   "%#x",   "%#X",   "%#o",
                             "%08x",  "%#08x", "%-#8x|", "%.0u",  "%.0x",   "%#.0x", "%#.0o", "%#.3o",
                             "%+u",   "% u",   "%10.4x", "%hhu",  "%hu",    "%hx",   "%5u",   "%-5u|",
                             "%.10u", "%#5o",  "%#05X"};
    const unsigned values[] = {0, 1, 7, 8, 15, 16, 255, 256, 999, 1000, 4095, 65535, 65536, 0x7fffffffu, UINT32_MAX};
    for (const char *f : formats)
        for (unsigned v : values)
            EXPECT_LIKE_LIBC(f, v);
}

TEST_F(BufqueueFormatTest, ThreeDigitMillisecondsAsTimestampsNeedThem)
{
    for (unsigned v : {0u, 7u, 42u, 999u, 1000u, 123456u})
        EXPECT_LIKE_LIBC("%03u", v);
    // The exact bytes, not only agreement.
    EXPECT_EQ(both("%03u|%03u|%03u|%03u", 0u, 7u, 999u, 1000u).ours, "000|007|999|1000");
    EXPECT_EQ(both(" %llu.%03u", 1700000000ull, 5u).ours, " 1700000000.005");
}

TEST_F(BufqueueFormatTest, LongAndSizeMatchLibc)
{
    const long long sv[] = {LLONG_MIN, LLONG_MIN + 1, -4294967296ll, INT_MIN, -1, 0, 1, 4294967296ll, LLONG_MAX};
    for (const char *f : {"%lld", "%20lld", "%-25lld|", "%+lld", "% lld", "%024lld", "%.22lld", "%+030lld", "%qd"})
        for (long long v : sv)
            EXPECT_LIKE_LIBC(f, v);
    for (long long v : sv) {
        EXPECT_LIKE_LIBC("%ld|%5ld|%-21ld|", static_cast<long>(v), static_cast<long>(v), static_cast<long>(v));
        EXPECT_LIKE_LIBC("%jd|%zd|%td", static_cast<intmax_t>(v), static_cast<ssize_t>(v), static_cast<ptrdiff_t>(v));
    }
    const unsigned long long uv[] = {0, 1, 15, 0xdeadbeefull, 1ull << 63, ULLONG_MAX - 1, ULLONG_MAX};
    for (const char *f : {"%llu", "%llx", "%llX", "%016llx", "%#llx", "%llo", "%#llo", "%25llu", "%.20llx"})
        for (unsigned long long v : uv)
            EXPECT_LIKE_LIBC(f, v);
    for (unsigned long long v : uv) {
        EXPECT_LIKE_LIBC("%lu|%lx|%zu|%zx|%ju", static_cast<unsigned long>(v), static_cast<unsigned long>(v),
                         static_cast<size_t>(v), static_cast<size_t>(v), static_cast<uintmax_t>(v));
    }
    EXPECT_EQ(both("%016llx", 0xabcull).ours, "0000000000000abc");
    EXPECT_EQ(both("%lld|%llu", LLONG_MIN, ULLONG_MAX).ours, "-9223372036854775808|18446744073709551615");
}

TEST_F(BufqueueFormatTest, NumbersAroundPowersOfTenMatchLibc)
{
    unsigned long long p = 1;
    for (int e = 0; e <= 19; e++, p *= 10) {
        for (unsigned long long v : {p - 1, p, p + 1}) {
            EXPECT_LIKE_LIBC("%llu|%lld|%.16g|%.6g", v, -static_cast<long long>(v), static_cast<double>(v),
                             static_cast<double>(v));
            EXPECT_LIKE_LIBC("%u|%d|%5u|%-12d|", static_cast<unsigned>(v), static_cast<int>(v), static_cast<unsigned>(v),
                             static_cast<int>(v));
        }
    }
}

TEST_F(BufqueueFormatTest, CharAndStringMatchLibc)
{
    for (const char *f : {"%c", "%3c", "%-3c|", "%03c", "[%c]"})
        for (int c : {int{'a'}, int{'Z'}, int{' '}, int{'"'}, 0x7f, 0xe9, 300, 0})
            EXPECT_LIKE_LIBC(f, c);
    // A zero character is a byte of the text like any other.
    EXPECT_EQ(both("a%cb", 0).ours, std::string("a\0b", 3));

    std::string long_text(300, 'x');
    for (size_t i = 0; i < long_text.size(); i++)
        long_text[i] = static_cast<char>('a' + i % 26);
    const char *strs[] = {"", "a", "hello world", "quote\" back\\ lf\n", long_text.c_str()};
    const char *formats[] = {"%s", "%10s", "%-10s|", "%.3s", "%10.3s", "%-10.3s|", "%.0s", "%05s", "%400s",
                             "%-400s|", "%.200s", "[%s]%s"};
    for (const char *f : formats)
        for (const char *s : strs)
            EXPECT_LIKE_LIBC(f, s, s);
    // A null string is spelled by the C library's rules.
    const char *volatile hidden_null = nullptr; // kept from the compiler's format checks
    const char *null_str = hidden_null;
    EXPECT_LIKE_LIBC("%s|%.3s|%10s|%.6s", null_str, null_str, null_str, null_str);
}

// Strings are measured and copied in blocks: every length around the block
// sizes, at every alignment, with the text ending right at a page end
// (the bytes that follow are not readable).
TEST_F(BufqueueFormatTest, StringsOfEveryLengthAndAlignment)
{
    GuardedPage guarded;
    char pool[128];
    for (size_t len = 0; len <= 40; len++) {
        for (size_t align = 0; align < 16; align++) {
            char *s = pool + align;
            for (size_t i = 0; i < len; i++)
                s[i] = static_cast<char>('A' + (i * 7 + align) % 26);
            s[len] = '\0';
            s[len + 1] = 'Z'; // never part of the text
            char *at_end = guarded.at_end(s);
            SCOPED_TRACE("length " + std::to_string(len) + ", offset " + std::to_string(align));
            EXPECT_LIKE_LIBC("%s|%s|%s", s, at_end, s + len);
        }
    }
}

TEST_F(BufqueueFormatTest, PrecisionStarBoundsTheBytesRead)
{
    // Not terminated: only `len` bytes may be read.
    const char raw[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    for (int len : {0, 1, 3, 6})
        EXPECT_LIKE_LIBC("<%.*s>", len, raw);
    EXPECT_EQ(both("<%.*s>", 4, raw).ours, "<abcd>");
    // Longer than the text, negative (taken as no precision), with a width.
    EXPECT_LIKE_LIBC("<%.*s>", 50, "short");
    EXPECT_LIKE_LIBC("<%.*s>", -1, "whole text");
    EXPECT_LIKE_LIBC("<%*.*s>", 8, 3, "abcdef");
    EXPECT_LIKE_LIBC("<%*.*s>", -8, 3, "abcdef");
    EXPECT_LIKE_LIBC("<%*d|%-*d|%*d>", 6, 42, 6, 42, -6, 42);
    EXPECT_LIKE_LIBC("<%.*d|%.*d>", 5, -42, -3, 42);
    EXPECT_LIKE_LIBC("<%*.*f>", 12, 3, 3.14159);
    EXPECT_LIKE_LIBC("<%*.*g>", -12, 4, 2.5e-7);
}

std::vector<double> interesting_doubles()
{
    std::vector<double> v = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             7.25,
                             21.5,
                             0.1,
                             0.1 + 0.2,
                             1.0 / 3.0,
                             2.0 / 3.0,
                             123456.7,
                             1234567.0,
                             999999.5,
                             9.9999995,
                             0.00001,
                             0.0001,
                             1e15,
                             1e16,
                             1e17,
                             9007199254740992.0,
                             9007199254740994.0,
                             123456789012345678.0,
                             1e21,
                             1e22,
                             1e100,
                             -1e-100,
                             1e300,
                             1e308,
                             DBL_MAX,
                             -DBL_MAX,
                             DBL_MIN,
                             DBL_MIN / 3,
                             1e-310,
                             1e-320,
                             5e-324,
                             -5e-324,
                             DBL_EPSILON,
                             1.0 + DBL_EPSILON,
                             INFINITY,
                             -INFINITY,
                             NAN,
                             std::copysign(NAN, -1.0)};
    for (int e = -320; e <= 308; e += 7) {
        v.push_back(std::pow(10.0, e));
        v.push_back(-1.2345678901234567 * std::pow(10.0, e));
    }
    return v;
}

TEST_F(BufqueueFormatTest, DoubleMatchesLibc)
{
    const char *formats[] = {"%.16g",  "%.6g",   "%g",      "%f",       "%lf",     "%e",      "%E",     "%G",
                             "%F",     "%.0g",   "%.1g",    "%.17g",    "%.20g",   "%.0f",    "%.3f",   "%.0e",
                             "%12.4g", "%-12.4g|", "%012.4g", "%+g",    "% g",     "%+012.3e", "%#g",   "%#.0f",
                             "%a",     "%10.2f", "%.100f",  "%.60e",    "%030.16g", "%-+30.16g|", "%.40g",  "%+.400f",
                             "% .330e", "%.15g",  "%.14g",   "%.2g",     "%G",     "%.16G"};
    for (const char *f : formats)
        for (double v : interesting_doubles())
            EXPECT_LIKE_LIBC(f, v);
}

TEST_F(BufqueueFormatTest, NonFiniteSpelling)
{
    EXPECT_EQ(both("%.16g %.16g %.16g %.16g", INFINITY, -INFINITY, NAN, std::copysign(NAN, -1.0)).ours,
              "inf -inf nan -nan");
    EXPECT_EQ(both("%.6g|%05g|%+g|% G", -INFINITY, INFINITY, NAN, INFINITY).ours, "-inf|  inf|+nan| INF");
    EXPECT_EQ(both("%.16g %.16g %.16g", -0.0, 0.1 + 0.2, 1e16).ours, "-0 0.3 1e+16");
}

// Values whose shortest representation has at most 16 digits and still is
// not what %.16g prints: the formatter must round the exact value.
TEST_F(BufqueueFormatTest, SixteenDigitsAreTheRoundedExactValueNotTheShortest)
{
    EXPECT_EQ(both("%.16g", 1e23).ours, "9.999999999999999e+22");
    EXPECT_EQ(both("%.16g", 9.5e-5).ours, "9.500000000000001e-05");
    EXPECT_EQ(both("%.16g", 8.123456789012345).ours, "8.123456789012344");
    EXPECT_EQ(both("%.15g", 8.123456789012345).ours, "8.12345678901234");
    // And where the shortest digits are the rounded ones.
    EXPECT_EQ(both("%.16g|%.17g|%.16g|%.16g", 0.1, 0.1, 123456.789, 1e22).ours,
              "0.1|0.10000000000000001|123456.789|1e+22");
}

TEST_F(BufqueueFormatTest, RandomBitPatternsMatchLibc)
{
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        EXPECT_LIKE_LIBC("%.16g|%.6g|%g|%.17g|%e|%.3e", v, v, v, v, v, v);
        if (std::fabs(v) < 1e30)
            EXPECT_LIKE_LIBC("%f|%.10f", v, v);
        // Values with few digits, as metric values mostly are.
        double w = static_cast<double>(static_cast<int64_t>(bits % 2000000001) - 1000000000) /
                   std::pow(10.0, static_cast<double>(bits >> 60));
        EXPECT_LIKE_LIBC("%.16g|%.6g|%f", w, w, w);
        auto ll = static_cast<long long>(bits);
        EXPECT_LIKE_LIBC("%lld|%llu|%016llx|%d", ll, static_cast<unsigned long long>(bits),
                         static_cast<unsigned long long>(bits), static_cast<int>(bits));
    }
}

// The magnitudes gauges and sums have: binary fractions (exact in few
// digits), values that round up into one more digit, and every placement of
// the point, trailing zeros included.
TEST_F(BufqueueFormatTest, MetricMagnitudesMatchLibc)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double dyadic = std::ldexp(static_cast<double>(bits >> 20), -static_cast<int>(bits % 60));
        double near_pow10 = std::nextafter(std::pow(10.0, static_cast<double>(static_cast<int>(bits % 23) - 6)),
                                           (bits & 1) ? INFINITY : 0.0);
        double round_up = 9.9999999999999999 * std::pow(10.0, static_cast<double>(static_cast<int>(bits % 12) - 4)) -
                          std::ldexp(static_cast<double>(bits & 0xff), -40);
        for (double v : {dyadic, -dyadic, near_pow10, round_up, std::ldexp(1.0, static_cast<int>(bits % 74) - 17)})
            EXPECT_LIKE_LIBC("%.16g|%.6g|%.17g|%.1g|%.16G|%.10g", v, v, v, v, v, v);
    }
}

TEST_F(BufqueueFormatTest, LiteralsAndPercent)
{
    EXPECT_LIKE_LIBC("plain text");
    EXPECT_LIKE_LIBC("%%");
    EXPECT_LIKE_LIBC("100%% sure, %d%%", 5);
    EXPECT_EQ(both("a%%b%%%s", "c").ours, "a%b%c");
    Both empty = both("%s", "");
    EXPECT_EQ(empty.ours, "");
    EXPECT_EQ(empty.ret, 0);
}

TEST_F(BufqueueFormatTest, FormatsOfTheLibrary)
{
    EXPECT_EQ(both("# HELP %s %s\n# TYPE %s %s\n", "jobs", "Jobs done.", "jobs", "counter").ours,
              "# HELP jobs Jobs done.\n# TYPE jobs counter\n");
    EXPECT_EQ(both("%s%s %.16g%s\n", "jobs", "_total", 0.0, "").ours, "jobs_total 0\n");
    EXPECT_EQ(both("%s%s %.16g%s\n", "queue_depth", "", 21.5, " 1700000000.005").ours,
              "queue_depth 21.5 1700000000.005\n");
    EXPECT_EQ(both("%c%s=\"%s\"", '{', "op", "read").ours, "{op=\"read\"");
    EXPECT_EQ(both("%s_bucket{le=\"%s\"", "latency_seconds", "0.5").ours, "latency_seconds_bucket{le=\"0.5\"");
    EXPECT_EQ(both("} %lld%s\n", 6ll, "").ours, "} 6\n");
    EXPECT_EQ(both("%s %.16g%s\n%s_count", "", 7.25, "", "latency_seconds").ours, " 7.25\nlatency_seconds_count");
    EXPECT_EQ(both("HTTP/1.1 200 OK\r\nContent-Length: %u\r\n\r\n", 6u).ours,
              "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
}

TEST_F(BufqueueFormatTest, ConversionsLeftToTheCLibrary)
{
    int x = 0;
    EXPECT_LIKE_LIBC("<%p|%10p|%-10p|>", static_cast<void *>(&x), static_cast<void *>(nullptr), static_cast<void *>(&x));
    EXPECT_LIKE_LIBC("<%Lf|%.20Lg|%Le>", 1.5L, 1.0L / 3, 1e4000L);
    EXPECT_LIKE_LIBC("<%a|%A|%.3a>", 1.0, -0.1, 1e-310);
    EXPECT_LIKE_LIBC("<%ls|%5lc>", L"wide", static_cast<wint_t>(L'w'));
    EXPECT_LIKE_LIBC("<%'d|%'.2f>", 1234567, 1234567.891);
    const char *odd_percent = "<%5%|%-3%|>"; // not a literal: the compiler rightly objects to it
    EXPECT_LIKE_LIBC(odd_percent, 0);
    // Positional arguments: the whole format goes to the C library.
    EXPECT_LIKE_LIBC("<%2$s %1$s %2$s>", "one", "two");
    EXPECT_LIKE_LIBC("<%1$*2$d>", 42, 6);
    errno = ENOENT;
    std::string m_ours = both("<%m> %d", 1).ours;
    errno = ENOENT;
    EXPECT_EQ(m_ours, both("<%m> %d", 1).libc);
    // A conversion the C library itself cannot make fails the append.
    bufqueue q;
    bufqueue_init(&q);
    EXPECT_EQ(bufqueue_printf(&q, "a"), 1);
    EXPECT_EQ(bufqueue_printf(&q, "x%lsy", L"\u00e9"), -EILSEQ);
    EXPECT_EQ(bufqueue_printf(&q, "b"), 1);
    EXPECT_EQ(content(&q), "ab");
    bufqueue_clear(&q);
}

// ---------------------------------------------------------------------------
// Appends across buffer boundaries.

// Fills the queue so that exactly `free_bytes` of its tail buffer (of size
// bufsize) are left, using a filler of bufsize - free_bytes bytes.
void fill_leaving(bufqueue *q, uint32_t bufsize, uint32_t free_bytes)
{
    q->bufsize = bufsize;
    std::string filler(bufsize - free_bytes, '.');
    ASSERT_EQ(bufqueue_printf(q, "%s", filler.c_str()), static_cast<int>(filler.size()));
}

TEST_F(BufqueueTest, TextAtTheBoundaryComesOutWholeInOrderOnce)
{
    struct Case {
        const char *name;
        std::string expected; // what vsnprintf gives
        std::function<int(bufqueue *)> append;
    };
    const char *word = "boundary";
    std::vector<Case> cases = {
        {"strings and a double", "up_total{a=\"b\"} 12.5 17\n",
         [](bufqueue *q) { return bufqueue_printf(q, "%s%s{a=\"%s\"} %.16g%s\n", "up", "_total", "b", 12.5, " 17"); }},
        {"padded integers", "[  -42|0007|ff]",
         [](bufqueue *q) { return bufqueue_printf(q, "[%5d|%04u|%x]", -42, 7u, 255u); }},
        {"a conversion left to the C library", "<0x1p+0|boundary>",
         [word](bufqueue *q) { return bufqueue_printf(q, "<%a|%s>", 1.0, word); }},
        {"positional arguments", "<two one>",
         [](bufqueue *q) { return bufqueue_printf(q, "<%2$s %1$s>", "one", "two"); }},
        {"a long field", "[" + std::string(150, ' ') + "1.5]",
         [](bufqueue *q) { return bufqueue_printf(q, "[%153.1f]", 1.5); }},
        {"a long field left to the C library", "[" + std::string(144, ' ') + "0x1p+0]",
         [](bufqueue *q) { return bufqueue_printf(q, "[%150a]", 1.0); }},
        {"the same at the very end of the text", std::string(144, ' ') + "0x1p+0",
         [](bufqueue *q) { return bufqueue_printf(q, "%150a", 1.0); }},
    };
    for (const Case &c : cases) {
        const uint32_t len = static_cast<uint32_t>(c.expected.size());
        const uint32_t bufsize = len + 8;
        for (uint32_t free_bytes = 0; free_bytes <= len + 1; free_bytes++) {
            SCOPED_TRACE(std::string(c.name) + ", free bytes " + std::to_string(free_bytes));
            bufqueue q;
            bufqueue_init(&q);
            fill_leaving(&q, bufsize, free_bytes);
            std::string filler(bufsize - free_bytes, '.');
            EXPECT_EQ(c.append(&q), static_cast<int>(len));
            EXPECT_EQ(content(&q), filler + c.expected);
            std::vector<std::string> chunks = drain_chunks(&q);
            if (free_bytes >= len) {
                EXPECT_EQ(chunks, std::vector<std::string>({filler + c.expected}));
            } else {
                // The old tail keeps its end; the text sits whole in the next buffer.
                EXPECT_EQ(chunks, std::vector<std::string>({filler, c.expected}));
            }
            bufqueue_clear(&q);
        }
    }
}

TEST_F(BufqueueTest, TextLongerThanABufferGetsABufferOfItsOwn)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 16;
    std::string big(100, 'b');
    EXPECT_EQ(bufqueue_printf(&q, "0123456789"), 10);
    EXPECT_EQ(bufqueue_printf(&q, "<%s>", big.c_str()), 102);
    EXPECT_EQ(bufqueue_printf(&q, "tail"), 4);
    EXPECT_EQ(q.bytes, 116u);
    EXPECT_EQ(content(&q), "0123456789<" + big + ">tail");
    EXPECT_EQ(drain_chunks(&q), std::vector<std::string>({"0123456789", "<" + big + ">", "tail"}));
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, ManyAppendsEqualOneStringBuiltBySnprintf)
{
    for (uint32_t bufsize : {1u, 7u, 64u, 1000u, 16384u}) {
        SCOPED_TRACE("bufsize " + std::to_string(bufsize));
        bufqueue q;
        bufqueue_init(&q);
        q.bufsize = bufsize;
        std::string want;
        std::mt19937_64 rng(bufsize);
        char tmp[512];
        for (int i = 0; i < 6000; i++) {
            uint64_t r = rng();
            double d = static_cast<double>(static_cast<int64_t>(r % 100000) - 50000) / 8.0;
            int n = 0, got = 0;
            switch (r >> 61) {
            case 0:
                n = snprintf(tmp, sizeof tmp, "%s%s %.16g%s\n", "metric_name", "_total", d, "");
                got = bufqueue_printf(&q, "%s%s %.16g%s\n", "metric_name", "_total", d, "");
                break;
            case 1:
                n = snprintf(tmp, sizeof tmp, "} %lld%s\n", static_cast<long long>(r), " 1700000000.005");
                got = bufqueue_printf(&q, "} %lld%s\n", static_cast<long long>(r), " 1700000000.005");
                break;
            case 2:
                n = snprintf(tmp, sizeof tmp, "%c%s=\"%s\"", ',', "label", "value");
                got = bufqueue_printf(&q, "%c%s=\"%s\"", ',', "label", "value");
                break;
            case 3:
                n = snprintf(tmp, sizeof tmp, "%.*s", static_cast<int>(r % 300), std::string(300, 'z').c_str());
                got = bufqueue_printf(&q, "%.*s", static_cast<int>(r % 300), std::string(300, 'z').c_str());
                break;
            case 4:
                n = snprintf(tmp, sizeof tmp, "%a", d);
                got = bufqueue_printf(&q, "%a", d);
                break;
            default:
                n = snprintf(tmp, sizeof tmp, "%.6g|%016llx", d, static_cast<unsigned long long>(r));
                got = bufqueue_printf(&q, "%.6g|%016llx", d, static_cast<unsigned long long>(r));
                break;
            }
            ASSERT_EQ(got, n);
            want.append(tmp, static_cast<size_t>(n));
            ASSERT_EQ(q.bytes, want.size());
        }
        EXPECT_EQ(content(&q), want);
        // Read it back in uneven pieces.
        std::string back;
        while (q.bytes) {
            const char *p;
            uint32_t n = bufqueue_peek(&q, &p);
            ASSERT_GT(n, 0u);
            uint32_t take = 1 + static_cast<uint32_t>(rng() % n);
            back.append(p, take);
            bufqueue_drain(&q, take);
            ASSERT_EQ(q.bytes, want.size() - back.size());
        }
        EXPECT_EQ(back, want);
        bufqueue_clear(&q);
    }
}

TEST_F(BufqueueTest, SmallAppendsShareOneBufferChargedToTheCallersSite)
{
    static const char site[] = "bufqueue_test.cpp:share";
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 4096;
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(__bufqueue_printf(0, site, 1, &q, "%08d|", i), 9);
    nuv_malloc_item *item = nuv_malloc_find_item(site);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(__atomic_load_n(&item->allocs, __ATOMIC_RELAXED), 1u);
    EXPECT_GE(__atomic_load_n(&item->bytes, __ATOMIC_RELAXED), 4096u);
    // A text longer than the buffer size takes one buffer of its length.
    std::string big(10000, 'q');
    ASSERT_EQ(__bufqueue_printf(0, site, 1, &q, "%s", big.c_str()), 10000);
    EXPECT_EQ(__atomic_load_n(&item->allocs, __ATOMIC_RELAXED), 2u);
    __bufqueue_write(site, &q, "raw", 3);
    EXPECT_EQ(__atomic_load_n(&item->allocs, __ATOMIC_RELAXED), 3u);
    bufqueue_clear(&q);
    EXPECT_EQ(__atomic_load_n(&item->bytes, __ATOMIC_RELAXED), 0u);
    EXPECT_EQ(__atomic_load_n(&item->frees, __ATOMIC_RELAXED), 3u);
}

// ---------------------------------------------------------------------------
// The queue operations.

TEST_F(BufqueueTest, InitLeavesAnEmptyQueueWithTheDefaultBufferSize)
{
    bufqueue q;
    memset(&q, 0x5a, sizeof q);
    bufqueue_init(&q);
    EXPECT_EQ(q.bufsize, BUFQUEUE_DEFAULT_BUFSIZE);
    EXPECT_EQ(q.bytes, 0u);
    const char *p = "unchanged";
    EXPECT_EQ(bufqueue_peek(&q, &p), 0u);
    EXPECT_EQ(p, nullptr);
    char dst[4];
    EXPECT_EQ(bufqueue_copy(&q, dst, sizeof dst), 0u);
    // An empty text allocates nothing.
    EXPECT_EQ(bufqueue_printf(&q, "%s", ""), 0);
    EXPECT_EQ(bufqueue_peek(&q, &p), 0u);
    bufqueue_drain(&q, 10);
    EXPECT_EQ(q.bytes, 0u);
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, PeekAndDrainPartialChunks)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 8;
    ASSERT_EQ(bufqueue_printf(&q, "abcdef"), 6);
    ASSERT_EQ(bufqueue_printf(&q, "ghijklmn"), 8); // does not fit the 2 bytes left
    ASSERT_EQ(bufqueue_printf(&q, "op"), 2);
    const char *p;
    struct Step {
        uint32_t drain;
        std::string chunk; // first chunk afterwards
        uint32_t bytes;
    };
    const Step steps[] = {
        {0, "abcdef", 16}, {2, "cdef", 14}, {4, "ghijklmn", 10}, {3, "jklmn", 7},
        {5, "op", 2},      {1, "p", 1},     {100, "", 0},
    };
    for (const Step &s : steps) {
        bufqueue_drain(&q, s.drain);
        uint32_t n = bufqueue_peek(&q, &p);
        EXPECT_EQ(std::string(p ? p : "", n), s.chunk) << "after draining " << s.drain;
        EXPECT_EQ(q.bytes, s.bytes);
        EXPECT_EQ(content(&q).size(), s.bytes);
    }
    // Drained buffers were freed; the queue takes text again.
    ASSERT_EQ(bufqueue_printf(&q, "again"), 5);
    EXPECT_EQ(content(&q), "again");
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, DrainAcrossBuffersInOneCall)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 4;
    for (const char *s : {"aaaa", "bbbb", "cccc", "dddd"})
        __bufqueue_write(NUV_SITE, &q, s, 4);
    bufqueue_drain(&q, 9);
    EXPECT_EQ(q.bytes, 7u);
    EXPECT_EQ(drain_chunks(&q), std::vector<std::string>({"ccc", "dddd"}));
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, CopyStopsAtTheGivenCountAcrossBuffers)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 5;
    __bufqueue_write(NUV_SITE, &q, "0123456789abcdefghij", 20);
    for (size_t n : {0u, 1u, 4u, 5u, 6u, 13u, 20u, 25u}) {
        char dst[32];
        memset(dst, '#', sizeof dst);
        size_t got = bufqueue_copy(&q, dst, n);
        EXPECT_EQ(got, std::min<size_t>(n, 20));
        EXPECT_EQ(std::string(dst, got), std::string("0123456789abcdefghij").substr(0, got));
        EXPECT_EQ(dst[got], '#'); // nothing written past the count
    }
    EXPECT_EQ(q.bytes, 20u); // copying drains nothing
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, WriteFillsTheTailThenOpensBuffers)
{
    struct Case {
        uint32_t bufsize;
        std::vector<std::string> writes;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        {8, {"abc", "defghijk"}, {"abcdefgh", "ijk"}},
        {8, {"abcdefgh", "ij"}, {"abcdefgh", "ij"}},
        {4, {"a", "0123456789"}, {"a012", "3456789"}},
        {4, {"", "ab", ""}, {"ab"}},
        {16384, {"header", std::string(20000, 'x')}, {"header" + std::string(16378, 'x'), std::string(3622, 'x')}},
    };
    for (const Case &c : cases) {
        bufqueue q;
        bufqueue_init(&q);
        q.bufsize = c.bufsize;
        std::string want;
        for (const std::string &w : c.writes) {
            __bufqueue_write(NUV_SITE, &q, w.data(), w.size());
            want += w;
            EXPECT_EQ(q.bytes, want.size());
        }
        EXPECT_EQ(content(&q), want);
        EXPECT_EQ(drain_chunks(&q), c.chunks);
        bufqueue_clear(&q);
    }
}

TEST_F(BufqueueTest, ClearFreesEveryBufferAndKeepsTheSetting)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 10;
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(bufqueue_printf(&q, "line %03d\n", i), 9);
    bufqueue_drain(&q, 5); // a partly read head
    bufqueue_clear(&q);
    EXPECT_EQ(q.bytes, 0u);
    EXPECT_EQ(q.bufsize, 10u);
    const char *p;
    EXPECT_EQ(bufqueue_peek(&q, &p), 0u);
    uint64_t bytes, chunks;
    nuv_malloc_stats(&bytes, &chunks);
    ASSERT_EQ(bufqueue_printf(&q, "fresh"), 5);
    EXPECT_EQ(content(&q), "fresh");
    bufqueue_clear(&q);
    bufqueue_clear(&q); // clearing an empty queue is harmless
    uint64_t bytes2, chunks2;
    nuv_malloc_stats(&bytes2, &chunks2);
    EXPECT_EQ(bytes2, bytes);
    EXPECT_EQ(chunks2, chunks);
}

TEST_F(BufqueueTest, SpliceHeadPutsTheHeaderInFrontOfTheBody)
{
    bufqueue body, header;
    bufqueue_init(&body);
    body.bufsize = 16384;
    for (int i = 0; i < 2000; i++)
        ASSERT_GT(bufqueue_printf(&body, "%s%s %.16g%s\n", "requests", "_total", i * 1.5, ""), 0);
    ASSERT_EQ(bufqueue_printf(&body, "# EOF\n"), 6);
    std::string body_text = content(&body);
    ASSERT_GT(body_text.size(), 2u * 16384); // several buffers
    bufqueue_init(&header);
    ASSERT_GT(bufqueue_printf(&header, "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n\r\n", body.bytes), 0);
    std::string header_text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_text.size()) + "\r\n\r\n";
    ASSERT_EQ(content(&header), header_text);

    uint64_t bytes0, chunks0;
    nuv_malloc_stats(&bytes0, &chunks0);
    bufqueue_splice_head(&header, &body);
    uint64_t bytes1, chunks1;
    nuv_malloc_stats(&bytes1, &chunks1);
    EXPECT_EQ(bytes1, bytes0); // buffers moved, nothing copied
    EXPECT_EQ(chunks1, chunks0);

    EXPECT_EQ(body.bytes, header_text.size() + body_text.size());
    EXPECT_EQ(content(&body), header_text + body_text);
    const char *p;
    EXPECT_EQ(header.bytes, 0u);
    EXPECT_EQ(bufqueue_peek(&header, &p), 0u);
    uint32_t n = bufqueue_peek(&body, &p);
    EXPECT_EQ(std::string(p, n), header_text);
    // Both queues go on working: the source from empty, the target at its old tail.
    ASSERT_EQ(bufqueue_printf(&header, "again"), 5);
    ASSERT_EQ(bufqueue_printf(&body, "more"), 4);
    EXPECT_EQ(content(&header), "again");
    EXPECT_EQ(content(&body), header_text + body_text + "more");
    bufqueue_clear(&header);
    bufqueue_clear(&body);
}

TEST_F(BufqueueTest, SpliceHeadWithAnEmptySide)
{
    bufqueue a, b;
    bufqueue_init(&a);
    bufqueue_init(&b);
    // Empty source: the target is unchanged.
    ASSERT_EQ(bufqueue_printf(&b, "body"), 4);
    bufqueue_splice_head(&a, &b);
    EXPECT_EQ(content(&b), "body");
    EXPECT_EQ(a.bytes, 0u);
    // Empty target: it takes the source's buffers, and appends follow them.
    bufqueue_clear(&b);
    ASSERT_EQ(bufqueue_printf(&a, "head"), 4);
    bufqueue_splice_head(&a, &b);
    EXPECT_EQ(a.bytes, 0u);
    ASSERT_EQ(bufqueue_printf(&b, "+tail"), 5);
    EXPECT_EQ(content(&b), "head+tail");
    EXPECT_EQ(drain_chunks(&b), std::vector<std::string>({"head+tail"}));
    // Both empty.
    bufqueue_splice_head(&a, &b);
    EXPECT_EQ(a.bytes + b.bytes, 0u);
    bufqueue_clear(&a);
    bufqueue_clear(&b);
}

TEST_F(BufqueueDeathTest, MisuseEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bufqueue q;
    bufqueue_init(&q);
    EXPECT_DEATH(__bufqueue_printf(1, NUV_SITE, 1, &q, "x"), "__bufqueue_printf");
    EXPECT_DEATH(__bufqueue_printf(0, NUV_SITE, 2, &q, "x"), "__bufqueue_printf");
    EXPECT_DEATH(bufqueue_splice_head(&q, &q), "bufqueue_splice_head");
    EXPECT_DEATH(__bufqueue_write(NUV_SITE, &q, nullptr, 3), "__bufqueue_write");
}

} // namespace
