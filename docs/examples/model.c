/* Names, labeled families, held and released children, histograms: one
 * registry written twice to standard output. */
#include <stdio.h>

#include <nuv_stats.h>

static void print_registry(nuv_stats_registry *r)
{
    bufqueue q;
    const char *chunk;
    uint32_t n;
    bufqueue_init(&q);
    nuv_stats_serialize_all(r, &q);
    while ((n = bufqueue_peek(&q, &chunk)) > 0) {
        fwrite(chunk, 1, n, stdout);
        bufqueue_drain(&q, n);
    }
    bufqueue_clear(&q);
}

static int model(nuv_co *co, void *arg)
{
    nuv_stats_registry r;
    (void)co, (void)arg;
    nuv_stats_registry_init(&r);

    /* A counter's samples get "_total": name it without. */
    nuv_metric *jobs = nuv_stats_new_counter_v(&r, "app_jobs", "Jobs run.", NULL);
    nuv_metric *wrong = nuv_stats_new_counter_v(&r, "app_errors_total", "Named with the suffix.", NULL);
    /* The unit ends the name, in base units: seconds, bytes. */
    nuv_metric *queued = nuv_stats_new_gauge_v(&r, "app_queue_bytes", "Bytes waiting.", NULL);
    nuv_stats_addv(jobs, NULL, 3);
    nuv_stats_addv(wrong, NULL, 1);
    nuv_stats_setv(queued, NULL, 4096);

    /* A family: children by label values, created on first use. */
    const char *labels[] = {"method", "code", NULL};
    nuv_metric *requests = nuv_stats_new_counter_v(&r, "app_requests", "Requests by method and code.", labels);
    const char *get_200[] = {"GET", "200", NULL};
    const char *put_503[] = {"PUT", "503", NULL};
    nuv_metric_l *ok = nuv_stats_get_with_lvs(requests, get_200); /* held until given back */
    nuv_stats_addv(NUV_CHILD_METRIC(ok), NULL, 5);                  /* no label values: it is the child */
    nuv_stats_addv(requests, put_503, 1); /* created released: collected once stale */

    /* Bucket helpers return bounds to free; the histogram copies them. */
    double *bounds = nuv_stats_linear_buckets(0.25, 0.25, 3); /* 0.25 0.5 0.75 */
    nuv_metric *batches = nuv_stats_new_hist_v(&r, "app_batch_seconds", "Batch time.", bounds, 3, NULL);
    __nuv_free(bounds);
    nuv_stats_observev(batches, NULL, 0.1);
    nuv_stats_observev(batches, NULL, 0.5);
    nuv_stats_observev(batches, NULL, 2);

    /* Released children not touched for the collection age are written one
     * last time and freed; 0 makes every released child stale at once. */
    nuv_stats_set_gc(&r, 0);
    print_registry(&r);
    printf("--- the second pass, after the sweep ---\n");
    print_registry(&r);

    nuv_stats_free_metric(NUV_CHILD_METRIC(ok));
    nuv_stats_free_metric(batches);
    nuv_stats_free_metric(requests);
    nuv_stats_free_metric(queued);
    nuv_stats_free_metric(wrong);
    nuv_stats_free_metric(jobs);
    nuv_stats_registry_fini(&r);
    return 0;
}

int main(void)
{
    nuv_init();
    int rc = nuv_run(model, NULL);
    nuv_terminate();
    return rc == 0 ? 0 : 1;
}
