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
#include "model/exemplars.h"
#include "model/labels.h"
#include "model/model.h"
#include "model/native_hist.h"

void family_describe(family_desc *d, nuv_metric *m, nuv_stats_registry *r)
{
    const uint32_t type = metric_type(m);
    d->m = m;
    d->name = metric_name(m);
    d->help = metric_help(m);
    d->type = type;
    d->labeled = (m->flags & NUV_METRIC_LABELED) != 0;
    d->native = type == NUV_METRIC_HISTOGRAM && is_native(m);
    d->bounds = {nullptr, 0};
    d->label_names = nullptr;
    d->label_count = 0;
    if (d->labeled) {
        nuv_metric_family *f = as_family(m);
        d->label_names = f->label_names;
        d->label_count = f->label_count;
        if (type == NUV_METRIC_HISTOGRAM)
            d->bounds = f->buckets;
    } else if (d->native) {
        d->bounds = native_parts_of(m).cfg->classic; // a plain native histogram's classic bounds
    } else if (type == NUV_METRIC_HISTOGRAM && is_plain_hist(m)) {
        d->bounds = hist_layout(as_hist(m));
    }
    nuv_stats_labels *l = r ? r->labels : nullptr;
    if (l && l->count > 0)
        d->constant = {l->names, l->values, l->count, constant_labels_text(l)};
    else
        d->constant = {nullptr, nullptr, 0, nullptr};
}

bool pass_checkpoint(nuv_stats_serialize_ctx *ctx)
{
    ctx->lines = 0;
    if (!ctx->checkpoint) {
        ctx->check_lines = UINT32_MAX; // a pass that never suspends, after UINT32_MAX lines
        return true;
    }
    ctx->checkpoint(ctx);
    registry_cursor *cur = ctx->cursor;
    if (!cur) // a driver that holds what it writes (the merge)
        return true;
    if (cur->at_gone)
        return false;
    // The host may have changed anything meanwhile: the entry being written
    // is described again from the registry as it is now.
    if (ctx->desc)
        family_describe(ctx->desc, link_owner<nuv_metric>(cur->at), ctx->registry);
    return true;
}

void gc_metric_l(nuv_metric_l *child, uint64_t cutoff)
{
    // Compared as a signed difference so that a clock near wrap-around still
    // orders correctly.
    if ((child->flags & NUV_METRIC_RELEASED) && static_cast<int64_t>(cutoff - child->last_access) >= 0)
        nuv_stats_free_simple_l(child);
}

const renderer &renderer_of(text_format format)
{
    switch (format) {
    case TEXT_OPENMETRICS:
        return openmetrics_renderer;
    case TEXT_004:
        return text004_renderer;
    case TEXT_PROTOBUF:
        return protobuf_renderer;
    case TEXT_REMOTE_WRITE:
        return remote_write_renderer;
    }
    NUV_ASSERT(!"a known format");
    return openmetrics_renderer;
}

namespace {

// The series of one record (a plain metric or a child) as it is now: its
// value read once, its counters and native buckets where they live.
inline series_view record_series(const family_desc &d, nuv_metric *rec, const nuv_label_set &labels,
                                 native_view *nv)
{
    series_view s;
    s.labels = labels;
    s.constant = d.constant.count ? &d.constant : nullptr;
    s.value = value_load(&rec->value);
    s.counts = nullptr;
    s.native = nullptr;
    s.ex = nullptr;
    s.nex = 0;
    if (d.type == NUV_METRIC_HISTOGRAM) {
        if (d.native) {
            const native_parts p = native_parts_of(rec);
            *nv = native_view_of(p);
            s.native = nv;
            s.counts = p.classic_counts;
        } else {
            s.counts = rec->flags & NUV_METRIC_CHILD ? as_child(rec)->counts : as_hist(rec)->counts;
        }
    }
    if (__builtin_expect(rec->flags & NUV_METRIC_EXEMPLARS, 0))
        if (const exemplar_set *ex = exemplars_of(rec)) {
            s.ex = ex->slots;
            s.nex = ex->nslots;
        }
    return s;
}

} // namespace

void serialize_metric(nuv_metric *m, nuv_stats_serialize_ctx *ctx)
{
    NUV_ASSERT(!(m->flags & NUV_METRIC_CHILD));
    const uint32_t type = metric_type(m);
    NUV_ASSERT(type > 0 && type < NUV_METRIC_TYPE_COUNT);
    family_desc d;
    family_describe(&d, m, ctx->registry);
    family_desc *outer = ctx->desc;
    ctx->desc = &d;
    ctx->begun = false;
    native_view nv;
    if (!(m->flags & NUV_METRIC_LABELED)) {
        const nuv_label_set labels = {nullptr, nullptr, 0, d.constant.text};
        const series_view s = record_series(d, m, labels, &nv);
        walk_series(ctx, &d, &s);
    } else if (as_family(m)->child_count > 0) {
        nuv_metric_family *f = as_family(m);
        walk_children(ctx, series_lines(&d), [&](const family_desc &now, nuv_metric_l *child) {
            const series_view s = record_series(now, reinterpret_cast<nuv_metric *>(child),
                                                child_label_set(f, child, now.constant.text), &nv);
            walk_series(ctx, &now, &s);
        });
    }
    walk_family_end(ctx);
    ctx->desc = outer;
}

bool walk_describes(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    if (ctx->append_mode == SERIALIZE_SAMPLES_ONLY)
        return false;
    if (ctx->append_mode && ctx->described && !stream_describe_first(ctx->described, d->name))
        return false;
    return true;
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

    // The pass writes the metrics there are now, the collectors' included,
    // and stops after the last of them (model/cursor.h).
    registry_cursor cur;
    registry_cursor_start(&cur, r, ctx->checkpoint != nullptr);
    render_scratch own_scratch;
    render_scratch *caller_scratch = ctx->scratch;
    if (!ctx->scratch)
        ctx->scratch = &own_scratch;
    const renderer *caller_rend = ctx->rend;
    ctx->rend = &pass_renderer(ctx); // found once for the pass
    ctx->cursor = &cur;
    ctx->lines = 0;
    if (!ctx->checkpoint)
        ctx->check_lines = UINT32_MAX;
    // A walk that ended (its registry was taken out of the publication
    // while the pass was suspended) reads nothing of the registry again.
    while (!cur.ended && cur.at != cur.end) {
        cur.at = cur.at->next;
        cur.at_gone = false;
        nuv_metric *m = link_owner<nuv_metric>(cur.at);
        if (m->flags & NUV_METRIC_LABELED)
            ctx->overflowed += as_family(m)->cap.overflowed;
        serialize_metric(m, ctx);
        pass_lines(ctx, 1);
    }
    if (ctx->checkpoint)
        registry_cursor_close(&cur);
    ctx->cursor = nullptr;

    const renderer &rd = pass_renderer(ctx);
    if (!ctx->append_mode && rd.finish)
        rd.finish(ctx);
    ctx->scratch = caller_scratch;
    ctx->rend = caller_rend;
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
