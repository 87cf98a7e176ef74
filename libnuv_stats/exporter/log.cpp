// The file logger: a timestamped snapshot appended to one file at once and
// then every interval, each followed by the end line, which the next one
// overwrites.
#define NUV_BUG_FILE "prometheus"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "exporter/exporter.h"

namespace {

constexpr char end_line[] = "# EOF\n";
constexpr uint32_t end_len = sizeof end_line - 1;

// The file ends in the end line after its last complete snapshot from the
// moment it is created, with `log_offset` pointing at that line, so that it
// can be imported whenever the logger is between two snapshots: after a
// crash, after a full disk, or while it runs. A snapshot takes the end line's
// place and puts a new one behind itself. Written front to back, a crash in
// the middle would leave a file whose last snapshot looks as complete as any
// other; so everything after the snapshot's first six bytes goes first, behind
// the old end line, then the new end line, and last the first six bytes, in
// one write over the old end line. Until that write the file reads as the
// previous snapshots and their end line with bytes after it, which
// nuv_stats_logfix cuts at the first end line.
int write_logged(nuv_prometheus *p, const void *buf, size_t n, uint64_t at)
{
    ssize_t w = nuv_co_file_write(p->log_file, buf, n, at);
    if (w < 0)
        nuv_log_syserror(0, static_cast<int>(w), "prometheus: log file write failed");
    return w < 0 ? static_cast<int>(w) : 0;
}

int log_metrics(nuv_prometheus *p)
{
    bufqueue q;
    bufqueue_init(&q);
    prometheus_body(p, &q, true);
    // The first bytes of the snapshot, and for a snapshot no longer than
    // that, the new end line behind them: one write either way.
    char head[2 * end_len];
    const uint32_t head_n = static_cast<uint32_t>(bufqueue_copy(&q, head, end_len));
    bufqueue_drain(&q, head_n);
    uint64_t at = p->log_offset + head_n;
    int result = 0;
    if (q.bytes > 0) {
        result = prometheus_write_queue(&q, "prometheus: log file write failed", [p, &at](const char *chunk,
                                                                                         uint32_t n) {
            ssize_t w = nuv_co_file_write(p->log_file, chunk, n, at);
            if (w >= 0)
                at += n;
            return w;
        });
        if (result == 0)
            result = write_logged(p, end_line, end_len, at);
        if (result == 0)
            result = write_logged(p, head, head_n, p->log_offset);
    } else if (head_n > 0) {
        memcpy(head + head_n, end_line, end_len);
        result = write_logged(p, head, head_n + end_len, p->log_offset);
    }
    bufqueue_clear(&q);
    prometheus_count_log(p, result == 0 ? PROM_LOG_OK : PROM_LOG_FAILED);
    if (result == 0) {
        // The file grew by the snapshot: its new end line replaced the old.
        prometheus_count_sent(p, PROM_LOG, at - p->log_offset);
        p->log_offset = at;
        return 0;
    }
    // A failed write may have left bytes behind the old end line: cut them
    // off, so that the file ends where its last complete snapshot did.
    if (ftruncate(p->log_file->fd, static_cast<off_t>(p->log_offset + end_len)) != 0)
        nuv_log_syserror(0, -errno, "prometheus: failed to cut the log file after its last snapshot");
    return result;
}

int logging_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-logging");
    // The end line is in place after every snapshot: stop has nothing to add.
    // A failed snapshot is logged already and cut back to the one before.
    // The first end line counts among the bytes sent, and as a write only
    // when it fails (it then takes the place of the first snapshot's count).
    int e = write_logged(p, end_line, end_len, p->log_offset);
    if (e < 0)
        prometheus_count_log(p, PROM_LOG_FAILED);
    else
        prometheus_count_sent(p, PROM_LOG, end_len);
    if (e == 0) {
        while (!nuv_co_current()->ctx->cancelled && log_metrics(p) == 0) {
            int64_t ms = p->interval_ms;
            nuv_co_io_wait_cancelable(&ms);
        }
    }
    nuv_co_file_close(p->log_file);
    p->log_file = nullptr;
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

const char *nuv_prometheus_log_path(const nuv_prometheus *p) { return p ? p->log_path : nullptr; }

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
        return -nuv_errno_to_err(-e);
    }
    __nuv_free(p->log_path); // the previous logger's
    p->log_path = name;
    NUV_ASSERT(p->ctx == nullptr);
    p->log_offset = 0;
    p->interval_ms = interval_ms;
    prometheus_start_publisher(p, logging_loop, p);
    return 0;
}
