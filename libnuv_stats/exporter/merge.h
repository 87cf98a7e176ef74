// The series merge of a gathered publication (merge.cpp): what each
// registry's pass brings back, the running totals of summed families, and
// the merge that hands the result to the publication's renderer, whatever
// its format (exposition/exposition.h). gather.cpp runs the passes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exposition/exposition.h"

// One registry's pass brought back: its families' descriptions, the series
// of the families that are not summed as the format's renderer wrote them
// (with the registry's constant labels), and those of summed families
// (label values, values, a histogram's counters and native buckets,
// exemplars) copied out of the registry as the pass reads them. Nothing in
// it points into the registry.
struct gathered_pass;
// The running totals of the summed families of one publication: each
// distinct series (family description and label values) once.
struct sum_totals;
// What a gather keeps from one publication to the next (the exporter's loop
// only): the family names it logged as left out, and the label sets each
// capped summed family published under their own series.
struct merge_memory;

// The pass of the registry at `order` in the publication (0: the
// exporter's own, then in the order added), in `format`, each sample line
// ended by `suffix` (a log file's timestamps, or ""), its bytes in buffers
// of bufsize, with the format's state (ctx->render_state, or null): a fork
// of it for a pass that runs `elsewhere` (on another loop, at the same time
// as others; renderer::fork), given back by gathered_pass_join_state.
gathered_pass *gathered_pass_new(uint32_t order, text_format format, const char *suffix, uint32_t bufsize,
                                 void *render_state, bool elsewhere);
// Gives a forked state back to the publication's (what the pass counted
// added); nothing for a pass that rendered with the publication's own.
void gathered_pass_join_state(gathered_pass *g, void *render_state);
void gathered_pass_free(gathered_pass *g);
// Makes ctx a pass that brings its registry back into g (the walk hands
// its series to the gather's renderer). With totals, the series of summed
// families are added to them as the pass reads them (a pass on the
// exporter's loop); without, g keeps them for sum_totals_fold.
void gathered_pass_collect(nuv_stats_serialize_ctx *ctx, gathered_pass *g, sum_totals *totals);
// The series of summed families g keeps.
size_t gathered_pass_kept_sums(const gathered_pass *g);
// Grows g's stores (and the totals the family being walked adds to) ahead of
// need, to three times what they hold once they are half full. A thread
// registry's pass calls it between two pieces, with the registry's lock let
// go: a store that must grow within a piece then holds less than that piece
// added to it, so no piece under the lock copies more than its own work.
void gathered_pass_make_room(gathered_pass *g);

sum_totals *sum_totals_new();
void sum_totals_free(sum_totals *t);
// Series of other loops' passes handed over and not added yet (counted
// towards the memory held, see prometheus_gather_sum_series_peak).
void sum_totals_pending(sum_totals *t, size_t series);
// Adds the summed series g kept to the totals, and lets them go.
void sum_totals_fold(sum_totals *t, gathered_pass *g);

merge_memory *merge_memory_new();
void merge_memory_free(merge_memory *m);

// Writes the publication of the passes (in registry order: the exporter's
// own first, then in the order added) through ctx's renderer: the families
// in order of first appearance, one description per name, each family's
// series from every registry side by side with their constant labels, and
// a summed family's totals once, without constant labels. A family whose
// description differs from the first one of its name, or whose names meet
// those of another family of the publication (names_clash), is left out and
// logged once per name. ctx holds the queue, the format, the suffix, the
// append mode and a stream's record of descriptions, and the checkpoint the
// merge yields at; the merge sets the rest.
//
// A capped summed family publishes at most its cap's label sets under their
// own series (the smallest cap any registry sets on the family) and adds
// the others into its overflow series {overflow="true"}, with every
// registry's own overflow series, so the totals stay exact. Which label
// sets keep their own series: those that had it in the previous publication
// and are still there, then the others in the publication's order
// (registries in order, each in its walk's order) while places are left.
// So a label set does not move between its series and the overflow series
// from one publication to the next while it stays. A summed family's
// series are written in that order too.
void merge_publication(nuv_stats_serialize_ctx *ctx, gathered_pass *const *passes, size_t npasses,
                       sum_totals *totals, merge_memory *memory);

// The most series of summed families one publication held at a time, since
// the last reset.
uint64_t merge_sum_series_peak(bool reset);
