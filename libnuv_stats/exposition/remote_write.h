// The remote-write request (remote_write.cpp): the renderer record of the
// walk whose text is the body of a `prometheus.WriteRequest`, before its
// block compression. A pass in TEXT_REMOTE_WRITE hands it its state through
// ctx->render_state.
#pragma once

#include <cstdint>

#include "exposition/exposition.h"

// The host's labels of every series (either may be null: not written), the
// time of every sample, and what the pass wrote. A pass's state lives as
// long as the publisher that renders with it: its scratch space is kept
// from pass to pass.
struct remote_write_pass {
    const char *job;
    const char *instance;
    int64_t timestamp_ms;
    // A native histogram may hold several exemplars, and the store keeps a
    // series' exemplars in time order only (an older one than it holds is
    // refused as out of order). So a native series sends those recorded
    // after `exemplars_after_ms` (the previous publication's time), oldest
    // first; -1 (the first publication): only its newest one. A series with
    // one exemplar sends it every time (the store takes the same exemplar
    // again as a duplicate, silently).
    int64_t exemplars_after_ms = -1;
    uint64_t samples = 0;    // Sample messages written
    uint64_t histograms = 0; // native Histogram messages written
    uint64_t exemplars = 0;  // Exemplar messages written
    // A series' labels, sorted: grown as needed, freed by remote_write_pass_fini.
    struct remote_write_label *labels = nullptr;
    uint32_t labels_cap = 0;
};

void remote_write_pass_fini(remote_write_pass *s);

// The media type and headers of a remote-write 1.0 request.
inline constexpr const char *REMOTE_WRITE_CONTENT_TYPE = "application/x-protobuf";
inline constexpr const char *REMOTE_WRITE_VERSION = "0.1.0";
