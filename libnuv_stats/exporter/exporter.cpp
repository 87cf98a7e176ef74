// The exporter: the object, its start frame and stop, and what its three
// publishers share (the writing of a queue; the body of a publication is
// made in exporter/pass.cpp).
// Every publisher runs as coroutines of the loop of the thread that started
// it, all under the exporter's one context, counted in its one wait group.
// The publishers themselves: scrape.cpp, push.cpp, log.cpp.
#define NUV_BUG_FILE "prometheus"

#include <cstdarg>
#include <cstring>

#include "exporter/exporter.h"
#include "exporter/refusals.h"

int32_t prometheus_io_deadline_ms = 10000;
int32_t prometheus_head_deadline_ms = 3000;

void prometheus_check_start(const nuv_prometheus *p, bool in_coroutine, const char *function, int line)
{
    const nuv_thread *t = nuv_thread_tls();
    const char *failed = nullptr;
    if (in_coroutine && t->co == nullptr)
        failed = "nuv_thread_tls()->co != nullptr";
    else if (!in_coroutine && t->loop == nullptr)
        failed = "nuv_thread_tls()->loop != nullptr";
    else if (p->ctx != nullptr)
        failed = "p->ctx == nullptr";
    if (failed) {
        const nuv_bug_site site = {NUV_BUG_FILE, function, line, failed};
        nuv_bug_at(&site);
    }
}

void prometheus_start_publisher(nuv_prometheus *p, nuv_co_fn body, void *arg)
{
    p->ctx = nuv_context_alloc();
    nuv_co_waitgroup_add(&p->waitgroup, 1);
    nuv_co_create(p->ctx, body, arg);
}

void prometheus_prepend(bufqueue *body, const char *format, ...)
{
    bufqueue header;
    bufqueue_init(&header);
    va_list ap;
    va_start(ap, format);
    __bufqueue_vprintf(0, NUV_SITE, 1, &header, format, ap);
    va_end(ap);
    bufqueue_splice_head(&header, body);
}

int find_bytes(const char *buf, uint32_t len, const char *pat, uint32_t patlen)
{
    const char *cur = buf;
    uint32_t rest = len;
    while (rest >= patlen) {
        auto *hit = static_cast<const char *>(std::memchr(cur, pat[0], rest - patlen + 1));
        if (!hit)
            return 0;
        if (std::memcmp(hit + 1, pat + 1, patlen - 1) == 0)
            return 1;
        rest -= static_cast<uint32_t>(hit + 1 - cur);
        cur = hit + 1;
    }
    return 0;
}

namespace {

// A wait fails at once under a cancelled or expired context, and a host
// that cancels its root context on a signal and then cleans up calls stop
// from just such a coroutine. So the wait runs under a fresh context of its
// own, and the caller's goes back in place afterwards.
void wait_all(nuv_prometheus *p)
{
    if (p->waitgroup.count == 0)
        return;
    nuv_context *caller = nuv_context_get(nuv_co_current()->ctx);
    nuv_context *own = nuv_context_alloc();
    nuv_co_set_ctx(own);
    nuv_co_waitgroup_wait_timeout(&p->waitgroup, 0);
    nuv_co_set_ctx(caller);
    nuv_context_put(own);
    nuv_context_put(caller);
}

} // namespace

nuv_prometheus *nuv_prometheus_alloc(void)
{
    auto *p = static_cast<nuv_prometheus *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_prometheus)));
    nuv_stats_registry_init(&p->registry);
    bufqueue_pool_init(&p->pool, prometheus_body_bufsize, 0);
    p->gather = prometheus_gather_new();
    p->max_connections = prometheus_default_max_connections;
    dlist_init(&p->scrape_waiting);
    dlist_init(&p->scrape_draining);
    return p;
}

void nuv_prometheus_free(nuv_prometheus *p)
{
    if (!p)
        return;
    NUV_ASSERT(p->waitgroup.count == 0);
    NUV_ASSERT(p->ctx == nullptr);
    // A registry still added would be removed later through the freed
    // exporter: refused here, where the host can see which call is wrong.
    NUV_ASSERT(prometheus_gather_added(p->gather) == 0 && "registries are still added");
    prometheus_metrics_free(p);
    nuv_stats_registry_fini(&p->registry);
    prometheus_pass_fini(p);
    prometheus_gather_free(p->gather);
    prometheus_refusals_free(p);
    __nuv_free(p->log_path);
    stream_descriptions_free(p->log_described);
    __nuv_free(p);
}

void nuv_prometheus_stop(nuv_prometheus *p)
{
    if (!p)
        return;
    NUV_ASSERT(p->waitgroup.count == 0 || nuv_co_current() != nullptr);
    nuv_context_cancel(p->ctx);
    wait_all(p);
    prometheus_refusals_free(p); // a new start counts its refusals anew
    nuv_context_put(p->ctx);
    p->ctx = nullptr;
}
