// Exporter (to be merged into prometheus.cpp).
#define NUV_BUG_FILE "prometheus"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "nuv_stats_internal.h"

// ===========================================================================
// Exporter: the object, its start frame and stop, and the three publishers.
// Every publisher runs as coroutines of the loop of the thread that started
// it, all under the exporter's one context, counted in its one wait group.

int32_t prometheus_io_deadline_ms = 10000;

namespace {

// The comparison covers the whole line with its line break, so another method, path or HTTP
// version, or a query string after the path, is refused.
constexpr char request_line[] = "GET /metrics HTTP/1.1\r\n";
// The subtraction drops the terminating zero that sizeof counts: 3 + 1 + 8 + 1 + 8 characters and
// the 2-byte line break give 23.
constexpr uint32_t request_line_len = sizeof request_line - 1;
static_assert(request_line_len == 23);
constexpr uint32_t request_window = 512;
constexpr uint32_t request_carry = 3; // lets a "\r\n\r\n" split over two reads be found
constexpr uint32_t request_limit = 1048576;
constexpr uint32_t body_bufsize = 16384;
constexpr char push_ok[] = "HTTP/1.1 200 OK\r\n";
constexpr uint32_t push_ok_len = sizeof push_ok - 1;
constexpr uint32_t response_window = 512;

// Joins the wait group before the coroutine exists: a count of zero then
// always means no coroutine of the publisher still uses the exporter.
void start_publisher(nuv_prometheus *p, nuv_co_fn body, void *arg)
{
    // The exporter keeps this context until nuv_prometheus_stop drops it. A non-null ctx also
    // marks the exporter as started, which the start functions and nuv_prometheus_free assert on.
    p->ctx = nuv_context_alloc();
    nuv_co_waitgroup_add(&p->waitgroup, 1);
    nuv_co_create(p->ctx, body, arg);
}

// Writes the whole queue chunk by chunk; false (logged) when a write failed.
bool send_queue(nuv_co_file *conn, bufqueue *q, const char *failure)
{
    const char *chunk;
    uint32_t n;
    // A chunk is drained only after its write succeeded, so the peeked pointer stays in use no
    // longer than the queue holds the bytes. On failure the rest stays queued and the caller
    // clears it.
    while ((n = bufqueue_peek(q, &chunk)) > 0) {
        ssize_t w = nuv_co_file_write_ex(conn, chunk, n, 0);
        if (w < 0) {
            nuv_log_syserror(0, static_cast<int>(w), "%s", failure);
            return false;
        }
        bufqueue_drain(q, n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Scrape server.

// Reads the request head into a 512-byte window, checking the request line as
// its bytes arrive. Only the last 3 bytes survive a full window, so a head of
// any length up to the limit costs 512 bytes of stack.
bool read_scrape_request(nuv_co_file *conn)
{
    char window[request_window];
    // window[0] is always byte number `consumed` of the request, and `fill` bytes from there on
    // are valid.
    uint32_t fill = 0, consumed = 0;
    for (;;) {
        ssize_t r = nuv_co_file_read_ex(conn, window + fill, request_window - fill, 1);
        if (r < 0) {
            nuv_log_syserror(0, static_cast<int>(r), "prometheus: failed to read request");
            return false;
        }
        // End of stream before the blank line means that the peer closed early; nothing is
        // answered.
        if (r == 0) {
            nuv_log(0, "prometheus: received incomplete request");
            return false;
        }
        fill += static_cast<uint32_t>(r);
        if (consumed < request_line_len) {
            // Compares just the part of the request line that the window holds. If 10 bytes arrive
            // first, k is 10; the slide below leaves consumed = 7 and fill = 3. With 20 more bytes
            // fill is 23 and k = min(16, 23) = 16, compared from offset 7, so the 3 carried bytes
            // are checked twice, which does no harm.
            uint32_t k = std::min(request_line_len - consumed, fill);
            if (std::memcmp(window, request_line + consumed, k) != 0) {
                nuv_log(0, "prometheus: received invalid request");
                return false;
            }
        }
        if (find_bytes(window, fill, "\r\n\r\n", 4))
            return true;
        // Sliding after every read leaves at least 509 bytes free, so the next read never gets a
        // zero length. The two ranges can overlap when few bytes arrived, hence memmove.
        if (fill > request_carry) {
            consumed += fill - request_carry;
            std::memmove(window, window + fill - request_carry, request_carry);
            fill = request_carry;
        }
        // consumed + fill is the number of bytes received so far. The test comes after the search,
        // so a head whose end has just been found is accepted.
        if (consumed + fill >= request_limit) {
            nuv_log(0, "prometheus: request is too large");
            return false;
        }
    }
}

// Serves one request on one connection and then closes it. The coroutine owns the connection, and
// its wait group count was taken by accept_loop.
int serve_scrape(nuv_co *co, void *arg)
{
    auto *conn = static_cast<nuv_co_file *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-scrape");
    // One deadline spans reading the request and sending the response, so a slow peer cannot hold
    // the coroutine and its count for long.
    nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
    auto *p = static_cast<nuv_prometheus *>(conn->owner);
    bufqueue body;
    bufqueue_init(&body);
    body.bufsize = body_bufsize;

    if (read_scrape_request(conn)) {
        // The body is serialized first because the header needs its final byte count; the header
        // is then spliced in front, and both go out as one queue.
        nuv_stats_serialize_all(&p->registry, &body);
        bufqueue header;
        bufqueue_init(&header);
        __bufqueue_printf(0, NUV_SITE, 1, &header,
                          "HTTP/1.1 200 OK\r\nContent-Length: %u\r\nContent-Type: application/openmetrics-text; "
                          "version=1.0.0; charset=utf-8\r\n\r\n",
                          body.bytes);
        bufqueue_splice_head(&header, &body);
        // The result can be ignored: a failure is logged already, and the cleanup is the same
        // either way.
        send_queue(conn, &body, "prometheus: failed to send response");
    }

    bufqueue_clear(&body);
    nuv_co_file_close(conn);
    // This must be the last use of p. Once the count reaches zero, nuv_prometheus_stop can return
    // and the owner may free the exporter.
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

int accept_loop(nuv_co *co, void *arg)
{
    auto *listener = static_cast<nuv_co_file *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-listen");
    auto *p = static_cast<nuv_prometheus *>(listener->owner);
    for (;;) {
        nuv_netaddr peer;
        nuv_co_file *conn = nullptr;
        int e = nuv_co_accept(listener, &peer, &conn);
        if (e < 0) {
            // Cancellation is how nuv_prometheus_stop ends this loop; it also surfaces as an
            // accept error, so it is told apart here and not logged.
            if (nuv_co_current()->ctx->cancelled)
                break;
            nuv_log_syserror(0, e, "prometheus: accept failed");
            // Yields before the retry, so that an accept error that persists does not keep the
            // loop's other coroutines from running.
            nuv_co_schedule();
            continue;
        }
        conn->owner = p;
        // The listener's own count is still held here, so the group cannot touch zero between
        // accepting a connection and counting it. Sharing the context lets one cancel reach the
        // scrapes too.
        nuv_co_waitgroup_add(&p->waitgroup, 1);
        nuv_co_create(nuv_co_current()->ctx, serve_scrape, conn);
    }
    nuv_co_file_close(listener);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

// ---------------------------------------------------------------------------
// Push client.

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
    body.bufsize = body_bufsize;
    nuv_stats_serialize_all(&p->registry, &body);
    bufqueue header;
    bufqueue_init(&header);
    // The two 64-bit halves of the instance id are zero-padded to 16 hex digits each, giving a
    // fixed 32-digit path segment. The job goes in unescaped, which is why job_name_valid
    // restricts its characters.
    __bufqueue_printf(0, NUV_SITE, 1, &header,
                      "PUT /metrics/job/%s/instance/%016llx%016llx HTTP/1.1\r\nHost: %s\r\nContent-Length: "
                      "%u\r\nContent-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n\r\n",
                      p->job, static_cast<unsigned long long>(p->instance_id[0]),
                      static_cast<unsigned long long>(p->instance_id[1]), p->host, body.bytes);
    bufqueue_splice_head(&header, &body);

    if (send_queue(conn, &body, "prometheus: failed to send request")) {
        nuv_sock_shutdown(conn->fd);
        char buf[response_window];
        uint32_t received = 0;
        bool read_ok = true;
        // Only the status line matters, so reading stops at the first line break, at end of stream
        // or when the window is full.
        while (received < response_window) {
            ssize_t r = nuv_co_file_read_ex(conn, buf + received, response_window - received, 1);
            if (r < 0) {
                nuv_log_syserror(0, static_cast<int>(r), "prometheus: failed to read response");
                read_ok = false;
                break;
            }
            if (r == 0)
                break;
            received += static_cast<uint32_t>(r);
            if (find_bytes(buf, received, "\r\n", 2))
                break;
        }
        // A failed read was logged above; read_ok keeps it from being reported a second time as an
        // odd response.
        if (read_ok && !(received >= push_ok_len && std::memcmp(buf, push_ok, push_ok_len) == 0)) {
            // Logs only the leading printable ASCII, so control bytes from the peer stay out of
            // the log. "HTTP/1.1 404 Not Found\r\n" stops at the carriage return and logs 22
            // characters. The precision also bounds the read, as buf has no terminating zero.
            uint32_t printable = 0;
            while (printable < received && static_cast<unsigned char>(buf[printable]) >= 0x20 &&
                   static_cast<unsigned char>(buf[printable]) <= 0x7e)
                printable++;
            nuv_log(0, "prometheus: unexpected response '%.*s'", static_cast<int>(printable), buf);
        }
    }
    bufqueue_clear(&body);
    nuv_co_file_close(conn);
}

int push_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-push");
    // Holds its own reference because the coroutine's current context is swapped for one with a
    // deadline during each push. The loop tests this one, so an expired push deadline does not end
    // the publisher.
    nuv_context *loop_ctx = nuv_context_get(nuv_co_current()->ctx);
    while (!loop_ctx->cancelled) {
        // The deadline covers one push only: the derived context is dropped
        // again before the wait, so nothing accumulates from push to push.
        nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
        push_metrics(p);
        nuv_co_set_ctx(loop_ctx);
        // The wait takes a pointer, so it gets a copy and the configured interval stays untouched.
        int64_t ms = p->interval_ms;
        nuv_co_io_wait_cancelable(&ms);
    }
    // The strings made by nuv_prometheus_start_push belong to this coroutine once it runs. They
    // are released before the count drops, since p may be gone afterwards.
    __nuv_free(p->host);
    p->host = nullptr;
    __nuv_free(p->job);
    p->job = nullptr;
    nuv_context_put(loop_ctx);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

// ---------------------------------------------------------------------------
// File logger.

int log_metrics(nuv_prometheus *p)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = body_bufsize;
    nuv_stats_serialize_ctx ctx{&p->registry, &q, nullptr, 1, 0};
    serialize_registry_ts(&ctx);
    int result = 0;
    const char *chunk;
    uint32_t n;
    while ((n = bufqueue_peek(&q, &chunk)) > 0) {
        ssize_t w = nuv_co_file_write(p->log_file, chunk, n, p->log_offset);
        if (w < 0) {
            nuv_log_syserror(0, static_cast<int>(w), "prometheus: log file write failed");
            result = static_cast<int>(w);
            break;
        }
        bufqueue_drain(&q, n);
        p->log_offset += n;
        result = 0;
    }
    bufqueue_clear(&q);
    return result;
}

int logging_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-logging");
    for (;;) {
        // Testing at the top, between snapshots, puts the OpenMetrics end marker once, after the
        // last complete snapshot. A cancel during the wait gets here on the next turn.
        if (nuv_co_current()->ctx->cancelled) {
            ssize_t w = nuv_co_file_write(p->log_file, "# EOF\n", 6, p->log_offset);
            if (w < 0)
                nuv_log_syserror(0, static_cast<int>(w), "prometheus: log file write failed");
            else
                p->log_offset += 6;
            break;
        }
        // A failed snapshot is logged already; the file keeps no end line.
        if (log_metrics(p) != 0)
            break;
        int64_t ms = p->interval_ms;
        nuv_co_io_wait_cancelable(&ms);
    }
    nuv_co_file_close(p->log_file);
    p->log_file = nullptr;
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

// Returns 1 if pat occurs in buf, else 0. Works on raw bytes without a terminating zero; patlen
// must be at least 1.
int find_bytes(const char *buf, uint32_t len, const char *pat, uint32_t patlen)
{
    const char *cur = buf;
    uint32_t rest = len;
    while (rest >= patlen) {
        // Searches only positions where the whole pattern still fits, so the memcmp below stays
        // inside buf. For "\r\n" in "a\r\r\n" it scans 3 bytes and hits index 1; that fails, rest
        // becomes 2, and the next hit at index 2 matches.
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

// Accepts only characters that can stand unescaped in the push URL's path. A slash, space, percent
// sign or line break would alter the request, so they are refused, as are null and empty names.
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

// Only the registry is set up explicitly; the start functions rely on the zeroed allocation for a
// null ctx and an empty wait group.
nuv_prometheus *nuv_prometheus_alloc(void)
{
    auto *p = static_cast<nuv_prometheus *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_prometheus)));
    nuv_stats_registry_init(&p->registry);
    return p;
}

// A started exporter must be stopped first; one that was never started can be freed directly. Null
// is ignored.
void nuv_prometheus_free(nuv_prometheus *p)
{
    if (!p)
        return;
    NUV_ASSERT(p->waitgroup.count == 0);
    NUV_ASSERT(p->ctx == nullptr);
    nuv_stats_registry_fini(&p->registry);
    __nuv_free(p);
}

// Starts the scrape server. addr is read and written: after binding it receives the actual
// address, so a caller that asked for port 0 learns the port chosen. A null p counts as success
// and does nothing.
int32_t nuv_prometheus_start(nuv_prometheus *p, nuv_netaddr *addr)
{
    if (!p)
        return 0;
    NUV_ASSERT(nuv_thread_tls()->loop != nullptr);
    NUV_ASSERT(p->ctx == nullptr);
    nuv_co_file *listener = nullptr;
    int e = nuv_co_listen(addr, 0, &listener);
    if (e < 0) {
        char text[128] = {0};
        nuv_format_netaddr(text, sizeof text, addr);
        nuv_log_syserror(0, e, "prometheus: failed to listen on '%s'", text);
        return -nuv_errno_to_err(-e);
    }
    e = nuv_sock_getsockname(listener->fd, addr);
    if (e < 0)
        nuv_log_syserror(0, e, "prometheus: failed to get listen address, port might be invalid");
    // From here accept_loop owns the listener and closes it; it finds the exporter through the
    // owner field.
    listener->owner = p;
    start_publisher(p, accept_loop, listener);
    return 0;
}

// Needs a running coroutine, not just a loop, because name resolution suspends. Arguments are
// checked before anything is allocated, so an error return leaves nothing to release.
int32_t nuv_prometheus_start_push(nuv_prometheus *p, const nuv_prometheus_push_params *params)
{
    if (!p)
        return 0;
    NUV_ASSERT(nuv_thread_tls()->co != nullptr);
    NUV_ASSERT(p->ctx == nullptr);
    if (!params || !params->addr || !job_name_valid(params->job) || params->interval_ms < 1)
        return -NUV_EINVAL;
    int c = nuv_co_parse_netaddr(params->addr, &p->push_addr);
    if (c != 0) {
        nuv_log(0, "prometheus: failed to resolve '%s'; error %d (%s)", params->addr, c, nuv_parse_netaddr_err(c));
        return -NUV_ENOTFOUND;
    }
    // Resolution suspended this coroutine: a start made meanwhile is misuse too.
    NUV_ASSERT(p->ctx == nullptr);
    // The last colon separates the port, so colons inside a bracketed IPv6 host stay in the host:
    // "[::1]:9091" gives "[::1]", and "localhost:9091" gives the first 9 characters.
    const char *colon = std::strrchr(params->addr, ':');
    NUV_ASSERT(colon != nullptr);
    p->host = __nuv_strndup(0, NUV_SITE, 1, params->addr, static_cast<size_t>(colon - params->addr));
    p->job = __nuv_strdup(0, NUV_SITE, 1, params->job);
    // Drawn once per start, so every push of this run goes to the same URL, while another run gets
    // a different one.
    nuv_get_urandom(p->instance_id, sizeof p->instance_id);
    p->interval_ms = params->interval_ms;
    start_publisher(p, push_loop, p);
    return 0;
}

// Starts a publisher that writes snapshots to a new file every interval_ms, the first at once.
// Opening the file can suspend, so a coroutine is required and ctx is asserted again afterwards.
int32_t nuv_prometheus_start_logging(nuv_prometheus *p, const char *base, int32_t interval_ms)
{
    if (!p)
        return 0;
    NUV_ASSERT(nuv_thread_tls()->co != nullptr);
    NUV_ASSERT(p->ctx == nullptr);
    if (interval_ms < 1)
        return -NUV_EINVAL;
    char *name = nuv_log_format_filename_ts(base, ".openmetrics", static_cast<int>(getpid()));
    int e = nuv_co_file_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600, &p->log_file);
    if (e < 0) {
        nuv_log_syserror(0, e, "prometheus: failed to create '%s'", name);
        __nuv_free(name);
        p->log_file = nullptr;
        return -nuv_errno_to_err(-e);
    }
    __nuv_free(name);
    NUV_ASSERT(p->ctx == nullptr);
    p->log_offset = 0;
    p->interval_ms = interval_ms;
    start_publisher(p, logging_loop, p);
    return 0;
}

// Ends whichever publisher was started. The cancel must come before the wait, as the accept and
// push loops end only on cancellation. ctx is cleared last, after which the exporter can be freed
// or started again.
void nuv_prometheus_stop(nuv_prometheus *p)
{
    if (!p)
        return;
    nuv_context_cancel(p->ctx);
    nuv_co_waitgroup_wait_timeout(&p->waitgroup, 0);
    nuv_context_put(p->ctx);
    p->ctx = nullptr;
}
