// gzip bodies for scrapes that accept them, compressed on the process's cpu
// pool so that the event loop never runs the compressor.
//
// libdeflate at level 1: on a 1.35 MB scrape body it takes about half the
// time of zlib's level 1 and gives a smaller result (zlib-ng is not packaged
// for this platform). It compresses whole buffers only, so the pool thread
// first gathers the body's chunks into one block; the copy costs a small
// part of the compression. Built without libdeflate, the library serves
// every scrape uncompressed.
#define NUV_BUG_FILE "prometheus"

#include <cstring>

#include "nuv_stats_internal.h"

#if NUV_HAVE_LIBDEFLATE
#include <libdeflate.h>

namespace {

constexpr int gzip_level = 1;

// Owned by the pool task from submission on: a wait that the context ends
// leaves the task running, and its completion frees this record.
struct gzip_task {
    bufqueue in, out;
};

void gzip_run(void *arg)
{
    auto *t = static_cast<gzip_task *>(arg);
    prometheus_gzip_into(&t->in, &t->out);
    bufqueue_clear(&t->in);
}

void gzip_abandoned(void *arg)
{
    auto *t = static_cast<gzip_task *>(arg);
    bufqueue_clear(&t->in);
    bufqueue_clear(&t->out);
    __nuv_free(t);
}

} // namespace

bool prometheus_gzip_available() { return true; }

void prometheus_gzip_into(const bufqueue *in, bufqueue *out)
{
    size_t n = in->bytes;
    auto *flat = static_cast<char *>(__nuv_malloc(0, NUV_SITE, 1, n ? n : 1));
    bufqueue_copy(in, flat, n);
    // A compressor per call: its allocation is small beside the work, and a
    // pool thread keeps no state between tasks.
    libdeflate_compressor *c = libdeflate_alloc_compressor(gzip_level);
    size_t bound = libdeflate_gzip_compress_bound(c, n);
    auto *packed = static_cast<char *>(__nuv_malloc(0, NUV_SITE, 1, bound));
    size_t got = libdeflate_gzip_compress(c, flat, n, packed, bound);
    libdeflate_free_compressor(c);
    __nuv_free(flat);
    NUV_ASSERT(got > 0); // the bound always suffices
    if (!out->head)
        out->bufsize = static_cast<uint32_t>(got); // one buffer for the whole
    __bufqueue_write(NUV_SITE, out, packed, got);
    __nuv_free(packed);
}

int prometheus_gzip(bufqueue *body)
{
    auto *t = static_cast<gzip_task *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(gzip_task)));
    t->in = *body; // the buffers move to the task
    bufqueue_init(body);
    bufqueue_init(&t->out);
    int rc = nuv_co_thrpool_run(nuv_thread_tls()->process->cpu, gzip_run, gzip_abandoned, t);
    if (rc < 0)
        return rc;
    *body = t->out;
    __nuv_free(t);
    return 0;
}

#else

bool prometheus_gzip_available() { return false; }

int prometheus_gzip(bufqueue *) { NUV_ASSERT(!"built without gzip"); }

void prometheus_gzip_into(const bufqueue *, bufqueue *) { NUV_ASSERT(!"built without gzip"); }

#endif
