// The text formats' writer: the OpenMetrics renderer record, and what the
// 0.0.4 renderer (text004.cpp) shares with it: the series writer
// (text_begin, text_series), descriptions, label sets and their escapes,
// the texts of values; and the histogram lines of serialize_hist_buckets.
// No I/O here: everything goes into the caller's bufqueue.
//
// Assertion sites keep the exporter's name, as the text is the exporter's.
#define NUV_BUG_FILE "prometheus"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "exposition/exposition.h"
#include "exposition/le_text.h"
#include "exposition/walk.h"
#include "model/exemplars.h"
#include "model/labels.h"
#include "model/native_hist.h"
#include "model/thread_registry.h"

// The printf spellings of values that are not finite ("nan", "-nan",
// "inf") are not OpenMetrics, and "-nan" fails a Prometheus scrape: they
// get the names the format defines.
const char *nonfinite_text(double v)
{
    if (std::isnan(v))
        return "NaN";
    return v > 0 ? "+Inf" : "-Inf";
}

// Every piece of text goes into the caller's bufqueue through one
// __bufqueue_printf per fragment; nothing builds the whole text first. The
// results of the appends are not looked at: a failing append loses text, the
// pass goes on.

namespace {

// Indexed by the type code; slot 0 has no type.
constexpr const char *metric_type_names[] = {nullptr, "counter", "gauge", "histogram"};
static_assert(std::size(metric_type_names) == NUV_METRIC_TYPE_COUNT, "one type name per type code");

// ---------------------------------------------------------------------------
// Escaping. Label values and help texts are written as stored unless a scan
// finds a byte that needs work; the scan is one table lookup per byte, so the
// common (ASCII, nothing to escape) text still goes out as a single %s.
//
// A label value, and an OpenMetrics help text, is an escaped string:
// backslash, double quote and line feed are escaped. A 0.0.4 help text
// escapes only backslash and line feed (a quote is legal there, and the push
// gateway, whose parser reads pushes as 0.0.4, refuses \" in help). In all of
// them a byte that is not part of a well-formed UTF-8 sequence becomes
// U+FFFD, because one such byte makes Prometheus drop the whole scrape
// (utf8_repaired_runs, model/labels.h). A child's label values are
// stored repaired already (its identity is that text, see
// metric_l_get_or_create); help texts are stored as given.
constexpr uint8_t WORK_LABEL = 1;
constexpr uint8_t WORK_HELP_004 = 2;

constexpr auto text_work_table = [] {
    struct {
        uint8_t v[256];
    } t{};
    t.v[static_cast<uint8_t>('\\')] = WORK_LABEL | WORK_HELP_004;
    t.v[static_cast<uint8_t>('\n')] = WORK_LABEL | WORK_HELP_004;
    t.v[static_cast<uint8_t>('"')] = WORK_LABEL;
    for (int c = 0x80; c < 0x100; c++)
        t.v[c] = WORK_LABEL | WORK_HELP_004;
    return t;
}();

// The escapes of a help text in each format.
constexpr uint8_t help_work(text_format format) { return format == TEXT_004 ? WORK_HELP_004 : WORK_LABEL; }

bool text_needs_work(const char *s, uint8_t mask)
{
    for (auto p = reinterpret_cast<const uint8_t *>(s); *p; p++)
        if (text_work_table.v[*p] & mask)
            return true;
    return false;
}

// Writes s repaired (utf8_repaired_runs, the one repair of every writer)
// with the escapes of mask: within each repaired run, the bytes that go out
// unchanged as "%.*s", each followed by the escape of the byte that ended
// them.
void write_escaped(bufqueue *q, const char *s, uint8_t mask)
{
    utf8_repaired_runs(s, [&](const char *text, size_t n) {
        auto p = reinterpret_cast<const uint8_t *>(text), end = p + n;
        auto run = p;
        for (; p < end; p++) {
            const uint8_t c = *p;
            if (c >= 0x80 || !(text_work_table.v[c] & mask))
                continue;
            const char *rep = c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n";
            __bufqueue_printf(0, NUV_SITE, 1, q, "%.*s%s", static_cast<int>(p - run),
                              reinterpret_cast<const char *>(run), rep);
            run = p + 1;
        }
        if (p != run)
            __bufqueue_printf(0, NUV_SITE, 1, q, "%.*s", static_cast<int>(p - run),
                              reinterpret_cast<const char *>(run));
    });
}

// ---------------------------------------------------------------------------
// Numbers. Every value and time goes out through value_text, so that each
// reads back as the double it is: a finite one as nuv_format_double writes
// it ("%.16g", or 17 digits where 16 do not read back), the others by the
// names the format defines (nonfinite_text, at the top). Bucket bounds
// have rules of their own (le_text.h).

// The text of v, in buf (NUV_DOUBLE_TEXT_MAX bytes) or static.
inline const char *value_text(double v, char *buf)
{
    if (__builtin_expect(!std::isfinite(v), 0))
        return nonfinite_text(v);
    nuv_format_double(buf, v);
    return buf;
}

// Whether v is an integer that "%lld" writes as nuv_format_double would:
// below 2^53 in magnitude, and not -0. Counters and most gauges are; their
// lines take the formatter's integer path.
inline bool plain_integer(double v, long long *i)
{
    if (!(std::fabs(v) < 9007199254740992.0))
        return false;
    *i = static_cast<long long>(v);
    return static_cast<double>(*i) == v && (*i != 0 || !std::signbit(v));
}

// "HEAD NAME VALUE SUFFIX\n" in one append.
inline void write_value_line(bufqueue *q, const char *head, const char *name, double v, const char *suffix)
{
    long long i;
    if (__builtin_expect(plain_integer(v, &i), 1)) {
        __bufqueue_printf(0, NUV_SITE, 1, q, "%s%s %lld%s\n", head, name, i, suffix);
        return;
    }
    char num[NUV_DOUBLE_TEXT_MAX];
    __bufqueue_printf(0, NUV_SITE, 1, q, "%s%s %s%s\n", head, name, value_text(v, num), suffix);
}

// " # {a="x",...} VALUE TIMESTAMP" of an exemplar, before the line's end.
void write_exemplar(bufqueue *q, const exemplar_slot &e)
{
    __bufqueue_printf(0, NUV_SITE, 1, q, " # {");
    const char *sep = "";
    exemplar_pairs(e, [&](const char *name, const char *value) {
        __bufqueue_printf(0, NUV_SITE, 1, q, "%s%s=\"", sep, name);
        write_escaped(q, value, WORK_LABEL);
        __bufqueue_printf(0, NUV_SITE, 1, q, "\"");
        sep = ",";
    });
    char num[NUV_DOUBLE_TEXT_MAX], time[NUV_DOUBLE_TEXT_MAX];
    __bufqueue_printf(0, NUV_SITE, 1, q, "} %s %s", value_text(e.value, num), value_text(e.timestamp, time));
}

// write_value_line, with the exemplar ex (if it holds one) before the line's end.
void write_value_line_ex(bufqueue *q, const char *head, const char *name, double v, const char *suffix,
                         const exemplar_slot *ex)
{
    if (!ex || !ex->text)
        return write_value_line(q, head, name, v, suffix);
    char num[NUV_DOUBLE_TEXT_MAX];
    __bufqueue_printf(0, NUV_SITE, 1, q, "%s%s %s%s", head, name, value_text(v, num), suffix);
    write_exemplar(q, *ex);
    __bufqueue_printf(0, NUV_SITE, 1, q, "\n");
}

// Layouts up to this many bounds get their le texts once per family and
// pass (on the stack), not once per child.
constexpr int32_t LE_TABLE_MAX = 64;

// The lines of one histogram; `table` holds the final le texts of the layout
// or is null (they are then worked out here).
void write_hist_buckets(const char *name, double sum, const nuv_hist_buckets *b, const char (*table)[32],
                        const uint64_t *counts, const nuv_label_set *labels, bufqueue *q, const char *suffix,
                        const exemplar_slot *ex, uint32_t nex)
{
    const int32_t n = b->count;
    // A layout whose last bound is +Inf already has the bucket that every
    // histogram ends with: its counter joins the one above it in the one
    // le="+Inf" line (two lines with that le would make two series of one),
    // which shows the exemplar of slot `shown` (finite_bounds, model.h).
    const int32_t shown = finite_bounds(*b);
    le_walker walker(table ? nullptr : b);
    le_text own;
    uint64_t total = 0;
    for (int32_t i = 0; i <= n; i++) {
        total += count_load(&counts[i]);
        if (i == n) {
            __bufqueue_printf(0, NUV_SITE, 1, q, "%s_bucket{le=\"+Inf\"", name);
        } else if (i < shown) {
            const char *t = own.s;
            if (table)
                t = table[i];
            else
                walker.next(i, &own);
            __bufqueue_printf(0, NUV_SITE, 1, q, "%s_bucket{le=\"%s\"", name, t);
        } else {
            continue;
        }
        char sep = ',';
        serialize_labels(labels, q, &sep);
        const uint32_t slot = uint32_t(i < shown ? i : shown);
        const exemplar_slot *e = ex && slot < nex ? &ex[slot] : nullptr;
        if (__builtin_expect(!e || !e->text, 1)) {
            __bufqueue_printf(0, NUV_SITE, 1, q, "} %lld%s\n", static_cast<long long>(total), suffix);
            continue;
        }
        __bufqueue_printf(0, NUV_SITE, 1, q, "} %lld%s", static_cast<long long>(total), suffix);
        write_exemplar(q, *e);
        __bufqueue_printf(0, NUV_SITE, 1, q, "\n");
    }

    __bufqueue_printf(0, NUV_SITE, 1, q, "%s_sum", name);
    char sep = '{';
    serialize_labels(labels, q, &sep);
    const char *close = sep == '{' ? "" : "}";
    write_value_line(q, close, "", sum, suffix);
    __bufqueue_printf(0, NUV_SITE, 1, q, "%s_count", name);
    sep = '{';
    serialize_labels(labels, q, &sep);
    close = sep == '{' ? "" : "}";
    __bufqueue_printf(0, NUV_SITE, 1, q, "%s %lld%s\n", close, static_cast<long long>(total), suffix);
}

// ---------------------------------------------------------------------------
// The renderer (see exposition.h). Each call reads only what the driver
// hands it; the le texts of a family's layout are worked out once, when the
// family begins (copies in the pass's scratch: a family's bounds never
// change while it lives, and a merged family's are the merge's).

void describe_openmetrics(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    serialize_description(ctx->queue, d, "", TEXT_OPENMETRICS);
}

void end_nothing(nuv_stats_serialize_ctx *) {}

void finish_openmetrics(nuv_stats_serialize_ctx *ctx) { __bufqueue_printf(0, NUV_SITE, 1, ctx->queue, "# EOF\n"); }

void begin_openmetrics(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    if (walk_describes(ctx, d))
        describe_openmetrics(ctx, d);
    text_begin(ctx, d);
}

// Every le text of a layout is at most 31 bytes with its ".0".
static_assert(sizeof(le_text::s) == sizeof(render_scratch::le[0]), "le texts fit the scratch");

} // namespace

void text_begin(nuv_stats_serialize_ctx *ctx, const family_desc *d)
{
    render_scratch *sc = ctx->scratch;
    sc->le_count = -1;
    if (d->type != NUV_METRIC_HISTOGRAM || d->bounds.count > LE_TABLE_MAX)
        return;
    le_walker walker(&d->bounds);
    for (int32_t i = 0; i < d->bounds.count; i++) {
        le_text t;
        walker.next(i, &t);
        std::memcpy(sc->le[i], t.s, t.n + 1);
    }
    sc->le_count = d->bounds.count;
}

void text_series(nuv_stats_serialize_ctx *ctx, const family_desc *d, const series_view *s)
{
    bufqueue *q = ctx->queue;
    const bool om = ctx->format == TEXT_OPENMETRICS; // 0.0.4 has no exemplars
    if (d->type != NUV_METRIC_HISTOGRAM) {
        __bufqueue_printf(0, NUV_SITE, 1, q, "%s%s", d->name, d->type == NUV_METRIC_COUNTER ? "_total" : "");
        char sep = '{';
        serialize_labels(&s->labels, q, &sep);
        const char *close = sep == '{' ? "" : "}";
        write_value_line_ex(q, close, "", s->value, ctx->suffix, om && s->nex ? &s->ex[0] : nullptr);
        return;
    }
    // A native histogram's text is its classic counters, or without bounds
    // its count alone (the +Inf bucket).
    nuv_hist_buckets layout = d->bounds;
    const uint64_t *counts = s->counts;
    uint64_t total;
    if (s->native && !counts) {
        total = native_view_count(*s->native);
        counts = &total;
        layout = {nullptr, 0};
    }
    const render_scratch *sc = ctx->scratch;
    const char(*tabled)[32] = sc->le_count == layout.count && layout.count > 0 ? sc->le : nullptr;
    const nuv_label_set *labels = s->labels.count || s->labels.prefix ? &s->labels : nullptr;
    write_hist_buckets(d->name, s->value, &layout, tabled, counts, labels, q, ctx->suffix, om ? s->ex : nullptr,
                       om ? s->nex : 0);
}

constinit const renderer openmetrics_renderer = {
    begin_openmetrics,
    text_series,
    end_nothing,
    finish_openmetrics,
};

void serialize_description(bufqueue *q, const family_desc *d, const char *name_suffix, text_format format)
{
    const uint32_t type = d->type;
    NUV_ASSERT(type < NUV_METRIC_TYPE_COUNT && metric_type_names[type]);
    const char *name = d->name, *help = d->help;
    const uint8_t work = help_work(format);
    if (!text_needs_work(help, work)) {
        __bufqueue_printf(0, NUV_SITE, 1, q, "# HELP %s%s %s\n# TYPE %s%s %s\n", name, name_suffix, help, name,
                          name_suffix, metric_type_names[type]);
        return;
    }
    __bufqueue_printf(0, NUV_SITE, 1, q, "# HELP %s%s ", name, name_suffix);
    write_escaped(q, help, work);
    __bufqueue_printf(0, NUV_SITE, 1, q, "\n# TYPE %s%s %s\n", name, name_suffix, metric_type_names[type]);
}

void serialize_labels(const nuv_label_set *labels, bufqueue *q, char *sep)
{
    if (!labels)
        return;
    if (labels->prefix) {
        __bufqueue_printf(0, NUV_SITE, 1, q, "%c%s", *sep, labels->prefix);
        *sep = ',';
    }
    for (int32_t i = 0; i < labels->count; i++) {
        const char *value = labels->values[i];
        if (!text_needs_work(value, WORK_LABEL)) {
            __bufqueue_printf(0, NUV_SITE, 1, q, "%c%s=\"%s\"", *sep, labels->names[i], value);
        } else {
            __bufqueue_printf(0, NUV_SITE, 1, q, "%c%s=\"", *sep, labels->names[i]);
            write_escaped(q, value, WORK_LABEL);
            __bufqueue_printf(0, NUV_SITE, 1, q, "\"");
        }
        *sep = ',';
    }
}

const char *constant_labels_text(nuv_stats_labels *l)
{
    if (__builtin_expect(l->text != nullptr, 1))
        return l->text;
    // Rendered by the label code of every line, then stripped of the
    // separator it puts in front.
    bufqueue q;
    bufqueue_init(&q);
    nuv_label_set set = {l->names, l->values, l->count, nullptr};
    char sep = ',';
    serialize_labels(&set, &q, &sep);
    l->text = static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, size_t(q.bytes) + 1));
    bufqueue_drain(&q, 1);
    bufqueue_copy(&q, l->text, q.bytes);
    bufqueue_clear(&q);
    return l->text;
}

void serialize_hist_buckets(const char *name, double sum, const nuv_hist_buckets *b, const uint64_t *counts,
                            const nuv_label_set *labels, bufqueue *q, const char *suffix, const exemplar_slot *ex,
                            uint32_t nex)
{
    write_hist_buckets(name, sum, b, nullptr, counts, labels, q, suffix, ex, nex);
}
