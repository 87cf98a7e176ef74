// The publishers' pass that yields to the loop: what the host may do while it
// is suspended, and the scrape passes that concurrent connections share.
#include "exporter/exporter.h"
#include "exposition/exposition.h"
#include "model/model.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

namespace {

int yields = 0;
void counted_yield(nuv_prometheus *p)
{
    yields++;
    prometheus_yield(p);
}

std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l + "\n");
    return out;
}

// The text without the sample lines of `name` after its first `keep`, and
// without any line of `drop` (a family's name: its description and samples).
std::string edited(const std::string &text, const std::string &name, int keep, const std::string &drop = "")
{
    std::string out;
    int seen = 0;
    for (const std::string &l : split_lines(text)) {
        if (!drop.empty() && (l.rfind(drop, 0) == 0 || l.find(" " + drop + " ") != std::string::npos))
            continue;
        if (l.rfind(name, 0) == 0 && seen++ >= keep)
            continue;
        out += l;
    }
    return out;
}

void count_call(void *arg) { ++*static_cast<int *>(arg); }

// A registry behind an exporter, every child held by a handle, and released
// children collected at the next pass (gc 0):
//   fam_a (counter), fam_f (counter family, 40 children), fam_b (gauge
//   family, 3 children), fam_h (histogram family, 5 children), fam_c (gauge).
class YieldingPassTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        prometheus_slice_us = 0; // every checkpoint yields
        prometheus_pass_check_lines = 1;
        prometheus_pass_yield = counted_yield;
        p_ = nuv_prometheus_alloc();
        r_ = NUV_PROMETHEUS_REGISTRY(p_);
        nuv_stats_set_gc(r_, 0);
        static const char *const k[] = {"k", nullptr};
        static const double bounds[] = {0.5, 1, 2};
        a_ = nuv_stats_new_counter_v(r_, "fam_a", "A.", nullptr);
        f_ = nuv_stats_new_counter_v(r_, "fam_f", "F.", k);
        b_ = nuv_stats_new_gauge_v(r_, "fam_b", "B.", k);
        h_ = nuv_stats_new_hist_v(r_, "fam_h", "H.", bounds, 3, k);
        c_ = nuv_stats_new_gauge_v(r_, "fam_c", "C.", nullptr);
        f_children_.clear();
        held_.clear();
        nuv_stats_addv(a_, nullptr, 1);
        nuv_stats_setv(c_, nullptr, 2);
        hold(f_, "f", 40, f_children_);
        hold(b_, "b", 3, held_);
        hold(h_, "h", 5, held_);
        for (nuv_metric_l *c : held_)
            if (c->family == as_family(h_))
                nuv_stats_observev(NUV_CHILD_METRIC(c), nullptr, 1.5);
    }
    void TearDown() override
    {
        for (nuv_metric *m : {a_, f_, b_, h_, c_})
            nuv_stats_free_metric(m);
        nuv_prometheus_free(p_);
        prometheus_slice_us = 1000;
        prometheus_pass_check_lines = 256;
        prometheus_pass_yield = prometheus_yield;
        NuvTest::TearDown();
    }
    void hold(nuv_metric *fam, const char *prefix, int n, std::vector<nuv_metric_l *> &out)
    {
        for (int i = 0; i < n; i++) {
            std::string v = prefix;
            v += std::to_string(i); // not "prefix + ...": g++ 12 -O3 warns -Wrestrict there
            const char *lv[] = {v.c_str(), nullptr};
            nuv_metric_l *c = nuv_stats_get_with_lvs(fam, lv);
            if (metric_type(fam) != NUV_METRIC_HISTOGRAM)
                nuv_stats_setv(NUV_CHILD_METRIC(c), nullptr, i + 1);
            out.push_back(c);
        }
    }
    std::string sync_text()
    {
        bufqueue q;
        bufqueue_init(&q);
        nuv_stats_serialize_all(r_, &q);
        std::string s = bufqueue_string(&q);
        bufqueue_clear(&q);
        return s;
    }
    // A publisher's pass in a coroutine of its own while this one plays the
    // host: once `trigger` appears in the body, `act` runs (once). Returns
    // the body.
    std::string pass_while(const std::string &trigger, const std::function<void()> &act)
    {
        std::string body;
        run_in_loop([&] {
            struct runner {
                nuv_prometheus *p;
                bufqueue q;
                bool done;
            } run{p_, {}, false};
            bufqueue_init(&run.q);
            nuv_co_create(nullptr,
                          [](nuv_co *, void *arg) {
                              auto *r = static_cast<runner *>(arg);
                              prometheus_body(r->p, &r->q, false);
                              r->done = true;
                              return 0;
                          },
                          &run);
            bool acted = false;
            yields = 0;
            while (!run.done) {
                nuv_co_schedule();
                if (!acted && bufqueue_string(&run.q).find(trigger) != std::string::npos) {
                    act();
                    acted = true;
                }
            }
            EXPECT_TRUE(acted) << trigger;
            body = bufqueue_string(&run.q);
            bufqueue_clear(&run.q);
        });
        return body;
    }

    nuv_prometheus *p_ = nullptr;
    nuv_stats_registry *r_ = nullptr;
    nuv_metric *a_, *f_, *b_, *h_, *c_;
    std::vector<nuv_metric_l *> f_children_, held_;
};

TEST_F(YieldingPassTest, TheHostChangesTheRegistryWhileThePassIsSuspended)
{
    const std::string full = sync_text();
    ASSERT_EQ(split_lines(full).size(), 3 + (2 + 40) + (2 + 3) + (2 + 5 * 6) + 3 + 1u);
    struct change {
        const char *what;
        std::function<void()> act;
        std::string want;
    };
    // Each act runs once the first sample line of fam_f is in the body.
    const std::vector<change> changes = {
        {"frees the family being written",
         [&] {
             nuv_stats_free_metric(f_);
             f_ = nullptr;
         },
         edited(full, "fam_f_total{", 1)},
        {"frees the next family",
         [&] {
             nuv_stats_free_metric(b_);
             b_ = nullptr;
         },
         edited(full, "fam_f_total{", 40, "fam_b")},
        {"releases and re-holds every child of the family being written",
         [&] {
             for (nuv_metric_l *c : f_children_)
                 nuv_stats_free_metric(NUV_CHILD_METRIC(c));
             for (int i = 0; i < 40; i++) {
                 std::string v = "f";
                 v += std::to_string(i);
                 const char *lv[] = {v.c_str(), nullptr};
                 EXPECT_EQ(nuv_stats_get_with_lvs(f_, lv), f_children_[size_t(i)]);
             }
         },
         full},
        {"releases the children and another pass collects them under the cursor",
         [&] {
             for (nuv_metric_l *c : f_children_)
                 nuv_stats_free_metric(NUV_CHILD_METRIC(c));
             // That pass writes them and then collects them all, the one
             // the suspended pass's cursor points at among them.
             EXPECT_EQ(sync_text(), full);
             f_children_.clear();
         },
         edited(full, "fam_f_total{", 1)},
        {"frees the written, the current and the next metric and adds one",
         [&] {
             nuv_stats_free_metric(a_);
             nuv_stats_free_metric(f_);
             nuv_stats_free_metric(b_);
             a_ = f_ = b_ = nullptr;
             a_ = nuv_stats_new_counter_v(r_, "fam_z", "Z.", nullptr);
         },
         edited(full, "fam_f_total{", 1, "fam_b")},
    };
    for (const change &ch : changes) {
        SCOPED_TRACE(ch.what);
        TearDown();
        SetUp();
        // A metric added meanwhile is left to the next pass.
        EXPECT_EQ(pass_while("fam_f_total{", ch.act), ch.want);
        // What is left is whole and consistent afterwards.
        std::string after = sync_text();
        EXPECT_EQ(after.substr(after.size() - 6), "# EOF\n");
    }
}

// A protobuf pass yields inside a family as the text passes do, and the
// family stays one message: freed while the pass is suspended in it, it
// ends where the pass was, and what comes before and after reads whole.
TEST_F(YieldingPassTest, AProtobufPassYieldsInsideAFamilyAndWritesItAsOneMessage)
{
    std::string body;
    int yields_in_f = 0;
    run_in_loop([&] {
        struct runner {
            nuv_prometheus *p;
            bufqueue q;
            bool done;
        } run{p_, {}, false};
        bufqueue_init(&run.q);
        yields = 0;
        nuv_co_create(nullptr,
                      [](nuv_co *, void *arg) {
                          auto *r = static_cast<runner *>(arg);
                          prometheus_body(r->p, &r->q, false, TEXT_PROTOBUF);
                          r->done = true;
                          return 0;
                      },
                      &run);
        // fam_a's one line and the first few of fam_f's 40 children.
        while (!run.done && yields < 6)
            nuv_co_schedule();
        yields_in_f = yields;
        nuv_stats_free_metric(f_);
        f_ = nullptr;
        while (!run.done)
            nuv_co_schedule();
        body = bufqueue_string(&run.q);
        bufqueue_clear(&run.q);
    });
    EXPECT_EQ(yields_in_f, 6);
    const std::string text = protobuf_decode("decode.py", body);
    std::vector<std::string> names;
    for (size_t at = 0; (at = text.find("\n  name: \"", at)) != std::string::npos; at++)
        names.push_back(text.substr(at + 10, text.find('"', at + 10) - at - 10));
    EXPECT_EQ(names, (std::vector<std::string>{"fam_a_total", "fam_f_total", "fam_b", "fam_h", "fam_c"})) << text;
    const size_t f = text.find("name: \"fam_f_total\""), b = text.find("name: \"fam_b\"");
    size_t metrics = 0;
    for (size_t at = f; (at = text.find("  metric {", at)) < b; at++)
        metrics++;
    EXPECT_GT(metrics, 0u);
    EXPECT_LT(metrics, 40u) << "the family ended where it was freed";
}

TEST_F(YieldingPassTest, CollectorsRunOnceAtTheStartAndChangesCountFromTheNextPass)
{
    int first = 0, second = 0;
    nuv_stats_collector *one = nuv_stats_add_collector(r_, count_call, &first);
    nuv_stats_collector *two = nullptr;
    const std::string full = sync_text();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(pass_while("fam_f_total{",
                         [&] {
                             EXPECT_EQ(first, 2);
                             nuv_stats_remove_collector(one);
                             two = nuv_stats_add_collector(r_, count_call, &second);
                         }),
              full);
    // The pass yielded after every child and every metric.
    EXPECT_EQ(yields, 40 + 3 + 5 + 5);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(sync_text(), full);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    nuv_stats_remove_collector(two);
}

TEST_F(YieldingPassTest, AChildReleasedDuringThePassOutlivesItsCutOff)
{
    // The cut-off is taken at the start: a child released while the pass is
    // suspended, in a later millisecond, is not stale for this pass.
    nuv_stats_set_gc(r_, 1);
    const std::string full = sync_text();
    EXPECT_EQ(pass_while("fam_f_total{",
                         [&] {
                             int64_t ms = 3;
                             nuv_co_io_wait_cancelable(&ms);
                             for (nuv_metric_l *c : f_children_)
                                 nuv_stats_free_metric(NUV_CHILD_METRIC(c));
                         }),
              full);
    // A pass 3 ms later writes them a last time and collects them.
    int64_t ms = 3;
    run_in_loop([&] { nuv_co_io_wait_cancelable(&ms); });
    EXPECT_EQ(sync_text(), full);
    EXPECT_EQ(sync_text(), edited(full, "fam_f_total{", 0, "fam_f"));
    f_children_.clear();
}

TEST_F(YieldingPassTest, FinishingTheRegistryEndsThePass)
{
    const std::string full = sync_text();
    std::string want = edited(full, "fam_f_total{", 1, "fam_b");
    want = edited(want, "fam_h", 0, "fam_h");
    want = edited(want, "fam_c", 0, "fam_c");
    EXPECT_EQ(pass_while("fam_f_total{", [&] { nuv_stats_registry_fini(r_); }), want);
}

// A host that creates faster than the pass writes: at every checkpoint a new
// family with children, and new children in the families of the pass. The
// pass writes the registry as it stood when it began, and so ends after as
// many checkpoints as that registry takes; the next pass writes the rest.
TEST_F(YieldingPassTest, APassIsBoundedByTheRegistryAsItStoodAtItsStart)
{
    struct host_state {
        nuv_stats_registry *r;
        nuv_metric *f, *h;
        std::vector<nuv_metric *> created;
        int checkpoints;
    };
    static host_state *host = nullptr;
    const std::string start_text = sync_text();
    host_state st{r_, f_, h_, {}, 0};
    host = &st;
    prometheus_pass_yield = [](nuv_prometheus *) {
        // Bounded whatever the pass does: at most 400 checkpoints create.
        if (++host->checkpoints > 400)
            return;
        const std::string k = std::to_string(host->checkpoints);
        static const char *const key[] = {"k", nullptr};
        nuv_metric *m = nuv_stats_new_gauge_v(host->r, ("new_" + k).c_str(), "New.", key);
        host->created.push_back(m);
        for (nuv_metric *fam : {m, host->f, host->h})
            for (int i = 0; i < 3; i++) {
                const std::string v = "new" + k + "_" + std::to_string(i);
                const char *lv[] = {v.c_str(), nullptr};
                if (fam == host->h)
                    nuv_stats_observev(fam, lv, 1);
                else
                    nuv_stats_setv(fam, lv, 1);
            }
    };
    std::string text;
    run_in_loop([&] {
        bufqueue q;
        bufqueue_init(&q);
        prometheus_body(p_, &q, false);
        text = bufqueue_string(&q);
        bufqueue_clear(&q);
    });
    prometheus_pass_yield = counted_yield;
    host = nullptr;
    EXPECT_EQ(text, start_text);
    // One checkpoint per child and per metric it began with, and one per
    // eight new children it stepped over (those in the chains ahead of it):
    // far from the host's bound of 400, the pass ended by itself.
    const int checkpoints = st.checkpoints;
    EXPECT_GE(checkpoints, 40 + 3 + 5 + 5);
    EXPECT_LT(checkpoints, 2 * (40 + 3 + 5 + 5));
    nuv_stats_set_gc(r_, 1000000); // the new children outlive the next passes
    const std::string next = sync_text();
    const std::string last = "new" + std::to_string(checkpoints) + "_2";
    EXPECT_NE(next.find("new_1{k=\"new1_0\"} 1\n"), std::string::npos);
    EXPECT_NE(next.find("fam_f_total{k=\"" + last + "\"} 1\n"), std::string::npos);
    EXPECT_NE(next.find("fam_h_count{k=\"" + last + "\"} 1\n"), std::string::npos);
    // The next yielding pass, alone on the thread, writes the new children
    // and settles their birth stamps: no pass open began before them.
    size_t stamped = 0, settled = 0;
    auto count_stamps = [&](size_t *n) {
        *n = 0;
        for (int b = 0; b < NUV_FAMILY_BUCKETS; b++)
            for (hchain_link *l = as_family(f_)->children[b]; l; l = l->next)
                *n += link_owner<nuv_metric_l>(l)->born != 0;
    };
    count_stamps(&stamped);
    EXPECT_EQ(stamped, size_t(checkpoints) * 3);
    run_in_loop([&] {
        bufqueue q;
        bufqueue_init(&q);
        prometheus_body(p_, &q, false);
        bufqueue_clear(&q);
    });
    count_stamps(&settled);
    EXPECT_EQ(settled, 0u);
    for (nuv_metric *m : st.created)
        nuv_stats_free_metric(m);
}

// At every checkpoint of a yielding pass, in both text formats, the host
// sets new constant labels (the old ones are freed), releases a child that
// a synchronous pass then collects, and now and then frees a family. Every
// line must carry the constant labels set when it was written, and be a line
// of the registry's text as it was: nothing the registry freed is read.
TEST_F(YieldingPassTest, ConstantLabelsSetAtACheckpointAreTheOnesOfEveryLaterLine)
{
    struct host_state {
        nuv_stats_registry *r;
        std::vector<nuv_metric_l *> *f_children, *held;
        nuv_metric **b, **h;
        bufqueue *body;
        std::vector<size_t> marks; // body size at each checkpoint
    };
    static host_state *host = nullptr;
    auto set_pass_label = [this](size_t k) {
        const std::string v = std::to_string(k);
        const char *names[] = {"pass", nullptr}, *values[] = {v.c_str(), nullptr};
        nuv_stats_registry_set_labels(r_, names, values);
    };
    for (text_format format : {TEXT_OPENMETRICS, TEXT_004}) {
        SCOPED_TRACE(format);
        TearDown();
        SetUp();
        set_pass_label(0);
        const std::string start_text = [&] {
            bufqueue q;
            bufqueue_init(&q);
            nuv_stats_serialize_ctx ctx{r_, &q, "", 0, 0, format};
            serialize_registry(&ctx);
            std::string s = bufqueue_string(&q);
            bufqueue_clear(&q);
            return s;
        }();
        bufqueue body;
        bufqueue_init(&body);
        host_state st{r_, &f_children_, &held_, &b_, &h_, &body, {}};
        host = &st;
        prometheus_pass_yield = [](nuv_prometheus *) {
            host->marks.push_back(host->body->bytes);
            const size_t k = host->marks.size();
            const std::string v = std::to_string(k);
            const char *names[] = {"pass", nullptr}, *values[] = {v.c_str(), nullptr};
            nuv_stats_registry_set_labels(host->r, names, values);
            // A released child of the family being written, collected by a
            // synchronous pass (gc 0) while this one stands at its cursor.
            for (std::vector<nuv_metric_l *> *v : {host->f_children, host->held})
                if (!v->empty() && k % 2 == 0) {
                    nuv_stats_free_metric(NUV_CHILD_METRIC(v->back()));
                    v->pop_back();
                    bufqueue q;
                    bufqueue_init(&q);
                    nuv_stats_serialize_all(host->r, &q);
                    bufqueue_clear(&q);
                    break;
                }
            if (k == 10 && *host->b) { // the family after the one being written
                nuv_stats_free_metric(*host->b);
                *host->b = nullptr;
            }
            if (*host->h && bufqueue_string(host->body).find("fam_h_count{") != std::string::npos) {
                // The family being written, after its first child
                nuv_stats_free_metric(*host->h);
                *host->h = nullptr;
            }
        };
        run_in_loop([&] { prometheus_body(p_, &body, false, format); });
        prometheus_pass_yield = counted_yield;
        host = nullptr;
        const std::string text = bufqueue_string(&body);
        bufqueue_clear(&body);
        ASSERT_GT(st.marks.size(), 20u);
        // Lines between checkpoints k and k + 1 carry pass="k"; with that
        // label put back to "0", each is a line of the text at the start.
        std::set<std::string> known;
        for (const std::string &l : split_lines(start_text))
            known.insert(l);
        size_t at = 0, k = 0, samples = 0;
        for (const std::string &l : split_lines(text)) {
            while (k < st.marks.size() && st.marks[k] <= at)
                k++;
            at += l.size();
            if (l[0] == '#') {
                EXPECT_TRUE(known.count(l)) << l;
                continue;
            }
            const std::string want = "pass=\"" + std::to_string(k) + "\"";
            const size_t pos = l.find(want);
            ASSERT_NE(pos, std::string::npos) << "line " << l << " wants " << want;
            std::string as_at_start = l;
            as_at_start.replace(pos, want.size(), "pass=\"0\"");
            EXPECT_TRUE(known.count(as_at_start)) << l;
            samples++;
        }
        EXPECT_GT(samples, 20u);
        EXPECT_EQ(h_, nullptr);
        EXPECT_EQ(b_, nullptr);
        EXPECT_EQ(at, text.size());
    }
}

// ---------------------------------------------------------------------------
// Shared scrape passes over loopback.


std::string scrape(uint16_t port, bool gzip = false)
{
    int fd = tcp_connect(port, 10000);
    if (fd < 0)
        return "<connect failed>";
    const std::string req = gzip ? "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n" : "GET /metrics HTTP/1.1\r\n\r\n";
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

std::string response_for(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\nConnection: close\r\n\r\n" +
           body;
}

// Runs fn on a thread while the calling coroutine keeps the loop turning.
template <typename F> void in_thread(F fn)
{
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    while (!done) {
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
    }
    t.join();
}

constexpr int scrapers = 8;
int32_t hold_for = 0; // the users a pass waits for at its checkpoints
uint64_t hold_until_us = 0;

// Holds the pass at its checkpoint until `hold_for` connections joined it
// (for at most 5 s), then yields as usual.
void hold_pass(nuv_prometheus *p)
{
    while (prometheus_pass_users(p, TEXT_OPENMETRICS) < hold_for && get_abs_time_us() < hold_until_us &&
           !nuv_co_current()->ctx->cancelled) {
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
    }
    prometheus_yield(p);
}

// A counter family "io_requests" by "op" with n children, op<i> at i: a text
// long enough for a pass to hold many checkpoints.
nuv_metric *requests_by_op(nuv_stats_registry *r, int n)
{
    static const char *const labels[] = {"op", nullptr};
    nuv_metric *c = nuv_stats_new_counter_v(r, "io_requests", "Requests served.", labels);
    for (int i = 0; i < n; i++) {
        std::string op = "op" + std::to_string(i);
        const char *lv[] = {op.c_str(), nullptr};
        nuv_stats_addv(c, lv, i);
    }
    return c;
}

class SharedPassTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        prometheus_pass_yield = hold_pass;
        prometheus_slice_us = 0;
        prometheus_pass_check_lines = 64;
    }
    void TearDown() override
    {
        prometheus_pass_yield = prometheus_yield;
        prometheus_slice_us = 1000;
        prometheus_pass_check_lines = 256;
        NuvTest::TearDown();
    }
};

TEST_F(SharedPassTest, ConcurrentScrapesShareOnePassAndALaterOneRunsANewPass)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
        int passes = 0;
        nuv_stats_collector *col = nuv_stats_add_collector(r, count_call, &passes);
        static const char *const labels[] = {"op", "result", nullptr};
        nuv_metric *c = nuv_stats_new_counter_v(r, "io_requests", "Requests served.", labels);
        for (int i = 0; i < 6000; i++) {
            std::string op = "op" + std::to_string(i);
            const char *lv[] = {op.c_str(), "ok", nullptr};
            nuv_stats_addv(c, lv, i);
        }
        nuv_netaddr a;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
        ASSERT_EQ(nuv_prometheus_start(p, &a), 0);
        auto port = static_cast<uint16_t>(a.port);

        bufqueue q;
        bufqueue_init(&q);
        nuv_stats_serialize_all(r, &q);
        const std::string want = response_for(bufqueue_string(&q));
        bufqueue_clear(&q);
        ASSERT_GT(want.size(), 3 * prometheus_body_bufsize); // several shared buffers
        passes = 0;

        // Half of them ask for gzip where the build has it: they share the
        // pass's one compressed form.
        const bool gz = prometheus_gzip_available();
        hold_for = scrapers;
        hold_until_us = get_abs_time_us() + 5000000;
        std::vector<std::string> got(scrapers);
        in_thread([&] {
            std::vector<std::thread> ts;
            for (int i = 0; i < scrapers; i++)
                ts.emplace_back([&, i] { got[size_t(i)] = scrape(port, gz && i % 2); });
            for (auto &t : ts)
                t.join();
        });
        EXPECT_EQ(passes, 1);
        for (int i = 0; i < scrapers; i += gz ? 2 : 1)
            EXPECT_TRUE(got[size_t(i)] == want) << "scraper " << i << " got " << got[size_t(i)].size() << " bytes";
        if (gz) {
            EXPECT_NE(got[1].find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
            EXPECT_LT(got[1].size(), want.size() / 4);
            for (int i = 3; i < scrapers; i += 2)
                EXPECT_TRUE(got[size_t(i)] == got[1]) << "scraper " << i;
        }
        // The body's buffers went back to the spare list, bounded by the body.
        EXPECT_GT(p->pool.count, 0u);
        EXPECT_LE(uint64_t{p->pool.count} * prometheus_body_bufsize, want.size() + 2 * prometheus_body_bufsize);

        // The pass has ended: the next scrape runs a new one and sees the change.
        hold_for = 1;
        const char *lv[] = {"op0", "ok", nullptr};
        nuv_stats_addv(c, lv, 5);
        std::string later;
        in_thread([&] { later = scrape(port); });
        EXPECT_EQ(passes, 2);
        EXPECT_NE(later.find("io_requests_total{op=\"op0\",result=\"ok\"} 5\n"), std::string::npos);
        EXPECT_EQ(later.size(), want.size());

        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(c);
        nuv_stats_remove_collector(col);
    });
}

// A scrape of `accept` (an Accept header's value).
std::string scrape_accepting(uint16_t port, const std::string &accept)
{
    int fd = tcp_connect(port, 10000);
    if (fd < 0)
        return "<connect failed>";
    const std::string req = "GET /metrics HTTP/1.1\r\nAccept: " + accept + "\r\n\r\n";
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

// The pass coroutine held at its checkpoints, and until when.
nuv_co *held_pass = nullptr;
std::atomic<bool> held_release{false};
std::atomic<bool> held_entered{false};
void hold_one_pass(nuv_prometheus *p)
{
    if (!held_pass)
        held_pass = nuv_co_current();
    if (nuv_co_current() == held_pass) {
        held_entered = true;
        while (!held_release && get_abs_time_us() < hold_until_us && !nuv_co_current()->ctx->cancelled) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
    }
    prometheus_yield(p);
}

// One client asks in one format, then in another, then in the first again.
// A pass of the first format that began before its second answer was
// written read older values than that answer: the third scrape must not
// join it, or a counter reads lower than the scrape before saw it.
TEST_F(SharedPassTest, AScrapeJoinsNoPassThatBeganBeforeTheLastAnswerOfAnyFormat)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
        nuv_metric *first = nuv_stats_new_counter_v(r, "first", "Written first.", nullptr);
        nuv_stats_addv(first, nullptr, 1);
        nuv_metric *c = requests_by_op(r, 400);
        nuv_netaddr a;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
        ASSERT_EQ(nuv_prometheus_start(p, &a), 0);
        auto port = static_cast<uint16_t>(a.port);
        prometheus_pass_yield = hold_one_pass;
        held_pass = nullptr;
        held_release = false;
        held_entered = false;
        hold_until_us = get_abs_time_us() + 5000000;

        // Another client's 0.0.4 scrape: its pass reads first = 1 and is held.
        std::string other;
        std::thread early([&] { other = scrape_accepting(port, "text/plain"); });
        EXPECT_TRUE(await([&] { return held_entered.load(); }));
        nuv_stats_addv(first, nullptr, 1);
        std::string om, text004;
        in_thread([&] {
            om = scrape_accepting(port, "application/openmetrics-text");
            text004 = scrape_accepting(port, "text/plain");
            held_release = true;
        });
        in_thread([&] { early.join(); });
        EXPECT_NE(om.find("\nfirst_total 2\n"), std::string::npos) << om.substr(0, 400);
        EXPECT_NE(text004.find("\nfirst_total 2\n"), std::string::npos) << text004.substr(0, 400);
        EXPECT_NE(other.find("\nfirst_total 1\n"), std::string::npos) << other.substr(0, 400);

        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(c);
        nuv_stats_free_metric(first);
    });
}

TEST_F(SharedPassTest, StopWhileScrapesWaitForAPass)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
        nuv_metric *c = requests_by_op(r, 2000);
        nuv_netaddr a;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
        ASSERT_EQ(nuv_prometheus_start(p, &a), 0);
        auto port = static_cast<uint16_t>(a.port);
        // The pass waits for more scrapers than come; the stop ends the wait
        // of the others, the pass runs to its end, and nothing is left.
        // The stop, not the time, ends the hold: the bound only guards
        // against a stop that never comes, and leaves a slow machine time
        // for all four to join first.
        hold_for = 100;
        hold_until_us = get_abs_time_us() + 5000000;
        std::atomic<int> answered{0};
        std::thread clients([&] {
            std::vector<std::thread> ts;
            for (int i = 0; i < 4; i++)
                ts.emplace_back([&] {
                    if (scrape(port).rfind("HTTP/1.1 200", 0) == 0)
                        answered++;
                });
            for (auto &t : ts)
                t.join();
        });
        for (int i = 0; i < 10000 && prometheus_pass_users(p, TEXT_OPENMETRICS) < 4; i++) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
        EXPECT_EQ(prometheus_pass_users(p, TEXT_OPENMETRICS), 4);
        nuv_prometheus_stop(p);
        EXPECT_EQ(prometheus_pass_users(p, TEXT_OPENMETRICS), 0);
        in_thread([&] { clients.join(); });
        EXPECT_EQ(answered.load(), 0);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(c);
    });
}

// The pool task that stands in for other work on the cpu pool: it holds its
// thread until *arg is set (for at most 10 s).
void hold_pool_thread(void *arg)
{
    auto *release = static_cast<std::atomic<bool> *>(arg);
    for (int i = 0; i < 10000 && !release->load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int32_t pool_tasks(const nuv_thrpool *pool)
{
    int32_t n = 0;
    for (int32_t i = 0; i < pool->nthreads; i++)
        n += __atomic_load_n(&pool->threads[i].tasks, __ATOMIC_RELAXED);
    return n;
}

// A stop while gzip scrapers wait for their pass's compressed form ends
// their waits: the end the host asked for, which none of them logs.
TEST_F(SharedPassTest, StopWhileScrapesWaitForTheGzipFormLogsNothing)
{
    if (!prometheus_gzip_available())
        GTEST_SKIP() << "built without gzip";
    LogCapture log;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
        nuv_metric *c = requests_by_op(r, 2000);
        nuv_netaddr a;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
        ASSERT_EQ(nuv_prometheus_start(p, &a), 0);
        auto port = static_cast<uint16_t>(a.port);

        // Every thread of the cpu pool is busy, so the compression waits in
        // the queue until the stop has cancelled the exporter's context.
        nuv_thrpool *cpu = nuv_thread_tls()->process->cpu;
        std::atomic<bool> release{false};
        for (int32_t i = 0; i < cpu->nthreads; i++)
            spawn([&] { nuv_co_thrpool_run(cpu, hold_pool_thread, nullptr, &release); });
        ASSERT_TRUE(await([&] { return pool_tasks(cpu) == cpu->nthreads; }));
        nuv_context *ctx = nuv_context_get(p->ctx);
        spawn([&] {
            await([&] { return ctx->cancelled != 0; });
            release = true;
        });

        hold_for = scrapers;
        hold_until_us = get_abs_time_us() + 5000000;
        std::atomic<int> answered{0};
        std::thread clients([&] {
            std::vector<std::thread> ts;
            for (int i = 0; i < scrapers; i++)
                ts.emplace_back([&] {
                    if (scrape(port, true).rfind("HTTP/1.1 200", 0) == 0)
                        answered++;
                });
            for (auto &t : ts)
                t.join();
        });
        // The pass has ended and its compression is queued; the other
        // scrapers go to wait for it.
        EXPECT_TRUE(await([&] { return pool_tasks(cpu) == cpu->nthreads + 1; }));
        for (int i = 0; i < 3; i++)
            nuv_co_schedule();
        nuv_prometheus_stop(p);
        nuv_context_put(ctx);
        in_thread([&] { clients.join(); });
        EXPECT_EQ(answered.load(), 0);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(c);
    });
    EXPECT_EQ(log.count("prometheus:"), 0u) << log.lines().front();
}

} // namespace
