// bufqueue: a chain of buffers, and appends of formatted text to its tail.
//
// __bufqueue_printf formats straight into the free tail of the last buffer
// (format.cpp); a text that does not fit goes whole into a new buffer.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "nuv_io.h"
#include "format.h"

// One buffer of a queue. The data follows the header; one byte more than
// `size` is allocated so that vsnprintf, which always terminates what it
// writes, can fill the whole free tail.
// Invariant: every buffer linked in a queue holds at least one unread byte
// (start < end); buffers are created only for bytes that go in, and freed as
// soon as they are drained.
struct nuv_bq_buf {
    nuv_bq_buf *next;
    uint32_t size;  // capacity of the data area
    uint32_t start; // first unread byte
    uint32_t end;   // one past the last written byte
    uint32_t pad_;
    char *data() { return reinterpret_cast<char *>(this + 1); }
};

namespace {

using nuv_fmt::format_into;
using nuv_fmt::kWhole;

// A queue's own buffers: taken from its pool when it has one and the size is
// the pool's, else allocated. The data is not zero-filled: only written bytes
// are ever read.
nuv_bq_buf *new_buf(const char *site, bufqueue *q, size_t size)
{
    nuv_bq_buf *b;
    bufqueue_pool *pool = q->pool;
    if (pool && pool->spare && size == pool->bufsize) {
        b = pool->spare;
        pool->spare = b->next;
        pool->count--;
    } else {
        b = static_cast<nuv_bq_buf *>(__nuv_malloc(0, site ? site : NUV_SITE, 1, sizeof(nuv_bq_buf) + size + 1));
        b->size = static_cast<uint32_t>(size);
    }
    b->next = nullptr;
    b->start = b->end = 0;
    b->pad_ = 0;
    if (q->tail)
        q->tail->next = b;
    else
        q->head = b;
    q->tail = b;
    return b;
}

// Gives a buffer that left its queue back to the pool, or frees it.
void release_buf(bufqueue *q, nuv_bq_buf *b)
{
    bufqueue_pool *pool = q->pool;
    if (pool && b->size == pool->bufsize &&
        (static_cast<uint64_t>(pool->count) + 1) * (sizeof(nuv_bq_buf) + pool->bufsize + 1) <= pool->limit) {
        b->next = pool->spare;
        pool->spare = b;
        pool->count++;
        return;
    }
    __nuv_free(b);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
inline long c_format(char *dst, size_t cap, const char *format, va_list *ap)
{
    return vsnprintf(dst, cap + 1, format, *ap);
}
#pragma GCC diagnostic pop

// Takes len more bytes written at the tail's end into the queue's count.
inline int commit_tail(bufqueue *q, nuv_bq_buf *b, long len)
{
    if (static_cast<uint64_t>(q->bytes) + static_cast<uint64_t>(len) > UINT32_MAX)
        return -EOVERFLOW;
    if (b)
        b->end += static_cast<uint32_t>(len);
    q->bytes += static_cast<uint32_t>(len);
    return static_cast<int>(len);
}

// The common case: the interpreter writes the text straight into the free
// tail of the last buffer. Returns the length, or what format_into returned
// when the text did not go in (its length when it does not fit, -1, kWhole);
// *done tells which.
inline long append_fast(bufqueue *q, const char *format, va_list *ap, bool *done)
{
    nuv_bq_buf *b = q->tail;
    char spare[1];
    char *dst = spare;
    size_t avail = 0;
    if (b) {
        dst = b->data() + b->end;
        avail = b->size - b->end;
    }
    long len = format_into(dst, avail, format, ap);
    *done = len >= 0 && static_cast<size_t>(len) <= avail;
    if (__builtin_expect(*done, 1))
        return commit_tail(q, b, len);
    return len;
}

// The rest, with a fresh reading `ap` of the arguments: a format for the C
// library, or a text that needs a buffer of its own. `first` is what
// append_fast returned.
__attribute__((noinline)) int append_slow(const char *site, bufqueue *q, const char *format, va_list *ap, long first)
{
    int saved_errno = errno; // a "%m" must read the same both times
    nuv_bq_buf *b = q->tail;
    long len = first;
    va_list again;
    va_copy(again, *ap);
    if (first == kWhole) {
        char spare[1];
        char *dst = b ? b->data() + b->end : spare;
        size_t avail = b ? b->size - b->end : 0;
        len = c_format(dst, avail, format, ap);
        if (len >= 0 && static_cast<size_t>(len) <= avail) {
            va_end(again);
            return commit_tail(q, b, len);
        }
    }
    if (len < 0) {
        va_end(again);
        return -EILSEQ;
    }
    if (len > INT_MAX || static_cast<uint64_t>(q->bytes) + static_cast<uint64_t>(len) > UINT32_MAX) {
        va_end(again);
        return -EOVERFLOW;
    }
    // The text does not fit the tail: it goes whole into a new buffer and the
    // old tail keeps its end (no text is ever split over two buffers). The
    // interpreter takes the same path for the same format and arguments.
    size_t need = static_cast<size_t>(len);
    b = new_buf(site, q, need > q->bufsize ? need : q->bufsize);
    errno = saved_errno;
    long written = first == kWhole ? c_format(b->data(), b->size, format, &again)
                                   : format_into(b->data(), b->size, format, &again);
    va_end(again);
    NUV_ASSERT(written == len);
    b->end = static_cast<uint32_t>(len);
    q->bytes += static_cast<uint32_t>(len);
    return static_cast<int>(len);
}

} // namespace

extern "C" {

NUV_IO_API void bufqueue_init(bufqueue *q)
{
    q->bufsize = BUFQUEUE_DEFAULT_BUFSIZE;
    q->bytes = 0;
    q->head = nullptr;
    q->tail = nullptr;
    q->pool = nullptr;
}

NUV_IO_API void bufqueue_pool_init(bufqueue_pool *pool, uint32_t bufsize, uint64_t limit)
{
    NUV_ASSERT(pool && bufsize > 0);
    pool->spare = nullptr;
    pool->bufsize = bufsize;
    pool->count = 0;
    pool->limit = limit;
}

NUV_IO_API void bufqueue_pool_fini(bufqueue_pool *pool)
{
    while (nuv_bq_buf *b = pool->spare) {
        pool->spare = b->next;
        __nuv_free(b);
    }
    pool->count = 0;
}

NUV_IO_API const nuv_bq_buf *bufqueue_first(const bufqueue *q) { return q->head; }

NUV_IO_API const nuv_bq_buf *bufqueue_chunk(const nuv_bq_buf *b, const char **start, uint32_t *len)
{
    *start = const_cast<nuv_bq_buf *>(b)->data() + b->start;
    *len = b->end - b->start;
    return b->next;
}

NUV_IO_API int __bufqueue_vprintf(int flags, const char *site, int n, bufqueue *q, const char *format, va_list ap)
{
    NUV_ASSERT(flags == 0 && n == 1);
    NUV_ASSERT(q && format);
    va_list first;
    va_copy(first, ap);
    bool done;
    long r = append_fast(q, format, &first, &done);
    va_end(first);
    if (__builtin_expect(done, 1))
        return static_cast<int>(r);
    va_list rest;
    va_copy(rest, ap);
    int s = append_slow(site, q, format, &rest, r);
    va_end(rest);
    return s;
}

NUV_IO_API int __bufqueue_printf(int flags, const char *site, int n, bufqueue *q, const char *format, ...)
{
    NUV_ASSERT(flags == 0 && n == 1);
    NUV_ASSERT(q && format);
    // One reading of the arguments for the common case; the rare rest
    // starts another (no copy on the way that every call takes).
    va_list ap;
    va_start(ap, format);
    bool done;
    long r = append_fast(q, format, &ap, &done);
    va_end(ap);
    if (__builtin_expect(done, 1))
        return static_cast<int>(r);
    va_list rest;
    va_start(rest, format);
    int s = append_slow(site, q, format, &rest, r);
    va_end(rest);
    return s;
}

NUV_IO_API void __bufqueue_write(const char *site, bufqueue *q, const void *data, size_t n)
{
    NUV_ASSERT(q && (data || n == 0));
    NUV_ASSERT(static_cast<uint64_t>(q->bytes) + n <= UINT32_MAX);
    auto *src = static_cast<const char *>(data);
    nuv_bq_buf *b = q->tail;
    if (b && b->end < b->size) {
        size_t k = b->size - b->end;
        if (k > n)
            k = n;
        memcpy(b->data() + b->end, src, k);
        b->end += static_cast<uint32_t>(k);
        q->bytes += static_cast<uint32_t>(k);
        src += k;
        n -= k;
    }
    if (n == 0)
        return;
    b = new_buf(site, q, n > q->bufsize ? n : q->bufsize);
    memcpy(b->data(), src, n);
    b->end = static_cast<uint32_t>(n);
    q->bytes += static_cast<uint32_t>(n);
}

NUV_IO_API char *__bufqueue_reserve(const char *site, bufqueue *q, uint32_t n)
{
    NUV_ASSERT(q && n <= q->bufsize);
    NUV_ASSERT(static_cast<uint64_t>(q->bytes) + n <= UINT32_MAX);
    nuv_bq_buf *b = q->tail;
    if (!b || b->size - b->end < n)
        b = new_buf(site, q, q->bufsize);
    char *at = b->data() + b->end;
    b->end += n;
    q->bytes += n;
    return at;
}

NUV_IO_API uint32_t bufqueue_peek(const bufqueue *q, const char **start)
{
    nuv_bq_buf *b = q->head;
    if (!b) {
        *start = nullptr;
        return 0;
    }
    *start = b->data() + b->start;
    return b->end - b->start;
}

NUV_IO_API size_t bufqueue_copy(const bufqueue *q, void *dst, size_t n)
{
    auto *out = static_cast<char *>(dst);
    size_t done = 0;
    for (nuv_bq_buf *b = q->head; b && done < n; b = b->next) {
        size_t k = b->end - b->start;
        if (k > n - done)
            k = n - done;
        memcpy(out + done, b->data() + b->start, k);
        done += k;
    }
    return done;
}

NUV_IO_API void bufqueue_drain(bufqueue *q, uint32_t n)
{
    if (n > q->bytes)
        n = q->bytes;
    q->bytes -= n;
    while (n) {
        nuv_bq_buf *b = q->head;
        uint32_t k = b->end - b->start;
        if (n < k) {
            b->start += n;
            return;
        }
        n -= k;
        q->head = b->next;
        if (!q->head)
            q->tail = nullptr;
        release_buf(q, b);
    }
}

NUV_IO_API void bufqueue_clear(bufqueue *q)
{
    nuv_bq_buf *b = q->head;
    while (b) {
        nuv_bq_buf *next = b->next;
        release_buf(q, b);
        b = next;
    }
    q->head = q->tail = nullptr;
    q->bytes = 0;
}

NUV_IO_API void bufqueue_splice_head(bufqueue *from, bufqueue *to)
{
    NUV_ASSERT(from != to);
    if (!from->head)
        return;
    NUV_ASSERT(static_cast<uint64_t>(from->bytes) + to->bytes <= UINT32_MAX);
    from->tail->next = to->head;
    if (!to->tail)
        to->tail = from->tail;
    to->head = from->head;
    to->bytes += from->bytes;
    from->head = from->tail = nullptr;
    from->bytes = 0;
}

} // extern "C"
