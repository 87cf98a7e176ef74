// The remote writer: every interval a publication rendered as a remote-write
// request (exposition/remote_write.cpp), compressed with snappy on the cpu
// pool, queued, and POSTed to the store one request at a time.
//
// Order: the store refuses a sample older than the newest it holds of its
// series, so requests go out strictly in the order they were made, one at a
// time: a request waits until every older one was taken, refused for good or
// dropped. A failed try is repeated (the same bytes) until it succeeds or
// the request leaves the queue; a full queue drops its oldest request, which
// keeps the newest figures and the order both.
//
// Backoff: after a try that may succeed later (no connection, a deadline, a
// 5xx or 429 answer) the next try waits, from backoff_min_ms doubling to
// backoff_max_ms, a random time between half that wait and all of it (so
// that hosts refused together come back apart), or what the answer's
// Retry-After says (seconds, at most retry_after_max_s). Publications go on
// meanwhile and join the queue. Any other answer but 2xx (a 4xx: the store
// will refuse the same bytes again) drops the request; each such status is
// logged once per start, as a store that refuses one request will refuse
// every next one.
//
// Stop: one last publication joins the queue (a host that ends has its last
// figures written), and every queued request gets one try, all within
// stop_budget_ms; what does not fit is counted as failed.
//
// The authorization header's value is copied at start and goes into the
// requests only: no log line shows a request.
#define NUV_BUG_FILE "prometheus"

#include <algorithm>
#include <cstring>

#include "exporter/exporter.h"
#include "exposition/remote_write.h"

namespace {

constexpr int32_t default_queue_requests = 64;
constexpr int32_t max_queue_requests = 1000000;
constexpr int64_t backoff_min_ms = 50;
constexpr int64_t backoff_max_ms = 5000;
constexpr int64_t retry_after_max_s = 300;
constexpr int64_t stop_budget_ms = 3000;
constexpr int32_t last_publication_ms = 1000; // of the budget, for gathering the last publication
// The status line and the headers up to Retry-After fit in it; the rest of
// the answer is not read.
constexpr uint32_t answer_window = 1024;

struct rw_request {
    char *body; // the compressed WriteRequest (owned)
    size_t len;
    uint64_t samples, histograms, exemplars;
};

} // namespace

struct prometheus_remote_write {
    nuv_netaddr addr;
    char *host; // "host:port" as given: the Host header and the log's name of the store
    char *path;
    char *job;
    char *instance;      // or null
    char *authorization; // or null
    int32_t interval_ms;
    int32_t deadline_ms;
    // The queue: a ring of `cap` requests, `count` of them from `head` on.
    rw_request *ring;
    uint32_t cap, head, count;
    int64_t backoff_ms;
    uint64_t retry_at_ms; // monotonic: no try before it
    nuv_rand_state rng;
    // 4xx statuses (400..499) logged since the start.
    uint64_t logged[2];
    remote_write_pass pass;
};

namespace {

enum try_result { TRY_OK, TRY_AGAIN, TRY_REFUSED, TRY_STOPPED };

uint64_t now_ms_mono() { return get_abs_time_us() / 1000; }

void request_free(rw_request *r)
{
    __nuv_free(r->body);
    *r = {};
}

rw_request *queue_front(prometheus_remote_write *w) { return &w->ring[w->head]; }

void queue_pop(nuv_prometheus *p, prometheus_remote_write *w)
{
    request_free(queue_front(w));
    w->head = (w->head + 1) % w->cap;
    w->count--;
    prometheus_set_remote_write_queue(p, w->count);
}

void queue_push(nuv_prometheus *p, prometheus_remote_write *w, const rw_request &r)
{
    if (w->count == w->cap) {
        queue_pop(p, w);
        prometheus_count_remote_write(p, PROM_RW_DROPPED);
    }
    w->ring[(w->head + w->count) % w->cap] = r;
    w->count++;
    prometheus_set_remote_write_queue(p, w->count);
}

struct compress_job {
    const bufqueue *in;
    char *out;
    size_t len;
};

void compress_run(void *arg)
{
    auto *j = static_cast<compress_job *>(arg);
    j->out = prometheus_snappy(j->in, &j->len);
}

// One publication into the queue. The pass yields like every publisher's;
// the compression runs on the cpu pool under a context of its own, so that
// a stop (which cancels the exporter's) never abandons it while it reads
// the text.
void publish(nuv_prometheus *p, prometheus_remote_write *w)
{
    bufqueue text;
    bufqueue_init(&text);
    remote_write_pass &s = w->pass;
    s.timestamp_ms = int64_t(get_real_time_ms());
    s.samples = s.histograms = s.exemplars = 0;
    prometheus_body(p, &text, false, TEXT_REMOTE_WRITE, &s);
    // Exemplars recorded from here on are the next publication's.
    s.exemplars_after_ms = int64_t(get_real_time_ms());
    compress_job j{&text, nullptr, 0};
    nuv_context *mine = nuv_context_get(nuv_co_current()->ctx);
    nuv_context *quiet = nuv_context_alloc();
    nuv_co_set_ctx(quiet);
    int rc = nuv_co_thrpool_run(nuv_thread_tls()->process->cpu, compress_run, nullptr, &j);
    NUV_ASSERT(rc == 0);
    nuv_co_set_ctx(mine);
    nuv_context_put(mine);
    nuv_context_put(quiet);
    bufqueue_clear(&text);
    queue_push(p, w, {j.out, j.len, s.samples, s.histograms, s.exemplars});
}

// The status of an answer's head ("HTTP/1.x NNN ..."), or 0 when it is none.
int32_t answer_status(const char *buf, uint32_t n)
{
    if (n < 12 || std::memcmp(buf, "HTTP/1.", 7) != 0 || buf[8] != ' ')
        return 0;
    int32_t status = 0;
    for (int i = 9; i < 12; i++) {
        if (buf[i] < '0' || buf[i] > '9')
            return 0;
        status = status * 10 + (buf[i] - '0');
    }
    return status;
}

// The seconds of a Retry-After header in delay-seconds form, or -1 (none,
// or the date form, which the backoff then replaces).
int64_t retry_after_s(const char *buf, uint32_t n)
{
    static constexpr char name[] = "\nretry-after:";
    constexpr uint32_t len = sizeof(name) - 1;
    for (uint32_t i = 0; i + len <= n; i++) {
        uint32_t k = 0;
        while (k < len && (buf[i + k] | (buf[i + k] >= 'A' && buf[i + k] <= 'Z' ? 0x20 : 0)) == name[k])
            k++;
        if (k < len)
            continue;
        uint32_t at = i + len;
        while (at < n && (buf[at] == ' ' || buf[at] == '\t'))
            at++;
        int64_t v = -1;
        for (; at < n && buf[at] >= '0' && buf[at] <= '9'; at++)
            v = std::min<int64_t>((v < 0 ? 0 : v) * 10 + (buf[at] - '0'), retry_after_max_s);
        return at < n && (buf[at] == '\r' || buf[at] == '\n') ? v : -1;
    }
    return -1;
}

// One try of the queue's oldest request under the running context's
// deadline. *retry_after_ms is the wait the answer asked for, or -1.
try_result try_front(nuv_prometheus *p, prometheus_remote_write *w, int64_t *retry_after_ms)
{
    *retry_after_ms = -1;
    const rw_request *r = queue_front(w);
    int rc = 0;
    nuv_co_file *conn = prometheus_connect(&w->addr, w->host, true, &rc);
    if (!conn)
        return prometheus_stopped(rc) ? TRY_STOPPED : TRY_AGAIN;
    bufqueue head;
    bufqueue_init(&head);
    __bufqueue_printf(0, NUV_SITE, 1, &head,
                      "POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: nuv_stats/%s\r\nContent-Encoding: snappy\r\n"
                      "Content-Type: %s\r\nX-Prometheus-Remote-Write-Version: %s\r\nContent-Length: %zu\r\n",
                      w->path, w->host, nuv_stats_version(), REMOTE_WRITE_CONTENT_TYPE, REMOTE_WRITE_VERSION, r->len);
    if (w->authorization)
        __bufqueue_printf(0, NUV_SITE, 1, &head, "Authorization: %s\r\n", w->authorization);
    __bufqueue_printf(0, NUV_SITE, 1, &head, "Connection: close\r\n\r\n");
    rc = prometheus_send_counted(p, conn, &head, "prometheus: failed to send remote-write request",
                                 PROM_REMOTE_WRITE);
    bufqueue_clear(&head);
    if (rc == 0) {
        ssize_t n = nuv_co_file_write_ex(conn, r->body, r->len, 0);
        if (n < 0) {
            rc = static_cast<int>(n);
            if (!prometheus_stopped(rc))
                nuv_log_syserror(0, rc, "prometheus: failed to send remote-write request");
        } else {
            prometheus_count_sent(p, PROM_REMOTE_WRITE, r->len);
            // The request is complete: a server may read to its end, as
            // the push gateway's does.
            nuv_sock_shutdown(conn->fd);
        }
    }
    char buf[answer_window];
    uint32_t received = 0;
    if (rc == 0) {
        rc = prometheus_read_answer(conn, buf, answer_window, &received, "\r\n\r\n");
        if (rc < 0 && !prometheus_stopped(rc))
            nuv_log_syserror(0, rc, "prometheus: failed to read remote-write response");
    }
    nuv_co_file_close(conn);
    if (rc < 0)
        return prometheus_stopped(rc) ? TRY_STOPPED : TRY_AGAIN;
    const int32_t status = answer_status(buf, received);
    if (status >= 200 && status < 300)
        return TRY_OK;
    char shown[prometheus_answer_shown * 4 + 1];
    if (status == 0) {
        // Closed before an answer, or no HTTP: the store may take it later.
        nuv_log(0, "prometheus: unexpected remote-write response '%s'", prometheus_show_answer(buf, received, shown));
        return TRY_AGAIN;
    }
    if (status == 429 || status >= 500) {
        nuv_log(0, "prometheus: remote-write store answered '%s'", prometheus_show_answer(buf, received, shown));
        const int64_t s = retry_after_s(buf, received);
        *retry_after_ms = s < 0 ? -1 : s * 1000;
        return TRY_AGAIN;
    }
    // Refused for good: once per status, as every next request would be.
    const bool known = status >= 400 && status < 500;
    const uint32_t bit = known ? uint32_t(status - 400) : 0;
    if (!known || !(w->logged[bit / 64] >> (bit % 64) & 1)) {
        if (known)
            w->logged[bit / 64] |= uint64_t(1) << (bit % 64);
        nuv_log(0, "prometheus: remote-write store refused a request: '%s'; dropped, not tried again",
                prometheus_show_answer(buf, received, shown));
    }
    return TRY_REFUSED;
}

// Tries the oldest request once; settles it or sets the next try's time.
// False when a stop cut the try short.
bool send_front(nuv_prometheus *p, prometheus_remote_write *w)
{
    int64_t retry_after_ms = -1;
    const try_result t = try_front(p, w, &retry_after_ms);
    switch (t) {
    case TRY_OK: {
        const rw_request *r = queue_front(w);
        prometheus_count_remote_write_sent(p, r->samples, r->histograms, r->exemplars);
        prometheus_count_remote_write(p, PROM_RW_OK);
        queue_pop(p, w);
        w->backoff_ms = 0;
        return true;
    }
    case TRY_REFUSED:
        prometheus_count_remote_write(p, PROM_RW_FAILED);
        queue_pop(p, w);
        w->backoff_ms = 0;
        return true;
    case TRY_AGAIN: {
        prometheus_count_remote_write(p, PROM_RW_RETRIED);
        w->backoff_ms = w->backoff_ms ? std::min(w->backoff_ms * 2, backoff_max_ms) : backoff_min_ms;
        const int64_t wait = retry_after_ms >= 0
                                 ? retry_after_ms
                                 : int64_t(nuv_rand_range(&w->rng, uint64_t(w->backoff_ms / 2),
                                                          uint64_t(w->backoff_ms)));
        w->retry_at_ms = now_ms_mono() + uint64_t(wait);
        return true;
    }
    case TRY_STOPPED:
        return false;
    }
    return false;
}

// At stop: every queued request gets one try before `end`; what is left
// untried, or fails, is counted as failed.
void flush_at_stop(nuv_prometheus *p, prometheus_remote_write *w, uint64_t end)
{
    while (w->count > 0) {
        const uint64_t now = now_ms_mono();
        if (now >= end) {
            prometheus_count_remote_write(p, PROM_RW_FAILED);
            queue_pop(p, w);
            continue;
        }
        const int64_t left = int64_t(end - now);
        try_result t = TRY_STOPPED;
        int64_t ignored = -1;
        prometheus_under_own_deadline(int32_t(std::min<int64_t>(left, w->deadline_ms)),
                                      [&] { t = try_front(p, w, &ignored); });
        if (t == TRY_OK) {
            const rw_request *r = queue_front(w);
            prometheus_count_remote_write_sent(p, r->samples, r->histograms, r->exemplars);
            prometheus_count_remote_write(p, PROM_RW_OK);
        } else {
            prometheus_count_remote_write(p, PROM_RW_FAILED);
        }
        queue_pop(p, w);
    }
}

void remote_write_free(nuv_prometheus *p)
{
    prometheus_remote_write *w = p->remote_write;
    while (w->count > 0)
        queue_pop(p, w);
    __nuv_free(w->ring);
    remote_write_pass_fini(&w->pass);
    __nuv_free(w->host);
    __nuv_free(w->path);
    __nuv_free(w->job);
    __nuv_free(w->instance);
    if (w->authorization) {
        // The secret does not outlive the writer in freed memory.
        std::memset(w->authorization, 0, std::strlen(w->authorization));
        __nuv_free(w->authorization);
    }
    __nuv_free(w);
    p->remote_write = nullptr;
    prometheus_set_remote_write_queue(p, 0);
}

int remote_write_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    prometheus_remote_write *w = p->remote_write;
    nuv_co_set_name_fixed(co, "prometheus-remote-write");
    nuv_context *loop_ctx = nuv_context_get(nuv_co_current()->ctx);
    uint64_t next_publication = now_ms_mono();
    while (!loop_ctx->cancelled) {
        uint64_t now = now_ms_mono();
        if (now >= next_publication) {
            publish(p, w);
            next_publication += uint64_t(w->interval_ms);
            now = now_ms_mono();
            if (next_publication <= now) // late by a whole interval: the next one is an interval away
                next_publication = now + uint64_t(w->interval_ms);
        }
        if (w->count > 0 && now >= w->retry_at_ms) {
            // The deadline covers one try only, as a push's does.
            nuv_co_ctx_set_timeout_(w->deadline_ms, NUV_SITE);
            const bool went_on = send_front(p, w);
            nuv_co_set_ctx(loop_ctx);
            if (!went_on)
                break;
            continue;
        }
        uint64_t until = next_publication;
        if (w->count > 0 && w->retry_at_ms < until)
            until = w->retry_at_ms;
        int64_t ms = int64_t(until - now);
        nuv_co_io_wait_cancelable(&ms);
    }
    nuv_co_set_ctx(loop_ctx);
    // The last publication runs under a context of its own (the exporter's
    // is cancelled, and would leave the registries of other loops out), with
    // a part of the stop's budget.
    const uint64_t end = now_ms_mono() + stop_budget_ms;
    prometheus_under_own_deadline(last_publication_ms, [&] { publish(p, w); });
    flush_at_stop(p, w, end);
    remote_write_free(p);
    nuv_context_put(loop_ctx);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

bool header_value_valid(const char *v)
{
    for (const char *s = v; *s; s++)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return false;
    return true;
}

bool path_valid(const char *path)
{
    if (path[0] != '/')
        return false;
    for (const char *s = path; *s; s++)
        if (static_cast<unsigned char>(*s) <= 0x20 || static_cast<unsigned char>(*s) >= 0x7f)
            return false;
    return true;
}

} // namespace

int32_t nuv_prometheus_start_remote_write(nuv_prometheus *p, const nuv_prometheus_remote_write_params *params)
{
    if (!p)
        return 0;
    prometheus_check_start(p, true, __func__);
    if (!params || !params->url || !params->job || !*params->job || params->interval_ms < 1 ||
        params->queue_requests < 0 || params->queue_requests > max_queue_requests || params->deadline_ms < 0 ||
        (params->authorization && !header_value_valid(params->authorization)))
        return NUV_PROMETHEUS_EINVAL;
    const char *slash = std::strchr(params->url, '/');
    if (!slash || slash == params->url || !path_valid(slash))
        return NUV_PROMETHEUS_EINVAL;
    if (!prometheus_snappy_available()) {
        nuv_log(0, "prometheus: remote write needs snappy, and this build has none (build it with libsnappy-dev)");
        return NUV_PROMETHEUS_ENOTSUP;
    }
    char *host = __nuv_strndup(0, NUV_SITE, 1, params->url, static_cast<size_t>(slash - params->url));
    nuv_netaddr addr;
    int c = nuv_co_parse_netaddr(host, &addr);
    if (c != 0) {
        nuv_log(0, "prometheus: failed to resolve '%s'; error %d (%s)", host, c, nuv_parse_netaddr_err(c));
        __nuv_free(host);
        return NUV_PROMETHEUS_ENOTFOUND;
    }
    // Resolution suspended this coroutine: a start made meanwhile is misuse too.
    NUV_ASSERT(p->ctx == nullptr);
    auto *w = static_cast<prometheus_remote_write *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(prometheus_remote_write)));
    w->addr = addr;
    w->host = host;
    w->path = __nuv_strdup(0, NUV_SITE, 1, slash);
    w->job = __nuv_strdup(0, NUV_SITE, 1, params->job);
    w->instance = params->instance ? __nuv_strdup(0, NUV_SITE, 1, params->instance) : nullptr;
    w->authorization = params->authorization ? __nuv_strdup(0, NUV_SITE, 1, params->authorization) : nullptr;
    w->interval_ms = params->interval_ms;
    w->deadline_ms = params->deadline_ms ? params->deadline_ms : prometheus_io_deadline_ms;
    w->cap = uint32_t(params->queue_requests ? params->queue_requests : default_queue_requests);
    w->ring = static_cast<rw_request *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(rw_request) * w->cap));
    uint64_t seed = 0;
    nuv_get_urandom(&seed, sizeof seed);
    nuv_srandom(&w->rng, seed);
    w->pass = {};
    w->pass.job = w->job;
    w->pass.instance = w->instance;
    p->remote_write = w;
    prometheus_start_publisher(p, remote_write_loop, p);
    return 0;
}
