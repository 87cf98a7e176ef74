#define NUV_BUG_FILE "prometheus"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "nuv_stats_internal.h"

// ===========================================================================
// OpenMetrics text: one metric at a time, and the pass over a registry.
//
// Every piece of text goes into the caller's bufqueue through one
// __bufqueue_printf per fragment; nothing builds the whole text first. The
// results of the appends are not looked at: a failing append loses text, the
// pass goes on.
// ===========================================================================

namespace {

// Indexed by the type code; slot 0 has no type.
constexpr const char *metric_type_names[] = {nullptr, "counter", "gauge", "histogram"};
static_assert(std::size(metric_type_names) == NUV_METRIC_TYPE_COUNT, "one type name per type code");

// ---------------------------------------------------------------------------
// Escaping. Label values and help texts are written as stored unless a scan
// finds a byte that needs work; the scan is one table lookup per byte, so the
// common (ASCII, nothing to escape) text still goes out as a single %s.
//
// A label value escapes backslash, double quote and line feed; a help text
// only backslash and line feed (a quote is legal there and the push gateway
// refuses \" in help). In both, a byte that is not part of a well-formed UTF-8
// sequence becomes U+FFFD, because one such byte makes Prometheus drop the
// whole scrape. The stored bytes are never changed: hashing and lookup of
// label values stay byte-exact.
constexpr uint8_t WORK_LABEL = 1;
constexpr uint8_t WORK_HELP = 2;

constexpr auto text_work_table = [] {
    struct {
        uint8_t v[256];
    } t{};
    t.v[static_cast<uint8_t>('\\')] = WORK_LABEL | WORK_HELP;
    t.v[static_cast<uint8_t>('\n')] = WORK_LABEL | WORK_HELP;
    t.v[static_cast<uint8_t>('"')] = WORK_LABEL;
    for (int c = 0x80; c < 0x100; c++)
        t.v[c] = WORK_LABEL | WORK_HELP;
    return t;
}();

bool text_needs_work(const char *s, uint8_t mask)
{
    for (auto p = reinterpret_cast<const uint8_t *>(s); *p; p++)
        if (text_work_table.v[*p] & mask)
            return true;
    return false;
}

// Length of the well-formed UTF-8 sequence starting at p (whose first byte is
// at least 0x80), or 0 when that byte begins none. Overlong forms, surrogates
// and code points above U+10FFFF are not well-formed. Stops at the first byte
// that does not fit, so it never reads past the terminator.
int utf8_sequence_length(const uint8_t *p)
{
    uint8_t c = p[0];
    int len;
    uint8_t lo = 0x80, hi = 0xbf; // the range allowed for the second byte
    if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else
        return 0;
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (int i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return len;
}

// Writes s with the escapes of mask: runs of bytes that go out unchanged as
// "%.*s", each followed by the replacement of the byte that ended the run.
void write_escaped(bufqueue *q, const char *s, uint8_t mask)
{
    auto p = reinterpret_cast<const uint8_t *>(s);
    auto run = p;
    while (*p) {
        uint8_t c = *p;
        if (!(text_work_table.v[c] & mask)) {
            p++;
            continue;
        }
        const char *rep;
        if (c >= 0x80) {
            int len = utf8_sequence_length(p);
            if (len) {
                p += len;
                continue;
            }
            rep = "\xef\xbf\xbd";
        } else if (c == '\\')
            rep = "\\\\";
        else if (c == '"')
            rep = "\\\"";
        else
            rep = "\\n";
        __bufqueue_printf(0, NUV_SITE, 1, q, "%.*s%s", static_cast<int>(p - run),
                          reinterpret_cast<const char *>(run), rep);
        run = ++p;
    }
    if (p != run)
        __bufqueue_printf(0, NUV_SITE, 1, q, "%.*s", static_cast<int>(p - run),
                          reinterpret_cast<const char *>(run));
}

// ---------------------------------------------------------------------------
// Numbers. Finite values go out with "%.16g"; the printf spellings of the
// others ("nan", "-nan", "inf") are not OpenMetrics, and "-nan" fails a
// Prometheus scrape, so they get the names the format defines.
const char *nonfinite_text(double v)
{
    if (std::isnan(v))
        return "NaN";
    return v > 0 ? "+Inf" : "-Inf";
}

// The text of one bucket bound, before the ".0" rule.
struct le_text {
    char s[32];
    uint32_t n;
    bool finite;
};

// "%.6g" of the bound: std::to_chars with general format and precision 6
// gives printf's bytes without its locale and at a fraction of its cost. A
// finite "%.6g" text is at most 13 characters ("-1.23457e-308").
void le_text_g6(double v, le_text *t)
{
    t->finite = std::isfinite(v);
    if (!t->finite) {
        const char *name = nonfinite_text(v);
        t->n = static_cast<uint32_t>(strlen(name));
        memcpy(t->s, name, t->n + 1);
        return;
    }
    auto r = std::to_chars(t->s, t->s + 15, v, std::chars_format::general, 6);
    t->n = static_cast<uint32_t>(r.ptr - t->s);
    t->s[t->n] = '\0';
}

// The shortest text that reads back as exactly this (finite) bound, for
// bounds whose "%.6g" text is not unique in their layout (Prometheus keeps
// only the first of two buckets with the same le). At most 24 characters.
void le_text_exact(double v, le_text *t)
{
    auto r = std::to_chars(t->s, t->s + sizeof(t->s) - 1, v);
    t->n = static_cast<uint32_t>(r.ptr - t->s);
    t->s[t->n] = '\0';
    t->finite = true;
}

bool le_text_equal(const le_text *a, const le_text *b)
{
    return a->n == b->n && memcmp(a->s, b->s, a->n) == 0;
}

// The final le texts of a layout, bound by bound: a bound whose "%.6g" text
// equals a neighbour's is written exactly instead (bounds increase, so equal
// texts can only sit next to each other), and an integral text gains ".0"
// so that every le reads as a float. Keeps the "%.6g" texts of the previous,
// current and next bound.
class le_walker {
  public:
    // A null layout makes an idle walker, for callers that hold the texts.
    explicit le_walker(const nuv_hist_buckets *b) : b_(b)
    {
        if (b && b->count > 0)
            le_text_g6(b->bounds[0], cur_);
    }

    // The text of bound i; called for i = 0, 1, ... in turn.
    void next(int32_t i, le_text *out)
    {
        const bool has_next = i + 1 < b_->count;
        if (has_next)
            le_text_g6(b_->bounds[i + 1], next_);
        bool clash = (prev_ && le_text_equal(prev_, cur_)) || (has_next && le_text_equal(cur_, next_));
        if (clash && cur_->finite)
            le_text_exact(b_->bounds[i], out);
        else
            *out = *cur_;
        if (out->finite && !memchr(out->s, '.', out->n) && !memchr(out->s, 'e', out->n)) {
            NUV_ASSERT(out->n + 2 < sizeof(out->s));
            memcpy(out->s + out->n, ".0", 3);
            out->n += 2;
        }
        le_text *old_prev = prev_ ? prev_ : spare_;
        prev_ = cur_;
        cur_ = next_;
        next_ = old_prev;
    }

  private:
    const nuv_hist_buckets *b_;
    le_text slots_[3];
    le_text *prev_ = nullptr, *cur_ = &slots_[0], *next_ = &slots_[1], *spare_ = &slots_[2];
};

// Layouts up to this many bounds get their le texts once per family and
// pass (on the stack), not once per child.
constexpr int32_t LE_TABLE_MAX = 64;

// The lines of one histogram; `table` holds the final le texts of the layout
// or is null (they are then worked out here).
void write_hist_buckets(const char *name, double sum, const nuv_hist_buckets *b, const le_text *table,
                        const uint64_t *counts, const nuv_label_set *labels, bufqueue *q, const char *suffix)
{
    const int32_t n = b->count;
    le_walker walker(table ? nullptr : b);
    le_text own;
    uint64_t total = 0;
    for (int32_t i = 0; i <= n; i++) {
        total += counts[i];
        if (i == n) {
            __bufqueue_printf(0, NUV_SITE, 1, q, "%s_bucket{le=\"+Inf\"", name);
        } else {
            const le_text *t = &own;
            if (table)
                t = &table[i];
            else
                walker.next(i, &own);
            __bufqueue_printf(0, NUV_SITE, 1, q, "%s_bucket{le=\"%s\"", name, t->s);
        }
        char sep = ',';
        serialize_labels(labels, q, &sep);
        __bufqueue_printf(0, NUV_SITE, 1, q, "} %lld%s\n", static_cast<long long>(total), suffix);
    }

    __bufqueue_printf(0, NUV_SITE, 1, q, "%s_sum", name);
    char sep = '{';
    serialize_labels(labels, q, &sep);
    const char *close = sep == '{' ? "" : "}";
    if (std::isfinite(sum))
        __bufqueue_printf(0, NUV_SITE, 1, q, "%s %.16g%s\n%s_count", close, sum, suffix, name);
    else
        __bufqueue_printf(0, NUV_SITE, 1, q, "%s %s%s\n%s_count", close, nonfinite_text(sum), suffix, name);
    sep = '{';
    serialize_labels(labels, q, &sep);
    close = sep == '{' ? "" : "}";
    __bufqueue_printf(0, NUV_SITE, 1, q, "%s %lld%s\n", close, static_cast<long long>(total), suffix);
}

// ---------------------------------------------------------------------------
// Renderers, one per type code and form (see serialize_ops below).

void serialize_simple(nuv_metric *m, nuv_stats_serialize_ctx *ctx, const char *name_suffix)
{
    serialize_description(m, ctx->queue, ctx->append_mode);
    if (std::isfinite(m->value))
        __bufqueue_printf(0, NUV_SITE, 1, ctx->queue, "%s%s %.16g%s\n", m->name, name_suffix, m->value,
                          ctx->suffix);
    else
        __bufqueue_printf(0, NUV_SITE, 1, ctx->queue, "%s%s %s%s\n", m->name, name_suffix,
                          nonfinite_text(m->value), ctx->suffix);
}

// Walks every child of a family in bucket order (and, within a chain, from
// the most recent child), handing each to fn and then to the stale-child
// check. The successor is read before the child is handled: the check may
// free the child, and nothing else in the chain changes during the walk.
//
// Children sit wherever the heap put them, so each step of the walk would
// wait for memory; the next child's block (record, counts and label values
// in one allocation) is fetched while the current one is written.
template <typename Fn> void for_each_child_then_gc(nuv_metric_family *f, uint64_t cutoff, Fn fn)
{
    // Counter and gauge families have no `buckets`: read it for histograms only.
    const size_t counts = metric_type(&f->m) == NUV_METRIC_HISTOGRAM ? size_t(f->buckets.count) + 1 : 0;
    const size_t span =
        sizeof(nuv_metric_l) + sizeof(uint64_t) * counts + sizeof(char *) * size_t(f->label_count) + 32;
    auto prefetch = [span](const hchain_link *l) {
        const char *p = reinterpret_cast<const char *>(link_owner<nuv_metric_l>(const_cast<hchain_link *>(l)));
        for (size_t off = 0; off < span; off += 64)
            __builtin_prefetch(p + off);
    };
    for (int b = 0; b < NUV_FAMILY_BUCKETS; b++) {
        hchain_link *next;
        for (hchain_link *l = f->children[b]; l; l = next) {
            next = l->next;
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
            gc_metric_l(child, cutoff);
        }
    }
}

void serialize_simple_l(nuv_metric *m, nuv_stats_serialize_ctx *ctx, const char *name_suffix)
{
    nuv_metric_family *f = as_family(m);
    // A family without children writes nothing, so in append mode its
    // description waits for the first pass that has a child to show.
    if (f->child_count == 0)
        return;
    serialize_description(m, ctx->queue, ctx->append_mode);
    bufqueue *q = ctx->queue;
    for_each_child_then_gc(f, ctx->cutoff, [&](nuv_metric_l *child) {
        __bufqueue_printf(0, NUV_SITE, 1, q, "%s%s", m->name, name_suffix);
        char sep = '{';
        nuv_label_set labels = {f->label_names, child->label_values, f->label_count};
        serialize_labels(&labels, q, &sep);
        const char *close = sep == '{' ? "" : "}";
        if (std::isfinite(child->value))
            __bufqueue_printf(0, NUV_SITE, 1, q, "%s %.16g%s\n", close, child->value, ctx->suffix);
        else
            __bufqueue_printf(0, NUV_SITE, 1, q, "%s %s%s\n", close, nonfinite_text(child->value),
                              ctx->suffix);
    });
}

void serialize_counter(nuv_metric *m, nuv_stats_serialize_ctx *ctx) { serialize_simple(m, ctx, "_total"); }
void serialize_gauge(nuv_metric *m, nuv_stats_serialize_ctx *ctx) { serialize_simple(m, ctx, ""); }
void serialize_counter_l(nuv_metric *m, nuv_stats_serialize_ctx *ctx) { serialize_simple_l(m, ctx, "_total"); }
void serialize_gauge_l(nuv_metric *m, nuv_stats_serialize_ctx *ctx) { serialize_simple_l(m, ctx, ""); }

void serialize_hist(nuv_metric *m, nuv_stats_serialize_ctx *ctx)
{
    nuv_metric_hist *h = as_hist(m);
    serialize_description(m, ctx->queue, ctx->append_mode);
    serialize_hist_buckets(m->name, m->value, &h->buckets, h->counts, nullptr, ctx->queue, ctx->suffix);
}

void serialize_hist_l(nuv_metric *m, nuv_stats_serialize_ctx *ctx)
{
    nuv_metric_family *f = as_family(m);
    if (f->child_count == 0)
        return;
    serialize_description(m, ctx->queue, ctx->append_mode);
    // Every child shares the family's layout: its le texts are worked out
    // once for the pass.
    le_text table[LE_TABLE_MAX];
    const bool tabled = f->buckets.count <= LE_TABLE_MAX;
    if (tabled) {
        le_walker walker(&f->buckets);
        for (int32_t i = 0; i < f->buckets.count; i++)
            walker.next(i, &table[i]);
    }
    for_each_child_then_gc(f, ctx->cutoff, [&](nuv_metric_l *child) {
        nuv_label_set labels = {f->label_names, child->label_values, f->label_count};
        write_hist_buckets(m->name, child->value, &f->buckets, tabled ? table : nullptr, child->counts, &labels,
                           ctx->queue, ctx->suffix);
    });
}

using serialize_fn = void (*)(nuv_metric *, nuv_stats_serialize_ctx *);

// The renderers by type code: plain metrics and labeled families.
constexpr serialize_fn serialize_ops[] = {nullptr, serialize_counter, serialize_gauge, serialize_hist};
constexpr serialize_fn serialize_ops_l[] = {nullptr, serialize_counter_l, serialize_gauge_l, serialize_hist_l};
static_assert(std::size(serialize_ops) == NUV_METRIC_TYPE_COUNT, "one plain renderer slot per type code");
static_assert(std::size(serialize_ops_l) == NUV_METRIC_TYPE_COUNT, "one labeled renderer slot per type code");

} // namespace

void serialize_metric(nuv_metric *m, nuv_stats_serialize_ctx *ctx)
{
    NUV_ASSERT(!(m->flags & NUV_METRIC_CHILD));
    uint32_t type = metric_type(m);
    if (m->flags & NUV_METRIC_LABELED) {
        NUV_ASSERT(type < NUV_METRIC_TYPE_COUNT && serialize_ops_l[type]);
        serialize_ops_l[type](m, ctx);
    } else {
        NUV_ASSERT(type < NUV_METRIC_TYPE_COUNT && serialize_ops[type]);
        serialize_ops[type](m, ctx);
    }
}

void serialize_description(nuv_metric *m, bufqueue *q, int32_t append_mode)
{
    uint32_t type = metric_type(m);
    NUV_ASSERT(type < NUV_METRIC_TYPE_COUNT);
    if (append_mode) {
        if (!(m->flags & NUV_METRIC_DESC_PENDING))
            return;
        m->flags &= ~NUV_METRIC_DESC_PENDING;
    }
    if (!text_needs_work(m->help, WORK_HELP)) {
        __bufqueue_printf(0, NUV_SITE, 1, q, "# HELP %s %s\n# TYPE %s %s\n", m->name, m->help, m->name,
                          metric_type_names[type]);
        return;
    }
    __bufqueue_printf(0, NUV_SITE, 1, q, "# HELP %s ", m->name);
    write_escaped(q, m->help, WORK_HELP);
    __bufqueue_printf(0, NUV_SITE, 1, q, "\n# TYPE %s %s\n", m->name, metric_type_names[type]);
}

void serialize_labels(const nuv_label_set *labels, bufqueue *q, char *sep)
{
    if (!labels)
        return;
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

void serialize_hist_buckets(const char *name, double sum, const nuv_hist_buckets *b, const uint64_t *counts,
                            const nuv_label_set *labels, bufqueue *q, const char *suffix)
{
    write_hist_buckets(name, sum, b, nullptr, counts, labels, q, suffix);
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
    // Taken before the collectors run: a child they touch is stamped later
    // than the cut-off and so survives this pass (for any positive gc_ms).
    ctx->cutoff = now_ms() - static_cast<uint64_t>(static_cast<int64_t>(r->gc_ms));

    // The successor is read after the callback returns: a collector may
    // append collectors (they run in this pass) or remove others, not itself.
    for (dlist_link *l = r->collectors.next; l != &r->collectors; l = l->next) {
        auto *c = link_owner<nuv_stats_collector>(l);
        c->callback(c->arg);
    }
    for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next)
        serialize_metric(link_owner<nuv_metric>(l), ctx);

    if (!ctx->append_mode)
        __bufqueue_printf(0, NUV_SITE, 1, ctx->queue, "# EOF\n");
}

void serialize_registry_ts_at(nuv_stats_serialize_ctx *ctx, uint64_t real_ms)
{
    // Formatted once: every sample line of the pass carries the same time.
    // 32 bytes hold the longest text (a blank, 20 digits, a point, 3 digits).
    char suffix[32];
    nuv_snprintf(suffix, sizeof(suffix), " %llu.%03u", static_cast<unsigned long long>(real_ms / 1000),
                 static_cast<unsigned>(real_ms % 1000));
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

// ===========================================================================
// Exporter: the object, its start frame and stop, and the three publishers.
// Every publisher runs as coroutines of the loop of the thread that started
// it, all under the exporter's one context, counted in its one wait group.

int32_t prometheus_io_deadline_ms = 10000;

namespace {

constexpr char request_line[] = "GET /metrics HTTP/1.1\r\n";
constexpr uint32_t request_line_len = sizeof request_line - 1;
static_assert(request_line_len == 23);
constexpr uint32_t request_window = 512;
constexpr uint32_t request_carry = 3; // lets a "\r\n\r\n" split over two reads be found
constexpr uint32_t request_limit = 1048576;
constexpr uint32_t body_bufsize = 16384;
constexpr char push_ok[] = "HTTP/1.1 200 OK\r\n";
constexpr uint32_t push_ok_len = sizeof push_ok - 1;
constexpr uint32_t response_window = 512;

// Joins the wait group before the coroutine exists: a count of zero then
// always means no coroutine of the publisher still uses the exporter.
void start_publisher(nuv_prometheus *p, nuv_co_fn body, void *arg)
{
    p->ctx = nuv_context_alloc();
    nuv_co_waitgroup_add(&p->waitgroup, 1);
    nuv_co_create(p->ctx, body, arg);
}

// Writes the whole queue chunk by chunk; false (logged) when a write failed.
bool send_queue(nuv_co_file *conn, bufqueue *q, const char *failure)
{
    const char *chunk;
    uint32_t n;
    while ((n = bufqueue_peek(q, &chunk)) > 0) {
        ssize_t w = nuv_co_file_write_ex(conn, chunk, n, 0);
        if (w < 0) {
            nuv_log_syserror(0, static_cast<int>(w), "%s", failure);
            return false;
        }
        bufqueue_drain(q, n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Scrape server.

// Reads the request head into a 512-byte window, checking the request line as
// its bytes arrive. Only the last 3 bytes survive a full window, so a head of
// any length up to the limit costs 512 bytes of stack.
bool read_scrape_request(nuv_co_file *conn)
{
    char window[request_window];
    uint32_t fill = 0, consumed = 0;
    for (;;) {
        ssize_t r = nuv_co_file_read_ex(conn, window + fill, request_window - fill, 1);
        if (r < 0) {
            nuv_log_syserror(0, static_cast<int>(r), "prometheus: failed to read request");
            return false;
        }
        if (r == 0) {
            nuv_log(0, "prometheus: received incomplete request");
            return false;
        }
        fill += static_cast<uint32_t>(r);
        if (consumed < request_line_len) {
            uint32_t k = std::min(request_line_len - consumed, fill);
            if (std::memcmp(window, request_line + consumed, k) != 0) {
                nuv_log(0, "prometheus: received invalid request");
                return false;
            }
        }
        if (find_bytes(window, fill, "\r\n\r\n", 4))
            return true;
        if (fill > request_carry) {
            consumed += fill - request_carry;
            std::memmove(window, window + fill - request_carry, request_carry);
            fill = request_carry;
        }
        if (consumed + fill >= request_limit) {
            nuv_log(0, "prometheus: request is too large");
            return false;
        }
    }
}

int serve_scrape(nuv_co *co, void *arg)
{
    auto *conn = static_cast<nuv_co_file *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-scrape");
    nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
    auto *p = static_cast<nuv_prometheus *>(conn->owner);
    bufqueue body;
    bufqueue_init(&body);
    body.bufsize = body_bufsize;

    if (read_scrape_request(conn)) {
        nuv_stats_serialize_all(&p->registry, &body);
        bufqueue header;
        bufqueue_init(&header);
        __bufqueue_printf(0, NUV_SITE, 1, &header,
                          "HTTP/1.1 200 OK\r\nContent-Length: %u\r\nContent-Type: application/openmetrics-text; "
                          "version=1.0.0; charset=utf-8\r\n\r\n",
                          body.bytes);
        bufqueue_splice_head(&header, &body);
        send_queue(conn, &body, "prometheus: failed to send response");
    }

    bufqueue_clear(&body);
    nuv_co_file_close(conn);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

int accept_loop(nuv_co *co, void *arg)
{
    auto *listener = static_cast<nuv_co_file *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-listen");
    auto *p = static_cast<nuv_prometheus *>(listener->owner);
    for (;;) {
        nuv_netaddr peer;
        nuv_co_file *conn = nullptr;
        int e = nuv_co_accept(listener, &peer, &conn);
        if (e < 0) {
            if (nuv_co_current()->ctx->cancelled)
                break;
            nuv_log_syserror(0, e, "prometheus: accept failed");
            nuv_co_schedule();
            continue;
        }
        conn->owner = p;
        nuv_co_waitgroup_add(&p->waitgroup, 1);
        nuv_co_create(nuv_co_current()->ctx, serve_scrape, conn);
    }
    nuv_co_file_close(listener);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

// ---------------------------------------------------------------------------
// Push client.

void push_metrics(nuv_prometheus *p)
{
    nuv_co_file *conn = nullptr;
    int e = nuv_co_connect(&p->push_addr, &conn);
    if (e < 0) {
        nuv_log_syserror(0, e, "prometheus: failed to connect to '%s:%u'", p->host, p->push_addr.port);
        return;
    }
    bufqueue body;
    bufqueue_init(&body);
    body.bufsize = body_bufsize;
    nuv_stats_serialize_all(&p->registry, &body);
    bufqueue header;
    bufqueue_init(&header);
    __bufqueue_printf(0, NUV_SITE, 1, &header,
                      "PUT /metrics/job/%s/instance/%016llx%016llx HTTP/1.1\r\nHost: %s\r\nContent-Length: "
                      "%u\r\nContent-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n\r\n",
                      p->job, static_cast<unsigned long long>(p->instance_id[0]),
                      static_cast<unsigned long long>(p->instance_id[1]), p->host, body.bytes);
    bufqueue_splice_head(&header, &body);

    if (send_queue(conn, &body, "prometheus: failed to send request")) {
        nuv_sock_shutdown(conn->fd);
        char buf[response_window];
        uint32_t received = 0;
        bool read_ok = true;
        while (received < response_window) {
            ssize_t r = nuv_co_file_read_ex(conn, buf + received, response_window - received, 1);
            if (r < 0) {
                nuv_log_syserror(0, static_cast<int>(r), "prometheus: failed to read response");
                read_ok = false;
                break;
            }
            if (r == 0)
                break;
            received += static_cast<uint32_t>(r);
            if (find_bytes(buf, received, "\r\n", 2))
                break;
        }
        if (read_ok && !(received >= push_ok_len && std::memcmp(buf, push_ok, push_ok_len) == 0)) {
            uint32_t printable = 0;
            while (printable < received && static_cast<unsigned char>(buf[printable]) >= 0x20 &&
                   static_cast<unsigned char>(buf[printable]) <= 0x7e)
                printable++;
            nuv_log(0, "prometheus: unexpected response '%.*s'", static_cast<int>(printable), buf);
        }
    }
    bufqueue_clear(&body);
    nuv_co_file_close(conn);
}

int push_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-push");
    nuv_context *loop_ctx = nuv_context_get(nuv_co_current()->ctx);
    while (!loop_ctx->cancelled) {
        // The deadline covers one push only: the derived context is dropped
        // again before the wait, so nothing accumulates from push to push.
        nuv_co_ctx_set_timeout_(prometheus_io_deadline_ms, NUV_SITE);
        push_metrics(p);
        nuv_co_set_ctx(loop_ctx);
        int64_t ms = p->interval_ms;
        nuv_co_io_wait_cancelable(&ms);
    }
    __nuv_free(p->host);
    p->host = nullptr;
    __nuv_free(p->job);
    p->job = nullptr;
    nuv_context_put(loop_ctx);
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

// ---------------------------------------------------------------------------
// File logger.

int log_metrics(nuv_prometheus *p)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = body_bufsize;
    nuv_stats_serialize_ctx ctx{&p->registry, &q, nullptr, 1, 0};
    serialize_registry_ts(&ctx);
    int result = 0;
    const char *chunk;
    uint32_t n;
    while ((n = bufqueue_peek(&q, &chunk)) > 0) {
        ssize_t w = nuv_co_file_write(p->log_file, chunk, n, p->log_offset);
        if (w < 0) {
            nuv_log_syserror(0, static_cast<int>(w), "prometheus: log file write failed");
            result = static_cast<int>(w);
            break;
        }
        bufqueue_drain(&q, n);
        p->log_offset += n;
        result = 0;
    }
    bufqueue_clear(&q);
    return result;
}

int logging_loop(nuv_co *co, void *arg)
{
    auto *p = static_cast<nuv_prometheus *>(arg);
    nuv_co_set_name_fixed(co, "prometheus-logging");
    for (;;) {
        if (nuv_co_current()->ctx->cancelled) {
            ssize_t w = nuv_co_file_write(p->log_file, "# EOF\n", 6, p->log_offset);
            if (w < 0)
                nuv_log_syserror(0, static_cast<int>(w), "prometheus: log file write failed");
            else
                p->log_offset += 6;
            break;
        }
        // A failed snapshot is logged already; the file keeps no end line.
        if (log_metrics(p) != 0)
            break;
        int64_t ms = p->interval_ms;
        nuv_co_io_wait_cancelable(&ms);
    }
    nuv_co_file_close(p->log_file);
    p->log_file = nullptr;
    nuv_co_waitgroup_add(&p->waitgroup, -1);
    return 0;
}

} // namespace

int find_bytes(const char *buf, uint32_t len, const char *pat, uint32_t patlen)
{
    const char *cur = buf;
    uint32_t rest = len;
    while (rest >= patlen) {
        auto *hit = static_cast<const char *>(std::memchr(cur, pat[0], rest - patlen + 1));
        if (!hit)
            return 0;
        if (std::memcmp(hit + 1, pat + 1, patlen - 1) == 0)
            return 1;
        rest -= static_cast<uint32_t>(hit + 1 - cur);
        cur = hit + 1;
    }
    return 0;
}

int job_name_valid(const char *job)
{
    if (!job || !*job)
        return 0;
    for (const char *s = job; *s; s++) {
        char c = *s;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
                  c == '&' || c == '+' || c == '-' || c == '.' || c == ':' || c == '=' || c == '_' || c == '~';
        if (!ok)
            return 0;
    }
    return 1;
}

nuv_prometheus *nuv_prometheus_alloc(void)
{
    auto *p = static_cast<nuv_prometheus *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_prometheus)));
    nuv_stats_registry_init(&p->registry);
    return p;
}

void nuv_prometheus_free(nuv_prometheus *p)
{
    if (!p)
        return;
    NUV_ASSERT(p->waitgroup.count == 0);
    NUV_ASSERT(p->ctx == nullptr);
    nuv_stats_registry_fini(&p->registry);
    __nuv_free(p);
}

int32_t nuv_prometheus_start(nuv_prometheus *p, nuv_netaddr *addr)
{
    if (!p)
        return 0;
    NUV_ASSERT(nuv_thread_tls()->loop != nullptr);
    NUV_ASSERT(p->ctx == nullptr);
    nuv_co_file *listener = nullptr;
    int e = nuv_co_listen(addr, 0, &listener);
    if (e < 0) {
        char text[128] = {0};
        nuv_format_netaddr(text, sizeof text, addr);
        nuv_log_syserror(0, e, "prometheus: failed to listen on '%s'", text);
        return -nuv_errno_to_err(-e);
    }
    e = nuv_sock_getsockname(listener->fd, addr);
    if (e < 0)
        nuv_log_syserror(0, e, "prometheus: failed to get listen address, port might be invalid");
    listener->owner = p;
    start_publisher(p, accept_loop, listener);
    return 0;
}

int32_t nuv_prometheus_start_push(nuv_prometheus *p, const nuv_prometheus_push_params *params)
{
    if (!p)
        return 0;
    NUV_ASSERT(nuv_thread_tls()->co != nullptr);
    NUV_ASSERT(p->ctx == nullptr);
    if (!params || !params->addr || !job_name_valid(params->job) || params->interval_ms < 1)
        return -NUV_EINVAL;
    int c = nuv_co_parse_netaddr(params->addr, &p->push_addr);
    if (c != 0) {
        nuv_log(0, "prometheus: failed to resolve '%s'; error %d (%s)", params->addr, c, nuv_parse_netaddr_err(c));
        return -NUV_ENOTFOUND;
    }
    // Resolution suspended this coroutine: a start made meanwhile is misuse too.
    NUV_ASSERT(p->ctx == nullptr);
    const char *colon = std::strrchr(params->addr, ':');
    NUV_ASSERT(colon != nullptr);
    p->host = __nuv_strndup(0, NUV_SITE, 1, params->addr, static_cast<size_t>(colon - params->addr));
    p->job = __nuv_strdup(0, NUV_SITE, 1, params->job);
    nuv_get_urandom(p->instance_id, sizeof p->instance_id);
    p->interval_ms = params->interval_ms;
    start_publisher(p, push_loop, p);
    return 0;
}

int32_t nuv_prometheus_start_logging(nuv_prometheus *p, const char *base, int32_t interval_ms)
{
    if (!p)
        return 0;
    NUV_ASSERT(nuv_thread_tls()->co != nullptr);
    NUV_ASSERT(p->ctx == nullptr);
    if (interval_ms < 1)
        return -NUV_EINVAL;
    char *name = nuv_log_format_filename_ts(base, ".openmetrics", static_cast<int>(getpid()));
    int e = nuv_co_file_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600, &p->log_file);
    if (e < 0) {
        nuv_log_syserror(0, e, "prometheus: failed to create '%s'", name);
        __nuv_free(name);
        p->log_file = nullptr;
        return -nuv_errno_to_err(-e);
    }
    __nuv_free(name);
    NUV_ASSERT(p->ctx == nullptr);
    p->log_offset = 0;
    p->interval_ms = interval_ms;
    start_publisher(p, logging_loop, p);
    return 0;
}

void nuv_prometheus_stop(nuv_prometheus *p)
{
    if (!p)
        return;
    nuv_context_cancel(p->ctx);
    nuv_co_waitgroup_wait_timeout(&p->waitgroup, 0);
    nuv_context_put(p->ctx);
    p->ctx = nullptr;
}
