/* A complete host: serves its metrics on HOST:PORT (default 127.0.0.1:9464)
 * until SIGTERM or SIGINT, then shuts down in order and exits 0. A bad
 * address exits 2, a failed start 1, each with its reason on stderr. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>

#include <nuv_stats.h>

struct host {
    const char *listen;
    sigset_t stop; /* SIGINT and SIGTERM, blocked in every thread */
    int status;
};

/* Whether SIGINT or SIGTERM has come. They stay blocked, so they wait as
 * pending signals until the loop looks: no handler runs at a random point
 * of the program, on whichever thread the kernel picked. */
static int stop_requested(const sigset_t *stop)
{
    struct timespec now = {0, 0};
    return sigtimedwait(stop, NULL, &now) >= 0;
}

static int host_main(nuv_co *co, void *arg)
{
    struct host *h = arg;
    (void)co;

    /* The exporter heads the registry that everything below lives in. */
    nuv_prometheus *p = nuv_prometheus_alloc();
    nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);

    /* The host's own metrics; their owner is this function. */
    const char *route_label[] = {"route", NULL};
    nuv_metric *requests = nuv_stats_new_counter_v(r, "host_requests", "Requests served.", route_label);
    const char *home[] = {"/", NULL};
    nuv_metric_l *home_requests = nuv_stats_get_with_lvs(requests, home); /* held: no lookup per update */
    double *bounds = nuv_stats_exponential_buckets(0.001, 4, 6);          /* 0.001 .. 1.024 */
    nuv_metric *latency =
        nuv_stats_new_hist_v(r, "host_request_duration_seconds", "Time to serve a request.", bounds, 6, NULL);
    __nuv_free(bounds); /* the histogram keeps a copy */

    /* The built-in sets; termination jobs free them in nuv_terminate. */
    nuv_stats_enable_builtin(r);
    nuv_stats_enable_detailed_malloc(r);
    nuv_stats_enable_process_metrics(r);
    nuv_prometheus_enable_metrics(p); /* the exporter's own; freed with it */

    nuv_netaddr addr;
    int c = nuv_co_parse_netaddr(h->listen, &addr); /* resolves a name */
    int32_t st = c == 0 ? nuv_prometheus_start(p, &addr) : 0;
    if (c != 0) {
        fprintf(stderr, "host: bad address '%s': %s\n", h->listen, nuv_parse_netaddr_err(c));
        h->status = 2;
    } else if (st != 0) {
        /* e.g. "address in use (EADDRINUSE)" */
        fprintf(stderr, "host: cannot serve on %s: %s (%s)\n", h->listen, nuv_err_str(-st), nuv_err_name(-st));
        h->status = 1;
    } else {
        char text[80];
        nuv_format_netaddr(text, sizeof text, &addr);
        printf("listening on %s\n", text);
        fflush(stdout);
        /* The host's work, on this loop's thread like every use of the
         * registry; every 100 ms it looks for a stop signal. */
        while (!stop_requested(&h->stop)) {
            int64_t ms = 100;
            nuv_co_io_wait_cancelable(&ms);
            nuv_stats_addv(NUV_CHILD_METRIC(home_requests), NULL, 1);
            nuv_stats_observev(latency, NULL, 0.003);
        }
        /* Stop first: it waits until every scrape in progress has ended,
         * so no coroutine of the exporter reads a metric freed below. */
        nuv_prometheus_stop(p);
        printf("stopped\n");
    }
    nuv_stats_free_metric(NUV_CHILD_METRIC(home_requests)); /* gives the held child back */
    nuv_stats_free_metric(latency);
    nuv_stats_free_metric(requests); /* with its children */
    nuv_prometheus_free(p);          /* detaches what is left, frees nothing of it */
    return 0;
}

int main(int argc, char **argv)
{
    struct host h = {.listen = argc > 1 ? argv[1] : "127.0.0.1:9464"};
    /* Blocked before any thread exists, so every thread inherits it. */
    sigemptyset(&h.stop);
    sigaddset(&h.stop, SIGINT);
    sigaddset(&h.stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &h.stop, NULL);

    nuv_init();                  /* the process record and its task pools */
    if (nuv_run(host_main, &h) != 0)
        return 1;
    nuv_terminate();             /* the built-in sets are freed here */
    printf("terminated\n");
    return h.status;
}
