// The process-metrics section of nuv_stats_compare: what one pass of the
// standard process collector costs, beside a pass that gathers the same
// figures the usual way, with stdio and readdir (fopen and fscanf of
// /proc/self/stat and statm, a readdir walk of /proc/self/fd, a parse of
// /proc/self/limits), which allocates for every file it opens. The set is
// reached as a host reaches it, through a serialization of a registry that
// holds only the set, so a pass includes writing its 8 lines.
// prometheus-cpp has no process collector to compare with.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "compare_process.h"
#include <string>

#include <nuv_stats.h>

namespace {

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct stdio_figures {
    double cpu, rss, vm, vm_max, start, open_fds, max_fds, threads;
};

// The reference pass. Its figures land in a volatile sink so none of the
// work is optimised away.
volatile double stdio_sink;

void stdio_pass(double hz, double page)
{
    stdio_figures f{};
    if (FILE *s = std::fopen("/proc/self/stat", "r")) {
        char comm[256];
        unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
        long long threads = 0, rss = 0;
        if (std::fscanf(s,
                        "%*d (%255[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %lld "
                        "%*d %llu %llu %lld",
                        comm, &utime, &stime, &threads, &start, &vsize, &rss) == 7) {
            f.cpu = static_cast<double>(utime + stime) / hz;
            f.threads = static_cast<double>(threads);
            f.start = static_cast<double>(start) / hz;
        }
        std::fclose(s);
    }
    if (FILE *s = std::fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, resident = 0;
        if (std::fscanf(s, "%llu %llu", &size, &resident) == 2)
            f.vm = static_cast<double>(size) * page, f.rss = static_cast<double>(resident) * page;
        std::fclose(s);
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        int n = 0;
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        f.open_fds = n - 1;
    }
    if (FILE *s = std::fopen("/proc/self/limits", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, s)) {
            unsigned long long v = 0;
            if (!std::strncmp(line, "Max open files", 14) && std::sscanf(line + 26, "%llu", &v) == 1)
                f.max_fds = static_cast<double>(v);
            else if (!std::strncmp(line, "Max address space", 17))
                f.vm_max = std::sscanf(line + 26, "%llu", &v) == 1 ? static_cast<double>(v) : 1.8446744073709552e19;
        }
        std::fclose(s);
    }
    stdio_sink = f.cpu + f.rss + f.vm + f.vm_max + f.start + f.open_fds + f.max_fds + f.threads;
}

// One pass of the set as a host reaches it: serializing a registry that holds
// only the set runs its collector, and writes its 8 lines (a few hundred
// bytes) besides.
void nuv_pass(nuv_stats_registry *reg, bufqueue *q)
{
    nuv_stats_serialize_all(reg, q);
    bufqueue_clear(q);
}

// The process_open_fds figure of a pass, read from its text.
double open_fds_of(nuv_stats_registry *reg, bufqueue *q)
{
    nuv_stats_serialize_all(reg, q);
    std::string text(q->bytes, '\0');
    text.resize(bufqueue_copy(q, text.data(), text.size()));
    bufqueue_clear(q);
    size_t at = text.find("\nprocess_open_fds ");
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + 18, nullptr);
}

// Microseconds per pass of fn, run for slice_ns.
template <typename Fn> double us_per_pass(uint64_t slice_ns, Fn fn)
{
    uint64_t passes = 0, t0 = now_ns(), t;
    do {
        fn();
        passes++;
        t = now_ns();
    } while (t - t0 < slice_ns);
    return static_cast<double>(t - t0) / 1e3 / static_cast<double>(passes);
}

} // namespace

int process_section(int reps, bool quick)
{
    uint64_t slice_ns = quick ? 20000000 : 300000000;
    nuv_init(); // the set's termination job belongs to the process
    nuv_stats_registry reg;
    nuv_stats_registry_init(&reg);
    nuv_stats_enable_process_metrics(&reg);
    bufqueue q;
    bufqueue_init(&q);
    double hz = static_cast<double>(sysconf(_SC_CLK_TCK)), page = static_cast<double>(sysconf(_SC_PAGESIZE));

    // The figures of the process as it is, and again with a server's worth of
    // open descriptors, where a walk of /proc/self/fd grows with their number.
    const int extra_fds[] = {0, quick ? 100 : 1000};
    std::printf("# process: one collector pass and its text (8 metrics) beside the same figures read with stdio and readdir; "
                "%d repetitions of >= %llu ms\n",
                reps, static_cast<unsigned long long>(slice_ns / 1000000));
    int rc = 0;
    for (int extra : extra_fds) {
        std::vector<int> fds;
        for (int i = 0; i < extra; i++) {
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
        uint64_t bytes0 = 0, chunks0 = 0, bytes1 = 0, chunks1 = 0;
        nuv_pass(&reg, &q);
        nuv_malloc_stats(&bytes0, &chunks0);
        std::vector<double> nuv, ref;
        for (int r = 0; r < reps; r++) {
            // Alternate which runs first.
            if (r % 2) {
                ref.push_back(us_per_pass(slice_ns, [&] { stdio_pass(hz, page); }));
                nuv.push_back(us_per_pass(slice_ns, [&] { nuv_pass(&reg, &q); }));
            } else {
                nuv.push_back(us_per_pass(slice_ns, [&] { nuv_pass(&reg, &q); }));
                ref.push_back(us_per_pass(slice_ns, [&] { stdio_pass(hz, page); }));
            }
        }
        nuv_malloc_stats(&bytes1, &chunks1);
        double n = median(nuv), s = median(ref);
        double fds_seen = open_fds_of(&reg, &q);
        std::printf("process: nuv %.2f us/pass  stdio+readdir %.2f us/pass  vs-stdio %.1fx  (%.0f open fds; "
                    "nuv [%.2f-%.2f] stdio [%.2f-%.2f])%s\n",
                    n, s, s / n, fds_seen, *std::min_element(nuv.begin(), nuv.end()),
                    *std::max_element(nuv.begin(), nuv.end()), *std::min_element(ref.begin(), ref.end()),
                    *std::max_element(ref.begin(), ref.end()),
                    bytes1 != bytes0 || chunks1 != chunks0 ? "  ALLOCATED" : "");
        if (bytes1 != bytes0 || chunks1 != chunks0 || fds_seen < extra)
            rc = 1;
        for (int fd : fds)
            close(fd);
    }
    std::fflush(stdout);
    // The set stays until the tool's nuv_terminate; the registry goes now.
    nuv_stats_registry_fini(&reg);
    return rc;
}
