// Refused scrape requests in the log. A refusal names the peer and the
// status, since that is what a host's operator needs to find the client that
// asks wrongly. A misconfigured client or a scanner refuses itself hundreds
// of times a second, though, and a line per request would drown the log and
// cost the loop a formatted write each: so per status, the first refusal is
// logged as it comes and opens a window; the refusals of that status within
// the window are only counted, and one line gives their number when it ends.
// A coroutine of the exporter ("prometheus-refusals") sleeps until the end
// of the earliest open window that counted something; the exporter's stop
// wakes it, and it logs what is counted before it leaves.
#define NUV_BUG_FILE "prometheus"

#include <cstring>

#include "exporter/exporter.h"
#include "exporter/http.h"
#include "exporter/refusals.h"

int32_t prometheus_refusal_window_ms = 10000;

namespace {

// Statuses the server refuses with are few; one slot each.
constexpr int slots = 16;

struct refusal_kind {
    int32_t status;       // 0: the slot is free
    uint64_t window_end;  // ms on the monotonic clock
    uint64_t counted;     // refusals since the one logged, within the window
    char last_peer[64];   // the peer of the last one counted
};

} // namespace

struct prometheus_refusals {
    refusal_kind kinds[slots];
    bool flusher; // the coroutine runs
};

namespace {

uint64_t monotonic_ms() { return get_abs_time_us() / 1000; }

const char *reason(int32_t status)
{
    const char *r = http_reason(status);
    return r ? r : "(no reason phrase)";
}

void peer_text(nuv_co_file *conn, char *text, size_t size)
{
    nuv_netaddr peer{};
    if (nuv_sock_getpeername(conn->fd, &peer) == 0)
        nuv_format_netaddr(text, size, &peer);
    else
        nuv_snprintf(text, size, "an unknown peer");
}

void log_counted(refusal_kind &k)
{
    if (k.counted == 0)
        return;
    nuv_log(0, "prometheus: refused %llu more request%s with %d %s within %d ms, the last from %s",
            static_cast<unsigned long long>(k.counted), k.counted == 1 ? "" : "s", static_cast<int>(k.status),
            reason(k.status), static_cast<int>(prometheus_refusal_window_ms), k.last_peer);
    k.counted = 0;
}

int flush_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-refusals");
    prometheus_refusals *r = p->refusals;
    for (;;) {
        uint64_t now = monotonic_ms(), next = 0;
        const bool stopping = nuv_co_current()->ctx->cancelled;
        for (refusal_kind &k : r->kinds) {
            if (k.counted == 0)
                continue;
            if (stopping || k.window_end <= now)
                log_counted(k);
            else if (next == 0 || k.window_end < next)
                next = k.window_end;
        }
        if (next == 0)
            break;
        int64_t ms = static_cast<int64_t>(next - now);
        nuv_co_io_wait_cancelable(&ms);
    }
    r->flusher = false;
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

void prometheus_log_refusal(nuv_prometheus *p, nuv_co_file *conn, int32_t status)
{
    if (!p->refusals)
        p->refusals = static_cast<prometheus_refusals *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(prometheus_refusals)));
    prometheus_refusals *r = p->refusals;
    refusal_kind *k = nullptr;
    for (refusal_kind &slot : r->kinds)
        if (slot.status == status || (slot.status == 0 && !k))
            k = &slot;
    char peer[64];
    peer_text(conn, peer, sizeof peer);
    const uint64_t now = monotonic_ms();
    if (k && k->status == status && now < k->window_end) {
        k->counted++;
        std::memcpy(k->last_peer, peer, sizeof peer);
        if (!r->flusher && p->ctx) {
            r->flusher = true;
            nuv_co_waitgroup_add(&p->waitgroup, 1);
            nuv_co_create(p->ctx, flush_loop, p);
        }
        return;
    }
    if (k)
        log_counted(*k); // a window that ended before its coroutine woke
    nuv_log(0, "prometheus: refused a request from %s: %d %s", peer, static_cast<int>(status), reason(status));
    if (k) {
        k->status = status;
        k->window_end = now + static_cast<uint64_t>(prometheus_refusal_window_ms);
    }
}

void prometheus_refusals_free(nuv_prometheus *p)
{
    if (!p->refusals)
        return;
    for (refusal_kind &k : p->refusals->kinds)
        log_counted(k);
    __nuv_free(p->refusals);
    p->refusals = nullptr;
}
