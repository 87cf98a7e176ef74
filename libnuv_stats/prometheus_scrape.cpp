// The scrape server: an accept loop, and a coroutine per connection that
// reads one request head, answers with one pass over the registry and closes.
#define NUV_BUG_FILE "prometheus"

#include <algorithm>
#include <cstring>

#include "nuv_stats_internal.h"

namespace {

constexpr char request_line[] = "GET /metrics HTTP/1.1\r\n";
constexpr uint32_t request_line_len = sizeof request_line - 1;
static_assert(request_line_len == 23);
constexpr uint32_t request_window = 512;
constexpr uint32_t request_carry = 3; // lets a "\r\n\r\n" split over two reads be found
constexpr uint32_t request_limit = 1048576;

// Reads the request head into a 512-byte window, checking the request line as
// its bytes arrive. Only the last 3 bytes survive a full window, so a head of
// any length up to the limit costs 512 bytes of stack.
bool read_scrape_request(nuv_co_file *conn)
{
    char window[request_window];
    uint32_t fill = 0, consumed = 0;
    for (;;) {
        // The carry below leaves at most 3 bytes in the window, so there is always room for at
        // least 509 more and the read size is never 0.
        ssize_t r = nuv_co_file_read_ex(conn, window + fill, request_window - fill, 1);
        if (r < 0) {
            nuv_log_syserror(0, static_cast<int>(r), "prometheus: failed to read request");
            return false;
        }
        if (r == 0) {
            nuv_log(0, "prometheus: received incomplete request");
            return false;
        }
        fill += static_cast<uint32_t>(r);
        // consumed is the stream offset of window[0]. If the first read brings "GET /metri", 10
        // bytes match, the carry keeps "tri" and consumed becomes 7; the next round compares from
        // request_line + 7, checking those 3 bytes again.
        if (consumed < request_line_len) {
            uint32_t k = std::min(request_line_len - consumed, fill);
            if (std::memcmp(window, request_line + consumed, k) != 0) {
                nuv_log(0, "prometheus: received invalid request");
                return false;
            }
        }
        // Searched after the comparison above. The request line holds no blank line, so a match
        // here means all 23 of its bytes have been checked.
        if (find_bytes(window, fill, "\r\n\r\n", 4))
            return true;
        if (fill > request_carry) {
            consumed += fill - request_carry;
            std::memmove(window, window + fill - request_carry, request_carry);
            fill = request_carry;
        }
        // The sum is the number of bytes received so far, whatever the carry kept.
        if (consumed + fill >= request_limit) {
            nuv_log(0, "prometheus: request is too large");
            return false;
        }
    }
}

// One connection from request to close. The deadline set here spans reading the request, waiting
// for the pass and sending the answer.
int serve_scrape(nuv_co *co, void *arg)
{
    auto *conn = static_cast<nuv_co_file *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-scrape");
    nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
    auto *p = static_cast<nuv_prometheus *>(conn->owner);

    // Scrapes that arrive while a pass runs share it and its body.
    prometheus_reader reader;
    // Null for a bad request as well as for a wait that failed. In both cases the connection
    // closes without an answer, and there is no pass to leave.
    prometheus_pass *pass = read_scrape_request(conn)
                                ? prometheus_pass_join(p, PROMETHEUS_FORMAT_OPENMETRICS, &reader)
                                : nullptr;
    if (pass) {
        // The head takes at most 121 bytes, with a ten-digit length.
        char head[160];
        int n = nuv_snprintf(head, sizeof head,
                             "HTTP/1.1 200 OK\r\nContent-Length: %u\r\nContent-Type: application/openmetrics-text; "
                             "version=1.0.0; charset=utf-8\r\n\r\n",
                             prometheus_pass_size(pass));
        const char *failure = "prometheus: failed to send response";
        ssize_t w = nuv_co_file_write_ex(conn, head, static_cast<size_t>(n), 0);
        if (w < 0)
            nuv_log_syserror(0, static_cast<int>(w), "%s", failure);
        else
            prometheus_pass_send(pass, &reader, conn, failure);
        // Needed after a failed write too: reader lives on this stack and is linked into the pass,
        // which also holds its buffers until every reader has moved on or left.
        prometheus_pass_leave(pass, &reader);
    }

    nuv_co_file_close(conn);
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
        // An error ends the loop only when the context is cancelled. Others are retried after a
        // yield, so that an accept that keeps failing at once does not hold the thread.
        if (e < 0) {
            if (nuv_co_current()->ctx->cancelled)
                break;
            nuv_log_syserror(0, e, "prometheus: accept failed");
            nuv_co_schedule();
            continue;
        }
        // Owner and count are set before the coroutine exists: serve_scrape finds p through the
        // owner and drops the count at its end, so the waitgroup covers each connection from the
        // start.
        conn->owner = p;
        nuv_co_waitgroup_add(&p->waitgroup, 1);
        nuv_co_create(nuv_co_current()->ctx, serve_scrape, conn);
    }
    nuv_co_file_close(listener);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

// addr is also an output: it receives the bound address, so a caller passing port 0 learns the
// port chosen. If that lookup fails, the server still starts.
int32_t nuv_prometheus_start(nuv_prometheus *p, nuv_netaddr *addr)
{
    if (!p)
        return 0;
    prometheus_check_start(p, false, __func__);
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
    listener->owner = p;
    prometheus_start_publisher(p, accept_loop, listener);
    return 0;
}
