// Where a reader stands in a registry across a suspension, and the hooks
// the model's unlinking calls to keep that place valid (registry_cursor.cpp).
#pragma once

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
struct registry_cursor {
    registry_cursor *next_open;
    nuv_stats_registry *registry;
    dlist_link *at;     // the metric being written; once unlinked, the link the walk goes on after
    bool at_gone;       // the metric being written was unlinked: write no more of it
    hchain_link *child; // the next child of the family being written; null: the next chain
    bool ended = false; // the walk stops here without reading the registry again
    const void *tag = nullptr; // who walks a thread registry (its exporter entry)
};

extern thread_local registry_cursor *registry_cursors_open;
void registry_cursor_open(registry_cursor *c, nuv_stats_registry *r);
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
