/* A C11 host of the installed package that uses the operations the public
 * header inlines: a plain counter and gauge, a held child, and plain
 * histograms of both searches. Built twice by the install test, once as is and
 * once with NUV_STATS_NO_INLINE; exit status 0 when every figure is what the
 * library promises. */
#include <stdio.h>

#include <nuv_stats.h>

#if defined(NUV_STATS_NO_INLINE) == defined(nuv_stats_observev)
#error "the operations are inline exactly when NUV_STATS_NO_INLINE is not defined"
#endif

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "inline_host: %s\n", what);
        failures++;
    }
}

int main(void)
{
    static const double bounds[40] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                      15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                      29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
    const char *names[] = {"k", NULL};
    const char *values[] = {"a", NULL};
    nuv_stats_registry registry;
    uint64_t counts[41];
    int i;

    nuv_stats_registry_init(&registry);
    nuv_metric *c = nuv_stats_new_counter_v(&registry, "c", "c", NULL);
    nuv_metric *g = nuv_stats_new_gauge_v(&registry, "g", "g", NULL);
    nuv_metric *f = nuv_stats_new_counter_v(&registry, "f", "f", names);
    nuv_metric *scan = nuv_stats_new_hist_v(&registry, "scan", "h", bounds, 9, NULL);
    nuv_metric *bisect = nuv_stats_new_hist_v(&registry, "bisect", "h", bounds, 40, NULL);
    nuv_metric_l *child = nuv_stats_get_with_lvs(f, values);

    nuv_stats_addv(c, NULL, 2);
    nuv_stats_setv(c, NULL, 5);
    nuv_stats_addv(c, NULL, 0.5);
    nuv_stats_setv(g, NULL, 3);
    nuv_stats_addv(g, NULL, -1);
    nuv_stats_addv(NUV_CHILD_METRIC(child), NULL, 4);
    nuv_stats_addv(f, values, 1);
    for (i = 0; i <= 82; i++) {
        nuv_stats_observev(scan, NULL, i / 2.0);
        nuv_stats_observev(bisect, NULL, i / 2.0);
    }
    nuv_stats_observev(NULL, NULL, 1);
    nuv_stats_addv(NULL, NULL, 1);
    nuv_stats_setv(NULL, NULL, 1);

    check(nuv_stats_getv(c, NULL) == 5.5, "counter");
    check(nuv_stats_getv(g, NULL) == 2, "gauge");
    check(nuv_stats_getv(f, values) == 5, "child");
    check(nuv_stats_hist_getv(scan, counts, 10, NULL) == 1701.5, "scan sum");
    check(counts[0] == 3 && counts[1] == 2 && counts[8] == 2 && counts[9] == 83 - 19, "scan counts");
    check(nuv_stats_hist_getv(bisect, counts, 41, NULL) == 1701.5, "bisect sum");
    check(counts[0] == 3 && counts[1] == 2 && counts[39] == 2 && counts[40] == 2, "bisect counts");

    nuv_stats_free_metric(NUV_CHILD_METRIC(child));
    nuv_stats_free_metric(c);
    nuv_stats_free_metric(g);
    nuv_stats_free_metric(f);
    nuv_stats_free_metric(scan);
    nuv_stats_free_metric(bisect);
    nuv_stats_registry_fini(&registry);
    return failures ? 1 : 0;
}
