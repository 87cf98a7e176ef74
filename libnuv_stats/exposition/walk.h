// The walk's steps that the renderers take inside a family (walk.cpp holds
// the walk over the registry).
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
        return {family_overflow_names, c->label_values, 1, prefix};
    return {f->label_names, c->label_values, f->label_count, prefix};
}

// Counts n lines written; once check_lines are reached, the checkpoint runs
// (and may suspend the pass). False when the metric being written was
// unlinked meanwhile: write no more of it.
bool pass_checkpoint(nuv_stats_serialize_ctx *ctx);
inline bool pass_lines(nuv_stats_serialize_ctx *ctx, uint32_t n)
{
    ctx->lines += n;
    if (__builtin_expect(ctx->lines < ctx->check_lines, 1))
        return true;
    return pass_checkpoint(ctx);
}

// Walks every child of a family in bucket order (and, within a chain, from
// the most recent child), handing each to fn and then to the stale-child
// check; `lines` is what fn writes per child. The successor is kept in the
// pass's cursor before the child is handled: the check may free the child,
// and across a checkpoint the cursor is what unlinking moves on (see
// registry_cursor.cpp). Returns false when the family was unlinked during a
// checkpoint: nothing of it may be read any more.
//
// Children sit wherever the heap put them, so each step of the walk would
// wait for memory; the next child's block (record, counts and label values
// in one allocation) is fetched while the current one is written.
template <typename Fn>
bool for_each_child_then_gc(nuv_metric_family *f, nuv_stats_serialize_ctx *ctx, uint32_t lines, Fn fn)
{
    // Counter and gauge families have no `buckets`: read it for histograms only.
    const size_t counts = family_child_words(f);
    const size_t span =
        sizeof(nuv_metric_l) + sizeof(uint64_t) * counts + sizeof(char *) * size_t(f->label_count) + 32;
    auto prefetch = [span](const hchain_link *l) {
        const char *p = reinterpret_cast<const char *>(link_owner<nuv_metric_l>(const_cast<hchain_link *>(l)));
        for (size_t off = 0; off < span; off += 64)
            __builtin_prefetch(p + off);
    };
    // Renderers run inside serialize_registry only, which always provides
    // the cursor (opened when the pass may suspend).
    registry_cursor *cur = ctx->cursor;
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
            fn(child);
            gc_metric_l(child, ctx->cutoff);
            if (!pass_lines(ctx, lines))
                return false;
        }
    }
    cur->child = nullptr;
    return true;
}
