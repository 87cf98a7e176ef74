// The complete host in C++: serves its metrics on HOST:PORT (default
// 127.0.0.1:9464) until SIGTERM or SIGINT, then shuts down in order and exits
// 0. A bad address exits 2, a failed start 1, each with its reason on stderr.
#include <signal.h>

#include <cstdio>

#include <nuv_stats.hpp>

namespace {

struct host {
    const char *listen;
    sigset_t stop; // SIGINT and SIGTERM, blocked in every thread
    int status;
};

// Whether SIGINT or SIGTERM has come; they wait as pending signals until
// the loop looks, so no handler runs at a random point of the program.
bool stop_requested(const sigset_t &stop)
{
    timespec now{0, 0};
    return sigtimedwait(&stop, nullptr, &now) >= 0;
}

void host_main(host &h)
{

    // Handles go in the reverse order of their declarations: the publisher
    // (stopped) first, then the held child, the metrics, the exporter.
    nuv_stats::exporter exporter; // heads the registry that all below live in

    nuv_stats::counter_family<1> requests(exporter, "host_requests", "Requests served.", {"route"});
    nuv_stats::counter home_requests = requests.child("/"); // held: no lookup per update
    nuv_stats::histogram latency(exporter, "host_request_duration_seconds", "Time to serve a request.",
                                 nuv_stats::buckets::exponential(0.001, 4, 6)); // 0.001 .. 1.024

    // The built-in sets; termination jobs free them in nuv_terminate.
    nuv_stats::registry_ref r = exporter;
    r.enable_builtin();
    r.enable_detailed_malloc();
    r.enable_process_metrics();
    exporter.enable_metrics(); // the exporter's own; freed with it

    nuv_stats::address addr = nuv_stats::address::parse(h.listen); // resolves a name
    if (!addr) {
        std::fprintf(stderr, "host: bad address '%s': %s\n", h.listen, addr.error());
        h.status = 2;
        return;
    }
    nuv_stats::publisher scrape = exporter.serve(addr);
    if (!scrape) {
        // e.g. "address in use (EADDRINUSE)"
        std::fprintf(stderr, "host: cannot serve on %s: %s (%s)\n", h.listen, scrape.error(), scrape.error_name());
        h.status = 1;
        return;
    }
    std::printf("listening on %s\n", addr.text().c_str());
    std::fflush(stdout);
    // The host's work, on this loop's thread like every use of the
    // registry; every 100 ms it looks for a stop signal.
    while (!stop_requested(h.stop)) {
        nuv_stats::sleep_for(100);
        home_requests.add();
        latency.observe(0.003);
    }
    // Stop first: it waits until every scrape in progress has ended, so no
    // coroutine of the exporter reads a metric freed below.
    scrape.stop();
    std::printf("stopped\n");
}

} // namespace

int main(int argc, char **argv)
{
    host h{argc > 1 ? argv[1] : "127.0.0.1:9464", {}, 0};
    // Blocked before any thread exists, so every thread inherits it.
    sigemptyset(&h.stop);
    sigaddset(&h.stop, SIGINT);
    sigaddset(&h.stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &h.stop, nullptr);

    int rc;
    {
        nuv_stats::process process; // the process record and its task pools, until the block ends
        rc = nuv_stats::run([&] { host_main(h); }); // an event loop until no coroutine is left
    } // the built-in sets are freed here
    if (rc != 0)
        return 1;
    std::printf("terminated\n");
    return h.status;
}
