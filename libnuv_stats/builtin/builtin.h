// The built-in metric sets: runtime and allocator sets (runtime_sets.cpp)
// and the standard process metrics (process_metrics.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.h"

// ---------------------------------------------------------------------------
// Runtime and allocator sets (runtime_sets.cpp).
inline constexpr int32_t BUILTIN_JOB_LATENCY_BOUNDS = 21;
inline constexpr size_t BUILTIN_VERSION_BUF = 256;

// The figures of one collection, gathered from the calling thread's process
// and event loop.
struct process_stats {
    uint64_t malloc_bytes;
    uint64_t malloc_chunks;
    uint32_t co_running;
    uint32_t co_pool; // pooled by the loop plus pooled by the process
    uint32_t thrpool_io;
    uint32_t thrpool_ssl;
    uint32_t thrpool_cpu;
    double inactive_seconds; // always 0
    uint32_t co_waiting;     // all coroutines minus pooled minus running
};

// Fills st; 0 on success.
int get_process_stats(process_stats *st);
// Tasks queued on or running in the pool's threads; 0 when the sum is negative.
int32_t thrpool_count_tasks(const nuv_thrpool *pool);
void builtin_collect(void *arg);
// now - then, or 0 when the clock went backwards (the difference is not positive).
uint64_t elapsed_us(uint64_t now, uint64_t then);
// Observes a queueing time of queued_us microseconds into the latency histogram.
void job_latency_record(uint64_t queued_us);
// The latency job: arg is the tick's get_abs_time_us().
void job_latency_measure(void *arg);
// The timer callback: stamps and wakes the latency job, re-arms the timer.
void job_latency_tick(void *arg);
// The n versions joined with "/" into buf, cut after 254 characters; returns the length.
int builtin_join_versions(char (&buf)[BUILTIN_VERSION_BUF], const char *const *versions, int n);
void detailed_malloc_collect(void *arg);
// The latency timer, for checks of its arming state.
const nuv_timer *builtin_timer_ref();

// ---------------------------------------------------------------------------
// Standard process metrics (process_metrics.cpp).

// One registry's set: the collector's argument and the termination job's.
struct process_metrics {
    nuv_stats_collector *collector;
    nuv_metric *cpu;        // process_cpu_seconds (counter)
    nuv_metric *rss;        // process_resident_memory_bytes
    nuv_metric *vm;         // process_virtual_memory_bytes
    nuv_metric *vm_max;     // process_virtual_memory_max_bytes
    nuv_metric *start_time; // process_start_time_seconds
    nuv_metric *open_fds;   // process_open_fds
    nuv_metric *max_fds;    // process_max_fds
    nuv_metric *threads;    // process_threads
    double ticks_per_second;
    double page_size;
    int32_t warned; // the unreadable stat file was logged once
    nuv_job fini_job;
};

// The figures of /proc/self/stat that the set publishes.
struct proc_stat_figures {
    uint64_t utime_ticks;
    uint64_t stime_ticks;
    uint64_t threads;
    uint64_t start_ticks; // since boot
};

// Parses the text of /proc/self/stat; 0 on success, -1 (out partly filled) when malformed.
int parse_proc_stat(const char *text, size_t len, proc_stat_figures *out);
// The first two fields of /proc/self/statm (total and resident pages); 0, or -1 when malformed.
int parse_proc_statm(const char *text, size_t len, uint64_t *vm_pages, uint64_t *rss_pages);
// Open descriptors, from the size of /proc/self/fd or else by a walk; -1 on failure.
int64_t count_open_fds();
// The walk alone, not counting the descriptor it reads the directory through.
int64_t count_fds_by_walk();
void process_metrics_collect(void *arg);
// The registry's set, or null.
process_metrics *process_metrics_of(nuv_stats_registry *r);

