// The built-in process metrics and the per-site allocator metrics.
//
// Both sets are static and may be enabled once per process: every test runs
// in a process of its own (ctest runs each discovered test separately), and
// enables at most once. The fixture terminates the process at the end so the
// termination jobs give back everything the sets allocated.
#include "builtin/builtin.h"
#include "model/model.h"
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class BuiltinTest : public NuvTest {
protected:
    void SetUp() override
    {
        nuv_init();
        NuvTest::SetUp();
        nuv_stats_registry_init(&reg);
    }

    void TearDown() override
    {
        // The termination jobs free both sets whole; NuvTest checks that
        // nothing is left.
        nuv_terminate();
        // The registry must outlive nuv_terminate, since the termination jobs take their families
        // and collectors out of it. It must be gone before the base class checks for leftovers.
        // Tests that call nuv_terminate themselves make it run a second time here.
        nuv_stats_registry_fini(&reg);
        NuvTest::TearDown();
    }

    nuv_stats_registry reg;
};

using BuiltinDeathTest = BuiltinTest;

std::string serialize(nuv_stats_registry *r)
{
    bufqueue q;
    bufqueue_init(&q);
    // This runs the registered collectors before the text is written, so it also refreshes the
    // stored figures and sweeps children that are old enough. Tests therefore call it just to
    // trigger a collection and drop the result.
    nuv_stats_serialize_all(r, &q);
    std::string s = bufqueue_string(&q);
    bufqueue_clear(&q);
    return s;
}

nuv_metric *find_metric(nuv_stats_registry *r, const char *name)
{
    // The list is circular with its head inside the registry, so reaching the head again is the
    // end. An unknown name gives nullptr.
    for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next)
        if (std::strcmp(metric_name(link_owner<nuv_metric>(l)), name) == 0)
            return link_owner<nuv_metric>(l);
    return nullptr;
}

std::vector<std::string> metric_names(nuv_stats_registry *r)
{
    std::vector<std::string> v;
    for (dlist_link *l = r->metrics.next; l != &r->metrics; l = l->next)
        v.emplace_back(metric_name(link_owner<nuv_metric>(l)));
    return v;
}

double child_value(nuv_metric *family, const char *value)
{
    // The label values end with a null entry. One value is enough because the families read
    // through this helper have a single label.
    const char *lvs[] = {value, nullptr};
    return nuv_stats_getv(family, lvs);
}

std::string u64(uint64_t v) { return std::to_string(v); }

// What the set publishes, given the figures of the collection.
struct figures {
    uint64_t bytes = 0, chunks = 0;
    // These three split up the process's coroutines: the tests check that their sum equals
    // co_total.
    uint64_t running = 0, waiting = 0, pool = 0;
    uint64_t ssl = 0, cpu = 0, io = 0;
};

// The bounds in seconds, spelled as the output writes them. They double from 1 to 512
// microseconds, start again at 1 millisecond and double to 512, then end with 1.0. That makes 10 +
// 10 + 1 = 21 entries.
const char *const latency_le[] = {"1e-06",    "2e-06",    "4e-06",    "8e-06", "1.6e-05", "3.2e-05", "6.4e-05",
                                  "0.000128", "0.000256", "0.000512", "0.001", "0.002",   "0.004",   "0.008",
                                  "0.016",    "0.032",    "0.064",    "0.128", "0.256",   "0.512",   "1.0"};

std::string build_info_text(const std::string &app_version)
{
    std::string s = "# HELP nuv_process_build_info A metric with a constant '1' value labeled by NUV version.\n"
                    "# TYPE nuv_process_build_info gauge\n"
                    "nuv_process_build_info{version=\"" +
                    std::string(nuv_stats_version()) + "\"} 1\n";
    // Without registered versions the application family is missing altogether, including its HELP
    // and TYPE lines.
    if (!app_version.empty())
        s += "# HELP application_build_info A metric with a constant '1' value labeled by application version.\n"
             "# TYPE application_build_info gauge\n"
             "application_build_info{version=\"" +
             app_version + "\"} 1\n";
    return s;
}

// Everything after the build information, with an untouched histogram.
std::string process_text(const figures &f)
{
    // The order of the pieces is the creation order of the metrics, and the comparison is on the
    // whole text, so a reordered family fails. The counter's sample line carries the suffix _total
    // while its HELP and TYPE lines do not. The zero buckets hold only while no latency has been
    // recorded.
    std::string s = "# HELP nuv_process_malloc_bytes Total mallocated bytes.\n"
                    "# TYPE nuv_process_malloc_bytes gauge\n"
                    "nuv_process_malloc_bytes " +
                    u64(f.bytes) +
                    "\n"
                    "# HELP nuv_process_malloc_chunks Total mallocated chunks.\n"
                    "# TYPE nuv_process_malloc_chunks gauge\n"
                    "nuv_process_malloc_chunks " +
                    u64(f.chunks) +
                    "\n"
                    "# HELP nuv_process_coroutines Amount of coroutines.\n"
                    "# TYPE nuv_process_coroutines gauge\n"
                    "nuv_process_coroutines{state=\"running\"} " +
                    u64(f.running) + "\nnuv_process_coroutines{state=\"waiting\"} " + u64(f.waiting) +
                    "\nnuv_process_coroutines{state=\"pool\"} " + u64(f.pool) +
                    "\n"
                    "# HELP nuv_process_thrpool_tasks Amount of tasks in task pool.\n"
                    "# TYPE nuv_process_thrpool_tasks gauge\n"
                    "nuv_process_thrpool_tasks{pool=\"co_ssl\"} " +
                    u64(f.ssl) + "\nnuv_process_thrpool_tasks{pool=\"co_cpu\"} " + u64(f.cpu) +
                    "\nnuv_process_thrpool_tasks{pool=\"co_io\"} " + u64(f.io) +
                    "\n"
                    "# HELP nuv_process_inactive_seconds Total amount of time NUV process has been inactive.\n"
                    "# TYPE nuv_process_inactive_seconds counter\n"
                    "nuv_process_inactive_seconds_total 0\n"
                    "# HELP nuv_process_job_latency_seconds Historgram of nuv_job queueing latency.\n"
                    "# TYPE nuv_process_job_latency_seconds histogram\n";
    for (const char *le : latency_le)
        s += "nuv_process_job_latency_seconds_bucket{le=\"" + std::string(le) + "\"} 0\n";
    s += "nuv_process_job_latency_seconds_bucket{le=\"+Inf\"} 0\n"
         "nuv_process_job_latency_seconds_sum 0\n"
         "nuv_process_job_latency_seconds_count 0\n";
    return s;
}

// The figures the last collection stored, read back from the metrics.
figures published(nuv_stats_registry *r)
{
    // Reading does not collect, so these are the values the preceding serialize stored. Expected
    // texts are built from them because live figures such as allocated bytes cannot be known in
    // advance. A comparison against them checks layout; the tests of real activity check the
    // numbers.
    figures f;
    f.bytes = uint64_t(nuv_stats_getv(find_metric(r, "nuv_process_malloc_bytes"), nullptr));
    f.chunks = uint64_t(nuv_stats_getv(find_metric(r, "nuv_process_malloc_chunks"), nullptr));
    nuv_metric *co = find_metric(r, "nuv_process_coroutines");
    f.running = uint64_t(child_value(co, "running"));
    f.waiting = uint64_t(child_value(co, "waiting"));
    f.pool = uint64_t(child_value(co, "pool"));
    nuv_metric *tp = find_metric(r, "nuv_process_thrpool_tasks");
    f.ssl = uint64_t(child_value(tp, "co_ssl"));
    f.cpu = uint64_t(child_value(tp, "co_cpu"));
    f.io = uint64_t(child_value(tp, "co_io"));
    return f;
}

// The walk takes a plain function with no context argument, so the running total has to be a
// global.
uint64_t alloc_total;
void add_allocs(nuv_malloc_item *it) { alloc_total += __atomic_load_n(&it->allocs, __ATOMIC_RELAXED); }

// Allocations made so far by the whole process, over every site.
uint64_t allocations_so_far()
{
    // The reset makes each call independent. The sum counts allocations ever made, not live
    // blocks, so an allocation that is freed again at once still shows up as a difference between
    // two calls.
    alloc_total = 0;
    nuv_malloc_for_each_item(add_allocs);
    return alloc_total;
}

std::vector<uint64_t> latency_counts(nuv_metric *h, double *sum = nullptr)
{
    // One counter for each bound plus one for +Inf, 22 in all. The counts are per bucket and not
    // cumulative as in the text output, so one observation raises exactly one entry.
    std::vector<uint64_t> c(BUILTIN_JOB_LATENCY_BOUNDS + 1);
    double s = nuv_stats_hist_getv(h, c.data(), int32_t(c.size()), nullptr);
    if (sum)
        *sum = s;
    return c;
}

uint64_t total(const std::vector<uint64_t> &c)
{
    uint64_t t = 0;
    for (uint64_t v : c)
        t += v;
    return t;
}

} // namespace

// ---------------------------------------------------------------------------
// Names, help texts, order and children.

TEST_F(BuiltinTest, WritesTheEightMetricsInCreationOrderWithoutApplicationVersions)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        // No version was registered, so application_build_info is absent and seven families
        // remain. Comparing the whole list fixes their order too.
        EXPECT_EQ(metric_names(&reg),
                  (std::vector<std::string>{"nuv_process_build_info", "nuv_process_malloc_bytes",
                                            "nuv_process_malloc_chunks", "nuv_process_coroutines",
                                            "nuv_process_thrpool_tasks", "nuv_process_inactive_seconds",
                                            "nuv_process_job_latency_seconds"}));
        std::string text = serialize(&reg);
        EXPECT_EQ(text, build_info_text("") + process_text(published(&reg)) + "# EOF\n");
    });
}

TEST_F(BuiltinTest, ApplicationVersionsAreJoinedIntoOneChild)
{
    // Versions have to be registered before the set is enabled, as the enable call builds the
    // joined label. The two are joined with a slash.
    nuv_log_register_version("app-2.1.0");
    nuv_log_register_version("git-4f2c9e1");
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        // The application family is created right after the NUV one, so it is second in the list.
        EXPECT_EQ(metric_names(&reg)[1], "application_build_info");
        std::string text = serialize(&reg);
        EXPECT_EQ(text, build_info_text("app-2.1.0/git-4f2c9e1") + process_text(published(&reg)) + "# EOF\n");
    });
}

TEST_F(BuiltinTest, VersionIsTheBuildsProjectVersion)
{
    const char *v = nuv_stats_version();
    ASSERT_NE(v, nullptr);
    // regex_match has to match the whole string, so a suffix after the third number fails. The
    // number itself is not fixed here.
    EXPECT_TRUE(std::regex_match(v, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << v;
}

TEST_F(BuiltinTest, VersionJoinCutsAfterTheTwoHundredFiftyFourthCharacter)
{
    std::string a100(100, 'a'), b100(100, 'b'), c100(100, 'c');
    std::string x253(253, 'x'), x254(254, 'x'), x255(255, 'x');
    struct join_case {
        std::vector<std::string> versions;
        std::string want;
    };
    // At most 254 characters are kept, plus the terminator at index 254. With 253 x's and "yz"
    // only the slash still fits. Three runs of 100 become 100 + 1 + 100 + 1 + 52. An empty version
    // keeps its separators, so "A", "", "C" gives "A//C".
    const join_case cases[] = {
        {{}, ""},
        {{"1.4.2"}, "1.4.2"},
        {{"A", "B"}, "A/B"},
        {{"A", "", "C"}, "A//C"},
        {{x254}, x254},
        {{x255}, x254},
        {{x253, "yz"}, x253 + "/"},
        {{a100, b100, c100}, (a100 + "/" + b100 + "/" + c100).substr(0, 254)},
    };
    for (const auto &c : cases) {
        std::vector<const char *> v;
        for (const auto &s : c.versions)
            v.push_back(s.c_str());
        char buf[BUILTIN_VERSION_BUF];
        // The fill makes an untouched byte recognisable, which the check of the last byte depends
        // on.
        std::memset(buf, '#', sizeof(buf));
        int n = builtin_join_versions(buf, v.data(), int(v.size()));
        EXPECT_EQ(std::string(buf), c.want);
        EXPECT_EQ(n, int(c.want.size()));
        EXPECT_EQ(buf[255], '#') << "the last byte of the buffer is never written";
    }
}

TEST_F(BuiltinTest, OverLongApplicationVersionsAreCut)
{
    std::string a(200, 'a'), b(200, 'b');
    nuv_log_register_version(a.c_str());
    nuv_log_register_version(b.c_str());
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        // The full join would be 401 characters. The cut at 254 keeps the 200 a's, the slash and
        // 53 b's.
        std::string joined = (a + "/" + b).substr(0, 254);
        std::string text = serialize(&reg);
        EXPECT_EQ(text, build_info_text(joined) + process_text(published(&reg)) + "# EOF\n");
    });
}

TEST_F(BuiltinTest, CoroutineAndPoolChildrenAreHeld)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        for (const char *name : {"nuv_process_coroutines", "nuv_process_thrpool_tasks"}) {
            auto *f = as_family(find_metric(&reg, name));
            EXPECT_EQ(f->child_count, 3) << name;
            // The children hang in hash chains, so all the chains are walked. The flags are
            // compared as a whole, which means one extra flag on a child fails the test.
            for (auto *head : f->children)
                for (hchain_link *l = head; l; l = l->next)
                    EXPECT_EQ(link_owner<nuv_metric_l>(l)->flags, NUV_METRIC_GAUGE | NUV_METRIC_CHILD) << name;
        }
        // The build-information child was set through its family: released.
        auto *bi = as_family(find_metric(&reg, "nuv_process_build_info"));
        // Being held or released decides what the sweep does: the coroutine and pool children
        // outlive the collection age, while the build-information child is freed once it is old
        // enough.
        ASSERT_EQ(bi->child_count, 1);
        EXPECT_EQ(bi->m.flags, NUV_METRIC_GAUGE | NUV_METRIC_LABELED | NUV_METRIC_DESC_PENDING);
    });
}

// ---------------------------------------------------------------------------
// Figures that follow real activity.

TEST_F(BuiltinTest, MallocGaugesFollowAllocations)
{
    static const char site[] = "tests/builtin_test.cpp:malloc-gauges";
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        uint64_t bytes0, chunks0;
        // Taken just before serialize. The equality below holds only if the collector reads the
        // allocator before the output text allocates its buffers.
        nuv_malloc_stats(&bytes0, &chunks0);
        serialize(&reg);
        figures f0 = published(&reg);
        EXPECT_EQ(f0.bytes, bytes0);
        EXPECT_EQ(f0.chunks, chunks0);

        void *a = __nuv_zmalloc(0, site, 1, 1000);
        void *b = __nuv_zmalloc(0, site, 1, 24);
        serialize(&reg);
        figures f1 = published(&reg);
        // Blocks are counted at their requested size: 1000 + 24 = 1024 bytes in two chunks.
        EXPECT_EQ(f1.bytes, f0.bytes + 1024);
        EXPECT_EQ(f1.chunks, f0.chunks + 2);

        __nuv_free(a);
        __nuv_free(b);
        std::string text = serialize(&reg);
        figures f2 = published(&reg);
        EXPECT_EQ(f2.bytes, f0.bytes);
        EXPECT_EQ(f2.chunks, f0.chunks);
        EXPECT_EQ(text, build_info_text("") + process_text(f2) + "# EOF\n");
    });
}

namespace {
struct parked {
    nuv_co_waitgroup gate; // held at 1 until the parked coroutines may go
    // Counts the parked coroutines that have not finished yet. The struct lives on the stack of
    // the coroutine that parks them, so that one must wait for zero here before it returns.
    nuv_co_waitgroup done;
};

int park(nuv_co *, void *arg)
{
    auto *p = static_cast<parked *>(arg);
    // The coroutine blocks here until the gate drops to zero, and counts as waiting meanwhile.
    nuv_co_waitgroup_wait_timeout(&p->gate, 0);
    // The last use of p: once done reaches zero the waiting test may go on and leave the scope
    // that owns it.
    nuv_co_waitgroup_add(&p->done, -1);
    return 0;
}
} // namespace

TEST_F(BuiltinTest, CoroutineGaugesFollowRunningCoroutines)
{
    constexpr int N = 3;
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        serialize(&reg);
        figures before = published(&reg);
        EXPECT_EQ(before.running, 1u) << "the serializing coroutine";

        parked p{};
        nuv_co_waitgroup_init(&p.gate);
        nuv_co_waitgroup_init(&p.done);
        nuv_co_waitgroup_add(&p.gate, 1);
        for (int i = 0; i < N; i++) {
            // Raised before the coroutine is created, so done cannot reach zero while some are
            // still to come.
            nuv_co_waitgroup_add(&p.done, 1);
            nuv_co_create(nullptr, park, &p);
        }
        nuv_co_schedule(); // they run until they block on the gate

        std::string text = serialize(&reg);
        figures during = published(&reg);
        EXPECT_EQ(during.running, 1u);
        EXPECT_EQ(during.waiting, before.waiting + N);
        nuv_thread *t = nuv_thread_tls();
        // Idle stacks are kept in two places, with the loop and with the process, and the gauge is
        // their sum.
        EXPECT_EQ(during.pool, uint64_t(t->loop->co_pooled) + t->process->co_pooled);
        EXPECT_EQ(during.running + during.waiting + during.pool, uint64_t(t->process->co_total));
        EXPECT_EQ(text, build_info_text("") + process_text(during) + "# EOF\n");

        nuv_co_waitgroup_add(&p.gate, -1);
        nuv_co_waitgroup_wait_timeout(&p.done, 0);
        // A coroutine signals done shortly before it returns, so the wait can end while the last
        // ones are still unwinding. Without this extra turn they could still be counted as
        // waiting.
        nuv_co_schedule(); // let the finished coroutines return their stacks
        serialize(&reg);
        figures after = published(&reg);
        EXPECT_EQ(after.running, 1u);
        EXPECT_EQ(after.waiting, before.waiting);
        EXPECT_EQ(after.running + after.waiting + after.pool, uint64_t(nuv_thread_tls()->process->co_total));
    });
}

namespace {
// Another loop's thread: rounds of more coroutines at once than a loop pools,
// so stacks are mapped and unmapped, and each round's loop hands its pooled
// stacks to the process when it ends.
int churn_round(nuv_co *, void *)
{
    nuv_co_waitgroup wg{};
    for (int i = 0; i < 100; i++) {
        nuv_co_waitgroup_add(&wg, 1);
        nuv_co_create(
            nullptr,
            [](nuv_co *, void *arg) {
                // Giving up the turn once keeps the coroutines alive side by side, so that many
                // stacks are in use at the same time. If each ended at once, a single stack could
                // serve them all.
                nuv_co_schedule();
                nuv_co_waitgroup_add(static_cast<nuv_co_waitgroup *>(arg), -1);
                return 0;
            },
            &wg);
    }
    // wg lives on this stack and the coroutines hold its address, so the round must not return
    // before the last one is done.
    nuv_co_waitgroup_wait_timeout(&wg, 0);
    return 0;
}
} // namespace

// The process figures are shared by every loop: a collection on one loop
// reads them while another loop's thread changes them.
TEST_F(BuiltinTest, CoroutineGaugesAreReadWhileAnotherLoopChurnsCoroutines)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        std::atomic<int> rounds{0};
        std::thread other([&] {
            for (int i = 0; i < 20; i++) {
                nuv_run(churn_round, nullptr);
                rounds++;
            }
        });
        // At least one collection between the thread's start and its join,
        // which is all the thread sanitizer needs to see unordered accesses.
        int i = 0;
        do {
            serialize(&reg);
            // Set anew for each wait, so every pause starts from one millisecond. The pause gives
            // this loop a turn between collections. The bound of 5000 passes only stops the test
            // from hanging.
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        } while (++i < 5000 && rounds.load() < 20);
        // The join blocks this whole thread. After it no other loop changes the process figures,
        // so the exact comparisons below are stable.
        other.join();
        EXPECT_EQ(rounds.load(), 20);
        serialize(&reg);
        figures f = published(&reg);
        nuv_thread *t = nuv_thread_tls();
        EXPECT_EQ(f.running, 1u);
        EXPECT_EQ(f.pool, uint64_t(t->loop->co_pooled) + t->process->co_pooled);
        EXPECT_EQ(f.running + f.waiting + f.pool, uint64_t(t->process->co_total));
    });
}

namespace {
std::atomic<int> task_state; // 0 idle, 1 running, 2 may finish

void blocking_task(void *)
{
    // Tells the test that the task has left the queue and is running on a pool thread. The loop
    // below then waits for 2, for at most 5000 sleeps of one millisecond.
    task_state = 1;
    // Bounded: the test releases it at once, the limit only guards a hang.
    for (int i = 0; i < 5000 && task_state.load() != 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int submit_task(nuv_co *, void *arg)
{
    auto *done = static_cast<nuv_co_waitgroup *>(arg);
    // This returns only when the task has finished. That is why it has a coroutine of its own: the
    // test's coroutine has to go on and collect while the task runs.
    nuv_co_thrpool_run(nuv_thread_tls()->process->io, blocking_task, nullptr, nullptr);
    nuv_co_waitgroup_add(done, -1);
    return 0;
}
} // namespace

TEST_F(BuiltinTest, PoolGaugesCountQueuedTasks)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        serialize(&reg);
        figures idle = published(&reg);
        EXPECT_EQ(idle.io, 0u);

        nuv_co_waitgroup done;
        nuv_co_waitgroup_init(&done);
        nuv_co_waitgroup_add(&done, 1);
        nuv_co_create(nullptr, submit_task, &done);
        nuv_co_schedule();
        // This sleeps the loop's thread, not just the coroutine. That works because the task is
        // already submitted and runs on a thread of the pool, so it needs no turn from this loop.
        for (int i = 0; i < 5000 && task_state.load() != 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(task_state.load(), 1);

        serialize(&reg);
        figures busy = published(&reg);
        // The task is already running at this point, so the gauge counts a task until it finishes
        // and not only while it waits for a thread.
        EXPECT_EQ(busy.io, 1u);
        EXPECT_EQ(busy.ssl, 0u);
        EXPECT_EQ(busy.cpu, 0u);

        task_state = 2;
        nuv_co_waitgroup_wait_timeout(&done, 0);
        serialize(&reg);
        EXPECT_EQ(published(&reg).io, 0u);
    });
}

TEST_F(BuiltinTest, PoolTaskCountSumsThreadsAndNeverGoesNegative)
{
    struct pool_case {
        std::vector<int32_t> tasks;
        int32_t nthreads;
        int32_t want;
    };
    // The floor at zero applies to the total and not to single entries: 5 - 7 = -2 reads 0, but -1
    // + 4 keeps 3. INT32_MAX + 1 wraps to INT32_MIN, and one more still leaves the sum negative.
    const pool_case cases[] = {
        {{}, 0, 0},
        {{4}, 1, 4},
        {{1, 2, 3}, 3, 6},
        {{1, 2, 3}, 2, 3},          // only nthreads entries count
        {{5, -7}, 2, 0},            // a negative sum reads 0
        {{-1, 4}, 2, 3},            // a negative entry still adds
        {{9, 9}, -1, 0},            // no threads
        {{INT32_MAX, 1}, 2, 0},     // wraps negative like a 32-bit sum
        {{INT32_MAX, 1, 1}, 3, 0},  // still negative
    };
    for (const auto &c : cases) {
        std::vector<nuv_thrpool_thread> threads;
        for (int32_t t : c.tasks)
            threads.push_back({t});
        nuv_thrpool pool{c.nthreads, threads.data(), nullptr};
        EXPECT_EQ(thrpool_count_tasks(&pool), c.want) << "nthreads " << c.nthreads;
    }
}

TEST_F(BuiltinTest, InactiveSecondsIsAZeroCounter)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        nuv_metric *m = find_metric(&reg, "nuv_process_inactive_seconds");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->flags, NUV_METRIC_COUNTER | NUV_METRIC_DESC_PENDING);
        serialize(&reg);
        EXPECT_EQ(nuv_stats_getv(m, nullptr), 0.0);
        process_stats st;
        // With all bits set the double field is a NaN, so reading 0.0 afterwards proves that
        // get_process_stats wrote it.
        std::memset(&st, 0xff, sizeof(st));
        EXPECT_EQ(get_process_stats(&st), 0);
        EXPECT_EQ(st.inactive_seconds, 0.0);
    });
}

// ---------------------------------------------------------------------------
// Job latency.

TEST_F(BuiltinTest, LatencyHistogramHasTheTwentyOneBounds)
{
    nuv_stats_enable_builtin(&reg);
    nuv_metric *m = find_metric(&reg, "nuv_process_job_latency_seconds");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags, NUV_METRIC_HISTOGRAM | NUV_METRIC_SCAN | NUV_METRIC_DESC_PENDING);
    const nuv_hist_buckets b = hist_layout(as_hist(m));
    // The doubles are compared for exact equality, so the bounds have to be these decimal values.
    // Plain doubling would give 0.001024 after 0.000512, not 0.001.
    const double want[] = {1e-06, 2e-06, 4e-06, 8e-06, 1.6e-05, 3.2e-05, 6.4e-05, 0.000128, 0.000256, 0.000512, 0.001,
                           0.002, 0.004, 0.008, 0.016, 0.032,   0.064,   0.128,   0.256,    0.512,    1.0};
    // An assertion rather than an expectation, because the loop below indexes b.bounds up to 20.
    ASSERT_EQ(b.count, 21);
    for (int i = 0; i < 21; i++)
        EXPECT_EQ(b.bounds[i], want[i]) << i;
}

TEST_F(BuiltinTest, LatencyBucketsOfQueueingTimes)
{
    nuv_stats_enable_builtin(&reg);
    nuv_metric *h = find_metric(&reg, "nuv_process_job_latency_seconds");
    struct latency_case {
        uint64_t us;
        int bucket; // index into the counters; 21 is +Inf
    };
    // A time lands in the first bucket whose bound is not below it. 250 microseconds is 0.00025,
    // so it falls under 0.000256 at index 8. 513 is just above 0.000512 at index 9 and moves to
    // index 10.
    const latency_case cases[] = {
        {1000, 10},   // exactly 0.001
        {250, 8},     // 0.000256
        {256, 8},     // on the bound
        {513, 10},    // above 0.000512, the next bound is 0.001
        {1000000, 20}, // exactly 1.0
        {1000001, 21}, // only +Inf
        {0, 0},
        {1, 0},
        {2, 1},
        {999, 10},
        {1001, 11},
    };
    for (const auto &c : cases) {
        double sum0;
        std::vector<uint64_t> before = latency_counts(h, &sum0);
        job_latency_record(c.us);
        double sum1;
        std::vector<uint64_t> after = latency_counts(h, &sum1);
        // The whole vector is compared with the earlier one plus a single count, so a value that
        // lands in two buckets or in the wrong one fails. The cases share one histogram, hence the
        // before and after readings.
        std::vector<uint64_t> want = before;
        want[size_t(c.bucket)]++;
        EXPECT_EQ(after, want) << c.us << " us";
        EXPECT_EQ(sum1, sum0 + double(c.us) * 1e-06) << c.us << " us";
    }
}

TEST_F(BuiltinTest, LatencyIsMultipliedByOneMillionth)
{
    // Find a queueing time where multiplying and dividing round apart.
    uint64_t d = 0;
    // 1e-06 has no exact binary form, so multiplying by it rounds twice where dividing by 1e6
    // rounds once. The search stops at the first number for which the two results differ.
    for (uint64_t i = 1; i < 100000 && !d; i++)
        if (double(i) * 1e-06 != double(i) / 1e6)
            d = i;
    ASSERT_NE(d, 0u);
    nuv_stats_enable_builtin(&reg);
    nuv_metric *h = find_metric(&reg, "nuv_process_job_latency_seconds");
    job_latency_record(d);
    double sum;
    latency_counts(h, &sum);
    // The histogram was empty, so the sum is this single observation and can be compared exactly.
    // The next check rules out the division.
    EXPECT_EQ(sum, double(d) * 1e-06);
    EXPECT_NE(sum, double(d) / 1e6);
}

TEST_F(BuiltinTest, ElapsedIsZeroWhenTheClockWentBackwards)
{
    struct elapsed_case {
        uint64_t now, then, want;
    };
    // The difference is taken modulo 2^64 and then judged by its sign. 0 - UINT64_MAX gives 1, so
    // a wrapped counter still works. 3 - 10 is -7 and reads 0, and UINT64_MAX - 0 reads as -1 and
    // gives 0 too. 2^62 is still positive and passes unchanged.
    const elapsed_case cases[] = {
        {10, 3, 7},
        {3, 10, 0},
        {5, 5, 0},
        {0, UINT64_MAX, 1},           // across the wrap: one microsecond later
        {UINT64_MAX, 0, 0},           // as a signed difference, -1
        {uint64_t(1) << 62, 0, uint64_t(1) << 62},
    };
    for (const auto &c : cases)
        EXPECT_EQ(elapsed_us(c.now, c.then), c.want) << c.now << " - " << c.then;
}

TEST_F(BuiltinTest, LatencyJobMeasuresFromTheTickStamp)
{
    nuv_stats_enable_builtin(&reg);
    nuv_metric *h = find_metric(&reg, "nuv_process_job_latency_seconds");
    // A stamp in the future: the clock went backwards, 0 lands in the first bucket.
    job_latency_measure(reinterpret_cast<void *>(uintptr_t(get_abs_time_us() + 3600000000ull)));
    double sum;
    std::vector<uint64_t> c = latency_counts(h, &sum);
    // The expected counts carry over to the second measurement, so entry 0 must still be 1 when
    // entry 21 is raised. The job's argument is the stamp itself in microseconds, stored in the
    // pointer; the first one lies an hour ahead.
    std::vector<uint64_t> want(22);
    want[0] = 1;
    EXPECT_EQ(c, want);
    EXPECT_EQ(sum, 0.0);
    // Two seconds ago: above every bound.
    job_latency_measure(reinterpret_cast<void *>(uintptr_t(get_abs_time_us() - 2000000)));
    c = latency_counts(h, &sum);
    want[21] = 1;
    EXPECT_EQ(c, want);
    // A lower bound only, since some time passes between making the stamp and reading the clock
    // again. The first measurement added 0.
    EXPECT_GE(sum, 2.0);
}

TEST_F(BuiltinTest, TimerTicksAndReArms)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        const nuv_timer *t = builtin_timer_ref();
        // heap_index is the timer's place in the loop's heap. 0 or more means armed; a disarmed
        // timer reads -1, as the termination test checks.
        EXPECT_GE(t->heap_index, 0) << "armed by the enable call";
        nuv_metric *h = find_metric(&reg, "nuv_process_job_latency_seconds");
        // Real time: the period is 100 ms. Two observations prove the re-arm;
        // the bound only guards against a timer that never fires.
        for (int i = 0; i < 100 && total(latency_counts(h)) < 2; i++) {
            // The wait hands control to the loop, without which the timer could not fire. A
            // hundred waits of 50 ms are far more than the two ticks need.
            int64_t ms = 50;
            nuv_co_io_wait_cancelable(&ms);
        }
        EXPECT_GE(total(latency_counts(h)), 2u);
        EXPECT_GE(t->heap_index, 0) << "re-armed by every tick";
    });
}

TEST_F(BuiltinTest, TickAllocatesNothing)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        uint64_t a0 = allocations_so_far();
        // The tick is called directly rather than awaited, so nothing else runs between the two
        // readings of the allocation count.
        job_latency_tick(nullptr);
        EXPECT_EQ(allocations_so_far(), a0);
    });
}

TEST_F(BuiltinTest, CollectionAllocatesNothing)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        // One collection before the baseline keeps anything that only the first call allocates out
        // of the comparison.
        builtin_collect(nullptr);
        uint64_t a0 = allocations_so_far();
        for (int i = 0; i < 10; i++)
            builtin_collect(nullptr);
        EXPECT_EQ(allocations_so_far(), a0);
    });
}

// ---------------------------------------------------------------------------
// Life cycle.

TEST_F(BuiltinTest, BuildInformationIsSweptAfterTheCollectionAge)
{
    nuv_log_register_version("app-7");
    run_in_loop([&] {
        nuv_loop *loop = nuv_thread_tls()->loop;
        // The test moves the loop's cached clock by hand instead of waiting 30 minutes, and puts
        // it back at the end so that the loop goes on with its own time.
        const uint64_t t0 = loop->now_ms;
        nuv_stats_enable_builtin(&reg);
        ASSERT_EQ(reg.gc_ms, 1800000);

        // One millisecond short of the age, the children must survive this pass. At exactly
        // 1800000 ms they go, so the limit is inclusive.
        loop->now_ms = t0 + 1800000 - 1;
        std::string text = serialize(&reg);
        EXPECT_EQ(text, build_info_text("app-7") + process_text(published(&reg)) + "# EOF\n");

        // Old enough: published one last time, then freed.
        loop->now_ms = t0 + 1800000;
        text = serialize(&reg);
        EXPECT_EQ(text, build_info_text("app-7") + process_text(published(&reg)) + "# EOF\n");
        EXPECT_EQ(as_family(find_metric(&reg, "nuv_process_build_info"))->child_count, 0);
        EXPECT_EQ(as_family(find_metric(&reg, "application_build_info"))->child_count, 0);

        // The families still exist but have no children, and such a family writes nothing, not
        // even its HELP and TYPE lines. The held coroutine and pool children are still there, so
        // the rest of the text is unchanged.
        text = serialize(&reg);
        EXPECT_EQ(text, process_text(published(&reg)) + "# EOF\n");
        loop->now_ms = t0;
    });
}

namespace {
// Seen by a termination job registered after the set's own, which runs
// before the runtime drops whatever timers are still armed.
int32_t timer_index_after_fini = 0;
// The variable starts at 0, which is a valid armed position, so the -1 expected later can only
// come from this job having run after the timer was disarmed.
void look_at_timer(void *) { timer_index_after_fini = builtin_timer_ref()->heap_index; }
} // namespace

TEST_F(BuiltinTest, TerminationFreesTheWholeSet)
{
    nuv_log_register_version("app-1");
    // The job object is used by nuv_terminate, which runs after the loop has ended. It therefore
    // lives in the test's own scope and not in the lambda.
    nuv_job look;
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        nuv_job_init(nuv_thread_tls()->process, &look, look_at_timer, nullptr);
        nuv_add_termination_job(&look);
        serialize(&reg);
        ASSERT_GE(builtin_timer_ref()->heap_index, 0);
    });
    // The set outlives the loop in which it was enabled; it is nuv_terminate that takes it down.
    ASSERT_FALSE(dlist_is_empty(&reg.collectors));
    nuv_terminate();
    // The build-information families too: no one else could free them.
    EXPECT_TRUE(metric_names(&reg).empty());
    EXPECT_TRUE(dlist_is_empty(&reg.collectors)) << "the collector no longer runs";
    EXPECT_EQ(timer_index_after_fini, -1) << "the timer was disarmed by the set's termination job";
    EXPECT_EQ(serialize(&reg), "# EOF\n");
}

// ---------------------------------------------------------------------------
// Per-site allocator metrics.

namespace {
// One site text behind two tag addresses: two allocator items, one child.
char equal_site_a[] = "tests/builtin_test.cpp:equal-site";
// Two separate writable arrays, because equal string literals may be merged into one address,
// which would leave a single allocator item.
char equal_site_b[] = "tests/builtin_test.cpp:equal-site";

// The sample lines of the text that carry loc="site".
std::vector<std::string> lines_of_site(const std::string &text, const std::string &site)
{
    std::vector<std::string> out;
    // The closing quote and brace are part of the key, so a longer site text that starts with this
    // one does not match.
    const std::string key = "{loc=\"" + site + "\"}";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Text after the last newline is still taken as a line; moving pos past the end then stops
        // the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.find(key) != std::string::npos)
            out.push_back(line);
        pos = end + 1;
    }
    return out;
}

std::set<std::string> family_sites(nuv_metric *family)
{
    std::set<std::string> s;
    nuv_metric_family *f = as_family(family);
    for (auto *head : f->children)
        for (hchain_link *l = head; l; l = l->next)
            s.insert(link_owner<nuv_metric_l>(l)->label_values[0]);
    return s;
}

std::set<std::string> *walk_sites;
void add_site(nuv_malloc_item *it) { walk_sites->insert(it->site); }

std::set<std::string> allocator_sites()
{
    std::set<std::string> s;
    // The callback has no context argument, so it finds the set through this global. The pointer
    // is valid only during the walk and is reset before s leaves the function.
    walk_sites = &s;
    nuv_malloc_for_each_item(add_site);
    walk_sites = nullptr;
    return s;
}

const char *const site_families[] = {"nuv_malloc_allocated_bytes", "nuv_malloc_alloc_count", "nuv_malloc_free_count"};
} // namespace

TEST_F(BuiltinTest, DetailedMallocFamiliesStartEmpty)
{
    nuv_stats_enable_detailed_malloc(&reg);
    EXPECT_EQ(metric_names(&reg), std::vector<std::string>(std::begin(site_families), std::end(site_families)));
    const uint32_t want_flags[] = {NUV_METRIC_GAUGE, NUV_METRIC_COUNTER, NUV_METRIC_COUNTER};
    for (int i = 0; i < 3; i++) {
        nuv_metric *m = find_metric(&reg, site_families[i]);
        EXPECT_EQ(m->flags, want_flags[i] | NUV_METRIC_LABELED | NUV_METRIC_DESC_PENDING);
        EXPECT_EQ(as_family(m)->label_count, 1);
        EXPECT_STREQ(as_family(m)->label_names[0], "loc");
        // Enabling creates only the families. Children appear with the first collection, one for
        // each site text it meets.
        EXPECT_EQ(as_family(m)->child_count, 0);
    }
    EXPECT_EQ(std::string(find_metric(&reg, site_families[0])->help), "Current amount of allocated memory for the item.");
    EXPECT_EQ(std::string(find_metric(&reg, site_families[1])->help),
              "Total amount of times memory has been allocated for the item.");
    EXPECT_EQ(std::string(find_metric(&reg, site_families[2])->help),
              "Total amount of times memory has been freed for the item.");
}

TEST_F(BuiltinTest, DetailedMallocHasOneChildPerSiteText)
{
    run_in_loop([&] {
        nuv_stats_enable_detailed_malloc(&reg);
        std::string first = serialize(&reg);
        EXPECT_EQ(first.rfind("# HELP nuv_malloc_allocated_bytes Current amount of allocated memory for the item.\n"
                              "# TYPE nuv_malloc_allocated_bytes gauge\n",
                              0),
                  0u);
        // The first pass may allocate at sites the walk had already passed;
        // the second meets every site that exists when it starts.
        std::set<std::string> sites = allocator_sites();
        // Run only for its effect. The set of sites was read before this pass, so every one of
        // them must have a child in all three families afterwards, and no others may exist.
        serialize(&reg);
        for (const char *name : site_families)
            EXPECT_EQ(family_sites(find_metric(&reg, name)), sites) << name;
        // The library's own allocations, the collector's children among them.
        bool own = false;
        // rfind with position 0 tests whether the text begins with the prefix. Sites of other code
        // are skipped by the short circuit before their value is looked up.
        for (const auto &s : sites)
            own |= s.rfind("libnuv_stats/model/metric.cpp:", 0) == 0 &&
                   child_value(find_metric(&reg, "nuv_malloc_allocated_bytes"), s.c_str()) > 0;
        EXPECT_TRUE(own);
    });
}

TEST_F(BuiltinTest, DetailedMallocAddsUpEqualSiteTexts)
{
    const std::string site = equal_site_a;
    ASSERT_NE(static_cast<void *>(equal_site_a), static_cast<void *>(equal_site_b));
    run_in_loop([&] {
        nuv_stats_enable_detailed_malloc(&reg);
        void *a = __nuv_zmalloc(0, equal_site_a, 1, 100);
        void *b1 = __nuv_zmalloc(0, equal_site_b, 1, 30);
        void *b2 = __nuv_zmalloc(0, equal_site_b, 1, 20);
        __nuv_free(b2);
        ASSERT_NE(nuv_malloc_find_item(equal_site_a), nuv_malloc_find_item(equal_site_b));

        // The two items are added up under one label: 100 + 30 + 20 - 20 = 130 bytes, three
        // allocations and one free.
        const std::vector<std::string> live = {
            "nuv_malloc_allocated_bytes{loc=\"" + site + "\"} 130",
            "nuv_malloc_alloc_count_total{loc=\"" + site + "\"} 3",
            "nuv_malloc_free_count_total{loc=\"" + site + "\"} 1",
        };
        EXPECT_EQ(lines_of_site(serialize(&reg), site), live);
        // Every collection starts from zero: a second pass does not double.
        EXPECT_EQ(lines_of_site(serialize(&reg), site), live);

        __nuv_free(a);
        __nuv_free(b1);
        // The children stay when everything at a site has been freed. The gauge falls to 0, while
        // the two counters keep their totals and both read 3.
        const std::vector<std::string> gone = {
            "nuv_malloc_allocated_bytes{loc=\"" + site + "\"} 0",
            "nuv_malloc_alloc_count_total{loc=\"" + site + "\"} 3",
            "nuv_malloc_free_count_total{loc=\"" + site + "\"} 3",
        };
        EXPECT_EQ(lines_of_site(serialize(&reg), site), gone);
    });
}

TEST_F(BuiltinTest, DetailedCollectionAllocatesOnlyForNewSites)
{
    static const char new_site[] = "tests/builtin_test.cpp:new-site";
    run_in_loop([&] {
        nuv_stats_enable_detailed_malloc(&reg);
        // Settle: each collection may meet the sites of the children the
        // previous one created.
        uint64_t spent = 1;
        // spent starts at 1 only to enter the loop. It stops at the first collection that
        // allocates nothing; the limit of 20 keeps a collector that never settles from looping
        // forever.
        for (int i = 0; i < 20 && spent; i++) {
            uint64_t a0 = allocations_so_far();
            detailed_malloc_collect(nullptr);
            spent = allocations_so_far() - a0;
        }
        ASSERT_EQ(spent, 0u) << "a collection that meets no new site allocates nothing";

        nuv_metric *bytes = find_metric(&reg, "nuv_malloc_allocated_bytes");
        int32_t children = as_family(bytes)->child_count;
        void *p = __nuv_zmalloc(0, new_site, 1, 8);
        // Read after the test's own allocation, so that only what the collection allocates is
        // counted.
        uint64_t a0 = allocations_so_far();
        detailed_malloc_collect(nullptr);
        EXPECT_GT(allocations_so_far(), a0) << "children for the new site";
        // Exactly one more in each family: creating the children allocates too, but at sites that
        // already had children once the loop above had settled.
        for (const char *name : site_families)
            EXPECT_EQ(as_family(find_metric(&reg, name))->child_count, children + 1) << name;

        a0 = allocations_so_far();
        detailed_malloc_collect(nullptr);
        EXPECT_EQ(allocations_so_far(), a0);
        __nuv_free(p);
    });
}

TEST_F(BuiltinTest, DetailedMallocTerminationFreesTheFamilies)
{
    run_in_loop([&] {
        nuv_stats_enable_detailed_malloc(&reg);
        serialize(&reg);
    });
    nuv_terminate();
    EXPECT_TRUE(metric_names(&reg).empty());
    EXPECT_TRUE(dlist_is_empty(&reg.collectors));
    EXPECT_EQ(serialize(&reg), "# EOF\n");
}

TEST_F(BuiltinTest, BothSetsInOneRegistry)
{
    run_in_loop([&] {
        nuv_stats_enable_builtin(&reg);
        nuv_stats_enable_detailed_malloc(&reg);
        std::vector<std::string> names = metric_names(&reg);
        // Seven from the built-in set and three from the allocator set. They follow in the order
        // of the enable calls, so index 7 is the first allocator family.
        ASSERT_EQ(names.size(), 10u);
        EXPECT_EQ(names[7], "nuv_malloc_allocated_bytes");
        std::string text = serialize(&reg);
        std::string head = build_info_text("") + process_text(published(&reg));
        EXPECT_EQ(text.substr(0, head.size()), head);
    });
    nuv_terminate();
    EXPECT_TRUE(metric_names(&reg).empty());
}

// ---------------------------------------------------------------------------
// Misuse.

TEST_F(BuiltinDeathTest, EnableOncePerProcess)
{
    // Each statement below dies in a child process of its own. The parent never enables a set, so
    // the once-per-process count starts from zero in every case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line number is matched by a pattern so that moving the assertion in its source does not
    // break the test. The function and the condition are fixed.
    const std::string second_b =
        "BUG: builtin: nuv_stats_enable_builtin_ex: line [0-9]+: assertion 'calls_before == 0' failed";
    const std::string null_b = "BUG: builtin: nuv_stats_enable_builtin_ex: line [0-9]+: assertion 'process != nullptr' failed";
    const std::string second_d =
        "BUG: builtin: nuv_stats_enable_detailed_malloc_ex: line [0-9]+: assertion 'calls_before == 0' failed";
    const std::string null_d =
        "BUG: builtin: nuv_stats_enable_detailed_malloc_ex: line [0-9]+: assertion 'process != nullptr' failed";
    nuv_process *p = nuv_thread_tls()->process;
    ASSERT_NE(p, nullptr);
    nuv_stats_registry r;
    EXPECT_DEATH(
        {
            nuv_stats_registry_init(&r);
            nuv_stats_enable_builtin(&r);
            nuv_stats_enable_builtin(&r);
        },
        second_b);
    // The plain call and the _ex variant share one count, so mixing them is refused as well.
    EXPECT_DEATH(
        {
            nuv_stats_registry_init(&r);
            nuv_stats_enable_builtin_ex(&r, p);
            nuv_stats_enable_builtin(&r);
        },
        second_b);
    // Termination frees the set but does not reset the count: enabling again after nuv_terminate
    // still ends the process.
    EXPECT_DEATH(
        {
            nuv_stats_registry_init(&r);
            nuv_stats_enable_builtin(&r);
            nuv_terminate();
            nuv_stats_enable_builtin_ex(&r, p);
        },
        second_b);
    EXPECT_DEATH(
        {
            nuv_stats_registry_init(&r);
            nuv_stats_enable_builtin_ex(&r, nullptr);
        },
        null_b);
    // The allocator set follows the same rules, with its own function name in the message.
    EXPECT_DEATH(
        {
            nuv_stats_registry_init(&r);
            nuv_stats_enable_detailed_malloc(&r);
            nuv_stats_enable_detailed_malloc_ex(&r, p);
        },
        second_d);
    EXPECT_DEATH(
        {
            nuv_stats_registry_init(&r);
            nuv_stats_enable_detailed_malloc(&r);
            nuv_terminate();
            nuv_stats_enable_detailed_malloc(&r);
        },
        second_d);
    EXPECT_DEATH(
        {
            nuv_stats_registry_init(&r);
            nuv_stats_enable_detailed_malloc_ex(&r, nullptr);
        },
        null_d);
}

TEST_F(BuiltinDeathTest, NullProcessIsRefusedBeforeAnythingIsCounted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process is checked before the count: after a first enable, a null
    // process still fails the first assertion.
    nuv_stats_registry r;
    // The second call breaks both rules at once, so the message shows which one is tested first. A
    // report about calls_before would not match the pattern.
    EXPECT_DEATH(
        {
            nuv_stats_registry_init(&r);
            nuv_stats_enable_builtin(&r);
            nuv_stats_enable_builtin_ex(&r, nullptr);
        },
        "BUG: builtin: nuv_stats_enable_builtin_ex: line [0-9]+: assertion 'process != nullptr' failed");
}
