// The event loop, timers, jobs, the main loop and termination.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rt_internal.h"
#include "test_support.h"

namespace {

// Every test leaves no coroutine and no armed timer behind.
class LoopTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        process_ = nuv_init();
    }
    void TearDown() override
    {
        EXPECT_EQ(process_->co_total, process_->co_pooled) << "a coroutine is left";
        EXPECT_EQ(nuv_rt::timers_armed(), 0u) << "a timer is left armed";
        NuvTest::TearDown();
    }
    nuv_process *process_ = nullptr;
};




// A timer that records its firing.
struct probe {
    nuv_timer timer;
    std::string name;
    std::vector<std::string> *log;
    nuv_co_waitgroup *wg = nullptr;
    uint64_t armed_at = 0, fired_at = 0; // get_abs_time_us(), the clock the runtime's times are on
    int fired = 0;
    std::function<void(probe *)> then;

    probe(const char *n, std::vector<std::string> *l) : name(n), log(l)
    {
        init_timer(nuv_init(), &timer, fire, this);
    }
    void arm(uint64_t ms)
    {
        armed_at = get_abs_time_us();
        mod_timer(&timer, ms);
    }
    static void fire(void *arg)
    {
        auto *p = static_cast<probe *>(arg);
        p->fired++;
        p->fired_at = get_abs_time_us();
        p->log->push_back(p->name);
        EXPECT_EQ(nuv_co_current(), nullptr) << "timers run outside coroutines";
        EXPECT_NE(nuv_thread_tls()->loop, nullptr) << "timers run on a loop";
        if (p->then)
            p->then(p);
        if (p->wg)
            nuv_co_waitgroup_add(p->wg, -1);
    }
};

// ---------------------------------------------------------------------------
// The loop.

TEST_F(LoopTest, RunReturnsWhenNoCoroutineIsLeftDespiteAnArmedTimer)
{
    std::vector<std::string> log;
    probe far("far", &log);
    far.arm(60000);
    int ran = 0;
    run_in_loop([&] {
        ran++;
        spawn([&] { ran++; });
    });
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(nuv_rt::timers_armed(), 1u);
    del_timer_sync(&far.timer);
}

TEST_F(LoopTest, LoopRecordIsSetOnlyInsideRun)
{
    EXPECT_EQ(nuv_thread_tls()->process, process_);
    EXPECT_EQ(nuv_thread_tls()->loop, nullptr);
    uint64_t before = get_abs_time_us() / 1000;
    run_in_loop([&] {
        nuv_loop *l = nuv_thread_tls()->loop;
        ASSERT_NE(l, nullptr);
        uint64_t now = get_abs_time_us() / 1000;
        EXPECT_LE(l->now_ms, now);
        EXPECT_GE(l->now_ms, before) << "the cached time is this run's";
    });
    EXPECT_EQ(nuv_thread_tls()->loop, nullptr);
    EXPECT_EQ(nuv_thread_tls()->co, nullptr);
}

TEST_F(LoopTest, LoopsRunOnSeveralThreadsAtOnce)
{
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            run_in_loop([&] {
                nuv_co_waitgroup wg{};
                for (int i = 0; i < 100; i++) {
                    nuv_co_waitgroup_add(&wg, 1);
                    spawn([&] {
                        int64_t ms = 1;
                        nuv_co_io_wait_cancelable(&ms);
                        nuv_co_waitgroup_add(&wg, -1);
                    });
                }
                EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 0), 0);
                done++;
            });
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(done, 4);
}

// ---------------------------------------------------------------------------
// Timers.

TEST_F(LoopTest, TimersFireInExpiryOrderAndNotEarly)
{
    std::vector<std::string> log;
    nuv_co_waitgroup wg{};
    probe p30("30", &log), p10a("10a", &log), p20("20", &log), p10b("10b", &log);
    run_in_loop([&] {
        for (probe *p : {&p30, &p10a, &p20, &p10b}) {
            p->wg = &wg;
            nuv_co_waitgroup_add(&wg, 1);
        }
        p30.arm(30);
        p10a.arm(10);
        p20.arm(20);
        p10b.arm(10);
        EXPECT_EQ(nuv_rt::timers_armed(), 4u);
        EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 0), 0); // the loop wakes for timers
    });
    // They fire by their expiry times, equal ones in arming order: on a quiet
    // machine 10a, 10b, 20, 30, but a stall between two arming calls can put
    // a later-armed timer behind, so the order is taken from the expiry
    // times on the runtime's clock.
    std::vector<probe *> by_expiry{&p30, &p10a, &p20, &p10b};
    std::stable_sort(by_expiry.begin(), by_expiry.end(),
                     [](const probe *a, const probe *b) { return a->timer.expires_ms < b->timer.expires_ms; });
    std::vector<std::string> want;
    for (const probe *p : by_expiry)
        want.push_back(p->name);
    EXPECT_EQ(log, want);
    for (auto [p, ms] : {std::pair{&p10a, 10}, {&p10b, 10}, {&p20, 20}, {&p30, 30}}) {
        EXPECT_EQ(p->fired, 1) << p->name;
        EXPECT_GE(p->fired_at - p->armed_at, 1000u * ms) << p->name;
    }
}

// With a coroutine that keeps yielding, the loop looks at its timers at
// every millisecond tick, so a deadline counted from the truncated time
// would show as a timer that fires up to a millisecond early.
TEST_F(LoopTest, ATimerNeverFiresBeforeItsDelayHasPassed)
{
    std::vector<std::string> log;
    probe p("p", &log);
    std::vector<uint64_t> early;
    bool stop = false; // outlives the coroutine that sets it
    run_in_loop([&] {
        spawn([&] {
            while (!stop)
                nuv_co_schedule();
        });
        for (int round = 0; round < 40; round++) {
            nuv_co_waitgroup wg{};
            nuv_co_waitgroup_add(&wg, 1);
            p.wg = &wg;
            p.arm(2);
            EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 0), 0);
            if (p.fired_at - p.armed_at < 2000)
                early.push_back(p.fired_at - p.armed_at);
        }
        stop = true;
    });
    EXPECT_EQ(p.fired, 40);
    EXPECT_TRUE(early.empty()) << early.size() << " of 40 fired early, e.g. after " << early[0] << " us";
}

TEST_F(LoopTest, ReArmingMovesATimerAndACallbackMayReArmItsOwn)
{
    std::vector<std::string> log;
    nuv_co_waitgroup wg{};
    probe a("a", &log), b("b", &log), again("again", &log);
    again.then = [](probe *p) {
        if (p->fired < 3)
            mod_timer(&p->timer, 0);
    };
    run_in_loop([&] {
        nuv_co_waitgroup_add(&wg, 2);
        a.wg = b.wg = &wg;
        a.arm(10);
        b.arm(30);
        a.arm(60); // moved behind b
        EXPECT_EQ(nuv_rt::timers_armed(), 2u);
        EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 0), 0);
        again.arm(0);
        EXPECT_TRUE(await([&] { return again.fired == 3; }));
    });
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "again", "again", "again"}));
    EXPECT_EQ(a.fired, 1);
}

TEST_F(LoopTest, DelTimerSyncDisarms)
{
    std::vector<std::string> log;
    nuv_co_waitgroup wg{};
    probe gone("gone", &log), kept("kept", &log), never_armed("never", &log);
    run_in_loop([&] {
        nuv_co_waitgroup_add(&wg, 1);
        kept.wg = &wg;
        gone.arm(10);
        kept.arm(20);
        del_timer_sync(&gone.timer);
        del_timer_sync(&gone.timer);        // twice is harmless
        del_timer_sync(&never_armed.timer); // so is an unarmed one
        EXPECT_EQ(nuv_rt::timers_armed(), 1u);
        EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 0), 0);
        del_timer_sync(&kept.timer); // after it fired
        int64_t ms = 20;
        nuv_co_io_wait_cancelable(&ms);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"kept"}));
}

TEST_F(LoopTest, InitTimerDisarmsAnArmedTimer)
{
    std::vector<std::string> log;
    probe p("p", &log);
    p.arm(60000);
    EXPECT_EQ(nuv_rt::timers_armed(), 1u);
    init_timer(nuv_init(), &p.timer, probe::fire, &p);
    EXPECT_EQ(nuv_rt::timers_armed(), 0u);
    EXPECT_EQ(p.timer.heap_index, -1);
    init_timer(nuv_init(), &p.timer, probe::fire, &p); // an unarmed one is left alone
    // Armed again, it fires once.
    run_in_loop([&] {
        p.arm(0);
        EXPECT_TRUE(await([&] { return p.fired == 1; }));
        int64_t ms = 10;
        nuv_co_io_wait_cancelable(&ms);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"p"}));
}

// A timer re-initialised while armed and then freed: nothing of the runtime
// may touch the record afterwards, nuv_terminate included (which disarms
// what is left in the heap). The address sanitizer and memcheck see a write.
void reinit_free_and_terminate()
{
    nuv_process *p = nuv_init();
    auto *t = static_cast<nuv_timer *>(std::malloc(sizeof(nuv_timer)));
    std::memset(static_cast<void *>(t), 0xa5, sizeof *t); // bytes as a host's heap leaves them
    init_timer(p, t, [](void *) {}, nullptr);
    mod_timer(t, 60000);
    init_timer(p, t, [](void *) {}, nullptr);
    size_t armed = nuv_rt::timers_armed();
    std::free(t);
    nuv_terminate();
    std::fprintf(stderr, "armed=%zu\n", armed);
    std::fflush(stderr);
    _exit(0);
}

TEST_F(LoopTest, ATimerReinitialisedAndFreedIsNotTouchedByTerminate)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(reinit_free_and_terminate(), ::testing::ExitedWithCode(0), "^armed=0\n$");
}

TEST_F(LoopTest, ADueTimerTouchedByAnEarlierCallbackOfTheSameRound)
{
    // Both are due in the same iteration; the first callback acts on the
    // second before it ran.
    struct round_case {
        const char *name;
        std::function<void(probe *second)> act;
        std::vector<std::string> want;
    };
    const round_case cases[] = {
        {"deleted", [](probe *s) { del_timer_sync(&s->timer); }, {"first"}},
        {"re-armed", [](probe *s) { mod_timer(&s->timer, 5); }, {"first", "second"}},
        {"re-initialised", [](probe *s) { init_timer(nuv_init(), &s->timer, probe::fire, s); }, {"first"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> log;
        probe first("first", &log), second("second", &log);
        first.then = [&](probe *) { c.act(&second); };
        run_in_loop([&] {
            first.arm(0);
            second.arm(0);
            // Block the loop thread past the expiry so both are due at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_TRUE(await([&] { return log.size() == c.want.size(); })) << c.name;
            // Nothing is left to fire later: a deleted or re-initialised one stays unarmed.
            EXPECT_EQ(nuv_rt::timers_armed(), 0u) << c.name;
        });
        EXPECT_EQ(log, c.want) << c.name;
        EXPECT_EQ(second.fired, c.want.size() == 2 ? 1 : 0) << c.name;
    }
}

TEST_F(LoopTest, TimerArmedBeforeTheMainLoopRunsFiresInIt)
{
    std::vector<std::string> log;
    probe early("early", &log);
    early.arm(0);
    run_in_loop([&] { EXPECT_TRUE(await([&] { return early.fired == 1; })); });
    EXPECT_EQ(log, (std::vector<std::string>{"early"}));
}

TEST_F(LoopTest, TimerCallbackMayStartCoroutines)
{
    std::vector<std::string> log;
    probe starter("starter", &log);
    bool child_ran = false;
    starter.then = [&](probe *) { spawn([&] { child_ran = true; }); };
    run_in_loop([&] {
        starter.arm(1);
        EXPECT_TRUE(await([&] { return child_ran; }));
    });
    EXPECT_TRUE(child_ran);
}

TEST_F(LoopTest, DelTimerSyncFromAnotherThreadWaitsForTheRunningCallback)
{
    std::vector<std::string> log;
    probe slow("slow", &log);
    std::atomic<bool> entered{false}, left{false}, left_seen_by_del{false};
    slow.then = [&](probe *) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = true;
    };
    std::thread other([&] {
        while (!entered)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        del_timer_sync(&slow.timer);
        left_seen_by_del = left.load();
    });
    run_in_loop([&] {
        slow.arm(0);
        EXPECT_TRUE(await([&] { return left.load(); }));
    });
    other.join();
    EXPECT_TRUE(left_seen_by_del) << "del_timer_sync returned while the callback ran";
}

// ---------------------------------------------------------------------------
// Jobs.

struct counted_job {
    nuv_job job{};
    int runs = 0;
    std::string last;
    std::thread::id ran_on;
    static void a(void *arg) { hit(arg, "a"); }
    static void b(void *arg) { hit(arg, "b"); }
    static void hit(void *arg, const char *which)
    {
        auto *j = static_cast<counted_job *>(arg);
        j->runs++;
        j->last = which;
        j->ran_on = std::this_thread::get_id();
        EXPECT_EQ(nuv_co_current(), nullptr) << "jobs run outside coroutines";
    }
};

TEST_F(LoopTest, AJobWokenTwiceRunsOnce)
{
    counted_job j;
    nuv_job_init(process_, &j.job, counted_job::a, &j);
    run_in_loop([&] {
        nuv_job_wakeup(&j.job);
        nuv_job_wakeup(&j.job);
        EXPECT_TRUE(await([&] { return j.runs > 0; }));
        int64_t ms = 10;
        nuv_co_io_wait_cancelable(&ms);
        EXPECT_EQ(j.runs, 1);
        nuv_job_wakeup(&j.job); // once it ran, a wakeup queues it again
        EXPECT_TRUE(await([&] { return j.runs == 2; }));
    });
    EXPECT_EQ(j.runs, 2);
    EXPECT_EQ(j.job.queued, 0u);
}

TEST_F(LoopTest, AJobReinitialisedWhileQueuedRunsOnceWithTheNewFunction)
{
    counted_job j, other;
    nuv_job_init(process_, &j.job, counted_job::a, &other);
    nuv_job_wakeup(&j.job); // queued before any loop runs
    EXPECT_EQ(j.job.queued, 1u);
    nuv_job_init(process_, &j.job, counted_job::b, &j);
    nuv_job_wakeup(&j.job);
    run_in_loop([&] {
        EXPECT_TRUE(await([&] { return j.runs > 0; }));
        int64_t ms = 10;
        nuv_co_io_wait_cancelable(&ms);
    });
    EXPECT_EQ(j.runs, 1);
    EXPECT_EQ(j.last, "b");
    EXPECT_EQ(other.runs, 0);
}

// A job record that was never queued may hold any bytes before its first
// init (a C host's stack or heap); one woken while its batch runs, and
// re-initialised by an earlier job of that batch, still runs once.
TEST_F(LoopTest, JobInitIgnoresLeftoverBytesAndKeepsTheRunningBatch)
{
    counted_job garbage, first, second;
    memset(&garbage.job, 0xa5, sizeof garbage.job);
    nuv_job_init(process_, &garbage.job, counted_job::a, &garbage);
    nuv_job_init(process_, &second.job, counted_job::a, &second);
    static counted_job *second_ptr;
    second_ptr = &second;
    nuv_job_init(process_, &first.job, [](void *arg) {
        counted_job::a(arg);
        nuv_job_init(second_ptr->job.process, &second_ptr->job, counted_job::b, second_ptr);
    }, &first);
    nuv_job_wakeup(&first.job);
    nuv_job_wakeup(&second.job); // the same batch as first
    nuv_job_wakeup(&garbage.job);
    run_in_loop([&] {
        EXPECT_TRUE(await([&] { return garbage.runs > 0 && second.runs > 0; }));
        int64_t ms = 10;
        nuv_co_io_wait_cancelable(&ms);
    });
    EXPECT_EQ(garbage.runs, 1);
    EXPECT_EQ(first.runs, 1);
    EXPECT_EQ(second.runs, 1);
    EXPECT_EQ(second.last, "b");
}

TEST_F(LoopTest, AJobWokenFromAnotherThreadRunsOnTheMainLoop)
{
    static counted_job j;
    static nuv_co_waitgroup *relay;
    j = counted_job{};
    nuv_job_init(process_, &j.job, [](void *) {
        counted_job::a(&j);
        nuv_co_waitgroup_add(relay, -1);
    }, nullptr);
    run_in_loop([&] {
        nuv_co_waitgroup wg{};
        nuv_co_waitgroup_add(&wg, 1);
        relay = &wg;
        std::thread waker([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // most likely while the loop sleeps
            nuv_job_wakeup(&j.job);
        });
        // The coroutine parks with nothing else to wake the loop but the job.
        EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg, 5000), 0);
        waker.join();
    });
    EXPECT_EQ(j.runs, 1);
    EXPECT_EQ(j.ran_on, std::this_thread::get_id());
}

TEST_F(LoopTest, AJobMayWakeItselfAndRunsAgainInTheNextRound)
{
    static counted_job j;
    j = counted_job{};
    nuv_job_init(process_, &j.job, [](void *) {
        counted_job::a(&j);
        if (j.runs < 5)
            nuv_job_wakeup(&j.job);
    }, nullptr);
    run_in_loop([&] {
        nuv_job_wakeup(&j.job);
        EXPECT_TRUE(await([&] { return j.runs == 5; }));
    });
    EXPECT_EQ(j.runs, 5);
}

// ---------------------------------------------------------------------------
// The main loop is the earliest started loop that still runs.

TEST_F(LoopTest, JobsMoveToTheNextLoopWhenTheMainLoopEnds)
{
    counted_job j;
    nuv_job_init(process_, &j.job, counted_job::a, &j);
    std::atomic<bool> second_started{false}, first_ended{false};
    std::atomic<int> second_saw_runs{0};
    std::thread::id second_id;
    std::thread second;
    run_in_loop([&] {
        second = std::thread([&] {
            second_id = std::this_thread::get_id();
            run_in_loop([&] {
                second_started = true;
                EXPECT_TRUE(await([&] { return first_ended.load(); }));
                nuv_job_wakeup(&j.job);
                EXPECT_TRUE(await([&] { return j.runs == 2; }));
                second_saw_runs = j.runs;
            });
        });
        EXPECT_TRUE(await([&] { return second_started.load(); }));
        nuv_job_wakeup(&j.job);
        EXPECT_TRUE(await([&] { return j.runs == 1; }));
        EXPECT_EQ(j.ran_on, std::this_thread::get_id()) << "the first loop is the main loop";
    });
    first_ended = true;
    second.join();
    EXPECT_EQ(second_saw_runs, 2);
    EXPECT_EQ(j.ran_on, second_id) << "the second loop took over";
}

// ---------------------------------------------------------------------------
// Termination runs once per process, so each case runs in a child process
// that reports what it saw on stderr.

std::string term_order;

void term_a(void *) { term_order += 'a'; }
void term_b(void *) { term_order += 'b'; }
nuv_job term_late;
void term_d(void *) { term_order += 'd'; }
void term_c(void *)
{
    term_order += 'c';
    nuv_job_init(nuv_init(), &term_late, term_d, nullptr);
    nuv_add_termination_job(&term_late); // registered during termination: runs too
}

void terminate_and_report(bool inside_coroutine)
{
    nuv_process *p = nuv_init();
    static nuv_job ta, tb, tc, queued_before, woken_after;
    static nuv_timer armed_before, armed_after;
    static int job_runs, timer_runs;
    auto count_job = [](void *) { job_runs++; };
    auto count_timer = [](void *) { timer_runs++; };
    for (auto [job, fn] : {std::pair{&ta, &term_a}, {&tb, &term_b}, {&tc, &term_c}}) {
        nuv_job_init(p, job, fn, nullptr);
        EXPECT_EQ(nuv_add_termination_job(job), 0);
    }
    nuv_job_init(p, &queued_before, count_job, nullptr);
    nuv_job_init(p, &woken_after, count_job, nullptr);
    init_timer(p, &armed_before, count_timer, nullptr);
    init_timer(p, &armed_after, count_timer, nullptr);

    std::string order_after_second;
    auto terminate = [&] {
        // Queued and due, but no loop iteration comes before the termination.
        nuv_job_wakeup(&queued_before);
        mod_timer(&armed_before, 0);
        nuv_terminate();
        nuv_terminate();
        order_after_second = term_order;
    };
    if (inside_coroutine)
        run_in_loop(terminate);
    else
        terminate();

    run_in_loop([&] {
        nuv_job_wakeup(&woken_after);
        mod_timer(&armed_after, 0);
        int64_t ms = 30;
        nuv_co_io_wait_cancelable(&ms);
        // The pools are stopped: the work is done on the calling thread.
        static std::thread::id ran_on;
        EXPECT_EQ(nuv_co_thrpool_run(p->io, [](void *) { ran_on = std::this_thread::get_id(); }, nullptr, nullptr),
                  0);
        if (ran_on != std::this_thread::get_id())
            order_after_second += "!pool";
    });
    std::fprintf(stderr, "order=%s jobs=%d timers=%d\n", order_after_second.c_str(), job_runs, timer_runs);
    std::fflush(stderr);
    _exit(0);
}

TEST_F(LoopTest, TerminationJobsRunOnceInOrderAndThenNothingRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(terminate_and_report(false), ::testing::ExitedWithCode(0), "^order=abcd jobs=0 timers=0\n$");
}

TEST_F(LoopTest, TerminateInsideACoroutine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(terminate_and_report(true), ::testing::ExitedWithCode(0), "^order=abcd jobs=0 timers=0\n$");
}

// ---------------------------------------------------------------------------
// Misuse.

TEST_F(LoopTest, ALoopInsideALoopIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_in_loop([] { run_in_loop([] {}); }), "nuv_run");
}

TEST_F(LoopTest, RegisteringAnFdWithoutALoopIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nuv__fdwatch w{};
    EXPECT_DEATH(nuv__fd_register(&w, 0), "nuv__fd_register");
}

TEST_F(LoopTest, WakingAJobWithoutAFunctionIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nuv_job j{};
    EXPECT_DEATH(nuv_job_wakeup(&j), "nuv_job_wakeup");
}

} // namespace
