// The walk over a registry: collectors first, then every metric in creation
// order through its renderer, with checkpoints at which a yielding pass may
// suspend (see model/cursor.h for what keeps its place valid meanwhile).
//
// Assertion sites keep the exporter's name, as the text is the exporter's.
#define NUV_BUG_FILE "prometheus"

#include <cstdint>

#include "exposition/exposition.h"
#include "exposition/walk.h"
#include "model/cursor.h"
#include "model/model.h"

bool pass_checkpoint(nuv_stats_serialize_ctx *ctx)
{
    ctx->lines = 0;
    if (!ctx->checkpoint) {
        ctx->check_lines = UINT32_MAX; // a pass that never suspends, after UINT32_MAX lines
        return true;
    }
    ctx->checkpoint(ctx);
    return !ctx->cursor->at_gone;
}

void gc_metric_l(nuv_metric_l *child, uint64_t cutoff)
{
    // Compared as a signed difference so that a clock near wrap-around still
    // orders correctly.
    if ((child->flags & NUV_METRIC_RELEASED) && static_cast<int64_t>(cutoff - child->last_access) >= 0)
        nuv_stats_free_simple_l(child);
}

void serialize_registry(nuv_stats_serialize_ctx *ctx)
{
    nuv_stats_registry *r = ctx->registry;
    // Taken once, before the collectors run: a child they touch is stamped
    // later than the cut-off and so survives this pass (for any positive
    // gc_ms), and so does a child released while the pass is suspended.
    ctx->cutoff = now_ms() - static_cast<uint64_t>(static_cast<int64_t>(r->gc_ms));

    // The successor is read after the callback returns: a collector may
    // append collectors (they run in this pass) or remove others, not itself.
    // They all run before the first line: collectors added or removed while
    // the pass is suspended change the next pass only.
    for (dlist_link *l = r->collectors.next; l != &r->collectors; l = l->next) {
        auto *c = link_owner<nuv_stats_collector>(l);
        c->callback(c->arg);
    }

    // A pass that never suspends needs its cursor only as the walk's state;
    // one that may suspend opens it, so that unlinking moves it on.
    registry_cursor cur = {nullptr, r, &r->metrics, false, nullptr};
    if (ctx->checkpoint)
        registry_cursor_open(&cur, r);
    ctx->cursor = &cur;
    ctx->lines = 0;
    if (!ctx->checkpoint)
        ctx->check_lines = UINT32_MAX;
    // A walk that ended (its registry was taken out of the publication
    // while the pass was suspended) reads nothing of the registry again.
    for (dlist_link *l; !cur.ended && (l = cur.at->next) != &r->metrics;) {
        cur.at = l;
        cur.at_gone = false;
        nuv_metric *m = link_owner<nuv_metric>(l);
        if (ctx->metric_hook)
            ctx->metric_hook(ctx, m, false);
        serialize_metric(m, ctx);
        if (ctx->metric_hook)
            ctx->metric_hook(ctx, cur.at_gone ? nullptr : m, true);
        pass_lines(ctx, 1);
    }
    if (ctx->checkpoint)
        registry_cursor_close(&cur);
    ctx->cursor = nullptr;

    // The 0.0.4 format has no end line.
    if (!ctx->append_mode && ctx->format == TEXT_OPENMETRICS)
        __bufqueue_printf(0, NUV_SITE, 1, ctx->queue, "# EOF\n");
}

void serialize_registry_ts_at(nuv_stats_serialize_ctx *ctx, uint64_t real_ms)
{
    // Formatted once: every sample line of the pass carries the same time.
    // 32 bytes hold the longest text (a blank, 20 digits, a point, 3 digits).
    char suffix[32];
    if (ctx->format == TEXT_OPENMETRICS)
        nuv_snprintf(suffix, sizeof(suffix), " %llu.%03u", static_cast<unsigned long long>(real_ms / 1000),
                     static_cast<unsigned>(real_ms % 1000));
    else // 0.0.4: milliseconds since the epoch
        nuv_snprintf(suffix, sizeof(suffix), " %llu", static_cast<unsigned long long>(real_ms));
    const char *caller_suffix = ctx->suffix;
    ctx->suffix = suffix;
    serialize_registry(ctx);
    ctx->suffix = caller_suffix; // the buffer dies here; leave no pointer to it behind
}

void serialize_registry_ts(nuv_stats_serialize_ctx *ctx) { serialize_registry_ts_at(ctx, get_real_time_ms()); }

void nuv_stats_serialize_all(nuv_stats_registry *registry, bufqueue *queue)
{
    nuv_stats_serialize_ctx ctx = {registry, queue, "", 0, 0};
    serialize_registry(&ctx);
}

void nuv_stats_serialize_all_timestamp(nuv_stats_registry *registry, bufqueue *queue)
{
    nuv_stats_serialize_ctx ctx = {registry, queue, nullptr, 0, 0};
    serialize_registry_ts(&ctx);
}
