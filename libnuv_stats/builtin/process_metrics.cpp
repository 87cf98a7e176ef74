// The standard process metrics every Prometheus dashboard expects
// (process_cpu_seconds_total, process_resident_memory_bytes, ...), refreshed
// by a collector at every serialization of the registry.
//
// A pass reads the kernel's per-process files into stack buffers and sets
// plain metrics: no allocation, and no wait on anything but memory (procfs
// texts are generated on read). One set per registry, each with its own
// record, torn down by a termination job like the other built-in sets.
#define NUV_BUG_FILE "process_metrics"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "builtin/builtin.h"
#include "model/model.h"

namespace {

// An infinite resource limit is published as 2^64 - 1, the kernel's own
// RLIM_INFINITY, as the other clients do: a gauge cannot say -1.
double limit_value(rlim_t v) { return static_cast<double>(static_cast<uint64_t>(v)); }

int read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    return static_cast<int>(n);
}

double realtime_minus_boottime()
{
    timespec real, boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return static_cast<double>(real.tv_sec - boot.tv_sec) + static_cast<double>(real.tv_nsec - boot.tv_nsec) * 1e-9;
}

void process_metrics_fini(void *arg)
{
    auto *pm = static_cast<process_metrics *>(arg);
    nuv_stats_remove_collector(pm->collector);
    // Reverse creation order.
    nuv_metric *owned[] = {pm->threads, pm->max_fds, pm->open_fds, pm->start_time,
                           pm->vm_max,  pm->vm,      pm->rss,      pm->cpu};
    for (nuv_metric *m : owned)
        nuv_stats_free_metric(m);
    // The runtime reads nothing of the job after its function returns.
    __nuv_free(pm);
}

} // namespace

// The fields of /proc/self/stat after the command name, which is put in
// parentheses but may itself hold spaces and parentheses: the fields start
// after the last ')'. Field 3 (the state) is index 0 here; the parse stops
// after starttime (field 22). Memory comes from statm, below.
int parse_proc_stat(const char *text, size_t len, proc_stat_figures *out)
{
    const char *p = static_cast<const char *>(memrchr(text, ')', len));
    if (!p)
        return -1;
    const char *end = text + len;
    p++;
    constexpr int UTIME = 11, STIME = 12, THREADS = 17, STARTTIME = 19;
    for (int field = 0; field <= STARTTIME; field++) {
        while (p < end && *p == ' ')
            p++;
        const char *tok = p;
        while (p < end && *p != ' ' && *p != '\n')
            p++;
        if (tok == p)
            return -1;
        uint64_t *dst = nullptr;
        switch (field) {
        case UTIME: dst = &out->utime_ticks; break;
        case STIME: dst = &out->stime_ticks; break;
        case THREADS: dst = &out->threads; break;
        case STARTTIME: dst = &out->start_ticks; break;
        default: continue;
        }
        // A '-' fails the parse rather than wrapping.
        auto r = std::from_chars(tok, p, *dst);
        if (r.ec != std::errc() || r.ptr != p)
            return -1;
    }
    return 0;
}

// The first two fields of /proc/self/statm: total and resident pages.
int parse_proc_statm(const char *text, size_t len, uint64_t *vm_pages, uint64_t *rss_pages)
{
    const char *p = text, *end = text + len;
    uint64_t *dst[] = {vm_pages, rss_pages};
    for (uint64_t *d : dst) {
        while (p < end && *p == ' ')
            p++;
        auto r = std::from_chars(p, end, *d);
        if (r.ec != std::errc() || r.ptr == p || (r.ptr < end && *r.ptr != ' ' && *r.ptr != '\n'))
            return -1;
        p = r.ptr;
    }
    return 0;
}

// Open descriptors by walking the directory, without our own: for kernels
// before 6.2, whose /proc/self/fd reports no size. getdents64 into a stack
// buffer, as opendir would allocate.
int64_t count_fds_by_walk()
{
    int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    alignas(8) char buf[4096];
    int64_t n = 0;
    for (;;) {
        long got = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (got < 0) {
            n = -1;
            break;
        }
        if (got == 0)
            break;
        for (long off = 0; off < got;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            unsigned short reclen;
            std::memcpy(&reclen, buf + off + 16, sizeof reclen);
            const char *name = buf + off + 19;
            if (name[0] != '.')
                n++;
            off += reclen;
        }
    }
    close(fd);
    return n < 0 ? -1 : n - 1;
}

// Linux 6.2 and later give the number of open descriptors as the size of
// /proc/self/fd: one stat instead of a walk that grows with the count. An
// older kernel says 0, which a live process (holding at least the
// descriptors it inherited, or the one the walk opens) never has.
int64_t count_open_fds()
{
    struct stat st;
    if (stat("/proc/self/fd", &st) == 0 && st.st_size > 0)
        return st.st_size;
    return count_fds_by_walk();
}

void process_metrics_collect(void *arg)
{
    auto *pm = static_cast<process_metrics *>(arg);
    // Enough for the 52 fields and a command name of 64 bytes.
    char buf[2048];
    proc_stat_figures f{};
    int n = read_file("/proc/self/stat", buf, sizeof buf);
    if (n > 0 && parse_proc_stat(buf, static_cast<size_t>(n), &f) == 0) {
        nuv_stats_setv(pm->cpu, nullptr,
                       static_cast<double>(f.utime_ticks + f.stime_ticks) / pm->ticks_per_second);
        // The start is counted in ticks from boot; boot in wall-clock time is
        // now minus the time since boot, which (unlike /proc/stat's btime)
        // keeps the fraction of a second.
        nuv_stats_setv(pm->start_time, nullptr,
                       realtime_minus_boottime() + static_cast<double>(f.start_ticks) / pm->ticks_per_second);
        nuv_stats_setv(pm->threads, nullptr, static_cast<double>(f.threads));
    } else if (!pm->warned) {
        pm->warned = 1;
        nuv_log(0, "process metrics: cannot read /proc/self/stat; the figures it gives stay as they are");
    }
    // Memory from statm, not from stat: since 6.16 the kernel sums its
    // per-CPU page counters for statm and status, while stat still reads
    // their folded value, which trails by up to 32 pages per CPU.
    uint64_t vm_pages = 0, rss_pages = 0;
    n = read_file("/proc/self/statm", buf, sizeof buf);
    if (n > 0 && parse_proc_statm(buf, static_cast<size_t>(n), &vm_pages, &rss_pages) == 0) {
        nuv_stats_setv(pm->rss, nullptr, static_cast<double>(rss_pages) * pm->page_size);
        nuv_stats_setv(pm->vm, nullptr, static_cast<double>(vm_pages) * pm->page_size);
    }
    int64_t fds = count_open_fds();
    if (fds >= 0)
        nuv_stats_setv(pm->open_fds, nullptr, static_cast<double>(fds));
    // The limits, as /proc/self/limits shows them, straight from the kernel.
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0)
        nuv_stats_setv(pm->max_fds, nullptr, limit_value(lim.rlim_cur));
    if (getrlimit(RLIMIT_AS, &lim) == 0)
        nuv_stats_setv(pm->vm_max, nullptr, limit_value(lim.rlim_cur));
}

process_metrics *process_metrics_of(nuv_stats_registry *r)
{
    // Walk without change: collectors are only read here.
    for (dlist_link *l = r->collectors.next; l != &r->collectors; l = l->next) {
        auto *c = link_owner<nuv_stats_collector>(l);
        if (c->callback == process_metrics_collect)
            return static_cast<process_metrics *>(c->arg);
    }
    return nullptr;
}

void nuv_stats_enable_process_metrics(nuv_stats_registry *r)
{
    nuv_process *process = nuv_thread_tls()->process;
    NUV_ASSERT(process != nullptr);
    // Once per registry: a second set would write every family twice.
    NUV_ASSERT(process_metrics_of(r) == nullptr);

    auto *pm = static_cast<process_metrics *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(process_metrics)));
    long hz = sysconf(_SC_CLK_TCK);
    long page = sysconf(_SC_PAGESIZE);
    pm->ticks_per_second = hz > 0 ? static_cast<double>(hz) : 100.0;
    pm->page_size = page > 0 ? static_cast<double>(page) : 4096.0;

    pm->cpu = nuv_stats_new_counter_v(r, "process_cpu_seconds", "Total user and system CPU time spent in seconds.",
                                      nullptr);
    pm->rss = nuv_stats_new_gauge_v(r, "process_resident_memory_bytes", "Resident memory size in bytes.", nullptr);
    pm->vm = nuv_stats_new_gauge_v(r, "process_virtual_memory_bytes", "Virtual memory size in bytes.", nullptr);
    pm->vm_max = nuv_stats_new_gauge_v(r, "process_virtual_memory_max_bytes",
                                       "Maximum amount of virtual memory available in bytes.", nullptr);
    pm->start_time = nuv_stats_new_gauge_v(r, "process_start_time_seconds",
                                           "Start time of the process since unix epoch in seconds.", nullptr);
    pm->open_fds = nuv_stats_new_gauge_v(r, "process_open_fds", "Number of open file descriptors.", nullptr);
    pm->max_fds = nuv_stats_new_gauge_v(r, "process_max_fds", "Maximum number of open file descriptors.", nullptr);
    pm->threads = nuv_stats_new_gauge_v(r, "process_threads", "Number of OS threads in the process.", nullptr);
    pm->collector = nuv_stats_add_collector(r, process_metrics_collect, pm);

    nuv_job_init(process, &pm->fini_job, process_metrics_fini, pm);
    nuv_add_termination_job(&pm->fini_job);
}
