/*
 * nuv_stats.hpp — the C++17 interface of nuv_stats, header-only, over the C
 * interface of nuv_stats.h (read that first: threads, ownership and misuse
 * are as it says). It covers every capability of the C interface: a host
 * needs no C call.
 *
 * Handles: every record of the library is held by a handle whose destructor
 * gives it back: a registry, a thread registry (thread_registry), a plain
 * counter, gauge, histogram or native histogram, a family of each (labeled;
 * its arity N is part of its type, or any_arity when the labels are known
 * only at run time), a held child, a collector, an exporter, a running
 * publisher and a gathered registry (gathering). All but the thread registry
 * move; none copies. A moved-from or default handle is empty: its operations
 * do nothing and return 0, as the C calls do with a null handle (a registry
 * is the exception: an empty one must not be used, only destroyed or
 * assigned). get() gives the C handle; the handle keeps it.
 *
 * Order of destruction: a held child is given back before its family is
 * freed (a family frees its children, so a child handle must not outlive its
 * family); a publisher is stopped before its exporter is freed and before the
 * metrics it publishes go; a gathering is removed before its registry goes
 * (a registry destroyed while gathered ends the process, naming
 * nuv_stats_registry_fini or nuv_stats_thread_registry_free). Declaring them
 * in the order exporter, registries, metrics, families, children,
 * gatherings, publisher does all of it. Metrics may outlive their registry.
 *
 * Updates cost what the C ones cost: add, set and observe on a plain metric
 * or a held child are the inline paths of nuv_stats.h; by label values they
 * are one call of the _n operations, given the values as the caller's
 * std::string_view (no copy, no allocation unless a child is created; a
 * value need not be null-terminated); with an exemplar, one call of the
 * exemplar operations.
 *
 * Misuse ends the process with the message of the C function the operation
 * calls, which names it: an operation on a plain metric or a held child
 * calls the function without _n (counter::add: nuv_stats_addv,
 * counter::set: nuv_stats_setv), one by label values the _n function
 * (counter_family::add: nuv_stats_addv_n, counter_family::set and
 * gauge_family::set: nuv_stats_setv_ex_n, child: nuv_stats_get_with_lvs_n),
 * one with an exemplar nuv_stats_addv_exemplar or
 * nuv_stats_observev_exemplar (and their _n forms by label values); a
 * constructor names the C constructor. Nothing here throws, and no exception
 * of a collector's callable leaves it (std::terminate). Construction
 * allocates through the library and operator new (a collector's callable).
 */
#ifndef NUV_STATS_HPP
#define NUV_STATS_HPP

#if __cplusplus < 201703L
#error "nuv_stats.hpp needs C++17 or later"
#endif

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nuv_stats.h"

namespace nuv_stats {

/* ---------------------------------------------------------------------------
 * The runtime a host runs on (nuv_io.h), as far as a host needs it.
 */

/* The process record for the host's life: nuv_init when made (before the
 * host starts threads of its own), nuv_terminate when it goes (the
 * termination jobs, which free the built-in sets). One per process. */
class process {
  public:
    process() noexcept { nuv_init(); }
    ~process() { nuv_terminate(); }
    process(const process &) = delete;
    process &operator=(const process &) = delete;
};

/* Runs an event loop on the calling thread whose first coroutine calls f(),
 * until no coroutine of the loop is left (nuv_run); 0, or a negative errno
 * value when the loop could not be set up. An exception leaving f ends the
 * process (std::terminate). */
template <typename F> int run(F &&f)
{
    using fn = std::remove_reference_t<F>;
    return nuv_run([](nuv_co *, void *arg) noexcept -> int {
        (*static_cast<fn *>(arg))();
        return 0;
    }, const_cast<void *>(static_cast<const void *>(&f)));
}

/* Waits ms milliseconds in the calling coroutine, or less when its context
 * ends; true when it waited the whole time. Suspends. */
inline bool sleep_for(int64_t ms) noexcept { return nuv_co_io_wait_cancelable(&ms) == 0; }

/* An address: "host:port" or "[v6]:port" parsed, and the address a server
 * was bound to (exporter::serve writes it back, the port picked for 0). */
class address {
  public:
    address() noexcept : a_() {}
    /* From a coroutine: a name is resolved (nuv_co_parse_netaddr). */
    static address parse(const char *text) noexcept
    {
        address a;
        a.status_ = nuv_co_parse_netaddr(text, &a.a_);
        return a;
    }
    /* 0, or an nuv_netaddr_err code, whose text error() gives. */
    int status() const noexcept { return status_; }
    explicit operator bool() const noexcept { return status_ == 0; }
    const char *error() const noexcept { return nuv_parse_netaddr_err(status_); }
    uint16_t port() const noexcept { return static_cast<uint16_t>(a_.port); }
    /* "127.0.0.1:9464", "[::1]:9464". */
    std::string text() const
    {
        char buf[80];
        int n = nuv_format_netaddr(buf, sizeof buf, &a_);
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    nuv_netaddr &get() noexcept { return a_; }
    const nuv_netaddr &get() const noexcept { return a_; }

  private:
    nuv_netaddr a_;
    int status_ = NUV_NETADDR_SYNTAX;
};

/* ---------------------------------------------------------------------------
 * Metrics and their publication.
 */

/* Tag of the constructors that take over a handle of the C interface. */
struct adopt_t {
    explicit adopt_t() = default;
};
inline constexpr adopt_t adopt{};

/* The N label names of a family, given as N strings ("method", "code");
 * another count does not compile. Copied by the constructor. */
template <std::size_t N> class label_names {
  public:
    static_assert(N >= 1, "a family has at least one label");
    template <typename... S,
              std::enable_if_t<sizeof...(S) == N && std::conjunction_v<std::is_convertible<const S &, const char *>...>,
                               int> = 0>
    constexpr label_names(const S &...names) noexcept : names_{static_cast<const char *>(names)..., nullptr}
    {
    }
    const char *const *get() const noexcept { return names_; }

  private:
    const char *names_[N + 1];
};

/* The N label values of one child, given as N strings of any kind that
 * converts to std::string_view ({"GET", "200"}, {method, code} with
 * std::string or std::string_view); another count does not compile. Only
 * the pointers and lengths are kept, for the call they are given to. */
template <std::size_t N> class label_values {
  public:
    static_assert(N >= 1, "a family has at least one label");
    template <typename... S, std::enable_if_t<sizeof...(S) == N &&
                                                  std::conjunction_v<std::is_convertible<const S &, std::string_view>...>,
                                              int> = 0>
    constexpr label_values(const S &...values) noexcept
        : values_{std::string_view(values).data()...}, lengths_{std::string_view(values).size()...}
    {
    }
    const char *const *values() const noexcept { return values_; }
    const std::size_t *lengths() const noexcept { return lengths_; }

    static constexpr int32_t count() noexcept { return static_cast<int32_t>(N); }

  private:
    const char *values_[N];
    std::size_t lengths_[N];
};

/* The arity of a family whose labels are known only at run time
 * (counter_family<> is counter_family<any_arity>): its names are a
 * null-terminated vector or a {...} list, each update's values a {...} list
 * or an array of string_views of any length, and a count other than the
 * family's ends the process as in the C interface. */
inline constexpr std::size_t any_arity = 0;

template <> class label_names<any_arity> {
  public:
    /* A null-terminated vector, as the C constructors take it. */
    constexpr label_names(const char *const *names) noexcept : names_(names) {}
    label_names(std::initializer_list<const char *> names) noexcept
        : own_(static_cast<const char **>(nuv_zmalloc(sizeof(const char *) * (names.size() + 1))))
    {
        std::size_t i = 0;
        for (const char *n : names)
            own_[i++] = n;
        names_ = own_;
    }
    ~label_names() { nuv_free(own_); }
    label_names(const label_names &) = delete;
    label_names &operator=(const label_names &) = delete;
    const char *const *get() const noexcept { return names_; }

  private:
    const char **own_ = nullptr;
    const char *const *names_;
};

template <> class label_values<any_arity> {
  public:
    label_values(std::initializer_list<std::string_view> values) noexcept
        : label_values(values.begin(), values.size())
    {
    }
    /* Values beyond the room kept in the object take an allocation. */
    label_values(const std::string_view *values, std::size_t n) noexcept : n_(static_cast<int32_t>(n))
    {
        if (n > local) {
            values_ = static_cast<const char **>(nuv_zmalloc(sizeof(const char *) * n));
            lengths_ = static_cast<std::size_t *>(nuv_zmalloc(sizeof(std::size_t) * n));
        }
        for (std::size_t i = 0; i < n; i++) {
            values_[i] = values[i].data();
            lengths_[i] = values[i].size();
        }
    }
    ~label_values()
    {
        if (values_ != local_values_) {
            nuv_free(values_);
            nuv_free(lengths_);
        }
    }
    label_values(const label_values &) = delete;
    label_values &operator=(const label_values &) = delete;
    const char *const *values() const noexcept { return values_; }
    const std::size_t *lengths() const noexcept { return lengths_; }
    int32_t count() const noexcept { return n_; }

  private:
    static constexpr std::size_t local = 16;
    const char *local_values_[local];
    std::size_t local_lengths_[local];
    const char **values_ = local_values_;
    std::size_t *lengths_ = local_lengths_;
    int32_t n_;
};

/* The labels of an exemplar (a trace id, say): N names and N values as
 * null-terminated strings ({"trace_id"}, {id.c_str()}), and the time in
 * seconds since the epoch (0: now). Only the pointers are kept, for the calls
 * it is given to; the library copies the texts. exemplar<any_arity> takes
 * null-terminated vectors of names and values instead. */
template <std::size_t N> class exemplar {
  public:
    exemplar(const label_names<N> &names, const label_names<N> &values, double timestamp = 0) noexcept
        : names_(names), values_(values), timestamp_(timestamp)
    {
    }
    nuv_stats_exemplar get() const noexcept { return {names_.get(), values_.get(), timestamp_}; }

  private:
    label_names<N> names_;
    label_names<N> values_;
    double timestamp_;
};

template <> class exemplar<any_arity> {
  public:
    constexpr exemplar(const char *const *names, const char *const *values, double timestamp = 0) noexcept
        : ex_{names, values, timestamp}
    {
    }
    nuv_stats_exemplar get() const noexcept { return ex_; }

  private:
    nuv_stats_exemplar ex_;
};

/* A native histogram's options (see nuv_stats_native_opts), with the
 * defaults of NUV_STATS_NATIVE_OPTS_INIT: factor 1.1 (schema 3), 160
 * buckets, the zero threshold 2^-128 that never widens, no classic bounds.
 * Set the fields to change them; classic bounds are copied by the
 * constructor, so they need live only until then. */
struct native_options {
    double factor = 1.1;
    int32_t schema = 0;
    int32_t max_buckets = 160;
    double zero_threshold = 0;
    double max_zero_threshold = 0;
    const double *bounds = nullptr;
    int32_t nbounds = 0;

    nuv_stats_native_opts get() const noexcept
    {
        return {factor, schema, max_buckets, zero_threshold, max_zero_threshold, bounds, nbounds};
    }
};

/* A registry that someone else owns (an exporter's, a thread registry's, or
 * one of the C interface); copyable. */
class registry_ref {
  public:
    constexpr registry_ref(nuv_stats_registry *r) noexcept : r_(r) {}
    nuv_stats_registry *get() const noexcept { return r_; }
    void set_gc(int32_t gc_ms) const noexcept { nuv_stats_set_gc(r_, gc_ms); }
    void set_max_children(int32_t max_children) const noexcept { nuv_stats_set_max_children(r_, max_children); }
    void set_labels(const char *const *names, const char *const *values) const noexcept
    {
        nuv_stats_registry_set_labels(r_, names, values);
    }
    void serialize(bufqueue *queue) const noexcept { nuv_stats_serialize_all(r_, queue); }
    void serialize_timestamp(bufqueue *queue) const noexcept { nuv_stats_serialize_all_timestamp(r_, queue); }
    /* The registry's OpenMetrics text (nuv_stats_serialize_all), collectors
     * run first, as a string; with the wall-clock time on every sample line
     * when timestamped. */
    std::string text(bool timestamped = false) const
    {
        bufqueue q;
        bufqueue_init(&q);
        if (timestamped)
            nuv_stats_serialize_all_timestamp(r_, &q);
        else
            nuv_stats_serialize_all(r_, &q);
        std::string out;
        const char *chunk;
        uint32_t n;
        while ((n = bufqueue_peek(&q, &chunk)) > 0) {
            out.append(chunk, n);
            bufqueue_drain(&q, n);
        }
        bufqueue_clear(&q);
        return out;
    }
    void enable_builtin() const noexcept { nuv_stats_enable_builtin(r_); }
    void enable_builtin(nuv_process *process) const noexcept { nuv_stats_enable_builtin_ex(r_, process); }
    void enable_detailed_malloc() const noexcept { nuv_stats_enable_detailed_malloc(r_); }
    void enable_detailed_malloc(nuv_process *process) const noexcept
    {
        nuv_stats_enable_detailed_malloc_ex(r_, process);
    }
    void enable_process_metrics() const noexcept { nuv_stats_enable_process_metrics(r_); }

  private:
    nuv_stats_registry *r_;
};

/* A registry of its own (the record lives on the library's heap, so the
 * handle moves while metrics are linked into it). Destroying it detaches its
 * metrics and collectors without freeing them. */
class registry {
  public:
    registry() : r_(static_cast<nuv_stats_registry *>(nuv_zmalloc(sizeof(nuv_stats_registry))))
    {
        nuv_stats_registry_init(r_);
    }
    ~registry() { reset(); }
    registry(registry &&o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    registry &operator=(registry &&o) noexcept
    {
        if (this != &o) {
            reset();
            r_ = std::exchange(o.r_, nullptr);
        }
        return *this;
    }
    registry(const registry &) = delete;
    registry &operator=(const registry &) = delete;

    operator registry_ref() const noexcept { return r_; }
    registry_ref ref() const noexcept { return r_; }
    nuv_stats_registry *get() const noexcept { return r_; }

  private:
    void reset() noexcept
    {
        if (r_) {
            nuv_stats_registry_fini(r_);
            nuv_free(r_);
            r_ = nullptr;
        }
    }
    nuv_stats_registry *r_;
};

/* A registry owned by the thread that makes it, which need run no event
 * loop (nuv_stats_thread_registry_new: the costs and the lock are as
 * nuv_stats.h says). It neither moves nor copies, so it is freed where it was
 * declared, on the thread that made it. Add it to an exporter with
 * exporter::gather from that thread; the gathering must go before it (a
 * gathering declared after it does). */
class thread_registry {
  public:
    thread_registry() : r_(nuv_stats_thread_registry_new()) {}
    ~thread_registry() { nuv_stats_thread_registry_free(r_); }
    thread_registry(const thread_registry &) = delete;
    thread_registry &operator=(const thread_registry &) = delete;

    operator registry_ref() const noexcept { return r_; }
    registry_ref ref() const noexcept { return r_; }
    nuv_stats_registry *get() const noexcept { return r_; }

  private:
    nuv_stats_registry *r_;
};

namespace detail {

/* One metric handle of the C interface, given back by nuv_stats_free_metric
 * (which frees a plain metric or a family and gives back a held child). */
class metric_handle {
  public:
    metric_handle() noexcept = default;
    explicit metric_handle(nuv_metric *m) noexcept : m_(m) {}
    ~metric_handle() { nuv_stats_free_metric(m_); }
    metric_handle(metric_handle &&o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    metric_handle &operator=(metric_handle &&o) noexcept
    {
        if (this != &o) {
            nuv_stats_free_metric(m_);
            m_ = std::exchange(o.m_, nullptr);
        }
        return *this;
    }
    metric_handle(const metric_handle &) = delete;
    metric_handle &operator=(const metric_handle &) = delete;

    nuv_metric *get() const noexcept { return m_; }
    explicit operator bool() const noexcept { return m_ != nullptr; }
    /* Gives up the handle without freeing it; the caller frees it. */
    nuv_metric *release() noexcept { return std::exchange(m_, nullptr); }
    /* Declares the metric or family summed across the registries an
     * exporter gathers (nuv_stats_sum_across_registries), before its first
     * publication; on a child it is misuse. */
    void sum_across_registries() const noexcept { nuv_stats_sum_across_registries(m_); }

  protected:
    nuv_metric *m_ = nullptr;
};

/* A family's handle: a metric handle with the family's own settings. */
class family_handle : public metric_handle {
  public:
    using metric_handle::metric_handle;
    /* nuv_stats_family_set_max_children: 0 no cap, or
     * NUV_STATS_MAX_CHILDREN_REGISTRY to follow the registry's. */
    void set_max_children(int32_t max_children) const noexcept
    {
        nuv_stats_family_set_max_children(m_, max_children);
    }
};

} // namespace detail

/* A counter: plain, made in a registry, or a held child of a counter family
 * (counter_family::child). Destroying it frees the plain counter or gives the
 * child back. */
class counter : public detail::metric_handle {
  public:
    counter() noexcept = default;
    counter(registry_ref r, const char *name, const char *help)
        : metric_handle(nuv_stats_new_counter_v(r.get(), name, help, nullptr))
    {
    }
    /* Takes over a plain counter or a held child of the C interface. */
    counter(adopt_t, nuv_metric *m) noexcept : metric_handle(m) {}
    /* A negative amount is misuse. */
    void add(double amount = 1) const noexcept { nuv_stats_addv(m_, nullptr, amount); }
    /* add, keeping the exemplar with the amount (nuv_stats_addv_exemplar). */
    template <std::size_t M> void add(double amount, const exemplar<M> &ex) const noexcept
    {
        const nuv_stats_exemplar e = ex.get();
        nuv_stats_addv_exemplar(m_, nullptr, amount, &e);
    }
    /* Setting a counter lower is misuse. */
    void set(double value) const noexcept { nuv_stats_setv(m_, nullptr, value); }
    double value() const noexcept { return nuv_stats_getv(m_, nullptr); }
};

/* A gauge: plain or a held child of a gauge family. A value below zero is
 * misuse. */
class gauge : public detail::metric_handle {
  public:
    gauge() noexcept = default;
    gauge(registry_ref r, const char *name, const char *help)
        : metric_handle(nuv_stats_new_gauge_v(r.get(), name, help, nullptr))
    {
    }
    gauge(adopt_t, nuv_metric *m) noexcept : metric_handle(m) {}
    void set(double value) const noexcept { nuv_stats_setv(m_, nullptr, value); }
    void add(double amount) const noexcept { nuv_stats_addv(m_, nullptr, amount); }
    void sub(double amount) const noexcept { nuv_stats_addv(m_, nullptr, -amount); }
    double value() const noexcept { return nuv_stats_getv(m_, nullptr); }
};

/* Bounds made by the bucket helpers (strictly increasing, no +Inf); a
 * histogram copies them. */
class buckets {
  public:
    static buckets linear(double start, double width, int32_t n) noexcept
    {
        return buckets(nuv_stats_linear_buckets(start, width, n), n);
    }
    static buckets exponential(double start, double factor, int32_t n) noexcept
    {
        return buckets(nuv_stats_exponential_buckets(start, factor, n), n);
    }
    ~buckets() { nuv_free(b_); }
    buckets(buckets &&o) noexcept : b_(std::exchange(o.b_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    buckets &operator=(buckets &&o) noexcept
    {
        if (this != &o) {
            nuv_free(b_);
            b_ = std::exchange(o.b_, nullptr);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    buckets(const buckets &) = delete;
    buckets &operator=(const buckets &) = delete;
    const double *data() const noexcept { return b_; }
    int32_t size() const noexcept { return n_; }

  private:
    buckets(double *b, int32_t n) noexcept : b_(b), n_(n) {}
    double *b_;
    int32_t n_;
};

/* A histogram: plain or a held child of a histogram family. */
class histogram : public detail::metric_handle {
  public:
    histogram() noexcept = default;
    histogram(registry_ref r, const char *name, const char *help, const double *bounds, int32_t nbounds)
        : metric_handle(nuv_stats_new_hist_v(r.get(), name, help, bounds, nbounds, nullptr))
    {
    }
    histogram(registry_ref r, const char *name, const char *help, std::initializer_list<double> bounds)
        : histogram(r, name, help, bounds.begin(), static_cast<int32_t>(bounds.size()))
    {
    }
    histogram(registry_ref r, const char *name, const char *help, const buckets &bounds)
        : histogram(r, name, help, bounds.data(), bounds.size())
    {
    }
    histogram(adopt_t, nuv_metric *m) noexcept : metric_handle(m) {}
    void observe(double value) const noexcept { nuv_stats_observev(m_, nullptr, value); }
    /* observe, keeping the exemplar for the value's bucket. */
    template <std::size_t M> void observe(double value, const exemplar<M> &ex) const noexcept
    {
        const nuv_stats_exemplar e = ex.get();
        nuv_stats_observev_exemplar(m_, nullptr, value, &e);
    }
    /* Copies the ncounts (number of bounds + 1) per-bucket counters out and
     * returns the sum; another ncounts is misuse. */
    double read(uint64_t *counts, int32_t ncounts) const noexcept
    {
        return nuv_stats_hist_getv(m_, counts, ncounts, nullptr);
    }
    /* Overwrites the counters and the sum (nuv_stats_hist_setv). */
    void write(double sum, const uint64_t *counts, int32_t ncounts) const noexcept
    {
        nuv_stats_hist_setv(m_, sum, counts, ncounts, nullptr);
    }
    /* The live counters and the address of the live sum
     * (nuv_stats_hist_get_refv); null for an empty handle. */
    double *live(uint64_t **counts, int32_t *ncounts) const noexcept
    {
        return nuv_stats_hist_get_refv(m_, counts, ncounts, nullptr);
    }
};

/* A family of counters with N labels; each distinct label_values<N> is a
 * child, created on first use and collected once released and stale (see
 * nuv_stats.h). Destroying the family frees it with every child. */
template <std::size_t N = any_arity> class counter_family : public detail::family_handle {
  public:
    counter_family() noexcept = default;
    counter_family(registry_ref r, const char *name, const char *help, const label_names<N> &labels)
        : family_handle(nuv_stats_new_counter_v(r.get(), name, help, labels.get()))
    {
    }
    counter_family(adopt_t, nuv_metric *family) noexcept : family_handle(family) {}
    void add(const label_values<N> &v, double amount = 1) const noexcept
    {
        nuv_stats_addv_n(m_, v.values(), v.lengths(), v.count(), amount);
    }
    template <std::size_t M> void add(const label_values<N> &v, double amount, const exemplar<M> &ex) const noexcept
    {
        const nuv_stats_exemplar e = ex.get();
        nuv_stats_addv_exemplar_n(m_, v.values(), v.lengths(), v.count(), amount, &e);
    }
    void set(const label_values<N> &v, double value) const noexcept
    {
        nuv_stats_setv_ex_n(m_, v.values(), v.lengths(), v.count(), value, NUV_STATS_SET_MONOTONIC);
    }
    double value(const label_values<N> &v) const noexcept
    {
        return nuv_stats_getv_n(m_, v.values(), v.lengths(), v.count());
    }
    /* The child, held until the handle goes: updates through it skip the
     * lookup. Empty for an empty family. */
    counter child(const label_values<N> &v) const noexcept
    {
        return counter(adopt, NUV_CHILD_METRIC(nuv_stats_get_with_lvs_n(m_, v.values(), v.lengths(), v.count())));
    }
};

template <std::size_t N = any_arity> class gauge_family : public detail::family_handle {
  public:
    gauge_family() noexcept = default;
    gauge_family(registry_ref r, const char *name, const char *help, const label_names<N> &labels)
        : family_handle(nuv_stats_new_gauge_v(r.get(), name, help, labels.get()))
    {
    }
    gauge_family(adopt_t, nuv_metric *family) noexcept : family_handle(family) {}
    void set(const label_values<N> &v, double value) const noexcept
    {
        nuv_stats_setv_ex_n(m_, v.values(), v.lengths(), v.count(), value, NUV_STATS_SET_MONOTONIC);
    }
    void add(const label_values<N> &v, double amount) const noexcept
    {
        nuv_stats_addv_n(m_, v.values(), v.lengths(), v.count(), amount);
    }
    void sub(const label_values<N> &v, double amount) const noexcept
    {
        nuv_stats_addv_n(m_, v.values(), v.lengths(), v.count(), -amount);
    }
    double value(const label_values<N> &v) const noexcept
    {
        return nuv_stats_getv_n(m_, v.values(), v.lengths(), v.count());
    }
    gauge child(const label_values<N> &v) const noexcept
    {
        return gauge(adopt, NUV_CHILD_METRIC(nuv_stats_get_with_lvs_n(m_, v.values(), v.lengths(), v.count())));
    }
};

/* A family of histograms with N labels, sharing one bucket layout. */
template <std::size_t N = any_arity> class histogram_family : public detail::family_handle {
  public:
    histogram_family() noexcept = default;
    histogram_family(registry_ref r, const char *name, const char *help, const double *bounds, int32_t nbounds,
                     const label_names<N> &labels)
        : family_handle(nuv_stats_new_hist_v(r.get(), name, help, bounds, nbounds, labels.get()))
    {
    }
    histogram_family(registry_ref r, const char *name, const char *help, std::initializer_list<double> bounds,
                     const label_names<N> &labels)
        : histogram_family(r, name, help, bounds.begin(), static_cast<int32_t>(bounds.size()), labels)
    {
    }
    histogram_family(registry_ref r, const char *name, const char *help, const buckets &bounds,
                     const label_names<N> &labels)
        : histogram_family(r, name, help, bounds.data(), bounds.size(), labels)
    {
    }
    histogram_family(adopt_t, nuv_metric *family) noexcept : family_handle(family) {}
    void observe(const label_values<N> &v, double value) const noexcept
    {
        nuv_stats_observev_n(m_, v.values(), v.lengths(), v.count(), value);
    }
    template <std::size_t M>
    void observe(const label_values<N> &v, double value, const exemplar<M> &ex) const noexcept
    {
        const nuv_stats_exemplar e = ex.get();
        nuv_stats_observev_exemplar_n(m_, v.values(), v.lengths(), v.count(), value, &e);
    }
    histogram child(const label_values<N> &v) const noexcept
    {
        return histogram(adopt, NUV_CHILD_METRIC(nuv_stats_get_with_lvs_n(m_, v.values(), v.lengths(), v.count())));
    }
};

namespace detail {
inline nuv_metric *new_native(registry_ref r, const char *name, const char *help, const native_options &o,
                              const char *const *label_names)
{
    const nuv_stats_native_opts opts = o.get();
    return nuv_stats_new_native_hist_v(r.get(), name, help, &opts, label_names);
}
} // namespace detail

/* A native histogram (see nuv_stats.h: exponential buckets kept sparse
 * within a bucket limit, optionally classic bounds beside them): plain or a
 * held child of a native histogram family. */
class native_histogram : public detail::metric_handle {
  public:
    native_histogram() noexcept = default;
    native_histogram(registry_ref r, const char *name, const char *help, const native_options &o = {})
        : metric_handle(detail::new_native(r, name, help, o, nullptr))
    {
    }
    native_histogram(adopt_t, nuv_metric *m) noexcept : metric_handle(m) {}
    void observe(double value) const noexcept { nuv_stats_observev(m_, nullptr, value); }
    /* observe, keeping the exemplar for the value's classic bucket (the one
     * +Inf bucket without classic bounds). */
    template <std::size_t M> void observe(double value, const exemplar<M> &ex) const noexcept
    {
        const nuv_stats_exemplar e = ex.get();
        nuv_stats_observev_exemplar(m_, nullptr, value, &e);
    }
};

/* A family of native histograms with N labels, sharing one set of options. */
template <std::size_t N = any_arity> class native_histogram_family : public detail::family_handle {
  public:
    native_histogram_family() noexcept = default;
    native_histogram_family(registry_ref r, const char *name, const char *help, const native_options &o,
                            const label_names<N> &labels)
        : family_handle(detail::new_native(r, name, help, o, labels.get()))
    {
    }
    native_histogram_family(adopt_t, nuv_metric *family) noexcept : family_handle(family) {}
    void observe(const label_values<N> &v, double value) const noexcept
    {
        nuv_stats_observev_n(m_, v.values(), v.lengths(), v.count(), value);
    }
    template <std::size_t M>
    void observe(const label_values<N> &v, double value, const exemplar<M> &ex) const noexcept
    {
        const nuv_stats_exemplar e = ex.get();
        nuv_stats_observev_exemplar_n(m_, v.values(), v.lengths(), v.count(), value, &e);
    }
    native_histogram child(const label_values<N> &v) const noexcept
    {
        return native_histogram(adopt,
                                NUV_CHILD_METRIC(nuv_stats_get_with_lvs_n(m_, v.values(), v.lengths(), v.count())));
    }
};

/* A callback run at every serialization of the registry, before any metric
 * is written (see nuv_stats.h); removed when the handle goes. The callable
 * must not destroy its own collector. */
class collector {
  public:
    collector() noexcept = default;
    collector(registry_ref r, nuv_stats_collect_fn callback, void *arg)
        : c_(nuv_stats_add_collector(r.get(), callback, arg))
    {
    }
    /* Any callable f(); the handle keeps it (on the heap, so it moves). */
    template <typename F, std::enable_if_t<std::is_invocable_v<F &> &&
                                               !std::is_convertible_v<std::decay_t<F>, nuv_stats_collect_fn>,
                                           int> = 0>
    collector(registry_ref r, F &&f)
    {
        using fn = std::decay_t<F>;
        fn *state = new fn(std::forward<F>(f));
        state_ = state;
        drop_ = [](void *s) noexcept { delete static_cast<fn *>(s); };
        c_ = nuv_stats_add_collector(r.get(), [](void *s) noexcept { (*static_cast<fn *>(s))(); }, state);
    }
    ~collector() { reset(); }
    collector(collector &&o) noexcept
        : c_(std::exchange(o.c_, nullptr)), state_(std::exchange(o.state_, nullptr)), drop_(std::exchange(o.drop_, nullptr))
    {
    }
    collector &operator=(collector &&o) noexcept
    {
        if (this != &o) {
            reset();
            c_ = std::exchange(o.c_, nullptr);
            state_ = std::exchange(o.state_, nullptr);
            drop_ = std::exchange(o.drop_, nullptr);
        }
        return *this;
    }
    collector(const collector &) = delete;
    collector &operator=(const collector &) = delete;
    nuv_stats_collector *get() const noexcept { return c_; }

  private:
    void reset() noexcept
    {
        nuv_stats_remove_collector(std::exchange(c_, nullptr));
        if (drop_)
            drop_(state_);
        state_ = nullptr;
        drop_ = nullptr;
    }
    nuv_stats_collector *c_ = nullptr;
    void *state_ = nullptr;
    void (*drop_)(void *) noexcept = nullptr;
};

/* The publisher an exporter started (scrape server, push client, file
 * logger or remote-write client): running() while it publishes;
 * status() is the start's status (0, or the negative code of nuv_stats.h,
 * and then nothing runs). Destroying or stop() ends it and waits for its
 * coroutines (nuv_prometheus_stop: from a coroutine that is not one of the
 * exporter's; it suspends). */
class publisher {
  public:
    publisher() noexcept = default;
    ~publisher() { stop(); }
    publisher(publisher &&o) noexcept : p_(std::exchange(o.p_, nullptr)), status_(o.status_) {}
    publisher &operator=(publisher &&o) noexcept
    {
        if (this != &o) {
            stop();
            p_ = std::exchange(o.p_, nullptr);
            status_ = o.status_;
        }
        return *this;
    }
    publisher(const publisher &) = delete;
    publisher &operator=(const publisher &) = delete;

    int32_t status() const noexcept { return status_; }
    /* A failed start's status as text and the system's name of the error
     * ("address in use", "EADDRINUSE"). */
    const char *error() const noexcept { return nuv_err_str(-status_); }
    const char *error_name() const noexcept { return nuv_err_name(-status_); }
    bool running() const noexcept { return p_ != nullptr; }
    explicit operator bool() const noexcept { return running(); }
    void stop() noexcept
    {
        if (p_)
            nuv_prometheus_stop(std::exchange(p_, nullptr));
    }

  private:
    friend class exporter;
    publisher(nuv_prometheus *p, int32_t status) noexcept : p_(status == 0 ? p : nullptr), status_(status) {}
    nuv_prometheus *p_ = nullptr;
    int32_t status_ = NUV_PROMETHEUS_OK;
};

/* A registry gathered into an exporter's publications
 * (nuv_prometheus_add_registry) until the handle goes, which removes it: a
 * loop's registry on its loop (from a coroutine of it; it may suspend), a
 * thread registry from any thread (without suspending). The registry must
 * outlive the handle; the exporter too. */
class gathering {
  public:
    gathering() noexcept = default;
    ~gathering() { reset(); }
    gathering(gathering &&o) noexcept : p_(std::exchange(o.p_, nullptr)), r_(std::exchange(o.r_, nullptr)) {}
    gathering &operator=(gathering &&o) noexcept
    {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
            r_ = std::exchange(o.r_, nullptr);
        }
        return *this;
    }
    gathering(const gathering &) = delete;
    gathering &operator=(const gathering &) = delete;

  private:
    friend class exporter;
    gathering(nuv_prometheus *p, nuv_stats_registry *r) noexcept : p_(p), r_(r)
    {
        if (p_)
            nuv_prometheus_add_registry(p_, r_);
    }
    void reset() noexcept
    {
        if (p_)
            nuv_prometheus_remove_registry(std::exchange(p_, nullptr), r_);
        r_ = nullptr;
    }
    nuv_prometheus *p_ = nullptr;
    nuv_stats_registry *r_ = nullptr;
};

/* The exporter: it heads a registry (it converts to registry_ref, so it is
 * given wherever a registry is) and starts one publisher at a time.
 * Destroying it while a publisher runs is misuse (nuv_prometheus_free). */
class exporter {
  public:
    exporter() noexcept : p_(nuv_prometheus_alloc()) {}
    ~exporter() { nuv_prometheus_free(p_); }
    exporter(exporter &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    exporter &operator=(exporter &&o) noexcept
    {
        if (this != &o) {
            nuv_prometheus_free(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    exporter(const exporter &) = delete;
    exporter &operator=(const exporter &) = delete;

    operator registry_ref() const noexcept { return NUV_PROMETHEUS_REGISTRY(p_); }
    registry_ref ref() const noexcept { return NUV_PROMETHEUS_REGISTRY(p_); }
    nuv_prometheus *get() const noexcept { return p_; }

    /* The scrape server on addr, which receives the bound address
     * (nuv_prometheus_start). */
    publisher serve(nuv_netaddr &addr) noexcept { return publisher(p_, nuv_prometheus_start(p_, &addr)); }
    publisher serve(address &addr) noexcept { return serve(addr.get()); }
    /* The push client, from a coroutine (nuv_prometheus_start_push). */
    publisher push(const nuv_prometheus_push_params &params) noexcept
    {
        return publisher(p_, nuv_prometheus_start_push(p_, &params));
    }
    /* The file logger, from a coroutine (nuv_prometheus_start_logging). */
    publisher log(const char *base, int32_t interval_ms) noexcept
    {
        return publisher(p_, nuv_prometheus_start_logging(p_, base, interval_ms));
    }
    /* The remote-write client, from a coroutine
     * (nuv_prometheus_start_remote_write). */
    publisher remote_write(const nuv_prometheus_remote_write_params &params) noexcept
    {
        return publisher(p_, nuv_prometheus_start_remote_write(p_, &params));
    }
    /* The exporter's own metrics, once (nuv_prometheus_enable_metrics). */
    void enable_metrics() const noexcept { nuv_prometheus_enable_metrics(p_); }
    /* Gathers a registry into the publications: one of the calling thread's
     * loop, or a thread registry (from any thread). */
    gathering gather(registry_ref r) noexcept { return gathering(p_, r.get()); }
    /* At most max scrape connections served at a time
     * (nuv_prometheus_set_max_connections). */
    void set_max_connections(int32_t max) const noexcept { nuv_prometheus_set_max_connections(p_, max); }
    /* The name of the file the last log start created, or null. */
    const char *log_path() const noexcept { return nuv_prometheus_log_path(p_); }

  private:
    nuv_prometheus *p_;
};

/* The library's version, e.g. "1.0.0". */
inline const char *version() noexcept { return nuv_stats_version(); }

} // namespace nuv_stats

#endif /* NUV_STATS_HPP */
