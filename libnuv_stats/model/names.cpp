// Names checked where they are made: metric and label names, and the names
// a registry's families write, which must not meet.
//
// One bad name makes a scraper reject the whole exposition, every other
// metric with it, and the host only learns of it from the scraper's log; a
// constructor that refuses the name shows the mistake where it is made, and
// misuse ends the process as every other misuse does.
//
// A family writes its name (HELP and TYPE lines) and sample names: a counter
// name_total, a histogram name_bucket, name_count and name_sum, a gauge its
// name. Two families meet when one of them writes a name the other writes.
// Two sample names can only be equal with equal suffixes (no suffix ends
// another), so it is enough that no family's name equals another family's
// name or one of its sample names. The registry keeps its families by name
// in a hash table, and a construction costs a handful of lookups whatever
// the number of metrics.
#define NUV_BUG_FILE "metric"

#include <cstring>
#include <span>
#include <string_view>

#include "model/exemplars.h"
#include "model/model.h"

struct nuv_stats_names {
    nuv_metric **slots; // open addressing, linear probing; null: empty
    uint32_t mask;      // slot count - 1, a power of two
    uint32_t count;
    exemplar_table *exemplars; // the families' exemplars, or null (exemplars.cpp)
};

namespace {

constexpr uint32_t NAMES_MIN_SLOTS = 16;

constexpr std::string_view SUFFIX_TOTAL = "_total", SUFFIX_BUCKET = "_bucket", SUFFIX_COUNT = "_count",
                           SUFFIX_SUM = "_sum";
constexpr std::string_view all_suffixes[] = {SUFFIX_TOTAL, SUFFIX_BUCKET, SUFFIX_COUNT, SUFFIX_SUM};

// The suffixes of the sample names a family of this type writes.
std::span<const std::string_view> sample_suffixes(uint32_t type)
{
    static constexpr std::string_view counter[] = {SUFFIX_TOTAL};
    static constexpr std::string_view histogram[] = {SUFFIX_BUCKET, SUFFIX_COUNT, SUFFIX_SUM};
    switch (type) {
    case NUV_METRIC_COUNTER:
        return counter;
    case NUV_METRIC_HISTOGRAM:
        return histogram;
    }
    return {};
}

const char *type_name(uint32_t type)
{
    switch (type) {
    case NUV_METRIC_COUNTER:
        return "counter";
    case NUV_METRIC_GAUGE:
        return "gauge";
    case NUV_METRIC_HISTOGRAM:
        return "histogram";
    }
    return "metric";
}

// A name for a one-line message: at most 100 bytes, with quotes, backslashes
// and bytes outside printable ASCII written as \xNN.
struct shown {
    char s[420];
    explicit shown(std::string_view v)
    {
        size_t w = 0;
        for (size_t i = 0; i < v.size() && i < 100; i++) {
            unsigned char c = static_cast<unsigned char>(v[i]);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
                static const char hex[] = "0123456789abcdef";
                s[w++] = '\\', s[w++] = 'x', s[w++] = hex[c >> 4], s[w++] = hex[c & 15];
            } else {
                s[w++] = static_cast<char>(c);
            }
        }
        if (v.size() > 100)
            s[w++] = '.', s[w++] = '.', s[w++] = '.';
        s[w] = '\0';
    }
};

// The site is built where the misuse is found: fn is the caller's name.
#define NAME_MISUSE(fn, ...)                                                     \
    do {                                                                         \
        const nuv_bug_site name_site_ = {NUV_BUG_FILE, fn, __LINE__, nullptr};   \
        nuv_bug_at_msg(&name_site_, __VA_ARGS__);                                \
    } while (0)

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool metric_name_valid(const char *s)
{
    if (!is_letter(*s) && *s != ':')
        return false;
    for (s++; *s; s++)
        if (!is_letter(*s) && !is_digit(*s) && *s != ':')
            return false;
    return true;
}

inline uint32_t name_hash(std::string_view stem, std::string_view suffix)
{
    uint32_t h = 5381;
    for (char c : stem)
        h = h * 33 + static_cast<unsigned char>(c);
    for (char c : suffix)
        h = h * 33 + static_cast<unsigned char>(c);
    return h * 0x9E3779B1u;
}

inline uint32_t home(uint32_t hash, uint32_t mask)
{
    return static_cast<uint32_t>((uint64_t{hash} * (uint64_t{mask} + 1)) >> 32);
}

inline uint32_t metric_home(const nuv_metric *m, uint32_t mask) { return home(name_hash(metric_name(m), {}), mask); }

// The family whose name is stem followed by suffix, or null.
nuv_metric *names_find(const nuv_stats_names *t, std::string_view stem, std::string_view suffix)
{
    if (!t)
        return nullptr;
    for (uint32_t i = home(name_hash(stem, suffix), t->mask);; i = (i + 1) & t->mask) {
        nuv_metric *m = t->slots[i];
        if (!m)
            return nullptr;
        std::string_view n = metric_name(m);
        if (n.size() == stem.size() + suffix.size() && n.substr(0, stem.size()) == stem &&
            n.substr(stem.size()) == suffix)
            return m;
    }
}

void names_place(nuv_metric **slots, uint32_t mask, nuv_metric *m)
{
    uint32_t i = metric_home(m, mask);
    while (slots[i])
        i = (i + 1) & mask;
    slots[i] = m;
}

void names_resize(nuv_stats_names *t, uint32_t size)
{
    auto **slots = static_cast<nuv_metric **>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_metric *) * size));
    if (t->slots) {
        for (uint32_t i = 0; i <= t->mask; i++)
            if (t->slots[i])
                names_place(slots, size - 1, t->slots[i]);
        __nuv_free(t->slots);
    }
    t->slots = slots;
    t->mask = size - 1;
}

void names_free(nuv_stats_registry *r)
{
    if (!r->names)
        return;
    exemplars_free_table(r->names->exemplars);
    __nuv_free(r->names->slots);
    __nuv_free(r->names);
    r->names = nullptr;
}

} // namespace

bool label_name_valid(const char *s)
{
    if (!is_letter(*s))
        return false;
    for (s++; *s; s++)
        if (!is_letter(*s) && !is_digit(*s))
            return false;
    return true;
}

nuv_metric_name *metric_name_of(const nuv_metric *m)
{
    return reinterpret_cast<nuv_metric_name *>(metric_name(m) - offsetof(nuv_metric_name, text));
}

char *metric_name_copy(nuv_stats_registry *r, const char *name)
{
    const size_t len = std::strlen(name) + 1;
    auto *n = static_cast<nuv_metric_name *>(__nuv_zmalloc(0, NUV_SITE, 1, offsetof(nuv_metric_name, text) + len));
    n->registry = r;
    std::memcpy(n->text, name, len);
    return n->text;
}

void check_new_metric(const nuv_stats_registry *r, const char *fn, const char *name, const char *help,
                      const char *const *label_names, uint32_t type)
{
    METRIC_ASSERT_IN("nuv_stats_init_metric", name != nullptr);
    METRIC_ASSERT_IN("nuv_stats_init_metric", help != nullptr);
    if (!metric_name_valid(name))
        NAME_MISUSE(fn, "invalid metric name \"%s\"", shown(name).s);
    if (label_names) {
        METRIC_ASSERT_IN("nuv_stats_init_metric_v", label_names[0] != nullptr);
        for (size_t i = 0; label_names[i]; i++) {
            const char *l = label_names[i];
            if (!label_name_valid(l))
                NAME_MISUSE(fn, "invalid label name \"%s\" of \"%s\"", shown(l).s, name);
            if (l[0] == '_' && l[1] == '_')
                NAME_MISUSE(fn, "label name \"%s\" of \"%s\" begins with __, which is reserved", l, name);
            if (type == NUV_METRIC_HISTOGRAM && std::strcmp(l, "le") == 0)
                NAME_MISUSE(fn, "label name \"le\" in histogram \"%s\": its buckets carry it", name);
            for (size_t j = 0; j < i; j++)
                if (std::strcmp(label_names[j], l) == 0)
                    NAME_MISUSE(fn, "label name \"%s\" twice in \"%s\"", l, name);
        }
    }

    const nuv_stats_names *t = r->names;
    const family_clash c = names_clash(name, type, [t](std::string_view stem, std::string_view suffix) {
        nuv_metric *m = names_find(t, stem, suffix);
        return m ? family_found{metric_name(m), metric_type(m)} : family_found{};
    });
    switch (c.kind) {
    case CLASH_NONE:
        return;
    case CLASH_NAME:
        NAME_MISUSE(fn, "name \"%s\" is taken by %s \"%s\"", name, type_name(c.other.type), c.other.name);
    case CLASH_SAMPLE_NAME:
        NAME_MISUSE(fn, "sample name \"%s%.*s\" of \"%s\" is the name of %s \"%s\"", name, int(c.suffix.size()),
                    c.suffix.data(), name, type_name(c.other.type), c.other.name);
    case CLASH_IS_SAMPLE_NAME:
        NAME_MISUSE(fn, "name \"%s\" is a sample name of %s \"%s\"", name, type_name(c.other.type), c.other.name);
    }
}

family_clash names_clash_(std::string_view n, uint32_t type, const void *find_arg,
                          family_found (*find)(const void *arg, std::string_view stem, std::string_view suffix))
{
    if (family_found other = find(find_arg, n, {}); other.name)
        return {CLASH_NAME, other, {}};
    for (std::string_view s : sample_suffixes(type))
        if (family_found other = find(find_arg, n, s); other.name)
            return {CLASH_SAMPLE_NAME, other, s};
    for (std::string_view s : all_suffixes) {
        if (n.size() <= s.size() || n.substr(n.size() - s.size()) != s)
            continue;
        family_found other = find(find_arg, n.substr(0, n.size() - s.size()), {});
        if (!other.name)
            continue;
        for (std::string_view written : sample_suffixes(other.type))
            if (written == s)
                return {CLASH_IS_SAMPLE_NAME, other, s};
    }
    return {};
}

void check_bounds(const char *fn, const char *name, const double *bounds, int32_t n)
{
    for (int32_t i = 0; i < n; i++)
        if (bounds[i] != bounds[i])
            nuv_fatal("%s: %s: wrong buckets: %d (%lf) is not a number\n", fn, name, i, bounds[i]);
    for (int32_t i = 1; i < n; i++)
        if (bounds[i - 1] >= bounds[i])
            nuv_fatal("%s: %s: wrong buckets: %d (%lf) <= %d (%lf)\n", fn, name, i, bounds[i], i - 1,
                      bounds[i - 1]);
}

void names_add(nuv_stats_registry *r, nuv_metric *m)
{
    if (!r->names)
        r->names = static_cast<nuv_stats_names *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_stats_names)));
    nuv_stats_names *t = r->names;
    const uint64_t size = t->slots ? uint64_t{t->mask} + 1 : 0;
    if ((uint64_t{t->count} + 1) * 2 > size)
        names_resize(t, size ? static_cast<uint32_t>(size * 2) : NAMES_MIN_SLOTS);
    names_place(t->slots, t->mask, m);
    t->count++;
}

void names_remove(nuv_metric *m)
{
    nuv_stats_registry *r = metric_name_of(m)->registry;
    if (!r)
        return; // detached from its registry by nuv_stats_registry_fini
    nuv_stats_names *t = r->names;
    NUV_ASSERT(t != nullptr);
    uint32_t i = metric_home(m, t->mask);
    for (uint32_t steps = 0; t->slots[i] != m; steps++) {
        NUV_ASSERT(t->slots[i] != nullptr && steps <= t->mask);
        i = (i + 1) & t->mask;
    }
    // Backward shift, as in the family index (family_index.cpp).
    t->slots[i] = nullptr;
    for (uint32_t j = (i + 1) & t->mask; t->slots[j]; j = (j + 1) & t->mask) {
        uint32_t h = metric_home(t->slots[j], t->mask);
        if (((j - h) & t->mask) >= ((j - i) & t->mask)) {
            t->slots[i] = t->slots[j];
            t->slots[j] = nullptr;
            i = j;
        }
    }
    if (--t->count == 0)
        names_free(r);
    else if (t->mask + 1 > NAMES_MIN_SLOTS && t->count * 8 < t->mask + 1)
        names_resize(t, (t->mask + 1) / 4 > NAMES_MIN_SLOTS ? (t->mask + 1) / 4 : NAMES_MIN_SLOTS);
}

void names_detach_all(nuv_stats_registry *r)
{
    for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next)
        metric_name_of(link_owner<nuv_metric>(l))->registry = nullptr;
    names_free(r);
}

exemplar_table **registry_exemplar_table(nuv_stats_registry *r)
{
    return r->names ? &r->names->exemplars : nullptr;
}
