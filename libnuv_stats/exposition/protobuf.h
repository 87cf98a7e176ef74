// The delimited protobuf exposition (protobuf.cpp): the renderer the pass
// calls for every metric when its format is TEXT_PROTOBUF.
#pragma once

#include "exposition/exposition.h"

// The media type a scraper names in Accept to get it, and the answer's Content-Type.
inline constexpr const char *PROTOBUF_MEDIA_TYPE = "application/vnd.google.protobuf";
inline constexpr const char *PROTOBUF_CONTENT_TYPE =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

// Appends the metric's MetricFamily, preceded by its length, to ctx->queue;
// nothing for a family without children. The children go to the stale-child
// check after they are written.
void protobuf_metric(nuv_metric *m, nuv_stats_serialize_ctx *ctx);
