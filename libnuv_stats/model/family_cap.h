// The cap on a family's children and its overflow child (family_cap.cpp).
#pragma once

#include "model/model.h"

// nuv_family_cap::max_children: 0 follows the registry (a zeroed family
// does), NO_CAP is no cap, anything above 0 is the family's own.
inline constexpr int32_t FAMILY_CAP_NO_CAP = -1;

// The cap that holds for the family now, from itself or its registry (the
// registry of its name block, null once that registry was finished); 0 for
// none.
inline int32_t family_cap_of(const nuv_metric_family *f)
{
    int32_t own = f->cap.max_children;
    if (own)
        return own > 0 ? own : 0;
    const nuv_stats_registry *r = metric_name_of(&f->m)->registry;
    return r ? r->max_children : 0;
}

// Whether a resolution that finds no child must not create one. Called only
// when a child would be created: finding one never looks at the cap.
inline bool family_at_cap(const nuv_metric_family *f)
{
    const int32_t cap = family_cap_of(f);
    return cap > 0 && f->index.count >= static_cast<uint32_t>(cap);
}

// The overflow child, created on first need (linked last in the family's
// order, counted in child_count, never in the index), for one resolution
// refused by the cap: counted, and the family's first one logged.
nuv_metric_l *family_overflow_child(nuv_metric_family *f);

// The one label pair of the overflow child's lines, overflow="true": the
// child's label values (child_label_values) hold the value. The writers take
// a child's labels through child_label_set (exposition/walk.h), a merged
// publication's overflow series these.
extern char *family_overflow_names[1];
extern char *family_overflow_values[1];

// Misuse checks of the label named "overflow", which the overflow child's
// line would repeat. For a new family's label names (fn: its constructor),
// when the registry has a cap; for new constant label names of a registry
// (fn: nuv_stats_registry_set_labels), when any of its families is capped.
void family_cap_check_new(const nuv_stats_registry *r, const char *fn, const char *const *label_names);
void family_cap_check_constant_labels(const nuv_stats_registry *r, const char *const *names);

// Resolutions sent to an overflow child in the registry's families.
uint64_t registry_overflowed(const nuv_stats_registry *r);

