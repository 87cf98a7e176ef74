#include <nuv_stats.h>

static int serve(nuv_co *co, void *arg)
{
    nuv_prometheus *p = nuv_prometheus_alloc();
    const char *labels[] = {"method", "code", NULL}, *get_200[] = {"GET", "200", NULL};
    nuv_metric *requests =
        nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "http_requests", "HTTP requests handled.", labels);
    nuv_netaddr addr;
    nuv_co_parse_netaddr("127.0.0.1:9464", &addr);
    if (nuv_prometheus_start(p, &addr) == 0) {     /* GET /metrics on 127.0.0.1:9464 */
        for (int i = 0; i < 600; i++) {             /* a minute of the host's work */
            int64_t ms = 100;
            nuv_co_io_wait_cancelable(&ms);
            nuv_stats_addv(requests, get_200, 1);   /* http_requests_total{method="GET",code="200"} */
        }
        nuv_prometheus_stop(p);                     /* waits for the scrapes in progress */
    }
    nuv_prometheus_free(p);
    nuv_stats_free_metric(requests);
    (void)co, (void)arg;
    return 0;
}

int main(void)
{
    nuv_init();               /* the process record and its task pools */
    nuv_run(serve, NULL);     /* an event loop on this thread until no coroutine is left */
    nuv_terminate();          /* termination jobs, e.g. the built-in metric sets */
    return 0;
}
