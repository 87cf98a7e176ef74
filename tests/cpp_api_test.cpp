// The C++ interface (nuv_stats.hpp): handles give back what they hold and move
// it, label arity is checked when it compiles, values are string_views that
// need no terminator and name the children the C interface names, and misuse
// ends with the C interface's messages.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "exporter/exporter.h"
#include "model/model.h"
#include "nuv_stats.hpp"
#include "test_support.h"

namespace {

namespace ns = nuv_stats;

// Arity is part of a family's type: another count of names or values does
// not compile.
static_assert(std::is_constructible_v<ns::label_values<2>, const char *, std::string_view>);
static_assert(std::is_constructible_v<ns::label_values<2>, std::string, const char (&)[4]>);
static_assert(!std::is_constructible_v<ns::label_values<2>, const char *>);
static_assert(!std::is_constructible_v<ns::label_values<2>, const char *, const char *, const char *>);
static_assert(!std::is_constructible_v<ns::label_values<1>, int>);
static_assert(std::is_convertible_v<const char *, ns::label_values<1>>); // f.add("GET")
static_assert(std::is_same_v<ns::counter_family<>, ns::counter_family<ns::any_arity>>);
static_assert(std::is_constructible_v<ns::label_names<2>, const char *, const char *>);
static_assert(!std::is_constructible_v<ns::label_names<2>, const char *>);
static_assert(!std::is_constructible_v<ns::label_names<1>, std::string>); // names are copied from C strings
// Handles move and never copy.
static_assert(std::is_nothrow_move_constructible_v<ns::counter> && !std::is_copy_constructible_v<ns::counter>);
static_assert(std::is_nothrow_move_assignable_v<ns::counter_family<2>> &&
              !std::is_copy_assignable_v<ns::counter_family<2>>);
static_assert(std::is_nothrow_move_constructible_v<ns::registry> && !std::is_copy_constructible_v<ns::registry>);
static_assert(!std::is_copy_constructible_v<ns::exporter> && !std::is_copy_constructible_v<ns::publisher> &&
              !std::is_copy_constructible_v<ns::collector> && !std::is_copy_constructible_v<ns::gathering>);
static_assert(std::is_nothrow_move_constructible_v<ns::native_histogram_family<1>> &&
              !std::is_copy_constructible_v<ns::native_histogram>);
// A thread registry is freed where it was declared, on the thread that made it.
static_assert(!std::is_move_constructible_v<ns::thread_registry> && !std::is_copy_constructible_v<ns::thread_registry>);
// Every family kind keeps its arity in its type, exemplars theirs.
template <typename F, typename V, typename = void> struct observes : std::false_type {};
template <typename F, typename V>
struct observes<F, V, std::void_t<decltype(std::declval<const F &>().observe(std::declval<V>(), 1.0))>>
    : std::true_type {};
static_assert(observes<ns::native_histogram_family<2>, ns::label_values<2>>::value);
static_assert(!observes<ns::native_histogram_family<2>, ns::label_values<1>>::value);
static_assert(!observes<ns::histogram_family<1>, ns::label_values<2>>::value);
static_assert(std::is_constructible_v<ns::exemplar<1>, ns::label_names<1>, ns::label_names<1>, double>);
static_assert(!std::is_constructible_v<ns::exemplar<2>, ns::label_names<1>, ns::label_names<1>>);
// The C options' initializer gives every field, so it compiles as C++ without
// a warning, and it is the C++ options' default.
constexpr nuv_stats_native_opts c_defaults = NUV_STATS_NATIVE_OPTS_INIT;
static_assert(c_defaults.factor == ns::native_options{}.factor && c_defaults.schema == ns::native_options{}.schema &&
              c_defaults.max_buckets == ns::native_options{}.max_buckets &&
              c_defaults.zero_threshold == ns::native_options{}.zero_threshold &&
              c_defaults.max_zero_threshold == ns::native_options{}.max_zero_threshold &&
              c_defaults.bounds == nullptr && c_defaults.nbounds == 0);

std::string text(ns::registry_ref r)
{
    bufqueue q;
    bufqueue_init(&q);
    r.serialize(&q);
    std::string s = bufqueue_string(&q);
    bufqueue_clear(&q);
    return s;
}

size_t linked_metrics(ns::registry_ref r)
{
    size_t n = 0;
    for (dlist_link *l = r.get()->metrics.next; l != &r.get()->metrics; l = l->next)
        n++;
    return n;
}

using CppApiTest = NuvTest;

// Every kind through the C++ handles, written out: the exact text.
TEST_F(CppApiTest, EveryKindWritesWhatItWasGiven)
{
    ns::registry reg;
    ns::counter jobs(reg, "jobs", "Jobs run.");
    ns::gauge depth(reg, "depth", "Queue depth.");
    ns::histogram lat(reg, "lat_seconds", "Latency.", {0.5, 1});
    ns::counter_family<2> req(reg, "req", "Requests.", {"method", "code"});
    ns::gauge_family<1> temp(reg, "temp", "Temperature.", {"room"});
    ns::histogram_family<1> size(reg, "size_bytes", "Sizes.", ns::buckets::linear(10, 10, 2), {"kind"});
    jobs.add();
    jobs.add(2);
    depth.set(7);
    depth.sub(2);
    lat.observe(0.25);
    lat.observe(3);
    req.add({"GET", "200"});
    req.add({"GET", "200"}, 2);
    std::string method = "PUT";
    req.set({method, std::string_view("503")}, 4);
    temp.set("hall", 19.5);
    temp.add("hall", 1);
    size.observe("a", 15);
    {
        ns::histogram held = size.child("b");
        held.observe(5);
    }
    EXPECT_EQ(jobs.value(), 3.0);
    EXPECT_EQ(depth.value(), 5.0);
    EXPECT_EQ(req.value({"GET", "200"}), 3.0);
    uint64_t counts[3];
    EXPECT_EQ(lat.read(counts, 3), 3.25);
    EXPECT_EQ(std::vector<uint64_t>(counts, counts + 3), (std::vector<uint64_t>{1, 0, 1}));
    EXPECT_EQ(text(reg), "# HELP jobs Jobs run.\n"
                         "# TYPE jobs counter\n"
                         "jobs_total 3\n"
                         "# HELP depth Queue depth.\n"
                         "# TYPE depth gauge\n"
                         "depth 5\n"
                         "# HELP lat_seconds Latency.\n"
                         "# TYPE lat_seconds histogram\n"
                         "lat_seconds_bucket{le=\"0.5\"} 1\n"
                         "lat_seconds_bucket{le=\"1.0\"} 1\n"
                         "lat_seconds_bucket{le=\"+Inf\"} 2\n"
                         "lat_seconds_sum 3.25\n"
                         "lat_seconds_count 2\n"
                         "# HELP req Requests.\n"
                         "# TYPE req counter\n"
                         "req_total{method=\"PUT\",code=\"503\"} 4\n"
                         "req_total{method=\"GET\",code=\"200\"} 3\n"
                         "# HELP temp Temperature.\n"
                         "# TYPE temp gauge\n"
                         "temp{room=\"hall\"} 20.5\n"
                         "# HELP size_bytes Sizes.\n"
                         "# TYPE size_bytes histogram\n"
                         "size_bytes_bucket{le=\"10.0\",kind=\"a\"} 0\n"
                         "size_bytes_bucket{le=\"20.0\",kind=\"a\"} 1\n"
                         "size_bytes_bucket{le=\"+Inf\",kind=\"a\"} 1\n"
                         "size_bytes_sum{kind=\"a\"} 15\n"
                         "size_bytes_count{kind=\"a\"} 1\n"
                         "size_bytes_bucket{le=\"10.0\",kind=\"b\"} 1\n"
                         "size_bytes_bucket{le=\"20.0\",kind=\"b\"} 1\n"
                         "size_bytes_bucket{le=\"+Inf\",kind=\"b\"} 1\n"
                         "size_bytes_sum{kind=\"b\"} 5\n"
                         "size_bytes_count{kind=\"b\"} 1\n"
                         "# EOF\n");
}

// Destroying a handle gives its record back: metrics leave the registry, a
// child's hold is given back, and nothing stays allocated (the fixture).
TEST_F(CppApiTest, HandlesGiveBackWhatTheyHold)
{
    ns::registry reg;
    ns::counter_family<1> f(reg, "f", "F.", {"k"});
    {
        ns::counter c(reg, "c", "C.");
        ns::gauge g(reg, "g", "G.");
        ns::histogram h(reg, "h", "H.", {1});
        EXPECT_EQ(linked_metrics(reg), 4u);
        ns::counter child = f.child("x");
        ns::counter again = f.child("x");
        auto *rec = reinterpret_cast<nuv_metric_l *>(child.get());
        EXPECT_EQ(again.get(), child.get());
        EXPECT_EQ(rec->holders, 2u);
        {
            ns::counter gone = std::move(again);
        }
        EXPECT_EQ(rec->holders, 1u);
        EXPECT_EQ(rec->flags & NUV_METRIC_RELEASED, 0u);
    }
    EXPECT_EQ(linked_metrics(reg), 1u);
    // The released child stays until it is stale: gc 0 collects it.
    reg.ref().set_gc(0);
    text(reg);
    EXPECT_EQ(as_family(f.get())->child_count, 0);
}

// A move takes the record: the source is empty and does nothing; a move
// assignment frees what the target held; a moved registry keeps its metrics.
TEST_F(CppApiTest, MovesTakeTheRecord)
{
    ns::registry first;
    ns::counter a(first, "a", "A.");
    ns::counter b(first, "b", "B.");
    a.add(5);
    ns::counter c = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), nullptr);
    a.add(1); // empty: nothing
    EXPECT_EQ(a.value(), 0.0);
    EXPECT_EQ(c.value(), 5.0);
    b = std::move(c); // frees b's counter
    EXPECT_EQ(linked_metrics(first), 1u);
    EXPECT_EQ(b.value(), 5.0);

    ns::registry second = std::move(first);
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(text(second), "# HELP a A.\n# TYPE a counter\na_total 5\n# EOF\n");
    first = std::move(second); // assigned back: usable again
    EXPECT_EQ(linked_metrics(first), 1u);

    ns::counter_family<1> f(first, "f", "F.", {"k"});
    ns::counter_family<1> g = std::move(f);
    f.add("x"); // empty family: nothing
    EXPECT_EQ(f.child("x").get(), nullptr);
    g.add("x");
    EXPECT_EQ(g.value("x"), 1.0);
}

// Values need no terminator: views into one buffer name the children the C
// interface names with the same bytes, held or not.
TEST_F(CppApiTest, StringViewValuesNameTheChildrenOfTheCInterface)
{
    ns::registry reg;
    ns::counter_family<2> f(reg, "f", "F.", {"method", "code"});
    const std::string buf = "GET200PUT";
    const std::string_view get(buf.data(), 3), ok(buf.data() + 3, 3), put(buf.data() + 6, 3);
    f.add({get, ok}, 2);
    f.add({put, ok});
    const char *get_ok[] = {"GET", "200", nullptr}, *put_ok[] = {"PUT", "200", nullptr};
    EXPECT_EQ(nuv_stats_getv(f.get(), get_ok), 2.0);
    EXPECT_EQ(nuv_stats_getv(f.get(), put_ok), 1.0);
    nuv_metric_l *c = nuv_stats_get_with_lvs(f.get(), get_ok);
    ns::counter held = f.child({get, ok});
    EXPECT_EQ(held.get(), NUV_CHILD_METRIC(c));
    held.add();
    EXPECT_EQ(nuv_stats_getv(NUV_CHILD_METRIC(c), nullptr), 3.0);
    nuv_stats_free_metric(NUV_CHILD_METRIC(c));
    EXPECT_EQ(as_family(f.get())->child_count, 2);
    // A value the caller's buffer does not end with a zero: at a page's end.
    GuardedPage page;
    char *at = page.at_end("GE");
    at[2] = 'T';
    f.add({std::string_view(at, 3), ok});
    EXPECT_EQ(f.value({"GET", "200"}), 4.0);
}

// A family of run-time arity takes names and values of any count and checks
// it when it runs (see the death test); many values are no different.
TEST_F(CppApiTest, AFamilyOfRunTimeArityTakesAnyCount)
{
    ns::registry reg;
    const std::vector<std::string> names = {"a", "b", "c"}; // from a configuration, say
    std::vector<const char *> vec;
    for (auto &n : names)
        vec.push_back(n.c_str());
    vec.push_back(nullptr);
    ns::counter_family<> f(reg, "f", "F.", vec.data());
    ns::gauge_family<ns::any_arity> g(reg, "g", "G.", {"k"});
    const std::string buf = "xyz";
    f.add({std::string_view(buf.data(), 1), std::string_view(buf.data() + 1, 1), std::string_view(buf.data() + 2, 1)},
          2);
    const char *xyz[] = {"x", "y", "z", nullptr};
    EXPECT_EQ(nuv_stats_getv(f.get(), xyz), 2.0);
    g.set({"hall"}, 3);
    EXPECT_EQ(g.child({"hall"}).value(), 3.0);

    // More values than the room the handle keeps for them.
    std::vector<std::string> many_names, many_values;
    std::vector<const char *> many_vec, many_c;
    std::vector<std::string_view> many_views;
    for (int i = 0; i < 20; i++) {
        many_names.push_back(std::string("l").append(std::to_string(i)));
        many_values.push_back(std::string("v").append(std::to_string(i)));
    }
    for (int i = 0; i < 20; i++) {
        many_vec.push_back(many_names[size_t(i)].c_str());
        many_c.push_back(many_values[size_t(i)].c_str());
        many_views.push_back(many_values[size_t(i)]);
    }
    many_vec.push_back(nullptr);
    many_c.push_back(nullptr);
    ns::histogram_family<> h(reg, "h", "H.", {1.0}, many_vec.data());
    h.observe({many_views.data(), many_views.size()}, 0.5);
    uint64_t counts[2];
    EXPECT_EQ(nuv_stats_hist_getv(h.get(), counts, 2, many_c.data()), 0.5);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(as_family(h.get())->child_count, 1);
}

// Caps through the handles: beyond a family's cap (its own, or its
// registry's) new values count in the overflow child, by either interface.
TEST_F(CppApiTest, CapsSetThroughTheHandlesHoldForBothInterfaces)
{
    ns::registry reg;
    reg.ref().set_max_children(1);
    ns::counter_family<1> f(reg, "f", "F.", {"k"});
    ns::gauge_family<1> g(reg, "g", "G.", {"k"});
    g.set_max_children(0); // no cap, whatever the registry's
    f.add("a");
    f.add("b", 2);
    const char *c[] = {"c", nullptr};
    nuv_stats_addv(f.get(), c, 3);
    for (const char *v : {"a", "b", "c"})
        g.set(v, 1);
    EXPECT_EQ(text(reg), "# HELP f F.\n# TYPE f counter\n"
                         "f_total{k=\"a\"} 1\n"
                         "f_total{overflow=\"true\"} 5\n"
                         "# HELP g G.\n# TYPE g gauge\n"
                         "g{k=\"a\"} 1\ng{k=\"b\"} 1\ng{k=\"c\"} 1\n"
                         "# EOF\n");
}

// A lambda collector runs at each serialization before the metrics are
// written, and no more once its handle is gone (moved handles keep it).
TEST_F(CppApiTest, ACollectorRunsUntilItsHandleGoes)
{
    ns::registry reg;
    ns::gauge g(reg, "g", "G.");
    int runs = 0;
    {
        ns::collector outer;
        {
            ns::collector c(reg, [&] { g.set(++runs); });
            outer = std::move(c);
        }
        EXPECT_EQ(text(reg), "# HELP g G.\n# TYPE g gauge\ng 1\n# EOF\n");
        text(reg);
        EXPECT_EQ(runs, 2);
    }
    text(reg);
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(dlist_is_empty(&reg.get()->collectors));
}

std::string scrape(uint16_t port)
{
    int fd = tcp_connect(port);
    if (fd < 0)
        return "<connect failed>";
    const char req[] = "GET /metrics HTTP/1.1\r\n\r\n";
    std::string out;
    if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == ssize_t(sizeof req - 1)) {
        char buf[4096];
        ssize_t r;
        while ((r = read(fd, buf, sizeof buf)) > 0)
            out.append(buf, size_t(r));
    }
    close(fd);
    return out;
}

// The exporter heads its registry, serves it through a publisher that stops
// when its handle goes, and a failed start leaves nothing running.
TEST_F(CppApiTest, APublisherServesUntilItsHandleGoes)
{
    run_in_loop([] {
        ns::exporter exp;
        ns::counter served(exp, "served", "Served.");
        served.add(2);
        nuv_netaddr addr;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &addr), 0);
        {
            ns::publisher pub = exp.serve(addr);
            EXPECT_TRUE(pub.running());
            EXPECT_EQ(pub.status(), 0);
            const uint16_t port = uint16_t(addr.port);
            std::string got = in_thread([&] { return scrape(port); });
            const std::string body = "# HELP served Served.\n# TYPE served counter\nserved_total 2\n# EOF\n";
            EXPECT_EQ(got.substr(got.size() - body.size()), body);
            EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
            // A second exporter cannot listen on the same port.
            ns::exporter other;
            ns::publisher refused = other.serve(addr);
            EXPECT_FALSE(refused.running());
            EXPECT_LT(refused.status(), 0);
            ns::publisher moved = std::move(pub);
            EXPECT_FALSE(pub.running());
            EXPECT_TRUE(moved.running());
        }
        // The other publishers' refusals: an interval below 1, a bad job.
        ns::publisher log = exp.log("cpp-api-test", 0);
        nuv_prometheus_push_params params{"127.0.0.1:1", "a/b", 1000, 0};
        ns::publisher push = exp.push(params);
        EXPECT_EQ(log.status(), NUV_PROMETHEUS_EINVAL);
        EXPECT_EQ(push.status(), NUV_PROMETHEUS_EINVAL);
        EXPECT_FALSE(log.running() || push.running());
        EXPECT_EQ(exp.get()->ctx, nullptr); // stopped: the exporter may go
        // The remote-write client: refused without a path in its url, else
        // running (toward a port where nothing listens) until its handle goes.
        nuv_prometheus_remote_write_params rw{};
        rw.url = "127.0.0.1:1";
        rw.job = "cpp";
        rw.interval_ms = 1000;
        {
            ns::publisher refused = exp.remote_write(rw);
            EXPECT_FALSE(refused.running());
            EXPECT_EQ(refused.status(), NUV_TEST_SNAPPY ? NUV_PROMETHEUS_EINVAL : NUV_PROMETHEUS_ENOTSUP);
        }
#if NUV_TEST_SNAPPY
        rw.url = "127.0.0.1:1/api/v1/write";
        {
            ns::publisher writing = exp.remote_write(rw);
            EXPECT_TRUE(writing.running());
            EXPECT_EQ(writing.status(), 0);
            EXPECT_NE(exp.get()->ctx, nullptr);
        }
        EXPECT_EQ(exp.get()->ctx, nullptr);
#endif
    });
}

// A gathered registry is in the exporter's publications while its handle
// lives, and out of them once it is gone.
TEST_F(CppApiTest, AGatheredRegistryIsPublishedUntilItsHandleGoes)
{
    run_in_loop([] {
        ns::exporter exp;
        ns::registry other;
        ns::counter c(other, "other", "Other.");
        c.add();
        nuv_netaddr addr;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &addr), 0);
        ns::publisher pub = exp.serve(addr);
        const uint16_t port = uint16_t(addr.port);
        auto body = [&] {
            std::string got = in_thread([&] { return scrape(port); });
            size_t at = got.find("\r\n\r\n");
            return at == std::string::npos ? got : got.substr(at + 4);
        };
        {
            ns::gathering g = exp.gather(other);
            ns::gathering moved = std::move(g);
            EXPECT_EQ(body(), "# HELP other Other.\n# TYPE other counter\nother_total 1\n# EOF\n");
        }
        EXPECT_EQ(body(), "# EOF\n");
    });
}

// Native histograms, exemplars, caps and summing through the handles write
// what the same calls of the C interface write: the two registries' texts
// are the same bytes, and the C++ one holds what it was given.
TEST_F(CppApiTest, NativeHistogramsAndExemplarsWriteWhatTheCInterfaceWrites)
{
    const double classic[] = {0.1, 1};
    const char *ex_names[] = {"trace_id", nullptr}, *ex_values[] = {"4bf9", nullptr};
    const nuv_stats_exemplar c_ex = {ex_names, ex_values, 1700000000.5};
    const char *route[] = {"route", nullptr}, *home[] = {"/", nullptr}, *api[] = {"/api", nullptr};
    nuv_stats_registry c_reg;
    nuv_stats_registry_init(&c_reg);
    nuv_stats_native_opts o = NUV_STATS_NATIVE_OPTS_INIT;
    o.max_buckets = 40;
    nuv_metric *c_plain = nuv_stats_new_native_hist_v(&c_reg, "plain_seconds", "Plain.", &o, nullptr);
    o.bounds = classic;
    o.nbounds = 2;
    nuv_metric *c_fam = nuv_stats_new_native_hist_v(&c_reg, "fam_seconds", "Family.", &o, route);
    nuv_metric *c_req = nuv_stats_new_counter_v(&c_reg, "req", "Requests.", route);
    nuv_metric *c_jobs = nuv_stats_new_counter_v(&c_reg, "jobs", "Jobs.", nullptr);
    nuv_stats_family_set_max_children(c_fam, 1);
    nuv_stats_observev(c_plain, nullptr, 0.25);
    nuv_stats_observev_exemplar(c_plain, nullptr, 3, &c_ex);
    nuv_stats_observev_exemplar(c_fam, home, 0.05, &c_ex);
    nuv_stats_observev(c_fam, api, 2); // beyond the cap: the overflow child
    nuv_stats_addv_exemplar(c_req, home, 2, &c_ex);
    nuv_stats_addv_exemplar(c_jobs, nullptr, 1, &c_ex);

    ns::registry reg;
    ns::native_options opts;
    opts.max_buckets = 40;
    ns::native_histogram plain(reg, "plain_seconds", "Plain.", opts);
    opts.bounds = classic;
    opts.nbounds = 2;
    ns::native_histogram_family<1> fam(reg, "fam_seconds", "Family.", opts, {"route"});
    ns::counter_family<1> req(reg, "req", "Requests.", {"route"});
    ns::counter jobs(reg, "jobs", "Jobs.");
    fam.set_max_children(1);
    const ns::exemplar<1> ex({"trace_id"}, {"4bf9"}, 1700000000.5);
    plain.observe(0.25);
    plain.observe(3, ex);
    fam.observe(std::string_view("/"), 0.05, ex);
    fam.observe("/api", 2);
    req.add("/", 2, ex);
    jobs.add(1, ns::exemplar<ns::any_arity>(ex_names, ex_values, 1700000000.5));

    const std::string want = text(&c_reg);
    EXPECT_EQ(text(reg), want);
    EXPECT_EQ(reg.ref().text(), want); // the header's own serialization to a string
    EXPECT_NE(want.find("fam_seconds_bucket{le=\"0.1\",route=\"/\"} 1 # {trace_id=\"4bf9\"} 0.05 1700000000.5\n"),
              std::string::npos)
        << want;
    EXPECT_NE(want.find("fam_seconds_count{overflow=\"true\"} 1\n"), std::string::npos) << want;
    EXPECT_NE(want.find("req_total{route=\"/\"} 2 # {trace_id=\"4bf9\"} 2 1700000000.5\n"), std::string::npos)
        << want;
    {
        // A held child of a native family observes in place, as the C child.
        ns::native_histogram held = fam.child("/");
        held.observe(0.5);
        nuv_stats_observev(c_fam, home, 0.5);
    }
    EXPECT_EQ(text(reg), text(&c_reg));
    for (nuv_metric *m : {c_plain, c_fam, c_req, c_jobs})
        nuv_stats_free_metric(m);
    nuv_stats_registry_fini(&c_reg);
}

// The whole round trip in C++: a plain thread writes a summed counter
// family, a summed native one and a native one of its own into a thread
// registry it gathers into an exporter on a loop, together with a loop's
// registry that sums the same two families; a scrape shows the sums once,
// without the constant labels, and the thread's own native histogram with
// its labels; once the gatherings go, the publication is the exporter's own
// registry again.
TEST_F(CppApiTest, AThreadRegistryAndASummedFamilyArePublishedThroughTheHandles)
{
    run_in_loop([] {
        ns::exporter exp;
        ns::registry loop_reg;
        loop_reg.ref().set_labels(std::vector<const char *>{"loop", nullptr}.data(),
                                  std::vector<const char *>{"0", nullptr}.data());
        ns::counter_family<1> loop_req(loop_reg, "req", "Requests.", {"code"});
        loop_req.sum_across_registries();
        loop_req.add("200", 3);
        ns::native_histogram_family<1> loop_size(loop_reg, "size_bytes", "Sizes.", {}, {"code"});
        loop_size.sum_across_registries();
        loop_size.observe("200", 1);
        ns::address addr = ns::address::parse("127.0.0.1:0");
        ASSERT_TRUE(addr);
        ns::publisher pub = exp.serve(addr);
        ASSERT_EQ(pub.status(), 0);
        ns::gathering loop_g = exp.gather(loop_reg);

        std::atomic<int> stage{0};
        std::thread writer([&] {
            ns::thread_registry treg;
            const char *names[] = {"thread", nullptr}, *values[] = {"1", nullptr};
            treg.ref().set_labels(names, values);
            ns::counter_family<1> req(treg, "req", "Requests.", {"code"});
            req.sum_across_registries();
            ns::native_histogram_family<1> lat(treg, "lat_seconds", "Latency.", {}, {"code"});
            ns::native_histogram_family<1> size(treg, "size_bytes", "Sizes.", {}, {"code"});
            size.sum_across_registries();
            size.observe("200", 3);
            ns::gathering g = exp.gather(treg);
            ns::counter ok = req.child("200");
            ok.add(4);
            req.add("500", 1);
            lat.observe("200", 0.5, ns::exemplar<1>({"trace_id"}, {"t1"}, 1700000000));
            stage = 1;
            while (stage != 2)
                std::this_thread::yield();
        });
        while (stage != 1) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
        auto body = [&] {
            std::string got = in_thread([&] { return scrape(addr.port()); });
            size_t at = got.find("\r\n\r\n");
            return at == std::string::npos ? got : got.substr(at + 4);
        };
        EXPECT_EQ(body(), "# HELP req Requests.\n"
                          "# TYPE req counter\n"
                          "req_total{code=\"200\"} 7\n"
                          "req_total{code=\"500\"} 1\n"
                          "# HELP size_bytes Sizes.\n"
                          "# TYPE size_bytes histogram\n"
                          "size_bytes_bucket{le=\"+Inf\",code=\"200\"} 2\n"
                          "size_bytes_sum{code=\"200\"} 4\n"
                          "size_bytes_count{code=\"200\"} 2\n"
                          "# HELP lat_seconds Latency.\n"
                          "# TYPE lat_seconds histogram\n"
                          "lat_seconds_bucket{le=\"+Inf\",thread=\"1\",code=\"200\"} 1 # {trace_id=\"t1\"} 0.5 1700000000\n"
                          "lat_seconds_sum{thread=\"1\",code=\"200\"} 0.5\n"
                          "lat_seconds_count{thread=\"1\",code=\"200\"} 1\n"
                          "# EOF\n");
        stage = 2;
        in_thread([&] {
            writer.join();
            return 0;
        });
        loop_g = ns::gathering();
        EXPECT_EQ(body(), "# EOF\n");
    });
}

using CppApiDeathTest = CppApiTest;

std::string bug(const std::string &file, const std::string &fn, const std::string &cond)
{
    return "BUG: " + file + ": " + fn + ": line [0-9]+: assertion '" + cond + "' failed";
}

// Misuse through the C++ handles ends the process with the C interface's
// message: the same file, function and condition.
TEST_F(CppApiDeathTest, MisuseEndsWithTheMessagesOfTheCInterface)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ns::registry reg;
    ns::counter c(reg, "c", "C.");
    ns::gauge g(reg, "g", "G.");
    ns::counter_family<1> f(reg, "f", "F.", {"k"});
    c.add(5);
    f.add("x", 5);
    EXPECT_DEATH(c.add(-1), bug("metric", "nuv_stats_addv", "!\\(amount < 0\\)"));
    EXPECT_DEATH(f.add("x", -1), bug("metric", "nuv_stats_addv_n", "!\\(amount < 0\\)"));
    EXPECT_DEATH(c.set(1), bug("metric", "nuv_stats_setv", "!\\(value_load\\(&t->value\\) > value\\)"));
    EXPECT_DEATH(f.set("x", 1), bug("metric", "nuv_stats_setv_ex_n", "!\\(value_load\\(&t->value\\) > value\\)"));
    EXPECT_DEATH(g.sub(1), bug("metric", "nuv_stats_addv", "!\\(sum < 0\\)"));
    EXPECT_DEATH(g.set(-1), bug("metric", "nuv_stats_setv", "!\\(value < 0\\)"));
    EXPECT_DEATH(ns::histogram(reg, "h", "H.", {2, 1}),
                 "nuv_stats_new_hist_v: h: wrong buckets: 1 \\(1\\.000000\\) <= 0 \\(2\\.000000\\)");
    EXPECT_DEATH(ns::counter(reg, "c", "Again."), "BUG: metric: nuv_stats_new_counter_v: ");
    EXPECT_DEATH(ns::buckets::linear(0, 0, 3), bug("metric", "nuv_stats_linear_buckets", "!\\(width <= 0\\)"));
    ns::counter_family<> any(reg, "any", "Any.", {"a", "b"});
    EXPECT_DEATH(any.add({"x"}), bug("metric", "nuv_stats_addv_n", "n == f->label_count"));
    EXPECT_DEATH(any.add({"x", "y", "z"}), bug("metric", "nuv_stats_addv_n", "n == f->label_count"));
    EXPECT_DEATH(run_in_loop([] {
                     ns::exporter exp;
                     nuv_netaddr addr;
                     nuv_parse_netaddr("127.0.0.1:0", &addr);
                     ns::publisher pub = exp.serve(addr);
                     ns::exporter gone = std::move(exp); // freed while pub runs
                 }),
                 "BUG: prometheus: nuv_prometheus_free: ");
}

// Misuse of the new kinds through the handles names the C call each makes.
TEST_F(CppApiDeathTest, MisuseOfNativeHistogramsExemplarsAndSumsNamesTheCallMade)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ns::registry reg;
    ns::native_histogram_family<> any(reg, "any_seconds", "Any.", {}, {"a", "b"});
    ns::counter_family<1> f(reg, "f", "F.", {"k"});
    ns::counter c(reg, "c", "C.");
    const ns::exemplar<1> ex({"trace_id"}, {"t"});
    const ns::exemplar<1> bad({"0bad"}, {"t"});
    EXPECT_DEATH(any.observe({"x"}, 1), bug("metric", "nuv_stats_observev_n", "n == f->label_count"));
    EXPECT_DEATH(any.observe({"x"}, 1, ex), bug("metric", "nuv_stats_observev_exemplar_n", "n == f->label_count"));
    EXPECT_DEATH(f.add("x", -1, ex), bug("exemplars", "nuv_stats_addv_exemplar_n", "!\\(amount < 0\\)"));
    EXPECT_DEATH(c.add(1, bad), "BUG: exemplars: nuv_stats_addv_exemplar: line [0-9]+: assertion 'label_name_valid");
    ns::native_options wrong;
    wrong.max_buckets = 0;
    EXPECT_DEATH(ns::native_histogram(reg, "n", "N.", wrong), "BUG: [a-z_]+: nuv_stats_new_native_hist_v: ");
    ns::counter child = f.child("x");
    EXPECT_DEATH(child.sum_across_registries(), "nuv_stats_sum_across_registries");
}

// A registry destroyed while an exporter gathers it would be walked after it
// is gone: its destruction is refused, naming the C call, for a registry of
// a loop and for a thread registry.
TEST_F(CppApiDeathTest, ARegistryDestroyedWhileGatheredIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_in_loop([] {
                     ns::exporter exp;
                     ns::gathering g;
                     {
                         ns::registry r;
                         g = exp.gather(r);
                     }
                 }),
                 "BUG: metric: nuv_stats_registry_fini: line [0-9]+: the registry is still added to an exporter");
    EXPECT_DEATH(run_in_loop([] {
                     ns::exporter exp;
                     ns::gathering g;
                     {
                         ns::thread_registry r;
                         g = exp.gather(r);
                     }
                 }),
                 "nuv_stats_thread_registry_free: line [0-9]+: the registry is still added to an exporter");
}

} // namespace
