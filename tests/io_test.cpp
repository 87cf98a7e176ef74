// Coroutine files and sockets on real loopback sockets and temporary files.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt_internal.h"
#include "test_support.h"

namespace {

// Exercises the coroutine file and socket calls against the real kernel: loopback TCP connections,
// regular files, FIFOs and expected process deaths. A typical test passes a lambda to run_in_loop
// and acts as one side itself, while a Group runs the other side in further coroutines. Those
// coroutines capture the test's locals by reference, so a test joins its Group before it checks
// the results or closes shared files. Calls report failure as a negative errno value, which the
// tests compare exactly. Where a leak is possible, the open descriptors are counted before and
// after.
class IoTest : public NuvTest {};

// Coroutines of one test, joined before the test's loop ends. Each runs
// under its own context (a fresh root unless one is given), so cancelling
// one never reaches the test's main coroutine.
class Group {
public:
    void spawn(std::function<void()> fn, nuv_context *ctx = nullptr)
    {
        // The coroutine keeps a raw pointer to its entry, so each entry gets its own heap block.
        // Later spawns may grow the vector and move the unique_ptrs, but the entries stay where
        // they are.
        fns_.push_back(std::make_unique<entry>(entry{this, std::move(fn)}));
        // Counted before the coroutine is created, so a join cannot find the count at zero while
        // this coroutine still has to run.
        nuv_co_waitgroup_add(&wg_, 1);
        nuv_co_create(ctx, body, fns_.back().get());
    }
    // Bounded: a test that hangs fails instead of blocking the suite.
    void join() { ASSERT_EQ(nuv_co_waitgroup_wait_timeout(&wg_, 20000), 0); }

private:
    struct entry {
        Group *group;
        std::function<void()> fn;
    };
    // Runs the stored function, then counts itself out. A failed ASSERT inside the function only
    // returns from that function, so the count still drops and join does not wait for the full
    // timeout. The decrement comes last because join may return after it and the Group may then be
    // destroyed.
    static int body(nuv_co *, void *arg)
    {
        auto *e = static_cast<entry *>(arg);
        e->fn();
        nuv_co_waitgroup_add(&e->group->wg_, -1);
        return 0;
    }
    nuv_co_waitgroup wg_{};
    std::vector<std::unique_ptr<entry>> fns_;
};

nuv_netaddr addr_of(const char *text)
{
    nuv_netaddr a;
    EXPECT_EQ(nuv_parse_netaddr(text, &a), 0) << text;
    return a;
}

// Listens on host:0; returns the bound address through *bound.
nuv_co_file *listen_any(const char *text, nuv_netaddr *bound)
{
    // Port 0 lets the kernel choose a free port, so tests never compete for a fixed one; the
    // chosen port is read back from the socket below. The caller closes the returned listener and
    // must check for nullptr. Failures use EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    nuv_netaddr a = addr_of(text);
    nuv_co_file *l = nullptr;
    int rc = nuv_co_listen(&a, 0, &l);
    EXPECT_EQ(rc, 0) << text << ": " << strerror(-rc);
    if (rc)
        return nullptr;
    EXPECT_EQ(nuv_sock_getsockname(l->fd, bound), 0);
    return l;
}

bool ipv6_loopback_available()
{
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    // Creating the socket is not enough, since the kernel may support IPv6 while ::1 is not
    // configured. Binding to ::1 settles it, and the zeroed port means that a port in use cannot
    // spoil the answer.
    bool ok = ::bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    // The descriptor opendir holds is listed too, so the result is one higher than what the caller
    // has open. That cancels out because tests compare two counts taken the same way. The check on
    // the first character skips "." and "..".
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

void expect_nonblocking_cloexec(int fd)
{
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

// Reads until the stream ends; the error code as text when a read fails.
std::string read_all(nuv_co_file *f)
{
    std::string out;
    char buf[4096];
    for (;;) {
        // Flag 1 takes whatever has arrived, so the loop ends only on 0 (end of stream) or an
        // error. An error is appended to the text read so far, which makes the caller's comparison
        // fail with both the partial data and the code in the message.
        ssize_t r = nuv_co_file_read_ex(f, buf, sizeof buf, 1);
        if (r < 0)
            return out + "<error " + std::to_string(r) + ">";
        if (r == 0)
            return out;
        out.append(buf, static_cast<size_t>(r));
    }
}

TEST_F(IoTest, ListenOnPortZeroLearnsThePortFromGetsockname)
{
    run_in_loop([] {
        nuv_netaddr bound;
        memset(&bound, 0, sizeof bound);
        nuv_co_file *l = listen_any("127.0.0.1:0", &bound);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(bound.u.sa.sa_family, AF_INET);
        EXPECT_EQ(bound.len, sizeof(struct sockaddr_in));
        EXPECT_NE(bound.port, 0u);
        // The port exists twice: in host byte order in the port field and in network byte order
        // inside the sockaddr. Both must hold the number the kernel picked.
        EXPECT_EQ(ntohs(bound.u.in4.sin_port), bound.port);
        char text[64];
        nuv_format_netaddr(text, sizeof text, &bound);
        EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(bound.port));
        expect_nonblocking_cloexec(l->fd);
        int reuse = 0;
        socklen_t len = sizeof reuse;
        ASSERT_EQ(::getsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
        EXPECT_EQ(reuse, 1);
        EXPECT_EQ(nuv_co_file_close(l), 0);
    });
}

TEST_F(IoTest, Ipv6ListenerIsV6Only)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << "no IPv6 loopback";
    run_in_loop([] {
        nuv_netaddr bound;
        nuv_co_file *l = listen_any("[::1]:0", &bound);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(bound.u.sa.sa_family, AF_INET6);
        EXPECT_NE(bound.port, 0u);
        // Starts at 0 so that the check passes only if the kernel really reports the option as
        // set.
        int v6only = 0;
        socklen_t len = sizeof v6only;
        ASSERT_EQ(::getsockopt(l->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
        EXPECT_EQ(v6only, 1);
        char text[64];
        nuv_format_netaddr(text, sizeof text, &bound);
        EXPECT_EQ(std::string(text), "[::1]:" + std::to_string(bound.port));
        nuv_co_file_close(l);
    });
}

TEST_F(IoTest, ListenOnAPortInUseFailsAndLeavesNothing)
{
    run_in_loop([] {
        nuv_netaddr bound;
        nuv_co_file *l = listen_any("127.0.0.1:0", &bound);
        ASSERT_NE(l, nullptr);
        // Taken with the first listener open, so the later count matches only if the failed listen
        // closed whatever socket it had created.
        int fds = open_fd_count();
        // A recognisable non-null pointer that is never dereferenced. It shows that a failing
        // listen leaves the output untouched; starting from nullptr could not tell that apart from
        // a call that writes nullptr.
        nuv_co_file *sentinel = reinterpret_cast<nuv_co_file *>(uintptr_t{0x1234});
        nuv_co_file *second = sentinel;
        // By now bound holds the real port instead of 0, so this asks for exactly the address the
        // first listener occupies.
        EXPECT_EQ(nuv_co_listen(&bound, 0, &second), -EADDRINUSE);
        EXPECT_EQ(second, sentinel);
        EXPECT_EQ(open_fd_count(), fds);
        nuv_co_file_close(l);
    });
}

TEST_F(IoTest, AddressesThatCannotBeBoundOrUsed)
{
    run_in_loop([] {
        nuv_co_file *f = nullptr;
        nuv_netaddr none;
        memset(&none, 0, sizeof none);
        EXPECT_EQ(nuv_co_listen(&none, 0, &f), -EINVAL);
        EXPECT_EQ(nuv_co_connect(&none, &f), -EINVAL);
        nuv_netaddr unix_family = none;
        unix_family.u.sa.sa_family = AF_UNIX;
        // With a length filled in, the family is what gets this address refused, hence a different
        // code from the all-zero address above.
        unix_family.len = sizeof(struct sockaddr_storage);
        EXPECT_EQ(nuv_co_listen(&unix_family, 0, &f), -EAFNOSUPPORT);
        nuv_netaddr big = addr_of("127.0.0.1:1");
        // One more than a 16-bit port can hold. Cut down to 16 bits it would become 0, so the
        // range has to be checked before the conversion to network order.
        big.port = 65536;
        EXPECT_EQ(nuv_co_connect(&big, &f), -EINVAL);
        // One check covers all four calls: none of them may write the output on failure.
        EXPECT_EQ(f, nullptr);
    });
}

// The port field is what callers set by hand; binding follows it.
TEST_F(IoTest, ThePortFieldIsWhatListenAndConnectUse)
{
    run_in_loop([] {
        nuv_netaddr bound;
        nuv_co_file *l = listen_any("127.0.0.1:0", &bound);
        ASSERT_NE(l, nullptr);
        nuv_netaddr target = addr_of("127.0.0.1:1");
        target.port = bound.port; // the sockaddr still says 1
        nuv_co_file *c = nullptr;
        // The kernel finishes the handshake and queues the connection on its own, so one coroutine
        // can connect first and accept afterwards.
        ASSERT_EQ(nuv_co_connect(&target, &c), 0);
        nuv_co_file *s = nullptr;
        ASSERT_EQ(nuv_co_accept(l, nullptr, &s), 0);
        nuv_co_file_close(s);
        nuv_co_file_close(c);
        nuv_co_file_close(l);
    });
}

// The spawned coroutine is the server: it accepts, reads four bytes, answers and closes. The
// test's own coroutine is the client. The server's close is what ends the client's read_all, so
// the exchange needs no length or terminator.
void round_trip(const char *listen_text)
{
    run_in_loop([listen_text] {
        nuv_netaddr bound;
        nuv_co_file *l = listen_any(listen_text, &bound);
        ASSERT_NE(l, nullptr);
        Group g;
        nuv_netaddr peer;
        memset(&peer, 0, sizeof peer);
        std::string request;
        g.spawn([&] {
            nuv_co_file *s = nullptr;
            ASSERT_EQ(nuv_co_accept(l, &peer, &s), 0);
            expect_nonblocking_cloexec(s->fd);
            char buf[4];
            // Flag 0 with a buffer of exactly four bytes waits for the whole "ping", even if it
            // came in pieces, and does not wait for an end of stream that the client never sends.
            ASSERT_EQ(nuv_co_file_read_ex(s, buf, sizeof buf, 0), 4);
            request.assign(buf, 4);
            EXPECT_EQ(nuv_co_file_write_ex(s, "pong!", 5, 0), 5);
            EXPECT_EQ(nuv_co_file_close(s), 0);
        });
        nuv_co_file *c = nullptr;
        ASSERT_EQ(nuv_co_connect(&bound, &c), 0);
        expect_nonblocking_cloexec(c->fd);
        EXPECT_EQ(nuv_co_file_write_ex(c, "ping", 4, 0), 4);
        EXPECT_EQ(read_all(c), "pong!");
        char b;
        EXPECT_EQ(nuv_co_file_read_ex(c, &b, 1, 1), 0); // stays at end of stream
        nuv_netaddr local;
        // Must be read while the client socket is still open, since the address belongs to the
        // socket.
        ASSERT_EQ(nuv_sock_getsockname(c->fd, &local), 0);
        g.join();
        EXPECT_EQ(request, "ping");
        // The accepted peer is the client's own address.
        EXPECT_EQ(peer.port, local.port);
        // The lengths are compared first because the memcmp below covers only local.len bytes; the
        // rest of the local union was never initialised.
        EXPECT_EQ(peer.len, local.len);
        EXPECT_EQ(memcmp(&peer.u, &local.u, local.len), 0);
        nuv_co_file_close(c);
        nuv_co_file_close(l);
    });
}

TEST_F(IoTest, RoundTripOverIpv4Loopback) { round_trip("127.0.0.1:0"); }

TEST_F(IoTest, RoundTripOverIpv6Loopback)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << "no IPv6 loopback";
    round_trip("[::1]:0");
}

// A connected pair on 127.0.0.1; the listener is closed again.
void connected_pair(nuv_co_file **client, nuv_co_file **server)
{
    // A failed ASSERT returns from this helper only, not from the test. Callers therefore start
    // with null pointers and check both of them afterwards. Closing the listener does not affect
    // the accepted connection, which has its own socket.
    nuv_netaddr bound;
    nuv_co_file *l = listen_any("127.0.0.1:0", &bound);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(nuv_co_connect(&bound, client), 0);
    ASSERT_EQ(nuv_co_accept(l, nullptr, server), 0);
    nuv_co_file_close(l);
}

TEST_F(IoTest, ReadFlagOneReturnsWhatArrivedFlagZeroWaitsForAll)
{
    run_in_loop([] {
        nuv_co_file *c = nullptr, *s = nullptr;
        connected_pair(&c, &s);
        ASSERT_TRUE(c && s);
        Group g;
        g.spawn([&] {
            EXPECT_EQ(nuv_co_file_write_ex(c, "abc", 3, 0), 3);
            char ack;
            // Waiting for the acknowledgement keeps "abc" alone in the stream. Without it "defg"
            // could arrive before the first read, which would then return 7 bytes instead of 3.
            EXPECT_EQ(nuv_co_file_read_ex(c, &ack, 1, 1), 1); // nothing more until "abc" was read
            EXPECT_EQ(nuv_co_file_write_ex(c, "defg", 4, 0), 4);
            // Yielding between the writes gives the reader a chance to run with only part of its 7
            // bytes there, so flag 0 has to go on waiting.
            nuv_co_schedule();
            EXPECT_EQ(nuv_co_file_write_ex(c, "hij", 3, 0), 3);
            nuv_co_schedule();
            EXPECT_EQ(nuv_co_file_write_ex(c, "tail", 4, 0), 4);
            // Ends the sending direction without closing c, which the test still owns and closes
            // after the join.
            EXPECT_EQ(nuv_sock_shutdown(c->fd), 0);
        });
        char buf[100];
        ssize_t r = nuv_co_file_read_ex(s, buf, sizeof buf, 1);
        ASSERT_EQ(r, 3);
        EXPECT_EQ(std::string(buf, 3), "abc");
        EXPECT_EQ(nuv_co_file_write_ex(s, "!", 1, 0), 1);
        // Flag 0 collects across several arrivals.
        ASSERT_EQ(nuv_co_file_read_ex(s, buf, 7, 0), 7);
        // Four bytes of "defg" and three of "hij" make up the 7 requested. "tail" may have arrived
        // as well, but it must stay in the stream for the next read.
        EXPECT_EQ(std::string(buf, 7), "defghij");
        // Flag 0 returns short when the stream ends first.
        ASSERT_EQ(nuv_co_file_read_ex(s, buf, sizeof buf, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "tail");
        EXPECT_EQ(nuv_co_file_read_ex(s, buf, sizeof buf, 0), 0);
        // A read of zero bytes returns 0 as well, so a caller cannot take 0 as the end of the
        // stream unless it asked for at least one byte.
        EXPECT_EQ(nuv_co_file_read_ex(s, buf, 0, 1), 0);
        g.join();
        nuv_co_file_close(c);
        nuv_co_file_close(s);
    });
}

TEST_F(IoTest, LargeWriteToASlowReaderCompletes)
{
    run_in_loop([] {
        nuv_co_file *c = nullptr, *s = nullptr;
        connected_pair(&c, &s);
        ASSERT_TRUE(c && s);
        // Several MB: far beyond what the socket buffers hold, so the writer
        // parks many times on write readiness.
        std::vector<unsigned char> data(6u << 20);
        // Each byte is bits 8 to 15 of i * 7919, so the data starts 0, 30, 61, 92 and repeats only
        // after 65536 bytes. A lost, doubled or swapped stretch therefore shows up in the
        // comparison, and whole lost periods show up in the size.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<unsigned char>((i * 7919u) >> 8);
        Group g;
        ssize_t written = -1;
        g.spawn([&] {
            // Flag 0 means the call returns once, after all 6291456 bytes are handed to the
            // kernel, however often it had to park. The shutdown that follows gives the reading
            // loop its end of stream.
            written = nuv_co_file_write_ex(c, data.data(), data.size(), 0);
            nuv_sock_shutdown(c->fd);
        });
        std::vector<unsigned char> got;
        got.reserve(data.size());
        unsigned char buf[4096];
        for (;;) {
            ssize_t r = nuv_co_file_read_ex(s, buf, sizeof buf, 1);
            ASSERT_GE(r, 0);
            if (r == 0)
                break;
            got.insert(got.end(), buf, buf + r);
            nuv_co_schedule(); // let the writer find a full buffer again
        }
        g.join();
        EXPECT_EQ(written, static_cast<ssize_t>(data.size()));
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        nuv_co_file_close(c);
        nuv_co_file_close(s);
    });
}

TEST_F(IoTest, ShutdownEndsSendingWhileReadingGoesOn)
{
    run_in_loop([] {
        nuv_co_file *c = nullptr, *s = nullptr;
        connected_pair(&c, &s);
        ASSERT_TRUE(c && s);
        EXPECT_EQ(nuv_co_file_write_ex(c, "request", 7, 0), 7);
        EXPECT_EQ(nuv_sock_shutdown(c->fd), 0);
        EXPECT_EQ(read_all(s), "request"); // the server sees the end
        EXPECT_EQ(nuv_co_file_write_ex(s, "answer", 6, 0), 6);
        nuv_co_file_close(s);
        EXPECT_EQ(read_all(c), "answer"); // and the client still reads
        // The sending side was shut down above, so the write fails even though reading on the same
        // socket worked a moment ago.
        EXPECT_EQ(nuv_co_file_write_ex(c, "x", 1, 0), -EPIPE);
        nuv_co_file_close(c);
        EXPECT_EQ(nuv_sock_shutdown(-1), -EBADF);
    });
}

// Without MSG_NOSIGNAL this kills the process with SIGPIPE.
TEST_F(IoTest, WriteToAClosedPeerFailsWithoutASignal)
{
    run_in_loop([] {
        nuv_co_file *c = nullptr, *s = nullptr;
        connected_pair(&c, &s);
        ASSERT_TRUE(c && s);
        nuv_co_file_close(s);
        std::vector<char> chunk(1 << 16, 'z');
        ssize_t r = 0;
        // The first write can still succeed, because the kernel accepts the bytes before the
        // peer's reset comes back. Writing goes on until an error appears, for at most 100 chunks
        // of 64 KiB. Which of the two codes shows up depends on how the reset is noticed.
        for (int i = 0; i < 100 && r >= 0; i++)
            r = nuv_co_file_write_ex(c, chunk.data(), chunk.size(), 0);
        EXPECT_TRUE(r == -EPIPE || r == -ECONNRESET) << r;
        nuv_co_file_close(c);
    });
}

TEST_F(IoTest, ConnectWithoutListenerIsRefused)
{
    run_in_loop([] {
        nuv_netaddr bound;
        nuv_co_file *l = listen_any("127.0.0.1:0", &bound);
        ASSERT_NE(l, nullptr);
        nuv_co_file_close(l); // the port is free now and nobody listens
        int fds = open_fd_count();
        nuv_co_file *c = nullptr;
        EXPECT_EQ(nuv_co_connect(&bound, &c), -ECONNREFUSED);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(open_fd_count(), fds);
    });
}

// Every suspending call fails at once under a cancelled or expired context.
TEST_F(IoTest, CallsFailAtOnceUnderAnEndedContext)
{
    run_in_loop([] {
        nuv_co_file *c = nullptr, *s = nullptr;
        connected_pair(&c, &s);
        ASSERT_TRUE(c && s);
        nuv_netaddr bound;
        nuv_co_file *l = listen_any("127.0.0.1:0", &bound);
        ASSERT_NE(l, nullptr);
        // Data is waiting and a connection is queued: only the context check
        // can make these calls fail.
        ASSERT_EQ(nuv_co_file_write_ex(c, "data", 4, 0), 4);
        nuv_co_file *queued = nullptr;
        ASSERT_EQ(nuv_co_connect(&bound, &queued), 0);

        // One pass with a context cancelled before its coroutine starts, one with a deadline that
        // has already passed. The sockets are shared by both passes, so the first must leave the
        // waiting data and the queued connection in place for the second.
        for (int expected : {-ECANCELED, -ETIMEDOUT}) {
            SCOPED_TRACE(expected);
            Group g;
            nuv_context *ctx = nuv_context_alloc();
            if (expected == -ECANCELED)
                nuv_context_cancel(ctx);
            g.spawn(
                [&] {
                    if (expected == -ETIMEDOUT) {
                        // The deadline applies to the context of the calling coroutine, so it is
                        // set from inside. The wait of up to 20 ms outlasts the 1 ms deadline and
                        // returns -ETIMEDOUT, which proves that the context has expired before the
                        // calls below are tried.
                        nuv_co_ctx_set_timeout(1);
                        int64_t ms = 20;
                        EXPECT_EQ(nuv_co_io_wait_cancelable(&ms), -ETIMEDOUT);
                    }
                    char buf[8];
                    nuv_co_file *out = nullptr;
                    EXPECT_EQ(nuv_co_file_read_ex(s, buf, sizeof buf, 1), expected);
                    EXPECT_EQ(nuv_co_file_write_ex(c, "x", 1, 0), expected);
                    EXPECT_EQ(nuv_co_accept(l, nullptr, &out), expected);
                    EXPECT_EQ(nuv_co_connect(&bound, &out), expected);
                    EXPECT_EQ(nuv_co_file_open("/dev/null", O_RDONLY, 0, &out), expected);
                    EXPECT_EQ(out, nullptr);
                },
                ctx);
            // The test drops its reference before the join, so the coroutine has to keep the
            // context alive for itself.
            nuv_context_put(ctx);
            g.join();
        }
        // Nothing was consumed by the failed calls.
        char buf[8];
        // Exactly the 4 bytes of "data". A fifth byte would mean that one of the failed writes had
        // sent its "x".
        EXPECT_EQ(nuv_co_file_read_ex(s, buf, sizeof buf, 1), 4);
        nuv_co_file *a = nullptr;
        EXPECT_EQ(nuv_co_accept(l, nullptr, &a), 0);
        nuv_co_file_close(a);
        nuv_co_file_close(queued);
        nuv_co_file_close(l);
        nuv_co_file_close(c);
        nuv_co_file_close(s);
    });
}

// A coroutine parked in accept or read wakes with the right code when its
// deadline passes or its context is cancelled.
TEST_F(IoTest, DeadlineAndCancelWakeParkedAcceptAndRead)
{
    run_in_loop([] {
        nuv_netaddr bound;
        nuv_co_file *l = listen_any("127.0.0.1:0", &bound);
        ASSERT_NE(l, nullptr);
        nuv_co_file *c = nullptr, *s = nullptr;
        connected_pair(&c, &s);
        ASSERT_TRUE(c && s);

        Group g;
        // The value 1 stands for "has not returned": accept gives 0 or a negative code, and no
        // byte is sent that could make a read return 1.
        int accept_timed = 1, read_timed = 1, accept_cancelled = 1, read_cancelled = 1;
        g.spawn([&] {
            // Each coroutine spawned without a context runs under its own root, so this deadline
            // touches neither the other reader nor the test itself.
            nuv_co_ctx_set_timeout(30);
            nuv_co_file *out = nullptr;
            accept_timed = nuv_co_accept(l, nullptr, &out);
        });
        g.spawn([&] {
            nuv_co_ctx_set_timeout(30);
            char buf[8];
            read_timed = static_cast<int>(nuv_co_file_read_ex(s, buf, sizeof buf, 1));
        });
        g.join();
        EXPECT_EQ(accept_timed, -ETIMEDOUT);
        EXPECT_EQ(read_timed, -ETIMEDOUT);

        nuv_context *ctx = nuv_context_alloc();
        // Both coroutines share this context, so the single cancel below has to wake both. The
        // Group can be used again because the join brought its count back to zero.
        g.spawn(
            [&] {
                nuv_co_file *out = nullptr;
                accept_cancelled = nuv_co_accept(l, nullptr, &out);
            },
            ctx);
        g.spawn(
            [&] {
                char buf[8];
                read_cancelled = static_cast<int>(nuv_co_file_read_ex(s, buf, sizeof buf, 1));
            },
            ctx);
        nuv_co_schedule(); // both are parked now
        EXPECT_EQ(accept_cancelled, 1);
        EXPECT_EQ(read_cancelled, 1);
        nuv_context_cancel(ctx);
        nuv_context_put(ctx);
        g.join();
        EXPECT_EQ(accept_cancelled, -ECANCELED);
        EXPECT_EQ(read_cancelled, -ECANCELED);

        // The sockets still work after the abandoned waits.
        EXPECT_EQ(nuv_co_file_write_ex(c, "ok", 2, 0), 2);
        char buf[8];
        EXPECT_EQ(nuv_co_file_read_ex(s, buf, sizeof buf, 1), 2);
        nuv_co_file_close(c);
        nuv_co_file_close(s);
        nuv_co_file_close(l);
    });
}

// A listener with a backlog of 0 and one connection queued drops further
// SYNs, so the next connect stays in progress until its context ends it.
TEST_F(IoTest, DeadlineAndCancelEndAConnectInProgress)
{
    run_in_loop([] {
        // A plain socket, because the backlog has to be chosen here and nuv_co_listen takes only
        // an address and flags.
        int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lfd, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(lfd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(lfd, 0), 0);
        nuv_netaddr bound;
        ASSERT_EQ(nuv_sock_getsockname(lfd, &bound), 0);

        // Fill the accept queue; connects that complete take a slot.
        std::vector<nuv_co_file *> fillers;
        bool blocked = false;
        // Nobody accepts, so each completed connect uses up a slot, and the first one to hit its
        // 200 ms deadline shows that the queue is full. With room for one connection, the first
        // pass adds a filler, the second times out, and the loop ends. If eight connects complete,
        // the test is skipped.
        for (int i = 0; i < 8 && !blocked; i++) {
            Group g;
            int rc = 1;
            nuv_co_file *f = nullptr;
            g.spawn([&] {
                nuv_co_ctx_set_timeout(200);
                rc = nuv_co_connect(&bound, &f);
            });
            g.join();
            if (rc == 0)
                fillers.push_back(f);
            else if (rc == -ETIMEDOUT)
                blocked = true;
            else
                ADD_FAILURE() << "connect: " << rc;
        }
        if (!blocked) {
            for (auto *f : fillers)
                nuv_co_file_close(f);
            ::close(lfd);
            GTEST_SKIP() << "this network stack completes connects beyond the backlog";
        }

        // Counted with the listener and the fillers open, so only the socket of the connect below
        // can make a difference.
        int fds = open_fd_count();
        nuv_context *ctx = nuv_context_alloc();
        Group g;
        int rc = 1;
        nuv_co_file *f = nullptr;
        g.spawn([&] { rc = nuv_co_connect(&bound, &f); }, ctx);
        nuv_co_schedule();
        EXPECT_EQ(rc, 1); // parked
        nuv_context_cancel(ctx);
        nuv_context_put(ctx);
        g.join();
        EXPECT_EQ(rc, -ECANCELED);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(open_fd_count(), fds); // the half-open socket was closed

        for (auto *x : fillers)
            nuv_co_file_close(x);
        ::close(lfd);
    });
}

TEST_F(IoTest, CloseWakesAParkedReaderWithBadf)
{
    run_in_loop([] {
        nuv_co_file *c = nullptr, *s = nullptr;
        connected_pair(&c, &s);
        ASSERT_TRUE(c && s);
        Group g;
        ssize_t r = 1;
        g.spawn([&] {
            char buf[8];
            r = nuv_co_file_read_ex(s, buf, sizeof buf, 1);
        });
        // Lets the reader run until it parks. Without this the file would be closed before the
        // read began, and the wake-up would not be tested.
        nuv_co_schedule();
        EXPECT_EQ(r, 1);
        nuv_co_file_close(s);
        g.join();
        EXPECT_EQ(r, -EBADF);
        nuv_co_file_close(c);
        EXPECT_EQ(nuv_co_file_close(nullptr), 0);
    });
}

// A temporary directory removed with its files at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = temp_template("nuv-io-test-XXXXXX");
        // mkdtemp replaces the X's inside the string's own buffer, so after the call tmpl holds
        // the real name of the directory.
        path_ = mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir()
    {
        // The files go first because rmdir removes only an empty directory. A test must therefore
        // get every name it creates from file(). Unlinking a name that was never created just
        // fails, and the result is ignored.
        for (auto &f : files_)
            ::unlink(f.c_str());
        ::rmdir(path_.c_str());
    }
    // Only builds the path and records it for removal; the caller creates the file. The result is
    // a copy, so it stays valid when the vector grows.
    std::string file(const char *name)
    {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// Uses plain system calls, so what was written is checked without relying on the calls under test.
// Bytes are appended by count, which keeps embedded zeros.
std::string file_content(const std::string &path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[256];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(r));
    ::close(fd);
    return out;
}

TEST_F(IoTest, FileOpenPositionalWriteTruncateAndMode)
{
    TempDir dir;
    std::string path = dir.file("a.openmetrics");
    std::string other = dir.file("b");
    run_in_loop([&] {
        // With the mask cleared, the mode bits on disk are exactly those passed to open; a mask of
        // 077, for example, would turn 0640 into 0600. The mask belongs to the whole process, so
        // it is put back at the end.
        mode_t old = ::umask(0);
        nuv_co_file *f = nullptr;
        ASSERT_EQ(nuv_co_file_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &f), 0);
        EXPECT_TRUE(::fcntl(f->fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(nuv_co_file_write(f, "hello", 5, 0), 5);
        EXPECT_EQ(nuv_co_file_write(f, "world", 5, 8), 5);
        EXPECT_EQ(nuv_co_file_write(f, "LL", 2, 2), 2);
        // Writing nothing at offset 100 must not extend the file, which the 13-byte comparison
        // below confirms.
        EXPECT_EQ(nuv_co_file_write(f, "", 0, 100), 0);
        struct stat st;
        ASSERT_EQ(::fstat(f->fd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(nuv_co_file_close(f), 0);
        // "hello" fills offsets 0 to 4 and "world" 8 to 12; the gap at 5 to 7 reads as zeros, and
        // "LL" replaces offsets 2 and 3. The length 13 is given explicitly because the literal
        // contains zero bytes.
        EXPECT_EQ(file_content(path), std::string("heLLo\0\0\0world", 13));

        // Truncation on reopen; the mode of an existing file stays.
        ASSERT_EQ(nuv_co_file_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, &f), 0);
        ASSERT_EQ(::fstat(f->fd, &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(nuv_co_file_write_ex(f, "seq", 3, 0), 3); // sequential writes work on files too
        nuv_co_file_close(f);
        EXPECT_EQ(file_content(path), "seq");

        ASSERT_EQ(nuv_co_file_open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640, &f), 0);
        ASSERT_EQ(::fstat(f->fd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        nuv_co_file_close(f);
        // Closing leaves the old pointer in f, so it is reset here to let the check below show
        // that the failed opens wrote nothing.
        f = nullptr;
        EXPECT_EQ(nuv_co_file_open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640, &f), -EEXIST);
        EXPECT_EQ(nuv_co_file_open((other + "/sub").c_str(), O_RDONLY, 0, &f), -ENOTDIR);
        EXPECT_EQ(f, nullptr);

        // Reading a regular file: all of it with flag 0, then end of file.
        ASSERT_EQ(nuv_co_file_open(path.c_str(), O_RDONLY, 0, &f), 0);
        char buf[16];
        // Flag 0 asks for all 16 bytes but returns the 3 there are once the file ends.
        EXPECT_EQ(nuv_co_file_read_ex(f, buf, sizeof buf, 0), 3);
        EXPECT_EQ(std::string(buf, 3), "seq");
        EXPECT_EQ(nuv_co_file_read_ex(f, buf, sizeof buf, 1), 0);
        EXPECT_EQ(nuv_co_file_write(f, "x", 1, 0), -EBADF); // opened read-only
        nuv_co_file_close(f);
        ::umask(old);
    });
}

TEST_F(IoTest, FileOpenRunsOnThePoolWhileTheCoroutineWaits)
{
    run_in_loop([] {
        bool ran = false;
        Group g;
        g.spawn([&] { ran = true; });
        nuv_co_file *f = nullptr;
        ASSERT_EQ(nuv_co_file_open("/dev/null", O_WRONLY, 0, &f), 0);
        // The spawned coroutine can only have run if the open suspended this one. An open that
        // held up the loop's thread would leave ran false here.
        EXPECT_TRUE(ran);
        nuv_co_file_close(f);
        g.join();
    });
}

// A file's end marker is written after its writer's context was cancelled.
TEST_F(IoTest, PositionalWriteWorksAfterCancel)
{
    TempDir dir;
    std::string path = dir.file("log");
    run_in_loop([&] {
        nuv_co_file *f = nullptr;
        ASSERT_EQ(nuv_co_file_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &f), 0);
        ASSERT_EQ(nuv_co_file_write(f, "body\n", 5, 0), 5);
        nuv_context *ctx = nuv_context_alloc();
        nuv_context_cancel(ctx);
        Group g;
        g.spawn(
            [&] {
                // The sequential write checks the context and refuses, while the positional write
                // next to it goes through. The marker lands at offset 5, right after the five
                // bytes of "body\n", so a stray "no" would show in the final content.
                EXPECT_EQ(nuv_co_file_write_ex(f, "no", 2, 0), -ECANCELED);
                EXPECT_EQ(nuv_co_file_write(f, "# EOF\n", 6, 5), 6);
            },
            ctx);
        nuv_context_put(ctx);
        g.join();
        nuv_co_file_close(f);
        EXPECT_EQ(file_content(path), "body\n# EOF\n");
    });
}

// Opening a FIFO for writing blocks until a reader comes, so the open is
// certainly still with the pool when the context is cancelled. The reader
// then lets it finish; the runtime must close the descriptor nobody took.
TEST_F(IoTest, AbandonedOpenClosesTheDescriptor)
{
    TempDir dir;
    std::string path = dir.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The later count is expected to be one higher, for the reader's descriptor, which stays open
    // past the loop. A second extra one would be the write end left over from the abandoned open.
    int fds = open_fd_count();
    int reader = -1;
    run_in_loop([&] {
        nuv_context *ctx = nuv_context_alloc();
        Group g;
        int rc = 1;
        nuv_co_file *f = nullptr;
        g.spawn([&] { rc = nuv_co_file_open(path.c_str(), O_WRONLY, 0, &f); }, ctx);
        nuv_co_schedule(); // the open is with the pool now
        EXPECT_EQ(rc, 1);
        nuv_context_cancel(ctx);
        nuv_context_put(ctx);
        g.join();
        EXPECT_EQ(rc, -ECANCELED);
        EXPECT_EQ(f, nullptr);
        // Held open until the loop ended: the writer's open must see it.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    });
    // The loop ran until the abandoned task was done with.
    EXPECT_EQ(open_fd_count(), fds + 1);
    ::close(reader);
}

// Pipes from open() are polled like sockets: a reader parks until the
// writer's bytes come, and sees the end when the writer closes.
TEST_F(IoTest, FifoFromOpenParksOnReadiness)
{
    TempDir dir;
    std::string path = dir.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    run_in_loop([&] {
        nuv_co_file *r = nullptr, *w = nullptr;
        // The read end has to be opened first: with O_NONBLOCK that returns even though there is
        // no writer, and the write open then finds a reader and completes. In the reverse order
        // the write open would wait for a reader that never comes.
        ASSERT_EQ(nuv_co_file_open(path.c_str(), O_RDONLY | O_NONBLOCK, 0, &r), 0);
        ASSERT_EQ(nuv_co_file_open(path.c_str(), O_WRONLY, 0, &w), 0);
        // The open call did not ask for O_NONBLOCK or O_CLOEXEC, so both must have been added by
        // the runtime.
        expect_nonblocking_cloexec(w->fd);
        Group g;
        g.spawn([&] {
            EXPECT_EQ(nuv_co_file_write_ex(w, "through the pipe", 16, 0), 16);
            // This is the only write end, so closing it ends read_all. As it was open before the
            // first read, an empty pipe meant "wait" until now, not end of file.
            nuv_co_file_close(w);
        });
        EXPECT_EQ(read_all(r), "through the pipe");
        g.join();
        nuv_co_file_close(r);
    });
}

// EXPECT_DEATH runs each statement in a child process and matches what it prints to stderr, so the
// test process survives. The calls up to the first run_in_loop are made outside a loop, so their
// argument checks must come before anything that needs a running coroutine.
TEST(IoDeathTest, MisuseEndsTheProcess)
{
    nuv_netaddr a;
    ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
    nuv_co_file *f = nullptr;
    EXPECT_DEATH(nuv_co_listen(&a, 1, &f), "nuv_co_listen: line [0-9]+: assertion 'flags == 0'");
    EXPECT_DEATH(nuv_co_accept(nullptr, nullptr, &f), "nuv_co_accept: line [0-9]+: assertion 'listener'");
    EXPECT_DEATH(nuv_co_file_read_ex(nullptr, nullptr, 0, 1), "nuv_co_file_read_ex: line [0-9]+: assertion 'f'");
    EXPECT_DEATH(nuv_co_file_write(nullptr, "x", 1, 0), "nuv_co_file_write: line [0-9]+: assertion 'f'");
    EXPECT_DEATH(nuv_co_file_open(nullptr, O_RDONLY, 0, &f), "nuv_co_file_open: line [0-9]+: assertion 'path'");
    // The flag checks run on a real connected pair, so the flag value is the only thing wrong with
    // the call. Reading accepts 0 and 1, which makes 2 the first bad value; writing accepts only
    // 0, so 1 is enough there.
    EXPECT_DEATH(
        run_in_loop([] {
            nuv_co_file *c = nullptr, *s = nullptr;
            connected_pair(&c, &s);
            char b;
            nuv_co_file_read_ex(s, &b, 1, 2);
        }),
        "nuv_co_file_read_ex: line [0-9]+: assertion 'flags == 0 \\|\\| flags == 1'");
    EXPECT_DEATH(
        run_in_loop([] {
            nuv_co_file *c = nullptr, *s = nullptr;
            connected_pair(&c, &s);
            nuv_co_file_write_ex(c, "x", 1, 1);
        }),
        "nuv_co_file_write_ex: line [0-9]+: assertion 'flags == 0'");
}

} // namespace
