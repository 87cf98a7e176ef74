// nuv_stats_compare, section "loops": one scrape endpoint in front of a
// multi-core host.
//
// nuv: L event-loop threads, each owning a registry of S counter series
// (labelled loop="i"), gathered by the exporter of one more loop. prometheus-
// cpp: one registry with the same L x S series, L worker threads
// incrementing their own series of the shared families (atomics), its
// Exposer serving. Each worker observes in timed batches all along; the
// figures are the scrapes per second and the p99 of the endpoint under a
// concurrent load, and the cost of one observation (thread CPU time of the
// batches) while nobody scrapes and while the endpoint is scraped.
#include "compare_loops.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "nuv_stats.h"

namespace {

// Both sides split their series evenly over this many families with an integer division: 25000
// gives 1000 per family, 1000 gives 40. A series count below 25 would leave a worker without
// series, and the modulo that picks one would divide by zero.
constexpr int families = 25;
constexpr int batch = 4096; // observations between two clock reads (and, for nuv, two yields)

// Taken from the monotonic clock, so an adjustment of the system time cannot distort a latency or
// the wall time of a load.
uint64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The calling thread's CPU time: the observation batches are timed with it,
// so that a worker preempted on a busy machine does not count the wait.
uint64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Takes its argument by value because it sorts it. An even count averages the two middle values:
// {9, 1, 5, 3} sorts to 1, 3, 5, 9 and gives (3 + 5) / 2 = 4. The early return for an empty vector
// also keeps n / 2 - 1 from wrapping.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What the endpoint and the workers did in one run.
struct run_figures {
    // The rate and the p99 cover successful scrapes only; body is the size in bytes of one
    // successful response body, without its header.
    double per_second = 0, p99_ms = 0, body = 0;
    double idle_ns = 0, scraped_ns = 0; // per observation, the median over the workers
    int failures = 0;
};

// Time and count of the observation batches of one worker, per phase.
struct obs_clock {
    // Indexed by phase, so only ph_idle (0) and ph_scraped (1) may be passed in; ph_setup is -1
    // and would fall before the arrays. The worker adds while it runs, and the totals are read
    // after its thread is joined, which is when ns and ops are sure to match.
    std::atomic<uint64_t> ns[2] = {0, 0}, ops[2] = {0, 0};
    void add(int phase, uint64_t dt, uint64_t n)
    {
        ns[phase].fetch_add(dt, std::memory_order_relaxed);
        ops[phase].fetch_add(n, std::memory_order_relaxed);
    }
    double per_op(int phase) const
    {
        uint64_t n = ops[phase].load();
        // A phase in which the worker finished no batch yields 0 instead of a division by zero.
        return n ? static_cast<double>(ns[phase].load()) / static_cast<double>(n) : 0;
    }
};

// The phases the workers follow, set by the driver.
enum : int { ph_setup = -1, ph_idle = 0, ph_scraped = 1, ph_stop = 2 };

// An xorshift step, cheap enough to sit inside the timed loop. The state must not be zero, since
// zero maps to itself and the same series would be picked forever.
inline uint64_t next_rand(uint64_t &x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// ---------------------------------------------------------------------------
// The load: complete scrapes on new connections, identity bodies.
long scrape_once(int port, std::string &buf)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The 20 seconds bound each blocking call, not the whole scrape. A stalled endpoint thus ends
    // up as a failed scrape and does not hang the load.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NUV_COMPARE_ACCEPT in the environment asks for another format.
    const char *accept = std::getenv("NUV_COMPARE_ACCEPT");
    char head[512];
    int hn = std::snprintf(head, sizeof head,
                           "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: Prometheus/2.42.0+ds\r\n"
                           "Accept: %s\r\n\r\n",
                           port, accept ? accept : "application/openmetrics-text;version=1.0.0");
    long result = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, head, static_cast<size_t>(hn), MSG_NOSIGNAL) == hn) {
        buf.clear();
        size_t header_end = std::string::npos;
        long length = -1;
        char chunk[65536];
        for (;;) {
            ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            // Covers the peer closing, an error and the receive timeout alike; result is still -1
            // here, so a body cut short counts as a failure.
            if (got <= 0)
                break;
            buf.append(chunk, static_cast<size_t>(got));
            if (header_end == std::string::npos) {
                size_t e = buf.find("\r\n\r\n");
                // The header may arrive in pieces, so the search runs over everything received so
                // far until the blank line shows up.
                if (e == std::string::npos)
                    continue;
                header_end = e + 4;
                if (buf.compare(0, 12, "HTTP/1.1 200") != 0)
                    break;
                // Walks the header line by line: p stands on the line break before each field,
                // hence the + 2. The status line is skipped because the search starts at the break
                // that ends it.
                for (size_t p = buf.find("\r\n"); p < e; p = buf.find("\r\n", p + 2))
                    if (strncasecmp(buf.c_str() + p + 2, "Content-Length:", 15) == 0)
                        length = std::strtol(buf.c_str() + p + 2 + 15, nullptr, 10);
                if (length < 0)
                    break;
            }
            // The end of the body is told by its length, because the request does not ask for the
            // connection to be closed and waiting for the end of the stream could last until the
            // timeout. With a header of 200 bytes and a length of 1000, the scrape is complete
            // once buf holds 1200 bytes.
            if (buf.size() - header_end >= static_cast<size_t>(length)) {
                result = length;
                break;
            }
        }
    }
    close(fd);
    return result;
}

// Runs the scrapes from conns threads, each with one request in flight at a time, and blocks until
// all are done. It fills in the rate, p99, body and failures of r and leaves the observation costs
// to the caller.
void scrape_load(int port, int scrapes, int conns, run_figures &r)
{
    // Sized up front so that each thread can write its own elements without a lock; they are read
    // only after the joins.
    std::vector<double> lat(static_cast<size_t>(scrapes), -1);
    std::vector<long> bodies(static_cast<size_t>(scrapes), -1);
    std::atomic<int> next{0};
    uint64_t t0 = mono_ns();
    std::vector<std::thread> ts;
    for (int c = 0; c < conns; c++)
        ts.emplace_back([&] {
            std::string buf;
            // The shared counter hands out each scrape index once, so a faster thread takes more
            // of them. Every thread leaves on the first index past the end, which takes the
            // counter to scrapes + conns.
            for (int i; (i = next.fetch_add(1)) < scrapes;) {
                uint64_t s = mono_ns();
                bodies[static_cast<size_t>(i)] = scrape_once(port, buf);
                lat[static_cast<size_t>(i)] = static_cast<double>(mono_ns() - s) / 1e6;
            }
        });
    for (auto &t : ts)
        t.join();
    double wall = static_cast<double>(mono_ns() - t0) / 1e9;
    std::vector<double> ok;
    for (size_t i = 0; i < lat.size(); i++) {
        // A failed scrape gives no latency, but the time it took stays in wall and so lowers the
        // rate.
        if (bodies[i] < 0)
            r.failures++;
        else
            ok.push_back(lat[i]), r.body = static_cast<double>(bodies[i]);
    }
    std::sort(ok.begin(), ok.end());
    if (!ok.empty()) {
        // Nearest-rank percentile, turned into a zero-based index. For 200 latencies the rank is
        // 198 and the index 197; for 40 it is ceil(39.6) = 40, index 39, so with that few scrapes
        // the p99 is the slowest one.
        size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(ok.size())));
        r.p99_ms = ok[std::min(ok.size(), std::max<size_t>(rank, 1)) - 1];
    }
    r.per_second = static_cast<double>(ok.size()) / wall;
}

// ---------------------------------------------------------------------------
// nuv: a loop per worker, an exporter on one more.
struct nuv_worker;

struct nuv_run_state {
    int loops, series, scrapes, conns, idle_ms;
    nuv_prometheus *prom = nullptr;
    std::atomic<int> phase{ph_setup};
    // Handshake with the driver: added counts the workers whose registry has been handed to the
    // exporter, running those whose thread has not yet left its loop.
    std::atomic<int> added{0}, running{0};
    std::vector<std::unique_ptr<nuv_worker>> workers;
    run_figures fig;
    int status = 0;
};

struct nuv_worker {
    nuv_run_state *st;
    int index;
    nuv_stats_registry reg;
    std::vector<nuv_metric *> fams;
    std::vector<nuv_metric_l *> kids;
    obs_clock clock;
    std::thread th;
};

// Body of one worker's loop: builds the registry with its series, hands it to the exporter, then
// observes in batches until the phase is ph_stop, and takes everything down on the same thread.
int nuv_worker_main(nuv_co *, void *arg)
{
    auto &w = *static_cast<nuv_worker *>(arg);
    nuv_run_state &st = *w.st;
    nuv_stats_registry_init(&w.reg);
    std::string index = std::to_string(w.index);
    const char *ln[] = {"loop", nullptr}, *lv[] = {index.c_str(), nullptr};
    nuv_stats_registry_set_labels(&w.reg, ln, lv);
    static const char *const names[] = {"id", nullptr};
    const int per_family = st.series / families;
    char name[64], id[16];
    for (int f = 0; f < families; f++) {
        std::snprintf(name, sizeof name, "bench_loops_%02d", f);
        w.fams.push_back(nuv_stats_new_counter_v(&w.reg, name, "Counter series of the loops benchmark.", names));
        for (int j = 0; j < per_family; j++) {
            std::snprintf(id, sizeof id, "%d", j);
            const char *v[] = {id, nullptr};
            w.kids.push_back(nuv_stats_get_with_lvs(w.fams.back(), v));
        }
    }
    // Done only once all series exist, and before added is raised, so that the driver starts the
    // idle phase with complete registries.
    nuv_prometheus_add_registry(st.prom, &w.reg);
    st.added++;
    // The index makes the sequence differ between workers. The prometheus-cpp side uses the same
    // seed, so worker i draws the same random numbers on both sides.
    uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(w.index + 1);
    const uint64_t n = w.kids.size();
    // The phase is read once per batch, so a batch that runs across a change is booked to the
    // phase it began in. Relaxed order is enough, as only the value itself matters.
    for (int phase; (phase = st.phase.load(std::memory_order_relaxed)) != ph_stop;) {
        // Waits inside the loop instead of observing, which lets other coroutines run and keeps
        // the negative phase away from the clock.
        if (phase == ph_setup) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
            continue;
        }
        uint64_t t0 = thread_cpu_ns();
        for (int i = 0; i < batch; i++)
            nuv_stats_addv(NUV_CHILD_METRIC(w.kids[next_rand(x) % n]), nullptr, 1);
        w.clock.add(phase, thread_cpu_ns() - t0, batch);
        nuv_co_schedule(); // lets the exporter's calls in
    }
    // The registry leaves the exporter first, so that no scrape gathers metrics being freed. Then
    // come the children, their families, and last the registry they were created in.
    nuv_prometheus_remove_registry(st.prom, &w.reg);
    for (nuv_metric_l *k : w.kids)
        nuv_stats_free_metric(NUV_CHILD_METRIC(k));
    for (nuv_metric *f : w.fams)
        nuv_stats_free_metric(f);
    nuv_stats_registry_fini(&w.reg);
    return 0;
}

void sleep_ms(int64_t ms) { nuv_co_io_wait_cancelable(&ms); }

// Runs on the loop that starts the exporter, so it must not block its thread while scrapes or
// workers are active; it polls with short sleeps instead. The order is exporter, workers, idle
// phase, load, stop, joins, and the exporter's end last.
int nuv_driver(nuv_co *, void *arg)
{
    auto &st = *static_cast<nuv_run_state *>(arg);
    st.prom = nuv_prometheus_alloc();
    nuv_netaddr addr;
    nuv_parse_netaddr("127.0.0.1:0", &addr);
    // Port 0 lets the system choose; the load later connects to addr.port, so the start is relied
    // on to store the bound port there. On failure no thread exists yet and only the exporter has
    // to be freed.
    if (nuv_prometheus_start(st.prom, &addr) != 0) {
        nuv_prometheus_free(st.prom);
        st.status = 1;
        return 0;
    }
    for (int i = 0; i < st.loops; i++) {
        auto w = std::make_unique<nuv_worker>();
        w->st = &st;
        w->index = i;
        // Raised before the thread starts, so that the count cannot be missing a worker when the
        // driver waits for zero.
        st.running++;
        // The worker lives on the heap, so this pointer stays valid when the vector grows or the
        // unique_ptr is moved.
        nuv_worker *wp = w.get();
        w->th = std::thread([wp] {
            nuv_run(nuv_worker_main, wp);
            wp->st->running--;
        });
        st.workers.push_back(std::move(w));
    }
    // Keeps registration work out of the idle figure: no worker observes until the last one is
    // ready.
    while (st.added.load() < st.loops)
        sleep_ms(1);
    st.phase = ph_idle;
    sleep_ms(st.idle_ms);
    st.phase = ph_scraped;
    std::atomic<bool> done{false};
    // The load uses blocking sockets and needs a thread of its own; run here, it would stall the
    // loop that has to answer it.
    std::thread load([&] {
        scrape_load(static_cast<int>(addr.port), st.scrapes, st.conns, st.fig);
        done = true;
    });
    while (!done.load())
        sleep_ms(1);
    load.join();
    st.phase = ph_stop;
    // Joining right away would block this loop while the workers still take their registries off
    // the exporter. At zero they have left their loops, and the joins below are short.
    while (st.running.load() > 0)
        sleep_ms(1);
    std::vector<double> idle, scraped;
    for (auto &w : st.workers) {
        w->th.join();
        idle.push_back(w->clock.per_op(ph_idle));
        scraped.push_back(w->clock.per_op(ph_scraped));
    }
    st.fig.idle_ns = median(idle);
    st.fig.scraped_ns = median(scraped);
    nuv_prometheus_stop(st.prom);
    nuv_prometheus_free(st.prom);
    return 0;
}

// Sets status to 1 on failure and never clears it, so one variable can collect the outcome of many
// runs. If the exporter did not start, the figures returned are all zero.
run_figures nuv_run_once(int loops, int series, int scrapes, int conns, int idle_ms, int &status)
{
    nuv_run_state st;
    st.loops = loops, st.series = series, st.scrapes = scrapes, st.conns = conns, st.idle_ms = idle_ms;
    if (nuv_run(nuv_driver, &st) != 0 || st.status)
        status = 1;
    return st.fig;
}

// ---------------------------------------------------------------------------
// prometheus-cpp: shared families, one worker thread per loop of the other side.
run_figures peer_run_once(int loops, int series, int scrapes, int conns, int idle_ms)
{
    run_figures fig;
    // This pointer has to live as long as the exposer, which holds only a weak reference to what
    // it collects from.
    auto reg = std::make_shared<prometheus::Registry>();
    const int per_family = series / families;
    std::vector<std::vector<prometheus::Counter *>> own(static_cast<size_t>(loops));
    char name[64];
    for (int f = 0; f < families; f++) {
        std::snprintf(name, sizeof name, "bench_loops_%02d_total", f);
        auto &fam = prometheus::BuildCounter().Name(name).Help("Counter series of the loops benchmark.").Register(*reg);
        for (int i = 0; i < loops; i++)
            for (int j = 0; j < per_family; j++)
                own[static_cast<size_t>(i)].push_back(
                    &fam.Add({{"loop", std::to_string(i)}, {"id", std::to_string(j)}}));
    }
    prometheus::Exposer exposer("127.0.0.1:0");
    exposer.RegisterCollectable(reg);
    int port = exposer.GetListeningPorts().at(0);

    // No setup phase is needed on this side, since all series are registered before the first
    // worker starts.
    std::atomic<int> phase{ph_idle};
    std::vector<std::unique_ptr<obs_clock>> clocks;
    std::vector<std::thread> workers;
    for (int i = 0; i < loops; i++) {
        clocks.push_back(std::make_unique<obs_clock>());
        obs_clock *c = clocks.back().get();
        std::vector<prometheus::Counter *> *mine = &own[static_cast<size_t>(i)];
        // The pointers and the index are captured by value because they change with each pass;
        // clocks may reallocate, but the obs_clock behind the pointer stays put.
        workers.emplace_back([&phase, c, mine, i] {
            uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(i + 1);
            const uint64_t n = mine->size();
            for (int ph; (ph = phase.load(std::memory_order_relaxed)) != ph_stop;) {
                uint64_t t0 = thread_cpu_ns();
                for (int k = 0; k < batch; k++)
                    (*mine)[next_rand(x) % n]->Increment();
                c->add(ph, thread_cpu_ns() - t0, batch);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    phase = ph_scraped;
    scrape_load(port, scrapes, conns, fig);
    phase = ph_stop;
    std::vector<double> idle, scraped;
    for (size_t i = 0; i < workers.size(); i++) {
        // The workers need nothing from this thread to finish, so a plain join will do here.
        workers[i].join();
        idle.push_back(clocks[i]->per_op(ph_idle));
        scraped.push_back(clocks[i]->per_op(ph_scraped));
    }
    fig.idle_ns = median(idle);
    fig.scraped_ns = median(scraped);
    return fig;
}

} // namespace

// Returns 0, or 1 if a nuv run or any scrape on either side failed; a failure does not stop the
// remaining runs.
int compare_loops_section(bool quick, int reps)
{
    const std::vector<int> counts = quick ? std::vector<int>{1, 2} : std::vector<int>{1, 4, 8};
    const int series = quick ? 1000 : 25000;
    const int scrapes = quick ? 6 : 40;
    const int conns = 4;
    const int idle_ms = quick ? 50 : 300; // observation while nobody scrapes
    std::printf("# loops: L loops x %d counter series each behind one endpoint, %d complete scrapes over %d "
                "concurrent loopback connections (identity bodies), every loop observing all along; %d "
                "repetitions;\n# nuv: L event loops with a registry each, gathered by the exporter on one more "
                "loop; prometheus-cpp: L worker threads on shared families, its Exposer with default threads\n",
                series, scrapes, conns, reps);
    std::fflush(stdout);
    int status = 0;
    for (int loops : counts) {
        std::vector<double> n_rate, n_p99, n_idle, n_obs, p_rate, p_p99, p_idle, p_obs;
        double n_body = 0, p_body = 0;
        int failures = 0;
        for (int r = 0; r < reps; r++) {
            // Collects one run's figures for the medians. The body size is overwritten each time,
            // so the last repetition's is printed, and failures of both sides go into one count.
            auto take = [&](const run_figures &f, std::vector<double> &rate, std::vector<double> &p99,
                            std::vector<double> &idle, std::vector<double> &obs, double &body) {
                rate.push_back(f.per_second), p99.push_back(f.p99_ms), idle.push_back(f.idle_ns),
                    obs.push_back(f.scraped_ns), body = f.body;
                failures += f.failures;
            };
            // Alternate which side runs first.
            for (int k = 0; k < 2; k++) {
                // Repetition 0 runs nuv first, repetition 1 prometheus-cpp, and so on, so that
                // warm-up or drift of the machine does not always fall on the same side.
                if ((k + r) % 2 == 0)
                    take(nuv_run_once(loops, series, scrapes, conns, idle_ms, status), n_rate, n_p99, n_idle, n_obs, n_body);
                else
                    take(peer_run_once(loops, series, scrapes, conns, idle_ms), p_rate, p_p99, p_idle, p_obs, p_body);
            }
        }
        // The ratios are taken between medians and turned so that above 1 favours nuv: its rate is
        // the numerator, while p99 and cost have the peer's on top. A p99 of 30 ms against nuv's
        // 10 ms prints as 3.0x.
        std::printf("loops: L=%d series %d  nuv %.1f scrapes/s p99 %.1f ms, observe %.2f ns (idle %.2f)  "
                    "prometheus-cpp %.1f scrapes/s p99 %.1f ms, observe %.2f ns (idle %.2f)  vs-peer %.1fx rate "
                    "%.1fx p99 %.1fx observe  bodies %.0f / %.0f bytes\n",
                    loops, loops * series, median(n_rate), median(n_p99), median(n_obs), median(n_idle),
                    median(p_rate), median(p_p99), median(p_obs), median(p_idle), median(n_rate) / median(p_rate),
                    median(p_p99) / median(n_p99), median(p_obs) / median(n_obs), n_body, p_body);
        if (failures) {
            std::printf("loops: %d scrapes failed\n", failures);
            status = 1;
        }
        std::fflush(stdout);
    }
    return status;
}
