// The Prometheus text format 0.0.4: a second renderer table over the same
// pass (serialize_registry), for clients that ask for text/plain and for the
// push gateway, whose parser reads every push as 0.0.4.
//
// What differs from OpenMetrics: a counter family is described under its
// sample name ("x_total"), or the 0.0.4 parsers see "x" as a counter without
// samples and "x_total" as an untyped metric; the pass ends without "# EOF";
// timestamps are integral milliseconds (serialize_registry_ts_at); a help
// text keeps its double quotes (serialize_description). The samples, the
// escaping of label values and the number texts are the same, so every
// renderer but the description is OpenMetrics' own (text_series).
#define NUV_BUG_FILE "prometheus"

#include "exposition/exposition.h"
#include "model/model.h"

namespace {

// A counter is described under its sample name.
void begin_004(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    if (walk_describes(ctx, d))
        serialize_description(ctx->queue, d, d->type == NUV_METRIC_COUNTER ? "_total" : "", TEXT_004);
    text_begin(ctx, d);
}

void end_004(nuv_stats_serialize_ctx *) {}

} // namespace

constinit const renderer text004_renderer = {
    begin_004,
    text_series, // without exemplars in this format
    end_004,
    nullptr,     // no end line
};
