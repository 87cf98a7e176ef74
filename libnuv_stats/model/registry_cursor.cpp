// Cursors of the passes that suspend: where a publisher's pass stands in a
// registry while the host runs, kept valid by every unlinking.
//
// The rule: across a suspension a pass keeps no pointer into a registry but
// what its cursor holds, and every function that unlinks a metric or a child
// first moves the cursors that point at it:
// - a metric being written that is unlinked marks the cursor `at_gone` (the
//   pass writes no more of it) and moves `at` to the link before it, whose
//   successor is then where the walk goes on; as that link is still linked,
//   unlinking it later moves `at` on again the same way;
// - a child that is unlinked moves `child` to the child after it in its
//   chain (null: the walk goes on with the next chain);
// - a registry that is finished ends the walk of its cursors.
// - the last metric of the pass that is unlinked moves `end` to the link
//   before it, the last one left of those the pass began with.
// So a metric linked from the pass's start to its end is written exactly
// once, and nothing freed is touched. A metric or child created during the
// pass is left to the next pass (see model/cursor.h).
//
// A loop's registry is used by one thread at a time, and a suspended pass
// keeps it on the thread of its loop: the cursors of the passes that are
// open are a list of that thread. A thread registry is unlinked from by its
// owner while a publisher's pass on another thread is suspended: its
// cursors are a list of the registry, under its lock (thread_registry.cpp).
#include "model/cursor.h"
#include "model/thread_registry.h"

std::atomic<uint64_t> registry_cursor_epochs{0};
thread_local registry_cursor *registry_cursors_open = nullptr;

void registry_cursor_start(registry_cursor *c, nuv_stats_registry *r, bool open)
{
    c->registry = r;
    c->at = &r->metrics;
    c->end = r->metrics.prev;
    c->at_gone = false;
    c->child = nullptr;
    c->next_open = nullptr;
    c->ended = false;
    // Nothing can be created during a pass that does not suspend.
    c->epoch = 0;
    if (!open)
        return;
    do
        c->epoch = static_cast<uint32_t>(registry_cursor_epochs.fetch_add(1, std::memory_order_relaxed) + 1);
    while (c->epoch == 0);
    registry_cursor **list = registry_cursor_list(r);
    c->next_open = *list;
    *list = c;
}

void registry_cursor_close(registry_cursor *c)
{
    for (registry_cursor **pp = registry_cursor_list(c->registry); *pp; pp = &(*pp)->next_open)
        if (*pp == c) {
            *pp = c->next_open;
            return;
        }
    // A walk that ended when its thread registry was taken out of the
    // publication was closed by the removal.
    NUV_ASSERT(c->ended && "the cursor is open");
}

registry_cursor *registry_cursors_of(nuv_metric *m)
{
    if (registry_thread *t = record_lock(m))
        return t->cursors;
    return registry_cursors_open;
}

bool registry_cursor_alone(const registry_cursor *c)
{
    return *registry_cursor_list(c->registry) == c && !c->next_open;
}

void registry_cursors_child_unlinked_(nuv_metric_l *child)
{
    for (registry_cursor *c = registry_cursors_of(reinterpret_cast<nuv_metric *>(child)); c; c = c->next_open)
        if (c->child == &child->link)
            c->child = child->link.next;
}

void registry_cursors_metric_unlinked_(nuv_metric *m)
{
    for (registry_cursor *c = registry_cursors_of(m); c; c = c->next_open) {
        if (c->end == &m->link)
            c->end = m->link.prev;
        if (c->at == &m->link) {
            c->at = m->link.prev;
            c->at_gone = true;
            c->child = nullptr;
        }
    }
}

void registry_cursors_end_tagged(registry_cursor **list, const void *tag)
{
    for (registry_cursor **pp = list; *pp;) {
        registry_cursor *c = *pp;
        if (c->tag != tag) {
            pp = &c->next_open;
            continue;
        }
        *pp = c->next_open;
        c->ended = true;
        c->at_gone = true;
        c->child = nullptr;
    }
}

void registry_cursors_registry_fini_(nuv_stats_registry *r)
{
    for (registry_cursor *c = registry_cursors_open; c; c = c->next_open)
        if (c->registry == r) {
            c->at = c->end = &r->metrics;
            c->at_gone = true;
            c->child = nullptr;
        }
}
