// The scrape server's clients in the log: refused requests, heads that never
// came whole, failed reads and sends, connections closed to make room. A line
// names the peer and what happened, since that is what a host's operator
// needs to find the client at fault. A misconfigured client, a scanner or a
// client that resets as soon as it has read a byte repeats itself hundreds
// of times a second, though, and a line per connection would drown the log
// and cost the loop a formatted write each: so per kind and code (a status,
// an errno), the first event is logged as it comes and opens a window; the
// events of that kind and code within the window are only counted, and one
// line gives their number when it ends. A coroutine of the exporter
// ("prometheus-refusals") sleeps until the end of the earliest open window
// that counted something; the exporter's stop wakes it, and it logs what is
// counted before it leaves.
//
// Levels: what a client does wrong, and what the network does to it (a
// reset, a deadline the client ran out), is a warning; a failed read or send
// for any other reason is the host's error.
#define NUV_BUG_FILE "prometheus"

#include <cerrno>
#include <cstring>

#include "exporter/exporter.h"
#include "exporter/http.h"
#include "exporter/refusals.h"

int32_t prometheus_refusal_window_ms = 10000;

namespace {

// Statuses and error codes a burst brings are few; one slot each.
constexpr int slots = 32;
constexpr int log_error = 0, log_warning = 1;

struct event_slot {
    prometheus_conn_event what;
    int32_t code;
    bool used;
    uint64_t window_end; // ms on the monotonic clock
    uint64_t counted;    // events since the one logged, within the window
    nuv_netaddr last_peer; // the peer of the last one counted
};

} // namespace

struct prometheus_refusals {
    event_slot kinds[slots];
    bool flusher; // the coroutine runs
};

namespace {

uint64_t monotonic_ms() { return get_abs_time_us() / 1000; }

const char *reason(int32_t status)
{
    const char *r = http_reason(status);
    return r ? r : "(no reason phrase)";
}

const char *error_text(int32_t code)
{
    const char *t = strerrordesc_np(code < 0 ? -code : code);
    return t ? t : "Unknown error";
}

struct peer_text {
    char s[64];
    explicit peer_text(const nuv_netaddr *peer)
    {
        if (!peer || peer->len == 0 || nuv_format_netaddr(s, sizeof s, peer) < 0)
            nuv_snprintf(s, sizeof s, "an unknown peer");
    }
};

// A failed read or send that is the peer's doing: it reset or went away, or
// did not read or write within the connection's deadline.
bool peers_doing(int32_t code)
{
    switch (-code) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENOTCONN:
        return true;
    default:
        return false;
    }
}

int level_of(prometheus_conn_event what, int32_t code)
{
    switch (what) {
    case CONN_READ_FAILED:
    case CONN_SEND_FAILED:
        return peers_doing(code) ? log_warning : log_error;
    case CONN_REFUSED:
    case CONN_INCOMPLETE:
    case CONN_CLOSED_FOR_ROOM:
    case CONN_EVENTS:
        break;
    }
    return log_warning;
}

const char *plural(uint64_t n) { return n == 1 ? "" : "s"; }

void log_first(const nuv_prometheus *p, prometheus_conn_event what, int32_t code, const nuv_netaddr *peer)
{
    const int level = level_of(what, code);
    const peer_text from(peer);
    switch (what) {
    case CONN_REFUSED:
        nuv_log(level, "prometheus: refused a request from %s: %d %s", from.s, static_cast<int>(code), reason(code));
        return;
    case CONN_INCOMPLETE:
        nuv_log(level, "prometheus: received incomplete request from %s", from.s);
        return;
    case CONN_READ_FAILED:
        nuv_log(level, "prometheus: failed to read request from %s: %s", from.s, error_text(code));
        return;
    case CONN_SEND_FAILED:
        nuv_log(level, "prometheus: failed to send response to %s: %s", from.s, error_text(code));
        return;
    case CONN_CLOSED_FOR_ROOM:
        nuv_log(level,
                "prometheus: closed the connection from %s, the longest without a complete request head, to serve "
                "a new one at the limit of %d connections",
                from.s, static_cast<int>(p->max_connections));
        return;
    case CONN_EVENTS:
        break;
    }
}

void log_counted(event_slot &k)
{
    if (k.counted == 0)
        return;
    const int level = level_of(k.what, k.code);
    const peer_text last(&k.last_peer);
    const auto n = static_cast<unsigned long long>(k.counted);
    const int window = static_cast<int>(prometheus_refusal_window_ms);
    switch (k.what) {
    case CONN_REFUSED:
        nuv_log(level, "prometheus: refused %llu more request%s with %d %s within %d ms, the last from %s", n,
                plural(n), static_cast<int>(k.code), reason(k.code), window, last.s);
        break;
    case CONN_INCOMPLETE:
        nuv_log(level, "prometheus: received %llu more incomplete request%s within %d ms, the last from %s", n,
                plural(n), window, last.s);
        break;
    case CONN_READ_FAILED:
        nuv_log(level, "prometheus: failed to read %llu more request%s: %s, within %d ms, the last from %s", n,
                plural(n), error_text(k.code), window, last.s);
        break;
    case CONN_SEND_FAILED:
        nuv_log(level, "prometheus: failed to send %llu more response%s: %s, within %d ms, the last to %s", n,
                plural(n), error_text(k.code), window, last.s);
        break;
    case CONN_CLOSED_FOR_ROOM:
        nuv_log(level,
                "prometheus: closed %llu more connection%s without a complete request head to make room within %d "
                "ms, the last from %s",
                n, plural(n), window, last.s);
        break;
    case CONN_EVENTS:
        break;
    }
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
        for (event_slot &k : r->kinds) {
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

void prometheus_log_conn(nuv_prometheus *p, const nuv_netaddr *peer, prometheus_conn_event what, int32_t code)
{
    NUV_ASSERT(what < CONN_EVENTS);
    if (!p->refusals)
        p->refusals = static_cast<prometheus_refusals *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(prometheus_refusals)));
    prometheus_refusals *r = p->refusals;
    event_slot *k = nullptr;
    for (event_slot &slot : r->kinds) {
        if (slot.used && slot.what == what && slot.code == code) {
            k = &slot;
            break;
        }
        if (!slot.used && !k)
            k = &slot;
    }
    const uint64_t now = monotonic_ms();
    if (k && k->used && now < k->window_end) {
        k->counted++;
        if (peer)
            k->last_peer = *peer;
        else
            k->last_peer.len = 0;
        if (!r->flusher && p->ctx) {
            r->flusher = true;
            nuv_co_waitgroup_add(&p->waitgroup, 1);
            nuv_co_create(p->ctx, flush_loop, p);
        }
        return;
    }
    if (k)
        log_counted(*k); // a window that ended before its coroutine woke
    log_first(p, what, code, peer);
    if (k) {
        k->what = what;
        k->code = code;
        k->used = true;
        k->window_end = now + static_cast<uint64_t>(prometheus_refusal_window_ms);
    }
}

void prometheus_refusals_free(nuv_prometheus *p)
{
    if (!p->refusals)
        return;
    for (event_slot &k : p->refusals->kinds)
        log_counted(k);
    __nuv_free(p->refusals);
    p->refusals = nullptr;
}
