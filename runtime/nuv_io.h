/*
 * nuv_io — a small runtime for one Linux process: tagged allocator, logging
 * and assertions, clocks and random numbers, an epoll event loop per thread
 * with timers and jobs, stackful coroutines with cancellation contexts and
 * wait groups, coroutine files and sockets, and byte-buffer queues.
 *
 * Threads: unless a function says otherwise, it is called on the thread that
 * runs the event loop the object belongs to. The allocator, logging, clocks,
 * random numbers, version registry, jobs (nuv_job_wakeup) and task pools may
 * be used from any thread.
 *
 * Errors: calls that can fail return 0 on success and a negative errno value
 * (-EINVAL, -ECONNREFUSED, ...) on failure. A blocking call whose context is
 * cancelled fails with -ECANCELED, one whose deadline passed with -ETIMEDOUT.
 * nuv_errno_to_err() maps a positive errno value into the runtime's own
 * enumeration below.
 *
 * Host entry points: nuv_init() once per process, nuv_run() on every thread
 * that runs an event loop, nuv_terminate() once at the end.
 */
#ifndef NUV_IO_H
#define NUV_IO_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <netinet/in.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NUV_IO_BUILDING)
#define NUV_IO_API __attribute__((visibility("default")))
#else
#define NUV_IO_API
#endif

#define NUV_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ---------------------------------------------------------------------------
 * Site tags: a string literal naming the source file and line of a call.
 * The allocator keys its per-site figures by the tag's address.
 */
#define NUV_STR_(x) #x
#define NUV_STR(x) NUV_STR_(x)
#define NUV_SITE (__FILE__ ":" NUV_STR(__LINE__))

/* ---------------------------------------------------------------------------
 * Tagged allocator. Every block is charged to the item of its site tag.
 * flags must be 0 and n is the element count (size is per element).
 * Never returns null: an exhausted heap ends the process, as does a block of
 * 1 TiB or more or a 16 777 216th site. Blocks are 16-byte aligned. Any thread.
 */
NUV_IO_API void *__nuv_zmalloc(int flags, const char *site, size_t n, size_t size);
NUV_IO_API char *__nuv_strdup(int flags, const char *site, size_t n, const char *s);
/* Copies at most len bytes of s and terminates the copy. */
NUV_IO_API char *__nuv_strndup(int flags, const char *site, size_t n, const char *s, size_t len);
/* As __nuv_zmalloc, but the bytes are left as the heap gives them: for
 * blocks the caller fills before it reads them. */
NUV_IO_API void *__nuv_malloc(int flags, const char *site, size_t n, size_t size);
/* As __nuv_malloc, one block of size bytes whose address is a multiple of
 * align (a power of two, at least 16): for slabs that must sit on a page of
 * their own size. Charged like any other block. */
NUV_IO_API void *__nuv_malloc_aligned(int flags, const char *site, size_t align, size_t size);
/* Releases a block of the five calls above; null is ignored. */
NUV_IO_API void __nuv_free(void *p);

#define nuv_zmalloc(size) __nuv_zmalloc(0, NUV_SITE, 1, (size))
#define nuv_strdup(s) __nuv_strdup(0, NUV_SITE, 1, (s))
#define nuv_strndup(s, len) __nuv_strndup(0, NUV_SITE, 1, (s), (len))
#define nuv_free(p) __nuv_free(p)

/* One item per allocation site. Fields are updated with relaxed atomics by
 * every thread; read them with one 64-bit load each (__atomic_load_n).
 * Items are never freed; `site` is the tag text and never null. */
typedef struct nuv_malloc_item {
    const char *site;
    uint64_t bytes;  /* bytes currently allocated from this site */
    uint64_t peak;   /* highest value `bytes` has had */
    uint64_t hnext;  /* the next item in its hash chain (runtime use only) */
    uint64_t allocs; /* number of allocations made here */
    uint64_t frees;  /* number of frees of blocks allocated here */
} nuv_malloc_item;

/* Totals of live bytes and live blocks over all sites. Any thread. */
NUV_IO_API void nuv_malloc_stats(uint64_t *bytes, uint64_t *chunks);
/* Calls fn for every item before it returns; fn may allocate (an item created
 * during the walk may or may not be visited). Returns the number visited. */
NUV_IO_API int nuv_malloc_for_each_item(void (*fn)(nuv_malloc_item *item));
/* The item of a site tag, or null when nothing was ever allocated there. */
NUV_IO_API nuv_malloc_item *nuv_malloc_find_item(const char *site);

/* ---------------------------------------------------------------------------
 * Assertions and fatal errors: one line on stderr, then abort(). They hold in
 * every build.
 */
typedef struct nuv_bug_site {
    const char *file;
    const char *function;
    int line;
    const char *expr; /* the failed condition as text, or null */
} nuv_bug_site;

NUV_IO_API __attribute__((noreturn)) void nuv_bug_at(const nuv_bug_site *site);
/* As nuv_bug_at, with a formatted message in place of the condition: misuse
 * whose report names the value the caller got wrong. */
NUV_IO_API __attribute__((noreturn)) NUV_PRINTF(2, 3) void nuv_bug_at_msg(const nuv_bug_site *site,
                                                                          const char *format, ...);
NUV_IO_API __attribute__((noreturn)) void nuv_bug(const char *file, int line, const char *function);
NUV_IO_API __attribute__((noreturn)) NUV_PRINTF(1, 2) void nuv_fatal(const char *format, ...);

/* NUV_ASSERT(cond) for code that defines NUV_BUG_FILE as the name its
 * assertion sites carry (by default the source file). */
#ifndef NUV_BUG_FILE
#define NUV_BUG_FILE __FILE__
#endif
#define NUV_ASSERT(cond)                                                                   \
    do {                                                                                   \
        if (__builtin_expect(!(cond), 0)) {                                                \
            static const nuv_bug_site nuv_site_ = {NUV_BUG_FILE, __func__, __LINE__, #cond}; \
            nuv_bug_at(&nuv_site_);                                                        \
        }                                                                                  \
    } while (0)

/* ---------------------------------------------------------------------------
 * Logging: one line per message, by default on stderr as "LEVEL: text\n".
 * A sink replaces stderr for the whole process (null restores stderr); it is
 * called with the formatted line without its line feed. Any thread.
 */
typedef void (*nuv_log_sink_fn)(int level, const char *line, size_t len, void *arg);
NUV_IO_API void nuv_log_set_sink(nuv_log_sink_fn fn, void *arg);
NUV_IO_API NUV_PRINTF(2, 3) void nuv_log(int level, const char *format, ...);
/* As nuv_log, followed by ": " and the text of the negative errno value err. */
NUV_IO_API NUV_PRINTF(3, 4) void nuv_log_syserror(int level, int err, const char *format, ...);

/* ---------------------------------------------------------------------------
 * The runtime's error numbers.
 */
enum nuv_err {
    NUV_OK = 0,
    NUV_EPERM = 1,         /* operation not permitted */
    NUV_ENOENT = 2,        /* no such file or directory */
    NUV_EINTR = 3,         /* interrupted */
    NUV_EIO = 4,           /* input/output error */
    NUV_ENOMEM = 5,        /* out of memory */
    NUV_EACCES = 6,        /* permission denied */
    NUV_EEXIST = 7,        /* already exists */
    NUV_ENOTDIR = 8,       /* not a directory */
    NUV_EISDIR = 9,        /* is a directory */
    NUV_EMFILE = 10,       /* too many open files */
    NUV_ENOSPC = 11,       /* no space left */
    NUV_EPIPE = 12,        /* broken pipe */
    NUV_EAGAIN = 13,       /* try again */
    NUV_ETIMEDOUT = 14,    /* timed out */
    NUV_ENOTFOUND = 15,    /* address cannot be resolved */
    NUV_EADDRINUSE = 16,   /* address in use */
    NUV_EADDRNOTAVAIL = 17,/* address not available */
    NUV_ECONNREFUSED = 18, /* connection refused */
    NUV_ECONNRESET = 19,   /* connection reset */
    NUV_ECONNABORTED = 20, /* connection aborted */
    NUV_ENOTCONN = 21,     /* not connected */
    NUV_ENETUNREACH = 22,  /* network unreachable */
    NUV_EHOSTUNREACH = 23, /* host unreachable */
    NUV_ECANCELED = 24,    /* cancelled */
    NUV_EBADF = 25,        /* bad file handle */
    NUV_EFBIG = 26,        /* file too large */
    NUV_EROFS = 27,        /* read-only file system */
    NUV_ENAMETOOLONG = 28, /* name too long */
    NUV_EINVAL = 29,       /* invalid argument */
    NUV_EAFNOSUPPORT = 30, /* address family not supported */
    NUV_EUNKNOWN = 31,     /* any other system error */
    NUV_ERR_MAX = 32
};
/* The runtime's number for the positive errno value e (EINVAL gives 29). */
NUV_IO_API int nuv_errno_to_err(int e);
/* A static text for a runtime error number; never null. */
NUV_IO_API const char *nuv_err_str(int err);
/* The system's name of the error a runtime error number stands for, as
 * errno names it ("EADDRINUSE" for NUV_EADDRINUSE; "EAI_NONAME" for
 * NUV_ENOTFOUND, the resolver's; "EUNKNOWN" for NUV_EUNKNOWN and any number
 * out of range); negative numbers are taken negated. Static; never null. */
NUV_IO_API const char *nuv_err_name(int err);

/* ---------------------------------------------------------------------------
 * Services.
 */
/* snprintf: at most size - 1 characters and a terminator; returns the number
 * of characters written (not the number that would have been). */
NUV_IO_API NUV_PRINTF(3, 4) int nuv_snprintf(char *buf, size_t size, const char *format, ...);
/* A text of v that reads back as v: "%.16g" where that text reads back as
 * the same double, else "%.17g" (which always does); NaN and the infinities
 * as "%.16g" spells them. Writes the text (at most 24 characters) and a
 * terminator to buf, which has room for NUV_DOUBLE_TEXT_MAX bytes (the
 * conversion works in more room than the text takes); returns the text's
 * length. Never fails. */
#define NUV_DOUBLE_TEXT_MAX 48
NUV_IO_API size_t nuv_format_double(char *buf, double v);
NUV_IO_API uint64_t get_abs_time_us(void); /* monotonic clock, microseconds */
NUV_IO_API uint64_t get_real_time_ms(void); /* Unix time, milliseconds */
/* n bytes from the kernel's random source; 0 or a negative errno value. */
NUV_IO_API int nuv_get_urandom(void *buf, size_t n);

/* A fast seeded generator (xoshiro256**). Not for secrets. */
typedef struct nuv_rand_state {
    uint64_t s[4];
} nuv_rand_state;
NUV_IO_API void nuv_srandom(nuv_rand_state *state, uint64_t seed);
/* A uniform integer in [low, high], both ends included; low when high <= low. */
NUV_IO_API uint64_t nuv_rand_range(nuv_rand_state *state, uint64_t low, uint64_t high);

/* The application's version strings, in registration order (at most 16 are
 * kept; the text is copied). Any thread. */
NUV_IO_API void nuv_log_register_version(const char *version);
/* Stores up to capacity pointers to the registered versions; returns their number. */
NUV_IO_API int nuv_log_get_registered_versions(const char **versions, int capacity);

/* A new file name "BASE-YYYYMMDD-HHMMSS-PIDSUFFIX" from the local time, e.g.
 * "metrics-20261222-153000-4711.openmetrics"; a null base counts as "nuv".
 * The caller frees it with __nuv_free. */
NUV_IO_API char *nuv_log_format_filename_ts(const char *base, const char *suffix, int pid);

/* ---------------------------------------------------------------------------
 * Process, threads, task pools.
 */
typedef struct nuv_thrpool_thread {
    int32_t tasks; /* tasks queued on or running in this thread */
} nuv_thrpool_thread;

typedef struct nuv_thrpool {
    int32_t nthreads;
    nuv_thrpool_thread *threads; /* nthreads entries */
    void *impl;
} nuv_thrpool;

/* The coroutine counts change on every loop's thread, by atomic operations:
 * read them with __atomic_load_n (relaxed), each on its own. */
typedef struct nuv_process {
    uint32_t co_running; /* coroutines executing right now (one per busy loop) */
    uint32_t co_pooled;  /* coroutine stacks kept for reuse by the process */
    uint32_t co_total;   /* every coroutine: running, waiting and pooled */
    nuv_thrpool *io;     /* blocking work: name resolution, file opens */
    nuv_thrpool *ssl;
    nuv_thrpool *cpu;
    void *impl;
} nuv_process;

struct nuv_co;

typedef struct nuv_loop {
    uint64_t now_ms;     /* cached monotonic time, refreshed every iteration */
    uint32_t co_pooled;  /* coroutine stacks kept for reuse by this loop */
    uint32_t co_active;  /* nonzero while a coroutine of this loop runs */
    void *impl;
} nuv_loop;

typedef struct nuv_thread {
    nuv_process *process; /* null before nuv_init() on this thread */
    nuv_loop *loop;       /* null unless the thread is inside nuv_run() */
    struct nuv_co *co;    /* the running coroutine, or null */
} nuv_thread;

/* The calling thread's record; never null. */
NUV_IO_API nuv_thread *nuv_thread_tls(void);

/* Runs fn(arg) on a thread of the pool and, once it returned, wakes the
 * calling coroutine. Returns 0, or -ECANCELED/-ETIMEDOUT when the coroutine's
 * context ended the wait first (fn still runs to its end, and arg must stay
 * valid until then: the task owns it from here on when the wait is abandoned,
 * and done(arg) is called on the loop thread after fn when done is not null).
 * Suspends the calling coroutine. */
NUV_IO_API int nuv_co_thrpool_run(nuv_thrpool *pool, void (*fn)(void *arg), void (*done)(void *arg),
                                  void *arg);

/* A running event loop as other threads name it. Reference-counted; the
 * handle outlives its loop, and calls through it are refused once the loop
 * ends. Any thread may hold one and call through it. */
typedef struct nuv_loop_ref nuv_loop_ref;

/* The calling thread's loop, with one new reference. Loop thread only. */
NUV_IO_API nuv_loop_ref *nuv_loop_ref_get(void);
/* Drops a reference; null is ignored. Any thread. */
NUV_IO_API void nuv_loop_ref_put(nuv_loop_ref *ref);
/* 1 once the loop has ended and refuses calls, for good (no coroutine of it
 * is left); else 0. Any thread. */
NUV_IO_API int nuv_loop_ref_ended(nuv_loop_ref *ref);
/* Runs fn(arg) in a new coroutine of the loop (under a fresh context there;
 * fn may block) and, once it returned, wakes the calling coroutine. Returns
 * 0; -ESHUTDOWN, with fn not run, when the loop has ended or is ending (it
 * had no coroutine left); or -ECANCELED/-ETIMEDOUT when the calling
 * coroutine's context ended the wait first: fn still runs to its end, arg
 * must stay valid until then, and done(arg), when not null, is called once
 * after fn, on the called loop's thread (or on the caller's loop when fn had
 * returned already). The caller's loop does not wait for an abandoned call:
 * it may end before fn does. Under a context that has ended already fn does
 * not run and done(arg) is called before the return: after
 * -ECANCELED/-ETIMEDOUT, arg is always done's. Suspends. */
NUV_IO_API int nuv_co_loop_call(nuv_loop_ref *loop, void (*fn)(void *arg), void (*done)(void *arg), void *arg);

/* ---------------------------------------------------------------------------
 * Host entry points.
 */
/* Creates the process record and its task pools and attaches the calling
 * thread; returns the process. A second call returns the same process. */
NUV_IO_API nuv_process *nuv_init(void);
/* Runs an event loop on the calling thread, starting with one coroutine
 * fn(co, arg) under a fresh context, until no coroutine of the loop is left.
 * Returns 0, or a negative errno value when the loop could not be set up.
 * Calls nuv_init() when it has not been called. */
NUV_IO_API int nuv_run(int (*fn)(struct nuv_co *co, void *arg), void *arg);
/* Runs the termination jobs once, in registration order, on the calling
 * thread; from then on no job and no timer of the process runs. Then stops
 * the task pools. A second call does nothing. */
NUV_IO_API void nuv_terminate(void);

/* ---------------------------------------------------------------------------
 * Jobs and timers. They run on the process's main loop: the first loop that
 * nuv_run() started and that still runs.
 */
typedef struct nuv_job {
    nuv_process *process;
    void (*fn)(void *arg);
    void *arg;
    struct nuv_job *next; /* runtime use */
    uint32_t queued;      /* runtime use */
} nuv_job;

/* Prepares a job. Allowed while the job is queued: it then runs once, with
 * the new fn and arg. */
NUV_IO_API void nuv_job_init(nuv_process *process, nuv_job *job, void (*fn)(void *arg), void *arg);
/* Queues the job to run once on the main loop; a queued job is not queued
 * twice. Any thread. */
NUV_IO_API void nuv_job_wakeup(nuv_job *job);
/* Runs job->fn(job->arg) once in nuv_terminate(). Returns 0. */
NUV_IO_API int nuv_add_termination_job(nuv_job *job);

typedef struct nuv_timer {
    nuv_process *process;
    void (*fn)(void *arg);
    void *arg;
    uint64_t expires_ms; /* runtime use */
    int32_t heap_index;  /* runtime use: -1 while not armed */
    uint32_t running;    /* runtime use */
} nuv_timer;

/* Prepares a timer, unarmed; an armed timer is disarmed first (its callback,
 * if running, is not waited for). */
NUV_IO_API void init_timer(nuv_process *process, nuv_timer *timer, void (*fn)(void *arg), void *arg);
/* Arms the timer to fire once, delay milliseconds from now (re-arming moves
 * it). Loop thread, or any thread before the main loop runs. */
NUV_IO_API void mod_timer(nuv_timer *timer, uint64_t delay_ms);
/* Disarms the timer; returns once its callback is not running. */
NUV_IO_API void del_timer_sync(nuv_timer *timer);

/* ---------------------------------------------------------------------------
 * Contexts. A context is cancelled explicitly or by its deadline; cancelling
 * sets `cancelled` on it and on every context derived from it and wakes every
 * coroutine blocked under any of them. Loop thread only.
 */
typedef struct nuv_context {
    uint32_t cancelled; /* nonzero once cancelled; read it directly */
    int32_t refs;
    void *impl;
} nuv_context;

/* A new root context with one reference. */
NUV_IO_API nuv_context *nuv_context_alloc(void);
NUV_IO_API nuv_context *nuv_context_get(nuv_context *ctx); /* null is returned as is */
NUV_IO_API void nuv_context_put(nuv_context *ctx);           /* null is ignored */
NUV_IO_API void nuv_context_cancel(nuv_context *ctx);        /* null is ignored */
/* A new context with one reference, derived from parent, whose deadline is
 * ms from now (never later than the parent's). */
NUV_IO_API nuv_context *nuv_context_derive(nuv_context *parent, int64_t ms, const char *site);

/* ---------------------------------------------------------------------------
 * Coroutines. Stackful, on pooled stacks with a guard page. Loop thread only.
 */
typedef struct nuv_co {
    nuv_context *ctx; /* the context the coroutine runs under (one reference held) */
    const char *name;
    void *impl;
} nuv_co;

typedef int (*nuv_co_fn)(nuv_co *co, void *arg);

/* Starts fn(co, arg) as a new coroutine of the calling thread's loop under
 * ctx (a reference is taken; null means a fresh root context). It first runs
 * when the creator blocks or yields. Returns the handle, valid until fn returns. */
NUV_IO_API nuv_co *nuv_co_create(nuv_context *ctx, nuv_co_fn fn, void *arg);
/* Names a coroutine; the text is not copied. */
NUV_IO_API void nuv_co_set_name_fixed(nuv_co *co, const char *name);
/* Yields once: the other ready coroutines run first. */
NUV_IO_API void nuv_co_schedule(void);
/* The running coroutine, or null outside coroutines. */
NUV_IO_API nuv_co *nuv_co_current(void);
/* Makes ctx the running coroutine's context (taking a reference) and drops
 * the reference to the one it leaves. */
NUV_IO_API void nuv_co_set_ctx(nuv_context *ctx);
/* Replaces the running coroutine's context by one derived from it with a
 * deadline ms from now; site tags the allocation. */
NUV_IO_API void nuv_co_ctx_set_timeout_(int64_t ms, const char *site);
#define nuv_co_ctx_set_timeout(ms) nuv_co_ctx_set_timeout_((ms), NUV_SITE)
/* Sleeps *ms milliseconds, or less when the context is cancelled or reaches
 * its deadline; *ms is left with the time not slept. 0, -ECANCELED or
 * -ETIMEDOUT. Suspends. */
NUV_IO_API int nuv_co_io_wait_cancelable(int64_t *ms);

/* Wait groups. */
typedef struct nuv_co_waitgroup {
    int32_t count; /* read it directly */
    void *waiters; /* runtime use */
} nuv_co_waitgroup;

NUV_IO_API void nuv_co_waitgroup_init(nuv_co_waitgroup *wg); /* zero-filled memory is initialised */
NUV_IO_API void nuv_co_waitgroup_add(nuv_co_waitgroup *wg, int delta);
/* Blocks until count is 0, for at most ms milliseconds (0: no limit). 0, or
 * -ETIMEDOUT, or -ECANCELED when the context ends the wait. Suspends. */
NUV_IO_API int nuv_co_waitgroup_wait_timeout(nuv_co_waitgroup *wg, int64_t ms);

/* ---------------------------------------------------------------------------
 * Addresses.
 */
typedef struct nuv_netaddr {
    uint32_t port; /* host byte order; the runtime keeps `sa` in step */
    uint32_t len;  /* length of the address in `sa`; 0 when none */
    union {
        struct sockaddr sa;
        struct sockaddr_in in4;
        struct sockaddr_in6 in6;
        struct sockaddr_storage ss;
    } u;
} nuv_netaddr;

enum nuv_netaddr_err {
    NUV_NETADDR_OK = 0,
    NUV_NETADDR_NOPORT = 1,    /* no ':' and port */
    NUV_NETADDR_BADPORT = 2,   /* the port is not a number from 0 to 65535 */
    NUV_NETADDR_SYNTAX = 3,    /* empty host, bad brackets */
    NUV_NETADDR_NOTFOUND = 4,  /* the name does not exist */
    NUV_NETADDR_AGAIN = 5,     /* temporary resolver failure */
    NUV_NETADDR_FAIL = 6,      /* other resolver failure */
    NUV_NETADDR_CANCELED = 7   /* the context ended the wait */
};

/* Parses "host:port" or "[v6]:port" (host: a literal or a name, resolved on
 * the io pool while the calling coroutine waits) into addr. 0 or an
 * nuv_netaddr_err code; addr is untouched on failure. Suspends for names. */
NUV_IO_API int nuv_co_parse_netaddr(const char *text, nuv_netaddr *addr);
/* The same for literals only; never suspends. Names give NUV_NETADDR_NOTFOUND. */
NUV_IO_API int nuv_parse_netaddr(const char *text, nuv_netaddr *addr);
NUV_IO_API const char *nuv_parse_netaddr_err(int code);
/* "1.2.3.4:80" or "[::1]:80" into buf; returns the length written. */
NUV_IO_API int nuv_format_netaddr(char *buf, size_t size, const nuv_netaddr *addr);

/* ---------------------------------------------------------------------------
 * Files and sockets. Loop thread only; the calls that wait suspend the
 * calling coroutine and fail at once when its context is cancelled or past
 * its deadline.
 */
typedef struct nuv_co_file {
    int fd;      /* the OS handle */
    void *owner; /* free for the user */
    void *impl;
} nuv_co_file;

/* A listening TCP socket (reuse-address; IPv6 sockets are v6-only) on addr.
 * flags is 0 (backlog 511). 0 or a negative errno value. */
NUV_IO_API int nuv_co_listen(const nuv_netaddr *addr, int flags, nuv_co_file **out);
/* Accepts one connection; peer may be null. Suspends. */
NUV_IO_API int nuv_co_accept(nuv_co_file *listener, nuv_netaddr *peer, nuv_co_file **out);
/* Connects a TCP socket to addr. Suspends. */
NUV_IO_API int nuv_co_connect(const nuv_netaddr *addr, nuv_co_file **out);
/* open(2) on the io pool. Suspends. */
NUV_IO_API int nuv_co_file_open(const char *path, int flags, int mode, nuv_co_file **out);
/* Reads at most n bytes. flags 1: returns once some bytes arrived. flags 0:
 * returns once n bytes arrived or the stream ended. Returns the count (0 at
 * end of stream) or a negative errno value. Suspends. */
NUV_IO_API ssize_t nuv_co_file_read_ex(nuv_co_file *f, void *buf, size_t n, int flags);
/* Writes all n bytes (flags 0). Returns n or a negative errno value. Suspends. */
NUV_IO_API ssize_t nuv_co_file_write_ex(nuv_co_file *f, const void *buf, size_t n, int flags);
/* Writes all n bytes at offset of a regular file. Returns n or a negative errno value. */
NUV_IO_API ssize_t nuv_co_file_write(nuv_co_file *f, const void *buf, size_t n, uint64_t offset);
/* Closes and frees; null is ignored. Returns 0 or a negative errno value. */
NUV_IO_API int nuv_co_file_close(nuv_co_file *f);

NUV_IO_API int nuv_sock_getsockname(int fd, nuv_netaddr *addr);
/* The address of a connected socket's peer; 0 or a negative errno value
 * (-ENOTCONN once the connection is reset), addr untouched then. */
NUV_IO_API int nuv_sock_getpeername(int fd, nuv_netaddr *addr);
/* Ends the sending direction; reading goes on. */
NUV_IO_API int nuv_sock_shutdown(int fd);

/* ---------------------------------------------------------------------------
 * bufqueue: a chain of buffers. Single owner, no locking.
 */
struct nuv_bq_buf;
struct bufqueue_pool;
typedef struct bufqueue {
    uint32_t bufsize; /* size of new buffers; set it directly after bufqueue_init */
    uint32_t bytes;   /* bytes held; read it directly */
    struct nuv_bq_buf *head;
    struct nuv_bq_buf *tail;
    struct bufqueue_pool *pool; /* null, or where buffers come from and go back to */
} bufqueue;

/* Spare buffers of one size, for queues that are filled and emptied again
 * and again: a queue whose `pool` is set (after bufqueue_init, with bufsize
 * equal to the pool's) takes new buffers of that size from the pool and gives
 * them back when they are drained or cleared. The pool keeps at most `limit`
 * bytes of buffers and frees the rest; it may be changed at any time and
 * takes effect as buffers come back. The pool must outlive its queues.
 * Buffers are never zero-filled. */
typedef struct bufqueue_pool {
    struct nuv_bq_buf *spare; /* runtime use */
    uint32_t bufsize;         /* size of the buffers kept */
    uint32_t count;           /* buffers kept; read it directly */
    uint64_t limit;           /* bytes kept at most */
} bufqueue_pool;

NUV_IO_API void bufqueue_pool_init(bufqueue_pool *pool, uint32_t bufsize, uint64_t limit);
/* Frees every kept buffer; the pool may be used again. */
NUV_IO_API void bufqueue_pool_fini(bufqueue_pool *pool);

#define BUFQUEUE_DEFAULT_BUFSIZE 4096u

NUV_IO_API void bufqueue_init(bufqueue *q);
/* Appends the formatted text (flags 0, n 1); returns its length, or a
 * negative errno value. */
NUV_IO_API int __bufqueue_printf(int flags, const char *site, int n, bufqueue *q, const char *format, ...)
    NUV_PRINTF(5, 6);
NUV_IO_API int __bufqueue_vprintf(int flags, const char *site, int n, bufqueue *q, const char *format,
                                  va_list ap);
#define bufqueue_printf(q, ...) __bufqueue_printf(0, NUV_SITE, 1, (q), __VA_ARGS__)
/* Appends n bytes. */
NUV_IO_API void __bufqueue_write(const char *site, bufqueue *q, const void *data, size_t n);
/* Appends n bytes (at most the queue's bufsize) in one contiguous piece and
 * returns where they are, for the caller to fill later: a length written in
 * front of what follows it. Their content is undefined until then; the
 * address holds until the queue drains or clears them. */
NUV_IO_API char *__bufqueue_reserve(const char *site, bufqueue *q, uint32_t n);
/* The length of the first contiguous chunk and its start; 0 when empty. */
NUV_IO_API uint32_t bufqueue_peek(const bufqueue *q, const char **start);
/* Copies up to n bytes from the front into dst without draining; returns the count. */
NUV_IO_API size_t bufqueue_copy(const bufqueue *q, void *dst, size_t n);
/* Drops n bytes from the front (at most what it holds). */
NUV_IO_API void bufqueue_drain(bufqueue *q, uint32_t n);
/* Drops everything and frees the buffers. */
NUV_IO_API void bufqueue_clear(bufqueue *q);
/* A walk over the chunks without draining: bufqueue_first is the front
 * buffer (null when empty); bufqueue_chunk gives the bytes of buffer b and
 * returns the buffer after it (null at the end). Draining frees what it
 * drains, so a walk must hold no buffer that is drained meanwhile. */
NUV_IO_API const struct nuv_bq_buf *bufqueue_first(const bufqueue *q);
NUV_IO_API const struct nuv_bq_buf *bufqueue_chunk(const struct nuv_bq_buf *b, const char **start, uint32_t *len);
/* Moves all buffers of from in front of those of to; from is left empty. */
NUV_IO_API void bufqueue_splice_head(bufqueue *from, bufqueue *to);

#ifdef __cplusplus
}
#endif

#endif /* NUV_IO_H */
