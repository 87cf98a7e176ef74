// The Prometheus text format 0.0.4: a second set of renderers over the same
// pass (serialize_registry), for clients that ask for text/plain and for the
// push gateway, whose parser reads every push as 0.0.4.
//
// What differs from OpenMetrics: a counter family is described under its
// sample name ("x_total"), or the 0.0.4 parsers see "x" as a counter without
// samples and "x_total" as an untyped metric; the pass ends without "# EOF";
// timestamps are integral milliseconds (serialize_registry_ts_at); a help
// text keeps its double quotes (serialize_description_as). Gauges and
// histograms, the escaping of label values and the number texts are the
// same, so those renderers are OpenMetrics' own.
#define NUV_BUG_FILE "prometheus"

#include <iterator>

#include "exposition/exposition.h"
#include "model/model.h"

namespace {

void serialize_counter_004(nuv_metric *m, nuv_stats_serialize_ctx *ctx)
{
    serialize_description_as(m, ctx->queue, ctx->append_mode, "_total", ctx->format);
    serialize_simple_samples(m, ctx, "_total");
}

void serialize_counter_l_004(nuv_metric *m, nuv_stats_serialize_ctx *ctx)
{
    if (as_family(m)->child_count == 0)
        return;
    serialize_description_as(m, ctx->queue, ctx->append_mode, "_total", ctx->format);
    serialize_simple_l_samples(m, ctx, "_total");
}

} // namespace

constinit const serialize_fn text004_ops[] = {nullptr, serialize_counter_004, serialize_gauge, serialize_hist};
constinit const serialize_fn text004_ops_l[] = {nullptr, serialize_counter_l_004, serialize_gauge_l,
                                                serialize_hist_l};
static_assert(std::size(text004_ops) == NUV_METRIC_TYPE_COUNT, "one plain renderer slot per type code");
static_assert(std::size(text004_ops_l) == NUV_METRIC_TYPE_COUNT, "one labeled renderer slot per type code");
