// The push client: one PUT of a pass over the registry to the gateway at
// once and then every interval, each under its own deadline; on stop, one
// DELETE of the group, so that the next start (a new instance id) leaves no
// stale group behind.
//
// A stop ends the push in progress at once, with one exception: when the
// request is out and its answer is awaited, the answer gets a short grace
// (stop_grace_ms), because the gateway's answer to a PUT is what says it has
// stored it, and a DELETE that overtook the PUT there would leave the group
// behind. Then the DELETE goes out under a short deadline of its own
// (delete_deadline_ms), and whatever fails is logged, not waited out: a stop
// takes at most the two together, whatever the gateway does. A gateway that
// takes longer than the grace to answer a push may keep its group.
//
// Pushes go out as the delimited protobuf exposition: the gateway keeps a
// protobuf push's native histograms (schema, zero bucket, spans, deltas) and
// exemplars and hands them on to Prometheus as they came, where any text
// push reaches it as classic buckets only. A gateway that refuses protobuf
// gets the 0.0.4 text instead when the host asks for it at start (text_004):
// the gateway parses every text push with its 0.0.4 parser whatever the
// Content-Type says, and reads an OpenMetrics counter (described as "x",
// sampled as "x_total") as untyped. A publication that gathers registries
// of other loops or threads is pushed the same way (its merge serves every
// format).
#define NUV_BUG_FILE "prometheus"

#include <cstring>

#include "exporter/exporter.h"
#include "exporter/http.h"

namespace {

constexpr char push_ok[] = "HTTP/1.1 200 OK\r\n";
constexpr char delete_ok[] = "HTTP/1.1 202 Accepted\r\n";
constexpr uint32_t response_window = 512;

constexpr int32_t stop_grace_ms = 1000;
constexpr int32_t delete_deadline_ms = 1500;

// Runs fn under a fresh context (not the caller's, which a stop has
// cancelled) with a deadline of ms, at most the push deadline; the caller's
// context is back afterwards.
template <typename Fn> void under_own_deadline(int32_t ms, Fn fn)
{
    nuv_context *caller = nuv_context_get(nuv_co_current()->ctx);
    nuv_context *own = nuv_context_alloc();
    nuv_co_set_ctx(own);
    nuv_context_put(own);
    nuv_co_ctx_set_timeout_(ms < prometheus_io_deadline_ms ? ms : prometheus_io_deadline_ms, NUV_SITE);
    fn();
    nuv_co_set_ctx(caller);
    nuv_context_put(caller);
}

// Reads into buf after *received until the status line ends, the window is
// full or the gateway closes: 0, or the failed read's negative result.
int read_status_line(nuv_co_file *conn, char (&buf)[response_window], uint32_t *received)
{
    while (*received < response_window) {
        ssize_t r = nuv_co_file_read_ex(conn, buf + *received, response_window - *received, 1);
        if (r < 0)
            return static_cast<int>(r);
        if (r == 0)
            break;
        *received += static_cast<uint32_t>(r);
        if (find_bytes(buf, *received, "\r\n", 2))
            break;
    }
    return 0;
}

// At most this many bytes of an unexpected answer are logged.
constexpr uint32_t answer_shown = 128;

// The answer's first line (up to CR or LF, at most answer_shown bytes; its
// first bytes whatever they are when it begins with a line end) as text for
// the log, into out (answer_shown * 4 + 1 bytes): a byte outside printable
// ASCII becomes \xHH and a backslash \\, so an answer that is no HTTP at all
// (a TLS record, binary junk) still shows what came.
const char *show_answer(const char *buf, uint32_t n, char *out)
{
    static constexpr char hex[] = "0123456789abcdef";
    const bool whole = n > 0 && (buf[0] == '\r' || buf[0] == '\n');
    char *o = out;
    for (uint32_t i = 0; i < n && i < answer_shown && (whole || (buf[i] != '\r' && buf[i] != '\n')); i++) {
        auto c = static_cast<unsigned char>(buf[i]);
        if (c == '\\') {
            *o++ = '\\';
            *o++ = '\\';
        } else if (c >= 0x20 && c <= 0x7e) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '\\';
            *o++ = 'x';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    *o = '\0';
    return out;
}

// Reads the gateway's status line (up to 512 bytes) and logs any answer but
// the one expected; a failed read is logged as such. With `grace`, a read
// that a stop cut short goes on for stop_grace_ms. Returns the result as the
// exporter's metrics count it (PROM_PUSH_RESULTS when a stop cut the read
// short).
prom_push_result check_push_response(nuv_co_file *conn, const char *expected, bool grace)
{
    const uint32_t expected_len = static_cast<uint32_t>(std::strlen(expected));
    char buf[response_window];
    uint32_t received = 0;
    int rc = read_status_line(conn, buf, &received);
    if (rc == -ECANCELED && grace)
        under_own_deadline(stop_grace_ms, [&] { rc = read_status_line(conn, buf, &received); });
    if (rc < 0) {
        if (!prometheus_stopped(rc))
            nuv_log_syserror(0, rc, "prometheus: failed to read response");
        return prometheus_push_io_result(rc, PROM_PUSH_BAD_RESPONSE);
    }
    if (received >= expected_len && std::memcmp(buf, expected, expected_len) == 0)
        return PROM_PUSH_OK;
    char shown[answer_shown * 4 + 1];
    nuv_log(0, "prometheus: unexpected response '%s'", show_answer(buf, received, shown));
    return PROM_PUSH_BAD_RESPONSE;
}

// The connection, or null (logged) with *result set.
nuv_co_file *connect_gateway(nuv_prometheus *p, prom_push_result *result)
{
    nuv_co_file *conn = nullptr;
    int e = nuv_co_connect(&p->push_addr, &conn);
    if (e < 0) {
        if (!prometheus_stopped(e))
            nuv_log_syserror(0, e, "prometheus: failed to connect to '%s:%u'", p->host, p->push_addr.port);
        *result = prometheus_push_io_result(e, PROM_PUSH_CONNECT_FAILED);
        return nullptr;
    }
    return conn;
}

// Sends the request in q (its bytes counted as the push publisher's), ends
// the sending direction and checks the answer (see check_push_response for
// `grace`).
prom_push_result exchange_with_gateway(nuv_prometheus *p, nuv_co_file *conn, bufqueue *q, const char *expected,
                                       bool grace)
{
    prom_push_result result;
    int w = prometheus_send_counted(p, conn, q, "prometheus: failed to send request", PROM_PUSH);
    if (w == 0) {
        nuv_sock_shutdown(conn->fd);
        result = check_push_response(conn, expected, grace);
    } else {
        result = prometheus_push_io_result(w, PROM_PUSH_WRITE_FAILED);
    }
    bufqueue_clear(q);
    nuv_co_file_close(conn);
    return result;
}

void push_metrics(nuv_prometheus *p)
{
    prom_push_result result = PROM_PUSH_RESULTS;
    nuv_co_file *conn = connect_gateway(p, &result);
    if (!conn) {
        prometheus_count_push(p, result);
        return;
    }
    bufqueue body;
    bufqueue_init(&body);
    const text_format format = p->push_text ? TEXT_004 : TEXT_PROTOBUF;
    prometheus_body(p, &body, false, format);
    prometheus_prepend(&body,
                       "PUT /metrics/job/%s/instance/%016llx%016llx HTTP/1.1\r\nHost: %s\r\nContent-Length: "
                       "%u\r\nContent-Type: %s\r\n\r\n",
                       p->job, static_cast<unsigned long long>(p->instance_id[0]),
                       static_cast<unsigned long long>(p->instance_id[1]), p->host, body.bytes,
                       http_content_type(format));
    prometheus_count_push(p, exchange_with_gateway(p, conn, &body, push_ok, true));
}

// Runs under a fresh context with a deadline of its own: the exporter's
// context is cancelled by now, and would fail every call at once.
void delete_group(nuv_prometheus *p)
{
    under_own_deadline(delete_deadline_ms, [p] {
        // The group's removal is not a push: its outcome is logged, not counted.
        prom_push_result ignored = PROM_PUSH_RESULTS;
        if (nuv_co_file *conn = connect_gateway(p, &ignored)) {
            bufqueue q;
            bufqueue_init(&q);
            __bufqueue_printf(0, NUV_SITE, 1, &q,
                              "DELETE /metrics/job/%s/instance/%016llx%016llx HTTP/1.1\r\nHost: %s\r\n"
                              "Content-Length: 0\r\n\r\n",
                              p->job, static_cast<unsigned long long>(p->instance_id[0]),
                              static_cast<unsigned long long>(p->instance_id[1]), p->host);
            exchange_with_gateway(p, conn, &q, delete_ok, false);
        }
    });
}

int push_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-push");
    nuv_context *loop_ctx = nuv_context_get(nuv_co_current()->ctx);
    while (!loop_ctx->cancelled) {
        // The deadline covers one push only: the derived context is dropped
        // again before the wait, so nothing accumulates from push to push.
        nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
        push_metrics(p);
        nuv_co_set_ctx(loop_ctx);
        int64_t ms = p->interval_ms;
        nuv_co_io_wait_cancelable(&ms);
    }
    delete_group(p);
    __nuv_free(p->host);
    p->host = nullptr;
    __nuv_free(p->job);
    p->job = nullptr;
    nuv_context_put(loop_ctx);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

int job_name_valid(const char *job)
{
    // "." and ".." are path segments: the gateway's router would clean them
    // out of the path, or redirect, and the push would not reach the job.
    if (!job || !*job || std::strcmp(job, ".") == 0 || std::strcmp(job, "..") == 0)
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
    const char *colon = std::strrchr(params->addr, ':');
    NUV_ASSERT(colon != nullptr);
    p->host = __nuv_strndup(0, NUV_SITE, 1, params->addr, static_cast<size_t>(colon - params->addr));
    p->job = __nuv_strdup(0, NUV_SITE, 1, params->job);
    nuv_get_urandom(p->instance_id, sizeof p->instance_id);
    p->interval_ms = params->interval_ms;
    p->push_text = params->text_004 != 0;
    prometheus_start_publisher(p, push_loop, p);
    return 0;
}
