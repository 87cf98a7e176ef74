// gzip bodies for scrapes that accept them. The shared scrape pass runs this
// on the process's cpu pool (exporter/pass.cpp), so that the event loop never
// runs the compressor.
//
// libdeflate at level 1: on a 1.35 MB scrape body it takes about half the
// time of zlib's level 1 and gives a smaller result (zlib-ng is not packaged
// for this platform). It compresses whole buffers only, so the pool thread
// first gathers the body's chunks into one block; the copy costs a small
// part of the compression. Built without libdeflate, the library serves
// every scrape uncompressed.
#define NUV_BUG_FILE "prometheus"

#include <cstring>

#include "exporter/exporter.h"

#if NUV_HAVE_LIBDEFLATE
#include <libdeflate.h>

namespace {
constexpr int gzip_level = 1;
}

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

#else

bool prometheus_gzip_available() { return false; }

void prometheus_gzip_into(const bufqueue *, bufqueue *) { NUV_ASSERT(!"built without gzip"); }

#endif
