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

int host_main(nuv_co *, void *arg)
{
    host &h = *static_cast<host *>(arg);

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

    nuv_netaddr addr;
    if (int c = nuv_co_parse_netaddr(h.listen, &addr); c != 0) { // resolves a name
        std::fprintf(stderr, "host: bad address '%s': %s\n", h.listen, nuv_parse_netaddr_err(c));
        h.status = 2;
        return 0;
    }
    nuv_stats::publisher scrape = exporter.serve(addr);
    if (int32_t st = scrape.status(); st != 0) {
        // e.g. "address in use (EADDRINUSE)"
        std::fprintf(stderr, "host: cannot serve on %s: %s (%s)\n", h.listen, nuv_err_str(-st), nuv_err_name(-st));
        h.status = 1;
        return 0;
    }
    char text[80];
    nuv_format_netaddr(text, sizeof text, &addr);
    std::printf("listening on %s\n", text);
    std::fflush(stdout);
    // The host's work, on this loop's thread like every use of the
    // registry; every 100 ms it looks for a stop signal.
    while (!stop_requested(h.stop)) {
        int64_t ms = 100;
        nuv_co_io_wait_cancelable(&ms);
        home_requests.add();
        latency.observe(0.003);
    }
    // Stop first: it waits until every scrape in progress has ended, so no
    // coroutine of the exporter reads a metric freed below.
    scrape.stop();
    std::printf("stopped\n");
    return 0;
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

    nuv_init(); // the process record and its task pools
    if (nuv_run(host_main, &h) != 0)
        return 1;
    nuv_terminate(); // the built-in sets are freed here
    std::printf("terminated\n");
    return h.status;
}
