// Calls from one event loop into another: a loop's handle, the queue of calls
// posted to it, and the coroutine that runs each call there.
//
// The handle (nuv_loop_ref) is reference-counted and outlives its loop: the
// loop holds one reference while it runs, every holder on another thread one
// more. Its mutex guards the queue and the pointer to the loop, which the
// loop clears when it ends; a caller that finds it cleared is refused. The
// loop clears it only once it has no coroutine, no task and no posted call
// left, under the same mutex a poster holds while it queues and signals, so
// a call is either refused or run, never left waiting, and no signal reaches
// a closed eventfd.
//
// The waiting side is the one of the task pools (co_task_call in loop.cpp):
// the caller parks and the completion comes back through its loop's
// completion list. A wait that the caller's context ended leaves the call
// running to its end, detached: the caller's loop stops counting it, and
// done(arg) runs on the called loop's thread right after fn (on the
// caller's loop only when fn had returned before the wait ended).
#include <cerrno>
#include <new>

#include "rt_internal.h"

struct nuv_loop_ref {
    std::atomic<int32_t> refs{1};
    std::mutex mu;
    nuv_rt::loop_rec *loop = nullptr; // null once the loop refuses calls
    nuv_rt::task *head = nullptr, *tail = nullptr;
};

namespace nuv_rt {
namespace {

int run_call(nuv_co *, void *arg)
{
    auto *t = static_cast<task *>(arg);
    t->work(t);
    t->complete(t); // t may be gone from here on
    return 0;
}

// Runs the posted calls as coroutines of the calling thread's loop, each
// under a fresh root context: the caller's context lives on another loop.
void start_calls(task *list)
{
    while (task *t = list) {
        list = t->next;
        t->next = nullptr;
        nuv_co *co = nuv_co_create(nullptr, run_call, t);
        nuv_co_set_name_fixed(co, "loop-call");
    }
}

task *take_calls(nuv_loop_ref *port)
{
    std::lock_guard<std::mutex> g(port->mu);
    task *list = port->head;
    port->head = port->tail = nullptr;
    return list;
}

bool post_call(void *target, task *t)
{
    auto *port = static_cast<nuv_loop_ref *>(target);
    std::lock_guard<std::mutex> g(port->mu);
    if (!port->loop)
        return false;
    t->next = nullptr;
    if (port->tail)
        port->tail->next = t;
    else
        port->head = t;
    port->tail = t;
    loop_signal(port->loop);
    return true;
}

} // namespace

int call_port_open(loop_rec *L)
{
    auto *port = new (__nuv_zmalloc(0, NUV_SITE, 1, sizeof(nuv_loop_ref))) nuv_loop_ref;
    port->loop = L;
    L->port = port;
    return 0;
}

void call_port_drain(loop_rec *L) { start_calls(take_calls(L->port)); }

bool call_port_close(loop_rec *L)
{
    nuv_loop_ref *port = L->port;
    task *list;
    {
        std::lock_guard<std::mutex> g(port->mu);
        list = port->head;
        port->head = port->tail = nullptr;
        if (!list)
            port->loop = nullptr;
    }
    if (list) {
        start_calls(list);
        return false;
    }
    L->port = nullptr;
    nuv_loop_ref_put(port);
    return true;
}

} // namespace nuv_rt

using namespace nuv_rt;

extern "C" {

nuv_loop_ref *nuv_loop_ref_get(void)
{
    auto *L = reinterpret_cast<loop_rec *>(nuv__tls.loop);
    NUV_ASSERT(L != nullptr && "no event loop on this thread");
    L->port->refs.fetch_add(1, std::memory_order_relaxed);
    return L->port;
}

void nuv_loop_ref_put(nuv_loop_ref *ref)
{
    if (!ref)
        return;
    int32_t before = ref->refs.fetch_sub(1, std::memory_order_acq_rel);
    NUV_ASSERT(before > 0);
    if (before == 1) {
        ref->~nuv_loop_ref();
        __nuv_free(ref);
    }
}

int nuv_loop_ref_ended(nuv_loop_ref *ref)
{
    NUV_ASSERT(ref != nullptr);
    std::lock_guard<std::mutex> g(ref->mu);
    return ref->loop == nullptr;
}

int nuv_co_loop_call(nuv_loop_ref *loop, void (*fn)(void *arg), void (*done)(void *arg), void *arg)
{
    nuv_co *co = nuv__tls.co;
    NUV_ASSERT(co != nullptr && "called outside a coroutine");
    NUV_ASSERT(loop != nullptr && fn != nullptr);
    // Already ended: nothing runs, and done frees arg as after an abandoned
    // wait, so that every -ECANCELED / -ETIMEDOUT leaves arg to done.
    if (int rc = nuv__co_check()) {
        if (done)
            done(arg);
        return rc;
    }
    bool refused = false;
    int rc = co_task_call(co, fn, done, arg, post_call, loop, &refused, true);
    return refused ? -ESHUTDOWN : rc;
}

} // extern "C"
