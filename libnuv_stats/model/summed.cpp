// Families summed across registries: the declaration. A gathered
// publication adds up such a family's series of one name and label values
// from every registry (exporter/gather.cpp); a publication of one
// registry alone writes it as any other family.
#define NUV_BUG_FILE "summed"

#include "model/thread_registry.h"

void nuv_stats_sum_across_registries(nuv_metric *m)
{
    if (!m)
        return;
    METRIC_ASSERT_IN("nuv_stats_sum_across_registries", !(m->flags & NUV_METRIC_CHILD));
    registry_guard guard(record_lock(m));
    m->flags |= NUV_METRIC_SUMMED;
}
