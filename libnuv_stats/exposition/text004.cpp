// The Prometheus text format 0.0.4: a second set of renderers over the same
// pass (serialize_registry), for clients that ask for text/plain and for the
// push gateway, whose parser reads every push as 0.0.4.
//
// What differs from OpenMetrics: a counter family is described under its
// sample name ("x_total"), or the 0.0.4 parsers see "x" as a counter without
// samples and "x_total" as an untyped metric; the pass ends without "# EOF";
// timestamps are integral milliseconds (serialize_registry_ts_at); a help
// text keeps its double quotes (serialize_description). Gauges and
// histograms, the escaping of label values and the number texts are the
// same, so those renderers are OpenMetrics' own.
#define NUV_BUG_FILE "prometheus"

#include "exposition/exposition.h"
#include "model/model.h"

namespace {

void serialize_counter_004(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    walk_describe(ctx, d);
    serialize_simple_samples(ctx, d, "_total");
}

void serialize_counter_l_004(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    if (as_family(d->m)->child_count == 0)
        return;
    walk_describe(ctx, d);
    serialize_simple_l_samples(ctx, d, "_total");
}

// A counter is described under its sample name.
void describe_004(bufqueue *q, const family_desc *d)
{
    serialize_description(q, d, d->type == NUV_METRIC_COUNTER ? "_total" : "", TEXT_004);
}

} // namespace

constinit const renderer text004_renderer = {
    {nullptr, serialize_counter_004, serialize_gauge, serialize_hist},
    {nullptr, serialize_counter_l_004, serialize_gauge_l, serialize_hist_l},
    describe_004,
    nullptr,
};
