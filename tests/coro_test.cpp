// Coroutines, contexts, wait groups, fd readiness and task-pool calls.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rt_internal.h"
#include "test_support.h"

namespace {

// Every test leaves no coroutine behind: all stacks the process still maps
// are pooled ones.
class CoroTest : public NuvTest {
protected:
    // Runs once run_in_loop has returned, so this thread's loop pointer has to be null again. A
    // coroutine left parked would still hold a stack outside the pool, for example co_total 3
    // against co_pooled 2. The base class comes last, so these counts are read before its own
    // teardown starts.
    void TearDown() override
    {
        nuv_process *p = nuv_init();
        EXPECT_EQ(p->co_running, 0u);
        EXPECT_EQ(p->co_total, p->co_pooled) << "a coroutine is left";
        EXPECT_EQ(nuv_thread_tls()->loop, nullptr);
        NuvTest::TearDown();
    }
};



// Null outside run_in_loop, as TearDown checks, so anything that reads a field through it has to
// be running on the loop.
nuv_loop *loop() { return nuv_thread_tls()->loop; }
nuv_process *proc() { return nuv_thread_tls()->process; }


// Coroutines alive on this loop (running, ready or parked).
uint32_t live_coroutines() { return proc()->co_total - proc()->co_pooled - loop()->co_pooled; }

// ---------------------------------------------------------------------------
// Scheduling.

TEST_F(CoroTest, CreatedCoroutineFirstRunsWhenTheCreatorYields)
{
    std::vector<std::string> seq;
    run_in_loop([&] {
        seq.push_back("main");
        // Creation only makes the child ready; its body starts at the nuv_co_schedule() below,
        // which is why "created" comes before "child".
        spawn([&] { seq.push_back("child"); });
        seq.push_back("created");
        nuv_co_schedule();
        seq.push_back("resumed");
    });
    EXPECT_EQ(seq, (std::vector<std::string>{"main", "created", "child", "resumed"}));
}

TEST_F(CoroTest, ScheduleLetsTheOtherReadyCoroutinesRunFirst)
{
    std::string seq;
    run_in_loop([&] {
        // The name is captured by value because the loop variable is gone before a child first
        // runs. The body then ends without waiting: run_in_loop returns after the three children
        // have finished, so seq is complete when it is compared.
        for (char name : {'a', 'b', 'c'})
            spawn([&seq, name] {
                for (int i = 0; i < 3; i++) {
                    seq += name;
                    nuv_co_schedule();
                }
            });
    });
    EXPECT_EQ(seq, "abcabcabc");
}

TEST_F(CoroTest, HandleNameAndContextAreVisible)
{
    run_in_loop([&] {
        nuv_co *self = nuv_co_current();
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(nuv_thread_tls()->co, self);
        ASSERT_NE(self->ctx, nullptr);
        // The running coroutine holds the one reference to its context.
        EXPECT_EQ(self->ctx->refs, 1);
        nuv_co_set_name_fixed(self, "first");
        EXPECT_STREQ(self->name, "first");

        // The child takes a reference of its own, so the one from the allocation stays ours and
        // has to be given back with nuv_context_put().
        nuv_context *ctx = nuv_context_alloc();
        nuv_co *child = spawn([ctx] { EXPECT_EQ(nuv_co_current()->ctx, ctx); }, ctx);
        EXPECT_EQ(child->ctx, ctx);
        EXPECT_EQ(ctx->refs, 2); // ours and the child's
        nuv_co_schedule();
        EXPECT_EQ(ctx->refs, 1); // the child dropped its reference when it ended
        nuv_context_put(ctx);
    });
    EXPECT_EQ(nuv_co_current(), nullptr);
}

TEST_F(CoroTest, CountsFollowRealCoroutines)
{
    run_in_loop([&] {
        EXPECT_EQ(proc()->co_running, 1u);
        EXPECT_EQ(loop()->co_active, 1u);
        EXPECT_EQ(live_coroutines(), 1u);

        // gate keeps the children parked until the test opens it, and finished lets the test wait
        // until all of them have passed it. Both live in this coroutine's frame, so the children
        // must be through with them before the body ends.
        nuv_co_waitgroup gate{};
        nuv_co_waitgroup_add(&gate, 1);
        nuv_co_waitgroup finished{};
        for (int i = 0; i < 3; i++) {
            nuv_co_waitgroup_add(&finished, 1);
            spawn([&] {
                EXPECT_EQ(proc()->co_running, 1u); // one runs at a time on a loop
                nuv_co_waitgroup_wait_timeout(&gate, 0);
                nuv_co_waitgroup_add(&finished, -1);
            });
        }
        // A stack is taken at creation and not at the first run: the three children count before
        // any of them has started, which makes 4 with the creator.
        EXPECT_EQ(live_coroutines(), 4u);
        nuv_co_schedule(); // all three are parked now
        EXPECT_EQ(live_coroutines(), 4u);
        uint32_t pooled = loop()->co_pooled;
        // The count goes from 1 to 0, which makes all three parked children ready. They run while
        // this coroutine waits on finished.
        nuv_co_waitgroup_add(&gate, -1);
        nuv_co_waitgroup_wait_timeout(&finished, 0);
        nuv_co_schedule(); // let the last one return from its body
        EXPECT_EQ(live_coroutines(), 1u);
        // Ended coroutines give their stacks to the loop's own pool, one each. The process's pool
        // gets them when the loop finishes.
        EXPECT_EQ(loop()->co_pooled, pooled + 3);
    });
    EXPECT_EQ(proc()->co_running, 0u);
}

TEST_F(CoroTest, StacksAreReusedFromThePools)
{
    run_in_loop([&] {
        // Warm the pool with one finished coroutine.
        spawn([] {});
        nuv_co_schedule();
        uint32_t total = proc()->co_total;
        // The two pools are summed because a new coroutine's stack may come from either one.
        uint32_t pooled = loop()->co_pooled + proc()->co_pooled;
        ASSERT_GE(pooled, 1u);
        // Each round borrows one stack and returns it, so the sum drops by one after the spawn and
        // is back after the child has run. A stack that was lost or newly mapped would break one
        // of the two checks or the final one on co_total.
        for (int i = 0; i < 100; i++) {
            spawn([] {});
            EXPECT_EQ(loop()->co_pooled + proc()->co_pooled, pooled - 1);
            nuv_co_schedule();
            EXPECT_EQ(loop()->co_pooled + proc()->co_pooled, pooled);
        }
        EXPECT_EQ(proc()->co_total, total); // no new stack was mapped
    });
    // The finished loop handed its stacks to the process.
    EXPECT_GE(proc()->co_pooled, 1u);
    uint32_t total = proc()->co_total;
    // Even an empty body needs a stack for its coroutine. An unchanged total shows that the second
    // loop took it from the process's pool.
    run_in_loop([] {});
    EXPECT_EQ(proc()->co_total, total);
}

TEST_F(CoroTest, TenThousandShortCoroutinesComplete)
{
    constexpr int n = 10000;
    int ran = 0;
    run_in_loop([&] {
        nuv_co_waitgroup wg{};
        for (int i = 0; i < n; i++) {
            // The add comes before the spawn, in the creator. If the child added itself on its
            // first run, the count would still be 0 when the creator reaches its wait, and that
            // wait would return at once.
            nuv_co_waitgroup_add(&wg, 1);
            spawn([&] {
                ran++;
                // The yield suspends each child halfway, so the coroutines have to keep their
                // state while thousands of others run in between.
                nuv_co_schedule();
                nuv_co_waitgroup_add(&wg, -1);
            });
        }
        // No child has run yet, so all 10000 hold a stack, and the creator makes 10001.
        EXPECT_EQ(live_coroutines(), uint32_t(n) + 1);
        EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 0), 0);
        EXPECT_EQ(wg.count, 0);
    });
    EXPECT_EQ(ran, n);
}

TEST_F(CoroTest, FloatingPointControlIsPerCoroutine)
{
    // The SSE control word is callee-saved: a coroutine that changes its
    // rounding mode does not change the loop's or another coroutine's.
    run_in_loop([&] {
        // volatile forces both divisions to happen at run time, under the rounding mode in force
        // at that moment. A constant folded by the compiler would hide a leaked mode.
        volatile double three = 3.0;
        double before = 1.0 / three;
        spawn([&] {
#if defined(__x86_64__)
            uint32_t mxcsr;
            asm volatile("stmxcsr %0" : "=m"(mxcsr));
            // Bits 13 and 14 hold the rounding mode: the mask clears them and 0x4000 selects
            // rounding up, so the usual 0x1f80 becomes 0x5f80. One third rounded to nearest lies
            // just below the true value, so rounding up changes its last bit and the comparison
            // below would notice.
            mxcsr = (mxcsr & ~0x6000u) | 0x4000u; // round up
            asm volatile("ldmxcsr %0" : : "m"(mxcsr));
#endif
            nuv_co_schedule();
        });
        // The child runs up to its yield and is suspended with its changed mode still set, so the
        // division below tests the switch back. The second yield further down lets the child end.
        nuv_co_schedule();
        EXPECT_EQ(1.0 / three, before);
        nuv_co_schedule();
    });
}

// ---------------------------------------------------------------------------
// Contexts.

TEST_F(CoroTest, CancelReachesEveryDerivedContextAndNoOther)
{
    run_in_loop([&] {
        // The tree is root over a and b, a over a1 and a2, and a1 over a11. The 60-second
        // deadlines are far longer than the test, so a context found done here was cancelled.
        nuv_context *root = nuv_context_alloc();
        nuv_context *a = nuv_context_derive(root, 60000, NUV_SITE);
        nuv_context *a1 = nuv_context_derive(a, 60000, NUV_SITE);
        nuv_context *a2 = nuv_context_derive(a, 60000, NUV_SITE);
        nuv_context *a11 = nuv_context_derive(a1, 60000, NUV_SITE);
        nuv_context *b = nuv_context_derive(root, 60000, NUV_SITE);
        EXPECT_EQ(root->refs, 3); // ours, a's and b's
        // Ours, a1's and a2's. A grandchild such as a11 holds its direct parent a1, not a.
        EXPECT_EQ(a->refs, 3);

        nuv_context_cancel(a);
        EXPECT_EQ(root->cancelled, 0u);
        EXPECT_NE(a->cancelled, 0u);
        EXPECT_NE(a1->cancelled, 0u);
        EXPECT_NE(a2->cancelled, 0u);
        EXPECT_NE(a11->cancelled, 0u);
        EXPECT_EQ(b->cancelled, 0u);

        nuv_context *late = nuv_context_derive(a11, 60000, NUV_SITE);
        EXPECT_NE(late->cancelled, 0u) << "derived from a cancelled context";
        nuv_context_cancel(a); // a second cancel is harmless
        nuv_context_cancel(nullptr);
        nuv_context_put(nullptr);
        EXPECT_EQ(nuv_context_get(nullptr), nullptr);

        // Dropping children in any order, then the parents, frees them all
        // (the fixture checks the allocator).
        for (nuv_context *c : {a, late, a2, a1, a11, b, root})
            nuv_context_put(c);
    });
}

TEST_F(CoroTest, SetTimeoutAndSetCtxCyclesLeakNothing)
{
    run_in_loop([&] {
        // One reference is the coroutine's and one is ours. Ours keeps the original context
        // reachable while the coroutine's current context is replaced.
        nuv_context *loop_ctx = nuv_context_get(nuv_co_current()->ctx);
        EXPECT_EQ(loop_ctx->refs, 2);
        for (int i = 0; i < 1000; i++) {
            nuv_co_ctx_set_timeout(10000);
            nuv_context *c = nuv_co_current()->ctx;
            ASSERT_NE(c, loop_ctx);
            EXPECT_EQ(c->refs, 1);
            EXPECT_EQ(loop_ctx->refs, 2); // the child took over the coroutine's reference
            // The coroutine takes a new reference to loop_ctx and drops its only one on c. That
            // frees c, which in turn gives up the reference it held on its parent, so the count
            // ends at 2 again.
            nuv_co_set_ctx(loop_ctx);
            EXPECT_EQ(nuv_co_current()->ctx, loop_ctx);
            EXPECT_EQ(loop_ctx->refs, 2);
        }
        // Nested timeouts unwind the same way.
        nuv_co_ctx_set_timeout(10000);
        // The second timeout derives from the first, so the coroutine holds the inner context and
        // the inner one holds the outer. Switching back releases the two in a chain.
        nuv_co_ctx_set_timeout(5000);
        nuv_co_set_ctx(loop_ctx);
        EXPECT_EQ(loop_ctx->refs, 2);
        nuv_context_put(loop_ctx);
    });
}

TEST_F(CoroTest, DerivedDeadlineNeverExtendsTheParents)
{
    run_in_loop([&] {
        nuv_co_ctx_set_timeout(30);
        nuv_co_ctx_set_timeout(60000); // asks for more than the parent has
        // The sleep is as long as the inner timeout, so the outer 30 ms are what ends it. On
        // return ms holds the time left, about 59970.
        int64_t ms = 60000;
        EXPECT_EQ(nuv_co_io_wait_cancelable(&ms), -ETIMEDOUT);
        EXPECT_GT(ms, 50000) << "ended by the parent's deadline, long before its own";
        EXPECT_EQ(nuv__co_check(), -ETIMEDOUT);
    });
}

TEST_F(CoroTest, CheckReportsCancelAndDeadline)
{
    EXPECT_EQ(nuv__co_check(), 0); // outside coroutines
    run_in_loop([&] {
        EXPECT_EQ(nuv__co_check(), 0);
        nuv_co_ctx_set_timeout(60000);
        EXPECT_EQ(nuv__co_check(), 0);
        // A timeout of 0 gives a context whose deadline has passed already, so the check fails
        // without any waiting.
        nuv_co_ctx_set_timeout(0);
        EXPECT_EQ(nuv__co_check(), -ETIMEDOUT);
        // A freshly allocated context is derived from nothing, so the expired deadline above no
        // longer applies and the cancellation is what gets reported.
        nuv_context *c = nuv_context_alloc();
        nuv_co_set_ctx(c);
        nuv_context_cancel(c);
        EXPECT_EQ(nuv__co_check(), -ECANCELED);
        nuv_context_put(c);
    });
}

// ---------------------------------------------------------------------------
// Every way to block ends with the right code, at once when the context is
// already done and promptly when it ends during the wait.

enum class wait_kind { sleep, waitgroup, fd_read };

// One way to block combined with one way for the context to end. The before variants end it ahead
// of the wait, the during variants while the coroutine is parked, and cancel_ancestor cancels the
// parent of the waiter's context. want is the negative errno the wait has to return.
struct wait_case {
    const char *name;
    wait_kind kind;
    enum { cancel_before, cancel_during, cancel_ancestor, deadline_before, deadline_during } how;
    int want;
};

// Blocks the calling coroutine in the chosen way, for as long as nothing
// ends the wait; returns its result.
int block(wait_kind kind)
{
    switch (kind) {
    case wait_kind::sleep: {
        int64_t ms = 60000;
        int rc = nuv_co_io_wait_cancelable(&ms);
        // An interrupted sleep leaves the remaining time in ms. The tests end it within some 20
        // ms, so nearly all of the 60000 is left.
        if (rc != 0) {
            EXPECT_GT(ms, 50000) << "the wait was not cut short";
        }
        return rc;
    }
    case wait_kind::waitgroup: {
        nuv_co_waitgroup wg{};
        nuv_co_waitgroup_add(&wg, 1);
        int rc = nuv_co_waitgroup_wait_timeout(&wg, 60000);
        // wg is a local of this function. A waiter record still linked here would mean that the
        // timed-out or cancelled wait did not clean up after itself.
        EXPECT_EQ(wg.waiters, nullptr) << "the waiter left the queue";
        return rc;
    }
    case wait_kind::fd_read: {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        nuv__fdwatch w{};
        EXPECT_EQ(nuv__fd_register(&w, sv[0]), 0);
        // Direction 0 is reading and 1 is writing; waiter[] is indexed the same way.
        int rc = nuv__fd_wait(&w, 0); // nothing is ever written
        EXPECT_EQ(w.waiter[0], nullptr);
        // Unregistered before the close, because a closed descriptor's number can be handed out
        // again while the watch still refers to it.
        nuv__fd_unregister(&w);
        close(sv[0]);
        close(sv[1]);
        return rc;
    }
    }
    return 0;
}

// Printed by its name: the test's listed name (and ctest's, which includes
// it) would otherwise carry a byte dump of the case, name pointer included,
// which changes from run to run.
void PrintTo(const wait_case &c, std::ostream *os) { *os << c.name; }

// Deriving from CoroTest applies the teardown checks to each case, so a wait that returns the
// right code but leaves its coroutine behind still fails.
class BlockingWaitTest : public CoroTest, public ::testing::WithParamInterface<wait_case> {};

TEST_P(BlockingWaitTest, EndsWithTheRightCode)
{
    const wait_case &c = GetParam();
    // No wait returns 1: the results are 0 or a negative errno. A waiter that never finished
    // therefore shows up as a wrong code.
    int rc = 1;
    run_in_loop([&] {
        nuv_context *outer = nuv_context_alloc();
        // Two levels are needed so that cancel_ancestor can cancel the parent while the waiter
        // runs under the child. The 60-second deadline is out of reach and cannot be what ends the
        // wait.
        nuv_context *ctx = nuv_context_derive(outer, 60000, NUV_SITE);
        bool returned = false;
        spawn(
            [&] {
                if (c.how == wait_case::cancel_before)
                    nuv_context_cancel(ctx);
                if (c.how == wait_case::deadline_before)
                    nuv_co_ctx_set_timeout(0);
                // Derives a context from ctx with a 20 ms deadline and makes it current. The
                // coroutine below then leaves the wait alone, and the deadline ends it.
                if (c.how == wait_case::deadline_during)
                    nuv_co_ctx_set_timeout(20);
                rc = block(c.kind);
                returned = true;
            },
            ctx);
        nuv_co_schedule(); // the waiter runs until it blocks (or returns)
        // The single yield above is enough: a wait under a finished context returns without
        // parking, so the coroutine is through its body by now.
        if (c.how == wait_case::cancel_before || c.how == wait_case::deadline_before) {
            EXPECT_TRUE(returned) << "did not fail at once";
        }
        if (c.how == wait_case::cancel_during || c.how == wait_case::cancel_ancestor) {
            EXPECT_FALSE(returned);
            nuv_context_cancel(c.how == wait_case::cancel_during ? ctx : outer);
        }
        // Dropping our references does not end the contexts: the waiter still holds ctx, and ctx
        // holds outer.
        nuv_context_put(ctx);
        nuv_context_put(outer);
    });
    EXPECT_EQ(rc, c.want);
}

// Three ways to block times five ways to end make 15 cases. The names become part of the test
// names, so they have to be unique and made of letters, digits or underscores, which is what
// GoogleTest accepts.
const wait_case wait_cases[] = {
    {"SleepCancelledBefore", wait_kind::sleep, wait_case::cancel_before, -ECANCELED},
    {"SleepCancelledDuring", wait_kind::sleep, wait_case::cancel_during, -ECANCELED},
    {"SleepAncestorCancelled", wait_kind::sleep, wait_case::cancel_ancestor, -ECANCELED},
    {"SleepPastDeadline", wait_kind::sleep, wait_case::deadline_before, -ETIMEDOUT},
    {"SleepDeadlineDuring", wait_kind::sleep, wait_case::deadline_during, -ETIMEDOUT},
    {"WaitgroupCancelledBefore", wait_kind::waitgroup, wait_case::cancel_before, -ECANCELED},
    {"WaitgroupCancelledDuring", wait_kind::waitgroup, wait_case::cancel_during, -ECANCELED},
    {"WaitgroupAncestorCancelled", wait_kind::waitgroup, wait_case::cancel_ancestor, -ECANCELED},
    {"WaitgroupPastDeadline", wait_kind::waitgroup, wait_case::deadline_before, -ETIMEDOUT},
    {"WaitgroupDeadlineDuring", wait_kind::waitgroup, wait_case::deadline_during, -ETIMEDOUT},
    {"FdCancelledBefore", wait_kind::fd_read, wait_case::cancel_before, -ECANCELED},
    {"FdCancelledDuring", wait_kind::fd_read, wait_case::cancel_during, -ECANCELED},
    {"FdAncestorCancelled", wait_kind::fd_read, wait_case::cancel_ancestor, -ECANCELED},
    {"FdPastDeadline", wait_kind::fd_read, wait_case::deadline_before, -ETIMEDOUT},
    {"FdDeadlineDuring", wait_kind::fd_read, wait_case::deadline_during, -ETIMEDOUT},
};

INSTANTIATE_TEST_SUITE_P(All, BlockingWaitTest, ::testing::ValuesIn(wait_cases),
                         [](const ::testing::TestParamInfo<wait_case> &i) { return std::string(i.param.name); });

TEST_F(CoroTest, CancelWakesEveryCoroutineBlockedUnderTheTree)
{
    std::vector<int> codes;
    int other_code = 1;
    run_in_loop([&] {
        nuv_context *root = nuv_context_alloc();
        nuv_context *kid = nuv_context_derive(root, 60000, NUV_SITE);
        nuv_co_waitgroup never_done{};
        // The count stays at 1 and the waits below have no time limit of their own, since 0 means
        // none. That leaves the cancellation of root as the thing that can wake them.
        nuv_co_waitgroup_add(&never_done, 1);
        // Two waiters sit directly under root and two under its child, all in one wait group's
        // queue. The cancellation has to find them through their contexts and unlink each from
        // that queue.
        for (nuv_context *c : {root, kid, root, kid})
            spawn([&] { codes.push_back(nuv_co_waitgroup_wait_timeout(&never_done, 0)); }, c);
        nuv_context *other = nuv_context_alloc();
        // Its own record: on a slow machine its time may be up before the
        // cancellation, and its result then comes in any order with theirs.
        spawn(
            [&] {
                int64_t ms = 30;
                other_code = nuv_co_io_wait_cancelable(&ms); // not under the tree
            },
            other);
        nuv_co_schedule();
        EXPECT_TRUE(codes.empty());
        nuv_context_cancel(root);
        // One yield lets the four woken waiters run before this coroutine continues. They have to
        // be gone before never_done goes out of scope.
        nuv_co_schedule();
        EXPECT_EQ(codes, (std::vector<int>{-ECANCELED, -ECANCELED, -ECANCELED, -ECANCELED}));
        EXPECT_EQ(never_done.waiters, nullptr);
        for (nuv_context *c : {kid, root, other})
            nuv_context_put(c);
    });
    EXPECT_EQ(codes.size(), 4u);
    EXPECT_EQ(other_code, 0) << "the sleep outside the tree ran to its end";
}

TEST_F(CoroTest, SleepRunsItsTimeAndReportsNothingLeft)
{
    run_in_loop([&] {
        int64_t ms = 20;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(nuv_co_io_wait_cancelable(&ms), 0);
        EXPECT_EQ(ms, 0);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
        // Zero and negative times are no error: there is nothing to wait for, so the result is 0
        // as after a full sleep.
        ms = 0;
        EXPECT_EQ(nuv_co_io_wait_cancelable(&ms), 0);
        ms = -5;
        EXPECT_EQ(nuv_co_io_wait_cancelable(&ms), 0);
    });
}

// A wait of N ms never ends before N ms have passed on the monotonic clock
// (get_abs_time_us(), the clock the runtime's times are on). A coroutine that
// keeps yielding makes the loop look at its wake times at every millisecond
// tick, where a deadline counted from the truncated time would end early.
TEST_F(CoroTest, TimedWaitsNeverEndBeforeTheirTime)
{
    enum class timed { sleep, waitgroup, context_deadline };
    struct timed_case {
        const char *name;
        timed kind;
        int want;
    };
    const timed_case cases[] = {
        {"sleep", timed::sleep, 0},
        {"wait group timeout", timed::waitgroup, -ETIMEDOUT},
        {"context deadline", timed::context_deadline, -ETIMEDOUT},
    };
    for (const auto &c : cases) {
        // Holds the measured times, in microseconds, of the rounds that ended too soon. Collecting
        // them lets one message give their number and an example.
        std::vector<uint64_t> early;
        bool stop = false; // outlives the coroutine that sets it
        run_in_loop([&] {
            spawn([&] {
                while (!stop)
                    nuv_co_schedule();
            });
            // Many rounds are needed because the error depends on where in a millisecond a wait
            // starts. Begun at 10.9 ms and counted from a truncated 10, a 2 ms wait would end at
            // 12, after just 1.1 ms.
            for (int round = 0; round < 40; round++) {
                int rc = 1;
                uint64_t t0 = get_abs_time_us();
                switch (c.kind) {
                case timed::sleep: {
                    int64_t ms = 2;
                    rc = nuv_co_io_wait_cancelable(&ms);
                    break;
                }
                case timed::waitgroup: {
                    nuv_co_waitgroup wg{};
                    nuv_co_waitgroup_add(&wg, 1);
                    rc = nuv_co_waitgroup_wait_timeout(&wg, 2);
                    // Brings the count back to 0 after the timeout, which left it at 1, before wg
                    // goes out of scope.
                    nuv_co_waitgroup_add(&wg, -1);
                    break;
                }
                case timed::context_deadline: {
                    nuv_context *mine = nuv_co_current()->ctx;
                    // nuv_co_ctx_set_timeout() hands the coroutine's own reference to the derived
                    // context, so this one keeps the original valid until it has been made current
                    // again below.
                    nuv_context_get(mine);
                    nuv_co_ctx_set_timeout(2);
                    int64_t ms = 60000;
                    rc = nuv_co_io_wait_cancelable(&ms);
                    nuv_co_set_ctx(mine);
                    nuv_context_put(mine);
                    break;
                }
                }
                uint64_t took = get_abs_time_us() - t0;
                EXPECT_EQ(rc, c.want) << c.name;
                if (took < 2000)
                    early.push_back(took);
            }
            // Ends the yielding coroutine. Without this it would stay ready forever, and
            // run_in_loop, which waits for its coroutines, would not return.
            stop = true;
        });
        // The message is evaluated only when the check fails, and then early has at least one
        // element, so early[0] exists.
        EXPECT_TRUE(early.empty()) << c.name << ": " << early.size() << " of 40 ended early, e.g. after "
                                   << early[0] << " us";
    }
}

TEST_F(CoroTest, NowMsIsRefreshedAfterEveryBlockingCall)
{
    run_in_loop([&] {
        uint64_t real = get_abs_time_us() / 1000;
        EXPECT_LE(loop()->now_ms, real);
        // A stale value that the loop could not have measured here. Finding at least the real time
        // afterwards shows that the blocking call wrote the field anew.
        loop()->now_ms = 12345;
        EXPECT_EQ(loop()->now_ms, 12345u); // stays what the test set until the coroutine blocks
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
        EXPECT_GE(loop()->now_ms, real);
    });
}

// ---------------------------------------------------------------------------
// Wait groups.

TEST_F(CoroTest, WaitgroupWakesEveryWaiterAtZero)
{
    run_in_loop([&] {
        nuv_co_waitgroup wg;
        nuv_co_waitgroup_init(&wg);
        EXPECT_EQ(wg.count, 0);
        EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 0), 0); // nothing to wait for
        nuv_co_waitgroup_add(&wg, 2);
        EXPECT_EQ(wg.count, 2);
        std::vector<int> codes, order;
        // All three park on the same group, in the order 0, 1, 2. Each index is captured by value
        // because the loop variable has changed by the time they run.
        for (int i = 0; i < 3; i++)
            spawn([&, i] {
                codes.push_back(nuv_co_waitgroup_wait_timeout(&wg, 0));
                order.push_back(i);
            });
        nuv_co_schedule();
        nuv_co_waitgroup_add(&wg, -1);
        nuv_co_schedule();
        EXPECT_TRUE(codes.empty()) << "woken before zero";
        // Reaching zero makes the waiters ready but does not run them: they add their codes during
        // the yield that follows.
        nuv_co_waitgroup_add(&wg, -1);
        EXPECT_EQ(wg.count, 0);
        nuv_co_schedule();
        EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2})) << "woken in arrival order";
        EXPECT_EQ(wg.waiters, nullptr);
    });
}

TEST_F(CoroTest, WaitgroupTimeoutLeavesTheCount)
{
    run_in_loop([&] {
        nuv_co_waitgroup wg{};
        nuv_co_waitgroup_add(&wg, 1);
        // With no other coroutine to lower the count, the 10 ms have to run out. A timeout says
        // nothing about the work, so the count must still be 1 afterwards.
        EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 10), -ETIMEDOUT);
        EXPECT_EQ(wg.count, 1);
        EXPECT_EQ(wg.waiters, nullptr);
        nuv_co_waitgroup_add(&wg, -1);
    });
}

// ---------------------------------------------------------------------------
// fd readiness.

TEST_F(CoroTest, FdWaitWakesOnReadinessAndOnUnregister)
{
    run_in_loop([&] {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        nuv__fdwatch w{};
        ASSERT_EQ(nuv__fd_register(&w, sv[0]), 0);
        EXPECT_EQ(w.fd, sv[0]);
        EXPECT_EQ(w.registered, 1);

        // Read readiness: the reader parks until the writer writes.
        std::string got;
        spawn([&] {
            char buf[16];
            // Reads first and waits only after EAGAIN, then tries again, so data that arrived
            // before the wait is taken without parking.
            for (;;) {
                ssize_t r = read(sv[0], buf, sizeof buf);
                if (r > 0) {
                    got.assign(buf, static_cast<size_t>(r));
                    return;
                }
                ASSERT_EQ(errno, EAGAIN);
                ASSERT_EQ(nuv__fd_wait(&w, 0), 0);
            }
        });
        nuv_co_schedule();
        EXPECT_NE(w.waiter[0], nullptr) << "the reader is parked";
        ASSERT_EQ(write(sv[1], "ping", 4), 4);
        // One yield may not be enough here: the wake-up comes from the kernel by way of the loop's
        // polling, so the test waits for the result itself.
        EXPECT_TRUE(await([&] { return !got.empty(); }));
        EXPECT_EQ(got, "ping");

        // Write readiness: fill the socket, then drain it from the peer.
        bool writable = false;
        spawn([&] {
            char chunk[4096] = {};
            // Fills the send buffer until the kernel refuses more. EAGAIN is checked next because
            // another error would also end the loop, without the socket being full.
            while (write(sv[0], chunk, sizeof chunk) > 0) {
            }
            ASSERT_EQ(errno, EAGAIN);
            ASSERT_EQ(nuv__fd_wait(&w, 1), 0);
            writable = true;
        });
        nuv_co_schedule();
        EXPECT_FALSE(writable);
        char sink[65536];
        // The peer's descriptor is non-blocking as well, so the loop stops once the buffered bytes
        // are used up. That makes room, and sv[0] becomes writable again.
        while (read(sv[1], sink, sizeof sink) > 0) {
        }
        EXPECT_TRUE(await([&] { return writable; }));

        // Unregister wakes a parked waiter with -EBADF; later waits fail so.
        int code = 1;
        spawn([&] { code = nuv__fd_wait(&w, 0); });
        nuv_co_schedule();
        // Makes the parked waiter ready with its error. code is set during the yield below, when
        // the waiter gets to run.
        nuv__fd_unregister(&w);
        EXPECT_EQ(w.registered, 0);
        nuv_co_schedule();
        EXPECT_EQ(code, -EBADF);
        EXPECT_EQ(nuv__fd_wait(&w, 0), -EBADF);
        close(sv[0]);
        close(sv[1]);
    });
}

TEST_F(CoroTest, FdWaitWakesTheReaderOnHangUp)
{
    run_in_loop([&] {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        nuv__fdwatch w{};
        ASSERT_EQ(nuv__fd_register(&w, sv[0]), 0);
        int code = 1;
        spawn([&] { code = nuv__fd_wait(&w, 0); });
        nuv_co_schedule();
        close(sv[1]);
        EXPECT_TRUE(await([&] { return code != 1; }));
        // A hang-up counts as read readiness and not as an error of the wait: the reader is woken
        // with 0 and learns of the end from its next read.
        EXPECT_EQ(code, 0);
        nuv__fd_unregister(&w);
        close(sv[0]);
    });
}

// ---------------------------------------------------------------------------
// Task pools.

int32_t pool_tasks(const nuv_thrpool *p)
{
    int32_t n = 0;
    for (int i = 0; i < p->nthreads; i++)
        n += __atomic_load_n(&p->threads[i].tasks, __ATOMIC_RELAXED);
    return n;
}

// A task that occupies its pool thread until the test sets release. started and release are atomic
// because the loop's thread and the pool thread both use them. ran_on and loop_seen are plain
// fields written before started is set, so a reader that has seen started true may read them.
struct blocking_task {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::thread::id ran_on;
    std::thread::id done_on;
    // Starts as a non-null marker that is never dereferenced. Finding null later proves that run()
    // stored it.
    nuv_loop *loop_seen = reinterpret_cast<nuv_loop *>(1);
    int done_calls = 0;

    static void run(void *arg)
    {
        auto *t = static_cast<blocking_task *>(arg);
        t->ran_on = std::this_thread::get_id();
        t->loop_seen = nuv_thread_tls()->loop;
        t->started = true;
        // Polls once a millisecond for at most 10000 rounds, so a test that never sets release
        // holds the pool thread for about ten seconds and not forever.
        for (int i = 0; i < 10000 && !t->release; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void done(void *arg)
    {
        auto *t = static_cast<blocking_task *>(arg);
        t->done_on = std::this_thread::get_id();
        t->done_calls++;
    }
};

TEST_F(CoroTest, ThrpoolRunsOnAPoolThreadWithVisibleTaskCounts)
{
    blocking_task t;
    int rc = 1;
    run_in_loop([&] {
        nuv_process *p = proc();
        // The test setup has to give the pools these sizes. The spreading test relies on the 4 io
        // threads as well, since it starts exactly four tasks.
        ASSERT_EQ(p->io->nthreads, 4);
        ASSERT_EQ(p->ssl->nthreads, 1);
        ASSERT_EQ(p->cpu->nthreads, 2);
        EXPECT_EQ(pool_tasks(p->io), 0);
        // The call parks just this child, so the test's coroutine can go on watching the counters
        // while the task runs.
        spawn([&] { rc = nuv_co_thrpool_run(p->io, blocking_task::run, blocking_task::done, &t); });
        EXPECT_TRUE(await([&] { return t.started.load(); }));
        EXPECT_EQ(pool_tasks(p->io), 1);
        EXPECT_EQ(pool_tasks(p->cpu), 0);
        EXPECT_EQ(rc, 1) << "the caller waits while the task runs";
        t.release = true;
        EXPECT_TRUE(await([&] { return rc != 1; }));
        EXPECT_EQ(pool_tasks(p->io), 0);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(t.ran_on, std::this_thread::get_id());
    EXPECT_EQ(t.loop_seen, nullptr) << "pool threads run no loop";
    EXPECT_EQ(t.done_calls, 0) << "done is only for abandoned waits";
}

TEST_F(CoroTest, ThrpoolSpreadsTasksOverTheLeastLoadedThreads)
{
    // One task for each io thread. None can end before release is set, so a second task given to a
    // busy thread could not start and the wait below would not succeed.
    blocking_task t[4];
    run_in_loop([&] {
        nuv_thrpool *io = proc()->io;
        for (auto &x : t)
            spawn([&x, io] { EXPECT_EQ(nuv_co_thrpool_run(io, blocking_task::run, nullptr, &x), 0); });
        EXPECT_TRUE(await([&] {
            for (auto &x : t)
                if (!x.started)
                    return false;
            return true;
        }));
        for (int i = 0; i < io->nthreads; i++)
            EXPECT_EQ(io->threads[i].tasks, 1) << "thread " << i;
        for (auto &x : t)
            x.release = true;
    });
    // Compares each pair once: 1 with 0, then 2 with 0 and 1, then 3 with 0, 1 and 2, six
    // comparisons for four threads.
    for (int i = 1; i < 4; i++)
        for (int j = 0; j < i; j++)
            EXPECT_NE(t[i].ran_on, t[j].ran_on);
}

TEST_F(CoroTest, AbandonedThrpoolWaitReturnsAtOnceAndCallsDoneOnTheLoop)
{
    // Declared outside run_in_loop because the pool thread goes on using it after the waiting
    // coroutine has given up.
    blocking_task t;
    int rc = 1;
    run_in_loop([&] {
        nuv_context *ctx = nuv_context_alloc();
        spawn([&] { rc = nuv_co_thrpool_run(proc()->io, blocking_task::run, blocking_task::done, &t); }, ctx);
        EXPECT_TRUE(await([&] { return t.started.load(); }));
        nuv_context_cancel(ctx);
        // Lets the cancelled caller run and store its code. The task cannot have ended, since
        // release is still false, so it still counts in the pool and done has not been called.
        nuv_co_schedule();
        EXPECT_EQ(rc, -ECANCELED) << "returned while the task still runs";
        EXPECT_EQ(t.done_calls, 0);
        EXPECT_EQ(pool_tasks(proc()->io), 1);
        t.release = true;
        nuv_context_put(ctx);
        // The loop outlives its last coroutine until the task's completion
        // came back and done ran.
    });
    EXPECT_EQ(t.done_calls, 1);
    EXPECT_EQ(t.done_on, std::this_thread::get_id());
}

TEST_F(CoroTest, ThrpoolRunFailsAtOnceUnderACancelledContext)
{
    blocking_task t;
    // Set in advance, so that run() would end at once if it were started against expectation.
    t.release = true;
    run_in_loop([&] {
        nuv_context *ctx = nuv_context_alloc();
        nuv_context_cancel(ctx);
        nuv_co_set_ctx(ctx);
        // The coroutine took its own reference above, so the context stays valid after ours is
        // dropped.
        nuv_context_put(ctx);
        EXPECT_EQ(nuv_co_thrpool_run(proc()->cpu, blocking_task::run, blocking_task::done, &t), -ECANCELED);
    });
    EXPECT_FALSE(t.started);
    EXPECT_EQ(t.done_calls, 0);
}

// ---------------------------------------------------------------------------
// Misuse.

using CoroDeathTest = CoroTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others. The alias keeps the
// fixture and its teardown checks.
TEST_F(CoroDeathTest, BlockingOutsideACoroutineIsABug)
{
    // This style starts the test program afresh for each death check and runs it up to that
    // statement, where a plain fork could copy the state of pool threads without the threads
    // themselves.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nuv_init();
    int64_t ms = 1;
    EXPECT_DEATH(nuv_co_io_wait_cancelable(&ms), "nuv_co_io_wait_cancelable");
    nuv_co_waitgroup wg{};
    // With a count of 0 there would be nothing to wait for. A count of 1 makes the call below one
    // that has to block.
    nuv_co_waitgroup_add(&wg, 1);
    EXPECT_DEATH(nuv_co_waitgroup_wait_timeout(&wg, 0), "nuv_co_waitgroup_wait_timeout");
    // The death happened in a child process, so the count here is still 1 and is brought back to
    // 0.
    nuv_co_waitgroup_add(&wg, -1);
    EXPECT_DEATH(nuv_co_schedule(), "nuv_co_schedule");
    EXPECT_DEATH(nuv_co_set_ctx(nullptr), "nuv_co_set_ctx");
    EXPECT_DEATH(nuv_co_thrpool_run(nuv_init()->io, blocking_task::run, nullptr, nullptr), "nuv_co_thrpool_run");
    nuv__fdwatch w{};
    EXPECT_DEATH(nuv__fd_wait(&w, 0), "nuv__fd_wait");
}

TEST_F(CoroDeathTest, CreatingWithoutALoopIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(nuv_co_create(
                     nullptr, [](nuv_co *, void *) { return 0; }, nullptr),
                 "nuv_co_create");
}

TEST_F(CoroDeathTest, WaitgroupBelowZeroIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nuv_co_waitgroup wg{};
    // Zero is the lowest count allowed. Going from 0 to -1 has to end the process with a message
    // that names the function, which the pattern looks for.
    EXPECT_DEATH(nuv_co_waitgroup_add(&wg, -1), "nuv_co_waitgroup_add");
    EXPECT_EQ(wg.count, 0);
}

TEST_F(CoroDeathTest, SecondWaiterOnOneDirectionIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole loop runs inside the checked statement, so the sockets, the watch and the
    // coroutines exist in the child process that dies.
    EXPECT_DEATH(run_in_loop([] {
                     int sv[2];
                     socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
                     // static, so that the lambda without captures below can use it.
                     static nuv__fdwatch w{};
                     nuv__fd_register(&w, sv[0]);
                     spawn([] { nuv__fd_wait(&w, 0); });
                     // Lets the first waiter park and take the read slot. Without this yield the
                     // coroutine here would be the first to wait.
                     nuv_co_schedule();
                     nuv__fd_wait(&w, 0);
                 }),
                 "nuv__fd_wait");
}

} // namespace
