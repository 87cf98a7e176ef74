/*
 * nuv_stats — counters, gauges and histograms (classic and native), plain or
 * split by label values, with exemplars, published by publishers running as
 * coroutines of the host's event loop: a scrape server (OpenMetrics 1.0.0,
 * the 0.0.4 text or the delimited protobuf stream, as the scraper asks), a
 * push client (protobuf, or the 0.0.4 text), a remote-write client and a
 * file logger (OpenMetrics with timestamps).
 *
 * Threads: a registry, its metrics and their children are used by one thread
 * at a time; the exporter's coroutines run on the thread that started them,
 * so update its registry's metrics from that thread. A host with an event
 * loop on several threads gives each loop a registry of its own and adds it
 * to one exporter (nuv_prometheus_add_registry): its passes then run on its
 * own loop, and nothing is locked. A plain thread (no event loop) records
 * into a thread registry (nuv_stats_thread_registry_new), which an exporter
 * reads from its own loop: the one kind of registry with a lock, which its
 * owner's updates of plain metrics and held children do not take (see
 * there).
 *
 * Handles: every operation on a metric or an exporter accepts a null handle
 * and then does nothing (returning 0, 0.0 or null). Misuse (a wrong type, a
 * wrong number of label values, a negative value, a counter going down, a
 * second enable, a start while a publisher runs) ends the process with a
 * message naming the function. Strings and arrays given to the library are
 * copied; callers keep theirs.
 *
 * Label vectors (names for the constructors, values for the operations) are
 * arrays of strings ended by a null pointer. "No label values" is a null
 * vector or one holding only its terminator.
 *
 * Inline paths: nuv_stats_observev, nuv_stats_addv and nuv_stats_setv, as a
 * host's source calls them, are macros for inline functions at the end of this
 * header that update a plain metric or a held child in place and call the
 * exported function for everything else (families, misuse, null handles). The
 * exported functions stay, for hosts that take their address or bind from
 * another language; define NUV_STATS_NO_INLINE before including this header to
 * call them everywhere.
 *
 * C++: nuv_stats.hpp (C++17) wraps this header in move-only handles.
 */
#ifndef NUV_STATS_H
#define NUV_STATS_H

#include <stddef.h>
#include <stdint.h>

#include "nuv_io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NUV_STATS_BUILDING)
#define NUV_STATS_API __attribute__((visibility("default")))
#else
#define NUV_STATS_API
#endif

/* A circular doubly linked list link; an empty head points at itself. */
typedef struct dlist_link {
    struct dlist_link *next;
    struct dlist_link *prev;
} dlist_link;

/* A registry: the metrics (creation order) and collectors (registration
 * order) linked into it, the collection age of released labeled children,
 * and its constant labels. Embed it or place it on the stack; one thread at
 * a time. */
typedef struct nuv_stats_registry {
    dlist_link metrics;
    dlist_link collectors;
    dlist_link reserved; /* the library's: empty but for a thread registry */
    int32_t gc_ms;       /* default 1800000 */
    int32_t max_children; /* 0: no cap; see nuv_stats_set_max_children */
    struct nuv_stats_names *names; /* the library's: the names of its families */
    struct nuv_stats_labels *labels; /* owned; see nuv_stats_registry_set_labels */
} nuv_stats_registry;

typedef struct nuv_metric nuv_metric;          /* a metric or a labeled family */
typedef struct nuv_metric_l nuv_metric_l;      /* one child of a family */
typedef struct nuv_stats_collector nuv_stats_collector;
typedef struct nuv_prometheus nuv_prometheus;  /* the exporter; begins with its registry */

/* A child handle is accepted wherever a metric handle is. */
#define NUV_CHILD_METRIC(child) ((nuv_metric *)(child))
/* The exporter is accepted wherever a registry is. */
#define NUV_PROMETHEUS_REGISTRY(p) ((nuv_stats_registry *)(p))

/* ---------------------------------------------------------------------------
 * Registry and metrics.
 */
/* Makes the registry empty with gc_ms 1800000. */
NUV_STATS_API void nuv_stats_registry_init(nuv_stats_registry *registry);
/* Detaches every metric and collector without freeing them: their owners
 * free them later, in any order. Frees the constant labels. A registry still
 * added to an exporter (nuv_prometheus_add_registry) is misuse, which ends
 * the process naming this function: remove it first. */
NUV_STATS_API void nuv_stats_registry_fini(nuv_stats_registry *registry);
/* Stores the collection age of released labeled children (milliseconds; 0 or
 * below collects every released child at the next serialization). */
NUV_STATS_API void nuv_stats_set_gc(nuv_stats_registry *registry, int32_t gc_ms);
/* The cap on the children of each family of the registry that has no cap of
 * its own (nuv_stats_family_set_max_children); 0, the default, sets none. A
 * resolution by label values that would create a child beyond the cap
 * resolves instead to the family's overflow child, created on first need and
 * written with the one label overflow="true": it takes what the refused label
 * values would have counted, so totals over the family stay exact, and it is
 * not counted against the cap. It is held, released and collected by age as
 * any child. The cap is checked only when a child would be created: children
 * present stay, and once stale children are collected (nuv_stats_set_gc) and
 * the family is under its cap again, new label values get children of their
 * own again. The first overflow of each family is logged once. Applies to the
 * families present and to later ones. Misuse that ends the process, with a
 * message naming this function: a negative cap; a cap while a family that
 * follows it has a label named "overflow", or while the registry has a
 * constant label of that name. A family with such a label created later in
 * a capped registry is misuse of its constructor. */
NUV_STATS_API void nuv_stats_set_max_children(nuv_stats_registry *registry, int32_t max_children);
/* Replaces the registry's constant labels: the pairs names[i]="values[i]"
 * (vectors of equal length; null or empty clears them) are written on every
 * sample line of the registry's metrics, before the metric's own labels.
 * Copied. A name that is no valid label name ([a-zA-Z_][a-zA-Z0-9_]*, not
 * beginning with "__"), "le", a name given twice or a name that a family of
 * the registry has among its labels is misuse; so is a family created later
 * with one of these names among its labels. */
NUV_STATS_API void nuv_stats_registry_set_labels(nuv_stats_registry *registry, const char *const *names,
                                                 const char *const *values);

/* A new registry owned by the calling thread, which need run no event loop;
 * never null. The owner creates metrics in it and updates them with the
 * same functions as on a loop: an update of a plain metric or of a held
 * child writes its value with relaxed atomic stores and takes nothing; a
 * resolution by label values and every change of structure (creating,
 * freeing, holding, releasing, collectors, constant labels, a native
 * histogram's window growing, its zero bucket widening or its resolution
 * halving, storing an exemplar) takes the registry's lock, which is
 * uncontended but while an exporter reads a piece of the registry (it holds
 * it for one checkpoint's worth of its walk at a time). Add it to an exporter (nuv_prometheus_add_registry, any thread):
 * its publications read it from the exporter's loop, with no call into the
 * owner, run its collectors there under the lock, and free its stale
 * released children. A child the owner uses through a family's label values
 * is used under the lock; hold a child (nuv_stats_get_with_lvs) to update it
 * without one. nuv_stats_hist_get_refv's places are the owner's to write
 * and, for a child that is not held, only while it is not stale. The owner
 * removes it from every exporter before freeing it; a thread that ends with
 * its registry still added is misuse. */
NUV_STATS_API nuv_stats_registry *nuv_stats_thread_registry_new(void);
/* Frees a registry of nuv_stats_thread_registry_new: its metrics and
 * collectors are detached, not freed (their owner frees them later). One
 * still added to an exporter is misuse. */
NUV_STATS_API void nuv_stats_thread_registry_free(nuv_stats_registry *registry);

/* A new counter (plain when label_names is null, else a labeled family),
 * appended to the registry; never null. The caller owns it and frees it with
 * nuv_stats_free_metric. Name, help and label names are copied. Misuse that
 * ends the process, with a message naming the function and the name: a
 * metric name outside [a-zA-Z_:][a-zA-Z0-9_:]*; a label name outside
 * [a-zA-Z_][a-zA-Z0-9_]*, beginning with __, or given twice; a name that
 * another family of the registry has or writes as a sample name (a counter
 * writes NAME_total, a histogram NAME_bucket, NAME_count and NAME_sum), or a
 * sample name of the new metric that is another family's name. */
NUV_STATS_API nuv_metric *nuv_stats_new_counter_v(nuv_stats_registry *registry, const char *name,
                                                  const char *help, const char *const *label_names);
/* The same for a gauge. */
NUV_STATS_API nuv_metric *nuv_stats_new_gauge_v(nuv_stats_registry *registry, const char *name,
                                                const char *help, const char *const *label_names);
/* Frees a plain metric or a family (with all its children, held or not), or
 * gives back one hold of a child taken with nuv_stats_get_with_lvs (a child
 * with no holder left that is not used for gc_ms is freed by a later
 * serialization). */
NUV_STATS_API void nuv_stats_free_metric(nuv_metric *metric);

/* The family's own cap on its children, at construction or at any time after
 * (see nuv_stats_set_max_children): max_children >= 1 children, 0 for no cap
 * whatever the registry's, or NUV_STATS_MAX_CHILDREN_REGISTRY to follow the
 * registry's cap again (what a new family does). Lowering it below the
 * children present frees none of them. A null family is ignored. Misuse that
 * ends the process, with a message naming this function: a metric that is no
 * family; another negative value; a cap (also one taken from the registry)
 * on a family with a label named "overflow", or in a registry with a
 * constant label of that name. */
#define NUV_STATS_MAX_CHILDREN_REGISTRY (-1)
NUV_STATS_API void nuv_stats_family_set_max_children(nuv_metric *family, int32_t max_children);

/* The child of a family for the label values, found or created, held by the
 * caller until nuv_stats_free_metric gives it back. Holds are counted: each
 * call takes one, and the child is collectable only once every one is given
 * back. Use it with no label values; it stays valid while held and while its
 * family lives. Values that are not well-formed UTF-8 name the child of
 * their text as written (each such byte becomes U+FFFD), so two values that
 * are written alike are one child. */
NUV_STATS_API nuv_metric_l *nuv_stats_get_with_lvs(nuv_metric *family, const char *const *label_values);

/* ---------------------------------------------------------------------------
 * Value operations on counters and gauges. A family needs label values and
 * resolves (or creates) its child; a plain metric or a child takes none.
 */
#define NUV_STATS_SET_MONOTONIC 1 /* a counter may not be set lower */

NUV_STATS_API void nuv_stats_setv(nuv_metric *metric, const char *const *label_values, double value);
NUV_STATS_API void nuv_stats_setv_ex(nuv_metric *metric, const char *const *label_values, double value,
                                     int32_t flags);
/* A counter's amount must not be negative; a value may never go below zero. */
NUV_STATS_API void nuv_stats_addv(nuv_metric *metric, const char *const *label_values, double amount);
NUV_STATS_API double nuv_stats_getv(nuv_metric *metric, const char *const *label_values);

/* ---------------------------------------------------------------------------
 * Histograms. Bounds are strictly increasing upper bounds (no +Inf); a
 * histogram keeps n + 1 per-bucket counters (the last for values above the
 * last bound) and the sum of its observations.
 */
/* Invalid bounds (not strictly increasing, or NaN) end the process with a
 * message naming the metric; so do the name rules of nuv_stats_new_counter_v
 * and a label name "le". The bounds are copied. */
NUV_STATS_API nuv_metric *nuv_stats_new_hist_v(nuv_stats_registry *registry, const char *name,
                                               const char *help, const double *bounds, int32_t nbounds,
                                               const char *const *label_names);
NUV_STATS_API void nuv_stats_observev(nuv_metric *metric, const char *const *label_values, double value);
/* The live counters (*counts, *ncounts = n + 1) and the address of the live
 * sum; null (places untouched) for a null handle. */
NUV_STATS_API double *nuv_stats_hist_get_refv(nuv_metric *metric, uint64_t **counts, int32_t *ncounts,
                                              const char *const *label_values);
/* Copies the ncounts (= n + 1) counters out; returns the sum. */
NUV_STATS_API double nuv_stats_hist_getv(nuv_metric *metric, uint64_t *counts, int32_t ncounts,
                                         const char *const *label_values);
/* Overwrites the ncounts (= n + 1) per-bucket counters and the sum. */
NUV_STATS_API void nuv_stats_hist_setv(nuv_metric *metric, double sum, const uint64_t *counts,
                                       int32_t ncounts, const char *const *label_values);
/* n bounds start, start + width, ... by repeated addition; free with __nuv_free. */
NUV_STATS_API double *nuv_stats_linear_buckets(double start, double width, int32_t n);
/* n bounds start, start * factor, ... by repeated multiplication; free with __nuv_free. */
NUV_STATS_API double *nuv_stats_exponential_buckets(double start, double factor, int32_t n);

/* ---------------------------------------------------------------------------
 * Label values with lengths: the operations above given n values as
 * pointers and byte lengths (values[i] holds lengths[i] bytes, no terminator
 * needed; a value of length 0 may be a null pointer), for texts that are not
 * null-terminated, such as a C++ std::string_view or a slice of a buffer.
 * n 0 is "no label values". The child is the one the null-terminated form
 * names with the same bytes: found by the same lookup, created alike, kept
 * until the same sweep. A NUL byte inside a value is taken, like a byte that
 * begins no well-formed UTF-8, as U+FFFD. Nothing is allocated unless a
 * child is created; the values are only read during the call. Null handles
 * and misuse are those of the form without _n; the message names the _n
 * function called (a wrong number of values, a negative amount:
 * nuv_stats_addv_n, and so on).
 */
NUV_STATS_API nuv_metric_l *nuv_stats_get_with_lvs_n(nuv_metric *family, const char *const *values,
                                                     const size_t *lengths, int32_t n);
NUV_STATS_API void nuv_stats_setv_ex_n(nuv_metric *metric, const char *const *values, const size_t *lengths,
                                       int32_t n, double value, int32_t flags);
NUV_STATS_API void nuv_stats_addv_n(nuv_metric *metric, const char *const *values, const size_t *lengths,
                                    int32_t n, double amount);
NUV_STATS_API double nuv_stats_getv_n(nuv_metric *metric, const char *const *values, const size_t *lengths,
                                      int32_t n);
NUV_STATS_API void nuv_stats_observev_n(nuv_metric *metric, const char *const *values, const size_t *lengths,
                                        int32_t n, double value);

/* ---------------------------------------------------------------------------
 * Native histograms: exponential buckets whose bounds grow by the factor
 * 2^(2^-schema), kept sparse (only the range of populated buckets is held),
 * plus a zero bucket for magnitudes up to a threshold and mirrored buckets
 * for negative values; optionally classic bounds on the same histogram. They
 * reach Prometheus through the protobuf exposition only (a scraper that asks
 * for it); the text formats write the classic buckets, or without classic
 * bounds _count, _sum and one le="+Inf" bucket.
 *
 * Memory: the buckets of both signs and of +-Inf never number more than
 * max_buckets (empty buckets between two populated ones count). A value that
 * would pass the limit first widens the zero bucket (taking the lowest
 * buckets in) as far as max_zero_threshold allows, then halves the resolution
 * (schema - 1, pairs merged) until it fits; at schema -4 every double of one
 * sign fits in 134 buckets. NaN counts in the count and the sum only; +Inf
 * and -Inf count in the bucket after that of +-DBL_MAX.
 */
typedef struct nuv_stats_native_opts {
    double factor;             /* above 1: the finest schema whose factor is at most this; 0: use schema */
    int32_t schema;            /* -4..8, when factor is 0 */
    int32_t max_buckets;       /* at least 1 */
    double zero_threshold;     /* finite, >= 0; 0 means 2^-128 */
    double max_zero_threshold; /* how far the zero bucket may widen; below zero_threshold: never */
    const double *bounds;      /* classic bounds, as nuv_stats_new_hist_v takes them, or null */
    int32_t nbounds;           /* 0 without classic bounds */
} nuv_stats_native_opts;

/* The options' starting point, an initializer that compiles without a
 * warning as C and as C++ (every field given): factor 1.1 (schema 3, buckets
 * at most 9% wide), 160 buckets, the zero threshold 2^-128 that never widens,
 * no classic bounds. Change the fields after it:
 *     nuv_stats_native_opts o = NUV_STATS_NATIVE_OPTS_INIT;
 *     o.max_buckets = 80; */
#define NUV_STATS_NATIVE_OPTS_INIT {1.1, 0, 160, 0.0, 0.0, NULL, 0}

/* A new native histogram (plain when label_names is null, else a family),
 * appended to the registry; never null; the caller frees it with
 * nuv_stats_free_metric. Observed with nuv_stats_observev. The name rules of
 * nuv_stats_new_hist_v hold; options outside their ranges, or invalid
 * classic bounds, end the process with a message naming the function. The
 * options and bounds are copied. nuv_stats_hist_get_refv, _getv and _setv
 * are misuse on a native histogram. */
NUV_STATS_API nuv_metric *nuv_stats_new_native_hist_v(nuv_stats_registry *registry, const char *name,
                                                      const char *help, const nuv_stats_native_opts *opts,
                                                      const char *const *label_names);

/* ---------------------------------------------------------------------------
 * Exemplars: an increment of a counter or an observation of a histogram may
 * carry one (a small label set such as a trace id, with the value and a
 * time). The latest is kept per counter and per histogram bucket (of a
 * plain metric or a child; a native histogram's buckets are its classic
 * ones, or one without classic bounds), and written in OpenMetrics text and
 * in protobuf, never in the 0.0.4 text. The operations without an exemplar
 * cost what they did.
 */
typedef struct nuv_stats_exemplar {
    const char *const *names;  /* distinct label names ([a-zA-Z_][a-zA-Z0-9_]*), or null for none */
    const char *const *values; /* as many well-formed UTF-8 values */
    double timestamp;          /* seconds since the epoch, from 0001-01-01 to the end of 9999; 0: now */
} nuv_stats_exemplar;

/* nuv_stats_addv on a counter, keeping the exemplar (copied) with the
 * amount as its value. Misuse, which ends the process naming the function
 * before anything changes: a metric that is no counter, a negative amount,
 * label names and values of different counts, an invalid name, a name given
 * twice, a value that is not well-formed UTF-8, names and values of more than
 * 128 characters together, a timestamp outside its range (a NaN or an
 * infinity included). */
NUV_STATS_API void nuv_stats_addv_exemplar(nuv_metric *metric, const char *const *label_values, double amount,
                                           const nuv_stats_exemplar *exemplar);
/* nuv_stats_observev on a histogram, keeping the exemplar (copied) for the
 * value's bucket. Misuse as for nuv_stats_addv_exemplar. */
NUV_STATS_API void nuv_stats_observev_exemplar(nuv_metric *metric, const char *const *label_values, double value,
                                               const nuv_stats_exemplar *exemplar);
/* The same given the label values with lengths, as the _n operations above
 * take them; misuse names these functions. */
NUV_STATS_API void nuv_stats_addv_exemplar_n(nuv_metric *metric, const char *const *values, const size_t *lengths,
                                             int32_t n, double amount, const nuv_stats_exemplar *exemplar);
NUV_STATS_API void nuv_stats_observev_exemplar_n(nuv_metric *metric, const char *const *values,
                                                 const size_t *lengths, int32_t n, double value,
                                                 const nuv_stats_exemplar *exemplar);

/* ---------------------------------------------------------------------------
 * Collectors: callbacks run at every serialization, in registration order,
 * before any metric is written. A callback may update, create and free
 * metrics of the registry and remove other collectors, but not its own.
 */
typedef void (*nuv_stats_collect_fn)(void *arg);
NUV_STATS_API nuv_stats_collector *nuv_stats_add_collector(nuv_stats_registry *registry,
                                                           nuv_stats_collect_fn callback, void *arg);
NUV_STATS_API void nuv_stats_remove_collector(nuv_stats_collector *collector);

/* ---------------------------------------------------------------------------
 * Serialization: appends the registry's OpenMetrics text, ending in
 * "# EOF\n", to the queue. Collectors run first; stale released children are
 * written one last time and freed.
 */
NUV_STATS_API void nuv_stats_serialize_all(nuv_stats_registry *registry, bufqueue *queue);
/* The same with the wall-clock time on every sample line. */
NUV_STATS_API void nuv_stats_serialize_all_timestamp(nuv_stats_registry *registry, bufqueue *queue);

/* ---------------------------------------------------------------------------
 * The exporter. One publisher at a time; start, stop and free on the thread
 * whose loop runs its coroutines. Start statuses: NUV_PROMETHEUS_OK,
 * NUV_PROMETHEUS_EINVAL (invalid argument), NUV_PROMETHEUS_ENOTFOUND (push
 * address cannot be resolved), or the negated runtime error number of a
 * failed system call (-nuv_errno_to_err(errno), see nuv_io.h); on failure
 * nothing is started.
 */
enum {
    NUV_PROMETHEUS_OK = 0,
    NUV_PROMETHEUS_EINVAL = -NUV_EINVAL,       /* -29 */
    NUV_PROMETHEUS_ENOTFOUND = -NUV_ENOTFOUND, /* -15 */
    NUV_PROMETHEUS_ENOTSUP = -1000             /* this build lacks what the publisher needs (snappy) */
};

typedef struct nuv_prometheus_push_params {
    const char *addr;    /* "host:port" of the push gateway */
    const char *job;     /* letters, digits and $&+-.:=_~ only; not "." or ".." */
    int32_t interval_ms; /* at least 1 */
    int32_t text_004;    /* nonzero: push the 0.0.4 text instead of protobuf (for a
                          * gateway that refuses protobuf; native histograms then
                          * arrive as classic buckets, exemplars not at all) */
} nuv_prometheus_push_params;

typedef struct nuv_prometheus_remote_write_params {
    const char *url;            /* "host:port/path" of the store's receiver, e.g.
                                 * "127.0.0.1:9090/api/v1/write" (plain HTTP) */
    const char *job;            /* the job label of every series; not empty */
    const char *instance;       /* the instance label of every series, or null for none */
    int32_t interval_ms;        /* a publication every interval; at least 1 */
    int32_t queue_requests;     /* requests kept while the store does not take them
                                 * (the oldest goes when a new one finds it full);
                                 * 0: 64; at most 1000000 */
    int32_t deadline_ms;        /* of one try of a request; 0: 10 s */
    const char *authorization;  /* the Authorization header's value ("Bearer TOKEN",
                                 * "Basic BASE64"), or null; copied, never logged */
} nuv_prometheus_remote_write_params;

/* A new idle exporter; never null. */
NUV_STATS_API nuv_prometheus *nuv_prometheus_alloc(void);
/* Frees an idle exporter; its metrics and collectors are detached, not freed.
 * Ends the process while a registry is still added to it (remove each first:
 * a removal after the free would reach freed memory). */
NUV_STATS_API void nuv_prometheus_free(nuv_prometheus *p);
/* Serves GET and HEAD of /metrics on addr (port 0 picks one); addr receives
 * the bound address. OpenMetrics 1.0.0, or the 0.0.4 text for clients that
 * prefer text/plain (the Accept header's weights and wildcards decide, ties
 * go to OpenMetrics; an Accept header that allows neither gets 406), or
 * the delimited protobuf stream (native histograms) for a client that names
 * it exactly, with proto=io.prometheus.client.MetricFamily and
 * encoding=delimited, and weighs it above the texts (never through a
 * wildcard), gathered registries or not; gzip
 * when accepted (compressed on the process's cpu pool). Call on a thread
 * that runs an event loop. */
NUV_STATS_API int32_t nuv_prometheus_start(nuv_prometheus *p, nuv_netaddr *addr);
/* Serves at most max scrape connections at a time (64 unless set). A
 * connection beyond them gets "503 Service Unavailable" with "Retry-After: 1"
 * at once and is closed, counted as nuv_prometheus_scrapes_total{result=
 * "over_limit"}; none waits for a slot. Applies from the next connection on,
 * also while the server runs; max below 1 is misuse. Exporter's loop thread;
 * does not suspend. */
NUV_STATS_API void nuv_prometheus_set_max_connections(nuv_prometheus *p, int32_t max);
/* Pushes to a gateway at once and then every interval, as the delimited
 * protobuf exposition (native histograms and exemplars kept; 0.0.4 text with
 * text_004), gathered registries or not; on stop, deletes its group there. Call from a coroutine; it suspends while
 * the address is resolved. */
NUV_STATS_API int32_t nuv_prometheus_start_push(nuv_prometheus *p, const nuv_prometheus_push_params *params);
/* Writes to a remote-write store (remote write 1.0: a snappy-compressed
 * prometheus.WriteRequest POSTed to the url) at once and then every
 * interval: every series of the exporter's registry with job and instance,
 * the registry's constant labels and its own, sorted by name; samples with
 * the publication's time in ms, native histograms as the protocol's
 * Histogram, exemplars, and each family's metadata. Requests wait in a
 * bounded queue and go out one at a time in order, each try under
 * deadline_ms; a connection failure, a timeout, a 5xx or 429 answer is
 * tried again after a backoff (50 ms doubling to 5 s, with jitter, or the
 * answer's Retry-After seconds, at most 300), any other answer but 2xx drops
 * the request (logged once per status). Returns NUV_PROMETHEUS_ENOTSUP
 * (logged) in a build without snappy, NUV_PROMETHEUS_EINVAL for a bad
 * argument (a url without a path, an authorization with a control byte),
 * NUV_PROMETHEUS_ENOTFOUND when the host cannot be resolved. On stop, one
 * last publication joins the queue and every queued request gets one try,
 * within 3 s in all. Call from a coroutine; it suspends while the address is
 * resolved. */
NUV_STATS_API int32_t nuv_prometheus_start_remote_write(nuv_prometheus *p,
                                                        const nuv_prometheus_remote_write_params *params);
/* Appends a timestamped snapshot to a new file BASE-...-PID.openmetrics at
 * once and then every interval. Call from a coroutine; it suspends. */
NUV_STATS_API int32_t nuv_prometheus_start_logging(nuv_prometheus *p, const char *base, int32_t interval_ms);
/* The name of the file that the last successful nuv_prometheus_start_logging
 * created (the base with its time and process id), kept after stop until
 * the next such start or free; null before the first one and for a null
 * exporter. Owned by the exporter. */
NUV_STATS_API const char *nuv_prometheus_log_path(const nuv_prometheus *p);
/* Adds the exporter's own metrics to its registry, once (a second call ends
 * the process): nuv_prometheus_scrapes_total{result} (ok, invalid_request,
 * too_large, timed_out, write_failed, over_limit), nuv_prometheus_pushes_total{result}
 * (ok, connect_failed, write_failed, bad_response, timed_out),
 * nuv_prometheus_log_writes_total{result} (ok, failed),
 * nuv_prometheus_sent_bytes_total{publisher} (scrape, push, log, remote_write),
 * nuv_prometheus_remote_write_requests_total{result} (ok, failed, retried,
 * dropped), nuv_prometheus_remote_write_sent_total{kind} (samples,
 * histograms, exemplars the store took), nuv_prometheus_remote_write_queue_length,
 * nuv_prometheus_last_pass_seconds and
 * nuv_prometheus_overflowed_children_total (resolutions by label values sent
 * to a family's overflow child, see nuv_stats_set_max_children, in the
 * exporter's registry and, as of their previous pass, in its gathered
 * registries; it drops when a family is freed or a registry removed). nuv_prometheus_free frees
 * them. */
NUV_STATS_API void nuv_prometheus_enable_metrics(nuv_prometheus *p);
/* Gathers a registry of the calling thread's loop into the exporter's
 * publications, which may run on another loop: each pass (scrape, push,
 * log) runs the pass of every gathered registry on that registry's own loop,
 * in parallel, and merges the texts (families in order of first appearance,
 * the exporter's own registry first, one description per family name; a
 * family whose type, help or bounds differ from the first one of its name is
 * left out and logged). A registry whose loop has ended, or whose pass does
 * not come back within 2 s, is left out of that publication and logged.
 * Constant labels (nuv_stats_registry_set_labels) keep the series of the
 * registries apart. The registry must stay valid until it is removed. Loop
 * thread of the registry (any thread for a thread registry, whose pass runs
 * on the exporter's loop); the exporter must be alive; adding one twice is
 * misuse. */
NUV_STATS_API void nuv_prometheus_add_registry(nuv_prometheus *p, nuv_stats_registry *registry);
/* Declares a metric or family summed across registries: in a publication
 * that gathers registries, its series from every registry that has a family
 * of this name (declared so too) are added up by label values and written
 * once each, without the registries' constant labels: counter and gauge
 * values, histogram buckets, counts and sums. A family of the name that
 * differs in type, help, label names, bounds or this declaration is left
 * out and logged, as the merge does. Alone (nothing gathered) the exporter
 * writes it as any family, and a native histogram family is written per
 * registry. Declare it before its first publication; a child is misuse. */
NUV_STATS_API void nuv_stats_sum_across_registries(nuv_metric *metric);
/* Takes a gathered registry out; once it returns no pass touches it any
 * more. Waits for a pass of the registry that is running now, so call it from
 * a coroutine of the registry's loop (not from the registry's collectors).
 * A thread registry is removed from any thread but its collectors, without
 * suspending: it waits at most for the piece of a pass that holds the
 * registry's lock. Once the loop it was added on has ended, call it from any thread (its own
 * with a new loop, or one with none): it then returns at once. Misuse: a
 * registry that is not added, a call from another thread while the
 * registry's loop runs, an exporter already freed (which nuv_prometheus_free
 * refuses while registries are added). May suspend. */
NUV_STATS_API void nuv_prometheus_remove_registry(nuv_prometheus *p, nuv_stats_registry *registry);
/* Ends the running publisher and waits for its coroutines, from a coroutine
 * that is not one of the exporter's. Pending I/O ends at once, except that a
 * push whose request is out waits up to 1 s more for its answer (so that the
 * gateway has stored it before the delete comes); then the push client
 * deletes its group under a deadline of 1.5 s, its failure logged. So a stop
 * takes at most 2.5 s whatever the gateway does. Suspends. */
NUV_STATS_API void nuv_prometheus_stop(nuv_prometheus *p);

/* ---------------------------------------------------------------------------
 * Built-in metric sets, the first two once per process each, the process
 * metrics once per registry; freed by a termination job (nuv_terminate).
 */
NUV_STATS_API void nuv_stats_enable_builtin(nuv_stats_registry *registry);
NUV_STATS_API void nuv_stats_enable_builtin_ex(nuv_stats_registry *registry, nuv_process *process);
NUV_STATS_API void nuv_stats_enable_detailed_malloc(nuv_stats_registry *registry);
NUV_STATS_API void nuv_stats_enable_detailed_malloc_ex(nuv_stats_registry *registry, nuv_process *process);
/* The standard process metrics, read from the kernel's files for this
 * process at every serialization: process_cpu_seconds_total,
 * process_resident_memory_bytes, process_virtual_memory_bytes,
 * process_virtual_memory_max_bytes, process_start_time_seconds,
 * process_open_fds, process_max_fds and process_threads. Once per registry
 * (a second call on one registry ends the process); call on a thread of a
 * process made by nuv_init. Freed by a termination job. */
NUV_STATS_API void nuv_stats_enable_process_metrics(nuv_stats_registry *registry);

/* The library's build version, e.g. "1.0.0". */
NUV_STATS_API const char *nuv_stats_version(void);

/* ---------------------------------------------------------------------------
 * The record head and the inline paths.
 *
 * A metric or child handle points at a record that begins with this head; the
 * rest of the record stays private. The head is exposed for the inline paths
 * below only; hosts touch it through them and nowhere else.
 *
 * ABI promise, kept by every library of major version 1 (the library checks it
 * against its own records when it is built):
 * - the head's fields keep their offsets, sizes and meanings, and the
 *   NUV_METRIC_HEAD_* values keep theirs;
 * - a record whose flags, masked with NUV_METRIC_HEAD_TYPE_MASK |
 *   NUV_METRIC_HEAD_LABELED, equal NUV_METRIC_HEAD_COUNTER or
 *   NUV_METRIC_HEAD_GAUGE (a plain counter or gauge, or a child of a counter
 *   or gauge family) holds its whole state in `value`;
 * - a record with NUV_METRIC_HEAD_SCAN set is a plain histogram of fewer than
 *   NUV_METRIC_HEAD_SCAN_BOUNDS bounds, one with NUV_METRIC_HEAD_BISECT set a
 *   plain histogram of at least that many; right behind the head are its
 *   nbounds + 1 per-bucket counters (uint64_t), then its nbounds bounds
 *   followed by one +Inf (double), and its whole state is those counters and
 *   `value`, the sum.
 * Nothing else about a record is promised.
 */
typedef struct nuv_metric_head {
    const void *nuv_private_[2];
    double value;     /* a counter's or gauge's value; a histogram's sum */
    uint32_t flags;   /* the bits below; the others are the library's */
    uint32_t nbounds; /* a plain histogram's number of bounds */
} nuv_metric_head;

/* - a record with NUV_METRIC_HEAD_NATIVE_W set is a plain native histogram
 *   without classic bounds: `value` is its sum, `nbounds` holds the window
 *   of positive buckets the inline path may count in, and the counts of that
 *   window (uint32_t) lie NUV_NATIVE_COUNTS_AT bytes from the head's start;
 *   nuv_stats_native_count_ below is how an observation may update them in
 *   place (everything else goes to nuv_stats_observev). What the inline path
 *   reads of such a record is its head's line and the count's.
 */
#define NUV_METRIC_HEAD_TYPE_MASK 0xffu
#define NUV_METRIC_HEAD_COUNTER 1u
#define NUV_METRIC_HEAD_GAUGE 2u
#define NUV_METRIC_HEAD_LABELED 0x100u /* a family: its operations take label values */
#define NUV_METRIC_HEAD_SCAN 0x1000u   /* a plain histogram searched linearly (see above) */
#define NUV_METRIC_HEAD_BISECT 0x2000u /* a plain histogram searched by bisection */
#define NUV_METRIC_HEAD_SCAN_BOUNDS 30 /* from this many bounds on, histograms bisect */
/* Never set by this library: the flags of earlier layouts of native
 * histograms (64-bit counts; a head of their own with a table and a window),
 * whose inline paths then call the library. */
#define NUV_METRIC_HEAD_NATIVE 0x4000u
#define NUV_METRIC_HEAD_NATIVE32 0x8000u
#define NUV_METRIC_HEAD_NATIVE_W 0x100000u /* a plain native histogram without classic bounds (above) */
#define NUV_NATIVE_COUNTS_AT 208u          /* bytes from the head's start to a NATIVE_W record's counts */

/* The cells of the inline path's bucket index, per schema 0..8: over the top
 * 9 mantissa bits, cell c names the first boundary j at or above its start
 * and that boundary's mantissa b, as (j << 53) + 2^53 - 1 - b, so that
 * adding the value's mantissa m and shifting by 53 gives j + (m > b). A cell
 * holds at most one boundary at every schema. */
typedef struct nuv_stats_native_cells {
    uint64_t cell[9][512];
} nuv_stats_native_cells;
NUV_STATS_API extern const nuv_stats_native_cells nuv_stats_native_cells_;

/* Counts a value whose bucket lies in `window` and returns 1; 0 (nothing
 * touched) otherwise, and when the bucket's 32-bit count is full (the library
 * carries it). The window: bits 0-19 its first bucket's index plus
 * 1023 * 2^schema, bits 20-27 its number of buckets (0: none), bits 28-31 the
 * schema; counts[i] is the count of its i-th bucket. The bucket index is the
 * biased exponent of the value's bits times 2^schema plus the mantissa's
 * place among the boundaries: one cell read. Every value the window must not
 * take lands outside it by its bits alone: zero, subnormals, negatives (the
 * sign makes the exponent field too large), NaN and the infinities (past the
 * bucket of the largest double, which the library keeps out of the window,
 * as it keeps out the zero bucket's). The count's address depends on the
 * value and the window only. */
static inline int nuv_stats_native_count_(uint32_t window, uint32_t *counts, double value)
{
    uint64_t bits, m;
    uint32_t s, i, c;
    __builtin_memcpy(&bits, &value, sizeof bits);
    m = bits & 0xfffffffffffffull;
    s = window >> 28;
    i = ((uint32_t)(bits >> 52) << s) + (uint32_t)((nuv_stats_native_cells_.cell[s][m >> 43] + m) >> 53) -
        (window & 0xfffffu);
    if (i >= ((window >> 20) & 0xffu))
        return 0;
#if defined(__GNUC__)
    /* A relaxed load and store (plain moves), as for every count below. */
    c = __atomic_load_n(&counts[i], __ATOMIC_RELAXED);
    if (c == 0xffffffffu)
        return 0;
    __atomic_store_n(&counts[i], c + 1, __ATOMIC_RELAXED);
#else
    c = counts[i];
    if (c == 0xffffffffu)
        return 0;
    counts[i] = c + 1;
#endif
    return 1;
}

#if !defined(NUV_STATS_NO_INLINE) && !defined(NUV_STATS_BUILDING)

#if defined(__GNUC__)
#define NUV_STATS_LIKELY_(x) __builtin_expect(!!(x), 1)
#define NUV_STATS_ALWAYS_INLINE_ __attribute__((always_inline))
#else
#define NUV_STATS_LIKELY_(x) (x)
#define NUV_STATS_ALWAYS_INLINE_
#endif
#ifdef __cplusplus
#define NUV_STATS_CAST_(type, p) reinterpret_cast<type>(p)
#else
#define NUV_STATS_CAST_(type, p) ((type)(void *)(p))
#endif

/* Values are written and read as single aligned moves: a thread registry's
 * publisher reads them from another thread. Relaxed atomics are exactly that
 * on x86-64 and aarch64, but gcc moves an atomic double through a general
 * register and back (two more steps on the sum's path); volatile accesses
 * compile to the single moves themselves, so they are used but where the
 * thread sanitizer must see the atomics. */
#if defined(__SANITIZE_THREAD__)
#define NUV_STATS_TSAN_ 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NUV_STATS_TSAN_ 1
#endif
#endif
#if defined(__GNUC__)
#if defined(NUV_STATS_TSAN_)
static inline double nuv_stats_load_value_(const double *p)
{
    double v;
    __atomic_load(p, &v, __ATOMIC_RELAXED);
    return v;
}
static inline void nuv_stats_store_value_(double *p, double v) { __atomic_store(p, &v, __ATOMIC_RELAXED); }
#else
static inline double nuv_stats_load_value_(const double *p) { return *(const volatile double *)p; }
static inline void nuv_stats_store_value_(double *p, double v) { *(volatile double *)p = v; }
#endif
static inline void nuv_stats_bump_count_(uint64_t *p)
{
    __atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}
#else
static inline double nuv_stats_load_value_(const double *p) { return *p; }
static inline void nuv_stats_store_value_(double *p, double v) { *p = v; }
static inline void nuv_stats_bump_count_(uint64_t *p) { *p += 1; }
#endif

/* The first bucket whose bound is at least value, as in the library: the
 * +Inf behind the last bound ends the scan, and a NaN lands in bucket 0.
 * Inlined whatever the optimisation level: a call would cost what the scan
 * or a native histogram's count costs. */
NUV_STATS_ALWAYS_INLINE_ static inline void nuv_stats_observev_inline(nuv_metric *metric,
                                                                     const char *const *label_values, double value)
{
    nuv_metric_head *h = NUV_STATS_CAST_(nuv_metric_head *, metric);
    if (NUV_STATS_LIKELY_(h && !label_values && (h->flags & (NUV_METRIC_HEAD_SCAN | NUV_METRIC_HEAD_BISECT)))) {
        uint64_t *counts = NUV_STATS_CAST_(uint64_t *, h + 1);
        const double *bounds = NUV_STATS_CAST_(const double *, counts + h->nbounds + 1);
        if (NUV_STATS_LIKELY_(h->flags & NUV_METRIC_HEAD_SCAN)) {
            const double *b = bounds;
            while (value > *b)
                b++;
            nuv_stats_bump_count_(&counts[b - bounds]);
        } else {
            uint32_t lo = 0, hi = h->nbounds;
            while (lo < hi) {
                uint32_t mid = (lo + hi) / 2;
                if (value > bounds[mid])
                    lo = mid + 1;
                else
                    hi = mid;
            }
            nuv_stats_bump_count_(&counts[lo]);
        }
        nuv_stats_store_value_(&h->value, nuv_stats_load_value_(&h->value) + value);
        return;
    }
    if (h && !label_values && (h->flags & NUV_METRIC_HEAD_NATIVE_W) &&
        nuv_stats_native_count_(h->nbounds, NUV_STATS_CAST_(uint32_t *, NUV_STATS_CAST_(char *, h) + NUV_NATIVE_COUNTS_AT),
                                value)) {
        nuv_stats_store_value_(&h->value, nuv_stats_load_value_(&h->value) + value);
        return;
    }
    nuv_stats_observev(metric, label_values, value);
}

/* Negated comparisons, as in the library: a NaN passes every value check. */
static inline void nuv_stats_addv_inline(nuv_metric *metric, const char *const *label_values, double amount)
{
    nuv_metric_head *h = NUV_STATS_CAST_(nuv_metric_head *, metric);
    if (NUV_STATS_LIKELY_(h && !label_values)) {
        uint32_t kind = h->flags & (NUV_METRIC_HEAD_TYPE_MASK | NUV_METRIC_HEAD_LABELED);
        double sum = nuv_stats_load_value_(&h->value) + amount;
        if (NUV_STATS_LIKELY_((kind == NUV_METRIC_HEAD_COUNTER ? !(amount < 0) : kind == NUV_METRIC_HEAD_GAUGE) &&
                              !(sum < 0))) {
            nuv_stats_store_value_(&h->value, sum);
            return;
        }
    }
    nuv_stats_addv(metric, label_values, amount);
}

static inline void nuv_stats_setv_inline(nuv_metric *metric, const char *const *label_values, double value)
{
    nuv_metric_head *h = NUV_STATS_CAST_(nuv_metric_head *, metric);
    if (NUV_STATS_LIKELY_(h && !label_values)) {
        uint32_t kind = h->flags & (NUV_METRIC_HEAD_TYPE_MASK | NUV_METRIC_HEAD_LABELED);
        if (NUV_STATS_LIKELY_((kind == NUV_METRIC_HEAD_GAUGE || (kind == NUV_METRIC_HEAD_COUNTER && !(nuv_stats_load_value_(&h->value) > value))) &&
                              !(value < 0))) {
            nuv_stats_store_value_(&h->value, value);
            return;
        }
    }
    nuv_stats_setv(metric, label_values, value);
}

/* Variadic, so that an argument holding commas outside parentheses (a label
 * vector written in place as a compound literal, a C++ braced temporary or
 * template argument list, a macro that expands to several arguments) reaches
 * the inline function whole, as it would reach the exported one. A name not
 * followed by "(" is not expanded: the functions' addresses stay theirs. */
#define nuv_stats_observev(...) nuv_stats_observev_inline(__VA_ARGS__)
#define nuv_stats_addv(...) nuv_stats_addv_inline(__VA_ARGS__)
#define nuv_stats_setv(...) nuv_stats_setv_inline(__VA_ARGS__)

#endif /* !NUV_STATS_NO_INLINE && !NUV_STATS_BUILDING */

#ifdef __cplusplus
}
#endif

#endif /* NUV_STATS_H */
