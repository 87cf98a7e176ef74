// Gathering: an exporter publishes, besides its own registry, registries
// that live on other event loops, merged into one exposition.
//
// A registry belongs to the loop whose thread made it, and only that thread
// may touch it. So each publication runs every gathered registry's pass on
// that registry's own loop (a cross-loop call), all of them at once, while
// the exporter's loop runs its own registry's pass; then it merges the
// results on the exporter's loop.
//
// A pass brings its registry back for the publication's format
// (exporter/merge.h): it hands each series to the gather's renderer, which
// renders the families that are not summed with the format's renderer,
// without descriptions, and keeps a summed family's series as values (in
// the publication's running totals when the pass runs on the exporter's
// loop). The merge writes every family once per name, with the series of
// every registry, through the same renderer: OpenMetrics, 0.0.4 and
// protobuf serve a gathered publication as they serve one registry
// (exporter/merge.cpp).
//
// Every pass is the publishers' yielding registry pass (serialize_registry
// with the checkpoint of exporter/pass.cpp): it yields to its own loop once
// that loop's slice is spent, and the registry's cursor keeps it safe while
// the host runs (model/registry_cursor.cpp). Across a yield it holds nothing
// of the registry but its cursor: a family's record is copied from the
// walk's description before its first series, so a family freed meanwhile
// is still described and written up to where it was.
//
// Threads. The list of gathered registries is shared by the exporter's loop
// and the loops that add and remove, under the gather's mutex; an entry is
// reference-counted (the list and every pass that uses it). The fields a
// pass and a removal share (removed, the passes running) belong to the
// registry's loop: both run there, so they need no lock. A pass on another
// loop touches only its job (its text and records), its entry (held) and
// the registry (whose removal waits for it): so it may run on after the
// exporter gave up waiting for it, and even after the exporter was freed.
//
// A registry of a plain thread (thread_registry.cpp) has no loop to run a
// pass on: its pass runs on the exporter's loop, in the publication's
// coroutine, holding the registry's lock for one checkpoint's worth of the
// walk at a time, and never calls into the owner thread. Its removal, on the
// owner thread, takes the lock and ends the walks of the entry there, so
// once it returns no pass reads the registry again.
#define NUV_BUG_FILE "prometheus"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "exporter/exporter.h"
#include "exporter/merge.h"
#include "exposition/exposition.h"
#include "exposition/walk.h"
#include "model/family_cap.h"
#include "model/model.h"
#include "model/tagged.h"
#include "model/thread_registry.h"
#include "model/native_hist.h"

int32_t prometheus_gather_deadline_ms = 2000;

struct gather_entry {
    std::atomic<int32_t> refs{1};
    nuv_stats_registry *registry;
    nuv_loop_ref *loop;             // null for a thread registry
    registry_thread *thread = nullptr; // a thread registry's block (one reference held)
    uint32_t id;                    // for the log: 1, 2, ... in the order added
    std::atomic<bool> ended{false}; // its loop refused a call (logged once)
    // The exporter's loop only: the registry's overflow count as its last
    // pass that came back read it (exporter metrics, family_cap.h).
    uint64_t overflowed = 0;
    // The registry's loop only.
    bool removed = false;
    nuv_co_waitgroup busy{}; // passes running now
    dlist_link running;      // their coroutines (running_pass)
    gather_entry() { dlist_init(&running); }
};

// A pass running on the registry's loop, in its entry's list.
struct running_pass {
    dlist_link link; // first: link_owner
    nuv_co *co;
};

struct prometheus_gather {
    std::mutex mu;
    tvec<gather_entry *> entries; // in the order added
    uint32_t next_id = 1;
    // The exporter's loop only.
    merge_memory *memory = merge_memory_new();
    ~prometheus_gather() { merge_memory_free(memory); }
};

namespace {

void entry_put(gather_entry *e)
{
    if (e && e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (e->loop)
            nuv_loop_ref_put(e->loop);
        if (e->thread)
            registry_thread_put(e->thread);
        unmake(e);
    }
}

// One registry's pass: made on the exporter's loop, filled on the
// registry's, read and freed on the exporter's again (or, when the wait for
// it was given up, freed by the call's done callback on the registry's loop
// once the pass ends: the exporter's loop does not wait for it).
struct pass_job {
    gather_entry *entry = nullptr;          // null for the exporter's own registry (one reference held)
    nuv_stats_registry *registry = nullptr; // the exporter's own; entries' are read on their loop
    nuv_prometheus *own = nullptr;          // the exporter, for the own registry's pass
    bool skipped = false; // removed before its pass ran
    // A thread registry's pass: the checkpoint it yields with, and when it
    // took the registry's lock.
    serialize_checkpoint_fn yield_checkpoint = nullptr;
    uint64_t held_since_ns = 0;
    uint64_t overflowed = 0; // the registry's overflow count, read by its pass
    gathered_pass *pass = nullptr; // made with the job, in the publication's order
    // A pass on the exporter's loop adds its summed series to these at once.
    sum_totals *totals = nullptr;

    ~pass_job()
    {
        gathered_pass_free(pass);
        entry_put(entry);
    }
};

void job_free(void *arg) { unmake(static_cast<pass_job *>(arg)); }

// The pass of one registry, on its own loop: the writer's registry pass,
// yielding as the publishers' pass does, except that descriptions and the
// end line are the merge's.
void run_pass(void *arg)
{
    auto *job = static_cast<pass_job *>(arg);
    gather_entry *e = job->entry;
    nuv_stats_registry *r = job->registry;
    if (e) {
        if (e->removed) {
            job->skipped = true;
            return;
        }
        r = e->registry;
    }
    running_pass me{{}, nuv_co_current()};
    if (e) {
        dlist_append(&me.link, &e->running);
        nuv_co_waitgroup_add(&e->busy, 1);
    }
    nuv_stats_serialize_ctx ctx{r, nullptr, "", SERIALIZE_SAMPLES_ONLY, 0};
    // The exporter is named to the yield only on its own loop: a pass on
    // another loop may outlive it.
    prometheus_pass_yielding(&ctx, e ? nullptr : job->own);
    gathered_pass_collect(&ctx, job->pass, job->totals);
    serialize_registry(&ctx);
    job->overflowed = ctx.overflowed;
    if (e) {
        dlist_remove(&me.link);
        nuv_co_waitgroup_add(&e->busy, -1);
    }
}

uint64_t steady_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A thread registry's checkpoint: the lock goes for the loop's turn (if the
// slice is spent) and comes back; a removal meanwhile ended the walk.
void thread_checkpoint(nuv_stats_serialize_ctx *ctx)
{
    auto *job = static_cast<pass_job *>(ctx->checkpoint_arg);
    registry_cursor *cur = ctx->cursor;
    if (cur->ended)
        return;
    cur->tag = job->entry;
    registry_thread *t = job->entry->thread;
    registry_thread_note_hold(steady_ns() - job->held_since_ns);
    registry_thread_unlock(t);
    gathered_pass_make_room(job->pass); // no piece copies more than it brings
    ctx->checkpoint_arg = nullptr; // the yield is told no exporter, as on another loop
    job->yield_checkpoint(ctx);
    ctx->checkpoint_arg = job;
    registry_thread_lock(t);
    job->held_since_ns = steady_ns();
}

// The pass of a thread registry, on the exporter's loop.
void run_thread_pass(pass_job *job)
{
    gather_entry *e = job->entry;
    registry_thread *t = e->thread;
    registry_thread_lock(t);
    job->held_since_ns = steady_ns();
    if (e->removed) {
        job->skipped = true;
        registry_thread_unlock(t);
        return;
    }
    nuv_stats_serialize_ctx ctx{e->registry, nullptr, "", SERIALIZE_SAMPLES_ONLY, 0};
    prometheus_pass_yielding(&ctx, nullptr);
    job->yield_checkpoint = ctx.checkpoint;
    // Pieces of at most 64 lines: a piece reads lines the owner's core keeps
    // writing, each a cache miss, and the owner may wait for one piece.
    ctx.check_lines = std::min<uint32_t>(ctx.check_lines, 64);
    ctx.checkpoint = thread_checkpoint;
    ctx.checkpoint_arg = job;
    gathered_pass_collect(&ctx, job->pass, job->totals);
    serialize_registry(&ctx);
    job->overflowed = ctx.overflowed;
    registry_thread_note_hold(steady_ns() - job->held_since_ns);
    registry_thread_unlock(t);
}

struct call_slot {
    pass_job *job;
    nuv_co_waitgroup *wg;
    uint32_t id; // the entry's
    int rc;
};

int call_pass(nuv_co *co, void *arg)
{
    auto *slot = static_cast<call_slot *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-gather");
    slot->rc = nuv_co_loop_call(slot->job->entry->loop, run_pass, job_free, slot->job);
    if (slot->rc == -ECANCELED || slot->rc == -ETIMEDOUT)
        slot->job = nullptr; // the call's done frees it
    nuv_co_waitgroup_add(slot->wg, -1);
    return 0;
}

// Lets the calling coroutine wait for something that ends by itself whatever
// its context says: the wait runs under a context of its own.
template <typename Fn> void wait_regardless(Fn wait)
{
    nuv_context *mine = nuv_context_get(nuv_co_current()->ctx);
    nuv_context *quiet = nuv_context_alloc();
    nuv_co_set_ctx(quiet);
    wait();
    nuv_co_set_ctx(mine);
    nuv_context_put(mine);
    nuv_context_put(quiet);
}

} // namespace

prometheus_gather *prometheus_gather_new() { return make<prometheus_gather>(); }

void prometheus_gather_free(prometheus_gather *g)
{
    if (!g)
        return;
    for (gather_entry *e : g->entries)
        entry_put(e);
    unmake(g);
}

size_t prometheus_gather_added(prometheus_gather *g)
{
    std::lock_guard<std::mutex> lock(g->mu);
    return g->entries.size();
}

bool prometheus_gather_body(nuv_prometheus *p, bufqueue *body, bool for_log, text_format format, void *render_state)
{
    prometheus_gather *g = p->gather;
    tvec<gather_entry *> entries;
    {
        std::lock_guard<std::mutex> lock(g->mu);
        if (g->entries.empty())
            return false;
        entries = g->entries;
        for (gather_entry *e : entries)
            e->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // One time on every line of every registry, spelled as the writer does.
    char suffix[32] = {0};
    if (for_log) {
        const uint64_t real_ms = get_real_time_ms();
        if (format == TEXT_OPENMETRICS)
            nuv_snprintf(suffix, sizeof suffix, " %llu.%03u", static_cast<unsigned long long>(real_ms / 1000),
                         static_cast<unsigned>(real_ms % 1000));
        else
            nuv_snprintf(suffix, sizeof suffix, " %llu", static_cast<unsigned long long>(real_ms));
    }
    // Each registry's place in the publication: the own first, then in the
    // order added.
    uint32_t order = 0;
    auto new_job = [&](gather_entry *e) {
        pass_job *job = make<pass_job>();
        job->entry = e;
        // A loop's pass runs there, beside the others: a state of its own.
        job->pass = gathered_pass_new(order++, format, suffix, prometheus_body_bufsize, render_state,
                                      e && !e->thread);
        return job;
    };
    pass_job *own_job = new_job(nullptr);

    tvec<call_slot> slots;
    slots.reserve(entries.size());
    nuv_co_waitgroup wg{};
    for (gather_entry *e : entries) {
        if (e->ended.load(std::memory_order_relaxed)) {
            entry_put(e);
            continue;
        }
        slots.push_back(call_slot{new_job(e), &wg, e->id, 0});
    }
    nuv_context *calls = nuv_context_derive(nuv_co_current()->ctx, prometheus_gather_deadline_ms, NUV_SITE);
    for (call_slot &s : slots) {
        if (s.job->entry->thread)
            continue; // run here, below
        nuv_co_waitgroup_add(&wg, 1);
        nuv_co_create(calls, call_pass, &s);
    }
    nuv_context_put(calls);

    // The own registry's pass runs here while the others run on their loops.
    sum_totals *totals = sum_totals_new();
    tvec<pass_job *> jobs;
    jobs.push_back(own_job);
    jobs[0]->registry = &p->registry;
    jobs[0]->own = p;
    jobs[0]->totals = totals;
    run_pass(jobs[0]);
    for (call_slot &s : slots)
        if (s.job->entry->thread) {
            s.job->totals = totals;
            run_thread_pass(s.job);
        }
    // The calls end by the deadline at the latest, and their slots live in
    // this frame: wait for them even when this coroutine's context ends.
    wait_regardless([&] { nuv_co_waitgroup_wait_timeout(&wg, 0); });

    for (call_slot &s : slots) {
        if (s.rc == 0) {
            if (s.job->skipped) {
                job_free(s.job);
            } else {
                s.job->entry->overflowed = s.job->overflowed;
                sum_totals_pending(totals, gathered_pass_kept_sums(s.job->pass));
                jobs.push_back(s.job);
            }
            continue;
        }
        if (s.rc == -ESHUTDOWN) {
            if (!s.job->entry->ended.exchange(true))
                nuv_log(0, "prometheus: registry %u left out: its loop has ended", s.job->entry->id);
            job_free(s.job);
        } else if (s.rc == -ETIMEDOUT) {
            nuv_log(0, "prometheus: registry %u left out: no answer within %d ms", s.id,
                    prometheus_gather_deadline_ms);
        }
    }
    tvec<gathered_pass *> passes;
    for (pass_job *job : jobs) {
        if (!job->totals)
            sum_totals_fold(totals, job->pass);
        gathered_pass_join_state(job->pass, render_state);
        passes.push_back(job->pass);
    }
    // The publication in the format asked for, with the descriptions of a
    // log file's snapshot when it is one; the merge yields at its
    // checkpoints as a pass does (it holds what it writes).
    nuv_stats_serialize_ctx ctx{nullptr, body, suffix, for_log ? 1 : 0, 0, format};
    ctx.render_state = render_state;
    if (for_log)
        ctx.described = p->log_described;
    prometheus_pass_yielding(&ctx, p);
    merge_publication(&ctx, passes.data(), passes.size(), totals, g->memory);
    sum_totals_free(totals);
    for (pass_job *job : jobs)
        job_free(job);
    return true;
}

uint64_t prometheus_gather_sum_series_peak(bool reset)
{
    return merge_sum_series_peak(reset);
}

uint64_t prometheus_gather_overflowed(prometheus_gather *g)
{
    std::lock_guard<std::mutex> lock(g->mu);
    uint64_t n = 0;
    for (const gather_entry *e : g->entries)
        n += e->overflowed;
    return n;
}

void nuv_prometheus_add_registry(nuv_prometheus *p, nuv_stats_registry *registry)
{
    if (!p)
        return;
    NUV_ASSERT(registry != nullptr && registry != &p->registry);
    registry_thread *t = registry_thread_of(registry);
    NUV_ASSERT((t || nuv_thread_tls()->loop != nullptr) && "a loop's registry is added on its loop");
    prometheus_gather *g = p->gather;
    std::lock_guard<std::mutex> lock(g->mu);
    for (gather_entry *e : g->entries)
        NUV_ASSERT(e->registry != registry && "the registry is added already");
    gather_entry *e = make<gather_entry>();
    e->registry = registry;
    if (t) {
        t->refs.fetch_add(1, std::memory_order_relaxed);
        t->added.fetch_add(1, std::memory_order_relaxed);
        e->thread = t;
        e->loop = nullptr;
    } else {
        e->loop = nuv_loop_ref_get();
        registry_gathered_note(registry, true);
    }
    e->id = g->next_id++;
    g->entries.push_back(e);
}

void nuv_prometheus_remove_registry(nuv_prometheus *p, nuv_stats_registry *registry)
{
    if (!p)
        return;
    prometheus_gather *g = p->gather;
    gather_entry *e = nullptr;
    {
        std::lock_guard<std::mutex> lock(g->mu);
        for (size_t i = 0; i < g->entries.size(); i++) {
            if (g->entries[i]->registry == registry) {
                e = g->entries[i];
                g->entries.erase(g->entries.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    NUV_ASSERT(e != nullptr && "the registry is not added");
    if (registry_thread *t = e->thread) {
        NUV_ASSERT(registry_thread_held() != t && "removed from inside its pass");
        {
            registry_guard guard(t);
            e->removed = true;
            registry_cursors_end_tagged(&t->cursors, e);
        }
        t->added.fetch_sub(1, std::memory_order_relaxed);
        entry_put(e);
        return;
    }
    registry_gathered_note(registry, false);
    nuv_loop_ref *here = nuv_thread_tls()->loop ? nuv_loop_ref_get() : nullptr;
    const bool on_its_loop = here == e->loop;
    nuv_loop_ref_put(here);
    if (!on_its_loop) {
        // The loop it was added on has ended (its thread may run a new loop
        // by now, or none): no pass of it runs or can begin any more, so
        // there is nothing to wait for. While that loop runs, only its own
        // thread may take the registry out.
        NUV_ASSERT(nuv_loop_ref_ended(e->loop) && "called off the registry's loop while that loop runs");
        entry_put(e);
        return;
    }
    e->removed = true; // a pass that has not begun yet leaves the registry alone
    if (e->busy.count > 0) {
        NUV_ASSERT(nuv_co_current() != nullptr);
        for (dlist_link *l = e->running.next; l != &e->running; l = l->next)
            NUV_ASSERT(link_owner<running_pass>(l)->co != nuv_co_current() && "removed from inside its pass");
        wait_regardless([&] { nuv_co_waitgroup_wait_timeout(&e->busy, 0); });
    }
    entry_put(e);
}
