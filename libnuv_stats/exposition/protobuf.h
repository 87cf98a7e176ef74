// The delimited protobuf exposition (protobuf.cpp): its media types. The
// renderer is protobuf_renderer (exposition.h).
#pragma once

#include "exposition/exposition.h"

// The media type a scraper names in Accept to get it, and the answer's Content-Type.
inline constexpr const char *PROTOBUF_MEDIA_TYPE = "application/vnd.google.protobuf";
inline constexpr const char *PROTOBUF_CONTENT_TYPE =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
