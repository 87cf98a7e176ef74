// The formatter behind __bufqueue_printf against the C library's vsnprintf,
// conversion by conversion.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Formats in two passes: the first measures, the second writes. The length comes from vsnprintf's
// return value and not from a search for the terminator, so a zero byte made by %c stays in the
// result. A failed conversion returns a negative count and gives an empty string.
std::string libc_vformat(const char *format, va_list ap)
{
    va_list ap2;
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and leaves ap
    // for the writing pass.
    va_copy(ap2, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    // One byte more than the text, since vsnprintf also writes a terminator: a text of 3 bytes
    // gets a buffer of 4, and the resize below cuts it back to 3.
    std::string s(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    vsnprintf(s.data(), s.size(), format, ap);
#pragma GCC diagnostic pop
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

// The two texts for one format, with the queue formatter's return value in ret. EXPECT_LIKE_LIBC
// holds ret against the length of the C library's text, so the count is tested as well as the
// bytes.
struct Both {
    std::string format, ours, libc;
    int ret;
};

// The same format and arguments through a fresh queue and through vsnprintf.
NUV_PRINTF(1, 2) Both both(const char *format, ...)
{
    va_list ap, ap2;
    va_start(ap, format);
    // Each formatter consumes its own list. The copy has to be made before either of them reads an
    // argument, or the second would start in the middle.
    va_copy(ap2, ap);
    Both b;
    b.format = format;
    b.libc = libc_vformat(format, ap2);
    va_end(ap2);
    bufqueue q;
    bufqueue_init(&q);
    b.ret = __bufqueue_vprintf(0, NUV_SITE, 1, &q, format, ap);
    va_end(ap);
    b.ours = bufqueue_string(&q);
    bufqueue_clear(&q);
    return b;
}

// The do/while makes this one statement, so it can stand unbraced between if and else. The
// arguments are expanded into a single call and so evaluated once. The message prints the format
// from the result because #__VA_ARGS__ shows just the source text, which in the loops is a
// variable name such as f.
#define EXPECT_LIKE_LIBC(...)                                                           \
    do {                                                                                \
        Both b_ = both(__VA_ARGS__);                                                    \
        EXPECT_EQ(b_.ours, b_.libc) << "format \"" << b_.format << "\", " #__VA_ARGS__; \
        EXPECT_EQ(b_.ret, static_cast<int>(b_.libc.size())) << b_.format;               \
    } while (0)

class BufqueueFormatTest : public NuvTest {};

// ---------------------------------------------------------------------------
// The formatter, conversion by conversion.

TEST_F(BufqueueFormatTest, IntMatchesLibc)
{
    // Combinations where one flag cancels another: '-' or a precision switches off '0', and '+'
    // wins over a space. With precision 0 the value 0 prints no digit. The short forms narrow
    // first: 70000 prints as 4464 with %hd (70000 - 65536), and 1000 as -24 with %hhd.
    const char *formats[] = {"%d",     "%i",   "%5d",   "%-5d|",  "%05d",   "%+d",    "% d",    "%+05d",
                             "% 05d",  "%.3d", "%8.3d", "%-8.3d|", "%08.3d", "%.0d",  "%+.0d",  "%1d",
                             "%20d",   "%-+7d|", "%- 7d|", "%-05d|", "%.12d", "%+.12d", "%hd",   "%hhd",
                             "%'d",    "%*d"};
    // INT_MIN has no positive counterpart in int, so its digits cannot be had by simply negating
    // it as an int.
    const int values[] = {INT_MIN, INT_MIN + 1, -1000, -999, -42, -7, -1, 0, 1, 7, 42, 999, 1000, 65535, 70000,
                          INT_MAX};
    for (const char *f : formats)
        for (int v : values) {
            // %*d takes its width from an argument ahead of the value. The other formats would
            // print the 9 as their value, so the extra argument is passed for this one alone.
            if (strchr(f, '*'))
                EXPECT_LIKE_LIBC(f, 9, v);
            else
                EXPECT_LIKE_LIBC(f, v);
        }
}

TEST_F(BufqueueFormatTest, UnsignedMatchesLibc)
{
    // The '#' forms have special cases at zero: %#x prints a plain 0 without prefix, %#.0x
    // nothing, %#.0o still one 0. In octal the precision may already supply the leading zero: 8
    // with %#.3o is 010, while 255 becomes 0377. A hex prefix counts towards the width, so 255
    // with %#05X is 0X0FF.
    const char *formats[] = {"%u",    "%x",    "%X",    "%o",     "%03u",   "%#x",   "%#X",   "%#o",
                             "%08x",  "%#08x", "%-#8x|", "%.0u",  "%.0x",   "%#.0x", "%#.0o", "%#.3o",
                             "%+u",   "% u",   "%10.4x", "%hhu",  "%hu",    "%hx",   "%5u",   "%-5u|",
                             "%.10u", "%#5o",  "%#05X"};
    // Pairs on both sides of a digit boundary in octal, hexadecimal or decimal, and of the 8-bit
    // and 16-bit limits: 65536 prints as 0 with %hu.
    const unsigned values[] = {0, 1, 7, 8, 15, 16, 255, 256, 999, 1000, 4095, 65535, 65536, 0x7fffffffu, UINT32_MAX};
    for (const char *f : formats)
        for (unsigned v : values)
            EXPECT_LIKE_LIBC(f, v);
}

// The width is a minimum: shorter numbers are filled with zeros, and 1000 keeps its four digits.
TEST_F(BufqueueFormatTest, ThreeDigitMillisecondsAsTimestampsNeedThem)
{
    for (unsigned v : {0u, 7u, 42u, 999u, 1000u, 123456u})
        EXPECT_LIKE_LIBC("%03u", v);
    // The exact bytes, not only agreement.
    EXPECT_EQ(both("%03u|%03u|%03u|%03u", 0u, 7u, 999u, 1000u).ours, "000|007|999|1000");
    // Without the padding, 5 milliseconds would follow the point as .5 and read as half a second.
    EXPECT_EQ(both(" %llu.%03u", 1700000000ull, 5u).ours, " 1700000000.005");
}

TEST_F(BufqueueFormatTest, LongAndSizeMatchLibc)
{
    // The low 32 bits of 4294967296 and of its negative are all zero, so an argument read as 32
    // bits would print 0 and be noticed.
    const long long sv[] = {LLONG_MIN, LLONG_MIN + 1, -4294967296ll, INT_MIN, -1, 0, 1, 4294967296ll, LLONG_MAX};
    // The widths and precisions of 22 and more exceed the 19 digits of the longest signed 64-bit
    // value, so padding occurs even at the extremes.
    for (const char *f : {"%lld", "%20lld", "%-25lld|", "%+lld", "% lld", "%024lld", "%.22lld", "%+030lld", "%qd"})
        for (long long v : sv)
            EXPECT_LIKE_LIBC(f, v);
    for (long long v : sv) {
        // A variadic call does not convert its arguments to what the format names, so each cast
        // has to give exactly the type of its length modifier.
        EXPECT_LIKE_LIBC("%ld|%5ld|%-21ld|", static_cast<long>(v), static_cast<long>(v), static_cast<long>(v));
        EXPECT_LIKE_LIBC("%jd|%zd|%td", static_cast<intmax_t>(v), static_cast<ssize_t>(v), static_cast<ptrdiff_t>(v));
    }
    // From 1ull << 63 on the values exceed LLONG_MAX; treated as signed they would come out with a
    // minus sign.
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
    // The last power, 10^19, still fits in 64 unsigned bits. The multiplication after the last
    // round wraps, which is defined for unsigned types, and its result is not used.
    for (int e = 0; e <= 19; e++, p *= 10) {
        for (unsigned long long v : {p - 1, p, p + 1}) {
            // The floating-point conversions change notation at these borders: with %.6g, 999999
            // is printed in full and 1000000 as 1e+06.
            EXPECT_LIKE_LIBC("%llu|%lld|%.16g|%.6g", v, -static_cast<long long>(v), static_cast<double>(v),
                             static_cast<double>(v));
            // From 10^10 - 1 on the casts keep just the low 32 bits, so these rounds test
            // arbitrary values instead of neighbours of a power of ten.
            EXPECT_LIKE_LIBC("%u|%d|%5u|%-12d|", static_cast<unsigned>(v), static_cast<int>(v), static_cast<unsigned>(v),
                             static_cast<int>(v));
        }
    }
}

TEST_F(BufqueueFormatTest, CharAndStringMatchLibc)
{
    // %c converts its int to unsigned char, so 300 prints as byte 44, a comma, and 0xe9 as one
    // byte.
    for (const char *f : {"%c", "%3c", "%-3c|", "%03c", "[%c]"})
        for (int c : {int{'a'}, int{'Z'}, int{' '}, int{'"'}, 0x7f, 0xe9, 300, 0})
            EXPECT_LIKE_LIBC(f, c);
    // A zero character is a byte of the text like any other.
    EXPECT_EQ(both("a%cb", 0).ours, std::string("a\0b", 3));

    std::string long_text(300, 'x');
    // A running alphabet instead of one repeated letter, so that a block copied twice, left out or
    // misplaced changes the text.
    for (size_t i = 0; i < long_text.size(); i++)
        long_text[i] = static_cast<char>('a' + i % 26);
    const char *strs[] = {"", "a", "hello world", "quote\" back\\ lf\n", long_text.c_str()};
    const char *formats[] = {"%s", "%10s", "%-10s|", "%.3s", "%10.3s", "%-10.3s|", "%.0s", "%05s", "%400s",
                             "%-400s|", "%.200s", "[%s]%s"};
    // The string is passed twice for the sake of "[%s]%s". The other formats leave the second
    // argument unread, which C allows.
    for (const char *f : formats)
        for (const char *s : strs)
            EXPECT_LIKE_LIBC(f, s, s);
    // A null string is spelled by the C library's rules.
    const char *volatile hidden_null = nullptr; // kept from the compiler's format checks
    const char *null_str = hidden_null;
    // glibc spells a null string as (null) if the precision leaves room for all six characters and
    // prints nothing otherwise, so %.3s and %.6s fall on different sides of that rule.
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
        // Sixteen consecutive offsets reach every address modulo 16, wherever the pool itself
        // begins.
        for (size_t align = 0; align < 16; align++) {
            char *s = pool + align;
            // The offset shifts the letters, so bytes left in the pool by the previous round do
            // not pass for the right text.
            for (size_t i = 0; i < len; i++)
                s[i] = static_cast<char>('A' + (i * 7 + align) % 26);
            s[len] = '\0';
            s[len + 1] = 'Z'; // never part of the text
            char *at_end = guarded.at_end(s);
            SCOPED_TRACE("length " + std::to_string(len) + ", offset " + std::to_string(align));
            // The third argument points at the terminator itself: an empty string with a nonzero
            // byte right behind it.
            EXPECT_LIKE_LIBC("%s|%s|%s", s, at_end, s + len);
        }
    }
}

// The same texts, each alone in a heap block of its own size that reuses a
// larger block just freed: every checker sees a read past the zero (the
// address sanitizer poisons the rest of the block, the thread sanitizer still
// takes it for the freed block, memcheck for bytes no one allocated).
TEST_F(BufqueueFormatTest, StringsInHeapBlocksOfTheirOwnSize)
{
    for (size_t len = 0; len <= 40; len++) {
        for (size_t align = 0; align < 16; align++) {
            // The block ends with the terminator: offset 3 and length 5 make 9 bytes, with the
            // zero in the last one, at index 8.
            size_t size = align + len + 1;
            std::free(std::malloc(size + 32));
            auto *block = static_cast<char *>(std::malloc(size));
            ASSERT_NE(block, nullptr);
            char *s = block + align;
            for (size_t i = 0; i < len; i++)
                s[i] = static_cast<char>('a' + (i * 5 + align) % 26);
            s[len] = '\0';
            SCOPED_TRACE("length " + std::to_string(len) + ", offset " + std::to_string(align));
            EXPECT_LIKE_LIBC("%s|%s", s, s);
            std::free(block);
        }
    }
}

TEST_F(BufqueueFormatTest, PrecisionStarBoundsTheBytesRead)
{
    // Not terminated: only `len` bytes may be read.
    const char raw[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // Length 6 takes the whole array, which has no zero behind it; length 0 must not read even the
    // first byte.
    for (int len : {0, 1, 3, 6})
        EXPECT_LIKE_LIBC("<%.*s>", len, raw);
    EXPECT_EQ(both("<%.*s>", 4, raw).ours, "<abcd>");
    // Longer than the text, negative (taken as no precision), with a width.
    EXPECT_LIKE_LIBC("<%.*s>", 50, "short");
    EXPECT_LIKE_LIBC("<%.*s>", -1, "whole text");
    EXPECT_LIKE_LIBC("<%*.*s>", 8, 3, "abcdef");
    // A negative width from an argument means the '-' flag with the positive width: abc is
    // followed by five spaces here, and preceded by them in the line above.
    EXPECT_LIKE_LIBC("<%*.*s>", -8, 3, "abcdef");
    EXPECT_LIKE_LIBC("<%*d|%-*d|%*d>", 6, 42, 6, 42, -6, 42);
    // For integers the precision is a minimum of digits that leaves the sign out: -42 with 5 gives
    // -00042. The negative precision counts as absent, so the second number is a plain 42.
    EXPECT_LIKE_LIBC("<%.*d|%.*d>", 5, -42, -3, 42);
    EXPECT_LIKE_LIBC("<%*.*f>", 12, 3, 3.14159);
    EXPECT_LIKE_LIBC("<%*.*g>", -12, 4, 2.5e-7);
}

std::vector<double> interesting_doubles()
{
    // Among these are values at the borders of %g: 0.0001 is still printed in fixed notation,
    // 0.00001 as 1e-05, and 999999.5 rounds up at six digits to 1e+06. Others sit around 2^53,
    // where doubles stop holding every integer, among the subnormals and at the ends of the range.
    // NaN comes with both signs because the sign is printed.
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
    // Steps of seven decades from 1e-320, a subnormal, to 1e303. Each gives a power of ten and a
    // negative value with many digits.
    for (int e = -320; e <= 308; e += 7) {
        v.push_back(std::pow(10.0, e));
        v.push_back(-1.2345678901234567 * std::pow(10.0, e));
    }
    return v;
}

TEST_F(BufqueueFormatTest, DoubleMatchesLibc)
{
    // The large precisions make texts far longer than ordinary numbers: DBL_MAX with %+.400f has a
    // sign, 309 digits, a point and 400 more digits, 711 bytes in all.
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
    // The '0' flag does not fill infinities with zeros: %05g pads with spaces. The sign flags
    // still apply to them and to NaN.
    EXPECT_EQ(both("%.6g|%05g|%+g|% G", -INFINITY, INFINITY, NAN, INFINITY).ours, "-inf|  inf|+nan| INF");
    // 0.1 + 0.2 differs from 0.3 only in the 17th digit, which %.16g drops. 1e16 takes the
    // exponent form because its exponent is not below the precision of 16.
    EXPECT_EQ(both("%.16g %.16g %.16g", -0.0, 0.1 + 0.2, 1e16).ours, "-0 0.3 1e+16");
}

// Values whose shortest representation has at most 16 digits and still is
// not what %.16g prints: the formatter must round the exact value.
TEST_F(BufqueueFormatTest, SixteenDigitsAreTheRoundedExactValueNotTheShortest)
{
    // The double nearest to 1e23 lies slightly below it. Its shortest text is 1e+23, but its exact
    // value rounds to sixteen digits as a row of nines.
    EXPECT_EQ(both("%.16g", 1e23).ours, "9.999999999999999e+22");
    EXPECT_EQ(both("%.16g", 9.5e-5).ours, "9.500000000000001e-05");
    // Between 8 and 16 neighbouring doubles are about 1.8e-15 apart, more than one unit of the
    // sixteenth digit. The text ending in 345 therefore names a double whose exact value rounds to
    // 344.
    EXPECT_EQ(both("%.16g", 8.123456789012345).ours, "8.123456789012344");
    // Rounded from the short text, the final 5 would be a tie and could go up to 35; the exact
    // value is below the half and gives 34.
    EXPECT_EQ(both("%.15g", 8.123456789012345).ours, "8.12345678901234");
    // And where the shortest digits are the rounded ones.
    EXPECT_EQ(both("%.16g|%.17g|%.16g|%.16g", 0.1, 0.1, 123456.789, 1e22).ours,
              "0.1|0.10000000000000001|123456.789|1e+22");
}

TEST_F(BufqueueFormatTest, RandomBitPatternsMatchLibc)
{
    // The seed is fixed, so every run tests the same values and a failure can be repeated.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; i++) {
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        EXPECT_LIKE_LIBC("%.16g|%.6g|%g|%.17g|%e|%.3e", v, v, v, v, v, v);
        // Keeps %f from writing hundreds of digits for huge values. NaN fails the comparison too,
        // so it is left out along with the infinities.
        if (std::fabs(v) < 1e30)
            EXPECT_LIKE_LIBC("%f|%.10f", v, v);
        // Values with few digits, as metric values mostly are.
        double w = static_cast<double>(static_cast<int64_t>(bits % 2000000001) - 1000000000) /
                   std::pow(10.0, static_cast<double>(bits >> 60));
        // w is an integer of at most 10^9 in magnitude divided by a power of ten from 10^0 to
        // 10^15, for example 123456789 / 1000 = 123456.789.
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
        // The integer has at most 44 bits, so it fits a double's 53 and the scaling by a power of
        // two loses nothing.
        double dyadic = std::ldexp(static_cast<double>(bits >> 20), -static_cast<int>(bits % 60));
        // One representable step above or below a power from 10^-6 to 10^16. The step below 1000
        // prints as 999.9999999999999 with %.16g and as 1000 with %.6g.
        double near_pow10 = std::nextafter(std::pow(10.0, static_cast<double>(static_cast<int>(bits % 23) - 6)),
                                           (bits & 1) ? INFINITY : 0.0);
        // The literal is nearer to 10 than to the next double below, so it is 10.0 itself. What
        // puts the value below a power of ten is the subtraction of up to 255 * 2^-40, about
        // 2.3e-10; if the low byte is zero, nothing is subtracted.
        double round_up = 9.9999999999999999 * std::pow(10.0, static_cast<double>(static_cast<int>(bits % 12) - 4)) -
                          std::ldexp(static_cast<double>(bits & 0xff), -40);
        for (double v : {dyadic, -dyadic, near_pow10, round_up, std::ldexp(1.0, static_cast<int>(bits % 74) - 17)})
            EXPECT_LIKE_LIBC("%.16g|%.6g|%.17g|%.1g|%.16G|%.10g", v, v, v, v, v, v);
    }
}

// nuv_format_double against the C library: its "%.16g" where strtod reads
// that back as the value, else its "%.17g"; and what it writes reads back.
// Every kind of double: random bit patterns (subnormals, huge and tiny
// magnitudes), the magnitudes of metric values, the neighbours of powers of
// two (whose lower gap is half the upper one) and of powers of ten, and
// values that need the 17th digit.
TEST_F(BufqueueFormatTest, DoubleTextsReadBackAsTheSameDouble)
{
    // For 0.1 + 0.2 the first text is 0.3, which reads back as another double, so the result is
    // 0.30000000000000004. Values that are not finite leave with the first text, since NaN would
    // not compare equal to itself.
    auto reference = [](double v) {
        char t[64];
        snprintf(t, sizeof t, "%.16g", v);
        if (!std::isfinite(v) || strtod(t, nullptr) == v)
            return std::string(t);
        snprintf(t, sizeof t, "%.17g", v);
        return std::string(t);
    };
    // The assertions return from the lambda only, so after a failure the callers' loops go on with
    // the next value.
    auto check = [&](double v) {
        struct {
            char t[NUV_DOUBLE_TEXT_MAX];
            // Lies directly behind the text, as char arrays have no padding between them, so a
            // write past NUV_DOUBLE_TEXT_MAX changes these bytes.
            char guard[8];
        } out;
        memset(&out, 'x', sizeof out);
        const char *t = out.t;
        const size_t n = nuv_format_double(out.t, v);
        ASSERT_EQ(std::string(t), reference(v)) << std::hexfloat << v;
        ASSERT_EQ(n, strlen(t));
        ASSERT_EQ(std::string(out.guard, sizeof out.guard), "xxxxxxxx"); // nothing past the room
        if (std::isfinite(v)) {
            ASSERT_EQ(strtod(t, nullptr), v) << t;
            // -0.0 == 0.0 holds, so the comparison above would not notice a lost minus sign.
            ASSERT_EQ(std::signbit(strtod(t, nullptr)), std::signbit(v)) << t;
        }
    };
    // 9007199254740993 is 2^53 + 1, which no double holds; the literal becomes the even neighbour.
    // INFINITY and NAN are floats and need the casts, because the elements of the list must share
    // one type.
    for (double v : {0.1 + 0.2, 24647502.444335938, 9.2, -2.2250738585072014e-308, 0.0, -0.0, 1.0, 1e16, 1e22,
                     1e23, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
                     9007199254740993.0, 1e-5, 123456.789, double(INFINITY), -double(INFINITY), double(NAN)})
        check(v);
    std::mt19937_64 rng(20270104);
    for (int i = 0; i < 20000; i++) {
        const uint64_t bits = rng();
        double random_bits;
        memcpy(&random_bits, &bits, sizeof random_bits);
        // A multiple of 2^-36 below 2^14 plus a small fraction: at most 50 bits, so the sum is
        // exact, yet its decimal text can need all 17 digits.
        const double sum =
            static_cast<double>(bits >> 40) / 1024.0 + std::ldexp(static_cast<double>(bits & 0xffff), -36);
        // The exponent runs from -1074, the smallest subnormal, to 1025. The top two overflow to
        // infinity, whose neighbour towards zero is DBL_MAX.
        const double pow2 = std::ldexp(1.0, static_cast<int>(bits % 2100) - 1074);
        const double pow10 = std::pow(10.0, static_cast<double>(static_cast<int>(bits % 60) - 30));
        // An integer of up to 17 digits with the point moved by 0 to 18 places.
        const double decimal = static_cast<double>(bits % 100000000000000000ull) /
                               std::pow(10.0, static_cast<double>(bits % 19));
        for (double v : {random_bits, sum, -sum, pow2, std::nextafter(pow2, 0.0), std::nextafter(pow2, INFINITY), pow10,
                         std::nextafter(pow10, 0.0), std::nextafter(pow10, INFINITY), decimal})
            check(v);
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
    // An empty text is a success of zero bytes, not an error.
    EXPECT_EQ(empty.ret, 0);
}

TEST_F(BufqueueFormatTest, FormatsOfTheLibrary)
{
    EXPECT_EQ(both("# HELP %s %s\n# TYPE %s %s\n", "jobs", "Jobs done.", "jobs", "counter").ours,
              "# HELP jobs Jobs done.\n# TYPE jobs counter\n");
    EXPECT_EQ(both("%s%s %.16g%s\n", "jobs", "_total", 0.0, "").ours, "jobs_total 0\n");
    // The optional timestamp arrives as a string that brings its own leading space, so the empty
    // string in the line before leaves no trailing blank.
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
    // 1e4000 is beyond the range of double: where long double is wider, passing it through a
    // double would print inf.
    EXPECT_LIKE_LIBC("<%Lf|%.20Lg|%Le>", 1.5L, 1.0L / 3, 1e4000L);
    EXPECT_LIKE_LIBC("<%a|%A|%.3a>", 1.0, -0.1, 1e-310);
    EXPECT_LIKE_LIBC("<%ls|%5lc>", L"wide", static_cast<wint_t>(L'w'));
    EXPECT_LIKE_LIBC("<%'d|%'.2f>", 1234567, 1234567.891);
    const char *odd_percent = "<%5%|%-3%|>"; // not a literal: the compiler rightly objects to it
    EXPECT_LIKE_LIBC(odd_percent, 0);
    // Positional arguments: the whole format goes to the C library.
    EXPECT_LIKE_LIBC("<%2$s %1$s %2$s>", "one", "two");
    // The value is argument 1 and the width argument 2: 42 right-aligned in six columns.
    EXPECT_LIKE_LIBC("<%1$*2$d>", 42, 6);
    errno = ENOENT;
    std::string m_ours = both("<%m> %d", 1).ours;
    // %m prints the text for the current errno, which the calls in between may have changed, so it
    // is set again before the second run.
    errno = ENOENT;
    EXPECT_EQ(m_ours, both("<%m> %d", 1).libc);
    // A conversion the C library itself cannot make fails the append.
    bufqueue q;
    bufqueue_init(&q);
    EXPECT_EQ(bufqueue_printf(&q, "a"), 1);
    // The x in front of the failing conversion must not stay behind: the queue holds just "ab" at
    // the end, and the append after the failure works as usual.
    EXPECT_EQ(bufqueue_printf(&q, "x%lsy", L"\u00e9"), -EILSEQ);
    EXPECT_EQ(bufqueue_printf(&q, "b"), 1);
    EXPECT_EQ(bufqueue_string(&q), "ab");
    bufqueue_clear(&q);
}

} // namespace
