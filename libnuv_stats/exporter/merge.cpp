// The series merge of a gathered publication (merge.h).
//
// A registry's pass hands its series to the gather's renderer
// (collect_renderer), which keeps a family record per family (its
// description) and hands each series on:
// - a family that is not summed to the renderer of the publication's format,
//   into the pass's bytes: its series change in the merge only in their
//   place, so they are rendered on the registry's own loop, the loops'
//   passes in parallel, and the merge puts those bytes after the family's
//   one description. A renderer's output for the series of one family,
//   written without a description, is what may follow the renderer's own
//   begin of that family (text lines; complete protobuf messages, which the
//   readers join);
// - a summed family's series into the publication's running totals when the
//   pass runs on the exporter's loop (its own registry's, a thread
//   registry's); a pass on another loop copies them into its store, a record
//   per series in one word array, and they are added up when it comes back
//   (sum_totals_fold). What the publication holds of summed families is
//   then their distinct series, and the series of the other loops' passes
//   between their end and the merge. The merge hands the totals to the
//   format's renderer.
//
// Sums. Values, classic counters and counts add up. Native histograms of
// different schemas or zero thresholds are reduced to the coarsest schema
// (bucket k of schema s lies in bucket ceil(k / 2^(s - t)) of schema t) and
// the widest zero bucket (a bucket whose upper bound is at most the
// threshold joins the zero count), as one histogram's own reduction does;
// the infinities keep their bucket. Each series and bucket keeps the latest
// exemplar (by timestamp) of any registry.
#define NUV_BUG_FILE "prometheus"

#include "exporter/merge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "exposition/walk.h"
#include "model/exemplars.h"
#include "model/family_cap.h"
#include "model/model.h"
#include "model/native_hist.h"
#include "model/tagged.h"
#include "model/thread_registry.h"

namespace {

char *copy_text(const char *s) { return __nuv_strdup(0, NUV_SITE, 1, s); }

// A set of names with copies of them.
struct owned_names {
    name_set set;
    tvec<char *> copies;
    bool contains(std::string_view name) const { return set.count(name) != 0; }
    bool insert(std::string_view name)
    {
        if (set.count(name))
            return false;
        char *copy = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, name.size() + 1));
        if (!name.empty())
            std::memcpy(copy, name.data(), name.size());
        copies.push_back(copy);
        set.insert(std::string_view(copy, name.size()));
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

// One family of a pass: its description (copies), and where its series
// lie in the pass's store.
struct family_rec {
    char *name = nullptr;
    char *help = nullptr;
    uint32_t type = 0;
    bool labeled = false;
    bool native = false;
    bool summed = false;
    int32_t cap = 0; // a summed family's cap in this registry (0: none)
    tvec<double> bounds;
    tvec<char *> label_names;
    uint32_t offset = 0, bytes = 0; // not summed: its rendered series in the pass's text
    size_t first = 0, end = 0;      // summed, kept: its series records in the store's words
    uint32_t series = 0;
    family_rec() = default;
    family_rec(const family_rec &) = delete;
    family_rec &operator=(const family_rec &) = delete;
    ~family_rec()
    {
        __nuv_free(name);
        __nuv_free(help);
        for (char *c : label_names)
            __nuv_free(c);
    }
    family_desc desc() const
    {
        family_desc d{};
        d.m = nullptr;
        d.name = name;
        d.help = help;
        d.type = type;
        d.labeled = labeled;
        d.native = native;
        d.bounds = {const_cast<double *>(bounds.data()), int32_t(bounds.size())};
        d.label_names = label_names.data();
        d.label_count = int32_t(label_names.size());
        d.constant = {nullptr, nullptr, 0, nullptr};
        return d;
    }
};

// Whether b may join the family a began: the same type, help and bounds;
// for a summed family also the same form, label names and kind of
// histogram, since its series are added up (other families' series stand
// side by side, whatever labels each has).
bool same_description(const family_rec &a, const family_rec &b)
{
    if (a.summed != b.summed || a.type != b.type || a.bounds != b.bounds || std::strcmp(a.help, b.help) != 0)
        return false;
    if (!a.summed)
        return true;
    if (a.native != b.native || a.labeled != b.labeled || a.label_names.size() != b.label_names.size())
        return false;
    for (size_t i = 0; i < a.label_names.size(); i++)
        if (std::strcmp(a.label_names[i], b.label_names[i]) != 0)
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// A stored series, in words: the head, the classic counters, the native
// part (head and pairs), the exemplars (each a head and its text), then the
// label values (each ended by a zero).
struct stored_head {
    uint32_t words;   // of the whole record
    uint16_t nlabels; // label values
    uint8_t overflow; // the overflow child's series
    uint8_t native;   // a native part follows the counters
    uint32_t ncounts;
    uint32_t nex;     // exemplar slots (empty ones included)
    uint32_t label_bytes;
    uint32_t pad_;
    double value;
};
struct stored_native {
    int32_t schema;
    uint32_t npos, nneg; // pairs, negative ones first
    uint32_t pad_;
    double zero_threshold;
    uint64_t zero_count, nan_count, pos_inf, neg_inf;
};
struct stored_exemplar {
    double value, timestamp;
    uint32_t npairs, bytes; // bytes of text (0: an empty slot)
};
static_assert(sizeof(stored_head) % 8 == 0 && sizeof(stored_native) % 8 == 0 && sizeof(stored_exemplar) % 8 == 0 &&
                  sizeof(native_pair) == 16,
              "records of whole words");

size_t words_of(size_t bytes) { return (bytes + 7) / 8; }

// The size of an exemplar slot's text.
uint32_t exemplar_bytes(const exemplar_slot &e)
{
    if (!e.text)
        return 0;
    const char *p = e.text;
    for (uint32_t i = 0; i < 2 * e.npairs; i++)
        p += std::strlen(p) + 1;
    return uint32_t(p - e.text);
}

// Appends series s of family d to words (the counters and buckets read
// once, as the renderers read them).
void store_series(tvec<uint64_t> &words, const family_desc &d, const series_view &s, bool overflow)
{
    const size_t at = words.size();
    size_t label_bytes = 0;
    for (int32_t i = 0; i < s.labels.count; i++)
        label_bytes += std::strlen(s.labels.values[i]) + 1;
    const uint32_t ncounts = s.counts ? uint32_t(d.bounds.count) + 1 : 0;
    words.resize(at + words_of(sizeof(stored_head)) + ncounts);
    if (s.native) {
        const size_t nat = words.size();
        words.resize(nat + words_of(sizeof(stored_native)));
        uint32_t npos = 0, nneg = 0;
        auto push = [&](int32_t k, uint64_t c) {
            const native_pair p{k, c};
            const size_t w = words.size();
            words.resize(w + 2);
            std::memcpy(&words[w], &p, sizeof p);
        };
        s.native->neg.each([&](int32_t k, uint64_t c) {
            push(k, c);
            nneg++;
        });
        s.native->pos.each([&](int32_t k, uint64_t c) {
            push(k, c);
            npos++;
        });
        stored_native n{};
        n.schema = s.native->schema;
        n.npos = npos;
        n.nneg = nneg;
        n.zero_threshold = s.native->zero_threshold;
        n.zero_count = s.native->zero_count;
        n.nan_count = s.native->nan_count;
        n.pos_inf = s.native->pos.inf;
        n.neg_inf = s.native->neg.inf;
        std::memcpy(&words[nat], &n, sizeof n);
    }
    for (uint32_t i = 0; i < s.nex; i++) {
        const exemplar_slot &e = s.ex[i];
        const stored_exemplar h{e.value, e.timestamp, e.npairs, exemplar_bytes(e)};
        const size_t w = words.size();
        words.resize(w + words_of(sizeof h) + words_of(h.bytes));
        std::memcpy(&words[w], &h, sizeof h);
        if (h.bytes)
            std::memcpy(&words[w + words_of(sizeof h)], e.text, h.bytes);
    }
    const size_t lw = words.size();
    words.resize(lw + words_of(label_bytes));
    char *lp = reinterpret_cast<char *>(&words[lw]);
    for (int32_t i = 0; i < s.labels.count; i++) {
        const size_t n = std::strlen(s.labels.values[i]) + 1;
        std::memcpy(lp, s.labels.values[i], n);
        lp += n;
    }
    for (uint32_t i = 0; i < ncounts; i++)
        words[at + words_of(sizeof(stored_head)) + i] = count_load(&s.counts[i]);
    stored_head h{};
    h.words = uint32_t(words.size() - at);
    h.nlabels = uint16_t(s.labels.count);
    h.overflow = overflow;
    h.native = s.native != nullptr;
    h.ncounts = ncounts;
    h.nex = s.nex;
    h.label_bytes = uint32_t(label_bytes);
    h.value = s.value;
    std::memcpy(&words[at], &h, sizeof h);
}

// What a stored series reads back as: the view and the arrays it points
// into (the reader's, reused from one series to the next).
struct series_reader {
    tvec<char *> values;
    tvec<exemplar_slot> slots;
    native_view nv{};
    series_view view{};
    bool overflow = false;
    const char *key = nullptr; // the label values, each ended by a zero
    uint32_t key_len = 0;

    // Reads the record at p; returns the words it takes.
    uint32_t read(const uint64_t *p, const family_rec &f)
    {
        stored_head h;
        std::memcpy(&h, p, sizeof h);
        const uint64_t *q = p + words_of(sizeof h);
        view = {};
        view.value = h.value;
        view.constant = nullptr; // a summed family has none
        if (h.ncounts)
            view.counts = q;
        q += h.ncounts;
        if (h.native) {
            stored_native n;
            std::memcpy(&n, q, sizeof n);
            q += words_of(sizeof n);
            auto *pairs = reinterpret_cast<const native_pair *>(q);
            nv = {};
            nv.schema = n.schema;
            nv.zero_threshold = n.zero_threshold;
            nv.zero_count = n.zero_count;
            nv.nan_count = n.nan_count;
            nv.neg = {nullptr, 0, 0, pairs, n.nneg, n.neg_inf};
            nv.pos = {nullptr, 0, 0, pairs + n.nneg, n.npos, n.pos_inf};
            view.native = &nv;
            q += 2 * size_t(n.npos + n.nneg);
        }
        slots.resize(h.nex);
        for (uint32_t i = 0; i < h.nex; i++) {
            stored_exemplar e;
            std::memcpy(&e, q, sizeof e);
            q += words_of(sizeof e);
            slots[i] = {e.bytes ? const_cast<char *>(reinterpret_cast<const char *>(q)) : nullptr, e.npairs, e.bytes,
                        e.value, e.timestamp};
            q += words_of(e.bytes);
        }
        view.ex = h.nex ? slots.data() : nullptr;
        view.nex = h.nex;
        key = reinterpret_cast<const char *>(q);
        key_len = h.label_bytes;
        overflow = h.overflow;
        values.resize(h.nlabels);
        const char *v = key;
        for (uint32_t i = 0; i < h.nlabels; i++, v += std::strlen(v) + 1)
            values[i] = const_cast<char *>(v);
        if (overflow)
            view.labels = {family_overflow_names, values.data(), 1, nullptr};
        else
            view.labels = {f.label_names.data(), values.data(), int32_t(h.nlabels), nullptr};
        return h.words;
    }
};

// ---------------------------------------------------------------------------
// Sums.

// An exemplar owned by a total.
struct owned_exemplar {
    tvec<char> text;
    uint32_t npairs = 0;
    double value = 0, timestamp = 0;
    bool set = false;
};

// A native histogram's sum: sorted pairs per sign.
struct native_sum {
    int32_t schema = 0;
    double zero_threshold = 0;
    uint64_t zero_count = 0, nan_count = 0, pos_inf = 0, neg_inf = 0;
    tvec<native_pair> pos, neg;
};

int32_t reduced_index(int32_t k, int32_t by) { return by ? int32_t((int64_t(k) + (int64_t(1) << by) - 1) >> by) : k; }

// Pairs reduced by `by` schemas (still sorted: the reduction keeps order).
void reduce_pairs(tvec<native_pair> &v, int32_t by)
{
    size_t out = 0;
    for (size_t i = 0; i < v.size(); i++) {
        const int32_t k = reduced_index(v[i].index, by);
        if (out > 0 && v[out - 1].index == k)
            v[out - 1].count += v[i].count;
        else
            v[out++] = {k, v[i].count};
    }
    v.resize(out);
}

// Moves the buckets wholly inside the zero bucket into its count.
void widen_zero(tvec<native_pair> &v, int32_t schema, double threshold, uint64_t *zero)
{
    size_t out = 0;
    for (const native_pair &p : v) {
        if (native_upper_bound(p.index, schema) <= threshold)
            *zero += p.count;
        else
            v[out++] = p;
    }
    v.resize(out);
}

// Adds the pairs of `side` (schema `from`) to the sorted pairs `to` (schema
// `schema`, zero bucket `threshold`); returns what joined the zero bucket.
uint64_t add_side(tvec<native_pair> &to, tvec<native_pair> &scratch, const native_side &side, int32_t from,
                  int32_t schema, double threshold)
{
    uint64_t zero = 0;
    scratch.clear();
    side.each([&](int32_t k, uint64_t c) {
        const int32_t r = reduced_index(k, from - schema);
        if (native_upper_bound(r, schema) <= threshold)
            zero += c;
        else if (!scratch.empty() && scratch.back().index == r)
            scratch.back().count += c;
        else
            scratch.push_back({r, c});
    });
    if (scratch.empty())
        return zero;
    tvec<native_pair> merged;
    merged.reserve(to.size() + scratch.size());
    size_t i = 0, j = 0;
    while (i < to.size() || j < scratch.size()) {
        if (j == scratch.size() || (i < to.size() && to[i].index < scratch[j].index))
            merged.push_back(to[i++]);
        else if (i == to.size() || scratch[j].index < to[i].index)
            merged.push_back(scratch[j++]);
        else {
            merged.push_back({to[i].index, to[i].count + scratch[j].count});
            i++, j++;
        }
    }
    to.swap(merged);
    return zero;
}

void native_add(native_sum &a, const native_view &h, bool first)
{
    if (first) {
        a.schema = h.schema;
        a.zero_threshold = h.zero_threshold;
    }
    const int32_t schema = std::min(a.schema, h.schema);
    const double threshold = std::max(a.zero_threshold, h.zero_threshold);
    if (a.schema > schema) {
        reduce_pairs(a.pos, a.schema - schema);
        reduce_pairs(a.neg, a.schema - schema);
        a.schema = schema;
    }
    if (threshold > a.zero_threshold) {
        widen_zero(a.pos, schema, threshold, &a.zero_count);
        widen_zero(a.neg, schema, threshold, &a.zero_count);
        a.zero_threshold = threshold;
    }
    tvec<native_pair> scratch;
    a.zero_count += add_side(a.pos, scratch, h.pos, h.schema, schema, threshold);
    a.zero_count += add_side(a.neg, scratch, h.neg, h.schema, schema, threshold);
    a.zero_count += h.zero_count;
    a.nan_count += h.nan_count;
    a.pos_inf += h.pos.inf;
    a.neg_inf += h.neg.inf;
}

// The totals of one series of a summed family.
struct sum_total {
    char *key;
    uint32_t key_len;
    bool overflow;
    bool any = false;  // a series was added
    uint64_t rank = 0; // where the publication's order meets it first: registry, then its walk
    double value = 0;
    tvec<uint64_t> counts;
    native_sum *native = nullptr;
    tvec<owned_exemplar> ex;
    sum_total(char *k, uint32_t n, bool o) : key(k), key_len(n), overflow(o) {}
    sum_total(sum_total &&o) noexcept
        : key(o.key), key_len(o.key_len), overflow(o.overflow), any(o.any), rank(o.rank), value(o.value),
          counts(std::move(o.counts)), native(o.native), ex(std::move(o.ex))
    {
        o.key = nullptr;
        o.native = nullptr;
    }
    sum_total(const sum_total &) = delete;
    ~sum_total()
    {
        __nuv_free(key);
        if (native)
            unmake(native);
    }
};

// Adds series s to total t.
void add_to_total(sum_total &t, const series_view &s, uint32_t ncounts)
{
    const bool first = !t.any;
    t.any = true;
    t.value += s.value;
    if (s.counts) {
        if (t.counts.size() < ncounts)
            t.counts.resize(ncounts);
        for (uint32_t k = 0; k < ncounts; k++)
            t.counts[k] += count_load(&s.counts[k]);
    }
    if (s.native) {
        const bool first_native = !t.native;
        if (!t.native)
            t.native = make<native_sum>();
        native_add(*t.native, *s.native, first || first_native);
    }
    if (s.nex > t.ex.size())
        t.ex.resize(s.nex);
    for (uint32_t i = 0; i < s.nex; i++) {
        const exemplar_slot &e = s.ex[i];
        owned_exemplar &o = t.ex[i];
        if (!e.text || (o.set && o.timestamp >= e.timestamp))
            continue;
        const uint32_t n = exemplar_bytes(e);
        o.text.assign(e.text, e.text + n);
        o.npairs = e.npairs;
        o.value = e.value;
        o.timestamp = e.timestamp;
        o.set = true;
    }
}

// What a total reads as: a series view over its sums.
struct total_reader {
    tvec<char *> values;
    tvec<exemplar_slot> slots;
    native_view nv{};
    series_view view{};
    const series_view &read(const sum_total &t, const family_rec &f)
    {
        view = {};
        view.value = t.value;
        view.counts = t.counts.empty() ? nullptr : t.counts.data();
        if (t.native) {
            const native_sum &n = *t.native;
            nv = {};
            nv.schema = n.schema;
            nv.zero_threshold = n.zero_threshold;
            nv.zero_count = n.zero_count;
            nv.nan_count = n.nan_count;
            nv.neg = {nullptr, 0, 0, n.neg.data(), uint32_t(n.neg.size()), n.neg_inf};
            nv.pos = {nullptr, 0, 0, n.pos.data(), uint32_t(n.pos.size()), n.pos_inf};
            view.native = &nv;
        }
        slots.resize(t.ex.size());
        for (size_t i = 0; i < t.ex.size(); i++) {
            const owned_exemplar &o = t.ex[i];
            slots[i] = {o.set ? const_cast<char *>(o.text.data()) : nullptr, o.npairs, uint32_t(o.text.size()),
                        o.value, o.timestamp};
        }
        view.ex = slots.empty() ? nullptr : slots.data();
        view.nex = uint32_t(slots.size());
        if (t.overflow) {
            view.labels = {family_overflow_names, family_overflow_values, 1, nullptr};
            return view;
        }
        values.clear();
        const char *v = t.key;
        for (size_t i = 0; i < f.label_names.size(); i++, v += std::strlen(v) + 1)
            values.push_back(const_cast<char *>(v));
        view.labels = {f.label_names.data(), values.data(), int32_t(f.label_names.size()), nullptr};
        return view;
    }
};

} // namespace

// The totals of one summed family description.
struct sum_family {
    family_rec *desc = nullptr; // a copy of the first description (owned)
    int32_t cap = 0;            // the smallest cap of any registry's family (0: none)
    name_map index;             // key (label values; the overflow series: one 0xff byte) -> totals
    tvec<sum_total> totals;     // in order of first appearance
    ~sum_family()
    {
        if (desc)
            unmake(desc);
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

struct gathered_pass {
    uint32_t order = 0;   // the registry's place in the publication
    uint32_t walked = 0;  // summed series met so far, for their rank
    text_format format = TEXT_OPENMETRICS;
    const renderer *format_renderer = nullptr; // the publication's format's
    void *render_state = nullptr;              // the format's state for this pass (renderer::fork)
    bool forked = false;                       // render_state is this pass's own
    char suffix[32] = {0};                     // what ends each sample line (a log file's timestamps)
    tvec<family_rec *> families;
    bufqueue text;            // the families that are not summed, rendered
    tvec<uint64_t> sum_words; // the series of summed families kept (no totals)
    size_t kept_sums = 0;     // series in sum_words
    sum_totals *totals = nullptr;
    sum_family *summing = nullptr; // the summed family being walked (with totals)
    tvec<char> key;                // scratch
    // The merge reads the text from its front while it asks for increasing
    // offsets, else from one copy of it.
    uint32_t consumed = 0;
    char *linear = nullptr;
    uint32_t last_family = 0;
    gathered_pass() { bufqueue_init(&text); }
    ~gathered_pass()
    {
        for (family_rec *f : families)
            unmake(f);
        bufqueue_clear(&text);
        __nuv_free(linear);
        if (forked)
            format_renderer->join(nullptr, render_state);
    }
};

struct merge_memory {
    owned_names left_out;   // family names logged as left out
    name_map admitted_at;   // summed family description key -> admitted[]
    tvec<char *> admitted_keys;
    tvec<owned_names *> admitted;
    ~merge_memory()
    {
        for (owned_names *a : admitted)
            unmake(a);
        for (char *k : admitted_keys)
            __nuv_free(k);
    }
};

namespace {

std::atomic<uint64_t> sum_series_peak_{0};

void note_held(const sum_totals &t)
{
    const uint64_t held = t.series + t.pending;
    uint64_t peak = sum_series_peak_.load(std::memory_order_relaxed);
    while (held > peak && !sum_series_peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

// The key of a summed family's description (what same_description compares).
void description_key(const family_rec &f, tvec<char> &key)
{
    key.clear();
    auto add = [&](const void *p, size_t n) {
        key.insert(key.end(), static_cast<const char *>(p), static_cast<const char *>(p) + n);
    };
    auto add_str = [&](const char *str) { add(str, std::strlen(str) + 1); };
    add_str(f.name);
    add_str(f.help);
    const uint32_t flags = f.type | (f.native ? 0x100u : 0) | (f.labeled ? 0x200u : 0);
    add(&flags, sizeof flags);
    const uint32_t nlabels = uint32_t(f.label_names.size());
    add(&nlabels, sizeof nlabels);
    for (const char *n : f.label_names)
        add_str(n);
    const uint32_t nbounds = uint32_t(f.bounds.size());
    add(&nbounds, sizeof nbounds);
    if (nbounds)
        add(f.bounds.data(), sizeof(double) * nbounds);
}

family_rec *copy_rec(const family_rec &f)
{
    family_rec *c = make<family_rec>();
    c->name = copy_text(f.name);
    c->help = copy_text(f.help);
    c->type = f.type;
    c->labeled = f.labeled;
    c->native = f.native;
    c->summed = f.summed;
    c->bounds = f.bounds;
    for (const char *n : f.label_names)
        c->label_names.push_back(copy_text(n));
    return c;
}

// The totals of a summed family's description, made on first use.
sum_family *totals_of(sum_totals &t, const family_rec &f)
{
    tvec<char> key;
    description_key(f, key);
    auto it = t.index.find(std::string_view(key.data(), key.size()));
    sum_family *sf;
    if (it != t.index.end()) {
        sf = t.families[it->second];
    } else {
        char *copy = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, key.size()));
        std::memcpy(copy, key.data(), key.size());
        t.keys.push_back(copy);
        t.index.emplace(std::string_view(copy, key.size()), static_cast<uint32_t>(t.families.size()));
        sf = make<sum_family>();
        sf->desc = copy_rec(f);
        t.families.push_back(sf);
    }
    if (f.cap > 0 && (sf->cap == 0 || f.cap < sf->cap))
        sf->cap = f.cap;
    return sf;
}

// Adds one series to its family's totals; rank: where the publication's
// order meets it (sum_total).
void add_series(sum_totals &t, sum_family *f, std::string_view key, bool overflow, const series_view &s,
                uint64_t rank)
{
    static const char overflow_key[] = "\xff";
    if (overflow)
        key = std::string_view(overflow_key, 1);
    auto it = f->index.find(key);
    uint32_t at;
    if (it == f->index.end()) {
        char *copy = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, key.size() + 1));
        if (!key.empty()) // a plain metric's key is empty
            std::memcpy(copy, key.data(), key.size());
        at = static_cast<uint32_t>(f->totals.size());
        f->totals.emplace_back(copy, static_cast<uint32_t>(key.size()), overflow);
        f->index.emplace(std::string_view(copy, key.size()), at);
        f->totals[at].rank = rank;
        t.series++;
        note_held(t);
    } else {
        at = it->second;
        f->totals[at].rank = std::min(f->totals[at].rank, rank);
    }
    add_to_total(f->totals[at], s, uint32_t(f->desc->bounds.size()) + 1);
}

// ---------------------------------------------------------------------------
// The gather's renderer: copies each series into the pass's store.

void collect_begin(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    auto *g = static_cast<gathered_pass *>(ctx->render_arg);
    family_rec *f = make<family_rec>();
    f->name = copy_text(d->name);
    f->help = copy_text(d->help);
    f->type = d->type;
    f->labeled = d->labeled;
    f->native = d->native;
    f->summed = d->m && metric_summed(d->m);
    if (f->summed && d->labeled)
        f->cap = family_cap_of(as_family(d->m));
    if (d->type == NUV_METRIC_HISTOGRAM && d->bounds.count)
        f->bounds.assign(d->bounds.bounds, d->bounds.bounds + d->bounds.count);
    for (int32_t i = 0; i < d->label_count; i++)
        f->label_names.push_back(copy_text(d->label_names[i]));
    f->first = f->end = g->sum_words.size();
    f->offset = g->text.bytes;
    g->families.push_back(f);
    g->summing = f->summed && g->totals ? totals_of(*g->totals, *f) : nullptr;
    if (!f->summed) {
        // Its series go straight to the format's renderer.
        g->format_renderer->begin(ctx, d);
        ctx->family_series = g->format_renderer->series;
    }
}

void collect_series(nuv_stats_serialize_ctx *ctx, const family_desc *d, const series_view *s)
{
    auto *g = static_cast<gathered_pass *>(ctx->render_arg);
    family_rec *f = g->families.back();
    f->series++;
    // The overflow child's one label value is its own: its series is summed
    // and written apart.
    const bool overflow = s->labels.names == family_overflow_names;
    if (f->summed && g->summing) {
        tvec<char> &key = g->key;
        key.clear();
        if (!overflow)
            for (int32_t i = 0; i < s->labels.count; i++)
                key.insert(key.end(), s->labels.values[i], s->labels.values[i] + std::strlen(s->labels.values[i]) + 1);
        add_series(*g->totals, g->summing, std::string_view(key.data(), key.size()), overflow, *s,
                   uint64_t(g->order) << 32 | g->walked++);
        return;
    }
    g->kept_sums++;
    store_series(g->sum_words, *d, *s, overflow);
    f->end = g->sum_words.size();
}

void collect_end(nuv_stats_serialize_ctx *ctx)
{
    auto *g = static_cast<gathered_pass *>(ctx->render_arg);
    g->summing = nullptr;
    family_rec *f = g->families.back();
    if (!f->summed) {
        g->format_renderer->end(ctx);
        f->bytes = g->text.bytes - f->offset;
        f->series = f->bytes / 64 + 1; // about as many lines, for the merge's checkpoints
    }
}

constinit const renderer collect_renderer = {collect_begin, collect_series, collect_end, nullptr};

// Once more than half full, room for three times what is held: the next
// growth comes after half as much again (amortised as a vector's own).
template <typename V> void make_room_in(V &v)
{
    if (v.size() * 2 > v.capacity())
        v.reserve(3 * v.size());
}

void make_room_in_map(name_map &m)
{
    if (float(m.size()) * 2 > float(m.bucket_count()) * m.max_load_factor())
        m.reserve(3 * m.size());
}

// Visits the stored series of family f of pass g.
template <typename Fn> void each_stored(const gathered_pass *g, const family_rec &f, series_reader &r, Fn fn)
{
    const uint64_t *words = g->sum_words.data();
    for (size_t at = f.first; at < f.end;) {
        at += r.read(words + at, f);
        fn(r);
    }
}

// Appends bytes [offset, offset + n) of the pass's text.
void copy_text(gathered_pass *g, uint32_t offset, uint32_t n, bufqueue *out)
{
    if (g->linear) {
        __bufqueue_write(NUV_SITE, out, g->linear + offset, n);
        return;
    }
    NUV_ASSERT(offset >= g->consumed);
    bufqueue_drain(&g->text, offset - g->consumed);
    g->consumed = offset + n;
    while (n > 0) {
        const char *chunk;
        uint32_t k = bufqueue_peek(&g->text, &chunk);
        NUV_ASSERT(k > 0);
        k = k < n ? k : n;
        __bufqueue_write(NUV_SITE, out, chunk, k);
        bufqueue_drain(&g->text, k);
        n -= k;
    }
}

// ---------------------------------------------------------------------------
// The merge.

struct merged_family {
    const family_rec *first;
    tvec<std::pair<gathered_pass *, const family_rec *>> parts;
};

// Admits the label sets of a capped summed family (see merge.h); marks the
// others in `overflow`.
void admit(merge_memory *mem, sum_family *sf, const tvec<uint32_t> &order, tvec<bool> &overflowed)
{
    overflowed.assign(sf->totals.size(), false);
    if (sf->cap <= 0)
        return;
    // Recorded under the cap too: the label sets that have their series now
    // keep them when newcomers later pass the cap.
    tvec<char> key;
    description_key(*sf->desc, key);
    const std::string_view k(key.data(), key.size());
    owned_names *before = nullptr;
    auto it = mem->admitted_at.find(k);
    if (it != mem->admitted_at.end())
        before = mem->admitted[it->second];
    size_t places = size_t(sf->cap);
    tvec<bool> keep(sf->totals.size(), false);
    if (before)
        for (size_t j = 0; j < order.size() && places; j++) {
            const uint32_t i = order[j];
            const sum_total &t = sf->totals[i];
            if (!t.overflow && before->contains(std::string_view(t.key, t.key_len))) {
                keep[i] = true;
                places--;
            }
        }
    for (size_t j = 0; j < order.size() && places; j++) {
        const uint32_t i = order[j];
        if (!sf->totals[i].overflow && !keep[i]) {
            keep[i] = true;
            places--;
        }
    }
    owned_names *now = make<owned_names>();
    for (size_t i = 0; i < sf->totals.size(); i++) {
        const sum_total &t = sf->totals[i];
        if (t.overflow)
            continue;
        if (keep[i])
            now->insert(std::string_view(t.key, t.key_len));
        else
            overflowed[i] = true;
    }
    if (before) {
        unmake(before);
        mem->admitted[it->second] = now;
    } else {
        char *copy = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, key.size()));
        std::memcpy(copy, key.data(), key.size());
        mem->admitted_keys.push_back(copy);
        mem->admitted_at.emplace(std::string_view(copy, key.size()), uint32_t(mem->admitted.size()));
        mem->admitted.push_back(now);
    }
}

// Hands a summed family's totals to the renderer: each series once, in
// the publication's order (registries in order, each in its walk's),
// without constant labels; beyond the cap into the overflow series, written
// last.
void write_sums(nuv_stats_serialize_ctx *ctx, merge_memory *mem, sum_family *sf, const family_desc &d)
{
    tvec<uint32_t> order(sf->totals.size());
    for (uint32_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return sf->totals[a].rank < sf->totals[b].rank; });
    tvec<bool> overflowed;
    admit(mem, sf, order, overflowed);
    const uint32_t ncounts = uint32_t(d.bounds.count) + 1;
    sum_total overflow(nullptr, 0, true);
    bool any_overflow = false;
    total_reader r;
    for (const uint32_t i : order) {
        const sum_total &t = sf->totals[i];
        if (t.overflow || overflowed[i]) {
            add_to_total(overflow, r.read(t, *sf->desc), ncounts);
            any_overflow = true;
            continue;
        }
        walk_series(ctx, &d, &r.read(t, *sf->desc));
        pass_lines(ctx, series_lines(&d));
    }
    if (any_overflow) {
        walk_series(ctx, &d, &r.read(overflow, *sf->desc));
        pass_lines(ctx, series_lines(&d));
    }
}

} // namespace

gathered_pass *gathered_pass_new(uint32_t order, text_format format, const char *suffix, uint32_t bufsize,
                                 void *render_state, bool elsewhere)
{
    gathered_pass *g = make<gathered_pass>();
    g->order = order;
    g->format = format;
    g->format_renderer = &renderer_of(format);
    g->render_state = render_state;
    if (elsewhere && render_state && g->format_renderer->fork) {
        g->render_state = g->format_renderer->fork(render_state);
        g->forked = true;
    }
    std::strncpy(g->suffix, suffix, sizeof g->suffix - 1);
    g->text.bufsize = bufsize;
    return g;
}
void gathered_pass_free(gathered_pass *g)
{
    if (g)
        unmake(g);
}

void gathered_pass_collect(nuv_stats_serialize_ctx *ctx, gathered_pass *g, sum_totals *totals)
{
    g->totals = totals;
    ctx->rend = &collect_renderer;
    ctx->render_arg = g;
    ctx->queue = &g->text;
    ctx->format = g->format;
    ctx->render_state = g->render_state;
    ctx->suffix = g->suffix;
    ctx->append_mode = SERIALIZE_SAMPLES_ONLY;
}

size_t gathered_pass_kept_sums(const gathered_pass *g) { return g->kept_sums; }

void gathered_pass_join_state(gathered_pass *g, void *render_state)
{
    if (!g->forked)
        return;
    g->format_renderer->join(render_state, g->render_state);
    g->forked = false;
    g->render_state = nullptr;
}

void gathered_pass_make_room(gathered_pass *g)
{
    make_room_in(g->families);
    make_room_in(g->sum_words);
    if (sum_family *f = g->summing) {
        make_room_in(f->totals);
        make_room_in_map(f->index);
    }
}

sum_totals *sum_totals_new() { return make<sum_totals>(); }
void sum_totals_free(sum_totals *t)
{
    if (t)
        unmake(t);
}

void sum_totals_pending(sum_totals *t, size_t series)
{
    t->pending += series;
    note_held(*t);
}

void sum_totals_fold(sum_totals *t, gathered_pass *g)
{
    series_reader r;
    tvec<char> key;
    for (family_rec *f : g->families) {
        if (!f->summed || !f->series)
            continue;
        sum_family *sf = totals_of(*t, *f);
        each_stored(g, *f, r, [&](const series_reader &s) {
            add_series(*t, sf, std::string_view(s.key, s.key_len), s.overflow, s.view,
                       uint64_t(g->order) << 32 | g->walked++);
        });
        f->first = f->end; // added: the merge finds the family's series in the totals
    }
    t->pending -= std::min(t->pending, g->kept_sums);
    g->kept_sums = 0;
    tvec<uint64_t>().swap(g->sum_words);
}

merge_memory *merge_memory_new() { return make<merge_memory>(); }
void merge_memory_free(merge_memory *m)
{
    if (m)
        unmake(m);
}

uint64_t merge_sum_series_peak(bool reset) { return reset ? sum_series_peak_.exchange(0) : sum_series_peak_.load(); }

void merge_publication(nuv_stats_serialize_ctx *ctx, gathered_pass *const *passes, size_t npasses,
                       sum_totals *totals, merge_memory *memory)
{
    tvec<merged_family> order;
    name_map index;
    tvec<char> key;
    for (size_t pi = 0; pi < npasses; pi++) {
        gathered_pass *g = passes[pi];
        for (const family_rec *fp : g->families) {
            const family_rec &f = *fp;
            auto it = index.find(std::string_view(f.name));
            if (it == index.end()) {
                // A new name: it joins unless its names meet another family's.
                const family_clash c = names_clash(f.name, f.type, [&](std::string_view stem, std::string_view sfx) {
                    key.assign(stem.begin(), stem.end());
                    key.insert(key.end(), sfx.begin(), sfx.end());
                    auto hit = index.find(std::string_view(key.data(), key.size()));
                    if (hit == index.end())
                        return family_found{};
                    return family_found{order[hit->second].first->name, order[hit->second].first->type};
                });
                if (c.kind != CLASH_NONE) {
                    if (memory->left_out.insert(f.name))
                        nuv_log(0, "prometheus: family '%s' left out: its names meet those of family '%s'", f.name,
                                c.other.name);
                    continue;
                }
                it = index.emplace(std::string_view(f.name), static_cast<uint32_t>(order.size())).first;
                order.push_back(merged_family{&f, {}});
            } else if (!same_description(*order[it->second].first, f)) {
                if (memory->left_out.insert(f.name))
                    nuv_log(0, "prometheus: family '%s' differs between registries", f.name);
                continue;
            }
            const uint32_t at = it->second;
            if (!f.summed) {
                if (at < g->last_family && !g->linear) {
                    g->linear = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, size_t(g->text.bytes) + 1));
                    bufqueue_copy(&g->text, g->linear, g->text.bytes);
                }
                g->last_family = at;
            }
            order[at].parts.emplace_back(g, &f);
        }
    }
    render_scratch scratch;
    render_scratch *caller_scratch = ctx->scratch;
    ctx->scratch = &scratch;
    if (!ctx->rend)
        ctx->rend = &renderer_of(ctx->format);
    ctx->cursor = nullptr;
    ctx->desc = nullptr;
    ctx->lines = 0;
    if (!ctx->checkpoint)
        ctx->check_lines = UINT32_MAX;
    for (merged_family &mf : order) {
        const family_desc d = mf.first->desc();
        ctx->begun = false;
        if (mf.first->summed) {
            write_sums(ctx, memory, totals_of(*totals, *mf.first), d);
        } else {
            // The description (the renderer's begin), then every
            // registry's rendered series.
            ctx->begun = true;
            pass_renderer(ctx).begin(ctx, &d);
            for (auto &[g, f] : mf.parts) {
                copy_text(g, f->offset, f->bytes, ctx->queue);
                pass_lines(ctx, f->series);
            }
        }
        walk_family_end(ctx);
    }
    const renderer &rd = pass_renderer(ctx);
    if (!ctx->append_mode && rd.finish)
        rd.finish(ctx);
    ctx->scratch = caller_scratch;
}
