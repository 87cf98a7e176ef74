// The push client: one PUT of a pass over the registry to the gateway at
// once and then every interval, each under its own deadline.
#define NUV_BUG_FILE "prometheus"

#include <cstring>

#include "nuv_stats_internal.h"

namespace {

constexpr char push_ok[] = "HTTP/1.1 200 OK\r\n";
// Without the terminating NUL: 17 bytes, up to and including the CRLF.
constexpr uint32_t push_ok_len = sizeof push_ok - 1;
constexpr uint32_t response_window = 512;

// Reads the gateway's status line (up to 512 bytes) and logs any answer but
// 200; a failed read is logged as such.
void check_push_response(nuv_co_file *conn)
{
    char buf[response_window];
    uint32_t received = 0;
    // Ends at the first CRLF, at end of stream or with a full window. Each round searches
    // everything received so far, so a CRLF split over two reads is still found.
    while (received < response_window) {
        ssize_t r = nuv_co_file_read_ex(conn, buf + received, response_window - received, 1);
        if (r < 0) {
            nuv_log_syserror(0, static_cast<int>(r), "prometheus: failed to read response");
            return;
        }
        if (r == 0)
            break;
        received += static_cast<uint32_t>(r);
        if (find_bytes(buf, received, "\r\n", 2))
            break;
    }
    // An answer shorter than 17 bytes is not compared at all; it counts as unexpected and is
    // logged.
    if (received >= push_ok_len && std::memcmp(buf, push_ok, push_ok_len) == 0)
        return;
    // buf has no terminator, so the precision bounds the output. Stopping at the first byte
    // outside printable ASCII cuts the log at the CR: "HTTP/1.1 404 Not Found\r\n" is logged
    // without its line end, and an empty answer as ''.
    uint32_t printable = 0;
    while (printable < received && static_cast<unsigned char>(buf[printable]) >= 0x20 &&
           static_cast<unsigned char>(buf[printable]) <= 0x7e)
        printable++;
    nuv_log(0, "prometheus: unexpected response '%.*s'", static_cast<int>(printable), buf);
}

// One push. It connects before serializing, so an unreachable gateway costs no pass over the
// registry. Failures are only logged, and push_loop tries again after the interval.
void push_metrics(nuv_prometheus *p)
{
    nuv_co_file *conn = nullptr;
    int e = nuv_co_connect(&p->push_addr, &conn);
    if (e < 0) {
        nuv_log_syserror(0, e, "prometheus: failed to connect to '%s:%u'", p->host, p->push_addr.port);
        return;
    }
    bufqueue body;
    bufqueue_init(&body);
    prometheus_body(p, &body, false);
    // The head can only be built after the body, because Content-Length needs its size. body.bytes
    // is read as an argument before the call adds the head, so it counts the body alone.
    prometheus_prepend(&body,
                       "PUT /metrics/job/%s/instance/%016llx%016llx HTTP/1.1\r\nHost: %s\r\nContent-Length: "
                       "%u\r\nContent-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n\r\n",
                       p->job, static_cast<unsigned long long>(p->instance_id[0]),
                       static_cast<unsigned long long>(p->instance_id[1]), p->host, body.bytes);

    if (prometheus_send_queue(conn, &body, "prometheus: failed to send request")) {
        nuv_sock_shutdown(conn->fd);
        check_push_response(conn);
    }
    bufqueue_clear(&body);
    nuv_co_file_close(conn);
}

int push_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-push");
    // The loop tests this context, not the current one, so a push that runs into its deadline does
    // not end the loop. The reference is put back on exit.
    nuv_context *loop_ctx = nuv_context_get(nuv_co_current()->ctx);
    while (!loop_ctx->cancelled) {
        // The deadline covers one push only: the derived context is dropped
        // again before the wait, so nothing accumulates from push to push.
        nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
        push_metrics(p);
        nuv_co_set_ctx(loop_ctx);
        // The wait starts when the push has ended, so the period is the interval plus the time the
        // push took.
        int64_t ms = p->interval_ms;
        nuv_co_io_wait_cancelable(&ms);
    }
    // host and job belong to this loop once it runs. They are freed before the count drops, after
    // which p is not touched.
    __nuv_free(p->host);
    p->host = nullptr;
    __nuv_free(p->job);
    p->job = nullptr;
    nuv_context_put(loop_ctx);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

// The name goes unescaped into the request path, so characters such as '/', '%', space or CR,
// which would change the path or the request line, are refused, as are null and empty names.
int job_name_valid(const char *job)
{
    if (!job || !*job)
        return 0;
    for (const char *s = job; *s; s++) {
        char c = *s;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
                  c == '&' || c == '+' || c == '-' || c == '.' || c == ':' || c == '=' || c == '_' || c == '~';
        if (!ok)
            return 0;
    }
    return 1;
}

int32_t nuv_prometheus_start_push(nuv_prometheus *p, const nuv_prometheus_push_params *params)
{
    if (!p)
        return 0;
    prometheus_check_start(p, true, __func__);
    if (!params || !params->addr || !job_name_valid(params->job) || params->interval_ms < 1)
        return NUV_PROMETHEUS_EINVAL;
    int c = nuv_co_parse_netaddr(params->addr, &p->push_addr);
    if (c != 0) {
        nuv_log(0, "prometheus: failed to resolve '%s'; error %d (%s)", params->addr, c, nuv_parse_netaddr_err(c));
        return NUV_PROMETHEUS_ENOTFOUND;
    }
    // Resolution suspended this coroutine: a start made meanwhile is misuse too.
    NUV_ASSERT(p->ctx == nullptr);
    // Splits at the last colon: "gw:9091" gives the host "gw", which serves the Host header and
    // the log. The connection itself uses push_addr.
    const char *colon = std::strrchr(params->addr, ':');
    NUV_ASSERT(colon != nullptr);
    p->host = __nuv_strndup(0, NUV_SITE, 1, params->addr, static_cast<size_t>(colon - params->addr));
    p->job = __nuv_strdup(0, NUV_SITE, 1, params->job);
    // Drawn once per start, so all pushes of one loop go to the same path, with the id as 32 hex
    // digits.
    nuv_get_urandom(p->instance_id, sizeof p->instance_id);
    p->interval_ms = params->interval_ms;
    prometheus_start_publisher(p, push_loop, p);
    return 0;
}
