// The scrape server: an accept loop, and a coroutine per connection that
// reads one request head, answers with one pass over the registry (in the
// text format and encoding the client asked for) or with a refusal, and
// closes. One response per connection, each saying so (Connection: close).
//
// Slots. At most the exporter's limit of connections are served at a time:
// from the accept until their answer is out. A connection whose head does not
// come whole within a short deadline is dropped, and at the limit a newcomer
// takes the slot of the connection that has waited longest without a
// complete head (and has no bytes waiting to be read: a head that arrived is
// about to be read), so connections that sit idle or trickle never keep a
// scraper out. Only when every slot is being answered (or has its head on the
// way) is the newcomer refused with a 503. A connection whose answer is out
// gives its slot back and drains apart (end_connection); the drains are
// bounded by the same number, the longest drain making way for a new one.
#define NUV_BUG_FILE "prometheus"

#include "exporter/exporter.h"
#include "exporter/http.h"
#include "exporter/refusals.h"
#include "exposition/protobuf.h"
#include "model/links.h"

// The accept loop's reserve descriptor.
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One connection, from its accept to its end. Made by the accept loop and
// freed by the connection's coroutine; `link` is in the exporter's list of
// connections waiting for their head, then in its list of drains.
struct scrape_conn {
    dlist_link link;
    nuv_prometheus *p;
    nuv_co_file *conn;
    nuv_netaddr peer;
    nuv_context *wait_ctx; // what ends the wait early (one reference); null before the coroutine runs
    bool holds_slot;
    bool started;          // its coroutine has run: a head already there has been read
    bool cut;              // the accept loop closed it to make room
};

void release_slot(scrape_conn *c)
{
    if (c->holds_slot) {
        c->holds_slot = false;
        c->p->connections--;
    }
}

// Takes the connection out of the list it is in (the waiting one or the
// drains) and lets go of what ends its wait.
void leave_list(scrape_conn *c, int32_t *count)
{
    if (!dlist_is_empty(&c->link)) {
        dlist_remove_init(&c->link);
        if (count)
            (*count)--;
    }
    nuv_context_put(c->wait_ctx);
    c->wait_ctx = nullptr;
}

// Ends the connection's wait (or, before its coroutine runs, its chance to
// read) to make room.
void cut(scrape_conn *c, int32_t *count)
{
    nuv_context *ctx = nuv_context_get(c->wait_ctx);
    leave_list(c, count);
    c->cut = true;
    release_slot(c);
    nuv_context_cancel(ctx);
    nuv_context_put(ctx);
}

// Connections looked at for one newcomer, the longest waiting first: a
// bound on the peeks, whatever the host's limit.
constexpr int room_candidates = 64;

enum class room { made, none, after_a_turn };

// At the limit: frees the slot of the connection that has waited longest
// without a complete head, whose coroutine has run (it read what had come)
// and that has no bytes waiting to be read (they are its head, about to be
// read). `after_a_turn` when only connections whose coroutines have not run
// yet could give way: after the loop's turn they will have.
room make_room(nuv_prometheus *p)
{
    int looked = 0;
    bool unstarted = false;
    for (dlist_link *l = p->scrape_waiting.next; l != &p->scrape_waiting && looked < room_candidates;
         l = l->next, looked++) {
        auto *c = link_owner<scrape_conn>(l);
        char byte;
        if (!c->started) {
            unstarted = true;
            continue;
        }
        if (::recv(c->conn->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            continue;
        prometheus_log_conn(p, &c->peer, CONN_CLOSED_FOR_ROOM, 0);
        cut(c, nullptr);
        return room::made;
    }
    return unstarted ? room::after_a_turn : room::none;
}

// Whether a newcomer gets a slot: under the limit, or once one is made.
bool slot_for_newcomer(nuv_prometheus *p)
{
    if (p->connections < p->max_connections)
        return true;
    room r = make_room(p);
    if (r == room::after_a_turn) {
        nuv_co_schedule();
        if (p->connections < p->max_connections)
            return true;
        r = make_room(p);
    }
    return r == room::made;
}

// Reads the request head through the reader's 512-byte window until the
// request is settled; false (logged) when it never is: a failed read, the
// head's deadline, or the peer ending the stream first. Not logged when the
// connection was cut to make room, nor at stop.
bool read_scrape_request(scrape_conn *c, http_head_reader &reader)
{
    nuv_prometheus *p = c->p;
    for (;;) {
        ssize_t r = nuv_co_file_read_ex(c->conn, reader.space(), reader.room(), 1);
        if (r < 0) {
            if (!c->cut) {
                if (!prometheus_stopped(static_cast<int>(r)))
                    prometheus_log_conn(p, &c->peer, CONN_READ_FAILED, static_cast<int32_t>(r));
                prometheus_count_scrape_io(p, static_cast<int>(r), PROM_SCRAPE_INVALID_REQUEST);
            }
            return false;
        }
        if (r == 0) {
            prometheus_log_conn(p, &c->peer, CONN_INCOMPLETE, 0);
            prometheus_count_scrape(p, PROM_SCRAPE_INVALID_REQUEST);
            return false;
        }
        if (reader.commit(static_cast<uint32_t>(r)))
            return true;
    }
}

// Every connection ends here, whatever its answer was and whether it got
// one. After an answer (`drain`) the sending direction ends after its last
// byte, and what the peer sent that nobody read (a body after the head, a
// pipelined request, the rest of a refused one) is read and dropped until the
// peer closes, for at most another 1 MiB within the connection's deadline:
// closing with unread bytes would reset the connection, and the peer would
// lose the part of the answer still on its way. Without an answer only what
// has come already is dropped, without suspending.
void end_connection(nuv_co_file *conn, bool drain)
{
    nuv_sock_shutdown(conn->fd);
    char sink[http_head_reader::window];
    for (uint64_t received = 0; received < http_head_reader::limit;) {
        ssize_t r = drain ? nuv_co_file_read_ex(conn, sink, sizeof sink, 1)
                          : ::recv(conn->fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r <= 0)
            break;
        received += static_cast<uint64_t>(r);
    }
    nuv_co_file_close(conn);
}

// After its answer: the connection's slot goes back and its drain joins the
// others, the longest of them ending when there are more than the limit.
void drain_apart(scrape_conn *c)
{
    nuv_prometheus *p = c->p;
    release_slot(c);
    c->wait_ctx = nuv_context_get(nuv_co_current()->ctx);
    dlist_append(&c->link, &p->scrape_draining);
    if (++p->draining > p->max_connections)
        cut(link_owner<scrape_conn>(p->scrape_draining.next), &p->draining);
}

// A failed send of the answer, logged as the client's connection events are.
void send_failed(scrape_conn *c, int rc)
{
    if (rc < 0 && !prometheus_stopped(rc))
        prometheus_log_conn(c->p, &c->peer, CONN_SEND_FAILED, rc);
}

// Every refusal passes here: it is logged (prometheus_log_conn), and the
// exporter's metrics count 414 and 431 as too large and the others as
// invalid requests.
void refuse(scrape_conn *c, const http_request &req, bufqueue *out)
{
    nuv_prometheus *p = c->p;
    prometheus_log_conn(p, &c->peer, CONN_REFUSED, req.status);
    const bool too_large = req.status == 414 || req.status == 431;
    prometheus_count_scrape(p, too_large ? PROM_SCRAPE_TOO_LARGE : PROM_SCRAPE_INVALID_REQUEST);
    http_refusal(out, req.status, req.method == HTTP_HEAD);
    send_failed(c, prometheus_send_counted(p, c->conn, out, nullptr, PROM_SCRAPE));
}

// Scrapes that arrive while a pass of their format runs share it and its
// body (and its gzip form): each sends the same bytes from shared buffers.
void serve_metrics(scrape_conn *c, const http_request &req)
{
    nuv_prometheus *p = c->p;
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
    ssize_t w = nuv_co_file_write_ex(c->conn, head, static_cast<size_t>(n), 0);
    if (w < 0) {
        rc = static_cast<int>(w);
    } else {
        prometheus_count_sent(p, PROM_SCRAPE, static_cast<uint64_t>(n));
        if (req.method != HTTP_HEAD)
            rc = prometheus_pass_send(pass, &reader, c->conn, nullptr);
    }
    prometheus_pass_leave(pass, &reader);
    send_failed(c, rc);
    prometheus_count_scrape_io(p, rc, PROM_SCRAPE_WRITE_FAILED);
}

// Beyond the limit of connections served at a time, with no slot to free, a
// connection is refused by the accept loop itself, with no coroutine of its
// own: one short write that a new socket's send buffer always takes whole,
// and the close. So however many peers connect, the exporter holds at most
// the limit of connections, each with its coroutine and buffers; the others
// wait in the kernel's listen queue, which is bounded, until the loop refuses
// them. The request is not read, so the answer has an empty body, which is
// right for a HEAD and a GET alike. A connection cut to make room gets the
// same answer.
void refuse_over_limit(const nuv_prometheus *p, nuv_co_file *conn)
{
    bufqueue answer;
    bufqueue_init(&answer);
    http_refusal_unread(&answer, 503);
    const char *chunk;
    uint32_t n = bufqueue_peek(&answer, &chunk);
    ssize_t w = ::send(conn->fd, chunk, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0)
        prometheus_count_sent(p, PROM_SCRAPE, static_cast<uint64_t>(w));
    bufqueue_clear(&answer);
    prometheus_count_scrape(p, PROM_SCRAPE_OVER_LIMIT);
    end_connection(conn, false);
}

int serve_scrape(nuv_co *co, void *arg)
{
    auto *c = static_cast<scrape_conn *>(arg);
    nuv_prometheus *p = c->p;
    nuv_co_set_name_fixed(co, "prometheus-scrape");
    nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
    bool answered = false;
    if (!c->cut) {
        // The head has a deadline of its own within the connection's, and
        // its wait is what a newcomer at the limit may cut.
        nuv_context *whole = nuv_context_get(nuv_co_current()->ctx);
        nuv_co_ctx_set_timeout_(prometheus_head_deadline_ms, NUV_SITE);
        c->wait_ctx = nuv_context_get(nuv_co_current()->ctx);
        c->started = true;
        http_head_reader reader;
        const bool read = read_scrape_request(c, reader);
        leave_list(c, nullptr);
        nuv_co_set_ctx(whole);
        nuv_context_put(whole);
        if (read && !c->cut) {
            bufqueue answer;
            bufqueue_init(&answer);
            if (reader.request().status == 200)
                serve_metrics(c, reader.request());
            else
                refuse(c, reader.request(), &answer);
            bufqueue_clear(&answer);
            answered = true;
        }
    }
    if (c->cut && !answered) {
        refuse_over_limit(p, c->conn);
    } else {
        if (answered)
            drain_apart(c);
        end_connection(c->conn, answered);
    }
    leave_list(c, answered ? &p->draining : nullptr);
    release_slot(c);
    __nuv_free(c);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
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
        if (!slot_for_newcomer(p)) {
            refuse_over_limit(p, conn);
            // Accepting a waiting connection does not suspend: under a flood
            // the refusals would hold the loop, and with it the connections
            // whose end frees a slot. They take turns with the loop as the
            // publishers' passes do.
            prometheus_slice_check();
            continue;
        }
        auto *c = static_cast<scrape_conn *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(scrape_conn)));
        c->p = p;
        c->conn = conn;
        c->peer = peer;
        c->holds_slot = true;
        dlist_append(&c->link, &p->scrape_waiting);
        p->connections++;
        nuv_co_waitgroup_add(&p->waitgroup, 1);
        nuv_co_create(nuv_co_current()->ctx, serve_scrape, c);
        // A flood of newcomers that each cut a slot would likewise hold the
        // loop, and the coroutines of the connections it accepted with it.
        prometheus_slice_check();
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
