// The standard process metrics against what the kernel and the C library
// say about this process, read by other routes around each pass.
#include "builtin/builtin.h"
#include "model/model.h"
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

double wall_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Taken while the test program loads, shortly after the process started.
const double loaded_at = wall_seconds();

class ProcessMetricsTest : public NuvTest {
protected:
    void SetUp() override
    {
        nuv_init();
        NuvTest::SetUp();
        nuv_stats_registry_init(&reg);
    }

    void TearDown() override
    {
        nuv_terminate();
        nuv_stats_registry_fini(&reg);
        NuvTest::TearDown();
    }

    process_metrics *enable()
    {
        nuv_stats_enable_process_metrics(&reg);
        process_metrics *pm = process_metrics_of(&reg);
        EXPECT_NE(pm, nullptr);
        return pm;
    }

    nuv_stats_registry reg;
};

using ProcessMetricsDeathTest = ProcessMetricsTest;

std::string serialize(nuv_stats_registry *r)
{
    bufqueue q;
    bufqueue_init(&q);
    nuv_stats_serialize_all(r, &q);
    std::string s = bufqueue_string(&q);
    bufqueue_clear(&q);
    return s;
}

double value(nuv_metric *m) { return nuv_stats_getv(m, nullptr); }

// The text with the value of every sample line replaced by V.
std::string without_values(const std::string &text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        if (line[0] != '#' && line.find(' ') != std::string::npos)
            line = line.substr(0, line.find(' ')) + " V";
        out += line + "\n";
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> metric_names(nuv_stats_registry *r)
{
    std::vector<std::string> v;
    for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next)
        v.emplace_back(link_owner<nuv_metric>(l)->name);
    return v;
}

// A field of /proc/self/status in its unit (kB for the memory lines), read
// without allocating so the read does not move the figures it brackets.
struct status_figures {
    double rss_kb = -1, vm_kb = -1, threads = -1;
};

double status_field(const char *text, const char *key)
{
    const char *p = std::strstr(text, key);
    return p ? std::strtod(p + std::strlen(key), nullptr) : -1;
}

status_figures read_status()
{
    static char buf[8192];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    status_figures s;
    if (n <= 0)
        return s;
    buf[n] = '\0';
    s.rss_kb = status_field(buf, "\nVmRSS:");
    s.vm_kb = status_field(buf, "\nVmSize:");
    s.threads = status_field(buf, "\nThreads:");
    return s;
}

// Open descriptors as listed by readdir, without the one readdir reads through.
int listed_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;
}

double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

TEST_F(ProcessMetricsTest, WritesTheEightStandardMetrics)
{
    enable();
    // Values differ from run to run; everything else is compared exactly.
    std::string text = without_values(serialize(&reg));
    EXPECT_EQ(text, "# HELP process_cpu_seconds Total user and system CPU time spent in seconds.\n"
                    "# TYPE process_cpu_seconds counter\n"
                    "process_cpu_seconds_total V\n"
                    "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
                    "# TYPE process_resident_memory_bytes gauge\n"
                    "process_resident_memory_bytes V\n"
                    "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
                    "# TYPE process_virtual_memory_bytes gauge\n"
                    "process_virtual_memory_bytes V\n"
                    "# HELP process_virtual_memory_max_bytes Maximum amount of virtual memory available in bytes.\n"
                    "# TYPE process_virtual_memory_max_bytes gauge\n"
                    "process_virtual_memory_max_bytes V\n"
                    "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
                    "# TYPE process_start_time_seconds gauge\n"
                    "process_start_time_seconds V\n"
                    "# HELP process_open_fds Number of open file descriptors.\n"
                    "# TYPE process_open_fds gauge\n"
                    "process_open_fds V\n"
                    "# HELP process_max_fds Maximum number of open file descriptors.\n"
                    "# TYPE process_max_fds gauge\n"
                    "process_max_fds V\n"
                    "# HELP process_threads Number of OS threads in the process.\n"
                    "# TYPE process_threads gauge\n"
                    "process_threads V\n"
                    "# EOF\n");
}

TEST_F(ProcessMetricsTest, MemoryAndThreadsAgreeWithProcSelfStatus)
{
    process_metrics *pm = enable();
    // Pool threads of the runtime plus two of the test's own, blocked in a
    // read until the pipe closes.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<std::thread> extra;
    for (int i = 0; i < 2; i++)
        extra.emplace_back([&] {
            char c;
            while (read(gate[0], &c, 1) > 0) {
            }
        });
    process_metrics_collect(pm); // the first pass faults in what a pass touches
    // A pass between two reads of status. Other threads (the sanitizer's
    // runtime, for one) may map and unmap memory meanwhile; a bracket in
    // which nothing changed must agree exactly, and one comes within a few.
    bool stable = false;
    for (int attempt = 0; attempt < 50 && !stable; attempt++) {
        status_figures before = read_status();
        process_metrics_collect(pm);
        status_figures after = read_status();
        ASSERT_GT(before.rss_kb, 0);
        if (before.rss_kb != after.rss_kb || before.vm_kb != after.vm_kb || before.threads != after.threads)
            continue;
        stable = true;
        EXPECT_EQ(value(pm->rss) / 1024, before.rss_kb);
        EXPECT_EQ(value(pm->vm) / 1024, before.vm_kb);
        EXPECT_EQ(value(pm->threads), before.threads);
    }
    EXPECT_TRUE(stable) << "status changed around every one of 50 passes";
    double with_extra = value(pm->threads);
    close(gate[1]);
    for (auto &t : extra)
        t.join();
    close(gate[0]);
    // A joined thread leaves the count a moment after join returns: the
    // kernel wakes the joiner before it takes the thread off the group.
    for (int i = 0; i < 200; i++) {
        process_metrics_collect(pm);
        if (value(pm->threads) == with_extra - 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(value(pm->threads), with_extra - 2);
    EXPECT_EQ(value(pm->threads), read_status().threads);
}

TEST_F(ProcessMetricsTest, OpenFdsAgreeWithProcSelfFd)
{
    process_metrics *pm = enable();
    process_metrics_collect(pm);
    EXPECT_EQ(value(pm->open_fds), listed_fds());
    int pipes[8][2];
    for (auto &p : pipes)
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    process_metrics_collect(pm);
    EXPECT_EQ(value(pm->open_fds), listed_fds());
    double with_pipes = value(pm->open_fds);
    // The walk that kernels before 6.2 need counts the same.
    EXPECT_EQ(count_fds_by_walk(), with_pipes);
    EXPECT_EQ(count_open_fds(), with_pipes);
    for (auto &p : pipes)
        close(p[0]), close(p[1]);
    process_metrics_collect(pm);
    EXPECT_EQ(value(pm->open_fds), with_pipes - 16);
    EXPECT_EQ(count_fds_by_walk(), with_pipes - 16);
}

TEST_F(ProcessMetricsTest, CpuSecondsFollowTheProcessCpuClock)
{
    process_metrics *pm = enable();
    double t0 = cpu_seconds();
    volatile uint64_t spin = 0;
    while (cpu_seconds() - t0 < 0.1)
        spin = spin + 1;
    double before = cpu_seconds();
    process_metrics_collect(pm);
    double after = cpu_seconds();
    // user and system time are each cut to whole clock ticks.
    double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_GE(value(pm->cpu), before - 2 * tick - 0.005);
    EXPECT_LE(value(pm->cpu), after);
}

TEST_F(ProcessMetricsTest, LimitsFollowSetrlimit)
{
    process_metrics *pm = enable();
    rlimit nofile0, as0;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile0), 0);
    ASSERT_EQ(getrlimit(RLIMIT_AS, &as0), 0);
    struct row {
        rlim_t nofile, as;
        double want_nofile, want_as;
    };
    // An infinite limit reads as the kernel's RLIM_INFINITY, 2^64 - 1.
    const rlim_t big_as = rlim_t{1} << 62;
    const row rows[] = {
        {nofile0.rlim_max < 1000 ? nofile0.rlim_max : 1000, RLIM_INFINITY,
         static_cast<double>(nofile0.rlim_max < 1000 ? nofile0.rlim_max : 1000), 18446744073709551615.0},
        {nofile0.rlim_max < 777 ? nofile0.rlim_max : 777, big_as,
         static_cast<double>(nofile0.rlim_max < 777 ? nofile0.rlim_max : 777), 4611686018427387904.0},
    };
    for (const row &r : rows) {
        rlimit nofile{r.nofile, nofile0.rlim_max};
        rlimit as{r.as, as0.rlim_max};
        if (as0.rlim_max != RLIM_INFINITY && as0.rlim_max < r.as)
            continue; // not allowed to raise it here
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile), 0);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &as), 0);
        process_metrics_collect(pm);
        EXPECT_EQ(value(pm->max_fds), r.want_nofile);
        EXPECT_EQ(value(pm->vm_max), r.want_as);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile0), 0);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &as0), 0);
}

TEST_F(ProcessMetricsTest, StartTimeIsJustBeforeTheProgramLoaded)
{
    process_metrics *pm = enable();
    process_metrics_collect(pm);
    double start = value(pm->start_time);
    // The start is counted in whole ticks and the program loads after it:
    // a few seconds cover a slow load under valgrind.
    EXPECT_LE(start, loaded_at + 0.001);
    EXPECT_GE(start, loaded_at - 10);
    process_metrics_collect(pm);
    EXPECT_NEAR(value(pm->start_time), start, 0.001) << "the start does not move between passes";
}

TEST_F(ProcessMetricsTest, APassAllocatesNothing)
{
    process_metrics *pm = enable();
    process_metrics_collect(pm);
    uint64_t bytes0 = 0, chunks0 = 0, bytes1 = 0, chunks1 = 0;
    nuv_malloc_stats(&bytes0, &chunks0);
    struct mallinfo2 heap0 = mallinfo2();
    for (int i = 0; i < 20; i++)
        process_metrics_collect(pm);
    struct mallinfo2 heap1 = mallinfo2();
    nuv_malloc_stats(&bytes1, &chunks1);
    EXPECT_EQ(bytes1, bytes0);
    EXPECT_EQ(chunks1, chunks0);
    EXPECT_EQ(heap1.uordblks, heap0.uordblks) << "the C library's heap";
    EXPECT_EQ(heap1.hblkhd, heap0.hblkhd);
}

TEST_F(ProcessMetricsTest, ParsesStatWhateverTheCommandName)
{
    // Fields 3 to 24 after the name: utime 1234, stime 66, threads 7,
    // starttime 9000 (then vsize and rss, not read).
    const std::string tail =
        " S 1 2 3 4 5 6 7 8 9 10 1234 66 11 12 13 14 7 0 9000 123456789 321 18446744073709551615 1\n";
    const char *const names[] = {"(demo)", "(a b)", "(x) S 1 2)", "((()))", "()"};
    for (const char *name : names) {
        std::string text = std::string("4242 ") + name + tail;
        proc_stat_figures f{};
        ASSERT_EQ(parse_proc_stat(text.data(), text.size(), &f), 0) << text;
        EXPECT_EQ(f.utime_ticks, 1234u);
        EXPECT_EQ(f.stime_ticks, 66u);
        EXPECT_EQ(f.threads, 7u);
        EXPECT_EQ(f.start_ticks, 9000u);
    }
    const char *const bad[] = {
        "4242 demo S 1 2 3\n",                                               // no ')'
        "4242 (demo) S 1 2 3 4 5 6 7 8 9 10 1234 66 11 12 13 14 7 0\n",      // too few fields
        "4242 (demo) S 1 2 3 4 5 6 7 8 9 10 1234 66 11 12 13 14 -7 0 9000 123456789 321 0\n", // negative
        "4242 (demo) S 1 2 3 4 5 6 7 8 9 10 12x4 66 11 12 13 14 7 0 9000 123456789 321 0\n", // not a number
        "",
    };
    for (const char *t : bad) {
        proc_stat_figures f{};
        EXPECT_EQ(parse_proc_stat(t, std::strlen(t), &f), -1) << t;
    }
}

TEST_F(ProcessMetricsTest, ParsesStatm)
{
    struct row {
        const char *text;
        int rc;
        uint64_t vm, rss;
    };
    const row rows[] = {
        {"2771 1015 763 69 0 278 0\n", 0, 2771, 1015},
        {"18446744073709551615 1\n", 0, 18446744073709551615u, 1},
        {"2771\n", -1, 0, 0},
        {"2771 10x15 763\n", -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (const row &r : rows) {
        uint64_t vm = 0, rss = 0;
        EXPECT_EQ(parse_proc_statm(r.text, std::strlen(r.text), &vm, &rss), r.rc) << r.text;
        if (r.rc == 0) {
            EXPECT_EQ(vm, r.vm);
            EXPECT_EQ(rss, r.rss);
        }
    }
}

TEST_F(ProcessMetricsTest, OneSetPerRegistryAndTerminationFreesThem)
{
    nuv_stats_registry other;
    nuv_stats_registry_init(&other);
    enable();
    nuv_stats_enable_process_metrics(&other);
    EXPECT_NE(process_metrics_of(&other), process_metrics_of(&reg));
    EXPECT_EQ(metric_names(&other),
              (std::vector<std::string>{"process_cpu_seconds", "process_resident_memory_bytes",
                                        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                                        "process_start_time_seconds", "process_open_fds", "process_max_fds",
                                        "process_threads"}));
    // A registry that goes away first leaves its set to the termination job.
    nuv_stats_registry_fini(&other);
    nuv_terminate();
    EXPECT_TRUE(dlist_is_empty(&reg.metrics));
    EXPECT_TRUE(dlist_is_empty(&reg.collectors));
    EXPECT_EQ(serialize(&reg), "# EOF\n");
    // TearDown checks that every block of both sets was given back.
}

TEST_F(ProcessMetricsDeathTest, SecondEnableOnOneRegistry)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            nuv_stats_enable_process_metrics(&reg);
            nuv_stats_enable_process_metrics(&reg);
        },
        "BUG: process_metrics: nuv_stats_enable_process_metrics: line [0-9]+: assertion "
        "'process_metrics_of\\(r\\) == nullptr' failed");
}
