// The event loop: epoll, fd readiness, task-pool completions, and the
// process's jobs, timers and termination jobs.
//
// One iteration: refresh the cached time; on the main loop run the due
// timers and the queued jobs; wake the parked coroutines whose time came; run
// ready coroutines until none is; epoll_wait until the nearest wake time.
//
// Jobs and timers belong to the process and run on its main loop, the
// earliest started loop that still runs. Their state is guarded by one
// mutex (jobs are woken from any thread); whoever changes what the main loop
// waits for signals the main loop's eventfd under that mutex, and a loop
// stops being main under it too, so no signal reaches a closed eventfd.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <thread>

#include "rt_internal.h"

namespace nuv_rt {

// A coroutine's call into a task pool. Lives until the loop saw its
// completion, and then until its coroutine resumed (or, when the wait was
// abandoned, until done ran).
//
// A detached call (a call into another loop) is let go of when its wait is
// abandoned: the caller's loop stops counting it at once, and the side that
// ran fn calls done and frees the call, so a callee that never comes back
// cannot keep the caller's loop from ending. `state` settles the race of
// the abandonment with the completion: whoever moves it from waiting first
// decides where done runs.
enum : int { call_waiting, call_abandoned, call_completed };
struct co_task {
    task t; // first: a task * is a co_task *
    void (*fn)(void *arg);
    void (*done)(void *arg);
    void *arg;
    loop_rec *loop;
    nuv_co *co; // the waiting coroutine; null once it stopped waiting
    int completed;
    co_task *done_next;
    bool detach;
    std::atomic<int> state; // detached calls: call_waiting, then one of the others
};
static_assert(offsetof(co_task, t) == 0);

void loop_signal(loop_rec *L)
{
    if (!L->signalled.exchange(true, std::memory_order_acq_rel)) {
        uint64_t one = 1;
        ssize_t r;
        do
            r = write(L->evfd, &one, sizeof one);
        while (r < 0 && errno == EINTR);
    }
}

namespace {

// Timers are kept in a binary heap of entries ordered by expiry, then by
// arming order. heap_index >= 0 is the entry's place in the heap, -1 means
// unarmed, and <= -2 is slot (-2 - index) of the batch being run right now,
// so that a callback disarming or re-arming another due timer takes it out
// of the batch instead of leaving a stale pointer there.
struct timer_entry {
    uint64_t expires;
    uint64_t seq;
    nuv_timer *t;
};

inline bool entry_before(const timer_entry &a, const timer_entry &b)
{
    return a.expires != b.expires ? a.expires < b.expires : a.seq < b.seq;
}

struct proc_state {
    std::mutex mu;
    std::condition_variable timer_cv; // a timer callback finished
    // Jobs.
    nuv_job *job_head = nullptr, *job_tail = nullptr;
    std::atomic<nuv_job *> job_peek{nullptr}; // job_head, readable without the lock
    nuv_job *batch_rest = nullptr;            // the jobs of the running batch still to run
    std::vector<nuv_job *> termination;
    bool terminating = false;
    bool terminated = false; // no job or timer runs any more
    // Timers.
    std::vector<timer_entry> heap;
    std::vector<nuv_timer *> batch;
    uint64_t seq = 0;
    nuv_timer *running_timer = nullptr; // whose callback runs now
    std::thread::id running_thread;
    // Loops in start order; the first is the main loop.
    std::vector<loop_rec *> loops;
};

proc_state &S()
{
    static proc_state *s = new proc_state; // never destroyed: pool threads may outlive static destructors
    return *s;
}

inline loop_rec *main_loop_locked(proc_state &s) { return s.loops.empty() ? nullptr : s.loops.front(); }

inline loop_rec *this_loop() { return reinterpret_cast<loop_rec *>(nuv__tls.loop); }

// Wakes the main loop unless the caller is it.
void poke_main_locked(proc_state &s)
{
    loop_rec *m = main_loop_locked(s);
    if (m && m != this_loop())
        loop_signal(m);
}

// ---------------------------------------------------------------------------
// Timer heap.
inline void theap_set(proc_state &s, size_t i, const timer_entry &e)
{
    s.heap[i] = e;
    e.t->heap_index = static_cast<int32_t>(i);
}

void theap_up(proc_state &s, size_t i)
{
    timer_entry e = s.heap[i];
    while (i > 0) {
        size_t p = (i - 1) / 2;
        if (!entry_before(e, s.heap[p]))
            break;
        theap_set(s, i, s.heap[p]);
        i = p;
    }
    theap_set(s, i, e);
}

void theap_down(proc_state &s, size_t i)
{
    timer_entry e = s.heap[i];
    size_t n = s.heap.size();
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= n)
            break;
        if (c + 1 < n && entry_before(s.heap[c + 1], s.heap[c]))
            c++;
        if (!entry_before(s.heap[c], e))
            break;
        theap_set(s, i, s.heap[c]);
        i = c;
    }
    theap_set(s, i, e);
}

void theap_remove(proc_state &s, size_t i)
{
    s.heap[i].t->heap_index = -1;
    timer_entry last = s.heap.back();
    s.heap.pop_back();
    if (i == s.heap.size())
        return;
    theap_set(s, i, last);
    theap_up(s, i);
    theap_down(s, static_cast<size_t>(last.t->heap_index));
}

// Takes the timer out of the heap or the running batch.
// The slot is checked against the record, so a zero-filled timer that was
// never armed cannot take another timer's place.
void timer_detach_locked(proc_state &s, nuv_timer *t)
{
    int32_t i = t->heap_index;
    if (i >= 0 && static_cast<size_t>(i) < s.heap.size() && s.heap[static_cast<size_t>(i)].t == t)
        theap_remove(s, static_cast<size_t>(i));
    else if (i <= -2 && static_cast<size_t>(-2 - i) < s.batch.size() && s.batch[static_cast<size_t>(-2 - i)] == t)
        s.batch[static_cast<size_t>(-2 - i)] = nullptr;
    t->heap_index = -1;
}

// Takes the timer out of the heap or the running batch, found by its address
// rather than by its heap_index: init_timer may see a record with any bytes.
void timer_forget_locked(proc_state &s, const nuv_timer *t)
{
    for (size_t i = 0; i < s.heap.size(); i++)
        if (s.heap[i].t == t) {
            theap_remove(s, i);
            break;
        }
    for (nuv_timer *&b : s.batch)
        if (b == t)
            b = nullptr;
}

void run_timers(uint64_t now)
{
    proc_state &s = S();
    std::unique_lock<std::mutex> g(s.mu);
    if (s.terminated || s.heap.empty() || s.heap[0].expires > now)
        return;
    // Collect first, then run: a callback that re-arms its timer with delay 0
    // runs again in the next iteration, not in an endless loop here.
    s.batch.clear();
    while (!s.heap.empty() && s.heap[0].expires <= now) {
        nuv_timer *t = s.heap[0].t;
        theap_remove(s, 0);
        t->heap_index = static_cast<int32_t>(-2 - static_cast<int32_t>(s.batch.size()));
        s.batch.push_back(t);
    }
    for (size_t i = 0; i < s.batch.size(); i++) {
        nuv_timer *t = s.batch[i];
        if (!t)
            continue;
        s.batch[i] = nullptr;
        t->heap_index = -1;
        if (s.terminated)
            continue;
        void (*fn)(void *) = t->fn;
        void *arg = t->arg;
        // The record is not touched after the callback: it may free it.
        s.running_timer = t;
        s.running_thread = std::this_thread::get_id();
        g.unlock();
        fn(arg);
        g.lock();
        s.running_timer = nullptr;
        s.timer_cv.notify_all();
    }
    s.batch.clear();
}

uint64_t next_timer()
{
    proc_state &s = S();
    std::lock_guard<std::mutex> g(s.mu);
    return s.terminated || s.heap.empty() ? never : s.heap[0].expires;
}

void run_jobs()
{
    proc_state &s = S();
    if (!s.job_peek.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> g(s.mu);
    // The batch is detached, so a job woken again while it runs goes to the
    // next iteration.
    nuv_job *j = s.job_head;
    s.job_head = s.job_tail = nullptr;
    s.job_peek.store(nullptr, std::memory_order_relaxed);
    while (j) {
        nuv_job *next = j->next;
        j->next = nullptr;
        j->queued = 0;
        s.batch_rest = next;
        if (!s.terminated) {
            void (*fn)(void *) = j->fn;
            void *arg = j->arg;
            g.unlock();
            fn(arg);
            g.lock();
        }
        j = s.batch_rest; // nuv_terminate may have emptied the batch meanwhile
    }
}

// Whether the job waits in the queue or in the batch being run. Looked up
// rather than read from the job: a job that was never queued may come to
// nuv_job_init with any bytes in its fields.
bool job_is_queued(const proc_state &s, const nuv_job *job)
{
    for (const nuv_job *l : {s.job_head, s.batch_rest})
        for (; l; l = l->next)
            if (l == job)
                return true;
    return false;
}

// ---------------------------------------------------------------------------
// Task-pool completions.
void task_work(task *t)
{
    auto *ct = reinterpret_cast<co_task *>(t);
    ct->fn(ct->arg);
}

void task_complete(task *t)
{
    auto *ct = reinterpret_cast<co_task *>(t);
    if (ct->detach) {
        int waiting = call_waiting;
        if (!ct->state.compare_exchange_strong(waiting, call_completed, std::memory_order_acq_rel)) {
            // Abandoned: the caller's loop no longer counts it, and may be gone.
            if (ct->done)
                ct->done(ct->arg);
            __nuv_free(ct);
            return;
        }
    }
    loop_rec *L = ct->loop;
    // The signal goes out under done_mu: the loop takes it before closing
    // its eventfd, so no write reaches a closed descriptor.
    std::lock_guard<std::mutex> g(L->done_mu);
    ct->done_next = L->done_head;
    L->done_head = ct;
    loop_signal(L);
}

void drain_completions(loop_rec *L)
{
    co_task *list;
    {
        std::lock_guard<std::mutex> g(L->done_mu);
        list = L->done_head;
        L->done_head = nullptr;
    }
    while (co_task *ct = list) {
        list = ct->done_next;
        L->tasks_pending--;
        ct->completed = 1;
        if (ct->co) {
            co_wake(ct->co, 0);
        } else {
            if (ct->done)
                ct->done(ct->arg);
            __nuv_free(ct);
        }
    }
}

// The loop's own eventfd is told apart from fd watches by this address.
char evfd_tag;

void dispatch(loop_rec *L, const epoll_event *ev, int n)
{
    for (int i = 0; i < n; i++) {
        if (ev[i].data.ptr == &evfd_tag) {
            // Consume the signal first, then re-arm the flag, then drain: a
            // completion that saw the flag still set pushed its task before
            // the drain takes the list; one that comes after the re-arm
            // signals anew. Re-arming before the read would let a signal
            // written in between be swallowed by the read while the flag
            // stays set, and every later completion would skip its signal.
            uint64_t v;
            while (read(L->evfd, &v, sizeof v) < 0 && errno == EINTR) {
            }
            L->signalled.store(false, std::memory_order_seq_cst);
            drain_completions(L);
            call_port_drain(L);
            continue;
        }
        auto *w = static_cast<nuv__fdwatch *>(ev[i].data.ptr);
        uint32_t e = ev[i].events;
        if ((e & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) && w->waiter[0]) {
            co_wake(w->waiter[0], 0);
            w->waiter[0] = nullptr;
        }
        if ((e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && w->waiter[1]) {
            co_wake(w->waiter[1], 0);
            w->waiter[1] = nullptr;
        }
    }
}

int loop_open(loop_rec *L)
{
    L->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (L->epfd < 0)
        return -errno;
    L->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (L->evfd < 0) {
        int e = -errno;
        close(L->epfd);
        return e;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &evfd_tag;
    if (epoll_ctl(L->epfd, EPOLL_CTL_ADD, L->evfd, &ev) < 0) {
        int e = -errno;
        close(L->evfd);
        close(L->epfd);
        return e;
    }
    return 0;
}

} // namespace

size_t timers_armed()
{
    proc_state &s = S();
    std::lock_guard<std::mutex> g(s.mu);
    return s.heap.size();
}

} // namespace nuv_rt

using namespace nuv_rt;

// ---------------------------------------------------------------------------
// fd readiness.
int nuv__fd_register(nuv__fdwatch *w, int fd)
{
    loop_rec *L = this_loop();
    NUV_ASSERT(L != nullptr && "no event loop on this thread");
    NUV_ASSERT(w != nullptr && fd >= 0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = w;
    if (epoll_ctl(L->epfd, EPOLL_CTL_ADD, fd, &ev) < 0)
        return -errno;
    w->fd = fd;
    w->waiter[0] = w->waiter[1] = nullptr;
    w->registered = 1;
    return 0;
}

void nuv__fd_unregister(nuv__fdwatch *w)
{
    if (!w || !w->registered)
        return;
    loop_rec *L = this_loop();
    NUV_ASSERT(L != nullptr && "no event loop on this thread");
    epoll_event ev{};
    epoll_ctl(L->epfd, EPOLL_CTL_DEL, w->fd, &ev);
    w->registered = 0;
    for (auto &c : w->waiter) {
        if (c) {
            co_wake(c, -EBADF);
            c = nullptr;
        }
    }
}

int nuv__fd_wait(nuv__fdwatch *w, int dir)
{
    nuv_co *co = nuv__tls.co;
    NUV_ASSERT(co != nullptr && "called outside a coroutine");
    NUV_ASSERT(w != nullptr && (dir == 0 || dir == 1));
    if (!w->registered)
        return -EBADF;
    NUV_ASSERT(w->waiter[dir] == nullptr && "a second waiter for one direction");
    if (int rc = nuv__co_check())
        return rc;
    w->waiter[dir] = co;
    int rc = co_park(co);
    // Readiness and unregistering clear the slot themselves, and after an
    // unregister the watch may be freed already: only a wake by cancel or
    // deadline leaves the slot naming this coroutine.
    if ((rc == -ECANCELED || rc == -ETIMEDOUT) && w->waiter[dir] == co)
        w->waiter[dir] = nullptr;
    return rc;
}

extern "C" {

// ---------------------------------------------------------------------------
// Task pools from coroutines.
int nuv_co_thrpool_run(nuv_thrpool *pool, void (*fn)(void *arg), void (*done)(void *arg), void *arg)
{
    nuv_co *co = nuv__tls.co;
    NUV_ASSERT(co != nullptr && "called outside a coroutine");
    NUV_ASSERT(pool != nullptr && fn != nullptr);
    if (int rc = nuv__co_check())
        return rc;
    bool refused = false;
    auto submit = [](void *target, task *t) { return pool_submit(static_cast<nuv_thrpool *>(target), t); };
    int rc = co_task_call(co, fn, done, arg, submit, pool, &refused, false);
    if (refused)
        fn(arg); // the pools are stopped (after nuv_terminate): do the work here
    return rc;
}

} // extern "C"

int nuv_rt::co_task_call(nuv_co *co, void (*fn)(void *arg), void (*done)(void *arg), void *arg,
                         bool (*submit)(void *target, task *t), void *target, bool *refused, bool detach)
{
    loop_rec *L = this_loop();
    auto *ct = NUV_RT_ALLOC(co_task);
    ct->t.work = task_work;
    ct->t.complete = task_complete;
    ct->fn = fn;
    ct->done = done;
    ct->arg = arg;
    ct->loop = L;
    ct->co = co;
    ct->detach = detach;
    *refused = false;
    if (!submit(target, &ct->t)) {
        __nuv_free(ct);
        *refused = true;
        return 0;
    }
    L->tasks_pending++;
    int rc = co_park(co);
    if (ct->completed) {
        // Finished, even if the context ended the wait a moment before this
        // coroutine ran again: the result is there, arg is the caller's.
        __nuv_free(ct);
        return 0;
    }
    if (detach) {
        int waiting = call_waiting;
        if (ct->state.compare_exchange_strong(waiting, call_abandoned, std::memory_order_acq_rel)) {
            L->tasks_pending--; // the callee's side calls done and frees it
            return rc;
        }
        // Completed meanwhile: the completion is on its way to this loop.
    }
    ct->co = nullptr; // abandoned: the loop calls done and frees it
    return rc;
}

extern "C" {

// ---------------------------------------------------------------------------
// Host entry points.
int nuv_run(int (*fn)(nuv_co *co, void *arg), void *arg)
{
    NUV_ASSERT(fn != nullptr);
    nuv_init();
    NUV_ASSERT(nuv__tls.loop == nullptr && "an event loop runs on this thread already");
    auto *L = new loop_rec;
    L->pub = nuv_loop{};
    L->pub.now_ms = mono_ms();
    L->pub.impl = L;
    if (int rc = loop_open(L)) {
        delete L;
        return rc;
    }
    if (int rc = call_port_open(L)) {
        close(L->evfd);
        close(L->epfd);
        delete L;
        return rc;
    }
    proc_state &s = S();
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.loops.push_back(L);
    }
    nuv__tls.loop = &L->pub;
    nuv_co_create(nullptr, fn, arg);

    epoll_event events[128];
    for (;;) {
        uint64_t now = mono_ms();
        L->pub.now_ms = now;
        bool is_main = false;
        {
            std::lock_guard<std::mutex> g(s.mu);
            is_main = main_loop_locked(s) == L;
        }
        if (is_main) {
            run_timers(now);
            run_jobs();
        }
        sched_expire(L, now);
        sched_run_ready(L);
        if (L->live == 0 && L->tasks_pending == 0) {
            if (call_port_close(L))
                break;
            continue; // calls came in: they run as coroutines now
        }
        int timeout = -1;
        if (sched_promote_yielded(L) || L->ready_head || (is_main && s.job_peek.load(std::memory_order_acquire))) {
            timeout = 0;
        } else {
            uint64_t next = sched_next_wake(L);
            if (is_main) {
                uint64_t t = next_timer();
                if (t < next)
                    next = t;
            }
            if (next != never) {
                uint64_t cur = mono_ms();
                uint64_t d = next > cur ? next - cur : 0;
                timeout = d > INT_MAX ? INT_MAX : static_cast<int>(d);
            }
        }
        int n = epoll_wait(L->epfd, events, static_cast<int>(sizeof events / sizeof events[0]), timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            nuv_fatal("nuv_run: epoll_wait: %s", strerror(errno));
        }
        dispatch(L, events, n);
    }

    {
        std::lock_guard<std::mutex> g(s.mu);
        bool was_main = main_loop_locked(s) == L;
        for (size_t i = 0; i < s.loops.size(); i++) {
            if (s.loops[i] == L) {
                s.loops.erase(s.loops.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
        if (was_main && !s.loops.empty())
            loop_signal(s.loops.front()); // the next loop takes over jobs and timers
    }
    {
        // A pool thread may still be inside task_complete's signal.
        std::lock_guard<std::mutex> g(L->done_mu);
    }
    sched_fini(L);
    nuv__tls.loop = nullptr;
    nuv__tls.co = nullptr;
    close(L->evfd);
    close(L->epfd);
    delete L;
    return 0;
}

void nuv_terminate(void)
{
    proc_state &s = S();
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (s.terminating)
            return;
        s.terminating = true;
    }
    // In registration order; a termination job may register another, which
    // then runs too.
    for (size_t i = 0;; i++) {
        nuv_job *j;
        {
            std::lock_guard<std::mutex> g(s.mu);
            if (i >= s.termination.size())
                break;
            j = s.termination[i];
        }
        if (j->fn)
            j->fn(j->arg);
    }
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.terminated = true;
        for (nuv_job *batch : {s.job_head, s.batch_rest})
            for (nuv_job *j = batch; j;) {
                nuv_job *next = j->next;
                j->next = nullptr;
                j->queued = 0;
                j = next;
            }
        s.job_head = s.job_tail = nullptr;
        s.batch_rest = nullptr;
        s.job_peek.store(nullptr, std::memory_order_relaxed);
        for (auto &e : s.heap)
            e.t->heap_index = -1;
        s.heap.clear();
    }
    pools_stop();
}

// ---------------------------------------------------------------------------
// Jobs.
void nuv_job_init(nuv_process *process, nuv_job *job, void (*fn)(void *arg), void *arg)
{
    NUV_ASSERT(job != nullptr);
    proc_state &s = S();
    std::lock_guard<std::mutex> g(s.mu);
    job->process = process;
    job->fn = fn;
    job->arg = arg;
    if (!job_is_queued(s, job)) {
        job->queued = 0;
        job->next = nullptr;
    }
}

void nuv_job_wakeup(nuv_job *job)
{
    NUV_ASSERT(job != nullptr && job->fn != nullptr);
    proc_state &s = S();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.terminated || job->queued)
        return;
    job->queued = 1;
    job->next = nullptr;
    if (s.job_tail)
        s.job_tail->next = job;
    else
        s.job_head = job;
    s.job_tail = job;
    s.job_peek.store(s.job_head, std::memory_order_release);
    poke_main_locked(s);
}

int nuv_add_termination_job(nuv_job *job)
{
    NUV_ASSERT(job != nullptr);
    proc_state &s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.termination.push_back(job);
    return 0;
}

// ---------------------------------------------------------------------------
// Timers.
void init_timer(nuv_process *process, nuv_timer *timer, void (*fn)(void *arg), void *arg)
{
    NUV_ASSERT(timer != nullptr);
    proc_state &s = S();
    std::lock_guard<std::mutex> g(s.mu);
    // An armed timer is disarmed first: left in the heap, it would fire with
    // the new function, and a record freed after this call would still be
    // written by the heap (and by nuv_terminate).
    timer_forget_locked(s, timer);
    timer->process = process;
    timer->fn = fn;
    timer->arg = arg;
    timer->expires_ms = 0;
    timer->heap_index = -1;
    timer->running = 0;
}

void mod_timer(nuv_timer *timer, uint64_t delay_ms)
{
    NUV_ASSERT(timer != nullptr && timer->fn != nullptr);
    proc_state &s = S();
    uint64_t expires = mono_deadline_ms(delay_ms);
    std::lock_guard<std::mutex> g(s.mu);
    timer_detach_locked(s, timer);
    timer->expires_ms = expires;
    s.heap.push_back(timer_entry{expires, s.seq++, timer});
    theap_up(s, s.heap.size() - 1);
    if (timer->heap_index == 0)
        poke_main_locked(s);
}

void del_timer_sync(nuv_timer *timer)
{
    NUV_ASSERT(timer != nullptr);
    proc_state &s = S();
    std::unique_lock<std::mutex> g(s.mu);
    timer_detach_locked(s, timer);
    // From inside its own callback there is nothing to wait for.
    s.timer_cv.wait(g, [&] {
        return s.running_timer != timer || s.running_thread == std::this_thread::get_id();
    });
}

} // extern "C"
