// The exporter's own metrics, opt-in: scrapes, pushes and log writes by
// result, bytes sent by publisher, and the duration of the last pass. The
// publishers report each outcome with one call where they decide it; with
// the metrics off, a call is one test of a null pointer. Every child is held
// from the start, so each result is written (as 0) before it first happens
// and no count is ever swept.
#define NUV_BUG_FILE "prometheus"

#include <cerrno>
#include <iterator>

#include "exporter/exporter.h"
#include "model/family_cap.h"

namespace {

// Label values, indexed by the enums of the internal header.
constexpr const char *scrape_results[] = {"ok", "invalid_request", "too_large", "timed_out", "write_failed",
                                             "over_limit"};
constexpr const char *push_results[] = {"ok", "connect_failed", "write_failed", "bad_response", "timed_out"};
constexpr const char *log_results[] = {"ok", "failed"};
constexpr const char *remote_write_results[] = {"ok", "failed", "retried", "dropped"};
constexpr const char *remote_write_kinds[] = {"samples", "histograms", "exemplars"};
constexpr const char *publishers[] = {"scrape", "push", "log", "remote_write"};
static_assert(std::size(scrape_results) == PROM_SCRAPE_RESULTS);
static_assert(std::size(push_results) == PROM_PUSH_RESULTS);
static_assert(std::size(log_results) == PROM_LOG_RESULTS);
static_assert(std::size(remote_write_results) == PROM_RW_RESULTS);
static_assert(std::size(publishers) == PROM_PUBLISHERS);

template <size_t N> void hold_all(nuv_metric *family, const char *const (&values)[N], nuv_metric *(&out)[N])
{
    for (size_t i = 0; i < N; i++) {
        const char *lvs[] = {values[i], nullptr};
        out[i] = NUV_CHILD_METRIC(nuv_stats_get_with_lvs(family, lvs));
    }
}

inline void count(nuv_metric *child) { nuv_stats_addv(child, nullptr, 1); }

} // namespace

struct prometheus_metrics {
    nuv_metric *scrapes, *pushes, *log_writes, *sent_bytes, *last_pass, *overflowed;
    nuv_metric *rw_requests, *rw_sent, *rw_queue;
    nuv_metric *rw[PROM_RW_RESULTS];
    nuv_metric *rw_kind[std::size(remote_write_kinds)];
    nuv_stats_collector *overflow_collector;
    nuv_metric *scrape[PROM_SCRAPE_RESULTS];
    nuv_metric *push[PROM_PUSH_RESULTS];
    nuv_metric *log[PROM_LOG_RESULTS];
    nuv_metric *sent[PROM_PUBLISHERS];
};

// The counts live in the families, where resolution makes them; summed at
// every pass. Set without the monotonic check: a family freed takes its
// count with it, which a reader sees as a counter reset.
static void prometheus_collect_overflowed(void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    const double n = static_cast<double>(registry_overflowed(&p->registry) + prometheus_gather_overflowed(p->gather));
    nuv_stats_setv_ex(p->metrics->overflowed, nullptr, n, 0);
}

void nuv_prometheus_enable_metrics(nuv_prometheus *p)
{
    if (!p)
        return;
    NUV_ASSERT(p->metrics == nullptr);
    auto *m = static_cast<prometheus_metrics *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(prometheus_metrics)));
    nuv_stats_registry *r = &p->registry;
    static const char *const result_label[] = {"result", nullptr};
    static const char *const publisher_label[] = {"publisher", nullptr};
    m->scrapes = nuv_stats_new_counter_v(r, "nuv_prometheus_scrapes", "Scrape connections by result.", result_label);
    m->pushes = nuv_stats_new_counter_v(r, "nuv_prometheus_pushes", "Pushes to the gateway by result.", result_label);
    m->log_writes = nuv_stats_new_counter_v(r, "nuv_prometheus_log_writes",
                                            "Writes to the log file by result.", result_label);
    m->sent_bytes = nuv_stats_new_counter_v(r, "nuv_prometheus_sent_bytes", "Bytes sent by the publishers.",
                                            publisher_label);
    m->last_pass = nuv_stats_new_gauge_v(r, "nuv_prometheus_last_pass_seconds",
                                         "Duration of the last pass over the registry in seconds.", nullptr);
    m->overflowed = nuv_stats_new_counter_v(r, "nuv_prometheus_overflowed_children",
                                            "Resolutions by label values sent to a family's overflow series.",
                                            nullptr);
    static const char *const kind_label[] = {"kind", nullptr};
    m->rw_requests = nuv_stats_new_counter_v(r, "nuv_prometheus_remote_write_requests",
                                             "Remote-write requests by result.", result_label);
    m->rw_sent = nuv_stats_new_counter_v(r, "nuv_prometheus_remote_write_sent",
                                         "Samples, native histograms and exemplars the store took.", kind_label);
    m->rw_queue = nuv_stats_new_gauge_v(r, "nuv_prometheus_remote_write_queue_length",
                                        "Remote-write requests waiting to be sent.", nullptr);
    m->overflow_collector = nuv_stats_add_collector(r, prometheus_collect_overflowed, p);
    hold_all(m->rw_requests, remote_write_results, m->rw);
    hold_all(m->rw_sent, remote_write_kinds, m->rw_kind);
    hold_all(m->scrapes, scrape_results, m->scrape);
    hold_all(m->pushes, push_results, m->push);
    hold_all(m->log_writes, log_results, m->log);
    hold_all(m->sent_bytes, publishers, m->sent);
    p->metrics = m;
}

void prometheus_metrics_free(nuv_prometheus *p)
{
    prometheus_metrics *m = p->metrics;
    if (!m)
        return;
    // A family frees its held children with it.
    nuv_stats_remove_collector(m->overflow_collector);
    nuv_metric *owned[] = {m->rw_queue,  m->rw_sent,    m->rw_requests, m->overflowed, m->last_pass,
                           m->sent_bytes, m->log_writes, m->pushes,      m->scrapes};
    for (nuv_metric *f : owned)
        nuv_stats_free_metric(f);
    __nuv_free(m);
    p->metrics = nullptr;
}

void prometheus_count_scrape(const nuv_prometheus *p, prom_scrape_result r)
{
    if (p->metrics)
        count(p->metrics->scrape[r]);
}

// A stop ends the calls with ECANCELED, the connection's deadline with
// ETIMEDOUT.
void prometheus_count_scrape_io(const nuv_prometheus *p, int rc, prom_scrape_result failure)
{
    if (rc != -ECANCELED)
        prometheus_count_scrape(p, rc == 0 ? PROM_SCRAPE_OK : rc == -ETIMEDOUT ? PROM_SCRAPE_TIMED_OUT : failure);
}

prom_push_result prometheus_push_io_result(int rc, prom_push_result failure)
{
    if (rc == -ECANCELED)
        return PROM_PUSH_RESULTS;
    return rc == 0 ? PROM_PUSH_OK : rc == -ETIMEDOUT ? PROM_PUSH_TIMED_OUT : failure;
}

void prometheus_count_push(const nuv_prometheus *p, prom_push_result r)
{
    if (p->metrics && r != PROM_PUSH_RESULTS)
        count(p->metrics->push[r]);
}

void prometheus_count_log(const nuv_prometheus *p, prom_log_result r)
{
    if (p->metrics)
        count(p->metrics->log[r]);
}

void prometheus_count_remote_write(const nuv_prometheus *p, prom_remote_write_result r)
{
    if (p->metrics)
        count(p->metrics->rw[r]);
}

void prometheus_count_remote_write_sent(const nuv_prometheus *p, uint64_t samples, uint64_t histograms,
                                        uint64_t exemplars)
{
    if (!p->metrics)
        return;
    const uint64_t n[] = {samples, histograms, exemplars};
    static_assert(std::size(n) == std::size(remote_write_kinds));
    for (size_t i = 0; i < std::size(n); i++)
        nuv_stats_addv(p->metrics->rw_kind[i], nullptr, static_cast<double>(n[i]));
}

void prometheus_set_remote_write_queue(const nuv_prometheus *p, size_t requests)
{
    if (p->metrics)
        nuv_stats_setv(p->metrics->rw_queue, nullptr, static_cast<double>(requests));
}

void prometheus_count_sent(const nuv_prometheus *p, prom_publisher who, uint64_t bytes)
{
    if (p->metrics)
        nuv_stats_addv(p->metrics->sent[who], nullptr, static_cast<double>(bytes));
}

void prometheus_count_pass(const nuv_prometheus *p, uint64_t us)
{
    if (p->metrics)
        nuv_stats_setv(p->metrics->last_pass, nullptr, static_cast<double>(us) * 1e-06);
}

int prometheus_send_counted(const nuv_prometheus *p, nuv_co_file *conn, bufqueue *q, const char *failure,
                            prom_publisher who)
{
    uint64_t before = q->bytes;
    int rc = prometheus_write_queue(q, failure, [conn](const char *chunk, uint32_t n) {
        return nuv_co_file_write_ex(conn, chunk, n, 0);
    });
    // What left the queue was sent. A failed write leaves its whole chunk
    // in the queue, so the part of it that went out first is not counted.
    prometheus_count_sent(p, who, before - q->bytes);
    return rc;
}
