// The drivers' steps: handing a series to the pass's renderer, counting
// lines towards the next checkpoint, and the walk over a family's children
// (walk.cpp holds the walk over the registry, exporter/merge.cpp the merge
// of a gathered publication).
#pragma once

#include <cstddef>
#include <cstdint>

#include "exposition/exposition.h"
#include "model/cursor.h"
#include "model/family_cap.h"
#include "model/model.h"
#include "model/native_hist.h"

// What the writers put on a child's lines: its label pairs, or the one
// pair overflow="true" of a capped family's overflow child. Every renderer of
// children takes its labels from here.
inline nuv_label_set child_label_set(const nuv_metric_family *f, const nuv_metric_l *c, const char *prefix)
{
    if (__builtin_expect(c == f->cap.overflow, 0))
        return {family_overflow_names, child_label_values(c), 1, prefix};
    return {f->label_names, child_label_values(c), f->label_count, prefix};
}

// The renderer of the pass.
inline const renderer &pass_renderer(const nuv_stats_serialize_ctx *ctx)
{
    return ctx->rend ? *ctx->rend : renderer_of(ctx->format);
}

// Hands one series of the family d to the pass's renderer, beginning the
// family first when this is its first series; and its end once written.
inline void walk_series(nuv_stats_serialize_ctx *ctx, const family_desc *d, const series_view *s)
{
    if (!ctx->begun) {
        const renderer &r = pass_renderer(ctx);
        ctx->begun = true;
        ctx->family_series = r.series;
        r.begin(ctx, d);
    }
    ctx->family_series(ctx, d, s);
}
inline void walk_family_end(nuv_stats_serialize_ctx *ctx)
{
    if (ctx->begun)
        pass_renderer(ctx).end(ctx);
    ctx->begun = false;
}

// The lines a series of family d counts towards a checkpoint.
inline uint32_t series_lines(const family_desc *d)
{
    return d->type == NUV_METRIC_HISTOGRAM ? uint32_t(d->bounds.count) + 3 : 1;
}

// Counts n lines written; once check_lines are reached, the checkpoint runs
// (and may suspend the pass; the walk then describes the entry anew). False
// when the entry being written was unlinked meanwhile: write no more of it.
bool pass_checkpoint(nuv_stats_serialize_ctx *ctx);
inline bool pass_lines(nuv_stats_serialize_ctx *ctx, uint32_t n)
{
    ctx->lines += n;
    if (__builtin_expect(ctx->lines < ctx->check_lines, 1))
        return true;
    return pass_checkpoint(ctx);
}

// Walks every child of the family being written in bucket order (and,
// within a chain, from the most recent child), handing each with the walk's
// description of the family to fn(d, child) (the walk's: the child's series
// to the renderer), then to the stale-child check; `lines` is what fn
// counts per child. Children created since the pass began
// are left to the next one (model/cursor.h). The successor is kept in the
// pass's cursor before the child is handled: the check may free the child,
// and across a checkpoint the cursor is what unlinking moves on (see
// model/registry_cursor.cpp). Returns false when the family was unlinked
// during a checkpoint: nothing of it may be read any more.
//
// Children sit wherever the heap put them, so each step of the walk would
// wait for memory; the next child's block (record, counts and label values
// in one allocation) is fetched while the current one is written.
template <typename Fn> bool walk_children(nuv_stats_serialize_ctx *ctx, uint32_t lines, Fn fn)
{
    nuv_metric_family *f = as_family(ctx->desc->m);
    const size_t span =
        sizeof(nuv_metric_l) + sizeof(uint64_t) * family_child_words(f) + sizeof(char *) * size_t(f->label_count) + 32;
    auto prefetch = [span](const hchain_link *l) {
        const char *p = reinterpret_cast<const char *>(link_owner<nuv_metric_l>(const_cast<hchain_link *>(l)));
        for (size_t off = 0; off < span; off += 64)
            __builtin_prefetch(p + off);
    };
    // Runs inside serialize_registry only, which always provides the
    // cursor (opened when the pass may suspend).
    registry_cursor *cur = ctx->cursor;
    uint32_t stepped_over = 0;
    for (int b = 0; b < NUV_FAMILY_BUCKETS; b++) {
        cur->child = f->children[b];
        while (hchain_link *l = cur->child) {
            hchain_link *next = l->next;
            cur->child = next;
            if (next)
                prefetch(next);
            else
                for (int nb = b + 1; nb < NUV_FAMILY_BUCKETS; nb++)
                    if (f->children[nb]) {
                        prefetch(f->children[nb]);
                        break;
                    }
            auto *child = link_owner<nuv_metric_l>(l);
            // A child left to the next pass is stepped over, eight of them a
            // line's worth of the piece: however many the host creates
            // meanwhile, a piece of the walk stays bounded (a thread
            // registry's owner waits for one piece at most), and a host that
            // creates at every checkpoint does not make the pass much longer.
            if (!registry_cursor_admits(cur, child)) {
                if ((++stepped_over & 7) == 0 && !pass_lines(ctx, 1))
                    return false;
                continue;
            }
            registry_cursor_settle(cur, child);
            fn(*ctx->desc, child);
            gc_metric_l(child, ctx->cutoff);
            if (!pass_lines(ctx, lines))
                return false;
        }
    }
    cur->child = nullptr;
    return true;
}
