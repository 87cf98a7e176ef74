// Registries owned by plain threads: any thread records at the cost of one.
//
// The owner updates a plain metric or a held child as on a loop, with
// relaxed stores and nothing else; an exporter's publisher reads the values
// with relaxed loads from its own loop, never calling into the owner. What
// the two share beyond values, the registry's structure, changes under the
// registry's lock: the owner takes it to create, free, hold, release or
// resolve by label values (the lock is then uncontended but for a running
// piece of a publication), the publisher for one checkpoint's worth of its
// walk at a time, and between pieces the owner's unlinking moves the
// publisher's cursor as it moves a loop's (registry_cursor.cpp). So the
// owner waits for the publisher one piece at most, and stale released
// children are collected by the publisher's walk under the lock: a child the
// owner holds is never released, and one it resolves by label values is
// stamped and used under the lock, so no child the owner may touch is freed.
//
// Lifetime. The block is reference-counted by the registry and by every
// exporter entry of it, so a publisher that still holds an entry never
// reads freed memory; a thread that ends with its registry still added is
// misuse, reported by the thread's exit hook before anything can go wrong
// (the exporter would otherwise publish a registry nobody removes).
#define NUV_BUG_FILE "thread_registry"

#include <chrono>
#include <cstring>
#include <new>

#include "model/thread_registry.h"

std::atomic<uint64_t> registry_thread_hold_max_ns{0};

namespace {

thread_local registry_thread *held_here = nullptr;

// Every thread registry, for the exit hooks.
std::mutex all_mu;
dlist_link all_registries = {&all_registries, &all_registries};

} // namespace

// Made once per thread that makes a thread registry; its destruction is the
// thread's end.
struct thread_watch {
    ~thread_watch()
    {
        std::lock_guard<std::mutex> lock(all_mu);
        for (dlist_link *l = all_registries.next; l != &all_registries; l = l->next) {
            auto *t = reinterpret_cast<registry_thread *>(reinterpret_cast<char *>(l) -
                                                          offsetof(registry_thread, all));
            if (t->owner == this && t->added.load() > 0) {
                static const nuv_bug_site site = {NUV_BUG_FILE, "nuv_stats_thread_registry_new", __LINE__,
                                                  nullptr};
                nuv_bug_at_msg(&site,
                               "a thread ended with its registry still added to an exporter: remove it with "
                               "nuv_prometheus_remove_registry and free it before the thread ends");
            }
            if (t->owner == this)
                t->owner = nullptr;
        }
    }
};

namespace {
thread_local thread_watch watch_here;
} // namespace

registry_thread *record_thread(nuv_metric *m)
{
    nuv_metric *head = m->flags & NUV_METRIC_CHILD ? &as_child(m)->family->m : m;
    return registry_thread_of(metric_name_of(head)->registry);
}

registry_guard::registry_guard(registry_thread *t) : t_(t == held_here ? nullptr : t), outer_(held_here)
{
    if (t_) {
        t_->mu.lock();
        held_here = t_;
    }
}

registry_guard::~registry_guard()
{
    if (t_) {
        held_here = outer_;
        t_->mu.unlock();
    }
}

registry_thread *registry_thread_held() { return held_here; }

void registry_thread_lock(registry_thread *t)
{
    NUV_ASSERT(held_here == nullptr);
    t->mu.lock();
    held_here = t;
}

void registry_thread_unlock(registry_thread *t)
{
    NUV_ASSERT(held_here == t);
    held_here = nullptr;
    t->mu.unlock();
}

registry_cursor **registry_cursor_list(nuv_stats_registry *r)
{
    if (registry_thread *t = registry_thread_of(r))
        return &t->cursors;
    return &registry_cursors_open;
}

void registry_thread_put(registry_thread *t)
{
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    t->~registry_thread();
    __nuv_free(t);
}

nuv_stats_registry *nuv_stats_thread_registry_new(void)
{
    auto *t = new (__nuv_zmalloc(0, NUV_SITE, 1, sizeof(registry_thread))) registry_thread();
    nuv_stats_registry_init(&t->reg);
    dlist_append(&t->link, &t->reg.reserved);
    t->owner = &watch_here;
    std::lock_guard<std::mutex> lock(all_mu);
    dlist_append(&t->all, &all_registries);
    return &t->reg;
}

void nuv_stats_thread_registry_free(nuv_stats_registry *r)
{
    if (!r)
        return;
    registry_thread *t = registry_thread_of(r);
    NUV_ASSERT(t != nullptr && "a registry of nuv_stats_thread_registry_new");
    if (t->added.load() > 0) {
        static const nuv_bug_site site = {NUV_BUG_FILE, "nuv_stats_thread_registry_free", __LINE__, nullptr};
        nuv_bug_at_msg(&site, "the registry is still added to an exporter: remove it first");
    }
    {
        std::lock_guard<std::mutex> lock(all_mu);
        dlist_remove(&t->all);
    }
    {
        registry_guard g(t);
        NUV_ASSERT(t->cursors == nullptr);
        dlist_remove_init(&t->link);
        nuv_stats_registry_fini(&t->reg);
    }
    registry_thread_put(t);
}

// A publisher's piece of work under the lock ends here: the time it was
// held is the bound the owner may wait.
void registry_thread_note_hold(uint64_t ns)
{
    uint64_t seen = registry_thread_hold_max_ns.load(std::memory_order_relaxed);
    while (ns > seen && !registry_thread_hold_max_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}
