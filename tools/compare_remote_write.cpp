// Remote write beside scraping, a section of nuv_stats_compare: bytes and
// CPU per sample of a remote-write request (snappy-compressed WriteRequest,
// its HTTP head included) beside those of a scrape of the same registry
// (OpenMetrics, plain and gzip), on loopback. The registry holds counters,
// gauges and classic histograms, so that a sample is one series in both
// (a bucket line is one series). CPU is the process's, less the thread of
// the peer played here (the store that answers 204, the scraping client),
// per sample written: the exporter's loop, and the cpu pool that compresses.
// prometheus-cpp offers no remote write: there is no peer figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nuv_stats.h>

#include "compare_figures.h"

namespace {

// fill() and content_series both use these sizes, so the divisor of every figure follows a change
// here: (20 + 10) * 100 = 3000 counter and gauge series plus 10 * 20 * 13 = 2600 histogram series,
// 5600 in all. The number of bounds is also written out as 10 in both places and must change
// together with hist_bounds.
constexpr int counter_families = 20, gauge_families = 10, hist_families = 10, children = 100;
constexpr int hist_children = 20;
const double hist_bounds[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1};

// With the thread CPU clock this measures the calling thread, so each peer thread reads its own
// clock from inside; a difference has meaning between two readings of the same clock.
uint64_t clock_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Appends each metric handle to owned; the caller releases them with nuv_stats_free_metric once
// the repetition is over.
void fill(nuv_stats_registry *r, std::vector<nuv_metric *> &owned)
{
    static const char *const labels[] = {"method", "code", nullptr};
    static const char *const route[] = {"route", nullptr};
    char name[64], a[16], b[16];
    for (int f = 0; f < counter_families + gauge_families; f++) {
        const bool counter = f < counter_families;
        std::snprintf(name, sizeof name, "rw_%s_%d", counter ? "requests" : "depth", f);
        nuv_metric *m = counter ? nuv_stats_new_counter_v(r, name, "A family.", labels)
                                : nuv_stats_new_gauge_v(r, name, "A family.", labels);
        owned.push_back(m);
        for (int c = 0; c < children; c++) {
            // Remainder and quotient give each c below 100 its own label pair: c = 37 becomes
            // method "m7", code "203". A repeated pair would merge two children and make
            // content_series too high.
            std::snprintf(a, sizeof a, "m%d", c % 10);
            std::snprintf(b, sizeof b, "%d", 200 + c / 10);
            const char *lv[] = {a, b, nullptr};
            nuv_stats_addv(m, lv, 1000.0 + c * 3 + f);
        }
    }
    for (int f = 0; f < hist_families; f++) {
        std::snprintf(name, sizeof name, "rw_latency_%d", f);
        nuv_metric *m = nuv_stats_new_hist_v(r, name, "A histogram family.", hist_bounds, 10, route);
        owned.push_back(m);
        for (int c = 0; c < hist_children; c++) {
            std::snprintf(a, sizeof a, "/r%d", c);
            const char *lv[] = {a, nullptr};
            // The step grows with the child, so the children fill different buckets: child 0
            // observes 0.0007 to 0.035, child 19 observes 0.014 to 0.7. No value passes the last
            // bound, 1.
            for (int k = 0; k < 50; k++)
                nuv_stats_observev(m, lv, 0.0007 * (k + 1) * (c + 1));
        }
    }
}

// Series of the content: every counter and gauge child one, every
// histogram child its 11 buckets, _sum and _count.
constexpr double content_series =
    double((counter_families + gauge_families) * children + hist_families * hist_children * (10 + 1 + 2));

// The port is left at zero so that the kernel picks a free one, which getsockname reads back and
// *port receives in host order. On -1, *port is not written.
int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    // On Linux the receive timeout also bounds accept(), so the store's thread wakes every 100 ms
    // to look at quit. Without it, stop() could wait in join() for a connection that does not
    // come.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The store: reads each request whole, answers 204, counts requests and
// bytes, and its own CPU.
struct fake_store {
    // The store's thread writes the counters and rw_main reads them after stop(). cpu_ns stays 0
    // until the thread leaves its loop, so an earlier reading would subtract nothing.
    int fd = -1, port = 0;
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> requests{0}, bytes{0}, body_bytes{0}, cpu_ns{0};
    std::thread thread;

    // The socket is listening before the thread exists, so the port can go into the URL once this
    // returns, and an early connection waits in the backlog.
    void start()
    {
        fd = listen_loopback(&port);
        thread = std::thread([this] {
            const uint64_t c0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
            std::string buf;
            char chunk[65536];
            while (!quit.load()) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                timeval tv{5, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                buf.clear();
                size_t head_end = std::string::npos;
                // -1 stands for no Content-Length seen yet, which keeps that case apart from an
                // announced length of 0.
                long want = -1;
                for (;;) {
                    ssize_t n = recv(c, chunk, sizeof chunk, 0);
                    if (n <= 0)
                        break;
                    buf.append(chunk, size_t(n));
                    // The test on npos makes this parse run once per request, even when the head
                    // arrives over several receives. After the += 4, head_end is the offset of the
                    // body's first byte.
                    if (head_end == std::string::npos && (head_end = buf.find("\r\n\r\n")) != std::string::npos) {
                        head_end += 4;
                        // p stands on the CRLF before a header line, which passes over the request
                        // line. The name starts at p + 2 and the value at p + 17, that is 2 + 15
                        // characters of "Content-Length:"; strtol skips the blank after the colon.
                        for (size_t p = buf.find("\r\n"); p < head_end; p = buf.find("\r\n", p + 2))
                            if (strncasecmp(buf.c_str() + p + 2, "Content-Length:", 15) == 0)
                                want = std::strtol(buf.c_str() + p + 17, nullptr, 10);
                    }
                    // The announced length ends the read, not the peer's close: with a head of 180
                    // bytes and a length of 812, it stops at 992 bytes. A sender that holds the
                    // connection open for its answer would otherwise cost the 5 s timeout.
                    if (head_end != std::string::npos && want >= 0 && buf.size() - head_end >= size_t(want))
                        break;
                }
                static const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
                // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would
                // end the whole comparison.
                send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
                close(c);
                if (want >= 0) {
                    requests++;
                    bytes += buf.size();
                    body_bytes += uint64_t(want);
                }
            }
            cpu_ns = clock_ns(CLOCK_THREAD_CPUTIME_ID) - c0;
        });
    }
    void stop()
    {
        // An idle thread sees quit within about 100 ms. The join comes before the close so that
        // accept() is not left using a closed descriptor, and after it the counters no longer
        // change.
        quit = true;
        thread.join();
        close(fd);
    }
};

// One scrape on a new connection; the body's length, or -1.
long scrape_once(int port, bool gzip, std::string &buf)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char head[256];
    std::snprintf(head, sizeof head, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n",
                  gzip ? "Accept-Encoding: gzip\r\n" : "");
    long body = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, head, std::strlen(head), MSG_NOSIGNAL) == ssize_t(std::strlen(head))) {
        // The caller's buffer is emptied but reused, which spares the client a fresh buffer for
        // each scrape.
        buf.clear();
        char chunk[65536];
        ssize_t n;
        size_t e = std::string::npos;
        long want = -1;
        while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
            buf.append(chunk, size_t(n));
            if (e == std::string::npos && (e = buf.find("\r\n\r\n")) != std::string::npos)
                for (size_t p = buf.find("\r\n"); p < e; p = buf.find("\r\n", p + 2))
                    if (strncasecmp(buf.c_str() + p + 2, "Content-Length:", 15) == 0)
                        want = std::strtol(buf.c_str() + p + 17, nullptr, 10);
            // Here e is the start of the blank line's CRLF pair, not of the body as in the store,
            // hence the 4 taken off.
            if (e != std::string::npos && want >= 0 && buf.size() - e - 4 >= size_t(want))
                break;
        }
        // The result is the Content-Length, so for gzip it is the compressed size. Any status
        // other than 200, or an answer without a length, leaves -1.
        if (e != std::string::npos && want >= 0 && buf.compare(0, 12, "HTTP/1.1 200") == 0)
            body = want;
    }
    close(fd);
    return body;
}

// quick and reps go in and status comes out: a failure sets it to 1, and no later success clears
// it.
struct rw_state {
    bool quick;
    int reps;
    int status = 0;
};

// Lets the loop run for ms.
void run_for(int64_t ms)
{
    // The wait takes ms by address and the loop relies on it to lower the count, so an early
    // return goes round again with what is left.
    while (ms > 0)
        nuv_co_io_wait_cancelable(&ms);
}

int rw_main(nuv_co *, void *arg)
{
    auto *st = static_cast<rw_state *>(arg);
    const int64_t run_ms = st->quick ? 300 : 2000;
    figures rw_bytes, rw_ns, om_bytes, om_ns, gz_bytes, gz_ns;
    for (int r = 0; r < st->reps; r++) {
        nuv_prometheus *p = nuv_prometheus_alloc();
        std::vector<nuv_metric *> owned;
        fill(NUV_PROMETHEUS_REGISTRY(p), owned);

        // Remote write: a publication every ms, as fast as the store takes them.
        fake_store store;
        // The store has to run before the exporter starts, since the URL needs its port.
        store.start();
        const std::string url = "127.0.0.1:" + std::to_string(store.port) + "/api/v1/write";
        nuv_prometheus_remote_write_params w{};
        w.url = url.c_str();
        w.job = "bench";
        w.instance = "h:1";
        w.interval_ms = 1;
        uint64_t c0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        if (nuv_prometheus_start_remote_write(p, &w) != 0) {
            std::printf("remote write: the start failed (a build without snappy?)\n");
            store.stop();
            st->status = 1;
        } else {
            run_for(run_ms);
            // The exporter stops first, while the store can still answer; stopping the store then
            // joins its thread, which makes the counters and cpu_ns final for the lines below.
            nuv_prometheus_stop(p);
            store.stop();
            // If the process used 900 ms and the store 150 ms over 1000 requests, 750 ms over
            // 5,600,000 samples gives about 134 ns per sample.
            const uint64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - c0 - store.cpu_ns.load();
            const double requests = double(store.requests.load());
            const double samples = requests * content_series;
            if (samples <= 0 || requests <= 0) {
                std::printf("remote write: no request was taken\n");
                st->status = 1;
            } else {
                rw_bytes.xs.push_back(double(store.bytes.load()) / samples);
                rw_ns.xs.push_back(double(cpu) / samples);
            }
        }

        // Scrapes of the same registry by one client, plain and gzip.
        nuv_netaddr addr;
        nuv_parse_netaddr("127.0.0.1:0", &addr);
        if (nuv_prometheus_start(p, &addr) != 0) {
            std::printf("remote write: the scrape server did not start\n");
            st->status = 1;
        } else {
            for (bool gzip : {false, true}) {
                std::atomic<bool> done{false};
                // Plain variables suffice: the client thread writes them, and this coroutine reads
                // them after the join.
                uint64_t client_cpu = 0, scrapes = 0, body = 0;
                const uint64_t s0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
                std::thread client([&] {
                    const uint64_t t0 = clock_ns(CLOCK_THREAD_CPUTIME_ID), end = compare_now_ns() + uint64_t(run_ms) * 1000000;
                    std::string buf;
                    while (compare_now_ns() < end) {
                        long n = scrape_once(int(addr.port), gzip, buf);
                        // The first failed scrape ends this client's run; the scrapes before it
                        // still count.
                        if (n < 0)
                            break;
                        scrapes++;
                        body += uint64_t(n);
                    }
                    client_cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0;
                    done = true;
                });
                // The wait goes through the loop because the loop serves the scrapes. Joining
                // straight away would block it, and the client would sit in its receive until the
                // 10 s timeout.
                while (!done.load())
                    run_for(1);
                client.join();
                const uint64_t cpu = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - s0 - client_cpu;
                const double samples = double(scrapes) * content_series;
                // Without a scrape the divisions below would be by zero; the repetition adds no
                // figure for this encoding and goes on to the next.
                if (!scrapes) {
                    std::printf("remote write: no scrape answered\n");
                    st->status = 1;
                    continue;
                }
                (gzip ? gz_bytes : om_bytes).xs.push_back(double(body) / samples);
                (gzip ? gz_ns : om_ns).xs.push_back(double(cpu) / samples);
            }
            nuv_prometheus_stop(p);
        }
        nuv_prometheus_free(p);
        for (nuv_metric *m : owned)
            nuv_stats_free_metric(m);
    }
    // Each bytes figure is pushed together with its ns figure, so these three tests also keep the
    // bytes medians from running on empty sets. The failure itself travels in st->status, which is
    // why this returns 0.
    if (rw_ns.xs.empty() || om_ns.xs.empty() || gz_ns.xs.empty())
        return 0;
    std::printf("remote write: %.2f bytes/sample %.0f ns CPU/sample  [%.0f-%.0f ns]\n", rw_bytes.median(),
                rw_ns.median(), rw_ns.lo(), rw_ns.hi());
    std::printf("remote write: scrape (OpenMetrics) %.2f bytes/sample %.0f ns CPU/sample [%.0f-%.0f ns], "
                "with gzip %.2f bytes/sample %.0f ns CPU/sample [%.0f-%.0f ns]; remote write %.2fx the gzip "
                "scrape's bytes, %.2fx its CPU\n",
                om_bytes.median(), om_ns.median(), om_ns.lo(), om_ns.hi(), gz_bytes.median(), gz_ns.median(),
                gz_ns.lo(), gz_ns.hi(), rw_bytes.median() / gz_bytes.median(), rw_ns.median() / gz_ns.median());
    std::fflush(stdout);
    return 0;
}

} // namespace

int remote_write_section(bool quick, int reps)
{
    rw_state st{quick, reps};
    std::printf("# remote write: %d series (counters and gauges, %d classic histograms of 10 bounds), a request "
                "every ms to a store on loopback that answers 204, beside back-to-back scrapes of the same "
                "registry by one client; CPU of the process less the peer's thread, per sample; %d repetitions\n",
                int(content_series), hist_families * hist_children, reps);
    // st lives on this stack frame and rw_main writes to it through the pointer. rc tells whether
    // the run itself failed; what went wrong inside the section is in st.status.
    int rc = nuv_run(rw_main, &st);
    if (rc != 0) {
        std::printf("remote write: nuv_run failed: %d\n", rc);
        return 1;
    }
    return st.status;
}
