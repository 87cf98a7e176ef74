// Gathering: an exporter publishes, besides its own registry, registries
// that live on other event loops, merged into one exposition.
//
// A registry belongs to the loop whose thread made it, and only that thread
// may touch it. So each publication runs every gathered registry's pass on
// that registry's own loop (a cross-loop call), all of them at once, while
// the exporter's loop runs its own registry's pass; then it merges the
// results on the exporter's loop.
//
// A pass writes sample lines only, into a text of its own, and describes
// each family it wrote (name, type, help, bounds) in a record that points at
// its lines. The merge writes the families in order of first appearance,
// one description per name, followed by that family's lines from every
// registry in registry order (own first, then in the order added). A family
// whose description differs from the first one of its name, or whose names
// meet those of another family of the publication (the rule a registry
// applies at construction, names_clash), is left out and logged once per
// name: two types under one name, or two descriptions of one sample name,
// would make the text invalid. A log file's descriptions are decided by its
// stream's record (exposition/descriptions.cpp), as for a plain pass.
//
// A family declared summed across registries (nuv_stats_sum_across_registries)
// hands over values instead of text: its pass keeps each series' label
// values and values, and the merge adds up the series of one family name
// and label values from every registry and writes each once, without the
// registries' constant labels. For them the description also takes in the
// label names and the declaration itself. The series go into running totals
// of the publication, one per family description and label values: a pass
// on the exporter's loop (its own registry's, a thread registry's) adds each
// series to them as it reads it, and a pass on another loop hands its
// series over when it comes back, where they are added up and let go. What
// the publication holds of summed families is their distinct series, and
// the series of the other loops' passes between their end and the merge.
//
// Every pass is the publishers' yielding registry pass (serialize_registry
// with the checkpoint of exporter/pass.cpp): it yields to its own loop once
// that loop's slice is spent, and the registry's cursor keeps it safe while
// the host runs (model/registry_cursor.cpp). Across a yield it holds nothing
// of the registry but its cursor: a family's record is copied from the
// walk's description before its first line, so a family freed meanwhile is
// still described and written up to where it was.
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
#include "exposition/exposition.h"
#include "exposition/walk.h"
#include "model/family_cap.h"
#include "model/model.h"
#include "model/tagged.h"
#include "model/thread_registry.h"
#include "model/native_hist.h"

int32_t prometheus_gather_deadline_ms = 2000;

namespace {

// A set of names the gather keeps copies of.
struct owned_names {
    name_set set;
    tvec<char *> copies;
    bool insert(const char *name)
    {
        if (set.count(name))
            return false;
        char *copy = __nuv_strdup(0, NUV_SITE, 1, name);
        copies.push_back(copy);
        set.insert(copy);
        return true;
    }
    void clear()
    {
        set.clear();
        for (char *c : copies)
            __nuv_free(c);
        copies.clear();
    }
    ~owned_names() { clear(); }
};

} // namespace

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
    owned_names left_out; // family names logged as left out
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

// One family as a pass wrote it.
struct family_rec {
    char *name;
    char *help;
    uint32_t type;
    int32_t nbounds;
    double *bounds; // histograms; null otherwise
    uint32_t offset, bytes; // its sample lines in the pass's text
    bool summed;            // its series are the pass's sums [sum_first, sum_first + series)
    int32_t nlabels;
    char **label_names; // a summed family's
    uint32_t sum_first, series;
};

void free_family(family_rec &f)
{
    __nuv_free(f.name);
    __nuv_free(f.help);
    __nuv_free(f.bounds);
    for (int32_t i = 0; i < f.nlabels; i++)
        __nuv_free(f.label_names[i]);
    __nuv_free(f.label_names);
}

// One series of a summed family as a pass read it: its label values (each
// ended by a zero) in the pass's key text, its value or sum, and for a
// histogram its counters in the pass's counter array.
struct sum_series {
    uint32_t key_at, key_len;
    double value;
    uint32_t counts_at, ncounts;
};

// The running totals of one summed family description: each distinct
// series once (its key a copy of the label values), in order of first
// appearance.
struct sum_total {
    char *key;
    uint32_t key_len;
    double value;
    uint32_t counts_at, ncounts;
};
struct sum_family {
    name_map index; // key -> totals
    tvec<sum_total> totals;
    tvec<uint64_t> counts;
    ~sum_family()
    {
        for (sum_total &t : totals)
            __nuv_free(t.key);
    }
};
struct sum_totals {
    name_map index; // description key -> families
    tvec<char *> keys;
    tvec<sum_family *> families;
    size_t series = 0;  // distinct series held
    size_t pending = 0; // series of passes handed over, not added yet
    ~sum_totals()
    {
        for (sum_family *f : families)
            unmake(f);
        for (char *k : keys)
            __nuv_free(k);
    }
};

// One registry's pass: made on the exporter's loop, filled on the
// registry's, read and freed on the exporter's again (or, when the wait for
// it was given up, freed by the call's done callback on the registry's loop
// once the pass ends: the exporter's loop does not wait for it).
struct pass_job {
    gather_entry *entry = nullptr;          // null for the exporter's own registry (one reference held)
    nuv_stats_registry *registry = nullptr; // the exporter's own; entries' are read on their loop
    nuv_prometheus *own = nullptr;          // the exporter, for the own registry's pass
    char suffix[32] = {0};
    text_format format = TEXT_OPENMETRICS;
    bool skipped = false; // removed before its pass ran
    // A thread registry's pass: the checkpoint it yields with, and when it
    // took the registry's lock.
    serialize_checkpoint_fn yield_checkpoint = nullptr;
    uint64_t held_since_ns = 0;
    uint64_t overflowed = 0; // the registry's overflow count, read by its pass
    bufqueue text;
    tvec<family_rec> families;
    tvec<sum_series> sums;
    tvec<char> sum_keys;
    tvec<uint64_t> sum_counts;
    // A pass on the exporter's loop adds its series to the totals at once,
    // into the family being walked.
    sum_totals *totals = nullptr;
    sum_family *summing = nullptr;
    // Merge state.
    uint32_t consumed = 0;
    char *linear = nullptr;
    uint32_t last_family = 0;

    pass_job() { bufqueue_init(&text); }
    ~pass_job()
    {
        for (family_rec &f : families)
            free_family(f);
        bufqueue_clear(&text);
        __nuv_free(linear);
        entry_put(entry);
    }
};

void job_free(void *arg) { unmake(static_cast<pass_job *>(arg)); }

std::atomic<uint64_t> sum_series_peak_{0};

void note_held(const sum_totals &t)
{
    const uint64_t held = t.series + t.pending;
    uint64_t peak = sum_series_peak_.load(std::memory_order_relaxed);
    while (held > peak && !sum_series_peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

// The totals of a summed family's description (the fields same_description
// compares), made on first use.
sum_family *totals_of(sum_totals &t, const family_rec &f)
{
    tvec<char> key;
    auto add = [&](const void *p, size_t n) {
        key.insert(key.end(), static_cast<const char *>(p), static_cast<const char *>(p) + n);
    };
    auto add_str = [&](const char *str) { add(str, std::strlen(str) + 1); };
    add_str(f.name);
    add_str(f.help);
    add(&f.type, sizeof f.type);
    add(&f.nlabels, sizeof f.nlabels);
    for (int32_t i = 0; i < f.nlabels; i++)
        add_str(f.label_names[i]);
    add(&f.nbounds, sizeof f.nbounds);
    if (f.nbounds)
        add(f.bounds, sizeof(double) * size_t(f.nbounds));
    auto it = t.index.find(std::string_view(key.data(), key.size()));
    if (it != t.index.end())
        return t.families[it->second];
    char *copy = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, key.size()));
    std::memcpy(copy, key.data(), key.size());
    t.keys.push_back(copy);
    t.index.emplace(std::string_view(copy, key.size()), static_cast<uint32_t>(t.families.size()));
    t.families.push_back(make<sum_family>());
    return t.families.back();
}

// Adds one series to its family's totals.
void add_series(sum_totals &t, sum_family *f, std::string_view key, double value, const uint64_t *counts,
                uint32_t ncounts, bool relaxed)
{
    auto it = f->index.find(key);
    uint32_t at;
    if (it == f->index.end()) {
        char *copy = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, key.size() + 1));
        if (!key.empty()) // a plain metric's key is empty
            std::memcpy(copy, key.data(), key.size());
        at = static_cast<uint32_t>(f->totals.size());
        f->totals.push_back(sum_total{copy, static_cast<uint32_t>(key.size()), 0.0,
                                      static_cast<uint32_t>(f->counts.size()), ncounts});
        f->counts.resize(f->counts.size() + ncounts);
        f->index.emplace(std::string_view(copy, key.size()), at);
        t.series++;
        note_held(t);
    } else {
        at = it->second;
    }
    sum_total &s = f->totals[at];
    s.value += value;
    for (uint32_t k = 0; k < ncounts && k < s.ncounts; k++)
        f->counts[s.counts_at + k] += relaxed ? count_load(&counts[k]) : counts[k];
}

// Adds the series a pass on another loop handed over, and lets them go.
void fold_job(sum_totals &t, pass_job *job)
{
    for (const family_rec &f : job->families) {
        if (!f.summed || !f.series)
            continue;
        sum_family *sf = totals_of(t, f);
        for (uint32_t i = f.sum_first; i < f.sum_first + f.series; i++) {
            const sum_series &s = job->sums[i];
            add_series(t, sf, std::string_view(job->sum_keys.data() + s.key_at, s.key_len), s.value,
                       job->sum_counts.data() + s.counts_at, s.ncounts, false);
        }
    }
    t.pending -= job->sums.size();
    tvec<sum_series>().swap(job->sums);
    tvec<char>().swap(job->sum_keys);
    tvec<uint64_t>().swap(job->sum_counts);
}

void record_family(pass_job *job, const family_desc *d)
{
    family_rec f{};
    f.name = __nuv_strdup(0, NUV_SITE, 1, d->name);
    f.help = __nuv_strdup(0, NUV_SITE, 1, d->help);
    f.type = d->type;
    if (f.type == NUV_METRIC_HISTOGRAM) {
        f.nbounds = d->bounds.count;
        f.bounds = static_cast<double *>(__nuv_zmalloc(0, NUV_SITE, size_t(f.nbounds), sizeof(double)));
        if (f.nbounds) // a native histogram without classic bounds has none (and no array)
            std::memcpy(f.bounds, d->bounds.bounds, sizeof(double) * size_t(f.nbounds));
    }
    f.offset = job->text.bytes;
    f.summed = (d->m->flags & (NUV_METRIC_SUMMED | NUV_METRIC_NATIVE)) == NUV_METRIC_SUMMED; // as serialize_metric
    if (f.summed && (d->m->flags & NUV_METRIC_LABELED)) {
        const nuv_metric_family *fam = as_family(d->m);
        f.nlabels = fam->label_count;
        f.label_names = static_cast<char **>(__nuv_zmalloc(0, NUV_SITE, size_t(f.nlabels), sizeof(char *)));
        for (int32_t i = 0; i < f.nlabels; i++)
            f.label_names[i] = __nuv_strdup(0, NUV_SITE, 1, fam->label_names[i]);
    }
    f.sum_first = static_cast<uint32_t>(job->sums.size());
    job->families.push_back(f);
    if (f.summed && job->totals)
        job->summing = totals_of(*job->totals, job->families.back());
}

// Before an entry's lines: its record, copied while the entry is sure to be
// there. After them: the record goes when the entry wrote nothing (a family
// without children), else gets its size.
void family_hook(nuv_stats_serialize_ctx *ctx, const family_desc *d, bool after)
{
    auto *job = static_cast<pass_job *>(ctx->metric_hook_arg);
    if (!after) {
        record_family(job, d);
        return;
    }
    family_rec &f = job->families.back();
    f.bytes = job->text.bytes - f.offset;
    if (f.bytes == 0 && f.series == 0) {
        free_family(f);
        job->families.pop_back();
    }
}

// Keeps one series of the summed family being walked.
void keep_series(pass_job *job, const char *const *values, int32_t nvalues, double value, const uint64_t *counts,
                 uint32_t ncounts)
{
    job->families.back().series++;
    if (job->totals) {
        tvec<char> &key = job->sum_keys; // scratch for the one key
        key.clear();
        for (int32_t i = 0; i < nvalues; i++)
            key.insert(key.end(), values[i], values[i] + std::strlen(values[i]) + 1);
        add_series(*job->totals, job->summing, std::string_view(key.data(), key.size()), value, counts, ncounts,
                   true);
        return;
    }
    sum_series s{static_cast<uint32_t>(job->sum_keys.size()), 0, value,
                 static_cast<uint32_t>(job->sum_counts.size()), ncounts};
    for (int32_t i = 0; i < nvalues; i++)
        job->sum_keys.insert(job->sum_keys.end(), values[i], values[i] + std::strlen(values[i]) + 1);
    s.key_len = static_cast<uint32_t>(job->sum_keys.size()) - s.key_at;
    for (uint32_t i = 0; i < ncounts; i++)
        job->sum_counts.push_back(count_load(&counts[i]));
    job->sums.push_back(s);
}

// A summed family's values in place of its lines.
void sum_hook(nuv_stats_serialize_ctx *ctx, nuv_metric *m)
{
    auto *job = static_cast<pass_job *>(ctx->metric_hook_arg);
    const bool hist = metric_type(m) == NUV_METRIC_HISTOGRAM;
    if (!(m->flags & NUV_METRIC_LABELED)) {
        nuv_metric_hist *h = as_hist(m);
        keep_series(job, nullptr, 0, value_load(&m->value), hist ? h->counts : nullptr, hist ? h->nbounds + 1 : 0);
        return;
    }
    const nuv_metric_family *start = as_family(m);
    walk_children(ctx, hist ? uint32_t(start->buckets.count) + 3 : 1, [&](const family_desc &d, nuv_metric_l *c) {
        // The family as the walk describes it now (it may have changed at a
        // checkpoint). The overflow child's key is one byte that no stored
        // label value holds (they are well-formed UTF-8): its series is
        // summed apart.
        const nuv_metric_family *f = as_family(d.m);
        static const char *const overflow_key[] = {"\xff"};
        const bool overflow = c == f->cap.overflow;
        keep_series(job, overflow ? overflow_key : child_label_values(c), overflow ? 1 : f->label_count,
                    value_load(&c->value), hist ? c->counts : nullptr, hist ? uint32_t(f->buckets.count) + 1 : 0);
    });
}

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
    job->text.bufsize = prometheus_body_bufsize;
    nuv_stats_serialize_ctx ctx{r, &job->text, job->suffix, SERIALIZE_SAMPLES_ONLY, 0, job->format};
    // The exporter is named to the yield only on its own loop: a pass on
    // another loop may outlive it.
    prometheus_pass_yielding(&ctx, e ? nullptr : job->own);
    ctx.metric_hook = family_hook;
    ctx.metric_hook_arg = job;
    ctx.sum_hook = sum_hook;
    serialize_registry(&ctx);
    job->overflowed = registry_overflowed(r);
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
    job->text.bufsize = prometheus_body_bufsize;
    nuv_stats_serialize_ctx ctx{e->registry, &job->text, job->suffix, SERIALIZE_SAMPLES_ONLY, 0, job->format};
    prometheus_pass_yielding(&ctx, nullptr);
    job->yield_checkpoint = ctx.checkpoint;
    // Pieces of at most 64 lines: a piece reads lines the owner's core keeps
    // writing, each a cache miss, and the owner may wait for one piece.
    ctx.check_lines = std::min<uint32_t>(ctx.check_lines, 64);
    ctx.checkpoint = thread_checkpoint;
    ctx.checkpoint_arg = job;
    ctx.metric_hook = family_hook;
    ctx.metric_hook_arg = job;
    ctx.sum_hook = sum_hook;
    serialize_registry(&ctx);
    job->overflowed = registry_overflowed(e->registry);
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

bool same_description(const family_rec &a, const family_rec &b)
{
    if (a.summed != b.summed || a.nlabels != b.nlabels)
        return false;
    for (int32_t i = 0; i < a.nlabels; i++)
        if (std::strcmp(a.label_names[i], b.label_names[i]) != 0)
            return false;
    return a.type == b.type && std::strcmp(a.help, b.help) == 0 && a.nbounds == b.nbounds &&
           (a.nbounds == 0 || std::memcmp(a.bounds, b.bounds, sizeof(double) * size_t(a.nbounds)) == 0);
}

// Appends bytes [offset, offset + n) of the job's text. The text is read
// from its front while the merge asks for increasing offsets (every
// registry that writes its families in the merged order), else from one
// copy of it made up front.
void copy_text(pass_job *job, uint32_t offset, uint32_t n, bufqueue *out)
{
    if (job->linear) {
        __bufqueue_write(NUV_SITE, out, job->linear + offset, n);
        return;
    }
    NUV_ASSERT(offset >= job->consumed);
    bufqueue_drain(&job->text, offset - job->consumed);
    job->consumed = offset + n;
    while (n > 0) {
        const char *chunk;
        uint32_t k = bufqueue_peek(&job->text, &chunk);
        NUV_ASSERT(k > 0);
        k = k < n ? k : n;
        __bufqueue_write(NUV_SITE, out, chunk, k);
        bufqueue_drain(&job->text, k);
        n -= k;
    }
}

struct merged_family {
    const family_rec *first;
    tvec<std::pair<pass_job *, const family_rec *>> parts;
};

// Writes a summed family's totals, each series once, in order of first
// appearance, without constant labels.
void write_sums(sum_totals &st, const merged_family &mf, bufqueue *body, const char *suffix)
{
    const family_rec &d = *mf.first;
    const sum_family *f = totals_of(st, d);
    tvec<const char *> values(size_t(d.nlabels) + 1, nullptr);
    const nuv_hist_buckets layout = {d.bounds, d.nbounds};
    static char overflow_value[] = "true";
    static char *overflow_values[] = {overflow_value};
    for (const sum_total &t : f->totals) {
        const char *v = t.key;
        nuv_label_set labels = {family_overflow_names, overflow_values, 1, nullptr}; // an overflow child's
        if (t.key_len == 0 || *v != '\xff') { // a plain metric's key is empty
            for (int32_t i = 0; i < d.nlabels; i++, v += std::strlen(v) + 1)
                values[size_t(i)] = v;
            labels = {d.label_names, const_cast<char **>(values.data()), d.nlabels, nullptr};
        }
        if (d.type == NUV_METRIC_HISTOGRAM) {
            serialize_hist_buckets(d.name, t.value, &layout, f->counts.data() + t.counts_at,
                                   d.nlabels ? &labels : nullptr, body, suffix);
            continue;
        }
        __bufqueue_printf(0, NUV_SITE, 1, body, "%s%s", d.name, d.type == NUV_METRIC_COUNTER ? "_total" : "");
        char sep = '{';
        serialize_labels(&labels, body, &sep);
        serialize_value_line(body, sep == '{' ? "" : "}", "", t.value, suffix);
    }
}

// described: a log file's record of what it has described, or null (every
// family is described).
void merge(prometheus_gather *g, tvec<pass_job *> &jobs, sum_totals &totals, bufqueue *body, bool for_log,
           stream_descriptions *described, text_format format)
{
    tvec<merged_family> order;
    name_map index;
    for (pass_job *job : jobs) {
        for (const family_rec &f : job->families) {
            auto it = index.find(std::string_view(f.name));
            if (it == index.end()) {
                // A new name: it joins unless its names meet another family's.
                tvec<char> key;
                const family_clash c = names_clash(f.name, f.type, [&](std::string_view stem, std::string_view sfx) {
                    key.assign(stem.begin(), stem.end());
                    key.insert(key.end(), sfx.begin(), sfx.end());
                    auto hit = index.find(std::string_view(key.data(), key.size()));
                    if (hit == index.end())
                        return family_found{};
                    return family_found{order[hit->second].first->name, order[hit->second].first->type};
                });
                if (c.kind != CLASH_NONE) {
                    if (g->left_out.insert(f.name))
                        nuv_log(0, "prometheus: family '%s' left out: its names meet those of family '%s'", f.name,
                                c.other.name);
                    continue;
                }
                it = index.emplace(std::string_view(f.name), static_cast<uint32_t>(order.size())).first;
                order.push_back(merged_family{&f, {}});
            } else if (!same_description(*order[it->second].first, f)) {
                if (g->left_out.insert(f.name))
                    nuv_log(0, "prometheus: family '%s' differs between registries", f.name);
                continue;
            }
            uint32_t at = it->second;
            if (at < job->last_family && !job->linear) {
                job->linear = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, size_t(job->text.bytes) + 1));
                bufqueue_copy(&job->text, job->linear, job->text.bytes);
            }
            job->last_family = at;
            order[at].parts.emplace_back(job, &f);
        }
    }
    const renderer &rd = renderer_of(format);
    for (merged_family &mf : order) {
        if (!described || stream_describe_first(described, mf.first->name)) {
            // The format's own description, from the record.
            family_desc d{};
            d.name = mf.first->name;
            d.help = mf.first->help;
            d.type = mf.first->type;
            rd.describe(body, &d);
        }
        if (mf.first->summed) {
            write_sums(totals, mf, body, jobs[0]->suffix);
            continue;
        }
        for (auto &[job, f] : mf.parts)
            copy_text(job, f->offset, f->bytes, body);
    }
    if (!for_log && rd.end)
        __bufqueue_printf(0, NUV_SITE, 1, body, "%s", rd.end);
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

bool prometheus_gather_body(nuv_prometheus *p, bufqueue *body, bool for_log, text_format format)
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
        uint64_t real_ms = get_real_time_ms();
        if (format == TEXT_OPENMETRICS)
            nuv_snprintf(suffix, sizeof suffix, " %llu.%03u", static_cast<unsigned long long>(real_ms / 1000),
                         static_cast<unsigned>(real_ms % 1000));
        else
            nuv_snprintf(suffix, sizeof suffix, " %llu", static_cast<unsigned long long>(real_ms));
    }
    auto new_job = [&](gather_entry *e) {
        pass_job *job = make<pass_job>();
        job->entry = e;
        job->format = format;
        std::memcpy(job->suffix, suffix, sizeof suffix);
        return job;
    };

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
    sum_totals totals;
    tvec<pass_job *> jobs;
    jobs.push_back(new_job(nullptr));
    jobs[0]->registry = &p->registry;
    jobs[0]->own = p;
    jobs[0]->totals = &totals;
    run_pass(jobs[0]);
    for (call_slot &s : slots)
        if (s.job->entry->thread) {
            s.job->totals = &totals;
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
                totals.pending += s.job->sums.size();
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
    note_held(totals);
    for (pass_job *job : jobs)
        if (!job->totals)
            fold_job(totals, job);
    merge(g, jobs, totals, body, for_log, for_log ? p->log_described : nullptr, format);
    for (pass_job *job : jobs)
        job_free(job);
    return true;
}

uint64_t prometheus_gather_sum_series_peak(bool reset)
{
    return reset ? sum_series_peak_.exchange(0) : sum_series_peak_.load();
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

bool prometheus_gathering(nuv_prometheus *p)
{
    prometheus_gather *g = p->gather;
    std::lock_guard<std::mutex> lock(g->mu);
    return !g->entries.empty();
}
