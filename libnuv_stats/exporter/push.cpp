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

// The status line is all a push reads of the answer.
constexpr uint32_t answer_window = 512;
constexpr int32_t stop_grace_ms = 1000;
constexpr int32_t delete_deadline_ms = 1500;

// Reads the gateway's status line (up to 512 bytes) and logs any answer but
// the one expected; a failed read is logged as such. With `grace`, a read
// that a stop cut short goes on for stop_grace_ms. Returns the result as the
// exporter's metrics count it (PROM_PUSH_RESULTS when a stop cut the read
// short).
prom_push_result check_push_response(nuv_co_file *conn, const char *expected, bool grace)
{
    const uint32_t expected_len = static_cast<uint32_t>(std::strlen(expected));
    char buf[answer_window];
    uint32_t received = 0;
    int rc = prometheus_read_answer(conn, buf, answer_window, &received, "\r\n");
    if (rc == -ECANCELED && grace)
        prometheus_under_own_deadline(stop_grace_ms,
                                      [&] { rc = prometheus_read_answer(conn, buf, answer_window, &received, "\r\n"); });
    if (rc < 0) {
        if (!prometheus_stopped(rc))
            nuv_log_syserror(0, rc, "prometheus: failed to read response");
        return prometheus_push_io_result(rc, PROM_PUSH_BAD_RESPONSE);
    }
    if (received >= expected_len && std::memcmp(buf, expected, expected_len) == 0)
        return PROM_PUSH_OK;
    char shown[prometheus_answer_shown * 4 + 1];
    nuv_log(0, "prometheus: unexpected response '%s'", prometheus_show_answer(buf, received, shown));
    return PROM_PUSH_BAD_RESPONSE;
}

// The connection, or null (logged) with *result set.
nuv_co_file *connect_gateway(nuv_prometheus *p, prom_push_result *result)
{
    int e = 0;
    nuv_co_file *conn = prometheus_connect(&p->push_addr, p->host, false, &e);
    if (!conn)
        *result = prometheus_push_io_result(e, PROM_PUSH_CONNECT_FAILED);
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
    prometheus_under_own_deadline(delete_deadline_ms, [p] {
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
