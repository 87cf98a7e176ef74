// Runtime-internal interfaces shared by the runtime's sources (not installed).
#pragma once

#include "nuv_io.h"

// Readiness of one file descriptor on the calling thread's loop. The fd is
// registered once, edge-triggered for both directions; a coroutine that got
// EAGAIN parks in nuv__fd_wait until the direction it waits for becomes ready
// (or the fd reports an error or hang-up), then retries its call.
struct nuv__fdwatch {
    int fd;
    nuv_co *waiter[2]; // 0: a reader, 1: a writer (at most one of each)
    int registered;
};

// Adds fd to the calling thread's epoll set. 0 or a negative errno value.
int nuv__fd_register(nuv__fdwatch *w, int fd);
// Removes it (before close); a parked waiter is woken with -EBADF.
void nuv__fd_unregister(nuv__fdwatch *w);
// Parks the running coroutine until fd is ready for dir (0 read, 1 write).
// 0, or -ECANCELED / -ETIMEDOUT when its context ends the wait first.
int nuv__fd_wait(nuv__fdwatch *w, int dir);
// 0 while the running coroutine's context is neither cancelled nor past its
// deadline, else -ECANCELED or -ETIMEDOUT. 0 outside coroutines.
int nuv__co_check();

// Charges allocations of the runtime's own records to a site, like the
// public macros do.
#define NUV_RT_ALLOC(T) static_cast<T *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(T)))

// ---------------------------------------------------------------------------
// Scheduler internals, shared by process.cpp, loop.cpp and coro.cpp only.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>
#if !defined(__x86_64__) || defined(NUV_FIBER_UCONTEXT)
#include <ucontext.h>
#endif

// The calling thread's record (nuv_thread_tls returns its address). A plain
// __thread variable, so reaching it costs no wrapper call.
extern __thread nuv_thread nuv__tls;

namespace nuv_rt {

constexpr uint64_t never = UINT64_MAX;

// Monotonic milliseconds, the same clock as get_abs_time_us() / 1000.
inline uint64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The absolute time, in mono_ms() units, at which ms milliseconds from now
// have passed: the loop sees a time t as come once mono_ms() >= t, and
// mono_ms() counts whole milliseconds, so a deadline counted from the
// truncated time could come up to a millisecond early. It is counted from
// now rounded up instead. 0 ms is now itself: due at once. Saturates below
// `never`.
inline uint64_t mono_deadline_ms(uint64_t ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    if (ms == 0)
        return now;
    if (ts.tv_nsec % 1000000 != 0)
        now++;
    return ms >= never - now ? never - 1 : now + ms;
}

// A suspended execution: the thread's own stack while the loop runs a
// coroutine, or a coroutine's stack. stack_lo/stack_size describe the stack
// for AddressSanitizer's fiber annotations; tsan is ThreadSanitizer's fiber.
struct fiber {
#if defined(__x86_64__) && !defined(NUV_FIBER_UCONTEXT)
    void *sp = nullptr;
#else
    ucontext_t uc;
#endif
    const void *stack_lo = nullptr;
    size_t stack_size = 0;
    void *tsan = nullptr; // ThreadSanitizer's name for it, in its builds
};

// A unit of work for a task pool. work runs on a pool thread; complete runs
// right after on the same thread, once the thread's task count no longer
// includes the task. From complete on the pool does not touch t.
struct task {
    void (*work)(task *t);
    void (*complete)(task *t);
    task *next;
};

// process.cpp
nuv_process *process();                    // null before nuv_init()
bool pool_submit(nuv_thrpool *pool, task *t); // false once the pools are stopped
void pools_stop();                         // drains and joins every pool thread

struct co_rec;
struct co_task;

// One event loop (one per thread inside nuv_run). Loop thread only, except
// done_* and signalled, which task-pool threads and job wakers reach.
struct loop_rec {
    nuv_loop pub;
    int epfd = -1;
    int evfd = -1; // wakes epoll_wait from other threads

    // Scheduler state (coro.cpp).
    fiber main;                   // the thread's stack, where the loop itself runs
    co_rec *current = nullptr;    // the coroutine executing now
    co_rec *ready_head = nullptr, *ready_tail = nullptr;
    co_rec *yield_head = nullptr, *yield_tail = nullptr; // ready from the next iteration on
    co_rec *pool = nullptr;       // pooled stacks, pub.co_pooled of them
    co_rec *dead = nullptr;       // finished, its stack not yet recycled
    uint32_t live = 0;            // coroutines created and not yet finished
    std::vector<co_rec *> timeouts; // min-heap on the wake time of parked coroutines

    // Task-pool completions (loop.cpp).
    std::mutex done_mu;
    co_task *done_head = nullptr;
    uint32_t tasks_pending = 0;   // submitted by this loop and not yet completed here
    std::atomic<bool> signalled{false};

    // Calls from other loops (loop_call.cpp).
    nuv_loop_ref *port = nullptr; // its handle; the loop holds one reference
};

// loop.cpp
size_t timers_armed(); // armed timers of the process (for tests)
// Wakes L's epoll_wait; any thread, while L's eventfd is open.
void loop_signal(loop_rec *L);
// Hands fn(arg) to submit(target, t), whose side runs t->work(t) and then
// t->complete(t) (which posts the completion back to the calling loop), and
// parks the running coroutine co until the completion is back. 0, or
// -ECANCELED / -ETIMEDOUT when co's context ended the wait first (the loop
// then calls done(arg) once the completion is back; with `detach`, the loop
// stops counting the call instead and the side that ran fn calls done, unless
// the completion was on its way already). When submit returns false nothing
// is kept and *refused is set (the result is then 0).
int co_task_call(nuv_co *co, void (*fn)(void *arg), void (*done)(void *arg), void *arg,
                 bool (*submit)(void *target, task *t), void *target, bool *refused, bool detach);

// loop_call.cpp
int call_port_open(loop_rec *L);   // at loop start; 0 or a negative errno value
void call_port_drain(loop_rec *L); // starts a coroutine for every call posted so far
// At loop end, with no coroutine and no task left: false (and the posted
// calls started) when calls came in meanwhile, else true, and from then on
// the loop refuses calls.
bool call_port_close(loop_rec *L);

// coro.cpp
void sched_run_ready(loop_rec *L);            // runs coroutines until none is ready
void sched_expire(loop_rec *L, uint64_t now); // wakes parked coroutines whose time came
uint64_t sched_next_wake(const loop_rec *L);  // the earliest wake time, or never
bool sched_promote_yielded(loop_rec *L);      // yielded coroutines become ready; false if none
void sched_fini(loop_rec *L);                 // hands the loop's pooled stacks to the process
// Parks the running coroutine co until co_wake, its context's cancellation
// (-ECANCELED) or deadline (-ETIMEDOUT). Returns the wake code.
int co_park(nuv_co *co);
// Makes a parked coroutine ready with code as the result of its park; a
// coroutine that is not parked is left alone.
void co_wake(nuv_co *co, int code);

} // namespace nuv_rt
