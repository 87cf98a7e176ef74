// The process record, the thread records and the task pools.
//
// A task pool is a few real threads, each with its own queue and task count;
// a submission goes to the least loaded thread. Counts are relaxed atomics:
// readers (the built-in metrics) only need a recent figure.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "rt_internal.h"

// Starts three sets of worker threads once per process and feeds them linked tasks. nuv_init
// builds the record, starts the threads and then publishes the pointer, so it has to come before
// pool_submit. A submission links its task at the tail of one thread's queue and wakes that
// thread; thread_main pops it, runs work and then complete. pools_stop closes submissions first,
// then lets the threads empty their queues and joins them.
__thread nuv_thread nuv__tls;

namespace nuv_rt {
namespace {

// mu guards head, tail and stop; head and tail are null together when the queue is empty. The
// mutex makes the record immovable, so its vector is built at full length and does not grow.
struct pool_thread {
    std::mutex mu;
    std::condition_variable cv;
    task *head = nullptr, *tail = nullptr;
    bool stop = false;
    std::thread th;
};

struct pool_rec {
    nuv_thrpool pub;
    const char *name;
    std::vector<nuv_thrpool_thread> counts;
    std::vector<pool_thread> threads;
};

struct process_rec {
    nuv_process pub;
    pool_rec *pools[3];
    std::mutex stop_mu;
    bool stopped = false;
};

std::mutex g_init_mu;
std::atomic<process_rec *> g_process{nullptr};

inline void count_add(nuv_thrpool_thread *c, int32_t d) { __atomic_fetch_add(&c->tasks, d, __ATOMIC_RELAXED); }

void thread_main(process_rec *proc, pool_rec *p, size_t i)
{
    char name[16];
    std::snprintf(name, sizeof name, "nuv-%s-%zu", p->name, i);
    pthread_setname_np(pthread_self(), name);
    nuv__tls.process = &proc->pub;
    pool_thread &pt = p->threads[i];
    nuv_thrpool_thread *count = &p->counts[i];
    std::unique_lock<std::mutex> g(pt.mu);
    for (;;) {
        // An empty queue, not stop itself, ends the loop: a thread told to stop with three tasks
        // queued still runs those three before it leaves.
        pt.cv.wait(g, [&] { return pt.head || pt.stop; });
        task *t = pt.head;
        if (!t)
            break; // stopping, and the queue is drained
        pt.head = t->next;
        if (!pt.head)
            pt.tail = nullptr;
        g.unlock();
        t->work(t);
        // The count drops before complete, after which t may be gone; its next pointer was already
        // read at the pop.
        count_add(count, -1);
        t->complete(t);
        g.lock();
    }
}

pool_rec *pool_new(process_rec *proc, const char *name, int n)
{
    auto *p = new pool_rec;
    p->name = name;
    p->counts.assign(static_cast<size_t>(n), nuv_thrpool_thread{0});
    p->threads = std::vector<pool_thread>(static_cast<size_t>(n));
    p->pub.nthreads = n;
    p->pub.threads = p->counts.data();
    p->pub.impl = p;
    for (size_t i = 0; i < static_cast<size_t>(n); i++)
        p->threads[i].th = std::thread(thread_main, proc, p, i);
    return p;
}

} // namespace

nuv_process *process()
{
    process_rec *p = g_process.load(std::memory_order_acquire);
    return p ? &p->pub : nullptr;
}

bool pool_submit(nuv_thrpool *pool, task *t)
{
    auto *p = static_cast<pool_rec *>(pool->impl);
    process_rec *proc = g_process.load(std::memory_order_acquire);
    // Held until the task is queued, so pools_stop cannot set its flag between the test and the
    // enqueue and leave a task behind with no thread to run it.
    std::lock_guard<std::mutex> sg(proc->stop_mu);
    if (proc->stopped)
        return false;
    size_t best = 0;
    int32_t best_n = INT32_MAX;
    for (size_t i = 0; i < p->counts.size(); i++) {
        int32_t n = __atomic_load_n(&p->counts[i].tasks, __ATOMIC_RELAXED);
        // The strict comparison gives a tie to the lowest index: counts 2, 1, 1, 3 pick thread 1.
        if (n < best_n) {
            best_n = n;
            best = i;
        }
    }
    // Raised before the worker can see the task, since its decrement could otherwise come first
    // and show a negative count.
    count_add(&p->counts[best], 1);
    pool_thread &pt = p->threads[best];
    t->next = nullptr;
    {
        std::lock_guard<std::mutex> g(pt.mu);
        if (pt.tail)
            pt.tail->next = t;
        else
            pt.head = t;
        pt.tail = t;
    }
    pt.cv.notify_one();
    return true;
}

void pools_stop()
{
    process_rec *proc = g_process.load(std::memory_order_acquire);
    if (!proc)
        return;
    {
        std::lock_guard<std::mutex> sg(proc->stop_mu);
        if (proc->stopped)
            return;
        // The lock is dropped before the joins: a task still running may call pool_submit, and
        // must get false instead of waiting on a lock held by the thread that joins it.
        proc->stopped = true;
    }
    for (pool_rec *p : proc->pools) {
        for (auto &pt : p->threads) {
            {
                std::lock_guard<std::mutex> g(pt.mu);
                pt.stop = true;
            }
            pt.cv.notify_one();
        }
        for (auto &pt : p->threads)
            if (pt.th.joinable())
                pt.th.join();
    }
}

} // namespace nuv_rt

using namespace nuv_rt;

extern "C" {

nuv_thread *nuv_thread_tls(void) { return &nuv__tls; }

nuv_process *nuv_init(void)
{
    process_rec *p = g_process.load(std::memory_order_acquire);
    if (!p) {
        std::lock_guard<std::mutex> g(g_init_mu);
        p = g_process.load(std::memory_order_relaxed);
        if (!p) {
            // Never freed: pool threads and late callers may use it up to exit.
            p = new process_rec;
            p->pub = nuv_process{};
            p->pub.impl = p;
            // Pool threads take no signals; the host's threads handle them.
            sigset_t all, old;
            sigfillset(&all);
            // A new thread inherits its creator's mask, so signals are blocked around the pool_new
            // calls and the caller's own mask is put back afterwards.
            pthread_sigmask(SIG_SETMASK, &all, &old);
            p->pools[0] = pool_new(p, "io", 4);
            p->pools[1] = pool_new(p, "ssl", 1);
            p->pools[2] = pool_new(p, "cpu", 2);
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            p->pub.io = &p->pools[0]->pub;
            p->pub.ssl = &p->pools[1]->pub;
            p->pub.cpu = &p->pools[2]->pub;
            g_process.store(p, std::memory_order_release);
        }
    }
    nuv__tls.process = &p->pub;
    return &p->pub;
}

} // extern "C"
