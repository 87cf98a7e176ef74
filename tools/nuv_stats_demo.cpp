// nuv_stats_demo: a small host that publishes a few realistic metrics — a
// request counter family, a queue-depth gauge and two histogram families
// (latency, response size) — updated from a timer with plausible traffic,
// through one publisher: the scrape server (default), the push client or the
// file logger. With --loops N the
// metrics live on N event-loop threads instead, one registry each (labelled
// loop="i"), gathered behind the one publisher of the main loop; with
// --threads N on N plain threads (no event loop), a thread registry each
// (labelled thread="i"), the request counter family summed across them.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "nuv_stats.h"

namespace {

const char usage_text[] =
    "usage: nuv_stats_demo [--listen HOST:PORT | --push HOST:PORT --job NAME [--push-text] | --log BASE |\n"
    "                       --remote-write HOST:PORT/PATH [--job NAME]]\n"
    "                      [--interval MS] [--builtin] [--static] [--loops N | --threads N] [--cap N]\n"
    "                      [--routes N] | --help\n"
    "  --listen HOST:PORT  serve GET /metrics there (default 127.0.0.1:9464; port 0 picks one)\n"
    "  --push HOST:PORT    push to a gateway instead, as job NAME (--job), in protobuf\n"
    "  --push-text         push the 0.0.4 text instead (for a gateway that refuses protobuf)\n"
    "  --log BASE          append snapshots to BASE-<time>-<pid>.openmetrics instead\n"
    "  --remote-write HOST:PORT/PATH\n"
    "                      write to a remote-write store instead, as job NAME (--job, default\n"
    "                      nuv_stats_demo) and instance HOSTNAME:PID\n"
    "  --interval MS       push, log and remote-write period (default 1000)\n"
    "  --builtin           also publish the built-in metrics:\n"
    "                      the runtime's: nuv_process_build_info, application_build_info,\n"
    "                        nuv_process_malloc_bytes, nuv_process_malloc_chunks, nuv_process_coroutines,\n"
    "                        nuv_process_thrpool_tasks, nuv_process_inactive_seconds,\n"
    "                        nuv_process_job_latency_seconds;\n"
    "                      per allocation site: nuv_malloc_allocated_bytes, nuv_malloc_alloc_count,\n"
    "                        nuv_malloc_free_count;\n"
    "                      the process's: process_cpu_seconds_total, process_resident_memory_bytes,\n"
    "                        process_virtual_memory_bytes, process_virtual_memory_max_bytes,\n"
    "                        process_start_time_seconds, process_open_fds, process_max_fds, process_threads;\n"
    "                      the exporter's: nuv_prometheus_scrapes_total, nuv_prometheus_pushes_total,\n"
    "                        nuv_prometheus_log_writes_total, nuv_prometheus_sent_bytes_total,\n"
    "                        nuv_prometheus_last_pass_seconds, nuv_prometheus_overflowed_children_total,\n"
    "                        nuv_prometheus_remote_write_requests_total, nuv_prometheus_remote_write_sent_total,\n"
    "                        nuv_prometheus_remote_write_queue_length\n"
    "  --static            publish one fixed set of values instead of simulated traffic\n"
    "  --loops N           keep the metrics on N event-loop threads (1 to 64), each with its own\n"
    "                      registry labelled loop=\"i\" and its own traffic, behind the one publisher\n"
    "  --threads N         keep the metrics on N plain threads (1 to 64, no event loop), each with its\n"
    "                      own thread registry labelled thread=\"i\"; the request counter family is\n"
    "                      summed across them (one series per method and code)\n"
    "  --cap N             at most N label sets in the request family (1 to 1000000); requests\n"
    "                      beyond them count in its series overflow=\"true\"\n"
    "  --routes N          N more routes (1 to 100000) in the latency histogram, one request each:\n"
    "                      a family large enough to go out in several protobuf messages\n"
    "  --help              print this text and exit\n"
    "SIGINT or SIGTERM stops the publisher and exits 0; bad options exit 2, a failed start 1.\n";

struct options {
    enum { LISTEN, PUSH, LOG, REMOTE_WRITE } mode = LISTEN;
    std::string listen = "127.0.0.1:9464";
    std::string push, job, log, remote_write;
    long interval_ms = 1000;
    bool builtin = false;
    bool fixed = false;
    long loops = 0; // 0: the metrics are the main loop's own
    long threads = 0; // plain threads with thread registries
    long cap = 0;   // 0: the request family has no cap
    long routes = 0; // more routes of the latency histogram
    bool push_text = false;
};

// SIGINT and SIGTERM stay blocked in every thread and wait as pending
// signals until the main loop looks for one: no handler runs at an arbitrary
// point of a coroutine or on another thread.
sigset_t stop_signals;
bool stop_requested()
{
    timespec now{0, 0};
    return sigtimedwait(&stop_signals, nullptr, &now) >= 0;
}

// Reads the options into o; returns why they are refused, or an empty text.
// --help sets help and ends the reading.
std::string parse_options(int argc, char **argv, options &o, bool &help)
{
    const char *publisher = nullptr; // the option that chose the publisher
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string v;
        auto value = [&](const char *what) {
            if (i + 1 >= argc)
                return a + " needs " + what;
            v = argv[++i];
            return std::string();
        };
        std::string why;
        if (a == "--help" || a == "-h") {
            help = true;
            return "";
        } else if (a == "--listen" || a == "--push" || a == "--log" || a == "--remote-write") {
            if (publisher)
                return a + " and " + publisher + " exclude each other: one publisher at a time";
            publisher = argv[i];
            if (!(why = value(a == "--log" ? "a file name base" : a == "--remote-write" ? "HOST:PORT/PATH" : "HOST:PORT"))
                     .empty())
                return why;
            if (a == "--listen") {
                // Literals are checked here; a name is resolved when the server starts.
                nuv_netaddr addr;
                int c = nuv_parse_netaddr(v.c_str(), &addr);
                if (c != NUV_NETADDR_OK && c != NUV_NETADDR_NOTFOUND)
                    return "bad --listen address '" + v + "': " + nuv_parse_netaddr_err(c);
                o.mode = options::LISTEN, o.listen = v;
            } else if (a == "--push") {
                o.mode = options::PUSH, o.push = v;
            } else if (a == "--remote-write") {
                o.mode = options::REMOTE_WRITE, o.remote_write = v;
            } else {
                o.mode = options::LOG, o.log = v;
            }
        } else if (a == "--job") {
            if (!(why = value("a NAME")).empty())
                return why;
            o.job = v;
        } else if (a == "--interval") {
            if (!(why = value("MS")).empty())
                return why;
            char *end = nullptr;
            errno = 0;
            o.interval_ms = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || o.interval_ms < 1 || o.interval_ms > 86400000)
                return "--interval must be a positive number of milliseconds (at most 86400000), not '" + v + "'";
        } else if (a == "--push-text") {
            o.push_text = true;
        } else if (a == "--builtin") {
            o.builtin = true;
        } else if (a == "--static") {
            o.fixed = true;
        } else if (a == "--loops") {
            if (!(why = value("N")).empty())
                return why;
            char *end = nullptr;
            errno = 0;
            o.loops = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || o.loops < 1 || o.loops > 64)
                return "--loops must be a number from 1 to 64, not '" + v + "'";
        } else if (a == "--cap") {
            if (!(why = value("N")).empty())
                return why;
            char *end = nullptr;
            errno = 0;
            o.cap = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || o.cap < 1 || o.cap > 1000000)
                return "--cap must be a number from 1 to 1000000, not '" + v + "'";
        } else if (a == "--routes") {
            if (!(why = value("N")).empty())
                return why;
            char *end = nullptr;
            errno = 0;
            o.routes = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || o.routes < 1 || o.routes > 100000)
                return "--routes must be a number from 1 to 100000, not '" + v + "'";
        } else if (a == "--threads") {
            if (!(why = value("N")).empty())
                return why;
            char *end = nullptr;
            errno = 0;
            o.threads = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || o.threads < 1 || o.threads > 64)
                return "--threads must be a number from 1 to 64, not '" + v + "'";
        } else {
            return "unknown option " + a;
        }
    }
    if (o.mode == options::PUSH && o.job.empty())
        return "--push needs --job";
    if (o.mode != options::PUSH && o.mode != options::REMOTE_WRITE && !o.job.empty())
        return "--job needs --push or --remote-write";
    if (o.mode != options::PUSH && o.push_text)
        return "--push-text needs --push";
    if (o.loops && o.threads)
        return "--loops and --threads exclude each other";
    return "";
}

// The demo's metrics in one registry, and the traffic that drives them.
struct metric_set {
    nuv_metric *requests = nullptr; // counter family: method, code
    nuv_metric *queue = nullptr;    // gauge
    nuv_metric *latency = nullptr;  // histogram family: route
    nuv_metric *size = nullptr;     // native histogram family without classic bounds: route
    nuv_metric *capacity = nullptr; // gauge, fixed
    nuv_rand_state rng{};
};

struct demo;

// One event-loop thread of --loops: its registry and metrics belong to it.
struct worker {
    demo *d = nullptr;
    int index = 0;
    nuv_stats_registry registry;
    metric_set m;
    std::thread thread;
};

// One plain thread of --threads: a thread registry of its own.
struct recorder {
    demo *d = nullptr;
    int index = 0;
    metric_set m;
    std::thread thread;
};

struct demo {
    options opt;
    nuv_prometheus *prom = nullptr;
    metric_set m; // without --loops
    std::vector<worker> workers;
    std::vector<recorder> recorders;
    std::atomic<bool> workers_stop{false};
    std::atomic<int> workers_running{0};
    std::atomic<int> workers_added{0};
    int status = 0;
};

const char *const methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
const char *const routes[] = {"/api/items", "/api/users", "/health", "/api/orders"};

void create_metrics(nuv_stats_registry *r, metric_set &d, long cap, long routes)
{
    static const char *const req_labels[] = {"method", "code", nullptr};
    static const char *const lat_labels[] = {"route", nullptr};
    d.requests = nuv_stats_new_counter_v(r, "demo_http_requests", "HTTP requests handled.", req_labels);
    if (cap)
        nuv_stats_family_set_max_children(d.requests, static_cast<int32_t>(cap));
    d.queue = nuv_stats_new_gauge_v(r, "demo_queue_depth", "Items waiting in the work queue.", nullptr);
    // A native histogram (buckets 9% apart, at most 160 of them) that keeps
    // classic bounds too: a scraper that reads native histograms gets the
    // fine buckets, every other one the classic ones.
    double *bounds = nuv_stats_exponential_buckets(0.001, 2.0, 12);
    nuv_stats_native_opts native = {};
    native.factor = 1.1;
    native.max_buckets = 160;
    native.bounds = bounds;
    native.nbounds = 12;
    d.latency = nuv_stats_new_native_hist_v(r, "demo_request_duration_seconds", "Time spent serving a request.",
                                            &native, lat_labels);
    __nuv_free(bounds);
    for (long i = 0; i < routes; i++) {
        const std::string route = "/r/" + std::to_string(i);
        const char *lv[] = {route.c_str(), nullptr};
        nuv_stats_observev(d.latency, lv, 0.05);
    }
    // Response sizes in buckets a factor of 2 apart, native only: a scraper
    // without native histograms sees their count and sum.
    nuv_stats_native_opts sizes = {};
    sizes.schema = 0;
    sizes.max_buckets = 40;
    d.size = nuv_stats_new_native_hist_v(r, "demo_response_size_bytes", "Size of a response body.", &sizes,
                                         lat_labels);
    // Its help text holds the three characters a help text escapes.
    d.capacity = nuv_stats_new_gauge_v(r, "demo_queue_capacity",
                                       "Capacity of the \"work\" queue, in items\n(a \\ before a name is literal).",
                                       nullptr);
    nuv_stats_setv(d.capacity, nullptr, 64);
}

// The fixed values of --static: what a test expects to read back.
void set_fixed_values(metric_set &d)
{
    const char *get200[] = {"GET", "200", nullptr};
    const char *post500[] = {"POST", "500", nullptr};
    const char *items[] = {"/api/items", nullptr};
    nuv_stats_addv(d.requests, get200, 42);
    // The failed requests and the slow one carry the trace that shows them.
    static const char *const trace_name[] = {"trace_id", nullptr};
    static const char *const trace_id[] = {"4bf92f3577b34da6", nullptr};
    const nuv_stats_exemplar trace = {trace_name, trace_id, 0};
    nuv_stats_addv_exemplar(d.requests, post500, 3, &trace);
    nuv_stats_setv(d.queue, nullptr, 7);
    nuv_stats_observev(d.latency, items, 0.003);
    nuv_stats_observev(d.latency, items, 0.02);
    nuv_stats_observev_exemplar(d.latency, items, 5.0, &trace);
    nuv_stats_observev_exemplar(d.size, items, 1500, &trace);
}

// One tick of simulated traffic: a handful of requests with mostly fast,
// sometimes slow latencies, and a queue that drifts.
void simulate(metric_set &d)
{
    int n = static_cast<int>(nuv_rand_range(&d.rng, 1, 8));
    for (int i = 0; i < n; i++) {
        const char *method = methods[nuv_rand_range(&d.rng, 0, 5)];
        uint64_t roll = nuv_rand_range(&d.rng, 1, 100);
        const char *code = roll <= 90 ? "200" : roll <= 97 ? "404" : "500";
        const char *req[] = {method, code, nullptr};
        if (code[0] == '5') {
            // A failure carries its trace as an exemplar: 64 random bits, in
            // 16 hex digits.
            char id[17];
            const uint64_t bits = nuv_rand_range(&d.rng, 0, UINT64_MAX);
            nuv_snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(bits));
            const char *const trace_name[] = {"trace_id", nullptr}, *const trace_id[] = {id, nullptr};
            const nuv_stats_exemplar trace = {trace_name, trace_id, 0};
            nuv_stats_addv_exemplar(d.requests, req, 1, &trace);
        } else {
            nuv_stats_addv(d.requests, req, 1);
        }
        const char *route[] = {routes[nuv_rand_range(&d.rng, 0, 3)], nullptr};
        double ms = static_cast<double>(nuv_rand_range(&d.rng, 1, 40));
        if (nuv_rand_range(&d.rng, 1, 50) == 1)
            ms *= 50;
        nuv_stats_observev(d.latency, route, ms / 1000.0);
        nuv_stats_observev(d.size, route, static_cast<double>(nuv_rand_range(&d.rng, 100, 20000)));
    }
    double depth = nuv_stats_getv(d.queue, nullptr) + static_cast<double>(nuv_rand_range(&d.rng, 0, 4)) - 2.0;
    nuv_stats_setv(d.queue, nullptr, depth < 0 ? 0 : depth);
}

// A start's status as the system names it: "address in use (EADDRINUSE)".
void start_failed(const std::string &what, int32_t st)
{
    std::fprintf(stderr, "nuv_stats_demo: %s: %s (%s)\n", what.c_str(), nuv_err_str(-st), nuv_err_name(-st));
}

int32_t start_publisher(demo &d)
{
    int32_t st = 0;
    switch (d.opt.mode) {
    case options::LISTEN: {
        nuv_netaddr addr;
        int c = nuv_co_parse_netaddr(d.opt.listen.c_str(), &addr);
        if (c != 0) {
            std::fprintf(stderr, "nuv_stats_demo: bad --listen address '%s': %s\n", d.opt.listen.c_str(),
                         nuv_parse_netaddr_err(c));
            d.status = 2; // a bad option, found when its name was resolved
            return NUV_PROMETHEUS_EINVAL;
        }
        st = nuv_prometheus_start(d.prom, &addr);
        if (st == 0) {
            char text[128] = {0};
            nuv_format_netaddr(text, sizeof text, &addr);
            std::printf("listening on %s\n", text);
        } else {
            start_failed("cannot serve on " + d.opt.listen, st);
        }
        break;
    }
    case options::PUSH: {
        nuv_prometheus_push_params params{d.opt.push.c_str(), d.opt.job.c_str(),
                                          static_cast<int32_t>(d.opt.interval_ms), d.opt.push_text ? 1 : 0};
        st = nuv_prometheus_start_push(d.prom, &params);
        if (st == 0)
            std::printf("pushing to %s as job %s every %ld ms\n", d.opt.push.c_str(), d.opt.job.c_str(),
                        d.opt.interval_ms);
        else
            start_failed("cannot push to " + d.opt.push + " as job " + d.opt.job, st);
        break;
    }
    case options::REMOTE_WRITE: {
        const std::string job = d.opt.job.empty() ? "nuv_stats_demo" : d.opt.job;
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        const std::string instance = std::string(host) + ":" + std::to_string(getpid());
        nuv_prometheus_remote_write_params params{};
        params.url = d.opt.remote_write.c_str();
        params.job = job.c_str();
        params.instance = instance.c_str();
        params.interval_ms = static_cast<int32_t>(d.opt.interval_ms);
        st = nuv_prometheus_start_remote_write(d.prom, &params);
        if (st == 0)
            std::printf("writing to %s as job %s instance %s every %ld ms\n", d.opt.remote_write.c_str(), job.c_str(),
                        instance.c_str(), d.opt.interval_ms);
        else if (st == NUV_PROMETHEUS_ENOTSUP)
            std::fprintf(stderr, "nuv_stats_demo: cannot write to %s: this build has no snappy\n",
                         d.opt.remote_write.c_str());
        else
            start_failed("cannot write to " + d.opt.remote_write, st);
        break;
    }
    case options::LOG:
        st = nuv_prometheus_start_logging(d.prom, d.opt.log.c_str(), static_cast<int32_t>(d.opt.interval_ms));
        if (st == 0)
            std::printf("logging to %s every %ld ms\n", nuv_prometheus_log_path(d.prom), d.opt.interval_ms);
        else
            start_failed("cannot log to a file named from " + d.opt.log, st);
        break;
    }
    std::fflush(stdout);
    return st;
}

void free_metrics(metric_set &m)
{
    nuv_stats_free_metric(m.capacity);
    nuv_stats_free_metric(m.size);
    nuv_stats_free_metric(m.latency);
    nuv_stats_free_metric(m.queue);
    nuv_stats_free_metric(m.requests);
}

// A --loops thread's first coroutine: its registry joins the exporter of the
// main loop until the demo stops.
int worker_main(nuv_co *, void *arg)
{
    worker &w = *static_cast<worker *>(arg);
    nuv_stats_registry_init(&w.registry);
    std::string index = std::to_string(w.index);
    const char *names[] = {"loop", nullptr};
    const char *values[] = {index.c_str(), nullptr};
    nuv_stats_registry_set_labels(&w.registry, names, values);
    create_metrics(&w.registry, w.m, w.d->opt.cap, w.d->opt.routes);
    if (w.d->opt.fixed)
        set_fixed_values(w.m);
    nuv_prometheus_add_registry(w.d->prom, &w.registry);
    w.d->workers_added++;
    while (!w.d->workers_stop.load()) {
        int64_t ms = 100;
        nuv_co_io_wait_cancelable(&ms);
        if (!w.d->opt.fixed)
            simulate(w.m);
    }
    nuv_prometheus_remove_registry(w.d->prom, &w.registry);
    free_metrics(w.m);
    nuv_stats_registry_fini(&w.registry);
    return 0;
}

void start_workers(demo &d)
{
    d.workers = std::vector<worker>(static_cast<size_t>(d.opt.loops));
    for (size_t i = 0; i < d.workers.size(); i++) {
        worker &w = d.workers[i];
        w.d = &d;
        w.index = static_cast<int>(i);
        nuv_srandom(&w.m.rng, nuv_rand_range(&d.m.rng, 0, UINT64_MAX));
        d.workers_running++;
        w.thread = std::thread([&w] {
            // The host's signals go to the main thread.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            int rc = nuv_run(worker_main, &w);
            if (rc != 0)
                std::fprintf(stderr, "nuv_stats_demo: event loop %d failed: %d\n", w.index, rc);
            w.d->workers_running--;
        });
        // One after the other, so the registries are gathered in loop order,
        // and all of them before the first publication.
        while (d.workers_added.load() < w.index + 1 && d.workers_running.load() > 0) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
    }
}

// Waits for the workers without holding up this loop, which may still run
// one of their registries' passes.
void stop_workers(demo &d)
{
    d.workers_stop = true;
    while (d.workers_running.load() > 0) {
        int64_t ms = 5;
        nuv_co_io_wait_cancelable(&ms);
    }
    for (worker &w : d.workers)
        w.thread.join();
}

// A --threads thread: records into its own registry, which the exporter
// reads from the main loop, until the demo stops.
void recorder_main(recorder &t)
{
    nuv_stats_registry *r = nuv_stats_thread_registry_new();
    std::string index = std::to_string(t.index);
    const char *names[] = {"thread", nullptr};
    const char *values[] = {index.c_str(), nullptr};
    nuv_stats_registry_set_labels(r, names, values);
    create_metrics(r, t.m, t.d->opt.cap, t.d->opt.routes);
    nuv_stats_sum_across_registries(t.m.requests);
    if (t.d->opt.fixed)
        set_fixed_values(t.m);
    nuv_prometheus_add_registry(t.d->prom, r);
    t.d->workers_added++;
    while (!t.d->workers_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!t.d->opt.fixed)
            simulate(t.m);
    }
    // Removed before the thread ends: a thread that ends with its registry
    // still added is misuse.
    nuv_prometheus_remove_registry(t.d->prom, r);
    free_metrics(t.m);
    nuv_stats_thread_registry_free(r);
}

void start_recorders(demo &d)
{
    d.recorders = std::vector<recorder>(static_cast<size_t>(d.opt.threads));
    for (size_t i = 0; i < d.recorders.size(); i++) {
        recorder &t = d.recorders[i];
        t.d = &d;
        t.index = static_cast<int>(i);
        nuv_srandom(&t.m.rng, nuv_rand_range(&d.m.rng, 0, UINT64_MAX));
        t.thread = std::thread([&t] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            recorder_main(t);
        });
        // In thread order, and all of them before the first publication.
        while (d.workers_added.load() < t.index + 1) {
            int64_t ms = 1;
            nuv_co_io_wait_cancelable(&ms);
        }
    }
}

int demo_main(nuv_co *, void *arg)
{
    demo &d = *static_cast<demo *>(arg);
    d.prom = nuv_prometheus_alloc();
    if (d.opt.loops == 0 && d.opt.threads == 0) {
        create_metrics(NUV_PROMETHEUS_REGISTRY(d.prom), d.m, d.opt.cap, d.opt.routes);
        if (d.opt.fixed)
            set_fixed_values(d.m);
    }
    if (d.opt.builtin) {
        nuv_stats_enable_builtin(NUV_PROMETHEUS_REGISTRY(d.prom));
        nuv_stats_enable_detailed_malloc(NUV_PROMETHEUS_REGISTRY(d.prom));
        nuv_stats_enable_process_metrics(NUV_PROMETHEUS_REGISTRY(d.prom));
        nuv_prometheus_enable_metrics(d.prom);
    }
    if (d.opt.loops > 0)
        start_workers(d);
    if (d.opt.threads > 0)
        start_recorders(d);

    int32_t st = start_publisher(d);
    if (st != 0) {
        if (d.status == 0)
            d.status = 1;
    } else {
        // A stop signal is noticed within one tick.
        while (!stop_requested()) {
            int64_t ms = 100;
            nuv_co_io_wait_cancelable(&ms);
            if (!d.opt.fixed && d.opt.loops == 0 && d.opt.threads == 0)
                simulate(d.m);
        }
        nuv_prometheus_stop(d.prom);
    }
    if (d.opt.loops > 0)
        stop_workers(d);
    d.workers_stop = true;
    for (recorder &t : d.recorders)
        t.thread.join(); // no pass of theirs is left: nothing on this loop waits for them
    free_metrics(d.m);
    nuv_prometheus_free(d.prom);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    demo d;
    bool help = false;
    std::string why = parse_options(argc, argv, d.opt, help);
    if (help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (!why.empty()) {
        std::fprintf(stderr, "nuv_stats_demo: %s\n%s", why.c_str(), usage_text);
        return 2;
    }
    // Blocked before any thread exists, so every thread inherits the mask.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    nuv_init();
    nuv_log_register_version("nuv_stats_demo/1.0");
    uint64_t seed = 0;
    nuv_get_urandom(&seed, sizeof seed);
    nuv_srandom(&d.m.rng, seed);
    int rc = nuv_run(demo_main, &d);
    nuv_terminate();
    if (rc != 0) {
        std::fprintf(stderr, "nuv_stats_demo: event loop failed: %d\n", rc);
        return 1;
    }
    return d.status;
}
