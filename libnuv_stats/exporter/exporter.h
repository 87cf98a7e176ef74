// The exporter's record and what its publishers share: start and stop
// (exporter.cpp), the passes on the loop's time (pass.cpp), gathered
// registries (gather.cpp), gzip (gzip.cpp) and the exporter's own metrics
// (own_metrics.cpp).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "exposition/exposition.h"
#include "nuv_stats.h"

// ---------------------------------------------------------------------------
// Exporter (exporter.cpp and its publishers).

struct prometheus_pass;

struct nuv_prometheus {
    nuv_stats_registry registry;
    nuv_co_waitgroup waitgroup;
    nuv_context *ctx;
    int32_t interval_ms;
    char *job;
    char *host;
    nuv_netaddr push_addr;
    bool push_text; // the push client sends 0.0.4 text rather than protobuf
    uint64_t instance_id[2];
    nuv_co_file *log_file;
    uint64_t log_offset;
    stream_descriptions *log_described; // what the log file has described (new with every file)
    struct prometheus_metrics *metrics; // the exporter's own metrics, or null
    // The latest scrape pass of each format running now, and how many
    // scrape passes of any format ended so far (pass.cpp).
    prometheus_pass *passes[TEXT_FORMATS];
    uint64_t passes_ended;
    // Spare body buffers, kept for the next pass.
    bufqueue_pool pool;
    struct prometheus_gather *gather; // registries of other loops (gather.cpp)
    // Scrape connections served now, and how many may be (scrape.cpp); of
    // them, those still waiting for their request head, the longest first.
    // A connection whose answer is out drains apart, at most as many.
    int32_t connections;
    int32_t max_connections;
    dlist_link scrape_waiting;
    dlist_link scrape_draining;
    int32_t draining;
    struct prometheus_refusals *refusals; // refused requests in the log, or null (refusals.cpp)
    char *log_path; // the name of the last file logger's file, or null (owned)
    struct prometheus_remote_write *remote_write; // the running remote writer's state, or null (remote_write.cpp)
};
static_assert(offsetof(nuv_prometheus, registry) == 0, "the exporter begins with its registry");

int find_bytes(const char *buf, uint32_t len, const char *pat, uint32_t patlen);
int job_name_valid(const char *job);
// Deadline of one scrape connection and of one push; tests shorten it.
extern int32_t prometheus_io_deadline_ms;
// Deadline of a scrape connection's request head, within the connection's.
extern int32_t prometheus_head_deadline_ms;
// Scrape connections served at a time unless the host sets another limit.
constexpr int32_t prometheus_default_max_connections = 64;
// Gathered registries (gather.cpp).
prometheus_gather *prometheus_gather_new();
void prometheus_gather_free(prometheus_gather *g);
// The registries added now (any thread).
size_t prometheus_gather_added(prometheus_gather *g);
// The body of one publication when registries are gathered: every one's
// pass on its own loop, merged. false (body untouched) when none is added.
// Suspends.
// `render_state` as for prometheus_body.
bool prometheus_gather_body(nuv_prometheus *p, bufqueue *body, bool for_log, text_format format,
                            void *render_state = nullptr);
// The most series of summed families one publication held at a time (its
// running totals and the series of other loops' passes not added yet), since
// the last reset (for tests).
uint64_t prometheus_gather_sum_series_peak(bool reset);
// How long a publication waits for a gathered registry's pass; tests shorten it.
extern int32_t prometheus_gather_deadline_ms;
// The overflow counts of the gathered registries (registry_overflowed), as
// their last passes that came back read them on their own loops.
uint64_t prometheus_gather_overflowed(prometheus_gather *g);
// Buffer size of a publication body.
constexpr uint32_t prometheus_body_bufsize = 65536;
// The spare buffers an exporter keeps at most (bytes).
constexpr uint64_t prometheus_pool_max = uint64_t(64) << 20;

// What every start function checks before it changes anything: a start while
// a publisher runs is misuse, as is one off a loop's thread (or, for the
// starts that suspend, outside a coroutine). A failure names `function` and
// the caller's line (__builtin_LINE: clang 14 with libstdc++ 12 has no
// std::source_location).
void prometheus_check_start(const nuv_prometheus *p, bool in_coroutine, const char *function,
                            int line = __builtin_LINE());
// Joins the wait group before the coroutine exists: a count of zero then
// always means no coroutine of the publisher still uses the exporter.
void prometheus_start_publisher(nuv_prometheus *p, nuv_co_fn body, void *arg);
// The body of one publication into an empty queue: a pass over the
// registry, for the log file with timestamps and in append mode. Called by
// the publishers' coroutines; the pass yields to the loop whenever the
// loop's time slice is spent (see exporter/pass.cpp), also under a
// cancelled context: it always runs to its end.
// `render_state` is the format's (see nuv_stats_serialize_ctx), or null.
void prometheus_body(nuv_prometheus *p, bufqueue *body, bool for_log, text_format format = TEXT_OPENMETRICS,
                     void *render_state = nullptr);

// ---------------------------------------------------------------------------
// Publication work on a loop's time (pass.cpp). The publishers of
// a thread share one slice of its loop: whoever finds the slice (or its turn
// in it) spent yields, and the first of them to run again after the loop
// had its turn starts the next slice, shared in equal turns by those that
// yielded. Every coroutine that runs again does at least one step before it
// looks at the slice, so none starves.
extern int64_t prometheus_slice_us;        // the slice (default 1000)
extern uint32_t prometheus_pass_check_lines; // lines between two looks at the clock (default 256)
// Yields once when the slice is spent.
void prometheus_slice_check();
// Makes ctx a pass that yields on the calling loop's slice (the publishers'
// pass, also a gathered registry's on its own loop). `p` is what the yield
// hook is told: the exporter on its own loop, null on another loop.
void prometheus_pass_yielding(nuv_stats_serialize_ctx *ctx, nuv_prometheus *p);
// What a pass suspended at a checkpoint does to let the loop run; tests
// replace it. By default a yield to the loop. It is told the exporter, or
// null for a gathered registry's pass on its own loop (another thread).
extern void (*prometheus_pass_yield)(nuv_prometheus *p);
void prometheus_yield(nuv_prometheus *p);

// A connection's place in a shared body.
struct prometheus_body_form;
struct prometheus_reader {
    dlist_link link;
    uint64_t sent; // bytes of the body sent so far
    prometheus_body_form *form;
};

// Joins the scrape pass of `format` that is running, if no scrape pass of
// any format ended since it began, or runs one in the calling coroutine,
// and waits for its end; with `gzip`, then also for the
// body's compressed form (made once per pass, on the cpu pool). On success
// the caller reads that form through `r` (prometheus_pass_send) and calls
// prometheus_pass_leave; null when the wait was cancelled (*rc is then its
// negative result and nothing is left to leave).
prometheus_pass *prometheus_pass_join(nuv_prometheus *p, text_format format, bool gzip, prometheus_reader *r,
                                      int *rc);
// The size of the form r reads.
uint32_t prometheus_pass_size(const prometheus_reader *r);
// The connections joined to the running pass of `format`; 0 when none runs.
int32_t prometheus_pass_users(const nuv_prometheus *p, text_format format);
// Sends the rest of r's form to conn; 0 or the failed write's negative
// result (logged with `failure` unless it is null). The bytes sent are
// counted.
int prometheus_pass_send(prometheus_pass *pass, prometheus_reader *r, nuv_co_file *conn, const char *failure);
void prometheus_pass_leave(prometheus_pass *pass, prometheus_reader *r);
// Frees the exporter's spare buffers (nuv_prometheus_free).
void prometheus_pass_fini(nuv_prometheus *p);
// Puts a formatted header in front of body (buffers move, bytes do not).
NUV_PRINTF(2, 3) void prometheus_prepend(bufqueue *body, const char *format, ...);

// A runtime call that nuv_prometheus_stop cut short (-ECANCELED: stop cancels
// the exporter's context, a deadline gives -ETIMEDOUT) is the end the host
// asked for, not a failure of the publisher: it is not logged.
inline bool prometheus_stopped(int rc) { return rc == -ECANCELED; }

// Hands the queue to write(chunk, n) chunk by chunk, draining what was
// written; returns 0, or the failed write's negative result (logged with
// `failure` unless it is null), which leaves the rest in the queue.
template <typename Write> int prometheus_write_queue(bufqueue *q, const char *failure, Write write)
{
    const char *chunk;
    uint32_t n;
    while ((n = bufqueue_peek(q, &chunk)) > 0) {
        ssize_t w = write(chunk, n);
        if (w < 0) {
            if (failure && !prometheus_stopped(static_cast<int>(w)))
                nuv_log_syserror(0, static_cast<int>(w), "%s", failure);
            return static_cast<int>(w);
        }
        bufqueue_drain(q, n);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The HTTP client of the push and remote-write publishers (http_client.cpp).

// Runs fn under a fresh context (not the caller's, which a stop has
// cancelled) with a deadline of ms, at most prometheus_io_deadline_ms; the
// caller's context is back afterwards.
template <typename Fn> void prometheus_under_own_deadline(int32_t ms, Fn fn)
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
// The connection to addr, or null with *rc the negative result (logged as
// a failure to connect to host, followed by addr's port unless
// host_has_port, when no stop cut it short).
nuv_co_file *prometheus_connect(const nuv_netaddr *addr, const char *host, bool host_has_port, int *rc);
// Reads into buf after *received until `until` was read, the window is
// full or the server closes: 0, or the failed read's negative result.
int prometheus_read_answer(nuv_co_file *conn, char *buf, uint32_t window, uint32_t *received, const char *until);
// At most this many bytes of an unexpected answer are logged.
constexpr uint32_t prometheus_answer_shown = 128;
// The answer's first line (up to CR or LF, at most prometheus_answer_shown
// bytes; its first bytes whatever they are when it begins with a line end)
// as text for the log, into out (prometheus_answer_shown * 4 + 1 bytes): a
// byte outside printable ASCII becomes \xHH and a backslash \\, so an
// answer that is no HTTP at all (a TLS record, binary junk) still shows what
// came.
const char *prometheus_show_answer(const char *buf, uint32_t n, char *out);

// ---------------------------------------------------------------------------
// gzip (gzip.cpp).
// Whether this build compresses at all (the library is optional).
bool prometheus_gzip_available();
// The gzip form of `in` appended to `out`, on the calling thread; `in` is
// only read. Any thread.
void prometheus_gzip_into(const bufqueue *in, bufqueue *out);
// snappy (snappy.cpp).
// Whether this build compresses remote-write requests (the library is
// optional; remote write refuses to start without it).
bool prometheus_snappy_available();
// The snappy block form of `in` (only read) in one block of *len bytes,
// owned by the caller (__nuv_free). Any thread.
char *prometheus_snappy(const bufqueue *in, size_t *len);

// The exporter's own metrics (own_metrics.cpp). Each count is one
// call where a publisher decides the outcome, and nothing when the metrics
// are off. A connection or push ended by nuv_prometheus_stop is not counted.
enum prom_scrape_result {
    PROM_SCRAPE_OK,
    PROM_SCRAPE_INVALID_REQUEST, // no valid request head came (also: the peer closed or reset first)
    PROM_SCRAPE_TOO_LARGE,
    PROM_SCRAPE_TIMED_OUT, // the connection's deadline, while reading or writing
    PROM_SCRAPE_WRITE_FAILED,
    PROM_SCRAPE_OVER_LIMIT, // refused with 503: the limit of connections was reached
    PROM_SCRAPE_RESULTS
};
enum prom_push_result {
    PROM_PUSH_OK,
    PROM_PUSH_CONNECT_FAILED,
    PROM_PUSH_WRITE_FAILED,
    PROM_PUSH_BAD_RESPONSE, // anything but 200 OK, or a failed read of the answer
    PROM_PUSH_TIMED_OUT,
    PROM_PUSH_RESULTS
};
enum prom_log_result { PROM_LOG_OK, PROM_LOG_FAILED, PROM_LOG_RESULTS };
enum prom_remote_write_result {
    PROM_RW_OK,      // the store took the request (2xx)
    PROM_RW_FAILED,  // refused for good (4xx but 429, another answer), or left untried at stop
    PROM_RW_RETRIED, // a try that failed and will be repeated (connection, deadline, 5xx, 429)
    PROM_RW_DROPPED, // the oldest request, pushed out of a full queue
    PROM_RW_RESULTS
};
enum prom_publisher { PROM_SCRAPE, PROM_PUSH, PROM_LOG, PROM_REMOTE_WRITE, PROM_PUBLISHERS };

void prometheus_metrics_free(nuv_prometheus *p);
void prometheus_count_scrape(const nuv_prometheus *p, prom_scrape_result r);
// Counts the outcome of a runtime I/O call's result rc: 0 ok, the deadline
// timed out, a stop nothing, anything else `failure`.
void prometheus_count_scrape_io(const nuv_prometheus *p, int rc, prom_scrape_result failure);
// The same mapping for a push; PROM_PUSH_RESULTS (not counted) for a stop.
prom_push_result prometheus_push_io_result(int rc, prom_push_result failure);
// PROM_PUSH_RESULTS counts nothing.
void prometheus_count_push(const nuv_prometheus *p, prom_push_result r);
void prometheus_count_log(const nuv_prometheus *p, prom_log_result r);
void prometheus_count_remote_write(const nuv_prometheus *p, prom_remote_write_result r);
// What a request the store took held.
void prometheus_count_remote_write_sent(const nuv_prometheus *p, uint64_t samples, uint64_t histograms,
                                        uint64_t exemplars);
void prometheus_set_remote_write_queue(const nuv_prometheus *p, size_t requests);
void prometheus_count_sent(const nuv_prometheus *p, prom_publisher who, uint64_t bytes);
void prometheus_count_pass(const nuv_prometheus *p, uint64_t us);
// Writes the whole queue to a connection, counting the bytes sent; 0 or the
// failed write's negative result (logged with `failure` unless it is null).
int prometheus_send_counted(const nuv_prometheus *p, nuv_co_file *conn, bufqueue *q, const char *failure,
                            prom_publisher who);

