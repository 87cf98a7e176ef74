// The file logger: a timestamped snapshot appended to one file at once and
// then every interval; the end line when it stops.
#define NUV_BUG_FILE "prometheus"

#include <fcntl.h>
#include <unistd.h>

#include "nuv_stats_internal.h"

namespace {

// Serializes the whole snapshot into memory first, then writes it chunk by chunk at log_offset. A
// nonzero result makes logging_loop stop for good.
int log_metrics(nuv_prometheus *p)
{
    bufqueue q;
    bufqueue_init(&q);
    prometheus_body(p, &q, true);
    // The sent figure is the distance log_offset moved, so a snapshot that fails partway still
    // counts the chunks written before.
    uint64_t offset0 = p->log_offset;
    int result = prometheus_write_queue(&q, "prometheus: log file write failed", [p](const char *chunk, uint32_t n) {
        ssize_t w = nuv_co_file_write(p->log_file, chunk, n, p->log_offset);
        if (w >= 0)
            p->log_offset += n;
        return w;
    });
    bufqueue_clear(&q);
    prometheus_count_sent(p, PROM_LOG, p->log_offset - offset0);
    prometheus_count_log(p, result == 0 ? PROM_LOG_OK : PROM_LOG_FAILED);
    return result;
}

int logging_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-logging");
    for (;;) {
        // Checked before each snapshot, so a cancel during the wait below adds the end line and no
        // further snapshot.
        if (nuv_co_current()->ctx->cancelled) {
            ssize_t w = nuv_co_file_write(p->log_file, "# EOF\n", 6, p->log_offset);
            if (w < 0)
                nuv_log_syserror(0, static_cast<int>(w), "prometheus: log file write failed");
            else
                p->log_offset += 6;
            prometheus_count_sent(p, PROM_LOG, w < 0 ? 0 : 6);
            prometheus_count_log(p, w < 0 ? PROM_LOG_FAILED : PROM_LOG_OK);
            break;
        }
        // A failed snapshot is logged already; the file keeps no end line.
        if (log_metrics(p) != 0)
            break;
        int64_t ms = p->interval_ms;
        nuv_co_io_wait_cancelable(&ms);
    }
    // Dropping the waitgroup count comes last: p is not touched after it, since a waiter may then
    // go on to tear p down.
    nuv_co_file_close(p->log_file);
    p->log_file = nullptr;
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

// A null p is a successful no-op. The interval is checked before the file is opened, so a bad one
// neither creates nor truncates anything.
int32_t nuv_prometheus_start_logging(nuv_prometheus *p, const char *base, int32_t interval_ms)
{
    if (!p)
        return 0;
    prometheus_check_start(p, true, __func__);
    if (interval_ms < 1)
        return NUV_PROMETHEUS_EINVAL;
    char *name = nuv_log_format_filename_ts(base, ".openmetrics", static_cast<int>(getpid()));
    int e = nuv_co_file_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600, &p->log_file);
    if (e < 0) {
        nuv_log_syserror(0, e, "prometheus: failed to create '%s'", name);
        __nuv_free(name);
        p->log_file = nullptr;
        // e is a negative errno: it is negated for the mapping, and the mapped code is negated
        // again for the caller.
        return -nuv_errno_to_err(-e);
    }
    __nuv_free(name);
    NUV_ASSERT(p->ctx == nullptr);
    p->log_offset = 0;
    p->interval_ms = interval_ms;
    prometheus_start_publisher(p, logging_loop, p);
    return 0;
}
