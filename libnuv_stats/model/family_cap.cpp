// A cap on the children of a family: label values fed from outside (a path,
// a user id) would otherwise grow a family without bound. Beyond the cap a
// resolution gets the family's overflow child, which counts what the
// refused label values would have counted, so sums over the family stay
// exact. The cap is looked at only where a child would be created, so the
// resolution of an existing child costs what it did without one; and since
// stale children are collected by age, a family that fell back under its
// cap gives new label values children of their own again.
//
// The overflow child is a child like the others for everything but lookup:
// it sits in the chains (so passes write, collect and cursor-step it as any
// child, and freeing the family frees it), it is counted in child_count, it
// can be held. It is not in the index, so no label values find it, and it
// is not counted against the cap.
#define NUV_BUG_FILE "family_cap"

#include <cstring>

#include "model/cursor.h"
#include "model/family_cap.h"
#include "model/labels.h"
#include "model/native_hist.h"
#include "model/thread_registry.h"

namespace {

char overflow_name[] = "overflow";
char overflow_value[] = "true";

bool has_overflow_name(const char *const *names, int32_t n)
{
    for (int32_t i = 0; i < n && names[i]; i++)
        if (std::strcmp(names[i], overflow_name) == 0)
            return true;
    return false;
}

bool constant_overflow_label(const nuv_stats_registry *r)
{
    return r && r->labels && has_overflow_name(r->labels->names, r->labels->count);
}

nuv_metric_family *family_of(nuv_metric *m)
{
    return (m->flags & NUV_METRIC_LABELED) ? as_family(m) : nullptr;
}

// Ends the process, naming fn, when a family about to be capped (by its own
// setting or the registry's it follows) cannot carry the overflow pair.
void check_cappable(const nuv_metric_family *f, const nuv_stats_registry *r, const char *fn)
{
    if (has_overflow_name(f->label_names, f->label_count))
        nuv_fatal("%s: family '%s' has a label named 'overflow', which its overflow series would repeat; it "
                  "takes no cap",
                  fn, metric_name(&f->m));
    if (constant_overflow_label(r))
        nuv_fatal("%s: the registry of family '%s' has a constant label named 'overflow', which an overflow "
                  "series would repeat; it takes no cap",
                  fn, metric_name(&f->m));
}

nuv_metric_l *create_overflow_child(nuv_metric_family *f)
{
    const size_t ncounts = family_child_words(f);
    // Its one label value is a pointer behind its counters, to the shared text.
    auto *c = static_cast<nuv_metric_l *>(
        __nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_metric_l) + sizeof(uint64_t) * ncounts + sizeof(char *)));
    c->family = f;
    hchain_init_node(&c->link);
    c->flags = metric_type(&f->m) | NUV_METRIC_CHILD | NUV_METRIC_RELEASED | (f->m.flags & (NUV_METRIC_NATIVE | NUV_METRIC_THREAD));
    if (c->flags & NUV_METRIC_NATIVE)
        native_child_init(f, c);
    // Read only through child_label_set, which knows it holds one value.
    c->values_at = static_cast<uint32_t>(offsetof(nuv_metric_l, counts) + sizeof(uint64_t) * ncounts);
    *reinterpret_cast<char **>(reinterpret_cast<char *>(c) + c->values_at) = overflow_value;
    c->born = registry_cursors_epoch(f); // left to the next pass by an open one, as every new child
    // At the end of the last chain: other children are pushed in at the
    // front of theirs, so it stays the family's last line.
    hchain_link **at = &f->children[NUV_FAMILY_BUCKETS - 1];
    while (*at)
        at = &(*at)->next;
    hchain_push_front(&c->link, at);
    f->child_count++;
    f->cap.overflow = c;
    return c;
}

} // namespace

char *family_overflow_names[1] = {overflow_name};
char *family_overflow_values[1] = {overflow_value};

void nuv_stats_set_max_children(nuv_stats_registry *r, int32_t max_children)
{
    NUV_ASSERT(r != nullptr);
    registry_guard guard(registry_thread_of(r));
    if (max_children < 0)
        nuv_fatal("nuv_stats_set_max_children: cap %d is negative (0 sets none)", max_children);
    if (max_children > 0)
        for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next) {
            nuv_metric_family *f = family_of(link_owner<nuv_metric>(l));
            if (f && f->cap.max_children == 0)
                check_cappable(f, r, "nuv_stats_set_max_children");
        }
    r->max_children = max_children;
}

void nuv_stats_family_set_max_children(nuv_metric *family, int32_t max_children)
{
    if (!family)
        return;
    registry_guard guard(record_lock(family));
    nuv_metric_family *f = family_of(family);
    if (!f)
        nuv_fatal("nuv_stats_family_set_max_children: '%s' is no labeled family", metric_name(family));
    if (max_children < NUV_STATS_MAX_CHILDREN_REGISTRY)
        nuv_fatal("nuv_stats_family_set_max_children: cap %d of family '%s' is negative", max_children,
                  metric_name(family));
    const nuv_stats_registry *r = metric_name_of(family)->registry;
    const int32_t setting = max_children == NUV_STATS_MAX_CHILDREN_REGISTRY ? 0
                            : max_children == 0                            ? FAMILY_CAP_NO_CAP
                                                                           : max_children;
    const int32_t effective = setting ? (setting > 0 ? setting : 0) : (r ? r->max_children : 0);
    if (effective > 0)
        check_cappable(f, r, "nuv_stats_family_set_max_children");
    f->cap.max_children = setting;
}

nuv_metric_l *family_overflow_child(nuv_metric_family *f)
{
    nuv_metric_l *c = f->cap.overflow;
    if (!c) {
        c = create_overflow_child(f);
        if (!f->cap.logged) {
            f->cap.logged = true;
            nuv_log(0, "nuv_stats: family %s reached its cap of %d children; label values beyond it are counted "
                       "in its series {overflow=\"true\"}",
                    metric_name(&f->m), family_cap_of(f));
        }
    }
    f->cap.overflowed++;
    return c;
}


void family_cap_check_new(const nuv_stats_registry *r, const char *fn, const char *const *label_names)
{
    if (r->max_children > 0 && label_names && has_overflow_name(label_names, INT32_MAX))
        nuv_fatal("%s: label name 'overflow' in a registry with a cap on its families' children (an overflow "
                  "series would repeat it)",
                  fn);
}

void family_cap_check_constant_labels(const nuv_stats_registry *r, const char *const *names)
{
    if (!names || !has_overflow_name(names, INT32_MAX))
        return;
    if (r->max_children > 0)
        nuv_fatal("nuv_stats_registry_set_labels: constant label 'overflow' in a registry with a cap on its "
                  "families' children (an overflow series would repeat it)");
    for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next) {
        const nuv_metric_family *f = family_of(link_owner<nuv_metric>(l));
        if (f && f->cap.max_children > 0)
            nuv_fatal("nuv_stats_registry_set_labels: constant label 'overflow' while family '%s' has a cap "
                      "(its overflow series would repeat it)",
                      metric_name(&f->m));
    }
}

uint64_t registry_overflowed(const nuv_stats_registry *r)
{
    uint64_t n = 0;
    for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next)
        if (const nuv_metric_family *f = family_of(link_owner<nuv_metric>(l)))
            n += f->cap.overflowed;
    return n;
}
