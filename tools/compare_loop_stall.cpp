// The host's loop while it is scraped: a 1 ms timer on the loop that also
// serves the scrapes records how late it runs, while 1, 8 and 64 clients
// scrape bodies of about 1.5 MB and 10 MB as fast as they can. Beside it,
// prometheus-cpp's Exposer on the same content, with a worker thread that
// wakes every 1 ms and makes one observation into a family of the exposed
// registry (which its collection locks) and records how late it is done.
//
// Last, one family of 200 000 children scraped by 8 clients in OpenMetrics
// and in the delimited protobuf stream by turns, on the same loop in one
// run: a protobuf pass yields inside a family as the text passes do, and its
// body is shared as theirs is.
//
// Figures per run: scrapes/s, scrape p99, lateness p50/p99/max, ticks seen
// against ticks due, and the peak memory above the content's (nuv_stats: its
// allocator's figures; prometheus-cpp: the heap in use, mallinfo2), also as a
// ratio of the body. The clients keep no body: they count its bytes and look
// at its end, so the heap holds only what the servers hold.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "nuv_stats.h"

int loop_stall_section(bool quick, int reps);

namespace {

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// Content: `families` counter families and as many gauge families of 1000
// children with two labels each.
constexpr int stall_children = 1000;

void stall_labels(int j, char *route, size_t size, const char **code)
{
    static const char *const codes[] = {"200", "201", "204", "301", "304", "400", "403", "404", "500", "503"};
    std::snprintf(route, size, "/api/v1/item%03d", j / 10);
    *code = codes[j % 10];
}

double stall_value(int f, int j) { return static_cast<double>((f * 1000 + j) * 7919 % 1000003); }

std::vector<nuv_metric *> fill_nuv_stall(nuv_stats_registry *r, int families)
{
    static const char *const names[] = {"route", "code", nullptr};
    std::vector<nuv_metric *> ms;
    char name[64], help[64], route[32];
    for (int f = 0; f < 2 * families; f++) {
        bool counter = f < families;
        std::snprintf(name, sizeof name, counter ? "stall_requests_%d" : "stall_backlog_%d", f);
        std::snprintf(help, sizeof help, "Work of handler group %d.", f);
        nuv_metric *m = counter ? nuv_stats_new_counter_v(r, name, help, names)
                                : nuv_stats_new_gauge_v(r, name, help, names);
        for (int j = 0; j < stall_children; j++) {
            const char *code;
            stall_labels(j, route, sizeof route, &code);
            const char *lvs[] = {route, code, nullptr};
            nuv_stats_addv(m, lvs, stall_value(f, j) / (counter ? 1 : 64));
        }
        ms.push_back(m);
    }
    return ms;
}

void fill_peer_stall(prometheus::Registry &r, int families)
{
    char route[32];
    for (int f = 0; f < 2 * families; f++) {
        char name[64], help[64];
        std::snprintf(help, sizeof help, "Work of handler group %d.", f);
        if (f < families) {
            std::snprintf(name, sizeof name, "stall_requests_%d_total", f);
            auto &fam = prometheus::BuildCounter().Name(name).Help(help).Register(r);
            for (int j = 0; j < stall_children; j++) {
                const char *code;
                stall_labels(j, route, sizeof route, &code);
                fam.Add({{"route", route}, {"code", code}}).Increment(stall_value(f, j));
            }
        } else {
            std::snprintf(name, sizeof name, "stall_backlog_%d", f);
            auto &fam = prometheus::BuildGauge().Name(name).Help(help).Register(r);
            for (int j = 0; j < stall_children; j++) {
                const char *code;
                stall_labels(j, route, sizeof route, &code);
                fam.Add({{"route", route}, {"code", code}}).Set(stall_value(f, j) / 64);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Clients: complete scrapes on new connections, bodies counted, not kept.

const char stall_request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Prometheus/2.42.0+ds\r\n"
                             "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n"
                             "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n";
// The same scrape asking for the delimited protobuf stream, as a Prometheus
// with native histograms does.
const char stall_request_protobuf[] =
    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Prometheus/2.42.0+ds\r\n"
    "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
    "text/plain;version=0.0.4;q=0.3\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n";

// One scrape of `request` (stall_request unless given); the body's length,
// or -1 (failed, not 200, or not ending in tail).
long stall_scrape(int port, const char *tail, const char *request = stall_request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long result = -1;
    const size_t request_len = std::strlen(request);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request, request_len, MSG_NOSIGNAL) == static_cast<ssize_t>(request_len)) {
        char buf[65536];
        std::string head;
        long length = -1, got_body = 0;
        bool in_body = false, ok = false;
        char last[16] = {0};
        size_t last_n = 0;
        auto keep_tail = [&](const char *p, size_t n) {
            size_t k = std::min(n, sizeof last);
            if (k == sizeof last) {
                std::memcpy(last, p + n - k, k);
            } else {
                std::memmove(last, last + k, sizeof last - k);
                std::memcpy(last + sizeof last - k, p + n - k, k);
            }
            last_n = std::min(last_n + n, sizeof last);
        };
        for (;;) {
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                if (r == 0 && in_body && ok && length < 0)
                    result = got_body;
                break;
            }
            const char *p = buf;
            size_t n = static_cast<size_t>(r);
            if (!in_body) {
                head.append(p, n);
                size_t e = head.find("\r\n\r\n");
                if (e == std::string::npos)
                    continue;
                ok = head.compare(0, 12, "HTTP/1.1 200") == 0 || head.compare(0, 12, "HTTP/1.0 200") == 0;
                for (size_t q = head.find("\r\n"); q < e; q = head.find("\r\n", q + 2))
                    if (strncasecmp(head.c_str() + q + 2, "Content-Length:", 15) == 0)
                        length = std::strtol(head.c_str() + q + 2 + 15, nullptr, 10);
                in_body = true;
                size_t body_in_head = head.size() - (e + 4);
                p = head.data() + e + 4;
                n = body_in_head;
            }
            if (n) {
                got_body += static_cast<long>(n);
                keep_tail(p, n);
            }
            if (length >= 0 && got_body >= length) {
                if (ok && got_body == length)
                    result = length;
                break;
            }
        }
        size_t tn = tail ? std::strlen(tail) : 0;
        if (result >= 0 && tn && (last_n < tn || std::memcmp(last + sizeof last - tn, tail, tn) != 0))
            result = -1;
    }
    close(fd);
    return result;
}

struct load_result {
    double per_second = 0, p99_ms = 0;
    long body = 0;
    int scrapes = 0, failures = 0;
};

// `clients` threads scrape back to back for run_ms; joined when it returns.
class load {
  public:
    load(int port, const char *tail, int clients, uint64_t run_ms, const char *request = stall_request)
        : port_(port), tail_(tail), request_(request)
    {
        t0_ = now_ns();
        end_ = t0_ + run_ms * 1000000;
        for (int c = 0; c < clients; c++)
            threads_.emplace_back([this] { client(); });
    }
    bool finished() const
    {
        return threads_.empty() ? now_ns() >= end_ : finished_.load() == static_cast<int>(threads_.size());
    }
    load_result join()
    {
        for (auto &t : threads_)
            t.join();
        uint64_t wall = now_ns() - t0_;
        load_result r;
        std::sort(lat_.begin(), lat_.end());
        r.scrapes = static_cast<int>(lat_.size());
        r.failures = failures_;
        r.body = body_;
        if (!lat_.empty()) {
            size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(lat_.size())));
            r.p99_ms = lat_[std::min(lat_.size(), std::max<size_t>(rank, 1)) - 1];
        }
        r.per_second = static_cast<double>(lat_.size()) / (static_cast<double>(wall) / 1e9);
        return r;
    }

  private:
    void client()
    {
        std::vector<double> mine;
        int failed = 0;
        long body = 0;
        while (now_ns() < end_) {
            uint64_t s = now_ns();
            long b = stall_scrape(port_, tail_, request_);
            if (b < 0) {
                failed++;
                continue;
            }
            body = b;
            mine.push_back(static_cast<double>(now_ns() - s) / 1e6);
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            lat_.insert(lat_.end(), mine.begin(), mine.end());
            failures_ += failed;
            if (body)
                body_ = body;
        }
        finished_++;
    }
    int port_;
    const char *tail_;
    const char *request_;
    uint64_t t0_, end_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::vector<double> lat_;
    int failures_ = 0;
    long body_ = 0;
    std::atomic<int> finished_{0};
};

// ---------------------------------------------------------------------------
// Lateness of a 1 ms tick.

struct lateness {
    std::vector<double> us; // one entry per tick seen
    uint64_t peak_bytes = 0;
    double pct(double q) const
    {
        if (us.empty())
            return 0;
        std::vector<double> s = us;
        std::sort(s.begin(), s.end());
        size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(s.size())));
        return s[std::min(s.size(), std::max<size_t>(rank, 1)) - 1];
    }
    double max() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
};

struct stall_row {
    load_result load;
    double late_p50_ms, late_p99_ms, late_max_ms;
    size_t ticks, ticks_due;
    double peak_mb;
    long preempted; // involuntary switches of the ticking thread
};

// The host: its timer re-arms itself 1 ms ahead, records how late it ran
// (from the time it was armed plus 1 ms) and makes one observation.
struct nuv_host {
    nuv_timer timer;
    uint64_t due_us = 0;
    lateness late;
    nuv_metric *observed = nullptr;
    bool armed = false;
    static void tick(void *arg)
    {
        auto *h = static_cast<nuv_host *>(arg);
        uint64_t now = get_abs_time_us();
        h->late.us.push_back(now > h->due_us ? static_cast<double>(now - h->due_us) : 0.0);
        static const char *const lvs[] = {"/api/v1/item000", "200", nullptr};
        nuv_stats_addv(h->observed, lvs, 1);
        if (h->armed) {
            h->due_us = get_abs_time_us() + 1000;
            mod_timer(&h->timer, 1);
        }
    }
};

struct nuv_stall_state {
    int families;
    std::vector<int> clients;
    uint64_t run_ms;
    std::vector<stall_row> rows;
    int status = 0;
    // One family of this many children instead (families 0), scraped by
    // clients[i] clients in formats[i]: 0 OpenMetrics, 1 protobuf.
    int wide = 0;
    std::vector<int> formats;
};

int nuv_stall_main(nuv_co *, void *arg)
{
    auto *st = static_cast<nuv_stall_state *>(arg);
    nuv_prometheus *p = nuv_prometheus_alloc();
    std::vector<nuv_metric *> ms;
    if (st->wide) {
        static const char *const names[] = {"route", "code", nullptr};
        nuv_metric *m = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "stall_wide_requests",
                                                "Requests by route.", names);
        char route[32];
        for (int j = 0; j < st->wide; j++) {
            std::snprintf(route, sizeof route, "/api/v1/item%06d", j / 10);
            const char *code;
            char unused[32];
            stall_labels(j, unused, sizeof unused, &code);
            const char *lvs[] = {route, code, nullptr};
            nuv_stats_addv(m, lvs, stall_value(0, j));
        }
        ms.push_back(m);
    } else {
        ms = fill_nuv_stall(NUV_PROMETHEUS_REGISTRY(p), st->families);
    }
    nuv_netaddr addr;
    nuv_parse_netaddr("127.0.0.1:0", &addr);
    // Clients scrape back to back, and a slot frees only once the server has
    // seen a client's close: at the default limit (as many slots as the
    // largest count of clients) a client that reconnects at once may meet a
    // 503. This section measures the loop, not the limit.
    nuv_prometheus_set_max_connections(p, 1024);
    if (nuv_prometheus_start(p, &addr) != 0) {
        std::printf("stall: nuv_prometheus_start failed\n");
        st->status = 1;
    }
    // The content's figure, before any scrape: what the runs add (the body
    // buffers kept between passes included) is measured from here.
    uint64_t base = 0;
    nuv_malloc_stats(&base, nullptr);
    for (size_t i = 0; i < st->clients.size() && st->status == 0; i++) {
        nuv_host h;
        h.observed = ms[0];
        h.late.us.reserve(st->run_ms + 100);
        init_timer(nuv_thread_tls()->process, &h.timer, nuv_host::tick, &h);
        h.late.peak_bytes = base;
        h.armed = true;
        h.due_us = get_abs_time_us() + 1000;
        mod_timer(&h.timer, 1);
        // The allocator's figure is read apart from the loop, so a stalled
        // loop misses no peak.
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> peak{base};
        std::thread sampler([&] {
            while (!stop.load()) {
                uint64_t bytes = 0;
                nuv_malloc_stats(&bytes, nullptr);
                if (bytes > peak.load())
                    peak.store(bytes);
                usleep(200);
            }
        });
        // How often the OS took the loop's thread away: the floor of the lateness.
        struct rusage ru0;
        getrusage(RUSAGE_THREAD, &ru0);
        uint64_t t0 = now_ns();
        const bool protobuf = i < st->formats.size() && st->formats[i] == 1;
        load l(static_cast<int>(addr.port), protobuf ? nullptr : "# EOF\n", st->clients[i], st->run_ms,
               protobuf ? stall_request_protobuf : stall_request);
        while (!l.finished()) {
            int64_t w = 5;
            nuv_co_io_wait_cancelable(&w);
        }
        load_result r = l.join();
        stop.store(true);
        sampler.join();
        h.late.peak_bytes = peak.load();
        struct rusage ru1;
        getrusage(RUSAGE_THREAD, &ru1);
        h.armed = false;
        del_timer_sync(&h.timer);
        double wall_ms = static_cast<double>(now_ns() - t0) / 1e6;
        stall_row row{r,
                      h.late.pct(0.5) / 1000,
                      h.late.pct(0.99) / 1000,
                      h.late.max() / 1000,
                      h.late.us.size(),
                      static_cast<size_t>(wall_ms),
                      static_cast<double>(h.late.peak_bytes - base) / 1e6,
                      ru1.ru_nivcsw - ru0.ru_nivcsw};
        st->rows.push_back(row);
        // Let the pool settle between runs.
        int64_t w = 20;
        nuv_co_io_wait_cancelable(&w);
    }
    nuv_prometheus_stop(p);
    for (nuv_metric *m : ms)
        nuv_stats_free_metric(m);
    nuv_prometheus_free(p);
    return 0;
}

size_t heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::vector<stall_row> peer_stall(int families, const std::vector<int> &clients, uint64_t run_ms, int *status)
{
    std::vector<stall_row> rows;
    auto reg = std::make_shared<prometheus::Registry>();
    fill_peer_stall(*reg, families);
    auto &observed = prometheus::BuildCounter().Name("stall_observed_total").Help("Ticks.").Register(*reg);
    prometheus::Exposer exposer("127.0.0.1:0");
    exposer.RegisterCollectable(reg);
    std::vector<int> ports = exposer.GetListeningPorts();
    if (ports.empty()) {
        std::printf("stall: prometheus-cpp Exposer has no port\n");
        *status = 1;
        return rows;
    }
    const size_t base = heap_in_use();
    for (int k : clients) {
        lateness late;
        late.us.reserve(run_ms + 100);
        late.peak_bytes = base;
        std::atomic<bool> stop{false};
        // The heap is read apart from the worker: mallinfo2 walks the arenas.
        std::atomic<size_t> peak{base};
        std::thread sampler([&] {
            while (!stop.load()) {
                size_t h = heap_in_use();
                if (h > peak.load())
                    peak.store(h);
                usleep(1000);
            }
        });
        // The worker: every 1 ms one observation into a family of the
        // exposed registry; late by the time it is done after its tick.
        long preempted = 0;
        std::thread worker([&] {
            struct rusage ru0, ru1;
            getrusage(RUSAGE_THREAD, &ru0);
            uint64_t due = now_ns() + 1000000;
            while (!stop.load()) {
                timespec ts{static_cast<time_t>(due / 1000000000u), static_cast<long>(due % 1000000000u)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                observed.Add({{"route", "/api/v1/item000"}, {"code", "200"}}).Increment();
                uint64_t done = now_ns();
                late.us.push_back(done > due ? static_cast<double>(done - due) / 1000 : 0.0);
                due = now_ns() + 1000000;
            }
            getrusage(RUSAGE_THREAD, &ru1);
            preempted = ru1.ru_nivcsw - ru0.ru_nivcsw;
        });
        uint64_t t0 = now_ns();
        load l(ports[0], "\n", k, run_ms);
        while (!l.finished())
            usleep(5000);
        load_result r = l.join();
        stop.store(true);
        worker.join();
        sampler.join();
        late.peak_bytes = peak.load();
        double wall_ms = static_cast<double>(now_ns() - t0) / 1e6;
        rows.push_back({r, late.pct(0.5) / 1000, late.pct(0.99) / 1000, late.max() / 1000, late.us.size(),
                        static_cast<size_t>(wall_ms), static_cast<double>(late.peak_bytes - base) / 1e6,
                        preempted});
    }
    return rows;
}

void print_row(const char *who, int k, const stall_row &r)
{
    double body_mb = static_cast<double>(r.load.body) / 1e6;
    std::printf("stall: %-4s body %5.2f MB  clients %2d  %7.1f scrapes/s  p99 %8.1f ms  lateness p50 %6.2f p99 %7.2f "
                "max %7.2f ms  ticks %zu/%zu  peak %7.1f MB (%.2fx body)  preempted %ld%s\n",
                who, body_mb, k, r.load.per_second, r.load.p99_ms, r.late_p50_ms, r.late_p99_ms, r.late_max_ms,
                r.ticks, r.ticks_due, r.peak_mb, body_mb > 0 ? r.peak_mb / body_mb : 0.0, r.preempted,
                r.load.failures ? "  (failed scrapes)" : "");
}

// Gathered from another loop: the content lives on a loop of its own
// thread, added to an exporter on the main loop; that loop's coroutine
// sleeps 1 ms at a time and records how late it wakes while the clients
// scrape (the gathered pass runs on that loop and yields on its slice).
struct gathered_state {
    int families;
    int clients;
    uint64_t run_ms;
    nuv_prometheus *p = nullptr;
    std::atomic<int> phase{0}; // 0 setting up, 1 added, 2 measuring, 3 stopping
    std::atomic<bool> running{true};
    lateness late;
    long preempted = 0;
    load_result load;
    int status = 0;
};

int gathered_worker(nuv_co *, void *arg)
{
    auto &st = *static_cast<gathered_state *>(arg);
    nuv_stats_registry reg;
    nuv_stats_registry_init(&reg);
    std::vector<nuv_metric *> ms = fill_nuv_stall(&reg, st.families);
    nuv_prometheus_add_registry(st.p, &reg);
    st.late.us.reserve(st.run_ms + 100);
    st.phase = 1;
    while (st.phase.load() < 2) {
        int64_t w = 1;
        nuv_co_io_wait_cancelable(&w);
    }
    struct rusage ru0, ru1;
    getrusage(RUSAGE_THREAD, &ru0);
    static const char *const lvs[] = {"/api/v1/item000", "200", nullptr};
    while (st.phase.load() == 2) {
        uint64_t due = get_abs_time_us() + 1000;
        int64_t w = 1;
        nuv_co_io_wait_cancelable(&w);
        uint64_t now = get_abs_time_us();
        st.late.us.push_back(now > due ? static_cast<double>(now - due) : 0.0);
        nuv_stats_addv(ms[0], lvs, 1);
    }
    getrusage(RUSAGE_THREAD, &ru1);
    st.preempted = ru1.ru_nivcsw - ru0.ru_nivcsw;
    nuv_prometheus_remove_registry(st.p, &reg);
    for (nuv_metric *m : ms)
        nuv_stats_free_metric(m);
    nuv_stats_registry_fini(&reg);
    return 0;
}

int gathered_main(nuv_co *, void *arg)
{
    auto &st = *static_cast<gathered_state *>(arg);
    st.p = nuv_prometheus_alloc();
    nuv_netaddr addr;
    nuv_parse_netaddr("127.0.0.1:0", &addr);
    auto wait_ms = [](int64_t w) { nuv_co_io_wait_cancelable(&w); };
    if (nuv_prometheus_start(st.p, &addr) != 0) {
        std::printf("stall: nuv_prometheus_start failed\n");
        st.status = 1;
        nuv_prometheus_free(st.p);
        return 0;
    }
    std::thread th([&st] {
        nuv_run(gathered_worker, &st);
        st.running = false;
    });
    while (st.phase.load() < 1)
        wait_ms(1);
    st.phase = 2;
    load l(static_cast<int>(addr.port), "# EOF\n", st.clients, st.run_ms);
    while (!l.finished())
        wait_ms(5);
    st.load = l.join();
    st.phase = 3;
    while (st.running.load())
        wait_ms(1);
    th.join();
    nuv_prometheus_stop(st.p);
    nuv_prometheus_free(st.p);
    return 0;
}

} // namespace

int loop_stall_section(bool quick, int reps)
{
    (void)reps; // one run per row: each is already many scrapes and thousands of ticks
    const std::vector<int> sizes = quick ? std::vector<int>{2} : std::vector<int>{12, 80};
    // 0 clients: the lateness of the machine itself.
    const std::vector<int> clients = quick ? std::vector<int>{1, 8} : std::vector<int>{0, 1, 8, 64};
    const uint64_t run_ms = quick ? 300 : 4000;
    std::printf("# stall: a 1 ms timer on the serving loop (nuv) / a worker thread observing every 1 ms "
                "(prometheus-cpp) while N clients scrape back to back for %llu ms; lateness from the tick's due "
                "time; peak memory above the content's (nuv: allocator figures, prometheus-cpp: heap in use)\n",
                static_cast<unsigned long long>(run_ms));
    int status = 0;
    for (int families : sizes) {
        nuv_stall_state st;
        st.families = families;
        st.clients = clients;
        st.run_ms = run_ms;
        if (nuv_run(nuv_stall_main, &st) != 0 || st.status) {
            std::printf("stall: nuv run failed\n");
            return 1;
        }
        std::vector<stall_row> peer = peer_stall(families, clients, run_ms, &status);
        for (size_t i = 0; i < st.rows.size(); i++) {
            print_row("nuv", clients[i], st.rows[i]);
            if (i < peer.size())
                print_row("peer", clients[i], peer[i]);
            if (st.rows[i].load.failures || (i < peer.size() && peer[i].load.failures))
                status = 1;
        }
        gathered_state g;
        g.families = families;
        g.clients = 8;
        g.run_ms = run_ms;
        if (nuv_run(gathered_main, &g) != 0 || g.status) {
            std::printf("stall: nuv gathered run failed\n");
            return 1;
        }
        std::printf("stall: nuv  body %5.2f MB  clients %2d  %7.1f scrapes/s  gathered from another loop: that loop's "
                    "1 ms sleep late p50 %6.2f p99 %7.2f max %7.2f ms  preempted %ld%s\n",
                    static_cast<double>(g.load.body) / 1e6, g.clients, g.load.per_second, g.late.pct(0.5) / 1000,
                    g.late.pct(0.99) / 1000, g.late.max() / 1000, g.preempted,
                    g.load.failures ? "  (failed scrapes)" : "");
        if (g.load.failures)
            status = 1;
        std::fflush(stdout);
    }
    // One family of 200 000 children, scraped by 8 clients in OpenMetrics
    // and in protobuf by turns: the loop's lateness and the memory of the
    // shared bodies in each format. Each run has an exporter of its own, so
    // that the spare buffers one format's bodies left do not count in the
    // other's.
    for (int turn = 0; turn < 4; turn++) {
        nuv_stall_state wide;
        wide.families = 0;
        wide.wide = quick ? 20000 : 200000;
        wide.clients = {8};
        wide.formats = {turn % 2};
        wide.run_ms = run_ms;
        if (nuv_run(nuv_stall_main, &wide) != 0 || wide.status) {
            std::printf("stall: nuv wide run failed\n");
            return 1;
        }
        char who[48];
        std::snprintf(who, sizeof who, "nuv %d children %s", wide.wide, turn % 2 ? "protobuf" : "openmetrics");
        print_row(who, wide.clients[0], wide.rows[0]);
        if (wide.rows[0].load.failures)
            status = 1;
    }
    std::fflush(stdout);
    if (status)
        std::printf("stall: scrapes failed\n");
    return status;
}
