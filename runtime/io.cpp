// Coroutine files and sockets. Sockets are non-blocking and registered once
// with the loop; a call that would block parks the coroutine on the fd's
// readiness and on its context, then retries.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rt_internal.h"

namespace {

constexpr int listen_backlog = 511;

enum class file_kind : uint8_t {
    socket,   // non-blocking, registered; send() with MSG_NOSIGNAL
    pollable, // a pipe or FIFO from open(): non-blocking, registered
    plain,    // regular files and the like: epoll refuses them, calls block
};

struct io_file {
    nuv_co_file pub;
    nuv__fdwatch watch;
    file_kind kind;
    // Set by a close that woke parked coroutines: they still have to come
    // back out of nuv__fd_wait, which touches `watch`, so the last of them
    // frees the record instead of the close.
    uint8_t orphan_waiters;
};

io_file *from_pub(nuv_co_file *f) { return static_cast<io_file *>(f->impl); }

// Parks on readiness; a record closed meanwhile is released here.
int wait_ready(io_file *f, int dir)
{
    int rc = nuv__fd_wait(&f->watch, dir);
    if (f->orphan_waiters) {
        if (--f->orphan_waiters == 0)
            __nuv_free(f);
        return -EBADF;
    }
    return rc;
}

// Closes on a failure path, keeping the errno that the caller reports.
void close_fd(int fd)
{
    int saved = errno;
    ::close(fd);
    errno = saved;
}

// Wraps fd in a new record; registers it with the loop unless it is plain.
// On failure the fd is closed.
int make_file(int fd, file_kind kind, nuv_co_file **out)
{
    auto *f = NUV_RT_ALLOC(io_file);
    f->pub.fd = fd;
    f->pub.impl = f;
    f->kind = kind;
    f->watch.fd = -1;
    if (kind != file_kind::plain) {
        int rc = nuv__fd_register(&f->watch, fd);
        if (rc < 0) {
            close_fd(fd);
            __nuv_free(f);
            return rc;
        }
    }
    *out = &f->pub;
    return 0;
}

void store_sockaddr(nuv_netaddr *addr, const struct sockaddr_storage *ss, socklen_t len)
{
    nuv_netaddr a;
    memset(&a, 0, sizeof a);
    if (len > sizeof a.u.ss)
        len = sizeof a.u.ss;
    memcpy(&a.u.ss, ss, len);
    a.len = len;
    if (ss->ss_family == AF_INET && len >= sizeof a.u.in4)
        a.port = ntohs(a.u.in4.sin_port);
    else if (ss->ss_family == AF_INET6 && len >= sizeof a.u.in6)
        a.port = ntohs(a.u.in6.sin6_port);
    *addr = a;
}

// The sockaddr to hand to bind or connect. `port` is what callers see and
// may have set by hand, so it wins over the port bytes inside the sockaddr.
int load_sockaddr(const nuv_netaddr *addr, struct sockaddr_storage *ss, socklen_t *len)
{
    if (addr->port > 65535)
        return -EINVAL;
    memset(ss, 0, sizeof *ss);
    switch (addr->u.sa.sa_family) {
    case AF_INET:
        if (addr->len < sizeof(struct sockaddr_in))
            return -EINVAL;
        memcpy(ss, &addr->u.in4, sizeof(struct sockaddr_in));
        reinterpret_cast<struct sockaddr_in *>(ss)->sin_port = htons(static_cast<uint16_t>(addr->port));
        *len = sizeof(struct sockaddr_in);
        return 0;
    case AF_INET6:
        if (addr->len < sizeof(struct sockaddr_in6))
            return -EINVAL;
        memcpy(ss, &addr->u.in6, sizeof(struct sockaddr_in6));
        reinterpret_cast<struct sockaddr_in6 *>(ss)->sin6_port = htons(static_cast<uint16_t>(addr->port));
        *len = sizeof(struct sockaddr_in6);
        return 0;
    }
    return addr->len ? -EAFNOSUPPORT : -EINVAL;
}

int tcp_socket(int family)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
}

// Blocking work of nuv_co_file_open, run on the io pool.
struct open_task {
    char *path;
    int flags;
    int mode;
    int fd; // or a negative errno value
    bool abandoned;
};

void open_run(void *arg)
{
    auto *t = static_cast<open_task *>(arg);
    int fd;
    do
        fd = ::open(t->path, t->flags | O_CLOEXEC, t->mode);
    while (fd < 0 && errno == EINTR);
    t->fd = fd < 0 ? -errno : fd;
}

// The caller stopped waiting: nobody will take the descriptor.
void open_abandoned(void *arg)
{
    auto *t = static_cast<open_task *>(arg);
    if (t->fd >= 0)
        close_fd(t->fd);
    __nuv_free(t->path);
    __nuv_free(t);
}

} // namespace

int nuv_co_listen(const nuv_netaddr *addr, int flags, nuv_co_file **out)
{
    NUV_ASSERT(addr);
    NUV_ASSERT(out);
    NUV_ASSERT(flags == 0);
    struct sockaddr_storage ss;
    socklen_t len;
    int rc = load_sockaddr(addr, &ss, &len);
    if (rc < 0)
        return rc;
    int fd = tcp_socket(ss.ss_family);
    if (fd < 0)
        return fd;
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        (ss.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0) ||
        ::bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) < 0 || ::listen(fd, listen_backlog) < 0) {
        rc = -errno;
        close_fd(fd);
        return rc;
    }
    return make_file(fd, file_kind::socket, out);
}

int nuv_co_accept(nuv_co_file *listener, nuv_netaddr *peer, nuv_co_file **out)
{
    NUV_ASSERT(listener);
    NUV_ASSERT(out);
    io_file *l = from_pub(listener);
    NUV_ASSERT(l->kind == file_kind::socket);
    int rc = nuv__co_check();
    if (rc < 0)
        return rc;
    for (;;) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = ::accept4(l->pub.fd, reinterpret_cast<struct sockaddr *>(&ss), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            rc = make_file(fd, file_kind::socket, out);
            if (rc == 0 && peer)
                store_sockaddr(peer, &ss, len);
            return rc;
        }
        // A connection reset while it waited in the queue is no failure of
        // the listener; take the next one.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -errno;
        rc = wait_ready(l, 0);
        if (rc < 0)
            return rc;
    }
}

int nuv_co_connect(const nuv_netaddr *addr, nuv_co_file **out)
{
    NUV_ASSERT(addr);
    NUV_ASSERT(out);
    int rc = nuv__co_check();
    if (rc < 0)
        return rc;
    struct sockaddr_storage ss;
    socklen_t len;
    rc = load_sockaddr(addr, &ss, &len);
    if (rc < 0)
        return rc;
    int fd = tcp_socket(ss.ss_family);
    if (fd < 0)
        return fd;
    bool pending = false;
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&ss), len) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            rc = -errno;
            close_fd(fd);
            return rc;
        }
        pending = true; // an interrupted connect goes on in the background
    }
    nuv_co_file *f;
    rc = make_file(fd, file_kind::socket, &f);
    if (rc < 0)
        return rc;
    if (pending) {
        rc = wait_ready(from_pub(f), 1);
        if (rc == 0) {
            int err = 0;
            socklen_t elen = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0)
                err = errno;
            rc = -err;
        }
        if (rc < 0) {
            nuv_co_file_close(f);
            return rc;
        }
    }
    *out = f;
    return 0;
}

int nuv_co_file_open(const char *path, int flags, int mode, nuv_co_file **out)
{
    NUV_ASSERT(path);
    NUV_ASSERT(out);
    int rc = nuv__co_check();
    if (rc < 0)
        return rc;
    auto *t = NUV_RT_ALLOC(open_task);
    t->path = __nuv_strdup(0, NUV_SITE, 1, path);
    t->flags = flags;
    t->mode = mode;
    nuv_thread *th = nuv_thread_tls();
    if (nuv_co_current() && th->process) {
        rc = nuv_co_thrpool_run(th->process->io, open_run, open_abandoned, t);
        if (rc < 0)
            return rc; // open_abandoned cleans up once the task ends
    } else {
        open_run(t); // outside a coroutine there is nothing to suspend
    }
    int fd = t->fd;
    __nuv_free(t->path);
    __nuv_free(t);
    if (fd < 0)
        return fd;

    // epoll takes pipes and sockets only; everything else stays blocking.
    file_kind kind = file_kind::plain;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0)
            kind = S_ISSOCK(st.st_mode) ? file_kind::socket : file_kind::pollable;
    }
    return make_file(fd, kind, out);
}

ssize_t nuv_co_file_read_ex(nuv_co_file *f, void *buf, size_t n, int flags)
{
    NUV_ASSERT(f);
    NUV_ASSERT(buf || n == 0);
    NUV_ASSERT(flags == 0 || flags == 1);
    io_file *file = from_pub(f);
    int rc = nuv__co_check();
    if (rc < 0)
        return rc;
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(file->pub.fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            if (flags == 1)
                break;
            continue;
        }
        if (r == 0)
            break;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || file->kind == file_kind::plain)
            return -errno;
        rc = wait_ready(file, 0);
        if (rc < 0)
            return rc;
    }
    return static_cast<ssize_t>(got);
}

ssize_t nuv_co_file_write_ex(nuv_co_file *f, const void *buf, size_t n, int flags)
{
    NUV_ASSERT(f);
    NUV_ASSERT(buf || n == 0);
    NUV_ASSERT(flags == 0);
    io_file *file = from_pub(f);
    int rc = nuv__co_check();
    if (rc < 0)
        return rc;
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        // A peer that went away must give EPIPE here, not kill the process.
        ssize_t r = file->kind == file_kind::socket
                        ? ::send(file->pub.fd, p + done, n - done, MSG_NOSIGNAL)
                        : ::write(file->pub.fd, p + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r == 0)
            return -EIO; // no progress and no error: retrying would spin
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || file->kind == file_kind::plain)
            return -errno;
        rc = wait_ready(file, 1);
        if (rc < 0)
            return rc;
    }
    return static_cast<ssize_t>(n);
}

// Deliberately no context check: a writer whose context was cancelled may
// still have to finish its file (an end marker, say), and pwrite never waits
// on the loop.
ssize_t nuv_co_file_write(nuv_co_file *f, const void *buf, size_t n, uint64_t offset)
{
    NUV_ASSERT(f);
    NUV_ASSERT(buf || n == 0);
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(f->fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -errno : -EIO; // no progress and no error: retrying would spin
    }
    return static_cast<ssize_t>(n);
}

int nuv_co_file_close(nuv_co_file *f)
{
    if (!f)
        return 0;
    io_file *file = from_pub(f);
    NUV_ASSERT(file->orphan_waiters == 0);
    uint8_t parked = 0;
    if (file->kind != file_kind::plain) {
        parked = static_cast<uint8_t>((file->watch.waiter[0] != nullptr) + (file->watch.waiter[1] != nullptr));
        nuv__fd_unregister(&file->watch); // wakes them with -EBADF
    }
    int rc = ::close(file->pub.fd) < 0 && errno != EINTR ? -errno : 0;
    if (parked)
        file->orphan_waiters = parked;
    else
        __nuv_free(file);
    return rc;
}

int nuv_sock_getsockname(int fd, nuv_netaddr *addr)
{
    NUV_ASSERT(addr);
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0)
        return -errno;
    store_sockaddr(addr, &ss, len);
    return 0;
}

int nuv_sock_getpeername(int fd, nuv_netaddr *addr)
{
    NUV_ASSERT(addr);
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0)
        return -errno;
    store_sockaddr(addr, &ss, len);
    return 0;
}

int nuv_sock_shutdown(int fd) { return ::shutdown(fd, SHUT_WR) < 0 ? -errno : 0; }
