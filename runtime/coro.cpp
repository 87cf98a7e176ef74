// Coroutines, contexts and wait groups.
//
// A coroutine is a stackful fiber on an mmap'd stack with a guard page below
// it; its record (co_rec) sits at the top of the same mapping, so creating a
// coroutine from a pooled stack allocates nothing. A coroutine switches only
// inside a blocking runtime call: it parks (co_park), and the switch goes
// straight to the next ready coroutine, or back to the loop when none is.
//
// Blocking never allocates: a parked coroutine is linked into the waiter list
// of its context (so cancel finds it), into the loop's timeout heap when it
// has a time limit, and into at most one wait queue (a wait group's).
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "rt_internal.h"

#include "sanitizer.h"
#if NUV_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
// ThreadSanitizer keeps a shadow call stack and a clock per thread; each
// coroutine gets a fiber of its own, and every switch is announced, or the
// checker takes the coroutines of one thread for one confused call stack.
#if NUV_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// Hosts run their programs under valgrind: it must know our stacks, or it
// takes every switch for a wild stack pointer. The requests cost a few
// instructions when the program runs natively.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define NUV_VALGRIND 1
#endif

namespace nuv_rt {

namespace {

enum co_state : uint32_t { co_ready, co_running, co_parked, co_dead };

constexpr size_t stack_size = 256 * 1024;
constexpr uint32_t loop_pool_cap = 64;
constexpr uint32_t process_pool_cap = 64;

} // namespace

struct ctx_rec {
    nuv_context pub; // first: a nuv_context * is a ctx_rec *
    ctx_rec *parent; // holds one reference on it
    // Derived contexts, so that cancel reaches every descendant. A child
    // holds a reference on its parent, so a context with children lives.
    ctx_rec *child_head;
    ctx_rec *sib_prev, *sib_next;
    uint64_t deadline; // absolute monotonic ms, never when none
    co_rec *waiters;   // coroutines parked directly under this context
};
static_assert(offsetof(ctx_rec, pub) == 0);

struct co_rec {
    nuv_co pub; // first: a nuv_co * is a co_rec *
    fiber f;
    loop_rec *loop;
    nuv_co_fn fn;
    void *arg;
    co_rec *next; // ready, yielded or pool list
    uint32_t state;
    int wake_code;
    // Parked under a context (the coroutine's context when it parked).
    ctx_rec *wctx;
    co_rec *cprev, *cnext;
    // Parked in a wait queue; wq points at the queue's head.
    co_rec **wq;
    co_rec *wqprev, *wqnext;
    // Parked with a time limit.
    uint64_t wake_at;
    int32_t heap_index; // -1 when not in the heap
    int timeout_code;   // result when wake_at comes before the context's deadline
    // The mapping that holds the stack and this record.
    void *map;
    size_t map_size;
    unsigned vg_stack_id; // valgrind's name for the stack, where it runs
};
static_assert(offsetof(co_rec, pub) == 0);

namespace {

inline ctx_rec *ctx_of(nuv_context *c) { return reinterpret_cast<ctx_rec *>(c); }
inline co_rec *co_of(nuv_co *c) { return reinterpret_cast<co_rec *>(c); }

// ---------------------------------------------------------------------------
// Context switch.
//
// x86-64: the switch saves the callee-saved registers, the SSE control word
// and the x87 control word on the old stack, stores the stack pointer, and
// loads the new one. Everything else is caller-saved under the SysV ABI, so
// the compiler has spilled it already. A fresh stack starts in fiber_boot,
// which calls the entry function held in r13 with the record held in r12.
// Elsewhere (or with NUV_FIBER_UCONTEXT defined, to exercise it on x86-64)
// the switch is swapcontext, which also saves the floating-point state.
#if defined(__x86_64__) && !defined(NUV_FIBER_UCONTEXT)
extern "C" void nuv__fiber_switch(void **save_sp, void *load_sp);
extern "C" void nuv__fiber_boot();
asm(R"(
    .pushsection .text
    .globl nuv__fiber_switch
    .hidden nuv__fiber_switch
    .type nuv__fiber_switch, @function
    .p2align 4
nuv__fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size nuv__fiber_switch, .-nuv__fiber_switch

    .globl nuv__fiber_boot
    .hidden nuv__fiber_boot
    .type nuv__fiber_boot, @function
    .p2align 4
nuv__fiber_boot:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size nuv__fiber_boot, .-nuv__fiber_boot
    .popsection
)");
#endif

__thread const void *t_from_lo; // scratch for the sanitizer's view of the stack left
__thread size_t t_from_size;

// Switches from the running fiber (whose state goes to from) to to. A dying
// fiber passes dying so the sanitizer drops its fake stack.
inline void fiber_switch(fiber *from, fiber *to, bool dying = false)
{
#if NUV_TSAN
    // The switch orders what the two fibers do (flags 0): coroutines of one
    // loop run one after the other on one thread.
    __tsan_switch_to_fiber(to->tsan, 0);
#endif
#if NUV_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(dying ? nullptr : &fake, to->stack_lo, to->stack_size);
#else
    (void)dying;
#endif
#if defined(__x86_64__) && !defined(NUV_FIBER_UCONTEXT)
    nuv__fiber_switch(&from->sp, to->sp);
#else
    swapcontext(&from->uc, &to->uc);
#endif
#if NUV_ASAN
    __sanitizer_finish_switch_fiber(fake, &t_from_lo, &t_from_size);
#endif
}

[[noreturn]] void co_main(co_rec *co);

#if !defined(__x86_64__) || defined(NUV_FIBER_UCONTEXT)
void co_main_uc(unsigned hi, unsigned lo)
{
    co_main(reinterpret_cast<co_rec *>((static_cast<uintptr_t>(hi) << 32) | lo));
}
#endif

// Prepares a stack so that switching to it enters co_main(co).
void fiber_init(co_rec *co)
{
#if defined(__x86_64__) && !defined(NUV_FIBER_UCONTEXT)
    uint32_t mxcsr;
    uint16_t fpucw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    // The boot frame: control words, r15 r14 r13 r12 rbx rbp, the return
    // into fiber_boot, and 16 bytes on which fiber_boot's call stays aligned.
    auto top = reinterpret_cast<uintptr_t>(co) & ~uintptr_t(15);
    auto *sp = reinterpret_cast<uint64_t *>(top - 80);
    sp[0] = mxcsr | (static_cast<uint64_t>(fpucw) << 32);
    sp[1] = 0;
    sp[2] = 0;
    sp[3] = reinterpret_cast<uint64_t>(&co_main);
    sp[4] = reinterpret_cast<uint64_t>(co);
    sp[5] = 0;
    sp[6] = 0;
    sp[7] = reinterpret_cast<uint64_t>(&nuv__fiber_boot);
    sp[8] = 0;
    sp[9] = 0;
    co->f.sp = sp;
#else
    getcontext(&co->f.uc);
    co->f.uc.uc_stack.ss_sp = const_cast<void *>(co->f.stack_lo);
    co->f.uc.uc_stack.ss_size = co->f.stack_size;
    co->f.uc.uc_link = nullptr;
    auto p = reinterpret_cast<uintptr_t>(co);
    makecontext(&co->f.uc, reinterpret_cast<void (*)()>(&co_main_uc), 2, static_cast<unsigned>(p >> 32),
                static_cast<unsigned>(p & 0xffffffffu));
#endif
}

// ---------------------------------------------------------------------------
// Stacks. The loop keeps up to loop_pool_cap finished stacks; a finishing
// loop hands its stacks to the process pool, which keeps up to
// process_pool_cap and unmaps the rest. co_total counts every mapping.
std::mutex g_pool_mu;
co_rec *g_pool;

size_t page_size()
{
    static const size_t ps = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return ps;
}

inline void add_u32(uint32_t *p, int32_t d) { __atomic_fetch_add(p, static_cast<uint32_t>(d), __ATOMIC_RELAXED); }

co_rec *stack_map()
{
    size_t ps = page_size();
    size_t total = stack_size + ps;
    void *map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (map == MAP_FAILED)
        nuv_fatal("nuv_co_create: cannot map a coroutine stack: %s", strerror(errno));
    if (mprotect(map, ps, PROT_NONE) != 0)
        nuv_fatal("nuv_co_create: cannot protect a stack guard page: %s", strerror(errno));
    auto rec_at = (reinterpret_cast<uintptr_t>(map) + total - sizeof(co_rec)) & ~uintptr_t(63);
    auto *co = new (reinterpret_cast<void *>(rec_at)) co_rec{};
    co->map = map;
    co->map_size = total;
    co->f.stack_lo = static_cast<char *>(map) + ps;
    co->f.stack_size = rec_at - reinterpret_cast<uintptr_t>(co->f.stack_lo);
#if NUV_VALGRIND
    co->vg_stack_id =
        VALGRIND_STACK_REGISTER(co->f.stack_lo, static_cast<const char *>(co->f.stack_lo) + co->f.stack_size);
#endif
    add_u32(&process()->co_total, 1);
    return co;
}

void stack_unmap(co_rec *co)
{
#if NUV_ASAN
    __asan_unpoison_memory_region(co->f.stack_lo, co->f.stack_size);
#endif
#if NUV_VALGRIND
    VALGRIND_STACK_DEREGISTER(co->vg_stack_id);
#endif
    void *map = co->map;
    size_t size = co->map_size;
    munmap(map, size);
    add_u32(&process()->co_total, -1);
}

co_rec *stack_get(loop_rec *L)
{
    co_rec *co = L->pool;
    if (co) {
        L->pool = co->next;
        add_u32(&L->pub.co_pooled, -1);
    } else {
        std::lock_guard<std::mutex> g(g_pool_mu);
        co = g_pool;
        if (co) {
            g_pool = co->next;
            add_u32(&process()->co_pooled, -1);
        }
    }
    if (!co)
        return stack_map();
#if NUV_ASAN
    // A finished coroutine may leave poisoned frames behind (its entry frame
    // never returns).
    __asan_unpoison_memory_region(co->f.stack_lo, co->f.stack_size);
#endif
    return co;
}

void stack_put(loop_rec *L, co_rec *co)
{
    if (L->pub.co_pooled < loop_pool_cap) {
        co->next = L->pool;
        L->pool = co;
        add_u32(&L->pub.co_pooled, 1);
    } else {
        stack_unmap(co);
    }
}

// ---------------------------------------------------------------------------
// Ready queues and the timeout heap.
inline void q_push(co_rec *&head, co_rec *&tail, co_rec *co)
{
    co->next = nullptr;
    if (tail)
        tail->next = co;
    else
        head = co;
    tail = co;
}

inline co_rec *q_pop(co_rec *&head, co_rec *&tail)
{
    co_rec *co = head;
    if (co) {
        head = co->next;
        if (!head)
            tail = nullptr;
        co->next = nullptr;
    }
    return co;
}

inline void heap_set(std::vector<co_rec *> &h, size_t i, co_rec *co)
{
    h[i] = co;
    co->heap_index = static_cast<int32_t>(i);
}

void heap_up(std::vector<co_rec *> &h, size_t i)
{
    co_rec *co = h[i];
    while (i > 0) {
        size_t p = (i - 1) / 2;
        if (h[p]->wake_at <= co->wake_at)
            break;
        heap_set(h, i, h[p]);
        i = p;
    }
    heap_set(h, i, co);
}

void heap_down(std::vector<co_rec *> &h, size_t i)
{
    co_rec *co = h[i];
    size_t n = h.size();
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= n)
            break;
        if (c + 1 < n && h[c + 1]->wake_at < h[c]->wake_at)
            c++;
        if (co->wake_at <= h[c]->wake_at)
            break;
        heap_set(h, i, h[c]);
        i = c;
    }
    heap_set(h, i, co);
}

void heap_push(loop_rec *L, co_rec *co)
{
    L->timeouts.push_back(co);
    heap_up(L->timeouts, L->timeouts.size() - 1);
}

void heap_remove(loop_rec *L, co_rec *co)
{
    auto &h = L->timeouts;
    size_t i = static_cast<size_t>(co->heap_index);
    co->heap_index = -1;
    co_rec *last = h.back();
    h.pop_back();
    if (last == co)
        return;
    heap_set(h, i, last);
    heap_up(h, i);
    heap_down(h, static_cast<size_t>(last->heap_index));
}

// ---------------------------------------------------------------------------
// Parking and waking.
inline void make_current(loop_rec *L, co_rec *co)
{
    L->current = co;
    co->state = co_running;
    nuv__tls.co = &co->pub;
}

// Leaves the running coroutine co (already parked, yielded or queued):
// straight to the next ready coroutine, else back to the loop.
void suspend(co_rec *co)
{
    loop_rec *L = co->loop;
    if (co_rec *next = q_pop(L->ready_head, L->ready_tail)) {
        make_current(L, next);
        fiber_switch(&co->f, &next->f);
    } else {
        fiber_switch(&co->f, &L->main);
    }
}

void wake(co_rec *co, int code)
{
    if (co->state != co_parked)
        return;
    co->wake_code = code;
    if (ctx_rec *c = co->wctx) {
        if (co->cprev)
            co->cprev->cnext = co->cnext;
        else
            c->waiters = co->cnext;
        if (co->cnext)
            co->cnext->cprev = co->cprev;
        co->wctx = nullptr;
        co->cprev = co->cnext = nullptr;
    }
    if (co->heap_index >= 0)
        heap_remove(co->loop, co);
    if (co->wq) {
        if (co->wqprev)
            co->wqprev->wqnext = co->wqnext;
        else
            *co->wq = co->wqnext;
        if (co->wqnext)
            co->wqnext->wqprev = co->wqprev;
        co->wq = nullptr;
        co->wqprev = co->wqnext = nullptr;
    }
    co->state = co_ready;
    q_push(co->loop->ready_head, co->loop->ready_tail, co);
}

// The running coroutine, checked: blocking calls are for coroutines only.
#define NUV_CURRENT_CO(var)                                                                      \
    co_rec *var = co_of(nuv__tls.co);                                                              \
    NUV_ASSERT(var != nullptr && "called outside a coroutine")

inline int check(const co_rec *co)
{
    const ctx_rec *c = ctx_of(co->pub.ctx);
    if (c->pub.cancelled)
        return -ECANCELED;
    if (c->deadline != never && mono_ms() >= c->deadline)
        return -ETIMEDOUT;
    return 0;
}

// Parks co under its context until woken; with a limit, until `until` at the
// latest (then the result is until_code, or -ETIMEDOUT when the context's
// deadline came first).
int park(co_rec *co, uint64_t until, int until_code)
{
    ctx_rec *c = ctx_of(co->pub.ctx);
    co->wctx = c;
    co->cprev = nullptr;
    co->cnext = c->waiters;
    if (c->waiters)
        c->waiters->cprev = co;
    c->waiters = co;
    uint64_t at = until < c->deadline ? until : c->deadline;
    if (at != never) {
        co->wake_at = at;
        co->timeout_code = until_code;
        heap_push(co->loop, co);
    }
    co->state = co_parked;
    suspend(co);
    return co->wake_code;
}

[[noreturn]] void co_main(co_rec *co)
{
#if NUV_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &t_from_lo, &t_from_size);
#endif
    loop_rec *L = co->loop;
    // The first switch of a loop always comes from the loop itself, which
    // tells the sanitizer's view of the thread's stack.
    if (!L->main.stack_lo) {
        L->main.stack_lo = t_from_lo;
        L->main.stack_size = t_from_size;
    }
    co->fn(&co->pub, co->arg);
    nuv_context_put(co->pub.ctx);
    co->pub.ctx = nullptr;
    L->live--;
    co->state = co_dead;
    L->dead = co;
    fiber_switch(&co->f, &L->main, true);
    __builtin_unreachable();
}

ctx_rec *ctx_new(const char *site)
{
    auto *c = static_cast<ctx_rec *>(__nuv_zmalloc(0, site, 1, sizeof(ctx_rec)));
    c->pub.refs = 1;
    c->pub.impl = c;
    c->deadline = never;
    return c;
}

} // namespace

// ---------------------------------------------------------------------------
// Scheduler entry points for the loop.
void sched_run_ready(loop_rec *L)
{
    nuv_process *p = process();
#if NUV_TSAN
    if (!L->main.tsan)
        L->main.tsan = __tsan_get_current_fiber();
#endif
    while (co_rec *co = q_pop(L->ready_head, L->ready_tail)) {
        make_current(L, co);
        L->pub.co_active = 1;
        add_u32(&p->co_running, 1);
        fiber_switch(&L->main, &co->f);
        add_u32(&p->co_running, -1);
        L->pub.co_active = 0;
        L->current = nullptr;
        nuv__tls.co = nullptr;
        if (co_rec *d = L->dead) {
            L->dead = nullptr;
#if NUV_TSAN
            __tsan_destroy_fiber(d->f.tsan);
            d->f.tsan = nullptr;
#endif
            stack_put(L, d);
        }
    }
}

void sched_expire(loop_rec *L, uint64_t now)
{
    auto &h = L->timeouts;
    while (!h.empty() && h[0]->wake_at <= now) {
        co_rec *co = h[0];
        int code = co->wctx && co->wctx->deadline <= now ? -ETIMEDOUT : co->timeout_code;
        wake(co, code);
    }
}

uint64_t sched_next_wake(const loop_rec *L) { return L->timeouts.empty() ? never : L->timeouts[0]->wake_at; }

bool sched_promote_yielded(loop_rec *L)
{
    if (!L->yield_head)
        return false;
    if (L->ready_tail)
        L->ready_tail->next = L->yield_head;
    else
        L->ready_head = L->yield_head;
    L->ready_tail = L->yield_tail;
    L->yield_head = L->yield_tail = nullptr;
    return true;
}

void sched_fini(loop_rec *L)
{
    while (co_rec *co = L->pool) {
        L->pool = co->next;
        add_u32(&L->pub.co_pooled, -1);
        std::unique_lock<std::mutex> g(g_pool_mu);
        if (process()->co_pooled < process_pool_cap) {
            co->loop = nullptr;
            co->next = g_pool;
            g_pool = co;
            add_u32(&process()->co_pooled, 1);
        } else {
            g.unlock();
            stack_unmap(co);
        }
    }
}

int co_park(nuv_co *co) { return park(co_of(co), never, 0); }

void co_wake(nuv_co *co, int code) { wake(co_of(co), code); }

} // namespace nuv_rt

using namespace nuv_rt;

int nuv__co_check()
{
    co_rec *co = co_of(nuv__tls.co);
    return co ? check(co) : 0;
}

extern "C" {

// ---------------------------------------------------------------------------
// Contexts.
nuv_context *nuv_context_alloc(void) { return &ctx_new(NUV_SITE)->pub; }

nuv_context *nuv_context_get(nuv_context *ctx)
{
    if (ctx) {
        NUV_ASSERT(ctx->refs > 0);
        ctx->refs++;
    }
    return ctx;
}

void nuv_context_put(nuv_context *ctx)
{
    if (!ctx)
        return;
    NUV_ASSERT(ctx->refs > 0);
    // Dropping the last reference of a child drops its reference on the
    // parent, which may be the last one too: walk up instead of recursing.
    ctx_rec *c = ctx_of(ctx);
    while (c && --c->pub.refs == 0) {
        ctx_rec *p = c->parent;
        if (p) {
            if (c->sib_prev)
                c->sib_prev->sib_next = c->sib_next;
            else
                p->child_head = c->sib_next;
            if (c->sib_next)
                c->sib_next->sib_prev = c->sib_prev;
        }
        __nuv_free(c);
        c = p;
    }
}

void nuv_context_cancel(nuv_context *ctx)
{
    if (!ctx)
        return;
    // Pre-order walk over the derivation tree. A cancelled context has only
    // cancelled descendants (derive copies the word) and no parked
    // coroutine (parking fails at once under it), so its subtree is skipped.
    ctx_rec *root = ctx_of(ctx);
    ctx_rec *c = root;
    for (;;) {
        bool descend = false;
        if (!c->pub.cancelled) {
            c->pub.cancelled = 1;
            while (co_rec *co = c->waiters)
                wake(co, -ECANCELED); // unlinks co from c->waiters
            descend = c->child_head != nullptr;
        }
        if (descend) {
            c = c->child_head;
            continue;
        }
        while (c != root && !c->sib_next)
            c = c->parent;
        if (c == root)
            break;
        c = c->sib_next;
    }
}

nuv_context *nuv_context_derive(nuv_context *parent, int64_t ms, const char *site)
{
    ctx_rec *c = ctx_new(site ? site : NUV_SITE);
    c->deadline = mono_deadline_ms(ms <= 0 ? 0 : static_cast<uint64_t>(ms));
    if (parent) {
        ctx_rec *p = ctx_of(parent);
        NUV_ASSERT(p->pub.refs > 0);
        p->pub.refs++;
        c->parent = p;
        c->sib_next = p->child_head;
        if (p->child_head)
            p->child_head->sib_prev = c;
        p->child_head = c;
        c->pub.cancelled = p->pub.cancelled;
        if (p->deadline < c->deadline)
            c->deadline = p->deadline;
    }
    return &c->pub;
}

// ---------------------------------------------------------------------------
// Coroutines.
nuv_co *nuv_co_create(nuv_context *ctx, nuv_co_fn fn, void *arg)
{
    auto *L = reinterpret_cast<loop_rec *>(nuv__tls.loop);
    NUV_ASSERT(L != nullptr && "no event loop on this thread");
    NUV_ASSERT(fn != nullptr);
    co_rec *co = stack_get(L);
    co->pub.ctx = ctx ? nuv_context_get(ctx) : nuv_context_alloc();
    co->pub.name = nullptr;
    co->pub.impl = co;
    co->loop = L;
    co->fn = fn;
    co->arg = arg;
    co->wctx = nullptr;
    co->cprev = co->cnext = nullptr;
    co->wq = nullptr;
    co->wqprev = co->wqnext = nullptr;
    co->heap_index = -1;
    fiber_init(co);
#if NUV_TSAN
    co->f.tsan = __tsan_create_fiber(0);
#endif
    L->live++;
    co->state = co_ready;
    q_push(L->ready_head, L->ready_tail, co);
    return &co->pub;
}

void nuv_co_set_name_fixed(nuv_co *co, const char *name)
{
    NUV_ASSERT(co != nullptr);
    co->name = name;
#if NUV_TSAN
    // Reports then name the coroutine's fiber as they name a thread.
    if (name)
        __tsan_set_fiber_name(co_of(co)->f.tsan, name);
#endif
}

void nuv_co_schedule(void)
{
    NUV_CURRENT_CO(co);
    loop_rec *L = co->loop;
    co->state = co_ready;
    q_push(L->yield_head, L->yield_tail, co);
    suspend(co);
}

nuv_co *nuv_co_current(void) { return nuv__tls.co; }

void nuv_co_set_ctx(nuv_context *ctx)
{
    NUV_CURRENT_CO(co);
    NUV_ASSERT(ctx != nullptr);
    nuv_context *old = co->pub.ctx;
    co->pub.ctx = nuv_context_get(ctx);
    nuv_context_put(old);
}

void nuv_co_ctx_set_timeout_(int64_t ms, const char *site)
{
    NUV_CURRENT_CO(co);
    nuv_context *old = co->pub.ctx;
    co->pub.ctx = nuv_context_derive(old, ms, site);
    // The child now holds the parent; the coroutine's own reference goes.
    nuv_context_put(old);
}

int nuv_co_io_wait_cancelable(int64_t *ms)
{
    NUV_CURRENT_CO(co);
    NUV_ASSERT(ms != nullptr);
    if (int rc = check(co))
        return rc;
    if (*ms <= 0) {
        *ms = 0;
        return 0;
    }
    uint64_t start = mono_ms();
    int rc = park(co, mono_deadline_ms(static_cast<uint64_t>(*ms)), 0);
    if (rc == 0) {
        *ms = 0;
    } else {
        auto slept = static_cast<int64_t>(mono_ms() - start);
        *ms = slept >= *ms ? 0 : *ms - slept;
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Wait groups. `waiters` heads the queue of parked coroutines, so
// zero-filled memory is an empty group.
void nuv_co_waitgroup_init(nuv_co_waitgroup *wg)
{
    wg->count = 0;
    wg->waiters = nullptr;
}

void nuv_co_waitgroup_add(nuv_co_waitgroup *wg, int delta)
{
    NUV_ASSERT(wg != nullptr);
    int64_t n = static_cast<int64_t>(wg->count) + delta;
    NUV_ASSERT(n >= 0 && n <= INT32_MAX);
    wg->count = static_cast<int32_t>(n);
    if (n == 0 && wg->waiters) {
        // Waiters are pushed at the head; wake them in arrival order.
        co_rec *co = static_cast<co_rec *>(wg->waiters);
        while (co->wqnext)
            co = co->wqnext;
        while (co) {
            co_rec *prev = co->wqprev;
            wake(co, 0); // unlinks co from the queue
            co = prev;
        }
    }
}

int nuv_co_waitgroup_wait_timeout(nuv_co_waitgroup *wg, int64_t ms)
{
    NUV_CURRENT_CO(co);
    NUV_ASSERT(wg != nullptr);
    if (wg->count == 0)
        return 0;
    if (int rc = check(co))
        return rc;
    auto **head = reinterpret_cast<co_rec **>(&wg->waiters);
    co->wq = head;
    co->wqprev = nullptr;
    co->wqnext = *head;
    if (*head)
        (*head)->wqprev = co;
    *head = co;
    uint64_t until = ms > 0 ? mono_deadline_ms(static_cast<uint64_t>(ms)) : never;
    return park(co, until, -ETIMEDOUT);
}

} // extern "C"
