// Snappy block compression of remote-write requests, with Debian's libsnappy
// (its C interface). Optional at build time like gzip: built without it, a
// remote-write start is refused (every store expects the compressed form).
//
// The library compresses whole buffers only: the body's chunks are first
// gathered into one block, as for gzip; the result is one block too, which a
// request keeps for its retries.
#define NUV_BUG_FILE "prometheus"

#include "exporter/exporter.h"

#if NUV_HAVE_SNAPPY
#include <snappy-c.h>

bool prometheus_snappy_available() { return true; }

char *prometheus_snappy(const bufqueue *in, size_t *len)
{
    size_t n = in->bytes;
    auto *flat = static_cast<char *>(__nuv_malloc(0, NUV_SITE, 1, n ? n : 1));
    bufqueue_copy(in, flat, n);
    size_t bound = snappy_max_compressed_length(n);
    auto *packed = static_cast<char *>(__nuv_malloc(0, NUV_SITE, 1, bound ? bound : 1));
    *len = bound;
    snappy_status st = snappy_compress(flat, n, packed, len);
    __nuv_free(flat);
    NUV_ASSERT(st == SNAPPY_OK); // the bound always suffices
    return packed;
}

#else

bool prometheus_snappy_available() { return false; }

char *prometheus_snappy(const bufqueue *, size_t *)
{
    NUV_ASSERT(!"built without snappy");
    return nullptr;
}

#endif
