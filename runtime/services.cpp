// Services: bounded formatting, clocks, random numbers, the version registry
// and time-stamped file names.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/random.h>

#include "nuv_io.h"

extern "C" {

// Small helpers over the C library and the kernel, plus a seedable generator and a bounded list of
// version strings. The clock and formatting calls keep no state here. A generator's state belongs
// to its caller: nuv_srandom has to fill it before nuv_rand_range draws from it, and nothing locks
// it. The version list is shared by the process and guarded by one mutex.
int nuv_snprintf(char *buf, size_t size, const char *format, ...)
{
    // Leaves before buf is touched, so a null buffer is fine with size 0, and size - 1 below
    // cannot wrap.
    if (size == 0)
        return 0;
    va_list ap;
    va_start(ap, format);
    int r = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (r < 0) {
        buf[0] = '\0';
        return 0;
    }
    // vsnprintf reports the length it wanted; this returns what was stored. Twelve characters into
    // a buffer of 8 give 7.
    if (static_cast<size_t>(r) >= size)
        return static_cast<int>(size - 1);
    return r;
}

uint64_t get_abs_time_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t get_real_time_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int nuv_get_urandom(void *buf, size_t n)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // moves on by what arrived and asks for the rest.
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

} // extern "C"

namespace {

inline uint64_t splitmix64(uint64_t &x)
{
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// k must be 1 to 63, as a shift by 64 is undefined; the callers pass 7 and 45.
inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

inline uint64_t xoshiro_next(nuv_rand_state *st)
{
    uint64_t *s = st->s;
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

constexpr int max_versions = 16;
std::mutex versions_mutex;
const char *versions[max_versions];
int nversions = 0;

} // namespace

extern "C" {

void nuv_srandom(nuv_rand_state *state, uint64_t seed)
{
    NUV_ASSERT(state);
    // splitmix64 never yields four zero words, the one state xoshiro cannot leave.
    for (auto &w : state->s)
        w = splitmix64(seed);
}

uint64_t nuv_rand_range(nuv_rand_state *state, uint64_t low, uint64_t high)
{
    NUV_ASSERT(state);
    if (high <= low)
        return low;
    // Both ends are included, so the span wraps to 0 just for low 0 and high UINT64_MAX.
    uint64_t span = high - low + 1;
    if (span == 0) // the whole 64-bit range
        return xoshiro_next(state);
    // Multiply-shift with rejection of the few low products that would
    // favour some results.
    unsigned __int128 m = static_cast<unsigned __int128>(xoshiro_next(state)) * span;
    uint64_t l = static_cast<uint64_t>(m);
    if (l < span) {
        // This is 2^64 mod span, the number of surplus low products. For span 10 it is 6, so a low
        // half of 0 to 5 is drawn again. It is always below span, so the outer test skips the
        // costly division for most draws when span is small.
        uint64_t threshold = -span % span;
        while (l < threshold) {
            m = static_cast<unsigned __int128>(xoshiro_next(state)) * span;
            l = static_cast<uint64_t>(m);
        }
    }
    return low + static_cast<uint64_t>(m >> 64);
}

void nuv_log_register_version(const char *version)
{
    NUV_ASSERT(version);
    std::lock_guard<std::mutex> g(versions_mutex);
    if (nversions >= max_versions)
        return;
    // Kept for the life of the process, so the copy is not charged to the
    // tagged allocator (it would look like a leak to every balance check).
    char *copy = strdup(version);
    if (!copy)
        nuv_fatal("nuv_log_register_version: out of memory\n");
    versions[nversions++] = copy;
}

int nuv_log_get_registered_versions(const char **out, int capacity)
{
    std::lock_guard<std::mutex> g(versions_mutex);
    int n = nversions < capacity ? nversions : capacity;
    if (n < 0)
        n = 0;
    // The pointers stay valid after the lock is released, because registered copies are never
    // freed or replaced.
    for (int i = 0; i < n; i++)
        out[i] = versions[i];
    return n;
}

char *nuv_log_format_filename_ts(const char *base, const char *suffix, int pid)
{
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    if (!base)
        base = "nuv";
    if (!suffix)
        suffix = "";
    // The first pass only measures. Both passes use the same broken-down time, so the second fits
    // exactly in len + 1 bytes. The caller owns the block, which comes from the tagged allocator.
    int len = std::snprintf(nullptr, 0, "%s-%04d%02d%02d-%02d%02d%02d-%d%s", base, tm.tm_year + 1900,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, pid, suffix);
    NUV_ASSERT(len >= 0);
    char *name = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, static_cast<size_t>(len) + 1));
    std::snprintf(name, static_cast<size_t>(len) + 1, "%s-%04d%02d%02d-%02d%02d%02d-%d%s", base,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, pid, suffix);
    return name;
}

} // extern "C"
