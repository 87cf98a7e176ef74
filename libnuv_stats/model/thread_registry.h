// Registries owned by plain threads (thread_registry.cpp) and the value
// accesses every reader and writer of a record goes through.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "model/cursor.h"
#include "model/model.h"

// ---------------------------------------------------------------------------
// Values. A record's value and counters are written by one thread and may be
// read by another (a thread registry's publisher): every access, by the
// inline paths of the public header and the exported functions alike, is a
// relaxed atomic load or store (of 8 bytes; a native histogram's 32-bit
// slots and their high words, native_hist.cpp, of 4), which on x86-64 and
// aarch64 is a plain move. No read-modify-write: one writer per record.
inline double value_load(const double *p)
{
    double v;
    __atomic_load(p, &v, __ATOMIC_RELAXED);
    return v;
}
inline void value_store(double *p, double v) { __atomic_store(p, &v, __ATOMIC_RELAXED); }
inline uint64_t count_load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void count_store(uint64_t *p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline void count_bump(uint64_t *p) { count_store(p, count_load(p) + 1); }

// ---------------------------------------------------------------------------
// Thread registries. The registry is the `reg` of a block the library owns,
// whose `link` is the only entry of the registry's reserved list: that tells
// a thread registry from a loop's. Its structure (metric and collector
// lists, names, families' chains and indexes, children's holds, stamps and
// flags) changes under `mu` only, taken by the owner whenever it resolves
// label values or changes structure, and by a publisher for one
// checkpoint's worth of its walk at a time. Values are written without it.
struct registry_thread {
    dlist_link link; // in reg.reserved
    nuv_stats_registry reg;
    std::mutex mu;
    std::atomic<int32_t> refs{1}; // the registry and every exporter entry of it
    std::atomic<int32_t> added{0}; // exporters it is added to
    registry_cursor *cursors = nullptr; // the publishers' walks open on it (under mu)
    struct thread_watch *owner;         // the thread that made it
    dlist_link all;                     // in the list of every thread registry
};

inline registry_thread *registry_thread_of(const nuv_stats_registry *r)
{
    if (!r || dlist_is_empty(&r->reserved))
        return nullptr;
    return reinterpret_cast<registry_thread *>(r->reserved.next);
}
// The thread registry of a record (a metric, a family or a child) that has
// NUV_METRIC_THREAD; null once its registry is gone.
registry_thread *record_thread(nuv_metric *m);

void registry_thread_put(registry_thread *t);

// Holds a thread registry's lock for a scope, unless the calling thread
// holds it already (a collector run by the publisher calls back into the
// registry); nothing for a null registry (a loop's).
class registry_guard {
  public:
    explicit registry_guard(registry_thread *t);
    ~registry_guard();
    registry_guard(const registry_guard &) = delete;
    registry_guard &operator=(const registry_guard &) = delete;

  private:
    registry_thread *t_;
    registry_thread *outer_;
};
// The lock that guards the structure of a record (a metric, a family or a
// child): its thread registry's, null for a loop's record (or once its
// thread registry is gone). Every change of structure takes it through here.
inline registry_thread *record_lock(nuv_metric *m)
{
    return m->flags & NUV_METRIC_THREAD ? record_thread(m) : nullptr;
}
// The guard of a family's resolution by label values (null for the rest).
inline registry_thread *resolution_lock(nuv_metric *m)
{
    return m->flags & NUV_METRIC_LABELED ? record_lock(m) : nullptr;
}
// The thread registry whose lock the calling thread holds, or null.
registry_thread *registry_thread_held();
// Takes and releases a lock the calling thread does not hold, telling
// registry_guard that it holds it (a publisher's walk).
void registry_thread_lock(registry_thread *t);
void registry_thread_unlock(registry_thread *t);

// The cursor list a walk of r opens its cursor in: the thread registry's for
// one, else the calling thread's.
registry_cursor **registry_cursor_list(nuv_stats_registry *r);
// Ends and closes the walks of the list that carry tag (registry_cursor.cpp).
void registry_cursors_end_tagged(registry_cursor **list, const void *tag);

// The longest a publisher held a thread registry's lock in one piece of its
// walk, in nanoseconds, since the last reset (for the benchmark and tests).
extern std::atomic<uint64_t> registry_thread_hold_max_ns;
void registry_thread_note_hold(uint64_t ns);

