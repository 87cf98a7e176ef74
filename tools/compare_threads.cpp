// Plain threads recording beside prometheus-cpp, a section of
// nuv_stats_compare. T writer threads (no event loop) increment, each as
// fast as it can, (a) one plain counter, (b) random children of a
// 1000-child counter family, while the endpoint is scraped 10 times a
// second. This library: every writer its own thread registry, the family
// summed across registries, the children held; prometheus-cpp: one shared
// family that every thread updates. Figures: ns per increment per thread
// (thread CPU time, the mean over the writers), the median of interleaved
// repetitions; after the writers stop, whether the scraped total equals the
// increments made, and whether any scrape showed less than the one before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <nuv_stats.h>

#include "compare_threads.h"

namespace {

constexpr int children = 1000;
constexpr int batch = 65536;

uint64_t now_ns(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

inline uint64_t next_rand(uint64_t &x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// One GET of /metrics on a new connection; the body, or "" on failure.
std::string scrape(int port)
{
    std::string out;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return out;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char head[128];
    int hn = std::snprintf(head, sizeof head, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n",
                           port);
    std::string buf;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, head, static_cast<size_t>(hn), MSG_NOSIGNAL) == hn) {
        char chunk[65536];
        ssize_t got;
        while ((got = recv(fd, chunk, sizeof chunk, 0)) > 0)
            buf.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    size_t e = buf.find("\r\n\r\n");
    if (buf.compare(0, 12, "HTTP/1.1 200") == 0 && e != std::string::npos)
        out = buf.substr(e + 4);
    return out;
}

// The sum of the sample values of name (with or without labels); -1 when
// the text has none.
double sum_of(const std::string &text, const std::string &name)
{
    double sum = 0;
    bool any = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, name.size(), name) == 0 && at + name.size() < end &&
            (text[at + name.size()] == ' ' || text[at + name.size()] == '{')) {
            size_t sp = text.rfind(' ', end);
            if (text[at + name.size()] == '{')
                sp = text.find(' ', text.find('}', at));
            sum += std::strtod(text.c_str() + sp + 1, nullptr);
            any = true;
        }
        at = end + 1;
    }
    return any ? sum : -1;
}

// What the writers and the scraper share in one run.
struct run_state {
    run_state(int writers_, bool family_)
        : writers(writers_), family(family_), cpu_ns(size_t(writers_), 0), incs(size_t(writers_), 0),
          waits(size_t(writers_))
    {
    }
    int writers;
    bool family; // case (b)
    std::atomic<int> phase{0}; // 0 setting up, 1 recording, 2 stopped, 3 leave
    std::atomic<int> ready{0}, stopped{0};
    std::vector<uint64_t> cpu_ns, incs; // per writer, written before `stopped`
    std::vector<std::vector<uint32_t>> waits; // per writer: its resolutions by label values (ns)
};

struct run_result {
    double ns = 0;
    bool exact = false, monotonic = true;
    int scrapes = 0;
    std::vector<uint32_t> waits; // every writer's resolutions by label values (ns)
};

// The writer's loop for either library: batches of increments timed in
// thread CPU time until the phase moves on.
template <typename Inc, typename Between> void record(run_state &st, int w, Inc inc, Between between)
{
    st.ready++;
    while (st.phase.load() == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(w + 1), cpu = 0, n = 0;
    while (st.phase.load(std::memory_order_relaxed) == 1) {
        uint64_t t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < batch; i++)
            inc(x);
        cpu += now_ns(CLOCK_THREAD_CPUTIME_ID) - t0;
        n += batch;
        between();
    }
    st.cpu_ns[size_t(w)] = cpu;
    st.incs[size_t(w)] = n;
    st.stopped++;
}

// Scrapes 10 times a second for run_ms, stops the writers, and checks the
// scraped total against their increments.
run_result drive(run_state &st, int port, const std::string &name, int run_ms)
{
    run_result res;
    while (st.ready.load() < st.writers)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    st.phase = 1;
    const uint64_t t0 = now_ns(CLOCK_MONOTONIC);
    double last = 0;
    for (int k = 1; now_ns(CLOCK_MONOTONIC) - t0 < uint64_t(run_ms) * 1000000u; k++) {
        double v = sum_of(scrape(port), name);
        res.monotonic = res.monotonic && v >= last;
        last = v;
        res.scrapes++;
        uint64_t next = t0 + uint64_t(k) * 100000000u, now = now_ns(CLOCK_MONOTONIC);
        if (next > now)
            std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
    }
    st.phase = 2;
    while (st.stopped.load() < st.writers)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double total = 0, ns = 0;
    for (int w = 0; w < st.writers; w++) {
        total += double(st.incs[size_t(w)]);
        ns += double(st.cpu_ns[size_t(w)]) / double(st.incs[size_t(w)]);
    }
    double final_total = sum_of(scrape(port), name);
    res.monotonic = res.monotonic && final_total >= last;
    res.exact = final_total == total;
    res.ns = ns / st.writers;
    for (const std::vector<uint32_t> &w : st.waits)
        res.waits.insert(res.waits.end(), w.begin(), w.end());
    return res;
}

// This library: an exporter on a loop thread of its own, the writers plain
// threads with their registries.
struct nuv_side {
    run_state *st;
    nuv_prometheus *prom = nullptr;
    std::atomic<int> port{0};
    std::atomic<bool> leave{false};
};

int nuv_exporter(nuv_co *, void *arg)
{
    auto *side = static_cast<nuv_side *>(arg);
    side->prom = nuv_prometheus_alloc();
    nuv_netaddr addr;
    nuv_parse_netaddr("127.0.0.1:0", &addr);
    if (nuv_prometheus_start(side->prom, &addr) != 0) {
        side->port = -1;
        nuv_prometheus_free(side->prom);
        return 0;
    }
    side->port = static_cast<int>(addr.port);
    while (!side->leave.load()) {
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
    }
    nuv_prometheus_stop(side->prom);
    nuv_prometheus_free(side->prom);
    return 0;
}

run_result run_nuv(int writers, bool family, int run_ms)
{
    run_state st(writers, family);
    nuv_side side{&st};
    std::thread loop([&] { nuv_run(nuv_exporter, &side); });
    while (side.port.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (side.port.load() < 0) {
        loop.join();
        return {};
    }
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
        ts.emplace_back([&, w] {
            nuv_stats_registry *r = nuv_stats_thread_registry_new();
            const char *k[] = {"k", nullptr};
            nuv_metric *m = nuv_stats_new_counter_v(r, "thr_ops", "Increments.", family ? k : nullptr);
            nuv_stats_sum_across_registries(m);
            std::vector<nuv_metric *> held;
            if (family)
                for (int j = 0; j < children; j++) {
                    char v[8];
                    std::snprintf(v, sizeof v, "%d", j);
                    const char *lv[] = {v, nullptr};
                    held.push_back(NUV_CHILD_METRIC(nuv_stats_get_with_lvs(m, lv)));
                }
            nuv_prometheus_add_registry(side.prom, r);
            // Between two batches of the family case: one resolution by
            // label values, which takes the registry's lock, timed: how long
            // the owner waits for a scrape's piece of work at most.
            uint64_t y = 0x2545f4914f6cdd1dull ^ static_cast<uint64_t>(w + 1);
            auto resolve = [&] {
                char v[8];
                std::snprintf(v, sizeof v, "%d", int(next_rand(y) % children));
                const char *lv[] = {v, nullptr};
                uint64_t t0 = now_ns(CLOCK_MONOTONIC);
                nuv_stats_free_metric(NUV_CHILD_METRIC(nuv_stats_get_with_lvs(m, lv)));
                st.waits[size_t(w)].push_back(static_cast<uint32_t>(std::min<uint64_t>(now_ns(CLOCK_MONOTONIC) - t0, UINT32_MAX)));
            };
            if (family)
                record(st, w, [&](uint64_t &x) { nuv_stats_addv(held[next_rand(x) % children], nullptr, 1); },
                       resolve);
            else
                record(st, w, [&](uint64_t &) { nuv_stats_addv(m, nullptr, 1); }, [] {});
            while (st.phase.load() != 3)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            nuv_prometheus_remove_registry(side.prom, r);
            for (nuv_metric *c : held)
                nuv_stats_free_metric(c);
            nuv_stats_free_metric(m);
            nuv_stats_thread_registry_free(r);
        });
    run_result res = drive(st, side.port.load(), "thr_ops_total", run_ms);
    st.phase = 3;
    for (std::thread &t : ts)
        t.join();
    side.leave = true;
    loop.join();
    return res;
}

run_result run_cpp(int writers, bool family, int run_ms)
{
    run_state st(writers, family);
    auto registry = std::make_shared<prometheus::Registry>();
    auto &fam = prometheus::BuildCounter().Name("thr_ops_total").Help("Increments.").Register(*registry);
    std::vector<prometheus::Counter *> kids;
    if (family)
        for (int j = 0; j < children; j++)
            kids.push_back(&fam.Add({{"k", std::to_string(j)}}));
    else
        kids.push_back(&fam.Add({}));
    prometheus::Exposer exposer("127.0.0.1:0");
    exposer.RegisterCollectable(registry);
    std::vector<int> ports = exposer.GetListeningPorts();
    if (ports.empty())
        return {};
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; w++)
        ts.emplace_back([&, w] {
            if (family)
                record(st, w, [&](uint64_t &x) { kids[next_rand(x) % children]->Increment(); }, [] {});
            else
                record(st, w, [&](uint64_t &) { kids[0]->Increment(); }, [] {});
        });
    run_result res = drive(st, ports[0], "thr_ops_total", run_ms);
    st.phase = 3;
    for (std::thread &t : ts)
        t.join();
    return res;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int compare_threads_section(bool quick, int reps)
{
    const std::vector<int> counts = quick ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8, 14};
    const int run_ms = quick ? 300 : 1000;
    reps = quick ? 1 : std::min(reps, 3);
    std::printf("# threads: T plain writer threads, each incrementing as fast as it can for %d ms while the endpoint "
                "is scraped 10/s; ns per increment per thread (thread CPU time), median of %d; nuv: a thread "
                "registry per writer, the family summed across registries; prometheus-cpp: one shared family\n",
                run_ms, reps);
    int rc = 0;
    for (bool family : {false, true}) {
        const char *what = family ? "1000-child family, random held children" : "one plain counter";
        double nuv_t1 = 0;
        bool flat = true, below = true;
        for (int t : counts) {
            std::vector<double> ours, theirs;
            bool exact = true, monotonic = true;
            std::vector<uint32_t> waits;
            for (int r = 0; r < reps; r++) {
                run_result a = run_nuv(t, family, run_ms);
                run_result b = run_cpp(t, family, run_ms);
                ours.push_back(a.ns);
                theirs.push_back(b.ns);
                exact = exact && a.exact && b.exact;
                waits.insert(waits.end(), a.waits.begin(), a.waits.end());
                monotonic = monotonic && a.monotonic && b.monotonic;
                if (a.scrapes == 0 || b.scrapes == 0)
                    rc = 1;
            }
            double n = median(ours), c = median(theirs);
            if (t == 1)
                nuv_t1 = n;
            flat = flat && n <= nuv_t1 * 1.2;
            below = below && n < c;
            char wait[64] = "";
            if (family && !waits.empty()) {
                std::sort(waits.begin(), waits.end());
                std::snprintf(wait, sizeof wait, " resolve p99 %.1f us max %.1f us",
                              double(waits[waits.size() * 99 / 100]) / 1000, double(waits.back()) / 1000);
            }
            std::printf("threads: T=%d nuv %.2f ns prometheus-cpp %.2f ns total-exact %s monotonic %s%s (%s)\n", t, n,
                        c, exact ? "yes" : "no", monotonic ? "yes" : "no", wait, what);
            std::fflush(stdout);
        }
        std::printf("threads targets (%s): nuv within 1.2x of T=1 %s, below prometheus-cpp %s\n", what,
                    flat ? "yes" : "no", below ? "yes" : "no");
    }
    return rc;
}
