// A C++17 service on nuv_stats.hpp alone: a labeled native histogram with
// exemplars, a request counter summed across the loop and a worker thread,
// and the worker's thread registry gathered into the exporter. Serves on
// HOST:PORT (default 127.0.0.1:9464) until SIGTERM or SIGINT, then shuts
// down in order and exits 0; a bad address exits 2, a failed start 1.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <nuv_stats.hpp>

namespace ns = nuv_stats;

namespace {

struct service {
    const char *listen;
    sigset_t stop; // SIGINT and SIGTERM, blocked in every thread
    int status;
};

bool stop_requested(const sigset_t &stop)
{
    timespec now{0, 0};
    return sigtimedwait(&stop, nullptr, &now) >= 0;
}

// A plain thread: it runs no event loop, so it records into a thread
// registry of its own, which the exporter reads from its loop. Everything
// here is declared in the order that frees it right: the gathering goes
// first, then the metrics, then the registry, on this thread.
void worker(ns::exporter &exporter, const std::atomic<bool> &stop)
{
    ns::thread_registry registry;
    const char *names[] = {"thread", nullptr}, *values[] = {"worker", nullptr};
    registry.ref().set_labels(names, values); // on its families that are not summed
    ns::counter_family<1> requests(registry, "service_requests", "Requests served.", {"code"});
    requests.sum_across_registries(); // one series per code, loop and worker added up
    ns::counter ok = requests.child("200");
    ns::counter batches(registry, "service_worker_batches", "Batches the worker ran.");
    ns::gathering gathered = exporter.gather(registry);
    while (!stop.load()) {
        ok.add(); // a held child: a relaxed store, no lock
        batches.add();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void serve(service &s)
{
    ns::exporter exporter; // heads the loop's registry
    ns::counter_family<1> requests(exporter, "service_requests", "Requests served.", {"code"});
    requests.sum_across_registries();
    ns::native_options opts; // factor 1.1 (schema 3), at most 160 buckets
    opts.max_buckets = 80;
    ns::native_histogram_family<1> latency(exporter, "service_request_duration_seconds",
                                           "Time to serve a request.", opts, {"route"});
    exporter.enable_metrics();

    ns::address addr = ns::address::parse(s.listen);
    if (!addr) {
        std::fprintf(stderr, "service: bad address '%s': %s\n", s.listen, addr.error());
        s.status = 2;
        return;
    }
    ns::publisher scrape = exporter.serve(addr);
    if (!scrape) {
        std::fprintf(stderr, "service: cannot serve on %s: %s (%s)\n", s.listen, scrape.error(),
                     scrape.error_name());
        s.status = 1;
        return;
    }
    std::printf("listening on %s\n", addr.text().c_str());
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::thread thread(worker, std::ref(exporter), std::cref(stop));
    const ns::exemplar<1> trace({"trace_id"}, {"4bf92f3577b34da6"});
    while (!stop_requested(s.stop)) {
        ns::sleep_for(100);
        requests.add("200");
        latency.observe("/", 0.004);
        latency.observe("/api", 0.2, trace); // kept as the route's latest exemplar
    }
    scrape.stop(); // no scrape reads the metrics any more
    stop = true;
    thread.join(); // the worker takes its registry out of the exporter
    std::printf("stopped\n");
}

} // namespace

int main(int argc, char **argv)
{
    service s{argc > 1 ? argv[1] : "127.0.0.1:9464", {}, 0};
    sigemptyset(&s.stop);
    sigaddset(&s.stop, SIGINT);
    sigaddset(&s.stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &s.stop, nullptr); // before any thread exists

    int rc;
    {
        ns::process process; // the runtime, until the end of this block
        rc = ns::run([&] { serve(s); });
    }
    if (rc != 0)
        return 1;
    std::printf("terminated\n");
    return s.status;
}
