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
// and waits for its end, unless a scrape pass of any format ended since
// that pass began: a client that had that answer and now asks in another
// format would get values read before the ones it saw (a counter would go
// down). It then runs a new pass, and the older one goes on for those that
// joined it; the body is one chain of buffers that every joined
// connection sends from its own position. A buffer goes back to the
// exporter's spare buffers once every reader has sent past it, so k
// connections hold one body, not k. Nobody joins a pass that ended: the next
// scrape runs a new one. A pass's body can carry more forms of the same text
// (`next_form`: its gzip form, compressed once on the cpu pool by the first
// reader that asks while the others wait), each read the same way.
#define NUV_BUG_FILE "prometheus"

#include <algorithm>
#include <cerrno>

#include "exporter/exporter.h"
#include "exposition/exposition.h"
#include "model/model.h"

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

void prometheus_pass_yielding(nuv_stats_serialize_ctx *ctx, nuv_prometheus *p)
{
    ctx->checkpoint = body_checkpoint;
    ctx->checkpoint_arg = p;
    ctx->check_lines = std::max<uint32_t>(prometheus_pass_check_lines, 1);
}

void prometheus_body(nuv_prometheus *p, bufqueue *body, bool for_log, text_format format, void *render_state)
{
    body->bufsize = p->pool.bufsize;
    body->pool = &p->pool;
    uint64_t t0 = get_abs_time_us();
    // Gathered registries have passes of their own, each on its loop
    // (gather.cpp), yielding there as this one does here.
    if (!prometheus_gather_body(p, body, for_log, format, render_state)) {
        nuv_stats_serialize_ctx ctx{&p->registry, body, "", 0, 0, format};
        ctx.render_state = render_state;
        prometheus_pass_yielding(&ctx, p);
        if (for_log) {
            ctx.append_mode = 1;
            ctx.described = p->log_described;
            serialize_registry_ts(&ctx);
        } else {
            serialize_registry(&ctx);
        }
    }
    // From its start to its end, the loop's turns in between included.
    prometheus_count_pass(p, get_abs_time_us() - t0);
    // The spare buffers keep what this body needs for the next pass, and no
    // more (a buffer's head is taken as 32 bytes, a little more than it is).
    const uint64_t per_buf = 32 + uint64_t{p->pool.bufsize} + 1;
    p->pool.limit = std::min(prometheus_pool_max, (uint64_t{body->bytes} / p->pool.bufsize + 2) * per_buf);
}

// ---------------------------------------------------------------------------
// Shared scrape passes.

// One form of a pass's text as it goes out: its buffers from `base` on (the
// ones before went back to the spare buffers) and the readers sending it.
// Readers join a form before any of them sends (while the pass or the
// compression that makes the form runs), so the lowest position of its
// readers says which front buffers nobody needs any more.
struct prometheus_body_form {
    bufqueue q;
    uint64_t base;
    uint32_t size;
    bool gzip;
    bool ready;                 // complete; readers may send
    nuv_co_waitgroup making;    // 1 while the form is made
    dlist_link readers;
    prometheus_body_form *next_form;
};

struct prometheus_pass {
    nuv_prometheus *p;
    text_format format;
    uint64_t ended_before;      // the scrape passes that had ended when it began
    int32_t users;              // joined connections
    prometheus_body_form body;  // the text as written; other forms behind it
};

namespace {

void form_init(prometheus_body_form *f, bool gzip)
{
    bufqueue_init(&f->q);
    f->base = 0;
    f->size = 0;
    f->gzip = gzip;
    f->ready = false;
    f->making = {};
    dlist_init(&f->readers);
    f->next_form = nullptr;
}

void form_add_reader(prometheus_body_form *f, prometheus_reader *r)
{
    r->sent = 0;
    r->form = f;
    dlist_append(&r->link, &f->readers);
}

// Gives back the front buffers every reader has sent; all of them once no
// reader is left. Only for a complete form.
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

void reader_leave(prometheus_reader *r)
{
    prometheus_body_form *f = r->form;
    dlist_remove(&r->link);
    r->form = nullptr;
    if (f->ready)
        form_release(f);
}

void pass_unuse(prometheus_pass *pass)
{
    if (--pass->users > 0)
        return;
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

// The compression of a pass's text: a reader of the text, holding all of it
// until the compressor has read it.
struct gzip_job {
    prometheus_pass *pass;
    prometheus_body_form *form;
    prometheus_reader source;
};

void gzip_job_run(void *arg)
{
    auto *j = static_cast<gzip_job *>(arg);
    prometheus_gzip_into(&j->pass->body.q, &j->form->q);
}

// The pool task reads the shared text, so its wait is never given up: it
// runs under a context of its own (the compression ends by itself, in a few
// milliseconds of a pool thread). The waiters of the form keep their own.
void gzip_run_regardless(gzip_job *j)
{
    nuv_context *mine = nuv_context_get(nuv_co_current()->ctx);
    nuv_context *quiet = nuv_context_alloc();
    nuv_co_set_ctx(quiet);
    int rc = nuv_co_thrpool_run(nuv_thread_tls()->process->cpu, gzip_job_run, nullptr, j);
    NUV_ASSERT(rc == 0);
    nuv_co_set_ctx(mine);
    nuv_context_put(mine);
    nuv_context_put(quiet);
}

// The gzip form of a complete pass, made by the first reader that asks; r
// moves from the text to it (once the compressor holds the text).
prometheus_body_form *gzip_form(prometheus_pass *pass, prometheus_reader *r, int *wait_rc)
{
    *wait_rc = 0;
    prometheus_body_form *f = pass->body.next_form;
    if (!f) {
        f = static_cast<prometheus_body_form *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(prometheus_body_form)));
        form_init(f, true);
        pass->body.next_form = f;
        nuv_co_waitgroup_add(&f->making, 1);
        gzip_job j{pass, f, {}};
        form_add_reader(&pass->body, &j.source);
        reader_leave(r);
        form_add_reader(f, r);
        gzip_run_regardless(&j);
        reader_leave(&j.source);
        f->size = f->q.bytes;
        f->ready = true;
        nuv_co_waitgroup_add(&f->making, -1);
        return f;
    }
    reader_leave(r);
    form_add_reader(f, r);
    *wait_rc = nuv_co_waitgroup_wait_timeout(&f->making, 0);
    return f;
}

void pass_run(prometheus_pass *pass)
{
    nuv_prometheus *p = pass->p;
    prometheus_body(p, &pass->body.q, false, pass->format);
    pass->body.size = pass->body.q.bytes;
}

} // namespace

prometheus_pass *prometheus_pass_join(nuv_prometheus *p, text_format format, bool gzip, prometheus_reader *r,
                                      int *rc)
{
    NUV_ASSERT(format >= 0 && format < TEXT_FORMATS);
    *rc = 0;
    prometheus_pass *pass = p->passes[format];
    if (pass && pass->ended_before == p->passes_ended) {
        pass->users++;
        form_add_reader(&pass->body, r);
        int e = nuv_co_waitgroup_wait_timeout(&pass->body.making, 0);
        if (e < 0) {
            prometheus_pass_leave(pass, r);
            *rc = e;
            return nullptr;
        }
    } else {
        pass = static_cast<prometheus_pass *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(prometheus_pass)));
        pass->p = p;
        pass->format = format;
        pass->users = 1;
        pass->ended_before = p->passes_ended;
        form_init(&pass->body, false);
        form_add_reader(&pass->body, r);
        nuv_co_waitgroup_add(&pass->body.making, 1);
        p->passes[format] = pass;
        pass_run(pass);
        if (p->passes[format] == pass)
            p->passes[format] = nullptr;
        p->passes_ended++;
        pass->body.ready = true;
        nuv_co_waitgroup_add(&pass->body.making, -1);
    }
    NUV_ASSERT(pass->body.ready);
    if (!gzip)
        return pass;
    // The compressed form: this reader moves from the text to it.
    int e = 0;
    prometheus_body_form *f = gzip_form(pass, r, &e);
    if (e == 0 && f->ready && f->base == 0)
        return pass;
    // The wait for the form ended first (the context: a stop is the end the
    // host asked for, a deadline is not), or the form's front was given back
    // already (a reader that came too late; see above).
    *rc = e < 0 ? e : -EAGAIN;
    if (!prometheus_stopped(*rc))
        nuv_log_syserror(0, *rc, "prometheus: failed to compress response");
    prometheus_pass_leave(pass, r);
    return nullptr;
}

uint32_t prometheus_pass_size(const prometheus_reader *r) { return r->form->size; }

int32_t prometheus_pass_users(const nuv_prometheus *p, text_format format)
{
    NUV_ASSERT(format >= 0 && format < TEXT_FORMATS);
    return p->passes[format] ? p->passes[format]->users : 0;
}

int prometheus_pass_send(prometheus_pass *pass, prometheus_reader *r, nuv_co_file *conn, const char *failure)
{
    prometheus_body_form *f = r->form;
    NUV_ASSERT(f->ready && r->sent == 0 && f->base == 0);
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
                if (failure && !prometheus_stopped(static_cast<int>(w)))
                    nuv_log_syserror(0, static_cast<int>(w), "%s", failure);
                return static_cast<int>(w);
            }
            prometheus_count_sent(pass->p, PROM_SCRAPE, k);
            off += k;
            r->sent += k;
        }
        b = next;
        form_release(f);
    }
    return 0;
}

void prometheus_pass_leave(prometheus_pass *pass, prometheus_reader *r)
{
    reader_leave(r);
    pass_unuse(pass);
}

void prometheus_pass_fini(nuv_prometheus *p) { bufqueue_pool_fini(&p->pool); }
