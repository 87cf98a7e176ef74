// Ready-made metric sets that describe the host process: build versions,
// allocator totals, coroutine and task-pool counts, inactive time and job
// queueing latency; and the allocator's figures per allocation site.
//
// Each set lives in static storage and exists at most once per process. It
// keeps itself current without the host: a collector refreshes the gauges
// at every serialization, a timer and a job measure queueing latency, and a
// termination job tears the set down when the process terminates.
#define NUV_BUG_FILE "builtin"

#include <iterator>

#include "builtin/builtin.h"
#include "model/model.h"

#ifndef NUV_STATS_VERSION_STRING
#error "NUV_STATS_VERSION_STRING must come from the build (the project version)"
#endif

namespace {

// Upper bounds in seconds: two doubling series, 1 us .. 512 us and
// 1 ms .. 512 ms, then one second. Decimal literals, not products, so each
// bound is the double nearest to the number written (0.001, not 0.001024).
constexpr double job_latency_bounds[] = {
    1e-06,    2e-06,    4e-06,    8e-06, 1.6e-05, 3.2e-05, 6.4e-05, 0.000128, 0.000256, 0.000512, 0.001,
    0.002,    0.004,    0.008,    0.016, 0.032,   0.064,   0.128,   0.256,    0.512,    1.0,
};
static_assert(std::size(job_latency_bounds) == BUILTIN_JOB_LATENCY_BOUNDS);

// In runtime timer units (milliseconds).
constexpr uint64_t JOB_LATENCY_PERIOD = 100;
constexpr int MAX_APP_VERSIONS = 16;

// --- the process set -------------------------------------------------------
int32_t builtin_enabled;

nuv_metric *build_info;
nuv_metric *app_build_info; // null when the application registered no version
nuv_metric *malloc_bytes;
nuv_metric *malloc_chunks;
nuv_metric *coroutines;
nuv_metric *thrpool_tasks;
nuv_metric *inactive_seconds;
nuv_metric *job_latency;

// Held children: the collector sets them without resolving label values, so
// a collection allocates nothing and they are never swept as stale.
nuv_metric *co_running_child;
nuv_metric *co_pool_child;
nuv_metric *co_waiting_child;
nuv_metric *thrpool_io_child;
nuv_metric *thrpool_ssl_child;
nuv_metric *thrpool_cpu_child;

nuv_stats_collector *builtin_collector;
// The timer and both jobs are static and reused, so a tick allocates nothing.
nuv_timer builtin_timer;
nuv_job job_latency_job;
nuv_job builtin_fini_job;

// --- the per-site allocator set ---------------------------------------------
int32_t detailed_malloc_enabled;

nuv_metric *site_bytes;
nuv_metric *site_allocs;
nuv_metric *site_frees;
nuv_stats_collector *detailed_malloc_collector;
nuv_job detailed_malloc_fini_job;

nuv_metric *held(nuv_metric *family, const char *value)
{
    const char *lvs[] = {value, nullptr};
    return NUV_CHILD_METRIC(nuv_stats_get_with_lvs(family, lvs));
}

// Figures at or above 2^63 must stay positive: convert from unsigned.
inline double as_double(uint64_t v) { return static_cast<double>(v); }

void builtin_fini(void *)
{
    del_timer_sync(&builtin_timer);
    nuv_stats_remove_collector(builtin_collector);
    builtin_collector = nullptr;
    // Reverse creation order; a family takes its children with it, held or
    // not. The build-information families go too: nothing else holds them,
    // and a host that ran under a leak checker would find them lost.
    nuv_metric **owned[] = {&job_latency, &inactive_seconds, &thrpool_tasks, &coroutines, &malloc_chunks,
                            &malloc_bytes, &app_build_info, &build_info};
    for (nuv_metric **m : owned) {
        nuv_stats_free_metric(*m);
        *m = nullptr;
    }
    co_running_child = co_pool_child = co_waiting_child = nullptr;
    thrpool_io_child = thrpool_ssl_child = thrpool_cpu_child = nullptr;
}

void detailed_malloc_item(nuv_malloc_item *item)
{
    const char *lvs[] = {item->site, nullptr};
    // Other threads update the figures meanwhile: one relaxed load each; the
    // three of an item are not one snapshot.
    nuv_stats_addv(site_bytes, lvs, as_double(__atomic_load_n(&item->bytes, __ATOMIC_RELAXED)));
    nuv_stats_addv(site_allocs, lvs, as_double(__atomic_load_n(&item->allocs, __ATOMIC_RELAXED)));
    nuv_stats_addv(site_frees, lvs, as_double(__atomic_load_n(&item->frees, __ATOMIC_RELAXED)));
}

void detailed_malloc_fini(void *)
{
    nuv_stats_remove_collector(detailed_malloc_collector);
    detailed_malloc_collector = nullptr;
    nuv_metric **owned[] = {&site_frees, &site_allocs, &site_bytes};
    for (nuv_metric **m : owned) {
        nuv_stats_free_metric(*m);
        *m = nullptr;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Process figures.

int32_t thrpool_count_tasks(const nuv_thrpool *pool)
{
    // Unsigned arithmetic wraps like the signed 32-bit sum would, without
    // the undefined overflow.
    uint32_t sum = 0;
    for (int32_t i = 0; i < pool->nthreads; i++)
        sum += static_cast<uint32_t>(__atomic_load_n(&pool->threads[i].tasks, __ATOMIC_RELAXED));
    int32_t s = static_cast<int32_t>(sum);
    return s < 0 ? 0 : s;
}

// The process and loop are those of the serializing thread, not the process
// the set was enabled for; neither is tested for null (the exporter always
// serializes from a coroutine).
int get_process_stats(process_stats *st)
{
    nuv_thread *t = nuv_thread_tls();
    nuv_process *p = t->process;
    nuv_loop *loop = t->loop;
    uint64_t bytes = 0, chunks = 0;
    nuv_malloc_stats(&bytes, &chunks);
    st->malloc_bytes = bytes;
    st->malloc_chunks = chunks;
    // Every loop's thread changes the process's counts (atomically): they
    // are read the same way, each on its own.
    st->co_running = __atomic_load_n(&p->co_running, __ATOMIC_RELAXED);
    st->co_pool = __atomic_load_n(&loop->co_pooled, __ATOMIC_RELAXED) + __atomic_load_n(&p->co_pooled, __ATOMIC_RELAXED);
    st->co_waiting = __atomic_load_n(&p->co_total, __ATOMIC_RELAXED) - st->co_pool - st->co_running;
    st->thrpool_io = static_cast<uint32_t>(thrpool_count_tasks(p->io));
    st->thrpool_ssl = static_cast<uint32_t>(thrpool_count_tasks(p->ssl));
    st->thrpool_cpu = static_cast<uint32_t>(thrpool_count_tasks(p->cpu));
    st->inactive_seconds = 0.0;
    return 0;
}

void builtin_collect(void *)
{
    process_stats st{};
    if (get_process_stats(&st) != 0)
        return;
    nuv_stats_setv(malloc_bytes, nullptr, as_double(st.malloc_bytes));
    nuv_stats_setv(malloc_chunks, nullptr, as_double(st.malloc_chunks));
    nuv_stats_setv(co_running_child, nullptr, st.co_running);
    nuv_stats_setv(co_pool_child, nullptr, st.co_pool);
    nuv_stats_setv(co_waiting_child, nullptr, st.co_waiting);
    nuv_stats_setv(thrpool_io_child, nullptr, st.thrpool_io);
    nuv_stats_setv(thrpool_ssl_child, nullptr, st.thrpool_ssl);
    nuv_stats_setv(thrpool_cpu_child, nullptr, st.thrpool_cpu);
    nuv_stats_setv(inactive_seconds, nullptr, st.inactive_seconds);
}

// ---------------------------------------------------------------------------
// Job queueing latency: each tick stamps the time into the job's argument and
// wakes the job; the job observes how long it sat in the queue.

uint64_t elapsed_us(uint64_t now, uint64_t then)
{
    int64_t d = static_cast<int64_t>(now - then);
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

void job_latency_record(uint64_t queued_us)
{
    // A multiplication by the double nearest to 1e-6, not a division by 1e6:
    // the two differ in the last bit for some values.
    nuv_stats_observev(job_latency, nullptr, static_cast<double>(queued_us) * 1e-06);
}

void job_latency_measure(void *arg)
{
    job_latency_record(elapsed_us(get_abs_time_us(), reinterpret_cast<uintptr_t>(arg)));
}

void job_latency_tick(void *)
{
    uint64_t t = get_abs_time_us();
    nuv_job_init(nuv_thread_tls()->process, &job_latency_job, job_latency_measure,
                 reinterpret_cast<void *>(static_cast<uintptr_t>(t)));
    nuv_job_wakeup(&job_latency_job);
    mod_timer(&builtin_timer, JOB_LATENCY_PERIOD);
}

const nuv_timer *builtin_timer_ref() { return &builtin_timer; }

// ---------------------------------------------------------------------------
// Version join: "A/B/C" cut after its 254th character. Each piece is written
// with a size of 255 - p, so nuv_snprintf never lets p pass 254 and the last
// byte of the buffer is never written.

int builtin_join_versions(char (&buf)[BUILTIN_VERSION_BUF], const char *const *versions, int n)
{
    buf[0] = '\0';
    int p = 0;
    for (int i = 0; i < n; i++) {
        if (static_cast<unsigned>(p) >= BUILTIN_VERSION_BUF - 1)
            break;
        const char *sep = i + 1 < n ? "/" : "";
        p += nuv_snprintf(buf + p, BUILTIN_VERSION_BUF - 1 - static_cast<size_t>(p), "%s%s", versions[i], sep);
    }
    return p;
}

const char *nuv_stats_version(void) { return NUV_STATS_VERSION_STRING; }

// ---------------------------------------------------------------------------
// Enabling.

void nuv_stats_enable_builtin(nuv_stats_registry *registry)
{
    nuv_stats_enable_builtin_ex(registry, nuv_thread_tls()->process);
}

void nuv_stats_enable_builtin_ex(nuv_stats_registry *r, nuv_process *process)
{
    NUV_ASSERT(process != nullptr);
    // Counted, never reset: a second call fails here even after termination.
    int32_t calls_before = builtin_enabled++;
    NUV_ASSERT(calls_before == 0);

    static const char *const version_label[] = {"version", nullptr};
    static const char *const state_label[] = {"state", nullptr};
    static const char *const pool_label[] = {"pool", nullptr};

    build_info = nuv_stats_new_gauge_v(r, "nuv_process_build_info",
                                       "A metric with a constant '1' value labeled by NUV version.", version_label);
    const char *lib_version[] = {nuv_stats_version(), nullptr};
    nuv_stats_setv(build_info, lib_version, 1.0);

    const char *versions[MAX_APP_VERSIONS];
    int n = nuv_log_get_registered_versions(versions, MAX_APP_VERSIONS);
    if (n > 0) {
        app_build_info = nuv_stats_new_gauge_v(
            r, "application_build_info", "A metric with a constant '1' value labeled by application version.",
            version_label);
        char joined[BUILTIN_VERSION_BUF];
        builtin_join_versions(joined, versions, n);
        const char *lvs[] = {joined, nullptr};
        nuv_stats_setv(app_build_info, lvs, 1.0);
    }

    malloc_bytes = nuv_stats_new_gauge_v(r, "nuv_process_malloc_bytes", "Total mallocated bytes.", nullptr);
    malloc_chunks = nuv_stats_new_gauge_v(r, "nuv_process_malloc_chunks", "Total mallocated chunks.", nullptr);

    coroutines = nuv_stats_new_gauge_v(r, "nuv_process_coroutines", "Amount of coroutines.", state_label);
    co_running_child = held(coroutines, "running");
    co_pool_child = held(coroutines, "pool");
    co_waiting_child = held(coroutines, "waiting");

    thrpool_tasks = nuv_stats_new_gauge_v(r, "nuv_process_thrpool_tasks", "Amount of tasks in task pool.", pool_label);
    thrpool_io_child = held(thrpool_tasks, "co_io");
    thrpool_ssl_child = held(thrpool_tasks, "co_ssl");
    thrpool_cpu_child = held(thrpool_tasks, "co_cpu");

    inactive_seconds = nuv_stats_new_counter_v(r, "nuv_process_inactive_seconds",
                                               "Total amount of time NUV process has been inactive.", nullptr);
    // "Historgram" is the published help text; scrapers may already match it.
    job_latency = nuv_stats_new_hist_v(r, "nuv_process_job_latency_seconds", "Historgram of nuv_job queueing latency.",
                                       job_latency_bounds, BUILTIN_JOB_LATENCY_BOUNDS, nullptr);

    init_timer(process, &builtin_timer, job_latency_tick, nullptr);
    mod_timer(&builtin_timer, JOB_LATENCY_PERIOD);

    builtin_collector = nuv_stats_add_collector(r, builtin_collect, nullptr);

    nuv_job_init(process, &builtin_fini_job, builtin_fini, nullptr);
    nuv_add_termination_job(&builtin_fini_job);
}

void detailed_malloc_collect(void *)
{
    // Zero, then add every item: items whose site texts are equal (one text,
    // two tag addresses) add up in one child.
    nuv_stats_reset(site_bytes);
    nuv_stats_reset(site_allocs);
    nuv_stats_reset(site_frees);
    nuv_malloc_for_each_item(detailed_malloc_item);
}

void nuv_stats_enable_detailed_malloc(nuv_stats_registry *registry)
{
    nuv_stats_enable_detailed_malloc_ex(registry, nuv_thread_tls()->process);
}

void nuv_stats_enable_detailed_malloc_ex(nuv_stats_registry *r, nuv_process *process)
{
    NUV_ASSERT(process != nullptr);
    int32_t calls_before = detailed_malloc_enabled++;
    NUV_ASSERT(calls_before == 0);

    static const char *const loc_label[] = {"loc", nullptr};
    site_bytes = nuv_stats_new_gauge_v(r, "nuv_malloc_allocated_bytes", "Current amount of allocated memory for the item.",
                                       loc_label);
    site_allocs = nuv_stats_new_counter_v(r, "nuv_malloc_alloc_count",
                                          "Total amount of times memory has been allocated for the item.", loc_label);
    site_frees = nuv_stats_new_counter_v(r, "nuv_malloc_free_count",
                                         "Total amount of times memory has been freed for the item.", loc_label);
    detailed_malloc_collector = nuv_stats_add_collector(r, detailed_malloc_collect, nullptr);

    nuv_job_init(process, &detailed_malloc_fini_job, detailed_malloc_fini, nullptr);
    nuv_add_termination_job(&detailed_malloc_fini_job);
}
