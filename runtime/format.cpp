// The formatter behind __bufqueue_printf: an interpreter of printf formats
// that writes straight into the caller's space.
//
// Every publication of the library is a long run of small appends ("%s%s
// %s%s\n", "} %lld%s\n" and the like; a value's text comes from
// nuv_format_double, which shares the digit arithmetic here). The interpreter produces the same bytes as
// vsnprintf for every conversion it handles and hands anything else to
// vsnprintf: either the one conversion (when the type of its argument is
// known) or the whole format (positional arguments, %n, %m, unknown
// conversions), which the caller then formats itself (kWhole).
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>


#include "format.h"
#include "nuv_io.h"
#include "sanitizer.h"

// Strings are measured 16 bytes at a time where the CPU allows it. The
// aligned reads may take in bytes past the terminating zero (never past its
// page), which every sanitizer reports (the address and memory sanitizers as
// reads outside the object, the thread sanitizer as reads of freed memory or
// as races with a neighbour's writes): their builds go bytewise. Valgrind's
// memcheck accepts such aligned reads and checks the wide path.
#if defined(__SSE2__) && !defined(NUV_ANY_SANITIZER)
#include <emmintrin.h>
#define NUV_BQ_WIDE_COPY 1
#endif

namespace nuv_fmt {

namespace {

// ---------------------------------------------------------------------------
// Output of one format run. Bytes are written while they fit into [p, lim);
// what does not fit is only counted (`extra`), so that a caller whose space
// was too short learns the size it needs. After the first piece that does
// not fit nothing more is written: the text is formatted again elsewhere.
// The byte at lim is writable too (the spare byte of a buffer).
struct Out {
    char *p;
    char *lim;
    size_t extra;

    size_t room() const { return static_cast<size_t>(lim - p); }
    void overflow(size_t n)
    {
        lim = p;
        extra += n;
    }
    void put(const char *s, size_t n)
    {
        if (__builtin_expect(n <= room(), 1)) {
            memcpy(p, s, n);
            p += n;
        } else {
            overflow(n);
        }
    }
    void fill(char c, size_t n)
    {
        if (__builtin_expect(n <= room(), 1)) {
            memset(p, c, n);
            p += n;
        } else {
            overflow(n);
        }
    }
    void putc(char c)
    {
        if (__builtin_expect(p < lim, 1))
            *p++ = c;
        else
            overflow(1);
    }
};

// Names, label values and suffixes are short: their first bytes are copied
// inline, and only a longer text pays for strlen and memcpy.
inline void put_str(Out &o, const char *s)
{
#ifdef NUV_BQ_WIDE_COPY
    // The length from aligned 16-byte blocks (an aligned read stays within
    // its page, and memory checkers accept the bytes past the end it takes
    // in), then a copy that reads only the string's own bytes.
    if (__builtin_expect(o.room() >= 32, 1)) {
        const auto addr = reinterpret_cast<uintptr_t>(s);
        const char *blk = reinterpret_cast<const char *>(addr & ~uintptr_t{15});
        const __m128i zero = _mm_setzero_si128();
        unsigned skip = static_cast<unsigned>(addr & 15);
        const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i *>(blk));
        unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, zero))) >> skip;
        size_t n;
        if (hit) {
            n = static_cast<size_t>(__builtin_ctz(hit));
            if (skip == 0) { // the block is the text: one store (the room takes the rest)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o.p), first);
                o.p += n;
                return;
            }
        } else {
            hit = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(blk + 16)), zero)));
            if (!hit)
                goto long_text;
            n = 16 - skip + static_cast<size_t>(__builtin_ctz(hit));
        }
        // n < 32: two overlapping moves of the widest size that fits.
        char *p = o.p;
        if (n >= 16) {
            __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
            __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p), head);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + n - 16), tail);
        } else if (n >= 8) {
            uint64_t head, tail;
            memcpy(&head, s, 8);
            memcpy(&tail, s + n - 8, 8);
            memcpy(p, &head, 8);
            memcpy(p + n - 8, &tail, 8);
        } else if (n >= 4) {
            uint32_t head, tail;
            memcpy(&head, s, 4);
            memcpy(&tail, s + n - 4, 4);
            memcpy(p, &head, 4);
            memcpy(p + n - 4, &tail, 4);
        } else {
            for (size_t i = 0; i < n; i++)
                p[i] = s[i];
        }
        o.p = p + n;
        return;
    }
long_text:
#endif
    size_t room = o.room();
    size_t lim = room < 16 ? room : 16;
    size_t i = 0;
    while (i < lim && s[i]) {
        o.p[i] = s[i];
        i++;
    }
    o.p += i;
    if (s[i])
        o.put(s + i, strlen(s + i));
}

constexpr char kDigits2[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                            "8081828384858687888990919293949596979899";

inline unsigned dec_len(unsigned long long v)
{
    static constexpr unsigned long long pow10[] = {1ull,
                                                   10ull,
                                                   100ull,
                                                   1000ull,
                                                   10000ull,
                                                   100000ull,
                                                   1000000ull,
                                                   10000000ull,
                                                   100000000ull,
                                                   1000000000ull,
                                                   10000000000ull,
                                                   100000000000ull,
                                                   1000000000000ull,
                                                   10000000000000ull,
                                                   100000000000000ull,
                                                   1000000000000000ull,
                                                   10000000000000000ull,
                                                   100000000000000000ull,
                                                   1000000000000000000ull,
                                                   10000000000000000000ull};
    // log10 from log2 (1233 / 4096 ~ log10(2)), corrected by one comparison;
    // v | 1 has as many digits as v and makes 0 count as one digit.
    unsigned long long u = v | 1;
    unsigned t = (64u - static_cast<unsigned>(__builtin_clzll(u))) * 1233u >> 12;
    return t + 1 - (u < pow10[t]);
}

// Writes the 8 digits of v < 10^8, zeros first, ending at end. The four
// pairs come from two independent halves, not one chain of divisions.
inline void dec_write8(char *end, uint32_t v)
{
    uint32_t hi = v / 10000, lo = v % 10000;
    memcpy(end - 8, kDigits2 + 2 * (hi / 100), 2);
    memcpy(end - 6, kDigits2 + 2 * (hi % 100), 2);
    memcpy(end - 4, kDigits2 + 2 * (lo / 100), 2);
    memcpy(end - 2, kDigits2 + 2 * (lo % 100), 2);
}

// Writes the n = dec_len(v) digits of v ending at end: eight at a time from
// the right, the leading ones in 32-bit steps.
inline void dec_write(char *end, unsigned long long v)
{
    while (v >= 100000000) {
        unsigned long long q = v / 100000000;
        dec_write8(end, static_cast<uint32_t>(v - q * 100000000));
        end -= 8;
        v = q;
    }
    uint32_t w = static_cast<uint32_t>(v);
    while (w >= 100) {
        uint32_t r = w % 100;
        w /= 100;
        end -= 2;
        memcpy(end, kDigits2 + 2 * r, 2);
    }
    if (w >= 10) {
        memcpy(end - 2, kDigits2 + 2 * w, 2);
    } else {
        end[-1] = static_cast<char>('0' + w);
    }
}

inline void put_dec(Out &o, unsigned long long v)
{
    unsigned n = dec_len(v);
    if (__builtin_expect(n <= o.room(), 1)) {
        dec_write(o.p + n, v);
        o.p += n;
    } else {
        o.overflow(n);
    }
}

// One parsed conversion: flags, width, precision, length, letter.
struct Conv {
    const char *flags; // the flag characters as written
    int nflags;
    bool left, plus, space, alt, zero, other_flag;
    int width; // 0 when none
    int prec;  // -1 when none
    char len;  // 0, 'H' (hh), 'h', 'l', 'L' (ll, q), 'D' (long double), 'j', 'z', 't'
    char conv;
};

constexpr int kNoPrec = -1;

// Rebuilds the conversion with width and precision resolved (so a '*'
// argument is not taken twice) and formats the one argument with snprintf.
template <class T>
bool fallback_one(Out &o, const Conv &s, T arg)
{
    char pat[64];
    size_t k = 0;
    pat[k++] = '%';
    // From the parsed flags, since a negative '*' width turns into '-'.
    if (s.left)
        pat[k++] = '-';
    if (s.plus)
        pat[k++] = '+';
    if (s.space)
        pat[k++] = ' ';
    if (s.alt)
        pat[k++] = '#';
    if (s.zero)
        pat[k++] = '0';
    for (int i = 0; i < s.nflags && k < 24; i++)
        if (s.flags[i] == '\'' || s.flags[i] == 'I')
            pat[k++] = s.flags[i];
    if (s.width > 0) {
        auto r = std::to_chars(pat + k, pat + k + 12, s.width);
        k = static_cast<size_t>(r.ptr - pat);
    }
    if (s.prec >= 0) {
        pat[k++] = '.';
        auto r = std::to_chars(pat + k, pat + k + 12, s.prec);
        k = static_cast<size_t>(r.ptr - pat);
    }
    switch (s.len) {
    case 'H': pat[k++] = 'h'; pat[k++] = 'h'; break;
    case 'L': pat[k++] = 'l'; pat[k++] = 'l'; break;
    case 'D': pat[k++] = 'L'; break;
    case 0: break;
    default: pat[k++] = s.len; break;
    }
    pat[k++] = s.conv;
    pat[k] = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char tmp[128];
    int n = snprintf(tmp, sizeof tmp, pat, arg);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) < sizeof tmp) {
        o.put(tmp, static_cast<size_t>(n));
    } else if (static_cast<size_t>(n) <= o.room()) {
        snprintf(o.p, o.room() + 1, pat, arg);
        o.p += n;
    } else {
        o.overflow(static_cast<size_t>(n));
    }
#pragma GCC diagnostic pop
    return true;
}

// Pads a field of n bytes to the width: spaces before it (right-aligned) or
// after it (left-aligned).
inline void pad_before(Out &o, const Conv &s, size_t n)
{
    if (!s.left && static_cast<size_t>(s.width) > n)
        o.fill(' ', static_cast<size_t>(s.width) - n);
}
inline void pad_after(Out &o, const Conv &s, size_t n)
{
    if (s.left && static_cast<size_t>(s.width) > n)
        o.fill(' ', static_cast<size_t>(s.width) - n);
}

// Integers: [spaces][sign or 0x][zeros][digits][spaces].
void emit_int(Out &o, const Conv &s, unsigned long long mag, bool neg, bool is_signed)
{
    if (s.conv == 'd' || s.conv == 'i' || s.conv == 'u') {
        if (s.width == 0 && s.prec == kNoPrec && !s.plus && !s.space) {
            if (neg)
                o.putc('-');
            put_dec(o, mag);
            return;
        }
    }
    char digits[24];
    size_t nd;
    if (s.conv == 'x' || s.conv == 'X' || s.conv == 'o') {
        nd = static_cast<size_t>(
            std::to_chars(digits, digits + sizeof digits, mag, s.conv == 'o' ? 8 : 16).ptr - digits);
        if (s.conv == 'X')
            for (size_t i = 0; i < nd; i++)
                if (digits[i] >= 'a')
                    digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
    } else {
        nd = dec_len(mag);
        dec_write(digits + nd, mag);
    }

    if (s.prec == 0 && mag == 0)
        nd = 0; // an explicit zero precision prints no digit for zero
    char prefix[2];
    size_t np = 0;
    if (is_signed) {
        if (neg)
            prefix[np++] = '-';
        else if (s.plus)
            prefix[np++] = '+';
        else if (s.space)
            prefix[np++] = ' ';
    }
    if (s.alt && s.conv != 'o' && mag != 0) {
        prefix[np++] = '0';
        prefix[np++] = s.conv;
    }
    size_t zeros = 0;
    if (s.prec > 0 && static_cast<size_t>(s.prec) > nd)
        zeros = static_cast<size_t>(s.prec) - nd;
    if (s.alt && s.conv == 'o' && zeros == 0 && (nd == 0 || digits[0] != '0'))
        zeros = 1; // '#' makes the first octal digit a zero
    size_t n = np + zeros + nd;
    if (s.zero && !s.left && s.prec == kNoPrec && static_cast<size_t>(s.width) > n) {
        zeros += static_cast<size_t>(s.width) - n;
        n = static_cast<size_t>(s.width);
    }
    pad_before(o, s, n);
    o.put(prefix, np);
    o.fill('0', zeros);
    o.put(digits, nd);
    pad_after(o, s, n);
}

// %.Pg of an integral magnitude below 2^53 with at most P digits is the
// integer itself: no exponent form, and no fraction is left once trailing
// zeros are dropped. Counters and most gauges hold such values.
inline bool integral_g(double a, int prec, unsigned long long *i, unsigned *nd)
{
    if (!(a < 9007199254740992.0))
        return false;
    *i = static_cast<unsigned long long>(a);
    if (static_cast<double>(*i) != a)
        return false;
    *nd = dec_len(*i);
    return *nd <= static_cast<unsigned>(prec == 0 ? 1 : prec);
}

// %.Pg in integer arithmetic, for the magnitudes metric values have. With
// a = m * 2^e exactly (m the 53-bit significand), a * 10^s = m * 10^s * 2^e
// is exact in 128 bits for 2^-17 <= a < 2^57 and s <= 22; rounding it half
// to even at the binary point gives the P significant digits of printf,
// which also rounds the exact binary value. Several times cheaper than the
// general conversion. Returns false outside that range.
using u128 = unsigned __int128;

constexpr u128 pow10_128(int n)
{
    u128 v = 1;
    for (int i = 0; i < n; i++)
        v *= 10;
    return v;
}

// Room exact_g needs at out: the longest text is 24 bytes, and it writes a
// little past the text as it moves digits.
constexpr size_t kExactRoom = 40;

// reads_back, when given, tells whether the text reads back as a: whether
// it lies within half the gap to a's neighbours (see roundtrip_g).
bool exact_g(double a, int prec, char *out, size_t *n, bool *reads_back = nullptr)
{
    static constexpr u128 kPow10[] = {
        pow10_128(0),  pow10_128(1),  pow10_128(2),  pow10_128(3),  pow10_128(4),  pow10_128(5),
        pow10_128(6),  pow10_128(7),  pow10_128(8),  pow10_128(9),  pow10_128(10), pow10_128(11),
        pow10_128(12), pow10_128(13), pow10_128(14), pow10_128(15), pow10_128(16), pow10_128(17),
        pow10_128(18), pow10_128(19), pow10_128(20), pow10_128(21), pow10_128(22)};
    int p = prec == 0 ? 1 : prec;
    if (p > 17)
        return false;
    uint64_t bits;
    memcpy(&bits, &a, sizeof bits);
    int be = static_cast<int>(bits >> 52); // a is positive and finite here
    int e2 = be - 1023;                     // a in [2^e2, 2^(e2+1))
    if (be == 0 || e2 < -17 || e2 > 56)
        return false;
    uint64_t m = (bits & ((1ull << 52) - 1)) | (1ull << 52);
    int e = e2 - 52; // a = m * 2^e, -69 <= e <= 4
    const u128 lo = kPow10[p - 1], hi = kPow10[p];
    int x = (e2 * 78913) >> 18; // floor(e2 * log10(2)): the exponent, or one less
    // Settled against the next power of ten, so that the search below mostly
    // takes one round (the negative powers are inexact: it corrects those).
    static constexpr double kPow10d[] = {1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,
                                         1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12,
                                         1e13, 1e14, 1e15, 1e16, 1e17};
    static_assert(std::size(kPow10d) == 23, "10^(x+1) for x from -6 to 16");
    if (a >= kPow10d[x + 6])
        x++;
    u128 r = 0;
    for (int tries = 0;; tries++) {
        int sc = p - 1 - x;
        if (tries == 3 || sc < 0 || sc > 22)
            return false;
        u128 num = static_cast<u128>(m) * kPow10[sc];
        if (e >= 0) {
            num <<= e;
            if (num < lo) {
                x--;
                continue;
            }
            if (num >= hi) {
                x++;
                continue;
            }
            r = num;
            if (reads_back)
                *reads_back = true; // the digits are a itself
        } else {
            int k = -e;
            if (num < (lo << k)) {
                x--;
                continue;
            }
            if (num >= (hi << k)) {
                x++;
                continue;
            }
            r = num >> k;
            u128 rem = num & ((static_cast<u128>(1) << k) - 1);
            u128 half = static_cast<u128>(1) << (k - 1);
            if (rem > half || (rem == half && (r & 1)))
                r++;
            if (reads_back) {
                // In units of 2^-k 10^-sc, the text lies `diff` from a and
                // half the gap to a's neighbour is 10^sc / 2, or 10^sc / 4
                // below a power of two (whose lower neighbour is nearer).
                // Halfway, a reader rounds to the even significand.
                const u128 rk = r << k, diff = rk > num ? rk - num : num - rk, unit = kPow10[sc];
                const bool narrow = rk < num && m == 1ull << 52;
                const u128 twice = narrow ? diff * 4 : diff * 2;
                *reads_back = twice < unit || (twice == unit && !(m & 1));
            }
        }
        break;
    }
    if (r == hi) { // rounding carried into one more digit
        r = lo;
        x++;
    }
    // %g drops trailing zeros: strip them from the number (r is not zero, so
    // a digit always remains; after the steps of 8 fewer than 8 are left).
    uint64_t d = static_cast<uint64_t>(r);
    int nd = p;
    while (d % 100000000 == 0) {
        d /= 100000000;
        nd -= 8;
    }
    if (d % 10000 == 0) {
        d /= 10000;
        nd -= 4;
    }
    if (d % 100 == 0) {
        d /= 100;
        nd -= 2;
    }
    if (d % 10 == 0) {
        d /= 10;
        nd -= 1;
    }
    // The digits are written where they end up, one place to the right
    // where a point goes in after the leading digits, which then move left.
    char *w = out;
    if (x < -4 || x >= p) {
        dec_write(w + 1 + nd, d);
        w[0] = w[1];
        if (nd > 1) {
            w[1] = '.';
            w += nd + 1;
        } else {
            w += 1;
        }
        *w++ = 'e';
        *w++ = x < 0 ? '-' : '+';
        unsigned ax = static_cast<unsigned>(x < 0 ? -x : x);
        memcpy(w, kDigits2 + 2 * ax, 2); // |x| <= 17 here
        w += 2;
    } else if (x < 0) {
        *w++ = '0';
        *w++ = '.';
        for (int i = 0; i < -x - 1; i++)
            *w++ = '0';
        dec_write(w + nd, d);
        w += nd;
    } else {
        int ip = x + 1; // at most p digits before the point
        if (ip >= nd) {
            dec_write(w + nd, d);
            w += nd;
            memset(w, '0', static_cast<size_t>(ip - nd));
            w += ip - nd;
        } else {
            // The digits, then those after the point one place to the right
            // in one fixed-size move through registers (out has 40 bytes;
            // what it shifts past the text does not matter), not a call.
            dec_write(w + nd, d);
            char moved[16];
            memcpy(moved, w + ip, sizeof moved);
            memcpy(w + ip + 1, moved, sizeof moved);
            w[ip] = '.';
            w += nd + 1;
        }
    }
    *n = static_cast<size_t>(w - out);
    return true;
}

inline void upcase(char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] = static_cast<char>(p[i] - 'a' + 'A');
}

// Floating point: f F e E g G without '#'. The digits come from
// std::to_chars with a precision, which rounds the exact binary value as
// printf does; the sign is handled here so that -0 and -nan keep theirs.
bool emit_double(Out &o, const Conv &s, double v)
{
    bool neg = std::signbit(v);
    double a = std::fabs(v);
    int prec = s.prec == kNoPrec ? 6 : s.prec;
    bool upper = s.conv == 'F' || s.conv == 'E' || s.conv == 'G';
    bool g = s.conv == 'g' || s.conv == 'G';
    std::chars_format fmt = g                                ? std::chars_format::general
                            : s.conv == 'f' || s.conv == 'F' ? std::chars_format::fixed
                                                             : std::chars_format::scientific;
    char sign = neg ? '-' : s.plus ? '+' : s.space ? ' ' : 0;
    bool finite = std::isfinite(a);
    unsigned long long iv;
    unsigned nd;
    size_t nb;

    if (s.width == 0) {
        // No field to fill: the text goes straight to the output.
        if (sign)
            o.putc(sign);
        if (!finite) {
            o.put(std::isnan(a) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), 3);
        } else if (g && integral_g(a, prec, &iv, &nd)) {
            put_dec(o, iv);
        } else if (g && o.room() >= kExactRoom && exact_g(a, prec, o.p, &nb)) {
            if (upper)
                upcase(o.p, nb);
            o.p += nb;
        } else if (char sh[kExactRoom]; g && o.room() < kExactRoom && exact_g(a, prec, sh, &nb)) {
            if (upper)
                upcase(sh, nb);
            o.put(sh, nb);
        } else {
            // Up to 24 bytes for %g with a usual precision; longer texts go
            // through the local buffer below.
            auto r = std::to_chars(o.p, o.lim, a, fmt, prec);
            if (r.ec == std::errc()) {
                if (upper)
                    upcase(o.p, static_cast<size_t>(r.ptr - o.p));
                o.p = r.ptr;
            } else {
                char body[352];
                r = std::to_chars(body, body + sizeof body, a, fmt, prec);
                if (r.ec != std::errc()) {
                    Conv t = s; // the sign is written already
                    t.plus = t.space = false;
                    return fallback_one(o, t, a);
                }
                if (upper)
                    upcase(body, static_cast<size_t>(r.ptr - body));
                o.put(body, static_cast<size_t>(r.ptr - body));
            }
        }
        return true;
    }

    char body[352];
    if (!finite) {
        memcpy(body, std::isnan(a) ? "nan" : "inf", 3);
        nb = 3;
    } else if (g && integral_g(a, prec, &iv, &nd)) {
        dec_write(body + nd, iv);
        nb = nd;
    } else if (g && exact_g(a, prec, body, &nb)) {
    } else {
        auto r = std::to_chars(body, body + sizeof body, a, fmt, prec);
        if (r.ec != std::errc())
            return fallback_one(o, s, v); // longer than the local buffer
        nb = static_cast<size_t>(r.ptr - body);
    }
    if (upper)
        upcase(body, nb);
    size_t n = nb + (sign != 0);
    size_t zeros = 0;
    if (s.zero && !s.left && finite && static_cast<size_t>(s.width) > n) {
        zeros = static_cast<size_t>(s.width) - n;
        n = static_cast<size_t>(s.width);
    }
    pad_before(o, s, n);
    if (sign)
        o.putc(sign);
    o.fill('0', zeros);
    o.put(body, nb);
    pad_after(o, s, n);
    return true;
}

void emit_str(Out &o, const Conv &s, const char *str)
{
    size_t n = s.prec == kNoPrec ? strlen(str) : strnlen(str, static_cast<size_t>(s.prec));
    pad_before(o, s, n);
    o.put(str, n);
    pad_after(o, s, n);
}

inline int parse_num(const char *&f)
{
    long v = 0;
    while (*f >= '0' && *f <= '9') {
        if (v < INT_MAX)
            v = v * 10 + (*f - '0');
        f++;
    }
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

enum class Rc { ok, whole, error };

// Reads the arguments of one conversion and emits it.
Rc convert(Out &o, Conv &s, va_list *ap)
{
    switch (s.conv) {
    case 'd':
    case 'i': {
        long long v;
        switch (s.len) {
        case 0: v = va_arg(*ap, int); break;
        case 'H': v = static_cast<signed char>(va_arg(*ap, int)); break;
        case 'h': v = static_cast<short>(va_arg(*ap, int)); break;
        case 'l': v = va_arg(*ap, long); break;
        case 'L': v = va_arg(*ap, long long); break;
        case 'j': v = va_arg(*ap, intmax_t); break;
        case 'z': v = va_arg(*ap, ssize_t); break;
        case 't': v = va_arg(*ap, ptrdiff_t); break;
        default: return Rc::whole;
        }
        if (s.other_flag)
            return fallback_one(o, s, v) ? Rc::ok : Rc::error;
        unsigned long long mag =
            v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        emit_int(o, s, mag, v < 0, true);
        return Rc::ok;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
        unsigned long long v;
        switch (s.len) {
        case 0: v = va_arg(*ap, unsigned); break;
        case 'H': v = static_cast<unsigned char>(va_arg(*ap, unsigned)); break;
        case 'h': v = static_cast<unsigned short>(va_arg(*ap, unsigned)); break;
        case 'l': v = va_arg(*ap, unsigned long); break;
        case 'L': v = va_arg(*ap, unsigned long long); break;
        case 'j': v = va_arg(*ap, uintmax_t); break;
        case 'z': v = va_arg(*ap, size_t); break;
        case 't': v = static_cast<unsigned long long>(va_arg(*ap, ptrdiff_t)); break;
        default: return Rc::whole;
        }
        if (s.other_flag)
            return fallback_one(o, s, v) ? Rc::ok : Rc::error;
        emit_int(o, s, v, false, false);
        return Rc::ok;
    }
    case 'c': {
        if (s.len == 'l')
            return fallback_one(o, s, va_arg(*ap, wint_t)) ? Rc::ok : Rc::error;
        if (s.len != 0)
            return Rc::whole;
        char c = static_cast<char>(static_cast<unsigned char>(va_arg(*ap, int)));
        pad_before(o, s, 1);
        o.putc(c);
        pad_after(o, s, 1);
        return Rc::ok;
    }
    case 's': {
        if (s.len == 'l')
            return fallback_one(o, s, va_arg(*ap, const wchar_t *)) ? Rc::ok : Rc::error;
        if (s.len != 0)
            return Rc::whole;
        const char *str = va_arg(*ap, const char *);
        if (!str || s.other_flag) // "(null)" and its precision rules are the C library's
            return fallback_one(o, s, str) ? Rc::ok : Rc::error;
        emit_str(o, s, str);
        return Rc::ok;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
        if (s.len == 'D')
            return fallback_one(o, s, va_arg(*ap, long double)) ? Rc::ok : Rc::error;
        if (s.len != 0 && s.len != 'l')
            return Rc::whole;
        double v = va_arg(*ap, double);
        if (s.alt || s.other_flag || s.conv == 'a' || s.conv == 'A')
            return fallback_one(o, s, v) ? Rc::ok : Rc::error;
        return emit_double(o, s, v) ? Rc::ok : Rc::error;
    }
    case 'p':
        if (s.len != 0)
            return Rc::whole;
        return fallback_one(o, s, va_arg(*ap, void *)) ? Rc::ok : Rc::error;
    default:
        return Rc::whole; // %n, %m, %C, %S, a stray '%' at the end, anything unknown
    }
}

} // namespace

// See format.h. Integers below 2^53 are their digits; the magnitudes of
// exact_g take its integer arithmetic, which also tells whether the 16
// digits read back; the rest go through std::to_chars and, for the rare
// check, std::from_chars.
size_t roundtrip_g(double v, char *out)
{
    char *w = out;
    if (std::signbit(v))
        *w++ = '-';
    const double a = std::fabs(v);
    unsigned long long iv;
    unsigned nd;
    size_t nb;
    bool reads_back = false;
    if (!std::isfinite(a)) {
        memcpy(w, std::isnan(a) ? "nan" : "inf", 3);
        w += 3;
    } else if (integral_g(a, 16, &iv, &nd)) {
        dec_write(w + nd, iv);
        w += nd;
    } else if (exact_g(a, 16, w, &nb, &reads_back)) {
        if (!reads_back)
            exact_g(a, 17, w, &nb); // every double reads back from 17 digits
        w += nb;
    } else {
        auto r = std::to_chars(w, out + kRoundTripRoom, a, std::chars_format::general, 16);
        double back = 0;
        std::from_chars(w, r.ptr, back);
        if (back != a)
            r = std::to_chars(w, out + kRoundTripRoom, a, std::chars_format::general, 17);
        w = r.ptr;
    }
    *w = 0;
    return static_cast<size_t>(w - out);
}

// See format.h.
long format_into(char *dst, size_t cap, const char *format, va_list *ap)
{
    Out o{dst, dst + cap, 0};
    const char *f = format;
    for (;;) {
        // Literal runs between conversions are short: copy them bytewise.
        char c = *f;
        while (c != '%' && c) {
            o.putc(c);
            c = *++f;
        }
        if (!c)
            break;
        const char *pct = f++;

        // The plain conversions of the library's formats first, and "%s",
        // most of them, before any other: a test and branch of its own is
        // better predicted than the jump table of the switch.
        if (__builtin_expect(*f == 's', 1)) {
            const char *str = va_arg(*ap, const char *);
            if (__builtin_expect(str != nullptr, 1)) {
                put_str(o, str);
                f++;
                continue;
            }
            goto whole; // "(null)" is the C library's to spell
        }
        switch (*f) {
        case 'c':
            o.putc(static_cast<char>(static_cast<unsigned char>(va_arg(*ap, int))));
            f++;
            continue;
        case 'd': {
            int v = va_arg(*ap, int);
            if (v < 0)
                o.putc('-');
            put_dec(o, v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v));
            f++;
            continue;
        }
        case 'u':
            put_dec(o, va_arg(*ap, unsigned));
            f++;
            continue;
        case 'l':
            if (f[1] == 'l' && f[2] == 'd') {
                long long v = va_arg(*ap, long long);
                if (v < 0)
                    o.putc('-');
                put_dec(o, v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
                f += 3;
                continue;
            }
            if (f[1] == 'l' && f[2] == 'u') {
                put_dec(o, va_arg(*ap, unsigned long long));
                f += 3;
                continue;
            }
            break;
        case '.':
            if (f[1] == '1' && f[2] == '6' && f[3] == 'g') { // a double as its 16 digits
                static constexpr Conv g16 = {nullptr, 0, false, false, false, false, false, false, 0, 16, 0, 'g'};
                double v = va_arg(*ap, double);
                Out g = o; // see below: `o` keeps out of memory
                bool ok = emit_double(g, g16, v);
                o = g;
                if (!ok)
                    return -1;
                f += 4;
                continue;
            }
            if (f[1] == '*' && f[2] == 's') { // a counted run of bytes
                int prec = va_arg(*ap, int);
                const char *str = va_arg(*ap, const char *);
                if (__builtin_expect(str != nullptr && prec >= 0, 1)) {
                    o.put(str, strnlen(str, static_cast<size_t>(prec)));
                    f += 3;
                    continue;
                }
                goto whole; // a negative count or a null pointer
            }
            break;
        case '%':
            o.putc('%');
            f++;
            continue;
        default:
            break;
        }

        Conv s;
        s.left = s.plus = s.space = s.alt = s.zero = s.other_flag = false;
        s.width = 0;
        s.prec = kNoPrec;
        s.len = 0;
        s.flags = f;
        for (;; f++) {
            switch (*f) {
            case '-': s.left = true; continue;
            case '+': s.plus = true; continue;
            case ' ': s.space = true; continue;
            case '#': s.alt = true; continue;
            case '0': s.zero = true; continue;
            case '\'':
            case 'I': s.other_flag = true; continue; // grouping, locale digits
            default: break;
            }
            break;
        }
        s.nflags = static_cast<int>(f - s.flags);
        if (*f == '*') {
            f++;
            int w = va_arg(*ap, int);
            if (w < 0) {
                s.left = true;
                w = w == INT_MIN ? INT_MAX : -w;
            }
            s.width = w;
        } else if (*f >= '1' && *f <= '9') {
            s.width = parse_num(f);
            if (*f == '$')
                goto whole; // positional arguments
        }
        if (*f == '.') {
            f++;
            if (*f == '*') {
                f++;
                int p = va_arg(*ap, int);
                s.prec = p < 0 ? kNoPrec : p;
            } else {
                s.prec = parse_num(f);
            }
        }
        if (*f == '$')
            goto whole;
        switch (*f) {
        case 'h':
            f++;
            s.len = 'h';
            if (*f == 'h') {
                f++;
                s.len = 'H';
            }
            break;
        case 'l':
            f++;
            s.len = 'l';
            if (*f == 'l') {
                f++;
                s.len = 'L';
            }
            break;
        case 'q': f++; s.len = 'L'; break;
        case 'L': f++; s.len = 'D'; break;
        case 'j':
        case 'z':
        case 't': s.len = *f++; break;
        case 'Z': f++; s.len = 'z'; break;
        default: break;
        }
        s.conv = *f;
        if (!s.conv || (s.conv == '%' && f != pct + 1))
            goto whole; // "%5%" and a '%' ending the format are the C library's
        f++;
        // A copy, so that `o` itself never has its address taken and stays
        // in registers on the plain conversions above.
        Out g = o;
        Rc rc = convert(g, s, ap);
        o = g;
        switch (rc) {
        case Rc::ok: break;
        case Rc::whole: goto whole;
        case Rc::error: return -1;
        }
    }
    return static_cast<long>(o.p - dst) + static_cast<long>(o.extra);

whole:
    return kWhole;
}

} // namespace nuv_fmt

static_assert(NUV_DOUBLE_TEXT_MAX >= nuv_fmt::kRoundTripRoom, "the room roundtrip_g works in");

extern "C" NUV_IO_API size_t nuv_format_double(char *buf, double v) { return nuv_fmt::roundtrip_g(v, buf); }
