// Calls from one event loop into another: where the callee runs, the
// caller's cancellation and deadline, and loops that end.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

class LoopCallTest : public NuvTest {
protected:
    void TearDown() override
    {
        nuv_process *p = nuv_init();
        EXPECT_EQ(p->co_total, p->co_pooled) << "a coroutine is left";
        NuvTest::TearDown();
    }
};




// An event loop on a thread of its own whose first coroutine sleeps until a
// call through the loop's handle cancels it; the loop then ends once nothing
// else runs there. The handle stays valid after the loop ended.
class remote_loop {
public:
    remote_loop()
    {
        th_ = std::thread([this] {
            tid_ = std::this_thread::get_id();
            run_in_loop([this] {
                host_ctx_ = nuv_co_current()->ctx;
                ref_.store(nuv_loop_ref_get());
                int64_t ms = 60000;
                nuv_co_io_wait_cancelable(&ms);
            });
        });
        while (!ref_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~remote_loop()
    {
        if (th_.joinable())
            th_.join();
        nuv_loop_ref_put(ref_.load());
    }
    nuv_loop_ref *ref() const { return ref_.load(); }
    std::thread::id thread_id() const { return tid_; }
    // From a coroutine of another loop: ends the remote host coroutine.
    int stop()
    {
        return nuv_co_loop_call(
            ref(), [](void *arg) { nuv_context_cancel(static_cast<remote_loop *>(arg)->host_ctx_); }, nullptr,
            this);
    }
    void join() { th_.join(); }

private:
    std::thread th_;
    std::thread::id tid_;
    std::atomic<nuv_loop_ref *> ref_{nullptr};
    nuv_context *host_ctx_ = nullptr; // remote loop thread only
};

// A callee that records where it ran, then sleeps ms on its own loop (a
// blocking call: the callee is a coroutine there) unless released earlier.
struct probe {
    int64_t sleep_ms = 0;
    std::atomic<bool> started{false}, finished{false};
    std::atomic<bool> release{false};
    std::thread::id ran_on, done_on;
    bool in_coroutine = false;
    std::atomic<int> done_calls{0};
    bool finished_before_done = false;

    static void run(void *arg)
    {
        auto *p = static_cast<probe *>(arg);
        p->ran_on = std::this_thread::get_id();
        p->in_coroutine = nuv_co_current() != nullptr;
        p->started = true;
        for (int64_t i = 0; i < p->sleep_ms && !p->release; i++) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
        p->finished = true;
    }
    static void done(void *arg)
    {
        auto *p = static_cast<probe *>(arg);
        p->done_on = std::this_thread::get_id();
        p->finished_before_done = p->finished;
        p->done_calls++;
    }
};

TEST_F(LoopCallTest, CalleeRunsAsACoroutineOfTheTargetLoopAndTheCallerWaitsForIt)
{
    remote_loop r;
    probe p;
    p.sleep_ms = 20;
    int rc = 1;
    run_in_loop([&] {
        rc = nuv_co_loop_call(r.ref(), probe::run, probe::done, &p);
        EXPECT_TRUE(p.finished) << "the caller resumes once the callee returned";
        EXPECT_EQ(r.stop(), 0);
    });
    r.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p.ran_on, r.thread_id());
    EXPECT_TRUE(p.in_coroutine);
    EXPECT_EQ(p.done_calls, 0) << "done is only for abandoned waits";
}

// The caller's context ends the wait in every way it can; the callee runs to
// its end regardless, and done follows it on the callee's loop.
TEST_F(LoopCallTest, AnEndedWaitReturnsAtOnceAndDoneFollowsTheCalleeOnItsLoop)
{
    enum how { cancel_while_waiting, deadline_while_waiting };
    struct row {
        how h;
        int want;
    };
    for (row c : {row{cancel_while_waiting, -ECANCELED}, row{deadline_while_waiting, -ETIMEDOUT}}) {
        SCOPED_TRACE(c.want);
        remote_loop r;
        probe p;
        p.sleep_ms = 10000;
        int rc = 1;
        std::thread::id caller;
        run_in_loop([&] {
            caller = std::this_thread::get_id();
            nuv_context *ctx = nuv_context_alloc();
            spawn(
                [&] {
                    // Counted from the call itself: the deadline is to come
                    // while the caller waits, not before it asked.
                    if (c.h == deadline_while_waiting)
                        nuv_co_ctx_set_timeout(30);
                    rc = nuv_co_loop_call(r.ref(), probe::run, probe::done, &p);
                },
                ctx);
            EXPECT_TRUE(await([&] { return p.started.load(); }));
            if (c.h == cancel_while_waiting)
                nuv_context_cancel(ctx);
            EXPECT_TRUE(await([&] { return rc != 1; }));
            EXPECT_EQ(rc, c.want);
            EXPECT_FALSE(p.finished) << "returned while the callee still runs";
            EXPECT_EQ(p.done_calls, 0);
            nuv_context_put(ctx);
            p.release = true;
            EXPECT_EQ(r.stop(), 0);
            // This coroutine ends here; the loop waits for the callee's end.
        });
        r.join();
        EXPECT_TRUE(p.finished);
        EXPECT_EQ(p.done_calls, 1);
        EXPECT_TRUE(p.finished_before_done);
        EXPECT_EQ(p.done_on, r.thread_id());
        EXPECT_NE(p.done_on, caller);
    }
}

// A callee whose loop's thread is stuck (here: blocked until the test lets
// it go) keeps no abandoned caller's loop from ending: the call is the
// callee side's from the abandonment on, and done follows fn there.
TEST_F(LoopCallTest, TheCallersLoopEndsWithoutWaitingForAnAbandonedCall)
{
    struct stuck {
        std::atomic<bool> started{false}, release{false}, finished{false};
        std::atomic<int> done_calls{0};
        std::thread::id done_on;
    } s;
    remote_loop r;
    int rc = 1;
    auto t0 = std::chrono::steady_clock::now();
    run_in_loop([&] {
        nuv_co_ctx_set_timeout(50);
        rc = nuv_co_loop_call(
            r.ref(),
            [](void *arg) {
                auto *k = static_cast<stuck *>(arg);
                k->started = true;
                for (int i = 0; i < 10000 && !k->release; i++) // blocks the thread, at most 10 s
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                k->finished = true;
            },
            [](void *arg) {
                auto *k = static_cast<stuck *>(arg);
                k->done_on = std::this_thread::get_id();
                k->done_calls++;
            },
            &s);
    });
    const bool ended_early = !s.finished;
    auto took = std::chrono::steady_clock::now() - t0;
    s.release = true;
    EXPECT_EQ(rc, -ETIMEDOUT);
    EXPECT_TRUE(ended_early) << "the caller's loop waited for the stuck callee";
    EXPECT_LT(took, std::chrono::seconds(5));
    run_in_loop([&] { EXPECT_EQ(r.stop(), 0); });
    r.join();
    EXPECT_TRUE(s.started);
    EXPECT_EQ(s.done_calls, 1);
    EXPECT_EQ(s.done_on, r.thread_id());
}

TEST_F(LoopCallTest, ACallUnderAnEndedContextFailsAtOnceWithoutRunningAndLeavesArgToDone)
{
    remote_loop r;
    probe p;
    run_in_loop([&] {
        nuv_context *cancelled = nuv_context_alloc();
        nuv_context_cancel(cancelled);
        nuv_context *expired = nuv_context_derive(nullptr, 0, NUV_SITE);
        int rc = 1;
        spawn([&] { rc = nuv_co_loop_call(r.ref(), probe::run, probe::done, &p); }, cancelled);
        nuv_co_schedule();
        EXPECT_EQ(rc, -ECANCELED);
        spawn([&] { rc = nuv_co_loop_call(r.ref(), probe::run, probe::done, &p); }, expired);
        nuv_co_schedule();
        EXPECT_EQ(rc, -ETIMEDOUT);
        nuv_context_put(cancelled);
        nuv_context_put(expired);
        EXPECT_EQ(r.stop(), 0);
    });
    r.join();
    EXPECT_FALSE(p.started);
    EXPECT_EQ(p.done_calls, 2) << "done has arg after every -ECANCELED / -ETIMEDOUT";
}

TEST_F(LoopCallTest, AnEndedLoopRefusesCallsAndItsHandleStaysValid)
{
    remote_loop r;
    probe p;
    run_in_loop([&] {
        EXPECT_EQ(r.stop(), 0);
    });
    r.join();
    run_in_loop([&] { EXPECT_EQ(nuv_co_loop_call(r.ref(), probe::run, probe::done, &p), -ESHUTDOWN); });
    EXPECT_EQ(p.done_calls, 0);
}

// A loop that ends while calls arrive from several loops: each call either
// ran (0) or was refused (-ESHUTDOWN, not run), and none is left waiting.
TEST_F(LoopCallTest, CallsRacingTheEndOfALoopRunOrAreRefusedNeverLeftWaiting)
{
    for (int round = 0; round < 20; round++) {
        remote_loop r;
        std::atomic<int> ran{0}, ok{0}, refused{0}, other{0};
        constexpr int callers = 3, calls = 40;
        std::vector<std::thread> threads;
        std::atomic<bool> stopped{false};
        for (int t = 0; t < callers; t++)
            threads.emplace_back([&, t] {
                run_in_loop([&, t] {
                    if (t == 0) {
                        EXPECT_EQ(r.stop(), 0);
                        stopped = true;
                    }
                    for (int i = 0; i < calls; i++) {
                        int rc = nuv_co_loop_call(
                            r.ref(), [](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); },
                            nullptr, &ran);
                        (rc == 0 ? ok : rc == -ESHUTDOWN ? refused : other)++;
                    }
                });
            });
        for (auto &th : threads)
            th.join();
        r.join();
        ASSERT_TRUE(stopped);
        EXPECT_EQ(other, 0);
        EXPECT_EQ(ok + refused, callers * calls);
        EXPECT_EQ(ran, ok);
    }
}

TEST_F(LoopCallTest, ACallIntoTheCallersOwnLoopRunsInAnotherCoroutine)
{
    run_in_loop([&] {
        nuv_loop_ref *self = nuv_loop_ref_get();
        nuv_co *me = nuv_co_current();
        nuv_co *seen = nullptr;
        struct arg_t {
            nuv_co **seen;
        } a{&seen};
        EXPECT_EQ(nuv_co_loop_call(
                      self, [](void *x) { *static_cast<arg_t *>(x)->seen = nuv_co_current(); }, nullptr, &a),
                  0);
        EXPECT_NE(seen, nullptr);
        EXPECT_NE(seen, me);
        nuv_loop_ref_put(self);
    });
}

using LoopCallDeathTest = LoopCallTest;

TEST_F(LoopCallDeathTest, MisuseIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(nuv_loop_ref_get(), "nuv_loop_ref_get");
    EXPECT_DEATH(run_in_loop([] {
                     nuv_loop_ref *self = nuv_loop_ref_get();
                     nuv_loop_ref_put(self);
                     nuv_co_loop_call(self, nullptr, nullptr, nullptr);
                 }),
                 "nuv_co_loop_call");
    EXPECT_DEATH(nuv_co_loop_call(nullptr, probe::run, nullptr, nullptr), "nuv_co_loop_call");
}

} // namespace
