// Registries on several event loops gathered by one exporter: the merged
// text (exact, and read back by the strict python parser), loops that end
// or do not answer, removal while a pass runs, and adding and removing
// while scrapes come in.
#include "exporter/exporter.h"
#include "exposition/exposition.h"
#include "model/cursor.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace {

class GatherTest : public NuvTest {
protected:
    void TearDown() override
    {
        prometheus_gather_deadline_ms = 2000;
        nuv_process *p = nuv_init();
        EXPECT_EQ(p->co_total, p->co_pooled) << "a coroutine is left";
        NuvTest::TearDown();
    }
};




// An event loop on a thread of its own, kept running by a sleeping first
// coroutine until stop().
class loop_thread {
public:
    loop_thread()
    {
        th_ = std::thread([this] {
            run_in_loop([this] {
                host_ctx_ = nuv_co_current()->ctx;
                ref_.store(nuv_loop_ref_get());
                int64_t ms = 120000;
                nuv_co_io_wait_cancelable(&ms);
            });
        });
        while (!ref_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~loop_thread()
    {
        if (th_.joinable())
            th_.join();
        nuv_loop_ref_put(ref_.load());
    }
    // Runs f in a coroutine of this loop and waits for it (from a coroutine).
    int on(std::function<void()> f)
    {
        return nuv_co_loop_call(
            ref_.load(), [](void *a) { (*static_cast<std::function<void()> *>(a))(); }, nullptr, &f);
    }
    // From a coroutine of another loop: lets the loop end, and waits for it.
    void stop()
    {
        EXPECT_EQ(on([this] { nuv_context_cancel(host_ctx_); }), 0);
        while (!ended()) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
        th_.join();
    }

private:
    bool ended()
    {
        int rc = nuv_co_loop_call(ref_.load(), [](void *) {}, nullptr, nullptr);
        return rc == -ESHUTDOWN;
    }
    std::thread th_;
    std::atomic<nuv_loop_ref *> ref_{nullptr};
    nuv_context *host_ctx_ = nullptr;
};

// A registry with its metrics, made and freed on its loop's thread.
struct owned_registry {
    nuv_stats_registry reg;
    std::vector<nuv_metric *> metrics;
    std::vector<nuv_stats_collector *> collectors;
    void init(const char *loop_label)
    {
        nuv_stats_registry_init(&reg);
        const char *names[] = {"loop", nullptr};
        const char *values[] = {loop_label, nullptr};
        nuv_stats_registry_set_labels(&reg, names, values);
    }
    nuv_metric *keep(nuv_metric *m)
    {
        metrics.push_back(m);
        return m;
    }
    void fini()
    {
        for (nuv_stats_collector *c : collectors)
            nuv_stats_remove_collector(c);
        collectors.clear();
        for (nuv_metric *m : metrics)
            nuv_stats_free_metric(m);
        metrics.clear();
        nuv_stats_registry_fini(&reg);
    }
};

// From a coroutine of another loop: removes r from p on r's loop and frees
// it there; the loop call's result.
int detach(loop_thread &l, nuv_prometheus *p, owned_registry &r)
{
    return l.on([&] {
        nuv_prometheus_remove_registry(p, &r.reg);
        r.fini();
    });
}

const char *const code_label[] = {"code", nullptr};

std::string body_of(nuv_prometheus *p, bool for_log = false, text_format format = TEXT_OPENMETRICS)
{
    bufqueue q;
    bufqueue_init(&q);
    prometheus_body(p, &q, for_log, format);
    std::string s = bufqueue_string(&q);
    bufqueue_clear(&q);
    return s;
}

// The scenario of three registries on three loops: a family in all (with a
// histogram family in two), one in one only, one whose type differs on the
// second loop and whose bounds differ on the third. The third writes its
// families in another order than the merge.
void fill_own(nuv_prometheus *p, std::vector<nuv_metric *> *own)
{
    nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
    const char *names[] = {"loop", nullptr}, *values[] = {"0", nullptr};
    nuv_stats_registry_set_labels(r, names, values);
    const char *lv200[] = {"200", nullptr};
    own->push_back(nuv_stats_new_counter_v(r, "requests", "Requests.", code_label));
    nuv_stats_addv(own->back(), lv200, 1);
    own->push_back(nuv_stats_new_gauge_v(r, "mixed", "Mixed.", nullptr));
    nuv_stats_setv(own->back(), nullptr, 5);
    const double b1[] = {1};
    own->push_back(nuv_stats_new_hist_v(r, "latency", "Latency.", b1, 1, nullptr));
    nuv_stats_observev(own->back(), nullptr, 0.5);
}

void fill_b(owned_registry *b)
{
    b->init("1");
    const char *lv200[] = {"200", nullptr};
    nuv_stats_addv(b->keep(nuv_stats_new_counter_v(&b->reg, "requests", "Requests.", code_label)), lv200, 2);
    nuv_stats_setv(b->keep(nuv_stats_new_gauge_v(&b->reg, "only_b", "Only on loop 1.", nullptr)), nullptr, 7);
    nuv_stats_addv(b->keep(nuv_stats_new_counter_v(&b->reg, "mixed", "Mixed.", nullptr)), nullptr, 9);
    const double b1[] = {1};
    nuv_stats_observev(b->keep(nuv_stats_new_hist_v(&b->reg, "latency", "Latency.", b1, 1, nullptr)), nullptr, 3);
}

void fill_c(owned_registry *c)
{
    c->init("2");
    const double b2[] = {2};
    nuv_stats_observev(c->keep(nuv_stats_new_hist_v(&c->reg, "latency", "Latency.", b2, 1, nullptr)), nullptr, 1);
    nuv_stats_setv(c->keep(nuv_stats_new_gauge_v(&c->reg, "mixed", "Mixed.", nullptr)), nullptr, 6);
    const char *lv500[] = {"500", nullptr};
    nuv_stats_addv(c->keep(nuv_stats_new_counter_v(&c->reg, "requests", "Requests.", code_label)), lv500, 3);
}

const char merged_text[] = "# HELP requests Requests.\n"
                           "# TYPE requests counter\n"
                           "requests_total{loop=\"0\",code=\"200\"} 1\n"
                           "requests_total{loop=\"1\",code=\"200\"} 2\n"
                           "requests_total{loop=\"2\",code=\"500\"} 3\n"
                           "# HELP mixed Mixed.\n"
                           "# TYPE mixed gauge\n"
                           "mixed{loop=\"0\"} 5\n"
                           "mixed{loop=\"2\"} 6\n"
                           "# HELP latency Latency.\n"
                           "# TYPE latency histogram\n"
                           "latency_bucket{le=\"1.0\",loop=\"0\"} 1\n"
                           "latency_bucket{le=\"+Inf\",loop=\"0\"} 1\n"
                           "latency_sum{loop=\"0\"} 0.5\n"
                           "latency_count{loop=\"0\"} 1\n"
                           "latency_bucket{le=\"1.0\",loop=\"1\"} 0\n"
                           "latency_bucket{le=\"+Inf\",loop=\"1\"} 1\n"
                           "latency_sum{loop=\"1\"} 3\n"
                           "latency_count{loop=\"1\"} 1\n"
                           "# HELP only_b Only on loop 1.\n"
                           "# TYPE only_b gauge\n"
                           "only_b{loop=\"1\"} 7\n"
                           "# EOF\n";

// What the strict parser must read back from merged_text.
const char merged_json[] = R"({"timestamp": null, "families": [
 {"name": "requests", "type": "counter", "help": "Requests.", "samples": [
   {"name": "requests_total", "labels": {"loop": "0", "code": "200"}, "value": "1"},
   {"name": "requests_total", "labels": {"loop": "1", "code": "200"}, "value": "2"},
   {"name": "requests_total", "labels": {"loop": "2", "code": "500"}, "value": "3"}]},
 {"name": "mixed", "type": "gauge", "help": "Mixed.", "samples": [
   {"name": "mixed", "labels": {"loop": "0"}, "value": "5"},
   {"name": "mixed", "labels": {"loop": "2"}, "value": "6"}]},
 {"name": "latency", "type": "histogram", "help": "Latency.", "samples": [
   {"name": "latency_bucket", "labels": {"loop": "0"}, "le": "1", "value": "1"},
   {"name": "latency_bucket", "labels": {"loop": "0"}, "le": "inf", "value": "1"},
   {"name": "latency_sum", "labels": {"loop": "0"}, "value": "0.5"},
   {"name": "latency_count", "labels": {"loop": "0"}, "value": "1"},
   {"name": "latency_bucket", "labels": {"loop": "1"}, "le": "1", "value": "0"},
   {"name": "latency_bucket", "labels": {"loop": "1"}, "le": "inf", "value": "1"},
   {"name": "latency_sum", "labels": {"loop": "1"}, "value": "3"},
   {"name": "latency_count", "labels": {"loop": "1"}, "value": "1"}]},
 {"name": "only_b", "type": "gauge", "help": "Only on loop 1.", "samples": [
   {"name": "only_b", "labels": {"loop": "1"}, "value": "7"}]}]})";

// Runs the strict parser of /usr/bin/python3 over text; 0 when it reads back
// what json says (tests/openmetrics_check.py).
int python_check(const std::string &text, const std::string &json, std::string *err)
{
    std::string dir = temp_template("nuv_gather_test.XXXXXX");
    if (!mkdtemp(dir.data()))
        return -1;
    std::ofstream(dir + "/text.openmetrics", std::ios::binary) << text;
    std::ofstream(dir + "/expected.json", std::ios::binary) << json;
    std::string cmd = std::string("/usr/bin/python3 '") + NUV_TESTS_DIR + "/openmetrics_check.py' '" + dir +
                      "/text.openmetrics' '" + dir + "/expected.json' 2>'" + dir + "/stderr.txt'";
    int rc = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(dir + "/stderr.txt").rdbuf();
    *err = ss.str();
    for (const char *f : {"/text.openmetrics", "/expected.json", "/stderr.txt"})
        unlink((dir + f).c_str());
    rmdir(dir.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST_F(GatherTest, ThreeRegistriesOnThreeLoopsMergeIntoOneValidText)
{
    LogCapture log;
    loop_thread lb, lc;
    owned_registry b, c;
    std::vector<nuv_metric *> own;
    std::string first, second, text004;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        fill_own(p, &own);
        EXPECT_EQ(lb.on([&] {
            fill_b(&b);
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        EXPECT_EQ(lc.on([&] {
            fill_c(&c);
            nuv_prometheus_add_registry(p, &c.reg);
        }),
                  0);
        first = body_of(p);
        second = body_of(p);
        text004 = body_of(p, false, TEXT_004);
        EXPECT_EQ(detach(lb, p, b), 0);
        EXPECT_EQ(detach(lc, p, c), 0);
        // Nothing gathered any more: the plain pass of the own registry.
        std::string alone = body_of(p);
        bufqueue q;
        bufqueue_init(&q);
        nuv_stats_serialize_all(NUV_PROMETHEUS_REGISTRY(p), &q);
        EXPECT_EQ(alone, bufqueue_string(&q));
        bufqueue_clear(&q);
        for (nuv_metric *m : own)
            nuv_stats_free_metric(m);
        nuv_prometheus_free(p);
        lb.stop();
        lc.stop();
    });
    EXPECT_EQ(first, merged_text);
    EXPECT_EQ(second, merged_text);
    // The 0.0.4 text (text/plain clients, the push gateway): a counter is
    // described under its sample name, and there is no end line.
    std::string want004 = merged_text;
    const std::string om_counter = "# HELP requests Requests.\n# TYPE requests counter\n";
    want004.replace(want004.find(om_counter), om_counter.size(),
                    "# HELP requests_total Requests.\n# TYPE requests_total counter\n");
    want004.resize(want004.size() - std::strlen("# EOF\n"));
    EXPECT_EQ(text004, want004);
    EXPECT_EQ(log.count("prometheus: family 'mixed' differs between registries"), 1u);
    EXPECT_EQ(log.count("prometheus: family 'latency' differs between registries"), 1u);
    EXPECT_EQ(log.lines().size(), 2u);

    if (std::system("/usr/bin/python3 -c 'import prometheus_client.openmetrics.parser' >/dev/null 2>&1") != 0) {
        if (!getenv("CI"))
            GTEST_SKIP() << "/usr/bin/python3 has no prometheus_client (install python3-prometheus-client)";
        FAIL() << "/usr/bin/python3 has no prometheus_client, and CI is set";
    }
    std::string err;
    EXPECT_EQ(python_check(first, merged_json, &err), 0) << err;
}

// Native histograms are compared by their classic bounds, which a plain one
// keeps apart from the record's head: two whose bounds differ are two
// families, the second left out (both had read as bound-less and merged).
TEST_F(GatherTest, NativeHistogramsWithOtherClassicBoundsDiffer)
{
    LogCapture log;
    loop_thread lb;
    owned_registry b;
    std::string text;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_native_opts o{};
        o.max_buckets = 10;
        const double b1[] = {1}, b2[] = {2};
        o.bounds = b1;
        o.nbounds = 1;
        nuv_metric *own = nuv_stats_new_native_hist_v(NUV_PROMETHEUS_REGISTRY(p), "nat", "Native.", &o, nullptr);
        nuv_stats_observev(own, nullptr, 0.5);
        EXPECT_EQ(lb.on([&] {
            b.init("1");
            nuv_stats_native_opts o2 = o;
            o2.bounds = b2;
            nuv_stats_observev(b.keep(nuv_stats_new_native_hist_v(&b.reg, "nat", "Native.", &o2, nullptr)), nullptr,
                               0.5);
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        text = body_of(p);
        EXPECT_EQ(detach(lb, p, b), 0);
        nuv_stats_free_metric(own);
        nuv_prometheus_free(p);
        lb.stop();
    });
    EXPECT_EQ(text, "# HELP nat Native.\n# TYPE nat histogram\nnat_bucket{le=\"1.0\"} 1\nnat_bucket{le=\"+Inf\"} 1\n"
                    "nat_sum 0.5\nnat_count 1\n# EOF\n");
    EXPECT_EQ(log.count("prometheus: family 'nat' differs between registries"), 1u);
}

TEST_F(GatherTest, LogSnapshotsDescribeAFamilyOncePerFileAndStampEveryLine)
{
    loop_thread lb;
    owned_registry b;
    std::string snap1, snap2, snap3;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "depth", "Depth.", nullptr);
        EXPECT_EQ(lb.on([&] {
            b.init("1");
            nuv_stats_setv(b.keep(nuv_stats_new_gauge_v(&b.reg, "depth", "Depth.", nullptr)), nullptr, 4);
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        p->log_described = stream_descriptions_new(); // a new file, as the logger's start makes it
        snap1 = body_of(p, true);
        stream_descriptions_commit(p->log_described); // written whole
        snap2 = body_of(p, true);
        stream_descriptions_commit(p->log_described);
        EXPECT_EQ(detach(lb, p, b), 0);
        // The same file goes on without gathering: its description is there already.
        snap3 = body_of(p, true);
        nuv_stats_free_metric(g);
        nuv_prometheus_free(p);
        lb.stop();
    });
    EXPECT_TRUE(std::regex_match(snap3, std::regex("depth 0 [0-9]+\\.[0-9]{3}\n"))) << snap3;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(snap1, m, std::regex(" ([0-9]+\\.[0-9]{3})\n")));
    const std::string ts = m[1];
    EXPECT_EQ(snap1, "# HELP depth Depth.\n# TYPE depth gauge\ndepth 0 " + ts + "\ndepth{loop=\"1\"} 4 " + ts + "\n");
    ASSERT_TRUE(std::regex_search(snap2, m, std::regex(" ([0-9]+\\.[0-9]{3})\n")));
    const std::string ts2 = m[1];
    EXPECT_EQ(snap2, "depth 0 " + ts2 + "\ndepth{loop=\"1\"} 4 " + ts2 + "\n");
}

// The merge keeps the rule a registry keeps at construction: a family whose
// names meet those of a family already in the publication (a counter x and
// a gauge x_total; a gauge h_sum and a histogram h; a gauge z_total and a
// counter z) is left out, and logged once.
TEST_F(GatherTest, AFamilyWhoseNamesMeetAnotherOneInThePublicationIsLeftOutAndLoggedOnce)
{
    LogCapture log;
    loop_thread lb;
    owned_registry b;
    std::string body1, body2, body004;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
        const double one[] = {1};
        std::vector<nuv_metric *> own = {
            nuv_stats_new_counter_v(r, "x", "X.", nullptr),
            nuv_stats_new_hist_v(r, "h", "H.", one, 1, nullptr),
            nuv_stats_new_gauge_v(r, "z_total", "Z.", nullptr),
        };
        nuv_stats_addv(own[0], nullptr, 1);
        EXPECT_EQ(lb.on([&] {
            b.init("1");
            nuv_stats_setv(b.keep(nuv_stats_new_gauge_v(&b.reg, "x_total", "Other.", nullptr)), nullptr, 2);
            nuv_stats_setv(b.keep(nuv_stats_new_gauge_v(&b.reg, "h_sum", "Other.", nullptr)), nullptr, 2);
            nuv_stats_addv(b.keep(nuv_stats_new_counter_v(&b.reg, "z", "Other.", nullptr)), nullptr, 2);
            nuv_stats_setv(b.keep(nuv_stats_new_gauge_v(&b.reg, "ok", "Ok.", nullptr)), nullptr, 3);
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        body1 = body_of(p);
        body2 = body_of(p);
        body004 = body_of(p, false, TEXT_004);
        EXPECT_EQ(detach(lb, p, b), 0);
        for (nuv_metric *m : own)
            nuv_stats_free_metric(m);
        nuv_prometheus_free(p);
        lb.stop();
    });
    const std::string own_text = "# HELP x X.\n# TYPE x counter\nx_total 1\n"
                                 "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1.0\"} 0\nh_bucket{le=\"+Inf\"} 0\n"
                                 "h_sum 0\nh_count 0\n"
                                 "# HELP z_total Z.\n# TYPE z_total gauge\nz_total 0\n";
    EXPECT_EQ(body1, own_text + "# HELP ok Ok.\n# TYPE ok gauge\nok{loop=\"1\"} 3\n# EOF\n");
    EXPECT_EQ(body2, body1);
    EXPECT_EQ(body004, "# HELP x_total X.\n# TYPE x_total counter\nx_total 1\n"
                       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1.0\"} 0\nh_bucket{le=\"+Inf\"} 0\n"
                       "h_sum 0\nh_count 0\n"
                       "# HELP z_total Z.\n# TYPE z_total gauge\nz_total 0\n"
                       "# HELP ok Ok.\n# TYPE ok gauge\nok{loop=\"1\"} 3\n");
    EXPECT_EQ(log.count("prometheus: family 'x_total' left out: its names meet those of family 'x'"), 1u);
    EXPECT_EQ(log.count("prometheus: family 'h_sum' left out: its names meet those of family 'h'"), 1u);
    EXPECT_EQ(log.count("prometheus: family 'z' left out: its names meet those of family 'z_total'"), 1u);
    EXPECT_EQ(log.count("left out"), 3u);
}

TEST_F(GatherTest, ALoopThatEndedWhileGatheredIsLeftOutWithoutAHang)
{
    LogCapture log;
    loop_thread lb, lc;
    owned_registry b, c;
    std::string body1, body2;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        for (auto [l, r, label] : {std::tuple{&lb, &b, "1"}, std::tuple{&lc, &c, "2"}})
            EXPECT_EQ(l->on([&, r = r, label = label] {
                r->init(label);
                nuv_stats_setv(r->keep(nuv_stats_new_gauge_v(&r->reg, "up", "Up.", nullptr)), nullptr, 1);
                nuv_prometheus_add_registry(p, &r->reg);
            }),
                      0);
        lb.stop(); // its host forgot to remove the registry
        body1 = body_of(p);
        body2 = body_of(p);
        EXPECT_EQ(detach(lc, p, c), 0);
        nuv_prometheus_remove_registry(p, &b.reg); // from here: its loop has ended
        nuv_prometheus_free(p);
        lc.stop();
    });
    b.fini(); // its loop is gone; the records are plain memory now
    const std::string want = "# HELP up Up.\n# TYPE up gauge\nup{loop=\"2\"} 1\n# EOF\n";
    EXPECT_EQ(body1, want);
    EXPECT_EQ(body2, want);
    EXPECT_EQ(log.count("prometheus: registry 1 left out: its loop has ended"), 1u);
}

TEST_F(GatherTest, ARegistryThatDoesNotAnswerInTimeIsLeftOutAndTheTextStillComes)
{
    LogCapture log;
    prometheus_gather_deadline_ms = 50;
    loop_thread lb;
    owned_registry b;
    std::string body;
    // A collector that keeps the pass away until the test lets it go (at
    // most 10 s), so the pass outlasts the deadline however slow the machine.
    struct gate {
        std::atomic<bool> release{false}, ended{false};
    } slow;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "own", "Own.", nullptr);
        EXPECT_EQ(lb.on([&] {
            b.init("1");
            nuv_stats_setv(b.keep(nuv_stats_new_gauge_v(&b.reg, "slow", "Slow.", nullptr)), nullptr, 1);
            b.collectors.push_back(nuv_stats_add_collector(
                &b.reg,
                [](void *arg) {
                    auto *s = static_cast<gate *>(arg);
                    for (int i = 0; i < 10000 && !s->release; i++) {
                        int64_t ms = 1;
                        nuv_co_io_wait_cancelable(&ms);
                    }
                    s->ended = true;
                },
                &slow));
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        body = body_of(p);
        EXPECT_FALSE(slow.ended) << "the text came before the slow pass ended";
        // Removal waits for the pass that is still running there: let go
        // of the collector and remove in one go on its loop, so the
        // collector cannot have ended before the removal began.
        EXPECT_EQ(lb.on([&] {
            slow.release = true;
            EXPECT_FALSE(slow.ended);
            nuv_prometheus_remove_registry(p, &b.reg);
            EXPECT_TRUE(slow.ended) << "removal returned while the pass ran";
            b.fini();
        }),
                  0);
        nuv_stats_free_metric(g);
        nuv_prometheus_free(p);
        lb.stop();
    });
    EXPECT_EQ(body, "# HELP own Own.\n# TYPE own gauge\nown 0\n# EOF\n");
    EXPECT_EQ(log.count("prometheus: registry 1 left out: no answer within 50 ms"), 1u);
}

// A registry whose loop ended before it was removed is removed afterwards
// from its thread, with a new loop there or with none: the stored handle of
// the ended loop is no longer the thread's, and no pass can run any more.
TEST_F(GatherTest, ARegistryIsRemovedAfterItsLoopEndedFromItsThreadWithANewLoopOrNone)
{
    nuv_prometheus *p = nuv_prometheus_alloc();
    owned_registry a, b;
    std::thread t([&] {
        run_in_loop([&] {
            a.init("1");
            b.init("2");
            nuv_prometheus_add_registry(p, &a.reg);
            nuv_prometheus_add_registry(p, &b.reg);
        });
        run_in_loop([&] { nuv_prometheus_remove_registry(p, &a.reg); });
        nuv_prometheus_remove_registry(p, &b.reg);
        a.fini();
        b.fini();
    });
    t.join();
    EXPECT_EQ(prometheus_gather_added(p->gather), 0u);
    nuv_prometheus_free(p);
}

// A gathered loop whose thread is stuck (a collector that blocks it) keeps
// the exporter's loop from ending no longer: the publication gave up on its
// pass, and the exporter's loop ends while that pass is still stuck there.
TEST_F(GatherTest, AStuckGatheredLoopDoesNotKeepTheExportersLoopFromEnding)
{
    LogCapture log;
    prometheus_gather_deadline_ms = 50;
    loop_thread lb;
    owned_registry b;
    struct gate {
        std::atomic<bool> entered{false}, release{false}, ended{false};
    } stuck;
    nuv_prometheus *p = nullptr;
    std::string body;
    run_in_loop([&] {
        p = nuv_prometheus_alloc();
        EXPECT_EQ(lb.on([&] {
            b.init("1");
            nuv_stats_setv(b.keep(nuv_stats_new_gauge_v(&b.reg, "stuck", "Stuck.", nullptr)), nullptr, 1);
            b.collectors.push_back(nuv_stats_add_collector(
                &b.reg,
                [](void *arg) {
                    auto *s = static_cast<gate *>(arg);
                    s->entered = true;
                    for (int i = 0; i < 10000 && !s->release; i++) // blocks the thread, at most 10 s
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    s->ended = true;
                },
                &stuck));
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        body = body_of(p);
    });
    const bool ended_first = stuck.entered && !stuck.ended;
    stuck.release = true;
    EXPECT_TRUE(ended_first) << "the exporter's loop waited for the stuck pass";
    EXPECT_EQ(body, "# EOF\n");
    EXPECT_EQ(log.count("prometheus: registry 1 left out: no answer within 50 ms"), 1u);
    run_in_loop([&] {
        EXPECT_EQ(lb.on([&] {
            nuv_prometheus_remove_registry(p, &b.reg);
            EXPECT_TRUE(stuck.ended);
            b.fini();
        }),
                  0);
        nuv_prometheus_free(p);
        lb.stop();
    });
}

// A pass that was posted while the registry's loop was busy, and that the
// loop gets to only after the registry was removed and freed, leaves the
// registry alone.
TEST_F(GatherTest, APassThatBeginsAfterTheRemovalLeavesTheRegistryAlone)
{
    loop_thread lb;
    owned_registry *b = new owned_registry;
    std::string body;
    std::atomic<bool> blocking{false}, removed{false};
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        EXPECT_EQ(lb.on([&] {
            b->init("1");
            nuv_stats_setv(b->keep(nuv_stats_new_gauge_v(&b->reg, "gone", "Gone.", nullptr)), nullptr, 1);
            nuv_prometheus_add_registry(p, &b->reg);
            // Runs once this call returned: holds the loop's thread, then
            // removes and frees the registry before the loop sees the pass.
            spawn([&] {
                blocking = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                nuv_prometheus_remove_registry(p, &b->reg);
                b->fini();
                delete b;
                b = nullptr;
                removed = true;
            });
        }),
                  0);
        EXPECT_TRUE(await([&] { return blocking.load(); }));
        body = body_of(p);
        EXPECT_TRUE(removed);
        nuv_prometheus_free(p);
        lb.stop();
    });
    EXPECT_EQ(body, "# EOF\n");
}

// Scrapes over loopback from plain threads while three loops add, fill,
// remove and free their registries again and again. Every answer is a
// complete text; the sanitizer build checks that no pass touches a
// registry after its removal.

std::string scrape(uint16_t port)
{
    int fd = tcp_connect(port);
    if (fd < 0)
        return "<connect failed>";
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return "<send failed>";
    }
    std::string out;
    char buf[65536];
    for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<size_t>(r));
    close(fd);
    return out;
}

TEST_F(GatherTest, AddAndRemoveWhileScrapesComeIn)
{
    constexpr int loops = 3, cycles = 25, clients = 2, scrapes = 30, max_scrapes = 5000;
    std::vector<std::unique_ptr<loop_thread>> threads;
    for (int i = 0; i < loops; i++)
        threads.push_back(std::make_unique<loop_thread>());
    std::atomic<int> complete{0}, incomplete{0}, with_gathered{0};
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "own", "Own.", nullptr);
        nuv_netaddr addr;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &addr), 0);
        ASSERT_EQ(nuv_prometheus_start(p, &addr), 0);
        const uint16_t port = static_cast<uint16_t>(addr.port);

        std::atomic<int> churners{loops};
        for (int i = 0; i < loops; i++) {
            loop_thread *l = threads[static_cast<size_t>(i)].get();
            spawn([&, l, i] {
                for (int k = 0; k < cycles; k++) {
                    EXPECT_EQ(l->on([&, i, k] {
                        auto *r = new owned_registry;
                        std::string label = std::to_string(i);
                        r->init(label.c_str());
                        const char *lv[] = {"200", nullptr};
                        for (int f = 0; f < 5; f++) {
                            std::string name = "family_" + std::to_string((f + k) % 7);
                            nuv_stats_addv(r->keep(nuv_stats_new_counter_v(&r->reg, name.c_str(), "F.", code_label)),
                                           lv, 1);
                        }
                        nuv_prometheus_add_registry(p, &r->reg);
                        int64_t ms = 1 + (k % 3);
                        nuv_co_io_wait_cancelable(&ms);
                        nuv_prometheus_remove_registry(p, &r->reg);
                        r->fini();
                        delete r;
                    }),
                              0);
                }
                churners--;
            });
        }
        std::vector<std::thread> cl;
        std::atomic<int> clients_left{clients};
        for (int c = 0; c < clients; c++)
            cl.emplace_back([&] {
                // At least `scrapes` each, and on while the loops churn.
                for (int s = 0; s < max_scrapes && (s < scrapes || churners > 0); s++) {
                    std::string r = scrape(port);
                    bool ok = r.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && r.size() > 6 &&
                              r.compare(r.size() - 6, 6, "# EOF\n") == 0 && r.find("own 0\n") != std::string::npos;
                    (ok ? complete : incomplete)++;
                    if (r.find("{loop=\"") != std::string::npos)
                        with_gathered++;
                }
                clients_left--;
            });
        EXPECT_TRUE(await([&] { return churners == 0 && clients_left == 0; }));
        for (auto &t : cl)
            t.join();
        nuv_prometheus_stop(p);
        nuv_stats_free_metric(g);
        nuv_prometheus_free(p);
        for (auto &t : threads)
            t->stop();
    });
    EXPECT_GE(complete, clients * scrapes);
    EXPECT_EQ(incomplete, 0);
    EXPECT_GT(with_gathered, 0) << "no scrape met a gathered registry";
}

// The passes of gathered registries yield on their own loops as the
// exporter's own does: every checkpoint yields here (slice 0, a check after
// every line), so the registry's loop runs between any two lines.
class GatherYieldTest : public GatherTest {
protected:
    void SetUp() override
    {
        GatherTest::SetUp();
        prometheus_slice_us = 0;
        prometheus_pass_check_lines = 1;
    }
    void TearDown() override
    {
        prometheus_slice_us = 1000;
        prometheus_pass_check_lines = 256;
        prometheus_pass_yield = prometheus_yield;
        GatherTest::TearDown();
    }
};

// The lines of `text` that begin with `head`.
std::vector<std::string> lines_of(const std::string &text, const std::string &head)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(head, 0) == 0)
            out.push_back(l);
    return out;
}

double value_of(const std::string &text, const std::string &head)
{
    std::vector<std::string> l = lines_of(text, head + " ");
    return l.size() == 1 ? std::stod(l[0].substr(head.size() + 1)) : -1;
}

// On the registry's loop, a ticking coroutine sets two gauges, one first and
// one last in the registry, each time the loop runs it; once the gathered
// pass stands inside the 40-child family (its cursor says so), it frees that
// family and the next one. The merged text has the first gauge older than
// the last (the loop ran in between), the family freed in the middle
// written up to where it was, the next one not at all, the rest whole.
TEST_F(GatherYieldTest, AGatheredPassYieldsOnItsLoopWhileTheHostFreesFamilies)
{
    loop_thread lb;
    owned_registry b;
    nuv_metric *first = nullptr, *fam_f = nullptr, *fam_n = nullptr, *fam_k = nullptr, *last = nullptr;
    std::string before, body;
    std::atomic<bool> stop{false}, ticker_done{false};
    std::atomic<int> seen_inside{0};
    bool freed = false;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        EXPECT_EQ(lb.on([&] {
            b.init("1");
            first = nuv_stats_new_gauge_v(&b.reg, "tick_first", "First.", nullptr);
            fam_f = nuv_stats_new_counter_v(&b.reg, "fam_f", "F.", code_label);
            fam_n = nuv_stats_new_gauge_v(&b.reg, "fam_n", "N.", code_label);
            fam_k = b.keep(nuv_stats_new_counter_v(&b.reg, "fam_k", "K.", code_label));
            last = nuv_stats_new_gauge_v(&b.reg, "tick_last", "Last.", nullptr);
            b.keep(first);
            b.keep(last);
            for (int i = 0; i < 40; i++) {
                std::string v = std::to_string(i);
                const char *lv[] = {v.c_str(), nullptr};
                nuv_stats_addv(fam_f, lv, i + 1);
                if (i < 3)
                    nuv_stats_setv(fam_n, lv, i + 1);
                if (i < 5)
                    nuv_stats_addv(fam_k, lv, i + 1);
            }
            bufqueue q;
            bufqueue_init(&q);
            nuv_stats_serialize_all(&b.reg, &q);
            before = bufqueue_string(&q);
            bufqueue_clear(&q);
            nuv_prometheus_add_registry(p, &b.reg);
            spawn([&] {
                for (double tick = 1; !stop; tick++) {
                    nuv_stats_setv(first, nullptr, tick);
                    nuv_stats_setv(last, nullptr, tick);
                    registry_cursor *c = registry_cursors_open;
                    if (!freed && c && c->registry == &b.reg && c->at == &fam_f->link && c->child &&
                        ++seen_inside == 5) {
                        nuv_stats_free_metric(fam_f);
                        nuv_stats_free_metric(fam_n);
                        freed = true;
                    }
                    nuv_co_schedule();
                }
                ticker_done = true;
            });
        }),
                  0);
        body = body_of(p);
        EXPECT_EQ(lb.on([&] {
            stop = true;
            EXPECT_TRUE(await([&] { return ticker_done.load(); }));
            nuv_prometheus_remove_registry(p, &b.reg);
            if (!freed) {
                nuv_stats_free_metric(fam_f);
                nuv_stats_free_metric(fam_n);
            }
            b.fini();
        }),
                  0);
        nuv_prometheus_free(p);
        lb.stop();
    });
    ASSERT_TRUE(freed) << "the pass was never seen inside fam_f";
    const double t_first = value_of(body, "tick_first{loop=\"1\"}"),
                 t_last = value_of(body, "tick_last{loop=\"1\"}");
    EXPECT_GT(t_first, 0);
    EXPECT_GT(t_last, t_first) << "the registry's loop did not run during the pass";

    // What the pass wrote of fam_f is the start of its synchronous text.
    const std::vector<std::string> all_f = lines_of(before, "fam_f_total{"), got_f = lines_of(body, "fam_f_total{");
    ASSERT_EQ(all_f.size(), 40u);
    EXPECT_GE(got_f.size(), 5u);
    EXPECT_LT(got_f.size(), 40u);
    // The whole text: the synchronous one with the ticks of this pass, fam_f
    // cut where it was freed and fam_n left out (it wrote nothing).
    std::string want;
    size_t f_lines = 0;
    std::istringstream in(before);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("tick_first{", 0) == 0)
            l = "tick_first{loop=\"1\"} " + std::to_string(static_cast<long long>(t_first));
        else if (l.rfind("tick_last{", 0) == 0)
            l = "tick_last{loop=\"1\"} " + std::to_string(static_cast<long long>(t_last));
        else if (l.rfind("fam_f_total{", 0) == 0 && f_lines++ >= got_f.size())
            continue;
        else if (l.find("fam_n") != std::string::npos)
            continue;
        want += l + "\n";
    }
    EXPECT_EQ(body, want);
}

// The exporter gives up on a gathered pass that yields on its loop (the
// deadline), and is even freed, while the pass goes on: the pass touches
// nothing of it and runs to its end.
bool release_remote = false; // read on the registry's loop only
std::atomic<int> remote_yields{0};
void held_remote_yield(nuv_prometheus *p)
{
    if (!p) { // a gathered pass on its own loop
        remote_yields++;
        for (int i = 0; i < 5000 && !release_remote; i++) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
    }
    prometheus_yield(p);
}

TEST_F(GatherYieldTest, APassTheExporterGaveUpOnRunsToItsEndWithoutIt)
{
    LogCapture log;
    prometheus_gather_deadline_ms = 50;
    prometheus_pass_yield = held_remote_yield;
    release_remote = false;
    remote_yields = 0;
    loop_thread lb;
    owned_registry b;
    std::string body;
    bool ended = false;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "own", "Own.", nullptr);
        EXPECT_EQ(lb.on([&] {
            b.init("1");
            nuv_metric *f = b.keep(nuv_stats_new_counter_v(&b.reg, "many", "Many.", code_label));
            for (int i = 0; i < 20; i++) {
                std::string v = std::to_string(i);
                const char *lv[] = {v.c_str(), nullptr};
                nuv_stats_addv(f, lv, 1);
            }
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        body = body_of(p);
        EXPECT_EQ(remote_yields, 1) << "the pass is held at its first yield";
        // The removal takes the registry out of the exporter at once and
        // then waits on its loop for the pass, which the exporter outlives
        // no longer: it is freed meanwhile.
        bool removed = false;
        EXPECT_EQ(lb.on([&] {
            spawn([&] {
                nuv_prometheus_remove_registry(p, &b.reg);
                removed = true;
            });
        }),
                  0);
        EXPECT_TRUE(await([&] { return prometheus_gather_added(p->gather) == 0; }));
        nuv_stats_free_metric(g);
        nuv_prometheus_free(p); // the pass on lb is still running
        EXPECT_EQ(lb.on([&] {
            EXPECT_FALSE(removed);
            release_remote = true;
            // The registry stays until the pass closed its cursor.
            ended = await([&] { return removed && registry_cursors_open == nullptr; });
            b.fini();
        }),
                  0);
        lb.stop();
    });
    EXPECT_TRUE(ended);
    EXPECT_GT(remote_yields, 20);
    EXPECT_EQ(body, "# HELP own Own.\n# TYPE own gauge\nown 0\n# EOF\n");
    EXPECT_EQ(log.count("prometheus: registry 1 left out: no answer within 50 ms"), 1u);
}

// A cap on a registry of another loop works there as on the exporter's:
// the gathered text shows its cap's children and its overflow line, each
// family's first overflow is logged once, and the exporter counts the
// overflows of both registries (the gathered one's as its previous pass read
// them).
TEST_F(GatherTest, CapsHoldInGatheredRegistriesAndTheExporterCountsTheirOverflows)
{
    LogCapture log;
    loop_thread lb;
    owned_registry b;
    std::string first, second;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(p);
        nuv_metric *own = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "hits", "Hits.", code_label);
        nuv_stats_family_set_max_children(own, 1);
        for (const char *v : {"a", "b", "c"}) {
            const char *lvs[] = {v, nullptr};
            nuv_stats_addv(own, lvs, 1);
        }
        EXPECT_EQ(lb.on([&] {
            b.init("b");
            nuv_stats_set_max_children(&b.reg, 2);
            nuv_metric *f = b.keep(nuv_stats_new_counter_v(&b.reg, "hits", "Hits.", code_label));
            for (const char *v : {"a", "b", "c", "d", "e"}) {
                const char *lvs[] = {v, nullptr};
                nuv_stats_addv(f, lvs, 1);
            }
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        first = body_of(p);
        second = body_of(p);
        EXPECT_EQ(detach(lb, p, b), 0);
        nuv_stats_free_metric(own);
        nuv_prometheus_free(p);
        lb.stop();
    });
    // The family's lines, in merged order: the own registry's, then b's.
    const std::vector<std::string> hits = {"# HELP hits Hits.", "# TYPE hits counter",
                                           "hits_total{code=\"a\"} 1", "hits_total{overflow=\"true\"} 2",
                                           "hits_total{loop=\"b\",code=\"a\"} 1",
                                           "hits_total{loop=\"b\",code=\"b\"} 1",
                                           "hits_total{loop=\"b\",overflow=\"true\"} 3"};
    std::vector<std::string> got = lines_of(first, "# HELP hits ");
    for (const char *head : {"# TYPE hits ", "hits"})
        for (const std::string &l : lines_of(first, head))
            got.push_back(l);
    EXPECT_EQ(got, hits);
    EXPECT_EQ(lines_of(second, "hits"), lines_of(first, "hits"));
    EXPECT_EQ(value_of(first, "nuv_prometheus_overflowed_children_total"), 2) << "the own registry's only";
    EXPECT_EQ(value_of(second, "nuv_prometheus_overflowed_children_total"), 5) << "with the gathered one's";
    EXPECT_EQ(log.count("nuv_stats: family hits reached its cap of 1 children"), 1u);
    EXPECT_EQ(log.count("nuv_stats: family hits reached its cap of 2 children"), 1u);
    EXPECT_EQ(log.lines().size(), 2u);
}

// ---------------------------------------------------------------------------
// The series merge: every metric type from the exporter's own registry, a
// loop's and a thread's, side by side with their constant labels, and
// summed families added up, in every format.

// The families of the merge scenario in registry i (0: the exporter's, 1: a
// loop's, 2: a thread's), each with values of its own.
void fill_merge(nuv_stats_registry *r, int i, std::vector<nuv_metric *> *keep)
{
    static const char *const regs[] = {"o", "l", "t"};
    const char *names[] = {"reg", nullptr}, *values[] = {regs[i], nullptr};
    nuv_stats_registry_set_labels(r, names, values);
    static const char *const code[] = {"code", nullptr}, *const path[] = {"path", nullptr},
                             *const user[] = {"user", nullptr}, *const trace[] = {"trace_id", nullptr};
    const char *const lt[] = {"t", nullptr}, *const ll[] = {"l", nullptr};
    const nuv_stats_exemplar ex_t = {trace, lt, 1700000000.25}, ex_l = {trace, ll, 1700000001.5};
    auto add = [&](nuv_metric *m) { keep->push_back(m); return m; };

    nuv_metric *jobs = add(nuv_stats_new_counter_v(r, "jobs", "Jobs.", code));
    const char *c200[] = {"200", nullptr}, *c500[] = {"500", nullptr};
    if (i == 2)
        nuv_stats_addv_exemplar(jobs, c500, 3, &ex_t);
    else
        nuv_stats_addv(jobs, c200, i + 1);
    nuv_stats_setv(add(nuv_stats_new_gauge_v(r, "temp", "Temperature.", nullptr)), nullptr, 1.5 + i);
    const double b1[] = {1};
    nuv_metric *lat = add(nuv_stats_new_hist_v(r, "lat", "Latency.", b1, 1, nullptr));
    if (i == 2)
        nuv_stats_observev_exemplar(lat, nullptr, 0.5, &ex_t);
    else
        nuv_stats_observev(lat, nullptr, i == 1 ? 2 : 0.5);
    nuv_stats_native_opts o = NUV_STATS_NATIVE_OPTS_INIT;
    nuv_stats_observev(add(nuv_stats_new_native_hist_v(r, "nat", "Native.", &o, nullptr)), nullptr,
                       i == 0 ? 1 : i == 1 ? 4 : 0.25);

    // Summed: a counter family, latest exemplar of any registry per series.
    nuv_metric *hits = add(nuv_stats_new_counter_v(r, "hits", "Hits.", path));
    nuv_stats_sum_across_registries(hits);
    const char *pa[] = {"/a", nullptr}, *pb[] = {"/b", nullptr};
    if (i == 0)
        nuv_stats_addv(hits, pa, 1);
    if (i == 1) {
        nuv_stats_addv_exemplar(hits, pa, 2, &ex_l);
        nuv_stats_addv(hits, pb, 5);
    }
    if (i == 2)
        nuv_stats_addv_exemplar(hits, pa, 3, &ex_t);
    // Summed native histograms of schemas 2, 0 and 1 and zero thresholds
    // 2^-128, 0.5 and 0.001: the sum is of schema 0 with the zero bucket of
    // 0.5, which takes the own registry's 0.4 (bucket -5 of schema 2, -1 of
    // schema 0, whose upper bound is 0.5).
    o.factor = 0;
    o.schema = i == 0 ? 2 : i == 1 ? 0 : 1;
    o.zero_threshold = i == 0 ? 0 : i == 1 ? 0.5 : 0.001;
    o.max_zero_threshold = o.zero_threshold;
    nuv_metric *size = add(nuv_stats_new_native_hist_v(r, "size", "Size.", &o, nullptr));
    nuv_stats_sum_across_registries(size);
    if (i == 0)
        nuv_stats_observev(size, nullptr, 0.4);
    nuv_stats_observev(size, nullptr, i == 1 ? 3 : 1.5);
    // Summed with a cap of 2 in every registry; the thread's own cap sends
    // its third user to its overflow series.
    nuv_metric *logins = add(nuv_stats_new_counter_v(r, "logins", "Logins.", user));
    nuv_stats_family_set_max_children(logins, 2);
    nuv_stats_sum_across_registries(logins);
    const char *const users[3][3] = {{"a"}, {"b", "c"}, {"d", "e", "f"}};
    const double amounts[3][3] = {{1}, {2, 3}, {4, 5, 6}};
    for (int k = 0; k < 3 && users[i][k]; k++) {
        const char *lv[] = {users[i][k], nullptr};
        nuv_stats_addv(logins, lv, amounts[i][k]);
    }
}

const char merged_every_type[] = R"(# HELP jobs Jobs.
# TYPE jobs counter
jobs_total{reg="o",code="200"} 1
jobs_total{reg="l",code="200"} 2
jobs_total{reg="t",code="500"} 3 # {trace_id="t"} 3 1700000000.25
# HELP temp Temperature.
# TYPE temp gauge
temp{reg="o"} 1.5
temp{reg="l"} 2.5
temp{reg="t"} 3.5
# HELP lat Latency.
# TYPE lat histogram
lat_bucket{le="1.0",reg="o"} 1
lat_bucket{le="+Inf",reg="o"} 1
lat_sum{reg="o"} 0.5
lat_count{reg="o"} 1
lat_bucket{le="1.0",reg="l"} 0
lat_bucket{le="+Inf",reg="l"} 1
lat_sum{reg="l"} 2
lat_count{reg="l"} 1
lat_bucket{le="1.0",reg="t"} 1 # {trace_id="t"} 0.5 1700000000.25
lat_bucket{le="+Inf",reg="t"} 1
lat_sum{reg="t"} 0.5
lat_count{reg="t"} 1
# HELP nat Native.
# TYPE nat histogram
nat_bucket{le="+Inf",reg="o"} 1
nat_sum{reg="o"} 1
nat_count{reg="o"} 1
nat_bucket{le="+Inf",reg="l"} 1
nat_sum{reg="l"} 4
nat_count{reg="l"} 1
nat_bucket{le="+Inf",reg="t"} 1
nat_sum{reg="t"} 0.25
nat_count{reg="t"} 1
# HELP hits Hits.
# TYPE hits counter
hits_total{path="/a"} 6 # {trace_id="l"} 2 1700000001.5
hits_total{path="/b"} 5
# HELP size Size.
# TYPE size histogram
size_bucket{le="+Inf"} 4
size_sum 6.4
size_count 4
# HELP logins Logins.
# TYPE logins counter
logins_total{user="a"} 1
logins_total{user="b"} 2
logins_total{overflow="true"} 18
# EOF
)";

// What the strict parser reads back of merged_every_type.
const char merged_every_type_json[] = R"({"timestamp": null, "families": [
 {"name": "jobs", "type": "counter", "help": "Jobs.", "samples": [
   {"name": "jobs_total", "labels": {"reg": "o", "code": "200"}, "value": "1"},
   {"name": "jobs_total", "labels": {"reg": "l", "code": "200"}, "value": "2"},
   {"name": "jobs_total", "labels": {"reg": "t", "code": "500"}, "value": "3"}]},
 {"name": "temp", "type": "gauge", "help": "Temperature.", "samples": [
   {"name": "temp", "labels": {"reg": "o"}, "value": "1.5"},
   {"name": "temp", "labels": {"reg": "l"}, "value": "2.5"},
   {"name": "temp", "labels": {"reg": "t"}, "value": "3.5"}]},
 {"name": "lat", "type": "histogram", "help": "Latency.", "samples": [
   {"name": "lat_bucket", "labels": {"reg": "o"}, "le": "1", "value": "1"},
   {"name": "lat_bucket", "labels": {"reg": "o"}, "le": "inf", "value": "1"},
   {"name": "lat_sum", "labels": {"reg": "o"}, "value": "0.5"},
   {"name": "lat_count", "labels": {"reg": "o"}, "value": "1"},
   {"name": "lat_bucket", "labels": {"reg": "l"}, "le": "1", "value": "0"},
   {"name": "lat_bucket", "labels": {"reg": "l"}, "le": "inf", "value": "1"},
   {"name": "lat_sum", "labels": {"reg": "l"}, "value": "2"},
   {"name": "lat_count", "labels": {"reg": "l"}, "value": "1"},
   {"name": "lat_bucket", "labels": {"reg": "t"}, "le": "1", "value": "1"},
   {"name": "lat_bucket", "labels": {"reg": "t"}, "le": "inf", "value": "1"},
   {"name": "lat_sum", "labels": {"reg": "t"}, "value": "0.5"},
   {"name": "lat_count", "labels": {"reg": "t"}, "value": "1"}]},
 {"name": "nat", "type": "histogram", "help": "Native.", "samples": [
   {"name": "nat_bucket", "labels": {"reg": "o"}, "le": "inf", "value": "1"},
   {"name": "nat_sum", "labels": {"reg": "o"}, "value": "1"},
   {"name": "nat_count", "labels": {"reg": "o"}, "value": "1"},
   {"name": "nat_bucket", "labels": {"reg": "l"}, "le": "inf", "value": "1"},
   {"name": "nat_sum", "labels": {"reg": "l"}, "value": "4"},
   {"name": "nat_count", "labels": {"reg": "l"}, "value": "1"},
   {"name": "nat_bucket", "labels": {"reg": "t"}, "le": "inf", "value": "1"},
   {"name": "nat_sum", "labels": {"reg": "t"}, "value": "0.25"},
   {"name": "nat_count", "labels": {"reg": "t"}, "value": "1"}]},
 {"name": "hits", "type": "counter", "help": "Hits.", "samples": [
   {"name": "hits_total", "labels": {"path": "/a"}, "value": "6"},
   {"name": "hits_total", "labels": {"path": "/b"}, "value": "5"}]},
 {"name": "size", "type": "histogram", "help": "Size.", "samples": [
   {"name": "size_bucket", "labels": {}, "le": "inf", "value": "4"},
   {"name": "size_sum", "labels": {}, "value": "6.4"},
   {"name": "size_count", "labels": {}, "value": "4"}]},
 {"name": "logins", "type": "counter", "help": "Logins.", "samples": [
   {"name": "logins_total", "labels": {"user": "a"}, "value": "1"},
   {"name": "logins_total", "labels": {"user": "b"}, "value": "2"},
   {"name": "logins_total", "labels": {"overflow": "true"}, "value": "18"}]}]})";

// protoc's reading of the protobuf publication of the same scenario: the
// native histograms with their buckets (the summed one of schema 0, with
// the widest zero bucket), the exemplars of every registry; one message per
// family, the series of every registry in it.
const char merged_every_type_protobuf[] = R"(family {
  name: "jobs_total"
  help: "Jobs."
  type: COUNTER
  metric {
    label {
      name: "reg"
      value: "o"
    }
    label {
      name: "code"
      value: "200"
    }
    counter {
      value: 1
    }
  }
  metric {
    label {
      name: "reg"
      value: "l"
    }
    label {
      name: "code"
      value: "200"
    }
    counter {
      value: 2
    }
  }
  metric {
    label {
      name: "reg"
      value: "t"
    }
    label {
      name: "code"
      value: "500"
    }
    counter {
      value: 3
      exemplar {
        label {
          name: "trace_id"
          value: "t"
        }
        value: 3
        timestamp {
          seconds: 1700000000
          nanos: 250000000
        }
      }
    }
  }
}
family {
  name: "temp"
  help: "Temperature."
  type: GAUGE
  metric {
    label {
      name: "reg"
      value: "o"
    }
    gauge {
      value: 1.5
    }
  }
  metric {
    label {
      name: "reg"
      value: "l"
    }
    gauge {
      value: 2.5
    }
  }
  metric {
    label {
      name: "reg"
      value: "t"
    }
    gauge {
      value: 3.5
    }
  }
}
family {
  name: "lat"
  help: "Latency."
  type: HISTOGRAM
  metric {
    label {
      name: "reg"
      value: "o"
    }
    histogram {
      sample_count: 1
      sample_sum: 0.5
      bucket {
        cumulative_count: 1
        upper_bound: 1
      }
    }
  }
  metric {
    label {
      name: "reg"
      value: "l"
    }
    histogram {
      sample_count: 1
      sample_sum: 2
      bucket {
        cumulative_count: 0
        upper_bound: 1
      }
    }
  }
  metric {
    label {
      name: "reg"
      value: "t"
    }
    histogram {
      sample_count: 1
      sample_sum: 0.5
      bucket {
        cumulative_count: 1
        upper_bound: 1
        exemplar {
          label {
            name: "trace_id"
            value: "t"
          }
          value: 0.5
          timestamp {
            seconds: 1700000000
            nanos: 250000000
          }
        }
      }
    }
  }
}
family {
  name: "nat"
  help: "Native."
  type: HISTOGRAM
  metric {
    label {
      name: "reg"
      value: "o"
    }
    histogram {
      sample_count: 1
      sample_sum: 1
      schema: 3
      zero_threshold: 2.9387358770557188e-39
      zero_count: 0
      positive_span {
        offset: 0
        length: 1
      }
      positive_delta: 1
    }
  }
  metric {
    label {
      name: "reg"
      value: "l"
    }
    histogram {
      sample_count: 1
      sample_sum: 4
      schema: 3
      zero_threshold: 2.9387358770557188e-39
      zero_count: 0
      positive_span {
        offset: 16
        length: 1
      }
      positive_delta: 1
    }
  }
  metric {
    label {
      name: "reg"
      value: "t"
    }
    histogram {
      sample_count: 1
      sample_sum: 0.25
      schema: 3
      zero_threshold: 2.9387358770557188e-39
      zero_count: 0
      positive_span {
        offset: -16
        length: 1
      }
      positive_delta: 1
    }
  }
}
family {
  name: "hits_total"
  help: "Hits."
  type: COUNTER
  metric {
    label {
      name: "path"
      value: "/a"
    }
    counter {
      value: 6
      exemplar {
        label {
          name: "trace_id"
          value: "l"
        }
        value: 2
        timestamp {
          seconds: 1700000001
          nanos: 500000000
        }
      }
    }
  }
  metric {
    label {
      name: "path"
      value: "/b"
    }
    counter {
      value: 5
    }
  }
}
family {
  name: "size"
  help: "Size."
  type: HISTOGRAM
  metric {
    histogram {
      sample_count: 4
      sample_sum: 6.4
      schema: 0
      zero_threshold: 0.5
      zero_count: 1
      positive_span {
        offset: 1
        length: 2
      }
      positive_delta: 2
      positive_delta: -1
    }
  }
}
family {
  name: "logins_total"
  help: "Logins."
  type: COUNTER
  metric {
    label {
      name: "user"
      value: "a"
    }
    counter {
      value: 1
    }
  }
  metric {
    label {
      name: "user"
      value: "b"
    }
    counter {
      value: 2
    }
  }
  metric {
    label {
      name: "overflow"
      value: "true"
    }
    counter {
      value: 18
    }
  }
}
)";

std::string decode_protobuf(const std::string &bytes) { return protobuf_decode("decode.py", bytes); }

TEST_F(GatherTest, EveryMetricTypeOfLoopAndThreadRegistriesMergesInEveryFormat)
{
    LogCapture log;
    loop_thread lb;
    owner_thread owner;
    std::vector<nuv_metric *> own, on_loop, on_thread;
    nuv_stats_registry loop_reg;
    nuv_stats_registry *thread_reg = nullptr;
    std::string om, text004, pb, om_again;
    owner.run([&] {
        thread_reg = nuv_stats_thread_registry_new();
        fill_merge(thread_reg, 2, &on_thread);
    });
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        fill_merge(NUV_PROMETHEUS_REGISTRY(p), 0, &own);
        EXPECT_EQ(lb.on([&] {
            nuv_stats_registry_init(&loop_reg);
            fill_merge(&loop_reg, 1, &on_loop);
            nuv_prometheus_add_registry(p, &loop_reg);
        }),
                  0);
        owner.run([&] { nuv_prometheus_add_registry(p, thread_reg); });
        om = body_of(p);
        text004 = body_of(p, false, TEXT_004);
        pb = body_of(p, false, TEXT_PROTOBUF);
        // A new user of the own registry comes first in the next
        // publication's order; the label sets that had their own series
        // keep them, the newcomer is counted in the overflow series.
        const char *x[] = {"x", nullptr}, *a[] = {"a", nullptr};
        nuv_stats_addv(own.back(), x, 10);
        nuv_stats_addv(own.back(), a, 1);
        om_again = body_of(p);
        owner.run([&] { nuv_prometheus_remove_registry(p, thread_reg); });
        EXPECT_EQ(lb.on([&] {
            nuv_prometheus_remove_registry(p, &loop_reg);
            for (nuv_metric *m : on_loop)
                nuv_stats_free_metric(m);
            nuv_stats_registry_fini(&loop_reg);
        }),
                  0);
        for (nuv_metric *m : own)
            nuv_stats_free_metric(m);
        nuv_prometheus_free(p);
        lb.stop();
    });
    owner.run([&] {
        for (nuv_metric *m : on_thread)
            nuv_stats_free_metric(m);
        nuv_stats_thread_registry_free(thread_reg);
    });
    EXPECT_EQ(om, merged_every_type);
    std::string want004 = merged_every_type;
    for (const char *counter : {"jobs", "hits", "logins"}) {
        const std::string from = std::string("# HELP ") + counter + " ", type = std::string("# TYPE ") + counter + " ";
        want004.replace(want004.find(from), from.size(), std::string("# HELP ") + counter + "_total ");
        want004.replace(want004.find(type), type.size(), std::string("# TYPE ") + counter + "_total ");
    }
    for (size_t at; (at = want004.find(" # {")) != std::string::npos;)
        want004.erase(at, want004.find('\n', at) - at); // 0.0.4 has no exemplars
    want004.resize(want004.size() - std::strlen("# EOF\n"));
    EXPECT_EQ(text004, want004);
    const std::vector<std::string> logins = {"logins_total{user=\"a\"} 2", "logins_total{user=\"b\"} 2",
                                             "logins_total{overflow=\"true\"} 28"};
    EXPECT_EQ(lines_of(om_again, "logins_total"), logins);
    EXPECT_EQ(decode_protobuf(pb), merged_every_type_protobuf);
    EXPECT_EQ(log.count("nuv_stats: family logins reached its cap of 2 children"), 1u) << "the thread's";
    EXPECT_EQ(log.lines().size(), 1u);

    if (std::system("/usr/bin/python3 -c 'import prometheus_client.openmetrics.parser' >/dev/null 2>&1") != 0) {
        if (!getenv("CI"))
            GTEST_SKIP() << "/usr/bin/python3 has no prometheus_client (install python3-prometheus-client)";
        FAIL() << "/usr/bin/python3 has no prometheus_client, and CI is set";
    }
    std::string err;
    EXPECT_EQ(python_check(om, merged_every_type_json, &err), 0) << err;
}

// Summed native histograms of other schemas and zero thresholds add up to
// the histogram of the coarsest schema and the widest zero bucket that saw
// every observation: the publication of the sum reads as that of one such
// histogram (each classic bucket with the latest exemplar of any registry).
TEST_F(GatherTest, SummedNativeHistogramsOfOtherSchemasAddUpAsOneOfTheCoarsest)
{
    // Binary fractions: the sums are exact in any order. None lies between
    // the wider zero threshold and the upper bound of its bucket.
    const std::vector<double> own_values = {0, 0.25, 0.375, 1.5, 2, 2.125, 40, -0.5, -3, 1e6};
    const std::vector<double> loop_values = {0.00390625, 0.75, 3, 3, 17, -3, INFINITY};
    static const char *const trace[] = {"trace_id", nullptr};
    const char *const late[] = {"late", nullptr}, *const early[] = {"early", nullptr};
    const nuv_stats_exemplar ex_late = {trace, late, 300}, ex_early = {trace, early, 100};
    const double bounds[] = {1, 10};
    auto opts = [&](int32_t schema, double zt) {
        nuv_stats_native_opts o = NUV_STATS_NATIVE_OPTS_INIT;
        o.factor = 0;
        o.schema = schema;
        o.zero_threshold = zt;
        o.max_zero_threshold = zt;
        o.bounds = bounds;
        o.nbounds = 2;
        return o;
    };
    loop_thread lb;
    owned_registry b;
    std::string merged, alone;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_native_opts o = opts(3, 0);
        nuv_metric *own = nuv_stats_new_native_hist_v(NUV_PROMETHEUS_REGISTRY(p), "size", "Size.", &o, nullptr);
        nuv_stats_sum_across_registries(own);
        for (double v : own_values)
            nuv_stats_observev(own, nullptr, v);
        nuv_stats_observev_exemplar(own, nullptr, 5, &ex_late);
        EXPECT_EQ(lb.on([&] {
            nuv_stats_registry_init(&b.reg);
            nuv_stats_native_opts lo = opts(1, 0.01);
            nuv_metric *m = b.keep(nuv_stats_new_native_hist_v(&b.reg, "size", "Size.", &lo, nullptr));
            nuv_stats_sum_across_registries(m);
            for (double v : loop_values)
                nuv_stats_observev(m, nullptr, v);
            nuv_stats_observev_exemplar(m, nullptr, 7, &ex_early);
            nuv_prometheus_add_registry(p, &b.reg);
        }),
                  0);
        merged = body_of(p, false, TEXT_PROTOBUF);
        EXPECT_EQ(detach(lb, p, b), 0);
        nuv_stats_free_metric(own);
        nuv_prometheus_free(p);
        lb.stop();

        // One histogram of schema 1 and zero threshold 0.01 that saw it all.
        nuv_stats_registry r;
        nuv_stats_registry_init(&r);
        nuv_stats_native_opts ro = opts(1, 0.01);
        nuv_metric *one = nuv_stats_new_native_hist_v(&r, "size", "Size.", &ro, nullptr);
        for (double v : own_values)
            nuv_stats_observev(one, nullptr, v);
        for (double v : loop_values)
            nuv_stats_observev(one, nullptr, v);
        nuv_stats_observev_exemplar(one, nullptr, 7, &ex_early);
        nuv_stats_observev_exemplar(one, nullptr, 5, &ex_late);
        bufqueue q;
        bufqueue_init(&q);
        nuv_stats_serialize_ctx ctx{&r, &q, "", 0, 0, TEXT_PROTOBUF};
        serialize_registry(&ctx);
        alone = bufqueue_string(&q);
        bufqueue_clear(&q);
        nuv_stats_free_metric(one);
        nuv_stats_registry_fini(&r);
    });
    const std::string want = decode_protobuf(alone);
    EXPECT_NE(want.find("schema: 1\n"), std::string::npos) << want;
    EXPECT_NE(want.find("value: \"late\""), std::string::npos) << want;
    EXPECT_EQ(decode_protobuf(merged), want);
}

// A capped summed family under its cap publishes every label set; a
// newcomer that then passes the cap goes to the overflow series even when
// the publication meets it first (the exporter's own registry), and the
// label sets that had their series keep them.
TEST_F(GatherTest, ASummedFamilysLabelSetsKeepTheirSeriesWhenANewcomerPassesTheCap)
{
    owner_thread owner;
    nuv_stats_registry *tr = nullptr;
    nuv_metric *theirs = nullptr;
    static const char *const user[] = {"user", nullptr};
    owner.run([&] {
        tr = nuv_stats_thread_registry_new();
        theirs = nuv_stats_new_counter_v(tr, "seen", "Seen.", user);
        nuv_stats_family_set_max_children(theirs, 2);
        nuv_stats_sum_across_registries(theirs);
        for (const char *u : {"a", "b"}) {
            const char *lv[] = {u, nullptr};
            nuv_stats_addv(theirs, lv, 1);
        }
    });
    std::string first, second;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *own = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "seen", "Seen.", user);
        nuv_stats_family_set_max_children(own, 2);
        nuv_stats_sum_across_registries(own);
        owner.run([&] { nuv_prometheus_add_registry(p, tr); });
        first = body_of(p);
        const char *x[] = {"x", nullptr};
        nuv_stats_addv(own, x, 5);
        second = body_of(p);
        owner.run([&] { nuv_prometheus_remove_registry(p, tr); });
        nuv_stats_free_metric(own);
        nuv_prometheus_free(p);
    });
    owner.run([&] {
        nuv_stats_free_metric(theirs);
        nuv_stats_thread_registry_free(tr);
    });
    EXPECT_EQ(lines_of(first, "seen_total"),
              (std::vector<std::string>{"seen_total{user=\"a\"} 1", "seen_total{user=\"b\"} 1"}));
    EXPECT_EQ(lines_of(second, "seen_total"),
              (std::vector<std::string>{"seen_total{user=\"a\"} 1", "seen_total{user=\"b\"} 1",
                                        "seen_total{overflow=\"true\"} 5"}));
}

using GatherDeathTest = GatherTest;

TEST_F(GatherDeathTest, MisuseIsABug)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nuv_stats_registry r;
    nuv_stats_registry_init(&r);
    nuv_prometheus *p = nuv_prometheus_alloc();
    EXPECT_DEATH(nuv_prometheus_add_registry(p, &r), "nuv_prometheus_add_registry");
    EXPECT_DEATH(run_in_loop([&] {
                     nuv_prometheus_add_registry(p, &r);
                     nuv_prometheus_add_registry(p, &r);
                 }),
                 "nuv_prometheus_add_registry");
    EXPECT_DEATH(run_in_loop([&] { nuv_prometheus_add_registry(p, NUV_PROMETHEUS_REGISTRY(p)); }),
                 "nuv_prometheus_add_registry");
    EXPECT_DEATH(run_in_loop([&] { nuv_prometheus_remove_registry(p, &r); }), "nuv_prometheus_remove_registry");
    // A free with a registry still added would leave its removal to reach
    // the freed exporter.
    EXPECT_DEATH(run_in_loop([&] {
                     nuv_prometheus_add_registry(p, &r);
                     nuv_prometheus_free(p);
                 }),
                 "nuv_prometheus_free");
    // While the registry's loop runs, only its thread removes it.
    EXPECT_DEATH(
        {
            loop_thread other;
            run_in_loop([&] {
                EXPECT_EQ(other.on([&] { nuv_prometheus_add_registry(p, &r); }), 0);
                nuv_prometheus_remove_registry(p, &r);
            });
        },
        "nuv_prometheus_remove_registry");
    nuv_prometheus_free(p);
    nuv_stats_registry_fini(&r);
}

// A registry finished while still gathered would be walked by the next
// publication after it is gone: the finish is refused, naming itself, while
// the registry is added (also after its loop ended) and allowed once it is
// removed.
TEST_F(GatherDeathTest, ARegistryFinishedWhileGatheredIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string refused =
        "BUG: metric: nuv_stats_registry_fini: line [0-9]+: the registry is still added to an exporter: remove it first";
    nuv_prometheus *p = nuv_prometheus_alloc();
    nuv_stats_registry r;
    nuv_stats_registry_init(&r);
    EXPECT_DEATH(run_in_loop([&] {
                     nuv_prometheus_add_registry(p, &r);
                     nuv_stats_registry_fini(&r);
                 }),
                 refused);
    // Added on a loop that has ended since: still added until removed.
    run_in_loop([&] { nuv_prometheus_add_registry(p, &r); });
    EXPECT_DEATH(nuv_stats_registry_fini(&r), refused);
    // Another exporter gathering it keeps it refused after one removal.
    nuv_prometheus *q = nuv_prometheus_alloc();
    run_in_loop([&] { nuv_prometheus_add_registry(q, &r); });
    nuv_prometheus_remove_registry(p, &r);
    EXPECT_DEATH(nuv_stats_registry_fini(&r), refused);
    nuv_prometheus_remove_registry(q, &r);
    nuv_stats_registry_fini(&r);
    nuv_prometheus_free(q);
    nuv_prometheus_free(p);
}

} // namespace
