// Registries of plain threads read by an exporter on its own loop: the text,
// the owner's changes while a pass is suspended (between two pieces of its
// walk), the collection of stale children by the publisher, and the
// lifetime misuse that is reported.
#include "test_support.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "exporter/exporter.h"
#include "exposition/exposition.h"
#include "model/labels.h"
#include "model/thread_registry.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Fixture for tests that change the process-wide settings of the publication pass. They are put
// back after each test, so that one with a slice of 0 or a check on every line doesn't slow down
// or redirect the passes of the next.
class ThreadRegistryTest : public NuvTest {
  protected:
    void TearDown() override
    {
        // The hook goes back first of all because yield_hook calls through at_yield, which points
        // to a function local to one test.
        prometheus_pass_yield = prometheus_yield;
        prometheus_slice_us = 1000;
        prometheus_pass_check_lines = 256;
        NuvTest::TearDown();
    }
};
using ThreadRegistryDeathTest = ThreadRegistryTest;

// Runs a whole publication into a local queue and returns it as a string, in OpenMetrics unless
// asked otherwise. The string is taken before the queue is cleared. Each call is a new pass, with
// the side effects of one, such as the collection of stale children.
std::string body_of(nuv_prometheus *p, text_format format = TEXT_OPENMETRICS)
{
    bufqueue q;
    bufqueue_init(&q);
    prometheus_body(p, &q, false, format);
    std::string s = bufqueue_string(&q);
    bufqueue_clear(&q);
    return s;
}

// Label names, like the label values in these tests, are arrays ended by a null pointer. This one
// is constant and of static lifetime, so several owner threads can use it at once.
const char *const code_label[] = {"code", nullptr};

// What a checkpoint of a pass does while the registry's lock is let go: the
// test's step, once.
std::function<void()> *at_yield = nullptr;
// Stands in for prometheus_yield in the test that steps through a pass. With no step armed it
// returns at once, and the pass goes on.
void yield_hook(nuv_prometheus *)
{
    if (std::function<void()> *step = at_yield) {
        // Disarmed before the call and not after it, so that a step can arm itself again for the
        // next checkpoint; clearing it afterwards would undo that.
        at_yield = nullptr;
        (*step)();
    }
}

TEST_F(ThreadRegistryTest, AThreadsRegistryIsPublishedFromTheExportersLoop)
{
    owner_thread owner;
    nuv_stats_registry *r = nullptr;
    nuv_metric *jobs = nullptr, *requests = nullptr, *latency = nullptr;
    nuv_metric_l *held = nullptr;
    // The registry and its metrics are made, changed and freed on the owner, while the exporter is
    // allocated, read and freed on the loop. The pointers cross between the threads without a lock
    // of their own because run() returns after the task's end.
    owner.run([&] {
        r = nuv_stats_thread_registry_new();
        // Constant labels of the registry: they appear on each of its series, ahead of the
        // family's own label, as in requests_total{thread="1",code="200"}.
        const char *names[] = {"thread", nullptr}, *values[] = {"1", nullptr};
        nuv_stats_registry_set_labels(r, names, values);
        jobs = nuv_stats_new_counter_v(r, "jobs", "Jobs.", nullptr);
        requests = nuv_stats_new_counter_v(r, "requests", "Requests.", code_label);
        const double b1[] = {1};
        latency = nuv_stats_new_hist_v(r, "latency", "Latency.", b1, 1, nullptr);
        nuv_stats_addv(jobs, nullptr, 3);
        const char *lv200[] = {"200", nullptr}, *lv500[] = {"500", nullptr};
        nuv_stats_addv(requests, lv200, 2);
        // Resolves the child once and holds it, so the holder has to give it back, which the
        // cleanup does before it frees the family. Updates through it pass null label values
        // because the child already stands for code 500.
        held = nuv_stats_get_with_lvs(requests, lv500);
        nuv_stats_addv(NUV_CHILD_METRIC(held), nullptr, 4);
        // 0.5 is within the bound 1, and buckets are cumulative, so both le="1.0" and le="+Inf"
        // show 1, with sum 0.5 and count 1.
        nuv_stats_observev(latency, nullptr, 0.5);
    });
    std::string text, text004;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        owner.run([&] { nuv_prometheus_add_registry(p, r); });
        text = body_of(p);
        text004 = body_of(p, TEXT_004);
        // The registry leaves the exporter before either is freed: freeing a registry that is
        // still added is reported as a bug and ends the process.
        owner.run([&] { nuv_prometheus_remove_registry(p, r); });
        nuv_prometheus_free(p);
    });
    owner.run([&] {
        nuv_stats_free_metric(NUV_CHILD_METRIC(held));
        for (nuv_metric *m : {jobs, requests, latency})
            nuv_stats_free_metric(m);
        nuv_stats_thread_registry_free(r);
    });
    EXPECT_EQ(text, "# HELP jobs Jobs.\n"
                    "# TYPE jobs counter\n"
                    "jobs_total{thread=\"1\"} 3\n"
                    "# HELP requests Requests.\n"
                    "# TYPE requests counter\n"
                    "requests_total{thread=\"1\",code=\"200\"} 2\n"
                    "requests_total{thread=\"1\",code=\"500\"} 4\n"
                    "# HELP latency Latency.\n"
                    "# TYPE latency histogram\n"
                    "latency_bucket{le=\"1.0\",thread=\"1\"} 1\n"
                    "latency_bucket{le=\"+Inf\",thread=\"1\"} 1\n"
                    "latency_sum{thread=\"1\"} 0.5\n"
                    "latency_count{thread=\"1\"} 1\n"
                    "# EOF\n");
    // In this format the HELP and TYPE lines carry the _total suffix, unlike in OpenMetrics. The
    // first two lines take 24 and 26 characters, and the last 6 of the 56 are the start of the
    // sample's name.
    EXPECT_EQ(text004.substr(0, 56), "# HELP jobs_total Jobs.\n# TYPE jobs_total counter\njobs_t");
}

// The owner frees, creates and removes while a pass is between two pieces
// of its walk: the pass writes what was there before, goes on from where the
// owner left the registry, and reads nothing once the registry is removed.
TEST_F(ThreadRegistryTest, TheOwnersChangesBetweenTwoPiecesOfAPassAreSafe)
{
    // One change by the owner and the whole text the interrupted pass must still produce.
    struct step_case {
        const char *name;
        int action; // 0 free the family being written, 1 free the next metric, 2 remove the registry
        const char *want;
    };
    // At the step, a and f's child x are written. Freeing f then loses just y, and c still
    // follows; freeing c leaves y in place and drops c; removing the registry drops both, yet the
    // text still ends with its EOF line.
    const step_case cases[] = {
        {"free the family being written", 0,
         "# HELP a A.\n# TYPE a gauge\na 1\n# HELP f F.\n# TYPE f gauge\nf{k=\"x\"} 2\n"
         "# HELP c C.\n# TYPE c gauge\nc 3\n# EOF\n"},
        {"free the next metric", 1,
         "# HELP a A.\n# TYPE a gauge\na 1\n# HELP f F.\n# TYPE f gauge\nf{k=\"x\"} 2\nf{k=\"y\"} 2\n# EOF\n"},
        {"remove the registry", 2, "# HELP a A.\n# TYPE a gauge\na 1\n# HELP f F.\n# TYPE f gauge\nf{k=\"x\"} 2\n# EOF\n"},
    };
    for (const step_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        owner_thread owner;
        nuv_stats_registry *r = nullptr;
        nuv_metric *a = nullptr, *f = nullptr, *c = nullptr;
        owner.run([&] {
            r = nuv_stats_thread_registry_new();
            a = nuv_stats_new_gauge_v(r, "a", "A.", nullptr);
            const char *k[] = {"k", nullptr};
            f = nuv_stats_new_gauge_v(r, "f", "F.", k);
            c = nuv_stats_new_gauge_v(r, "c", "C.", nullptr);
            nuv_stats_setv(a, nullptr, 1);
            // x and y sit in chains 13 and 14: x is written first.
            for (const char *v : {"x", "y"}) {
                const char *lv[] = {v, nullptr};
                nuv_stats_setv(f, lv, 2);
            }
            nuv_stats_setv(c, nullptr, 3);
        });
        std::string text;
        run_in_loop([&] {
            nuv_prometheus *p = nuv_prometheus_alloc();
            owner.run([&] { nuv_prometheus_add_registry(p, r); });
            // Every line is a checkpoint that yields: the step runs after
            // f's first child.
            prometheus_slice_us = 0;
            // With a slice of 0 and a check after each line, where the pass is interrupted depends
            // on the lines written and not on the speed of the machine.
            prometheus_pass_check_lines = 1;
            prometheus_pass_yield = yield_hook;
            int checkpoints = 0;
            // The function captures itself by reference in order to arm itself again, so it must
            // stay alive until body_of() has returned.
            std::function<void()> count = [&] {
                // The first checkpoint, after a's sample, just arms the hook again; the second,
                // after f's child x, goes on to the owner's change.
                if (++checkpoints < 2) {
                    at_yield = &count;
                    return;
                }
                // The loop's thread waits here, inside its own pass, until the owner is through.
                // That can only end because the registry's lock is let go during the hook.
                owner.run([&] {
                    if (tc.action == 0) {
                        nuv_stats_free_metric(f);
                        // Cleared so that the cleanup at the end, which goes over all three
                        // pointers, doesn't free the metric a second time.
                        f = nullptr;
                    } else if (tc.action == 1) {
                        nuv_stats_free_metric(c);
                        c = nullptr;
                    } else {
                        nuv_prometheus_remove_registry(p, r);
                    }
                });
            };
            at_yield = &count;
            text = body_of(p);
            // Drops the pointer to the local function even if the pass had fewer than two
            // checkpoints.
            at_yield = nullptr;
            // In case 2 the step has already removed the registry; the other two cases still have
            // to, before the exporter is freed.
            if (tc.action != 2)
                owner.run([&] { nuv_prometheus_remove_registry(p, r); });
            nuv_prometheus_free(p);
        });
        owner.run([&] {
            for (nuv_metric *m : {a, f, c})
                nuv_stats_free_metric(m);
            nuv_stats_thread_registry_free(r);
        });
        EXPECT_EQ(text, tc.want);
    }
}

// Released children go stale and are freed by a publication, with no call
// by the owner; a held one stays, and so does one used since the cut-off.
TEST_F(ThreadRegistryTest, ThePublisherCollectsStaleChildrenButNoHeldOne)
{
    owner_thread owner;
    nuv_stats_registry *r = nullptr;
    nuv_metric *f = nullptr;
    nuv_metric_l *held = nullptr;
    owner.run([&] {
        r = nuv_stats_thread_registry_new();
        // With a collection age of 0 a child that nobody holds is stale by the next publication,
        // so the test needs no waiting.
        nuv_stats_set_gc(r, 0);
        f = nuv_stats_new_counter_v(r, "hits", "Hits.", code_label);
        const char *stale[] = {"stale", nullptr}, *kept[] = {"held", nullptr};
        // An update by label values leaves no hold on the child, so this one may be collected; the
        // child resolved on the next line is held until it is given back.
        nuv_stats_addv(f, stale, 1);
        held = nuv_stats_get_with_lvs(f, kept);
    });
    std::string first, second;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        owner.run([&] { nuv_prometheus_add_registry(p, r); });
        first = body_of(p);
        second = body_of(p);
        owner.run([&] { nuv_prometheus_remove_registry(p, r); });
        nuv_prometheus_free(p);
    });
    int32_t children = -1;
    owner.run([&] {
        // Counted on the owner before the held child is released, so 1 means that the held child
        // is left and the stale one is really gone, not merely missing from the text. The initial
        // -1 cannot be taken for a count.
        children = as_family(f)->child_count;
        nuv_stats_free_metric(NUV_CHILD_METRIC(held));
        nuv_stats_free_metric(f);
        nuv_stats_thread_registry_free(r);
    });
    // The stale child is written one last time, then freed.
    EXPECT_NE(first.find("hits_total{code=\"stale\"} 1\n"), std::string::npos) << first;
    EXPECT_EQ(second.find("stale"), std::string::npos) << second;
    // The held child was never updated, and it is still published, with the value 0.
    EXPECT_NE(second.find("hits_total{code=\"held\"} 0\n"), std::string::npos) << second;
    EXPECT_EQ(children, 1);
}

// A pass writes the registry as it stood when it began: children the owner
// creates between two of its pieces wait for the next pass, in a family not
// written yet and in one being written, and so does the overflow child of a
// capped family whose children the pass collects as it writes them (on a
// slot the collection freed, a new child would otherwise join the cap's
// children in one body).
TEST_F(ThreadRegistryTest, ChildrenTheOwnerCreatesDuringAPassWaitForTheNextPass)
{
    owner_thread owner;
    nuv_stats_registry *r = nullptr;
    nuv_metric *f = nullptr, *g = nullptr;
    const char *k[] = {"k", nullptr};
    owner.run([&] {
        r = nuv_stats_thread_registry_new();
        nuv_stats_set_gc(r, 0); // released children are collected as they are written
        f = nuv_stats_new_counter_v(r, "f", "F.", k);
        g = nuv_stats_new_counter_v(r, "g", "G.", k);
        nuv_stats_family_set_max_children(g, 2);
        for (nuv_metric *m : {f, g})
            for (const char *v : {"a", "b"}) {
                const char *lv[] = {v, nullptr};
                nuv_stats_addv(m, lv, 1);
            }
    });
    std::string first, second;
    int checkpoints = 0;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        owner.run([&] { nuv_prometheus_add_registry(p, r); });
        prometheus_slice_us = 0;
        prometheus_pass_check_lines = 1;
        prometheus_pass_yield = yield_hook;
        // At every checkpoint of the first pass (one per line), eight new
        // label values in each family: they spread over the chains, so some
        // land behind the pass's place in the family being written.
        std::function<void()> create = [&] {
            const int round = ++checkpoints;
            owner.run([&] {
                for (int i = 0; i < 8; i++) {
                    char v[32];
                    std::snprintf(v, sizeof v, "n%d_%d", round, i);
                    const char *lv[] = {v, nullptr};
                    nuv_stats_addv(f, lv, 1);
                    nuv_stats_addv(g, lv, 1);
                }
            });
            at_yield = &create;
        };
        at_yield = &create;
        first = body_of(p);
        at_yield = nullptr;
        prometheus_pass_yield = prometheus_yield;
        prometheus_slice_us = 1000;
        prometheus_pass_check_lines = 256;
        second = body_of(p);
        owner.run([&] { nuv_prometheus_remove_registry(p, r); });
        nuv_prometheus_free(p);
    });
    owner.run([&] {
        nuv_stats_free_metric(f);
        nuv_stats_free_metric(g);
        nuv_stats_thread_registry_free(r);
    });
    EXPECT_EQ(first, "# HELP f F.\n# TYPE f counter\nf_total{k=\"a\"} 1\nf_total{k=\"b\"} 1\n"
                     "# HELP g G.\n# TYPE g counter\ng_total{k=\"a\"} 1\ng_total{k=\"b\"} 1\n# EOF\n");
    EXPECT_GE(checkpoints, 6); // at least after every child and every metric
    // The next pass writes what the owner made meanwhile: f's new children
    // (collected from the chains as they are written), and of g's, the two
    // that took the collected ones' places and the overflow of the rest.
    size_t f_lines = 0, g_lines = 0;
    for (size_t at = second.find("\nf_total{"); at != std::string::npos; at = second.find("\nf_total{", at + 1))
        f_lines++;
    for (size_t at = second.find("\ng_total{"); at != std::string::npos; at = second.find("\ng_total{", at + 1))
        g_lines++;
    EXPECT_EQ(f_lines, 8u * size_t(checkpoints)) << second;
    EXPECT_EQ(g_lines, 3u) << second;
    EXPECT_NE(second.find("g_total{overflow=\"true\"} " + std::to_string(8 * checkpoints - 2) + "\n"),
              std::string::npos)
        << second;
}

// The checkpoints of thread registries' passes (told no exporter), beside
// the test's step.
int thread_pass_checkpoints = 0;
void counting_yield_hook(nuv_prometheus *p)
{
    thread_pass_checkpoints += p == nullptr;
    yield_hook(p);
}

// The owner waits for one piece of a pass at most: every piece of the
// publisher's work under the registry's lock is bounded by its lines (64).
// A pass that collects a large family shrinks its index a few slots per
// removal, not all at once when it falls below an eighth; children the
// owner created since the pass began, which it steps over, count towards
// its pieces too (eight of them a line).
TEST_F(ThreadRegistryTest, EveryPieceOfAPassUnderTheLockIsBoundedByItsLines)
{
    owner_thread owner;
    nuv_stats_registry *r = nullptr;
    nuv_metric *f = nullptr, *g = nullptr;
    const char *k[] = {"k", nullptr};
    constexpr int collected = 20000, late = 40000;
    owner.run([&] {
        r = nuv_stats_thread_registry_new();
        f = nuv_stats_new_counter_v(r, "f", "F.", k);
        g = nuv_stats_new_counter_v(r, "g", "G.", k);
        char v[32];
        for (int i = 0; i < collected; i++) {
            std::snprintf(v, sizeof v, "v%d", i);
            const char *lv[] = {v, nullptr};
            nuv_stats_addv(f, lv, 1);
        }
        const char *one[] = {"one", nullptr};
        nuv_stats_addv(g, one, 1);
        nuv_stats_set_gc(r, 0); // every child of f (and g's one) is collected by the next pass
    });
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        owner.run([&] { nuv_prometheus_add_registry(p, r); });
        prometheus_slice_us = 0; // every checkpoint lets the lock go
        prometheus_pass_yield = counting_yield_hook;
        // At the first checkpoint, in f, the owner makes late children in g.
        std::function<void()> create = [&] {
            owner.run([&] {
                char v[32];
                for (int i = 0; i < late; i++) {
                    std::snprintf(v, sizeof v, "late%d", i);
                    const char *lv[] = {v, nullptr};
                    nuv_stats_addv(g, lv, 1);
                }
            });
        };
        at_yield = &create;
        thread_pass_checkpoints = 0;
        lvs_index_removal_moved_max = 0;
        const std::string body = body_of(p);
        at_yield = nullptr;
        EXPECT_EQ(body.find("late"), std::string::npos);
        EXPECT_NE(body.find("g_total{k=\"one\"} 1\n"), std::string::npos);
        owner.run([&] { nuv_prometheus_remove_registry(p, r); });
        nuv_prometheus_free(p);
    });
    const uint32_t moved_max = lvs_index_removal_moved_max.load();
    int32_t left = -1;
    owner.run([&] {
        left = as_family(f)->child_count;
        nuv_stats_free_metric(f);
        nuv_stats_free_metric(g);
        nuv_stats_thread_registry_free(r);
    });
    EXPECT_EQ(left, 0);
    EXPECT_LE(moved_max, 16u) << "a removal moved a whole index";
    // A line per child of f, a line per eight late children stepped over.
    EXPECT_GE(thread_pass_checkpoints, (collected + late / 8) / 64) << "the late children were stepped over in one piece";
}

// Two thread registries and the exporter's own: the summed families come
// once per label values with the sum and no constant labels, the others per
// registry; a family declared summed in one registry only is left out.
TEST_F(ThreadRegistryTest, SummedFamiliesAreAddedUpAcrossRegistries)
{
    LogCapture log;
    owner_thread t1, t2;
    nuv_stats_registry *r1 = nullptr, *r2 = nullptr;
    std::vector<nuv_metric *> m1, m2, own;
    const char *lv200[] = {"200", nullptr}, *lv500[] = {"500", nullptr};
    const double b1[] = {1};
    // Marks a family as summed and returns it, so that creation, marking and storing fit in one
    // expression.
    auto summed = [](nuv_metric *m) {
        nuv_stats_sum_across_registries(m);
        return m;
    };
    // Gives a registry a single constant label. Each registry gets a different one, which shows in
    // the text whether a series was summed (no constant label) or written per registry.
    auto labeled = [](nuv_stats_registry *r, const char *name, const char *value) {
        const char *names[] = {name, nullptr}, *values[] = {value, nullptr};
        nuv_stats_registry_set_labels(r, names, values);
    };
    t1.run([&] {
        r1 = nuv_stats_thread_registry_new();
        labeled(r1, "thread", "1");
        m1.push_back(summed(nuv_stats_new_counter_v(r1, "requests", "Requests.", code_label)));
        nuv_stats_addv(m1.back(), lv200, 2);
        nuv_stats_addv(m1.back(), lv500, 3);
        m1.push_back(summed(nuv_stats_new_gauge_v(r1, "depth", "Depth.", nullptr)));
        nuv_stats_setv(m1.back(), nullptr, 7);
        m1.push_back(summed(nuv_stats_new_hist_v(r1, "latency", "Latency.", b1, 1, nullptr)));
        nuv_stats_observev(m1.back(), nullptr, 0.5);
        m1.push_back(summed(nuv_stats_new_gauge_v(r1, "mixed", "Mixed.", nullptr)));
        nuv_stats_setv(m1.back(), nullptr, 1);
    });
    t2.run([&] {
        r2 = nuv_stats_thread_registry_new();
        labeled(r2, "thread", "2");
        m2.push_back(summed(nuv_stats_new_counter_v(r2, "requests", "Requests.", code_label)));
        nuv_stats_addv(m2.back(), lv500, 4);
        m2.push_back(summed(nuv_stats_new_hist_v(r2, "latency", "Latency.", b1, 1, nullptr)));
        nuv_stats_observev(m2.back(), nullptr, 3);
        // Not marked as summed here, while the first registry's mixed is: this is the disagreement
        // that must be logged and must keep the value 2 out of the text.
        m2.push_back(nuv_stats_new_gauge_v(r2, "mixed", "Mixed.", nullptr));
        nuv_stats_setv(m2.back(), nullptr, 2);
        m2.push_back(nuv_stats_new_gauge_v(r2, "only2", "Only two.", nullptr));
        nuv_stats_setv(m2.back(), nullptr, 9);
    });
    std::string text, alone;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        // The exporter's own registry is used on the loop's thread, without an owner, and its
        // metrics are freed there before the exporter.
        nuv_stats_registry *r0 = NUV_PROMETHEUS_REGISTRY(p);
        labeled(r0, "loop", "0");
        own.push_back(summed(nuv_stats_new_counter_v(r0, "requests", "Requests.", code_label)));
        nuv_stats_addv(own.back(), lv200, 1);
        own.push_back(summed(nuv_stats_new_gauge_v(r0, "depth", "Depth.", nullptr)));
        nuv_stats_setv(own.back(), nullptr, 5);
        t1.run([&] { nuv_prometheus_add_registry(p, r1); });
        t2.run([&] { nuv_prometheus_add_registry(p, r2); });
        text = body_of(p);
        t1.run([&] { nuv_prometheus_remove_registry(p, r1); });
        t2.run([&] { nuv_prometheus_remove_registry(p, r2); });
        // Same exporter with the thread registries gone: its own families are still marked as
        // summed but have nothing to be added to, so they keep their constant label and their own
        // values, 1 and 5.
        alone = body_of(p);
        for (nuv_metric *m : own)
            nuv_stats_free_metric(m);
        nuv_prometheus_free(p);
    });
    // The loop's names are structured bindings, which a lambda cannot capture by reference before
    // C++20; hence the copies r = r and ms = ms. Each registry is freed on the thread that made
    // it.
    for (auto [owner, r, ms] : {std::tuple{&t1, r1, &m1}, std::tuple{&t2, r2, &m2}})
        owner->run([&, r = r, ms = ms] {
            for (nuv_metric *m : *ms)
                nuv_stats_free_metric(m);
            nuv_stats_thread_registry_free(r);
        });
    // Code 200 is 2 + 1 and code 500 is 3 + 4; depth is 7 + 5. Of the observations 0.5 and 3 only
    // the first is within the bound 1, so the buckets are 1 and 2, with sum 3.5. The family only2
    // isn't summed and keeps its thread label.
    EXPECT_EQ(text, "# HELP requests Requests.\n"
                    "# TYPE requests counter\n"
                    "requests_total{code=\"200\"} 3\n"
                    "requests_total{code=\"500\"} 7\n"
                    "# HELP depth Depth.\n"
                    "# TYPE depth gauge\n"
                    "depth 12\n"
                    "# HELP latency Latency.\n"
                    "# TYPE latency histogram\n"
                    "latency_bucket{le=\"1.0\"} 1\n"
                    "latency_bucket{le=\"+Inf\"} 2\n"
                    "latency_sum 3.5\n"
                    "latency_count 2\n"
                    "# HELP mixed Mixed.\n"
                    "# TYPE mixed gauge\n"
                    "mixed 1\n"
                    "# HELP only2 Only two.\n"
                    "# TYPE only2 gauge\n"
                    "only2{thread=\"2\"} 9\n"
                    "# EOF\n");
    // Once, although two texts were made: the second publication has no other registry to disagree
    // with.
    EXPECT_EQ(log.count("prometheus: family 'mixed' differs between registries"), 1u);
    // Nothing gathered: the own registry's series as they are.
    EXPECT_EQ(alone, "# HELP requests Requests.\n"
                     "# TYPE requests counter\n"
                     "requests_total{loop=\"0\",code=\"200\"} 1\n"
                     "# HELP depth Depth.\n"
                     "# TYPE depth gauge\n"
                     "depth{loop=\"0\"} 5\n"
                     "# EOF\n");
}

// A publication holds each distinct series of a summed family once: the
// series of every registry are added up as the passes read them, not kept
// side by side until the merge.
TEST_F(ThreadRegistryTest, SummingHoldsTheDistinctSeriesNotThoseOfEveryRegistry)
{
    // Each registry has the same 30 label values and one that no other has.
    constexpr int registries = 4, shared = 30;
    owner_thread owners[registries];
    nuv_stats_registry *r[registries];
    nuv_metric *hits[registries];
    for (int i = 0; i < registries; i++)
        owners[i].run([&, i] {
            r[i] = nuv_stats_thread_registry_new();
            hits[i] = nuv_stats_new_counter_v(r[i], "hits", "Hits.", code_label);
            nuv_stats_sum_across_registries(hits[i]);
            char v[16];
            const char *lv[] = {v, nullptr};
            for (int k = 0; k < shared; k++) {
                std::snprintf(v, sizeof v, "v%d", k);
                nuv_stats_addv(hits[i], lv, 1);
            }
            std::snprintf(v, sizeof v, "own%d", i); // one series of its own
            nuv_stats_addv(hits[i], lv, 2);
        });
    std::string text;
    uint64_t peak = 0;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        for (int i = 0; i < registries; i++)
            owners[i].run([&, i] { nuv_prometheus_add_registry(p, r[i]); });
        // The result is dropped: the call is there to start the peak afresh, so that the value
        // read after body_of() belongs to this one publication.
        prometheus_gather_sum_series_peak(true);
        text = body_of(p);
        peak = prometheus_gather_sum_series_peak(true);
        for (int i = 0; i < registries; i++)
            owners[i].run([&, i] { nuv_prometheus_remove_registry(p, r[i]); });
        nuv_prometheus_free(p);
    });
    for (int i = 0; i < registries; i++)
        owners[i].run([&, i] {
            nuv_stats_free_metric(hits[i]);
            nuv_stats_thread_registry_free(r[i]);
        });
    // 30 shared series and 4 single ones make 34; keeping the registries side by side until the
    // merge would reach 4 * 31 = 124.
    EXPECT_EQ(peak, uint64_t(shared + registries)); // not registries * (shared + 1)
    // A shared series gets 1 from each of the 4 registries, whereas own3 has the 2 of a single
    // one.
    EXPECT_NE(text.find("\nhits_total{code=\"v0\"} 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nhits_total{code=\"v29\"} 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nhits_total{code=\"own3\"} 2\n"), std::string::npos) << text;
}

// Caps hold in thread registries: the owner's resolution beyond the cap
// goes to the overflow child, which summing adds up apart, and the
// exporter's overflow count takes in what the publication read under the
// registry's lock.
TEST_F(ThreadRegistryTest, CapsHoldInThreadRegistriesAndTheirOverflowsAreCounted)
{
    owner_thread t1, t2;
    nuv_stats_registry *r1 = nullptr, *r2 = nullptr;
    nuv_metric *f1 = nullptr, *f2 = nullptr;
    // Makes a registry with room for one child per family and adds 1 for each value. The first
    // value takes the only place and the others go to the overflow child. Must run on the thread
    // that will own the registry.
    auto fill = [](nuv_stats_registry **r, nuv_metric **f, std::initializer_list<const char *> values) {
        *r = nuv_stats_thread_registry_new();
        nuv_stats_set_max_children(*r, 1);
        *f = nuv_stats_new_counter_v(*r, "hits", "Hits.", code_label);
        nuv_stats_sum_across_registries(*f);
        for (const char *v : values) {
            const char *lv[] = {v, nullptr};
            nuv_stats_addv(*f, lv, 1);
        }
    };
    // Here b and c overflow, and in the other registry d does. Summed, a is 1 + 1 = 2 and the
    // overflow child is 2 + 1 = 3.
    t1.run([&] { fill(&r1, &f1, {"a", "b", "c"}); });
    t2.run([&] { fill(&r2, &f2, {"a", "d"}); });
    std::string first, second;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        // The overflow count is one of the exporter's metrics about itself, which the two texts
        // are searched for below.
        nuv_prometheus_enable_metrics(p);
        t1.run([&] { nuv_prometheus_add_registry(p, r1); });
        t2.run([&] { nuv_prometheus_add_registry(p, r2); });
        first = body_of(p);
        second = body_of(p);
        t1.run([&] { nuv_prometheus_remove_registry(p, r1); });
        t2.run([&] { nuv_prometheus_remove_registry(p, r2); });
        nuv_prometheus_free(p);
    });
    t1.run([&] {
        nuv_stats_free_metric(f1);
        nuv_stats_thread_registry_free(r1);
    });
    t2.run([&] {
        nuv_stats_free_metric(f2);
        nuv_stats_thread_registry_free(r2);
    });
    const std::string hits = "# HELP hits Hits.\n# TYPE hits counter\nhits_total{code=\"a\"} 2\n"
                             "hits_total{overflow=\"true\"} 3\n";
    EXPECT_NE(first.find(hits), std::string::npos) << first;
    EXPECT_NE(second.find(hits), std::string::npos) << second;
    // The counts of a publication's registries come in with it: the next
    // one shows them.
    EXPECT_NE(first.find("\nnuv_prometheus_overflowed_children_total 0\n"), std::string::npos) << first;
    // 2 overflows from the first registry and 1 from the second.
    EXPECT_NE(second.find("\nnuv_prometheus_overflowed_children_total 3\n"), std::string::npos) << second;
}

// 8 writer threads create, update and free families and children, hold
// and release children, while the exporter's loop publishes: the summed
// counter never goes down between publications and ends exact. Under
// ThreadSanitizer this is the stress of the sharing rules.
TEST_F(ThreadRegistryTest, EightWritersChangeTheirRegistriesWhileTheExporterPublishes)
{
    // Every writer does `rounds`, and goes on (up to 50 times as many) until
    // 20 publications ran meanwhile.
    constexpr int writers = 8, rounds = 2000;
    // Shared by the writers and the loop without a lock. publications lets the writers stop,
    // done_ops collects the expected total, added and finished tell the loop how far the writers
    // are, and leave lets them take their registries away.
    std::atomic<int> publications{0};
    std::atomic<int64_t> done_ops{0};
    prometheus_pass_check_lines = 16; // many pieces per pass: the lock goes and comes often
    std::atomic<int> added{0}, finished{0};
    std::atomic<bool> leave{false};
    nuv_prometheus *p = nuv_prometheus_alloc();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&] {
            nuv_stats_registry *r = nuv_stats_thread_registry_new();
            nuv_stats_set_gc(r, 0); // released children go at the next publication
            const char *k[] = {"k", nullptr};
            nuv_metric *ops = nuv_stats_new_counter_v(r, "stress_ops", "Operations.", nullptr);
            nuv_metric *req = nuv_stats_new_counter_v(r, "stress_req", "Requests.", k);
            // Few buckets over values far apart: the windows grow, the zero
            // bucket widens and the resolution halves while publications read.
            nuv_stats_native_opts nopts = {};
            nopts.schema = 3;
            nopts.max_buckets = 6;
            nopts.max_zero_threshold = 1e-3;
            // Set after stress_native_plain was created, so that family has native buckets alone
            // and stress_native has both kinds.
            const double nbounds[] = {0, 100};
            nuv_metric *native_plain = nuv_stats_new_native_hist_v(r, "stress_native_plain", "Native.", &nopts, nullptr);
            nopts.bounds = nbounds; // the family keeps classic bounds too
            nopts.nbounds = 2;
            nuv_metric *native = nuv_stats_new_native_hist_v(r, "stress_native", "Native.", &nopts, k);
            const char *ex_names[] = {"trace_id", nullptr};
            // One native child stays held, with an exemplar, so that every
            // publication has one to show whatever the collection of the
            // others (collection age 0) and however late the writers run.
            const char *held_lv[] = {"held", nullptr};
            nuv_metric_l *held_native = nuv_stats_get_with_lvs(native, held_lv);
            const nuv_stats_exemplar held_ex = {ex_names, held_lv, 1.5};
            nuv_stats_observev_exemplar(NUV_CHILD_METRIC(held_native), nullptr, 1.0, &held_ex);
            nuv_stats_sum_across_registries(ops);
            nuv_stats_sum_across_registries(req);
            // Added after the lasting families are complete and the held child has its exemplar;
            // added++ follows, so the first publication finds all of this in each registry.
            nuv_prometheus_add_registry(p, r);
            added++;
            nuv_metric *tmp = nullptr, *hist = nullptr;
            const double bounds[] = {1, 2, 4};
            int i = 0;
            // At least 2000 iterations and at most 100000, so a slow publisher cannot keep the
            // writers going without end. i is declared outside the loop because its final value is
            // the number of increments of stress_ops.
            for (; i < rounds || (publications < 20 && i < 50 * rounds); i++) {
                char v[16];
                std::snprintf(v, sizeof v, "v%d", i % 50);
                const char *lv[] = {v, nullptr};
                nuv_stats_addv(ops, nullptr, 1);
                nuv_stats_addv(req, lv, 1);
                // Goes through negative, zero and positive values over nine powers of ten: i = 3
                // gives 0, and i = 8 gives (1 - 3) * 10^4 = -20000.
                const double x = double(i % 7 - 3) * std::pow(10.0, double(i % 9) - 4);
                nuv_stats_observev(native_plain, nullptr, x);
                if (i % 3 == 0) {
                    const char *ex_values[] = {v, nullptr};
                    const nuv_stats_exemplar ex = {ex_names, ex_values, 1.5};
                    // Infinity comes in where i is a multiple of both 3 and 500, thus at 0, 1500,
                    // 3000 and so on.
                    nuv_stats_observev_exemplar(native, lv, i % 500 == 0 ? HUGE_VAL : x, &ex);
                    // Adding 0 attaches the exemplar without changing the counter.
                    nuv_stats_addv_exemplar(req, lv, 0, &ex);
                } else {
                    nuv_stats_observev(native, lv, x);
                }
                if (i % 10 == 0) {
                    // Takes hold of a child, updates it through the hold and lets it go, while the
                    // publisher may be collecting released children of the same family.
                    nuv_metric_l *c = nuv_stats_get_with_lvs(req, lv);
                    for (int j = 0; j < 5; j++)
                        nuv_stats_addv(NUV_CHILD_METRIC(c), nullptr, 1);
                    nuv_stats_free_metric(NUV_CHILD_METRIC(c));
                }
                // Both families live from i % 100 == 0 through 60. For the remaining 39 iterations
                // the pointers are null, and the two updates below are called with null.
                if (i % 100 == 0) {
                    tmp = nuv_stats_new_gauge_v(r, "stress_tmp", "Temporary.", k);
                    hist = nuv_stats_new_hist_v(r, "stress_hist", "Temporary.", bounds, 3, k);
                    nuv_stats_sum_across_registries(hist);
                }
                nuv_stats_setv(tmp, lv, i);
                nuv_stats_observev(hist, lv, i % 5);
                if (i % 100 == 60) {
                    nuv_stats_free_metric(tmp);
                    nuv_stats_free_metric(hist);
                    tmp = hist = nullptr;
                }
            }
            // Added before finished++, and the registry stays added until leave is set, so the
            // loop's last publication still sees every increment counted here.
            done_ops += i;
            finished++;
            while (!leave)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // By now the loop's thread is blocked in join(), so the removal has to complete
            // without the loop running. It also has to come before the thread's end, which is
            // otherwise reported as a bug.
            nuv_prometheus_remove_registry(p, r);
            nuv_stats_free_metric(tmp);
            nuv_stats_free_metric(hist);
            nuv_stats_free_metric(ops);
            nuv_stats_free_metric(req);
            nuv_stats_free_metric(NUV_CHILD_METRIC(held_native));
            nuv_stats_free_metric(native);
            nuv_stats_free_metric(native_plain);
            nuv_stats_thread_registry_free(r);
        });
    // Reads the summed counter from a text, or -1 if it isn't there. The newline in the key ties
    // the match to the start of a line, and the space after the name accepts only a series without
    // labels.
    auto ops_total = [](const std::string &text) {
        const std::string key = "\nstress_ops_total ";
        size_t at = text.find(key);
        return at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + key.size(), nullptr);
    };
    // Starting at 0 makes a first text without the counter (-1) count as a decrease too.
    double last = 0, final_total = -1;
    int lower = 0, missing = 0;
    run_in_loop([&] {
        while (added < writers) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
        // Bounded: the writers' rounds end by themselves.
        while (finished < writers) {
            // Each round makes two publications, one per format, but counts as one. Exemplars are
            // looked for in the OpenMetrics text only.
            const std::string text = body_of(p);
            double now = ops_total(text);
            lower += now < last;
            last = now;
            missing += text.find("\nstress_native_count{") == std::string::npos ||
                       text.find("# {trace_id=") == std::string::npos;
            missing += body_of(p, TEXT_004).find("\nstress_native_plain_count ") == std::string::npos;
            publications++;
        }
        // All writers have finished their updates but none has removed its registry, so this text
        // must show the exact total.
        final_total = ops_total(body_of(p));
        // The order matters: the writers wait for leave before they remove their registries,
        // join() waits for the removals, and only then may the exporter be freed.
        leave = true;
        for (std::thread &t : threads)
            t.join();
        nuv_prometheus_free(p);
    });
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(missing, 0);
    // Fewer than two rounds would leave no pair of publications to compare. The bound is below the
    // 20 aimed at because the writers' limit may end them earlier.
    EXPECT_GE(publications, 2);
    // Equality of doubles is exact here: the total is at most 8 * 100000 whole steps of 1, far
    // below 2^53.
    EXPECT_EQ(final_total, double(done_ops.load()));
}

// A native histogram is made, observed (through the header's inline path and
// the exported function, whose plain-record fast path writes the sum too)
// and freed over and over in a thread registry while the exporter publishes
// it in every format: its creation takes the registry's lock like every
// other constructor, and every write of its sum is a relaxed one. The
// publisher reads record, state and sum under the lock or with relaxed
// loads; ThreadSanitizer reports any access that does neither.
TEST_F(ThreadRegistryTest, NativeHistogramsAreMadeAndObservedSafelyWhileTheExporterPublishes)
{
    prometheus_pass_check_lines = 16;
    std::atomic<bool> added{false}, finished{false}, stopped{false};
    std::atomic<int> made{0}, bodies{0};
    nuv_prometheus *p = nuv_prometheus_alloc();
    std::thread writer([&] {
        nuv_stats_registry *r = nuv_stats_thread_registry_new();
        const char *k[] = {"k", nullptr}, *lv[] = {"a", nullptr};
        nuv_stats_native_opts o = {};
        o.schema = 2;
        o.max_buckets = 20;
        nuv_metric *kept = nuv_stats_new_native_hist_v(r, "kept_native", "Native.", &o, nullptr);
        nuv_prometheus_add_registry(p, r);
        added = true;
        const auto t0 = std::chrono::steady_clock::now();
        // Bounded in time: 2000 rounds, and on until 30 bodies were written.
        for (int i = 0; (i < 2000 || bodies < 30) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10);
             i++) {
            nuv_metric *plain = nuv_stats_new_native_hist_v(r, "made_native", "Native.", &o, nullptr);
            nuv_metric *fam = nuv_stats_new_native_hist_v(r, "made_native_family", "Native.", &o, k);
            for (int j = 0; j < 20; j++) {
                const double x = std::ldexp(1.0, j % 9 - 4);
                nuv_stats_observev(plain, nullptr, x);
                (nuv_stats_observev)(plain, nullptr, x);
                (nuv_stats_observev)(kept, nullptr, x);
                nuv_stats_observev(fam, lv, x);
            }
            made++;
            nuv_stats_free_metric(fam);
            nuv_stats_free_metric(plain);
        }
        finished = true;
        while (!stopped)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        nuv_prometheus_remove_registry(p, r);
        nuv_stats_free_metric(kept);
        nuv_stats_thread_registry_free(r);
    });
    int seen = 0;
    run_in_loop([&] {
        while (!added) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
        while (!finished) {
            for (text_format f : {TEXT_OPENMETRICS, TEXT_004, TEXT_PROTOBUF}) {
                const std::string body = body_of(p, f);
                seen += body.find("kept_native") != std::string::npos;
                bodies++;
            }
        }
        stopped = true;
        writer.join();
        nuv_prometheus_free(p);
    });
    EXPECT_GT(made.load(), 0);
    EXPECT_GE(bodies.load(), 30);
    EXPECT_EQ(seen, bodies.load());
}

// The head and body of one scrape with this Accept header (none: "").
std::string scrape_with_accept(uint16_t port, const std::string &accept)
{
    int fd = tcp_connect(port, 10000);
    if (fd < 0)
        return "<connect failed>";
    const std::string req = "GET /metrics HTTP/1.1\r\n" + (accept.empty() ? "" : "Accept: " + accept + "\r\n") + "\r\n";
    std::string out;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// With a thread registry gathered, every answer is in the one format the
// Accept header chose, as without one: never a format it does not list.
TEST_F(ThreadRegistryTest, AGatheredPublicationAnswersInTheFormatTheAcceptChose)
{
    owner_thread owner;
    nuv_stats_registry *r = nullptr;
    nuv_metric *m = nullptr;
    owner.run([&] {
        r = nuv_stats_thread_registry_new();
        m = nuv_stats_new_counter_v(r, "jobs", "Jobs.", nullptr);
        nuv_stats_addv(m, nullptr, 1);
    });
    const std::string pb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
    struct accepted {
        std::string accept;
        const char *head; // the answer's status line and Content-Type
    };
    const accepted cases[] = {
        {"", "HTTP/1.1 200 OK\r\nContent-Length: "},
        {pb + ";q=0.5,text/plain;version=0.0.4;q=0.4", "Content-Type: application/vnd.google.protobuf; "},
        {"text/plain;version=0.0.4;q=0.5," + pb + ";q=0.4", "Content-Type: text/plain; version=0.0.4"},
        {"application/openmetrics-text;version=1.0.0", "Content-Type: application/openmetrics-text"},
        {"application/json", "HTTP/1.1 406 Not Acceptable\r\n"},
    };
    std::vector<std::string> got;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        owner.run([&] { nuv_prometheus_add_registry(p, r); });
        nuv_netaddr a;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
        ASSERT_EQ(nuv_prometheus_start(p, &a), 0);
        auto port = static_cast<uint16_t>(a.port);
        for (const accepted &c : cases)
            got.push_back(in_thread([&] { return scrape_with_accept(port, c.accept); }));
        nuv_prometheus_stop(p);
        owner.run([&] { nuv_prometheus_remove_registry(p, r); });
        nuv_prometheus_free(p);
    });
    owner.run([&] {
        nuv_stats_free_metric(m);
        nuv_stats_thread_registry_free(r);
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].accept);
        EXPECT_NE(got[i].find(cases[i].head), std::string::npos) << got[i].substr(0, 200);
        const bool om = got[i].find("application/openmetrics-text") != std::string::npos;
        EXPECT_EQ(om, i == 0 || i == 3) << got[i].substr(0, 200);
    }
    EXPECT_NE(got[0].find("jobs_total 1\n# EOF\n"), std::string::npos) << "no Accept: OpenMetrics";
}

// A thread that adds and removes its registry over and over while
// protobuf is scraped: whatever the scrape finds gathered when its pass
// begins, the answer is protobuf (the format was once chosen before the
// pass, and a registry that arrived in between ended the process).
TEST_F(ThreadRegistryTest, ProtobufScrapesWhileAThreadAddsAndRemovesItsRegistry)
{
    std::atomic<bool> leave{false};
    std::atomic<int> cycles{0};
    int answers = 0, wrong = 0;
    std::string wrong_head;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *own = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "own", "Own.", nullptr);
        nuv_stats_addv(own, nullptr, 1);
        nuv_netaddr a;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
        ASSERT_EQ(nuv_prometheus_start(p, &a), 0);
        auto port = static_cast<uint16_t>(a.port);
        std::thread adder([&] {
            nuv_stats_registry *r = nuv_stats_thread_registry_new();
            nuv_metric *m = nuv_stats_new_counter_v(r, "thread_jobs", "Jobs.", code_label);
            const char *lv[] = {"200", nullptr};
            nuv_stats_addv(m, lv, 1);
            while (!leave) {
                nuv_prometheus_add_registry(p, r);
                std::this_thread::yield();
                nuv_prometheus_remove_registry(p, r);
                cycles++;
            }
            nuv_stats_free_metric(m);
            nuv_stats_thread_registry_free(r);
        });
        in_thread([&] {
            const uint64_t until = get_abs_time_us() + 1500000;
            const std::string req = "GET /metrics HTTP/1.1\r\nAccept: application/vnd.google.protobuf;"
                                    "proto=io.prometheus.client.MetricFamily;encoding=delimited\r\n\r\n";
            while (get_abs_time_us() < until) {
                int fd = tcp_connect(port, 10000);
                if (fd < 0)
                    return false;
                if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
                    close(fd);
                    return false;
                }
                std::string out;
                char buf[4096];
                for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                    out.append(buf, static_cast<size_t>(n));
                close(fd);
                answers++;
                if (out.find("\r\nContent-Type: application/vnd.google.protobuf; proto=io.prometheus.client."
                             "MetricFamily; encoding=delimited\r\n") == std::string::npos) {
                    wrong++;
                    wrong_head = out.substr(0, 200);
                }
            }
            return true;
        });
        leave = true;
        in_thread([&] {
            adder.join();
            return true;
        });
        nuv_prometheus_stop(p);
        nuv_stats_free_metric(own);
        nuv_prometheus_free(p);
    });
    EXPECT_GT(answers, 10);
    EXPECT_GT(cycles.load(), 10);
    EXPECT_EQ(wrong, 0) << wrong_head;
}

TEST_F(ThreadRegistryDeathTest, AThreadThatEndsWithItsRegistryAddedIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            nuv_prometheus *p = nuv_prometheus_alloc();
            std::thread([p] { nuv_prometheus_add_registry(p, nuv_stats_thread_registry_new()); }).join();
        },
        "BUG: thread_registry: nuv_stats_thread_registry_new: line [0-9]+: a thread ended with its registry still "
        "added to an exporter");
    EXPECT_DEATH(
        {
            nuv_prometheus *p = nuv_prometheus_alloc();
            nuv_stats_registry *r = nuv_stats_thread_registry_new();
            nuv_prometheus_add_registry(p, r);
            nuv_stats_thread_registry_free(r);
        },
        "BUG: thread_registry: nuv_stats_thread_registry_free: line [0-9]+: the registry is still added to an "
        "exporter");
    EXPECT_DEATH(
        {
            nuv_stats_registry *r = nuv_stats_thread_registry_new();
            nuv_stats_registry_fini(r);
        },
        "a thread registry is freed with nuv_stats_thread_registry_free");
}

// A family is summed, not one of its children.
TEST_F(ThreadRegistryDeathTest, SummingAChildIsMisuse)
{
    nuv_stats_registry r;
    nuv_stats_registry_init(&r);
    nuv_metric *f = nuv_stats_new_counter_v(&r, "hits", "H.", LV("code"));
    nuv_metric_l *child = nuv_stats_get_with_lvs(f, LV("200"));
    EXPECT_DEATH(nuv_stats_sum_across_registries(NUV_CHILD_METRIC(child)),
                 "BUG: summed: nuv_stats_sum_across_registries: line [0-9]+: assertion "
                 "'!\\(m->flags & NUV_METRIC_CHILD\\)' failed");
    nuv_stats_free_metric(NUV_CHILD_METRIC(child));
    nuv_stats_free_metric(f);
    nuv_stats_registry_fini(&r);
}

} // namespace

