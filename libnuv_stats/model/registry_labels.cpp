// Constant labels of a registry: label pairs the writer puts on every sample
// line of the registry's metrics, before each metric's own labels (a host
// running one registry per event loop tells their series apart this way).
//
// The pairs are copied here; the text writers render them once, escaped, into
// `text` (constant_labels_text) and copy that with one %s per line. A
// registry without them costs the writer one pointer test per line.
#define NUV_BUG_FILE "metric"

#include <cstring>

#include "model/family_cap.h"
#include "model/labels.h"
#include "model/thread_registry.h"

namespace {

int32_t vector_length(const char *const *v)
{
    int32_t n = 0;
    while (v && v[n])
        n++;
    return n;
}

// A label name not beginning with "__" (reserved for the server).
bool constant_label_name_valid(const char *s)
{
    return s && label_name_valid(s) && !(s[0] == '_' && s[1] == '_');
}

void free_labels(nuv_stats_labels *l)
{
    if (!l)
        return;
    for (int32_t i = 0; i < l->count; i++) {
        __nuv_free(l->names[i]);
        __nuv_free(l->values[i]);
    }
    __nuv_free(l->names);
    __nuv_free(l->values);
    __nuv_free(l->text);
    __nuv_free(l);
}

bool family_has_label(const nuv_metric *m, const char *name)
{
    if (!(m->flags & NUV_METRIC_LABELED))
        return false;
    auto *f = as_family(const_cast<nuv_metric *>(m));
    for (int32_t i = 0; i < f->label_count; i++)
        if (std::strcmp(f->label_names[i], name) == 0)
            return true;
    return false;
}

} // namespace

void nuv_stats_registry_set_labels(nuv_stats_registry *r, const char *const *names, const char *const *values)
{
    NUV_ASSERT(r != nullptr);
    registry_guard guard(registry_thread_of(r));
    const int32_t n = vector_length(names);
    if (n != vector_length(values))
        nuv_fatal("nuv_stats_registry_set_labels: %d label names but %d values", n, vector_length(values));
    // Every argument is checked before anything changes.
    family_cap_check_constant_labels(r, names);
    for (int32_t i = 0; i < n; i++) {
        if (!constant_label_name_valid(names[i]))
            nuv_fatal("nuv_stats_registry_set_labels: invalid label name '%s'", names[i]);
        // A constant "le" would repeat the bucket label of every histogram line.
        if (std::strcmp(names[i], "le") == 0)
            nuv_fatal("nuv_stats_registry_set_labels: label name 'le' is reserved for histogram buckets");
        for (int32_t j = 0; j < i; j++)
            if (std::strcmp(names[i], names[j]) == 0)
                nuv_fatal("nuv_stats_registry_set_labels: label name '%s' given twice", names[i]);
        for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next) {
            nuv_metric *m = link_owner<nuv_metric>(l);
            if (family_has_label(m, names[i]))
                nuv_fatal("nuv_stats_registry_set_labels: label name '%s' is a label of family '%s'", names[i],
                          metric_name(m));
        }
    }

    nuv_stats_labels *old = r->labels;
    r->labels = nullptr;
    if (n > 0) {
        auto *l = static_cast<nuv_stats_labels *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_stats_labels)));
        l->count = n;
        l->names = static_cast<char **>(__nuv_zmalloc(0, NUV_SITE, size_t(n), sizeof(char *)));
        l->values = static_cast<char **>(__nuv_zmalloc(0, NUV_SITE, size_t(n), sizeof(char *)));
        for (int32_t i = 0; i < n; i++) {
            l->names[i] = __nuv_strdup(0, NUV_SITE, 1, names[i]);
            l->values[i] = __nuv_strdup(0, NUV_SITE, 1, values[i]);
        }
        r->labels = l;
    }
    free_labels(old);
}

void registry_labels_check_family(const nuv_stats_registry *r, const char *const *label_names)
{
    const nuv_stats_labels *l = r->labels;
    if (!l)
        return;
    for (int32_t i = 0; label_names && label_names[i]; i++)
        for (int32_t j = 0; j < l->count; j++)
            if (std::strcmp(label_names[i], l->names[j]) == 0)
                nuv_fatal("nuv_stats_init_metric_v: label name '%s' is a constant label of the registry",
                          label_names[i]);
}

void registry_labels_free(nuv_stats_registry *r)
{
    free_labels(r->labels);
    r->labels = nullptr;
}
