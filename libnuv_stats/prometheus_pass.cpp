// The publishers' passes on the loop's time, and the scrape passes shared by
// the connections that ask while one runs.
//
// Time: a pass looks at the clock every prometheus_pass_check_lines lines
// and yields to the loop once the slice is spent; the senders of shared
// bodies look at it before every piece they write. The slice belongs to the
// thread (every exporter on one loop shares it), so the loop gets its turn
// about every prometheus_slice_us however many publishers have work: the
// publishers that yielded share the next slice in equal turns (each does at
// least one step, so none starves), and one woken by its socket meanwhile
// works until the slice or the running turn is spent.
//
// Sharing: a scrape that arrives while a pass of its format runs joins it
// and waits for its end; the body is one chain of buffers that every joined
// connection sends from its own position. A buffer goes back to the
// exporter's spare buffers once every reader has sent past it, so k
// connections hold one body, not k. Nobody joins a pass that ended: the next
// scrape runs a new one. A pass's body can carry more forms of the same text
// (`next_form`, e.g. a compressed one), each read the same way.
#define NUV_BUG_FILE "prometheus"

#include <algorithm>

#include "nuv_stats_internal.h"

int64_t prometheus_slice_us = 1000;
uint32_t prometheus_pass_check_lines = 256;
void (*prometheus_pass_yield)(nuv_prometheus *p) = prometheus_yield;

namespace {

// The largest piece a sender writes before it looks at the slice again.
constexpr uint32_t send_piece = 16384;

struct loop_slice {
    uint64_t start_us;  // when the slice began
    uint64_t epoch;     // advances with every new slice
    uint64_t turn_us;   // when the running publisher's turn began
    uint64_t share_us;  // the turn of each publisher that yielded for this slice
    uint32_t yielders;  // publishers that yielded since the slice began
};
thread_local loop_slice slice;

uint64_t slice_budget() { return static_cast<uint64_t>(std::max<int64_t>(prometheus_slice_us, 0)); }

// The slice is spent, or the running publisher's share of it.
bool slice_spent()
{
    uint64_t now = get_abs_time_us();
    return now - slice.start_us >= slice_budget() || now - slice.turn_us >= slice.share_us;
}

} // namespace

void prometheus_yield(nuv_prometheus *)
{
    uint64_t epoch = slice.epoch;
    slice.yielders++;
    nuv_co_schedule();
    uint64_t now = get_abs_time_us();
    // Nobody started a slice since this coroutine yielded: the loop has just
    // had its turn, and this is the first publisher back. Every publisher
    // that yielded runs in this iteration: each gets an equal share.
    if (slice.epoch == epoch) {
        slice.epoch = epoch + 1;
        slice.start_us = now;
        slice.share_us = slice_budget() / std::max<uint32_t>(slice.yielders, 1);
        slice.yielders = 0;
    }
    slice.turn_us = now;
}

void prometheus_slice_check()
{
    if (slice_spent())
        prometheus_yield(nullptr);
}

namespace {

void body_checkpoint(nuv_stats_serialize_ctx *ctx)
{
    if (slice_spent())
        prometheus_pass_yield(static_cast<nuv_prometheus *>(ctx->checkpoint_arg));
}

} // namespace

void prometheus_body(nuv_prometheus *p, bufqueue *body, bool for_log)
{
    body->bufsize = p->pool.bufsize;
    body->pool = &p->pool;
    nuv_stats_serialize_ctx ctx{&p->registry, body, "", 0, 0};
    ctx.checkpoint = body_checkpoint;
    ctx.checkpoint_arg = p;
    ctx.check_lines = std::max<uint32_t>(prometheus_pass_check_lines, 1);
    if (for_log) {
        ctx.append_mode = 1;
        serialize_registry_ts(&ctx);
    } else {
        serialize_registry(&ctx);
    }
    // The spare buffers keep what this body needs for the next pass, and no
    // more (a buffer's head is taken as 32 bytes, a little more than it is).
    const uint64_t per_buf = 32 + uint64_t{p->pool.bufsize} + 1;
    p->pool.limit = std::min(prometheus_pool_max, (uint64_t{body->bytes} / p->pool.bufsize + 2) * per_buf);
}

// ---------------------------------------------------------------------------
// Shared scrape passes.

// One form of a pass's text as it goes out: its buffers from `base` on (the
// ones before went back to the spare buffers) and the readers sending it.
struct prometheus_body_form {
    bufqueue q;
    uint64_t base;
    uint32_t size;
    uint32_t encoding; // 0: the text as written
    dlist_link readers;
    prometheus_body_form *next_form;
};

struct prometheus_pass {
    nuv_prometheus *p;
    uint32_t format;
    bool done;
    int32_t users;              // joined connections, the runner among them
    nuv_co_waitgroup running;   // 1 until the body is complete
    prometheus_body_form body;
};

namespace {

void form_init(prometheus_body_form *f)
{
    bufqueue_init(&f->q);
    f->base = 0;
    f->size = 0;
    f->encoding = 0;
    dlist_init(&f->readers);
    f->next_form = nullptr;
}

// Gives back the front buffers every reader has sent; all of them once no
// reader is left. Only called once the body is complete.
void form_release(prometheus_body_form *f)
{
    uint64_t low = UINT64_MAX;
    for (dlist_link *l = f->readers.next; l != &f->readers; l = l->next)
        low = std::min(low, link_owner<prometheus_reader>(l)->sent);
    const char *chunk;
    uint32_t n;
    while ((n = bufqueue_peek(&f->q, &chunk)) > 0 && f->base + n <= low) {
        bufqueue_drain(&f->q, n);
        f->base += n;
    }
}

void pass_free(prometheus_pass *pass)
{
    for (prometheus_body_form *f = &pass->body; f;) {
        prometheus_body_form *next = f->next_form;
        NUV_ASSERT(dlist_is_empty(&f->readers));
        bufqueue_clear(&f->q);
        if (f != &pass->body)
            __nuv_free(f);
        f = next;
    }
    __nuv_free(pass);
}

void pass_run(prometheus_pass *pass)
{
    nuv_prometheus *p = pass->p;
    switch (pass->format) {
    case PROMETHEUS_FORMAT_OPENMETRICS:
        prometheus_body(p, &pass->body.q, false);
        break;
    default:
        NUV_ASSERT(!"a known format");
    }
    pass->body.size = pass->body.q.bytes;
}

} // namespace

prometheus_pass *prometheus_pass_join(nuv_prometheus *p, uint32_t format, prometheus_reader *r)
{
    NUV_ASSERT(format < PROMETHEUS_FORMAT_COUNT);
    r->sent = 0;
    prometheus_pass *pass = p->passes[format];
    if (pass) {
        pass->users++;
        dlist_append(&r->link, &pass->body.readers);
        if (nuv_co_waitgroup_wait_timeout(&pass->running, 0) < 0) {
            prometheus_pass_leave(pass, r);
            return nullptr;
        }
        NUV_ASSERT(pass->done);
        return pass;
    }
    pass = static_cast<prometheus_pass *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(prometheus_pass)));
    pass->p = p;
    pass->format = format;
    pass->users = 1;
    form_init(&pass->body);
    dlist_append(&r->link, &pass->body.readers);
    nuv_co_waitgroup_add(&pass->running, 1);
    p->passes[format] = pass;
    pass_run(pass);
    p->passes[format] = nullptr;
    pass->done = true;
    nuv_co_waitgroup_add(&pass->running, -1);
    return pass;
}

uint32_t prometheus_pass_size(const prometheus_pass *pass) { return pass->body.size; }

int32_t prometheus_pass_users(const nuv_prometheus *p, uint32_t format)
{
    NUV_ASSERT(format < PROMETHEUS_FORMAT_COUNT);
    return p->passes[format] ? p->passes[format]->users : 0;
}

bool prometheus_pass_send(prometheus_pass *pass, prometheus_reader *r, nuv_co_file *conn, const char *failure)
{
    prometheus_body_form *f = &pass->body;
    NUV_ASSERT(pass->done && r->sent == 0 && f->base == 0);
    // The buffer being sent stays: this reader has not sent past it.
    for (const nuv_bq_buf *b = bufqueue_first(&f->q); b;) {
        const char *chunk;
        uint32_t n;
        const nuv_bq_buf *next = bufqueue_chunk(b, &chunk, &n);
        for (uint32_t off = 0; off < n;) {
            prometheus_slice_check();
            uint32_t k = std::min(n - off, send_piece);
            ssize_t w = nuv_co_file_write_ex(conn, chunk + off, k, 0);
            if (w < 0) {
                nuv_log_syserror(0, static_cast<int>(w), "%s", failure);
                return false;
            }
            off += k;
            r->sent += k;
        }
        b = next;
        form_release(f);
    }
    return true;
}

void prometheus_pass_leave(prometheus_pass *pass, prometheus_reader *r)
{
    dlist_remove(&r->link);
    if (pass->done)
        form_release(&pass->body);
    if (--pass->users == 0 && pass->done)
        pass_free(pass);
}

void prometheus_pass_fini(nuv_prometheus *p) { bufqueue_pool_fini(&p->pool); }
