/* A C11 (and C++) host of the installed package that uses the operations the
 * public header inlines: a plain counter and gauge, a held child, and plain
 * histograms of both searches, also with arguments that hold commas (label
 * vectors written in place, a macro that expands to all three arguments).
 * Built by the install test as C11, as C11 with NUV_STATS_NO_INLINE and as
 * C++, each time linked with the exported operations wrapped (ld --wrap), so
 * that it counts the calls that reach them; exit status 0 when every figure
 * and count is what the library promises. */
#include <stdio.h>

#include <nuv_stats.h>

#ifdef __cplusplus
#include <array>
#endif

#if defined(NUV_STATS_NO_INLINE) == defined(nuv_stats_observev)
#error "the operations are inline exactly when NUV_STATS_NO_INLINE is not defined"
#endif

static int failures;

/* Calls of the exported operations, counted by their wrappers. */
static int exported_calls;

#ifdef __cplusplus
extern "C" {
#endif
void __real_nuv_stats_observev(nuv_metric *metric, const char *const *label_values, double value);
void __real_nuv_stats_addv(nuv_metric *metric, const char *const *label_values, double amount);
void __real_nuv_stats_setv(nuv_metric *metric, const char *const *label_values, double value);
void __wrap_nuv_stats_observev(nuv_metric *metric, const char *const *label_values, double value);
void __wrap_nuv_stats_addv(nuv_metric *metric, const char *const *label_values, double amount);
void __wrap_nuv_stats_setv(nuv_metric *metric, const char *const *label_values, double value);

void __wrap_nuv_stats_observev(nuv_metric *metric, const char *const *label_values, double value)
{
    exported_calls++;
    __real_nuv_stats_observev(metric, label_values, value);
}
void __wrap_nuv_stats_addv(nuv_metric *metric, const char *const *label_values, double amount)
{
    exported_calls++;
    __real_nuv_stats_addv(metric, label_values, amount);
}
void __wrap_nuv_stats_setv(nuv_metric *metric, const char *const *label_values, double value)
{
    exported_calls++;
    __real_nuv_stats_setv(metric, label_values, value);
}
#ifdef __cplusplus
}
#endif

/* The calls since the last look that reached the exported operations: want
 * with the inline paths, want_exported without them. */
#ifdef NUV_STATS_NO_INLINE
#define CHECK_EXPORTED(want, want_exported, what) check_exported(want_exported, what)
#else
#define CHECK_EXPORTED(want, want_exported, what) check_exported(want, what)
#endif

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "inline_host: %s\n", what);
        failures++;
    }
}

static void check_exported(int want, const char *what)
{
    if (exported_calls != want) {
        fprintf(stderr, "inline_host: %s: %d calls of the exported operations, want %d\n", what, exported_calls,
                want);
        failures++;
    }
    exported_calls = 0;
}

/* A macro that stands for all three arguments. */
#define GAUGE_BY_ONE g, NULL, 1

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
    CHECK_EXPORTED(4, 176, "plain metrics, a held child, a family and null handles");

    check(nuv_stats_getv(c, NULL) == 5.5, "counter");
    check(nuv_stats_getv(g, NULL) == 2, "gauge");
    check(nuv_stats_getv(f, values) == 5, "child");
    check(nuv_stats_hist_getv(scan, counts, 10, NULL) == 1701.5, "scan sum");
    check(counts[0] == 3 && counts[1] == 2 && counts[8] == 2 && counts[9] == 83 - 19, "scan counts");
    check(nuv_stats_hist_getv(bisect, counts, 41, NULL) == 1701.5, "bisect sum");
    check(counts[0] == 3 && counts[1] == 2 && counts[39] == 2 && counts[40] == 2, "bisect counts");
    exported_calls = 0;

    /* Arguments with commas outside parentheses, written out at the call (a
     * macro given them as its argument would hide the commas): the vector for
     * the family goes to the exported function, everything else stays on the
     * inline path. */
#ifdef __cplusplus
    nuv_stats_addv(f, std::array<const char *, 2>{"a", nullptr}.data(), 1);
    nuv_stats_setv(g, std::array<const char *const *, 2>{nullptr, nullptr}[0], 1);
    nuv_stats_observev(scan, std::array<const char *const *, 2>{nullptr, nullptr}[0], 0.5);
    nuv_stats_addv(std::array<nuv_metric *, 2>{c, g}[0], nullptr, 1);
    nuv_stats_setv(std::array<nuv_metric *, 2>{g, c}[0], nullptr, 4);
    nuv_stats_observev(std::array<nuv_metric *, 2>{bisect, scan}[0], nullptr, 100);
#else
    nuv_stats_addv(f, (const char *[]){"a", NULL}, 1);
    nuv_stats_setv(g, (const char *const *[]){NULL, NULL}[0], 1);
    nuv_stats_observev(scan, (const char *const *[]){NULL, NULL}[0], 0.5);
    nuv_stats_addv((nuv_metric *[]){c, g}[0], NULL, 1);
    nuv_stats_setv((nuv_metric *[]){g, c}[0], NULL, 4);
    nuv_stats_observev((nuv_metric *[]){bisect, scan}[0], NULL, 100);
#endif
    nuv_stats_addv(GAUGE_BY_ONE);
    CHECK_EXPORTED(1, 7, "arguments with commas");
    check(nuv_stats_getv(f, values) == 6, "child through a vector written in place");
    check(nuv_stats_getv(c, NULL) == 6.5 && nuv_stats_getv(g, NULL) == 5, "plain metrics picked in place");
    check(nuv_stats_hist_getv(scan, counts, 10, NULL) == 1702 && counts[0] == 4, "scan after a vector in place");
    check(nuv_stats_hist_getv(bisect, counts, 41, NULL) == 1801.5 && counts[40] == 3, "bisect picked in place");
    exported_calls = 0;

    /* The functions' addresses are the exported functions'. */
    {
        void (*addv)(nuv_metric *, const char *const *, double) = nuv_stats_addv;
        void (*setv)(nuv_metric *, const char *const *, double) = &nuv_stats_setv;
        void (*observev)(nuv_metric *, const char *const *, double) = nuv_stats_observev;
        addv(c, NULL, 1);
        setv(c, NULL, 8);
        observev(scan, NULL, 0.5);
        (nuv_stats_addv)(g, NULL, 1);
        CHECK_EXPORTED(4, 4, "calls through the functions' addresses");
        check(nuv_stats_getv(c, NULL) == 8 && nuv_stats_getv(g, NULL) == 6, "values set through the addresses");
    }

    nuv_stats_free_metric(NUV_CHILD_METRIC(child));
    nuv_stats_free_metric(c);
    nuv_stats_free_metric(g);
    nuv_stats_free_metric(f);
    nuv_stats_free_metric(scan);
    nuv_stats_free_metric(bisect);
    nuv_stats_registry_fini(&registry);
    return failures ? 1 : 0;
}
