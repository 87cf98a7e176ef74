// Where a reader stands in a registry across a suspension, and the hooks
// the model's unlinking calls to keep that place valid (registry_cursor.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "model/model.h"

// ---------------------------------------------------------------------------
// Cursors of the passes that suspend (registry_cursor.cpp, where the rule
// that keeps them valid is written down). metric.cpp calls the hooks before
// it unlinks anything.
//
// The cursor is a model record although only the walk (exposition/) opens
// one: keeping it valid is the unlinking's duty, so the unlinking code must
// know the record it moves. A notification that the walk registers with
// would leave the model as coupled (the walk's rule would still bind every
// unlinking path) and put an indirect call on each unlinking while a pass is
// open; here the dependency runs one way, the walk on the model.
//
// A pass is bounded by the registry as it stood when its cursor opened:
// `end` is the last metric then (metrics are appended, so every later one
// lies behind it), and a child created while a cursor is open carries an
// epoch no earlier than that cursor's (nuv_metric_l::born), so the walk
// leaves it to the next pass. However fast the host creates, a pass ends in
// work proportional to the registry it began with.
//
// Epochs are 32 bits (a child is no larger for them) and compared as a
// signed difference; a child created while no pass was open on its
// registry's list carries 0 and is older than any pass. A pass that admits a
// child while it is the only pass open on that list settles it to 0 (no open
// pass began before it), so a stamp lives about one pass, far from the 2^31
// epochs that would make it read as new. The list is the thread's for a
// loop's registry and the registry's own for a thread registry (its owner
// creates while a publisher on another thread has a pass open).
struct registry_cursor {
    registry_cursor *next_open;
    nuv_stats_registry *registry;
    dlist_link *at;     // the metric being written; once unlinked, the link the walk goes on after
    dlist_link *end;    // the last metric the pass writes (the list head: none left)
    bool at_gone;       // the metric being written was unlinked: write no more of it
    hchain_link *child; // the next child of the family being written; null: the next chain
    uint32_t epoch;     // children born at or after it are left out; 0: none is (a pass that never suspends)
    bool ended = false; // the walk stops here without reading the registry again
    const void *tag = nullptr; // who walks a thread registry (its exporter entry)
};

// Advanced by every cursor that opens, on any thread. A registry is used by
// one thread at a time and a hand-over orders its uses, so one process-wide
// count keeps the epochs of a registry's children and cursors in order even
// when the registry changes threads between passes.
extern std::atomic<uint64_t> registry_cursor_epochs;
extern thread_local registry_cursor *registry_cursors_open;
// The open cursors that may point into the registry of a record (a
// metric, a family or a child): its thread registry's (under its lock), or
// the calling thread's.
registry_cursor *registry_cursors_of(nuv_metric *m);
inline registry_cursor *registry_cursors_of_family(nuv_metric_family *f)
{
    return f->m.flags & NUV_METRIC_THREAD ? registry_cursors_of(&f->m) : registry_cursors_open;
}
// The birth epoch of a child of f created now: 0 while no pass is open on
// its registry's list (older than any later pass), else the latest epoch
// (never 0). A thread registry's cursor opens under its lock, under which
// its owner creates: the epoch read here is no earlier than the cursor's.
inline uint32_t registry_cursors_epoch(nuv_metric_family *f)
{
    if (!registry_cursors_of_family(f))
        return 0;
    const uint32_t e = static_cast<uint32_t>(registry_cursor_epochs.load(std::memory_order_relaxed));
    return e ? e : 1;
}
// A cursor at the registry's start, bounded by what it holds now; a pass
// that never suspends needs it only as its state (open: false), one that may
// suspend opens it, so that unlinking moves it on.
void registry_cursor_start(registry_cursor *c, nuv_stats_registry *r, bool open);
// Whether the walk writes this child.
inline bool registry_cursor_admits(const registry_cursor *c, const nuv_metric_l *child)
{
    return child->born == 0 || c->epoch == 0 || static_cast<int32_t>(child->born - c->epoch) < 0;
}
// Called for every child the walk admits: settles its stamp to 0 when no
// other pass is open on its list.
bool registry_cursor_alone(const registry_cursor *c);
inline void registry_cursor_settle(const registry_cursor *c, nuv_metric_l *child)
{
    if (__builtin_expect(child->born != 0, 0) && registry_cursor_alone(c))
        child->born = 0;
}
void registry_cursor_close(registry_cursor *c);
void registry_cursors_child_unlinked_(nuv_metric_l *child);
void registry_cursors_metric_unlinked_(nuv_metric *m);
void registry_cursors_registry_fini_(nuv_stats_registry *r);
// The hooks cost one thread-local test while no pass is open.
inline void registry_cursors_child_unlinked(nuv_metric_l *child)
{
    if (registry_cursors_open || (child->flags & NUV_METRIC_THREAD))
        registry_cursors_child_unlinked_(child);
}
inline void registry_cursors_metric_unlinked(nuv_metric *m)
{
    if (registry_cursors_open || (m->flags & NUV_METRIC_THREAD))
        registry_cursors_metric_unlinked_(m);
}
inline void registry_cursors_registry_fini(nuv_stats_registry *r)
{
    if (registry_cursors_open)
        registry_cursors_registry_fini_(r);
}
