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
// renderer but the description is OpenMetrics' own.
#define NUV_BUG_FILE "prometheus"

#include "exposition/exposition.h"
#include "model/model.h"

namespace {

// A counter is described under its sample name.
void describe_004(bufqueue *q, const family_desc *d)
{
    serialize_description(q, d, d->type == NUV_METRIC_COUNTER ? "_total" : "", TEXT_004);
}

} // namespace

constinit const renderer text004_renderer = {
    {nullptr, serialize_counter, serialize_gauge, serialize_hist},
    {nullptr, serialize_counter_l, serialize_gauge_l, serialize_hist_l},
    describe_004,
    nullptr,
};
