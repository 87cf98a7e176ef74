// The scrape server: an accept loop, and a coroutine per connection that
// reads one request head, answers with one pass over the registry (in the
// text format and encoding the client asked for) or with a refusal, and
// closes. One response per connection, each saying so (Connection: close);
// at most the exporter's limit of connections at a time, beyond it a 503.
#define NUV_BUG_FILE "prometheus"

#include "exporter/exporter.h"
#include "exporter/http.h"
#include "exporter/refusals.h"
#include "exposition/protobuf.h"

// The accept loop's reserve descriptor.
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads the request head through the reader's 512-byte window until the
// request is settled; false (logged) when it never is: a failed read, the
// deadline, or the peer ending the stream first.
bool read_scrape_request(nuv_co_file *conn, http_head_reader &reader)
{
    auto *p = static_cast<const nuv_prometheus *>(conn->owner);
    for (;;) {
        ssize_t r = nuv_co_file_read_ex(conn, reader.space(), reader.room(), 1);
        if (r < 0) {
            if (!prometheus_stopped(static_cast<int>(r)))
                nuv_log_syserror(0, static_cast<int>(r), "prometheus: failed to read request");
            prometheus_count_scrape_io(p, static_cast<int>(r), PROM_SCRAPE_INVALID_REQUEST);
            return false;
        }
        if (r == 0) {
            nuv_log(0, "prometheus: received incomplete request");
            prometheus_count_scrape(p, PROM_SCRAPE_INVALID_REQUEST);
            return false;
        }
        if (reader.commit(static_cast<uint32_t>(r)))
            return true;
    }
}

// Every connection ends here, whatever its answer was and whether it got
// one: the sending direction ends after the last byte of the answer, and what
// the peer sent that nobody read (a body after the head, a pipelined request,
// the rest of a refused one) is read and dropped until the peer closes, for at
// most another 1 MiB within the connection's deadline. Closing with unread
// bytes would reset the connection, and the peer would lose the part of the
// answer still on its way. Without `wait` (a connection refused by the accept
// loop, which holds no coroutine for it) only what has come already is
// dropped, without suspending.
void end_connection(nuv_co_file *conn, bool wait)
{
    nuv_sock_shutdown(conn->fd);
    char sink[http_head_reader::window];
    for (uint64_t received = 0; received < http_head_reader::limit;) {
        ssize_t r = wait ? nuv_co_file_read_ex(conn, sink, sizeof sink, 1)
                         : ::recv(conn->fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r <= 0)
            break;
        received += static_cast<uint64_t>(r);
    }
    nuv_co_file_close(conn);
}

// Every refusal passes here: it is logged (prometheus_log_refusal), and the
// exporter's metrics count 414 and 431 as too large and the others as
// invalid requests.
void refuse(nuv_prometheus *p, nuv_co_file *conn, const http_request &req, bufqueue *out)
{
    prometheus_log_refusal(p, conn, req.status);
    const bool too_large = req.status == 414 || req.status == 431;
    prometheus_count_scrape(p, too_large ? PROM_SCRAPE_TOO_LARGE : PROM_SCRAPE_INVALID_REQUEST);
    http_refusal(out, req.status, req.method == HTTP_HEAD);
    prometheus_send_counted(p, conn, out, "prometheus: failed to send response", PROM_SCRAPE);
}

// Scrapes that arrive while a pass of their format runs share it and its
// body (and its gzip form): each sends the same bytes from shared buffers.
void serve_metrics(nuv_prometheus *p, nuv_co_file *conn, const http_request &req)
{
    const bool gzip = req.gzip && prometheus_gzip_available();
    prometheus_reader reader;
    int rc = 0;
    // Every format serves every publication, gathered or not: the answer is
    // the one format the request's Accept chose.
    const text_format format = req.format;
    prometheus_pass *pass = prometheus_pass_join(p, format, gzip, &reader, &rc);
    if (!pass) {
        prometheus_count_scrape_io(p, rc, PROM_SCRAPE_WRITE_FAILED);
        return;
    }
    char head[256];
    int n = nuv_snprintf(head, sizeof head,
                         "HTTP/1.1 200 OK\r\nContent-Length: %u\r\nContent-Type: %s\r\n%sConnection: close\r\n\r\n",
                         prometheus_pass_size(&reader), http_content_type(format),
                         gzip ? "Content-Encoding: gzip\r\n" : "");
    const char *failure = "prometheus: failed to send response";
    ssize_t w = nuv_co_file_write_ex(conn, head, static_cast<size_t>(n), 0);
    if (w < 0) {
        if (!prometheus_stopped(static_cast<int>(w)))
            nuv_log_syserror(0, static_cast<int>(w), "%s", failure);
        rc = static_cast<int>(w);
    } else {
        prometheus_count_sent(p, PROM_SCRAPE, static_cast<uint64_t>(n));
        if (req.method != HTTP_HEAD)
            rc = prometheus_pass_send(pass, &reader, conn, failure);
    }
    prometheus_pass_leave(pass, &reader);
    prometheus_count_scrape_io(p, rc, PROM_SCRAPE_WRITE_FAILED);
}

int serve_scrape(nuv_co *co, void *arg)
{
    auto *conn = static_cast<nuv_co_file *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-scrape");
    nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
    auto *p = static_cast<nuv_prometheus *>(conn->owner);

    http_head_reader reader;
    if (read_scrape_request(conn, reader)) {
        if (reader.request().status == 200) {
            serve_metrics(p, conn, reader.request());
        } else {
            bufqueue answer;
            bufqueue_init(&answer);
            refuse(p, conn, reader.request(), &answer);
            bufqueue_clear(&answer);
        }
    }

    end_connection(conn, true);
    p->connections--;
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

// Beyond the limit of connections served at a time, a connection is refused
// by the accept loop itself, with no coroutine of its own: one short write
// that a new socket's send buffer always takes whole, and the close. So
// however many peers connect, the exporter holds at most the limit of
// connections, each with its coroutine and buffers; the others wait in the
// kernel's listen queue, which is bounded, until the loop refuses them.
void refuse_over_limit(const nuv_prometheus *p, nuv_co_file *conn)
{
    bufqueue answer;
    bufqueue_init(&answer);
    http_refusal(&answer, 503, false);
    const char *chunk;
    uint32_t n = bufqueue_peek(&answer, &chunk);
    ssize_t w = ::send(conn->fd, chunk, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0)
        prometheus_count_sent(p, PROM_SCRAPE, static_cast<uint64_t>(w));
    bufqueue_clear(&answer);
    prometheus_count_scrape(p, PROM_SCRAPE_OVER_LIMIT);
    end_connection(conn, false);
}

// Accepting with the descriptor table full (EMFILE, ENFILE) fails with the
// connection still waiting in the listen queue and the socket still readable,
// so a loop that retries at once spins, and logs, for as long as the table
// stays full. The accept loop therefore keeps one descriptor in reserve: on
// such a failure it gives the reserve back, takes the waiting connection,
// closes it at once (its peer sees a close rather than waiting for its own
// timeout) and takes the reserve again. Where that cannot help (no reserve
// could be had, or the kernel is short of memory: ENOBUFS, ENOMEM) it sleeps a
// short while before the next try. So every round ends with a connection
// dropped or a sleep, never in a spin; a run of failures is logged once when it
// begins and once when accepting works again, and the first connection after
// that is served as any other.
class accept_backoff {
  public:
    accept_backoff() : reserve_(take_reserve()) {}
    ~accept_backoff() { release(); }
    accept_backoff(const accept_backoff &) = delete;
    accept_backoff &operator=(const accept_backoff &) = delete;

    // After a failed accept (not a cancellation): false when e is no shortage
    // of descriptors or memory, which the caller handles as before.
    bool failed(nuv_co_file *listener, int e)
    {
        const bool table_full = e == -EMFILE || e == -ENFILE;
        if (!table_full && e != -ENOBUFS && e != -ENOMEM)
            return false;
        if (!failing_) {
            nuv_log_syserror(0, e, "prometheus: accept failed; dropping connections until it works again");
            failing_ = true;
        }
        if (table_full && reserve_ >= 0) {
            ::close(reserve_);
            int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                dropped_++;
            }
            reserve_ = take_reserve();
            if (fd >= 0 && reserve_ >= 0)
                return true; // the next connection gets the same treatment
        }
        int64_t ms = pause_ms;
        nuv_co_io_wait_cancelable(&ms);
        return true;
    }

    void accepted()
    {
        if (__builtin_expect(!failing_, 1))
            return;
        nuv_log(0, "prometheus: accepting again, %llu connections dropped meanwhile",
                static_cast<unsigned long long>(dropped_));
        failing_ = false;
        dropped_ = 0;
        if (reserve_ < 0)
            reserve_ = take_reserve();
    }

    // Closes the reserve: the loop ends.
    void release()
    {
        if (reserve_ >= 0)
            ::close(reserve_);
        reserve_ = -1;
    }

  private:
    static constexpr int64_t pause_ms = 100;
    static int take_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    int reserve_;
    bool failing_ = false;
    uint64_t dropped_ = 0;
};

int accept_loop(nuv_co *co, void *arg)
{
    auto *listener = static_cast<nuv_co_file *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-listen");
    auto *p = static_cast<nuv_prometheus *>(listener->owner);
    accept_backoff backoff;
    for (;;) {
        nuv_netaddr peer;
        nuv_co_file *conn = nullptr;
        int e = nuv_co_accept(listener, &peer, &conn);
        if (e < 0) {
            if (nuv_co_current()->ctx->cancelled)
                break;
            if (!backoff.failed(listener, e)) {
                nuv_log_syserror(0, e, "prometheus: accept failed");
                nuv_co_schedule();
            }
            continue;
        }
        backoff.accepted();
        conn->owner = p;
        if (p->connections >= p->max_connections) {
            refuse_over_limit(p, conn);
            // Accepting a waiting connection does not suspend: under a flood
            // the refusals would hold the loop, and with it the connections
            // whose end frees a slot. They take turns with the loop as the
            // publishers' passes do.
            prometheus_slice_check();
            continue;
        }
        p->connections++;
        nuv_co_waitgroup_add(&p->waitgroup, 1);
        nuv_co_create(nuv_co_current()->ctx, serve_scrape, conn);
    }
    backoff.release();
    nuv_co_file_close(listener);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

void nuv_prometheus_set_max_connections(nuv_prometheus *p, int32_t max)
{
    if (!p)
        return;
    NUV_ASSERT(max >= 1);
    p->max_connections = max;
}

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
