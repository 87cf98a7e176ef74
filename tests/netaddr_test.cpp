// Address parsing, resolution on the io pool, and formatting.
#include <arpa/inet.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "rt_internal.h"
#include "test_support.h"

namespace {

// Checks the conversion between text and nuv_netaddr in both directions, first with the
// literal-only parser and then with the coroutine parser that also resolves names. Where a refusal
// is expected, the record starts as a known byte pattern and is compared with a copy taken before
// the call. Suspension is observed through suspend_probe, a coroutine created beforehand that gets
// to run only once the caller gives up the loop. PoolBlocker keeps the io pool busy so that a
// lookup is still pending when its context is cancelled.
class NetaddrTest : public NuvTest {};

std::string format(const nuv_netaddr &a)
{
    // Room for the longest result: 45 characters of IPv6 text, two brackets, a colon, five port
    // digits and the terminator make 54 bytes.
    char buf[128];
    int n = nuv_format_netaddr(buf, sizeof buf, &a);
    // The returned length leaves out the terminator, and the string below is built from that
    // length.
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf));
    return std::string(buf, static_cast<size_t>(n));
}

// The port inside the sockaddr, read back independently of `port`.
uint32_t sockaddr_port(const nuv_netaddr &a)
{
    if (a.u.sa.sa_family == AF_INET)
        return ntohs(a.u.in4.sin_port);
    if (a.u.sa.sa_family == AF_INET6)
        return ntohs(a.u.in6.sin6_port);
    // No 16-bit port can equal this value, so a record of another family fails the comparison in
    // the caller.
    return UINT32_MAX;
}

nuv_netaddr filled()
{
    nuv_netaddr a;
    // The fill covers padding as well, which lets callers compare whole records with memcmp. Being
    // nonzero, it also shows up any field that a successful parse should have cleared but did not.
    memset(&a, 0xA5, sizeof a);
    return a;
}

TEST_F(NetaddrTest, LiteralsParseIntoFamilyAddressAndPort)
{
    struct row {
        const char *text;
        int family;
        const char *host; // as inet_ntop writes it
        uint32_t port;
        const char *formatted;
    };
    // `formatted` differs from `text` where the input is not canonical: port "080" is read as
    // decimal 80, upper-case hex becomes lower case, zero groups are compressed, and unbracketed
    // IPv6 gains brackets.
    const row rows[] = {
        {"127.0.0.1:9464", AF_INET, "127.0.0.1", 9464, "127.0.0.1:9464"},
        {"0.0.0.0:0", AF_INET, "0.0.0.0", 0, "0.0.0.0:0"},
        {"255.255.255.255:65535", AF_INET, "255.255.255.255", 65535, "255.255.255.255:65535"},
        {"10.1.2.3:080", AF_INET, "10.1.2.3", 80, "10.1.2.3:80"},
        {"[::1]:9464", AF_INET6, "::1", 9464, "[::1]:9464"},
        {"[::]:1", AF_INET6, "::", 1, "[::]:1"},
        {"[2001:DB8:0:0::42]:443", AF_INET6, "2001:db8::42", 443, "[2001:db8::42]:443"},
        {"[::ffff:127.0.0.1]:80", AF_INET6, "::ffff:127.0.0.1", 80, "[::ffff:127.0.0.1]:80"},
        // Without brackets the split is at the last ':'.
        {"::1:80", AF_INET6, "::1", 80, "[::1]:80"},
        {"fe80::1:8080", AF_INET6, "fe80::1", 8080, "[fe80::1]:8080"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        nuv_netaddr a = filled();
        ASSERT_EQ(nuv_parse_netaddr(r.text, &a), NUV_NETADDR_OK);
        EXPECT_EQ(a.u.sa.sa_family, r.family);
        EXPECT_EQ(a.port, r.port);
        // The port is stored twice, in host order in `port` and in network order inside the
        // sockaddr, and both must agree.
        EXPECT_EQ(sockaddr_port(a), r.port);
        char host[INET6_ADDRSTRLEN] = "";
        if (r.family == AF_INET) {
            // `len` is the size of the sockaddr for this family, not of the whole union.
            EXPECT_EQ(a.len, sizeof(struct sockaddr_in));
            inet_ntop(AF_INET, &a.u.in4.sin_addr, host, sizeof host);
        } else {
            EXPECT_EQ(a.len, sizeof(struct sockaddr_in6));
            inet_ntop(AF_INET6, &a.u.in6.sin6_addr, host, sizeof host);
            // The record was filled with 0xA5, so zeros here prove that the parser wrote these
            // fields itself.
            EXPECT_EQ(a.u.in6.sin6_scope_id, 0u);
            EXPECT_EQ(a.u.in6.sin6_flowinfo, 0u);
        }
        EXPECT_STREQ(host, r.host);
        EXPECT_EQ(format(a), r.formatted);

        // The formatted text parses back to the same address.
        nuv_netaddr b = filled();
        ASSERT_EQ(nuv_parse_netaddr(r.formatted, &b), NUV_NETADDR_OK);
        EXPECT_EQ(b.port, a.port);
        EXPECT_EQ(b.len, a.len);
        // Only the first a.len bytes are compared, as the rest of the union is no part of this
        // family's sockaddr.
        EXPECT_EQ(memcmp(&b.u, &a.u, a.len), 0);
    }
}

TEST_F(NetaddrTest, BadTextIsRefusedAndLeavesTheAddressUntouched)
{
    struct row {
        const char *text;
        int code;
    };
    // The port must be plain decimal digits up to 65535. Signs, blanks and hex prefixes, which
    // strtol would accept in part or whole, give BADPORT. A missing or empty port gives NOPORT,
    // even after a valid bracketed host. Brackets accept only IPv6 literals, so a name or an IPv4
    // address inside them is a syntax error.
    const row rows[] = {
        {"127.0.0.1", NUV_NETADDR_NOPORT},
        {"localhost", NUV_NETADDR_NOPORT},
        {"", NUV_NETADDR_NOPORT},
        {"127.0.0.1:", NUV_NETADDR_NOPORT},
        {"[::1]", NUV_NETADDR_NOPORT},
        {"[::1]:", NUV_NETADDR_NOPORT},
        {"127.0.0.1:65536", NUV_NETADDR_BADPORT},
        {"127.0.0.1:99999999999", NUV_NETADDR_BADPORT},
        {"127.0.0.1:-1", NUV_NETADDR_BADPORT},
        {"127.0.0.1:+80", NUV_NETADDR_BADPORT},
        {"127.0.0.1: 80", NUV_NETADDR_BADPORT},
        {"127.0.0.1:80 ", NUV_NETADDR_BADPORT},
        {"127.0.0.1:0x50", NUV_NETADDR_BADPORT},
        {"127.0.0.1:http", NUV_NETADDR_BADPORT},
        {"[::1]:80x", NUV_NETADDR_BADPORT},
        {":80", NUV_NETADDR_SYNTAX},
        {"[]:80", NUV_NETADDR_SYNTAX},
        {"[::1:80", NUV_NETADDR_SYNTAX},
        {"[::1]80", NUV_NETADDR_SYNTAX},
        {"[127.0.0.1]:80", NUV_NETADDR_SYNTAX},
        {"[localhost]:80", NUV_NETADDR_SYNTAX},
        {"[::g]:80", NUV_NETADDR_SYNTAX},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        nuv_netaddr a = filled();
        const nuv_netaddr before = a;
        EXPECT_EQ(nuv_parse_netaddr(r.text, &a), r.code);
        EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
    }
    // Null text is a syntax error, whereas the empty string above counts as having no port.
    nuv_netaddr a = filled();
    const nuv_netaddr before = a;
    EXPECT_EQ(nuv_parse_netaddr(nullptr, &a), NUV_NETADDR_SYNTAX);
    EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
}

TEST_F(NetaddrTest, LiteralOnlyParserRefusesNames)
{
    for (const char *text : {"localhost:80", "1.2.3:80", "256.1.1.1:80", "example:1"}) {
        SCOPED_TRACE(text);
        nuv_netaddr a = filled();
        const nuv_netaddr before = a;
        EXPECT_EQ(nuv_parse_netaddr(text, &a), NUV_NETADDR_NOTFOUND);
        EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
    }
}

TEST_F(NetaddrTest, ErrorTexts)
{
    const char *want[] = {
        "success",
        "no port given",
        "invalid port",
        "invalid address syntax",
        "host not found",
        "temporary failure in name resolution",
        "name resolution failed",
        "cancelled",
    };
    // The code is the index into `want`, so the table must keep the numeric order of the codes.
    for (int code = 0; code < 8; code++)
        EXPECT_STREQ(nuv_parse_netaddr_err(code), want[code]) << code;
    EXPECT_STREQ(nuv_parse_netaddr_err(8), "unknown address error");
    EXPECT_STREQ(nuv_parse_netaddr_err(-1), "unknown address error");
}

TEST_F(NetaddrTest, FormatTruncatesLikeSnprintfAndWritesNothingForNoAddress)
{
    nuv_netaddr a;
    ASSERT_EQ(nuv_parse_netaddr("[::1]:9464", &a), 0);
    // The full text has 10 characters. Six bytes hold "[::1]" and the terminator, and the result
    // is 5, the count written, not the 10 that snprintf would return.
    char buf[6];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(nuv_format_netaddr(buf, sizeof buf, &a), 5);
    EXPECT_STREQ(buf, "[::1]");
    EXPECT_EQ(nuv_format_netaddr(buf, 0, &a), 0);
    // With size 0 not even a terminator is written, so the earlier text is still there.
    EXPECT_EQ(buf[0], '[');

    nuv_netaddr none;
    // A zeroed record has family AF_UNSPEC, so there is no address to print. The result is an
    // empty but terminated string, which the 'x' fill makes visible.
    memset(&none, 0, sizeof none);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(nuv_format_netaddr(buf, sizeof buf, &none), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(NetaddrTest, FormatUsesThePortField)
{
    nuv_netaddr a;
    ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:1", &a), 0);
    // The sockaddr still holds port 1, so the expected 8080 can only come from the field.
    a.port = 8080;
    EXPECT_EQ(format(a), "127.0.0.1:8080");
}

// A coroutine started before the call runs only if the call suspends.
struct suspend_probe {
    bool ran = false;
    static int body(nuv_co *, void *arg)
    {
        static_cast<suspend_probe *>(arg)->ran = true;
        return 0;
    }
};

TEST_F(NetaddrTest, LiteralsDoNotSuspend)
{
    run_in_loop([] {
        // The probe lives on this stack frame and the coroutine keeps a pointer to it, so that
        // coroutine has to run before the lambda returns.
        suspend_probe probe;
        nuv_co_create(nullptr, suspend_probe::body, &probe);
        nuv_netaddr a;
        EXPECT_EQ(nuv_co_parse_netaddr("127.0.0.1:80", &a), 0);
        EXPECT_EQ(nuv_co_parse_netaddr("[::1]:80", &a), 0);
        EXPECT_EQ(nuv_co_parse_netaddr("[::1]", &a), NUV_NETADDR_NOPORT);
        EXPECT_FALSE(probe.ran);
        // Yielding on purpose shows that the probe was runnable all along, which gives the
        // EXPECT_FALSE before it its meaning.
        nuv_co_schedule();
        EXPECT_TRUE(probe.ran);
    });
}

TEST_F(NetaddrTest, NamesResolveOnThePoolWhileTheCoroutineWaits)
{
    run_in_loop([] {
        suspend_probe probe;
        nuv_co_create(nullptr, suspend_probe::body, &probe);
        nuv_netaddr a = filled();
        // A failed ASSERT inside the lambda leaves only the lambda, not the test body.
        ASSERT_EQ(nuv_co_parse_netaddr("localhost:80", &a), NUV_NETADDR_OK);
        EXPECT_TRUE(probe.ran); // the loop ran others during the lookup
        // /etc/hosts may map localhost to either loopback address.
        std::string text = format(a);
        EXPECT_TRUE(text == "127.0.0.1:80" || text == "[::1]:80") << text;
        EXPECT_EQ(a.port, 80u);
        EXPECT_EQ(sockaddr_port(a), 80u);
        EXPECT_EQ(a.len, a.u.sa.sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6));
    });
}

// A label longer than 63 bytes cannot be put in a DNS query, so the resolver
// answers "no such name" without any traffic leaving the machine.
std::string unknown_host() { return std::string(70, 'q') + ".nuv-test.invalid"; }

TEST_F(NetaddrTest, UnknownNameIsNotFoundAndLeavesTheAddressUntouched)
{
    run_in_loop([] {
        nuv_netaddr a = filled();
        const nuv_netaddr before = a;
        std::string text = unknown_host() + ":80";
        EXPECT_EQ(nuv_co_parse_netaddr(text.c_str(), &a), NUV_NETADDR_NOTFOUND);
        EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
    });
}

TEST_F(NetaddrTest, SyntaxErrorsOfNamesComeBeforeAnyLookup)
{
    run_in_loop([] {
        suspend_probe probe;
        nuv_co_create(nullptr, suspend_probe::body, &probe);
        nuv_netaddr a = filled();
        EXPECT_EQ(nuv_co_parse_netaddr("localhost", &a), NUV_NETADDR_NOPORT);
        EXPECT_EQ(nuv_co_parse_netaddr("localhost:70000", &a), NUV_NETADDR_BADPORT);
        EXPECT_EQ(nuv_co_parse_netaddr("[localhost]:80", &a), NUV_NETADDR_SYNTAX);
        EXPECT_FALSE(probe.ran);
        // Lets the probe coroutine finish while `probe` still exists.
        nuv_co_schedule();
    });
}

TEST_F(NetaddrTest, CancelledContextEndsTheLookup)
{
    run_in_loop([] {
        nuv_netaddr a = filled();
        const nuv_netaddr before = a;
        // Cancels the context of the running coroutine itself, before the lookup starts, so even a
        // resolvable name is reported as cancelled.
        nuv_context_cancel(nuv_co_current()->ctx);
        EXPECT_EQ(nuv_co_parse_netaddr("localhost:80", &a), NUV_NETADDR_CANCELED);
        EXPECT_EQ(memcmp(&a, &before, sizeof a), 0);
        // Literals need no waiting and still parse.
        EXPECT_EQ(nuv_co_parse_netaddr("127.0.0.1:80", &a), NUV_NETADDR_OK);
    });
}

// Occupies every thread of the io pool with a task that waits for release,
// so a task submitted meanwhile cannot finish before release().
class PoolBlocker {
public:
    ~PoolBlocker()
    {
        if (!open_)
            release(); // a failed assertion must not leave the pool stuck
    }
    // Must run in a coroutine on the loop. Each created coroutine submits one task that holds one
    // pool thread, so there are as many of them as the pool has threads.
    void block()
    {
        int n = nuv_thread_tls()->process->io->nthreads;
        for (int i = 0; i < n; i++) {
            // Counted before the coroutine exists, so a wait cannot see zero while a blocker is
            // still to start.
            nuv_co_waitgroup_add(&wg_, 1);
            nuv_co_create(nullptr, body, this);
        }
        nuv_co_schedule(); // every blocker is submitted now
    }
    void release()
    {
        {
            // Setting the flag under the mutex keeps a worker from testing it, missing the
            // notification and then sleeping for good.
            std::lock_guard<std::mutex> g(m_);
            open_ = true;
        }
        cv_.notify_all();
        // Tasks and coroutines hold plain pointers to this object, so it has to outlive them until
        // each has counted down.
        EXPECT_EQ(nuv_co_waitgroup_wait_timeout(&wg_, 10000), 0);
    }

private:
    static void work(void *arg)
    {
        auto *b = static_cast<PoolBlocker *>(arg);
        std::unique_lock<std::mutex> l(b->m_);
        // The predicate covers spurious wakeups and also a task that starts only after release(),
        // which then returns at once.
        b->cv_.wait(l, [b] { return b->open_; });
    }
    static int body(nuv_co *, void *arg)
    {
        auto *b = static_cast<PoolBlocker *>(arg);
        // The coroutine is suspended until work() returns, so the waitgroup is changed on the
        // loop's side and not from a pool thread.
        EXPECT_EQ(nuv_co_thrpool_run(nuv_thread_tls()->process->io, work, nullptr, b), 0);
        nuv_co_waitgroup_add(&b->wg_, -1);
        return 0;
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    nuv_co_waitgroup wg_{};
};

// Cancelling while the lookup waits hands the task over to the pool, which
// frees it once getaddrinfo returned; the loop stays until then, and the
// fixture checks nothing is left.
TEST_F(NetaddrTest, CancelDuringTheLookupAbandonsItWithoutLeaks)
{
    run_in_loop([] {
        PoolBlocker blocker;
        blocker.block();
        struct arg_t {
            nuv_co_waitgroup wg;
            int rc;
            nuv_netaddr a;
        } arg{{}, -1, filled()};
        const nuv_netaddr before = arg.a;
        // A context of its own confines the cancellation to the lookup's coroutine; this one can
        // go on waiting.
        nuv_context *ctx = nuv_context_alloc();
        nuv_co_waitgroup_add(&arg.wg, 1);
        nuv_co_create(
            ctx,
            [](nuv_co *, void *p) {
                auto *x = static_cast<arg_t *>(p);
                x->rc = nuv_co_parse_netaddr("localhost:80", &x->a);
                nuv_co_waitgroup_add(&x->wg, -1);
                return 0;
            },
            &arg);
        nuv_co_schedule(); // the lookup is queued behind a blocker
        EXPECT_EQ(arg.rc, -1);
        nuv_context_cancel(ctx);
        nuv_context_put(ctx);
        // The pool threads are still blocked here, so the coroutine can return only because of the
        // cancellation, not because the lookup finished. It must end before `arg` leaves the
        // stack.
        ASSERT_EQ(nuv_co_waitgroup_wait_timeout(&arg.wg, 10000), 0);
        EXPECT_EQ(arg.rc, NUV_NETADDR_CANCELED);
        EXPECT_EQ(memcmp(&arg.a, &before, sizeof before), 0);
        // Now the abandoned task can get a thread. The destructor sees open_ set and does not
        // release again.
        blocker.release();
    });
}

TEST_F(NetaddrTest, OutsideCoroutinesNamesResolveInPlace)
{
    nuv_netaddr a = filled();
    // There is no coroutine to suspend here, so the call returns with the lookup already done.
    ASSERT_EQ(nuv_co_parse_netaddr("localhost:9", &a), NUV_NETADDR_OK);
    EXPECT_EQ(a.port, 9u);
    std::string text = unknown_host() + ":1";
    EXPECT_EQ(nuv_co_parse_netaddr(text.c_str(), &a), NUV_NETADDR_NOTFOUND);
}

TEST(NetaddrDeathTest, NullAddressRecordIsMisuse)
{
    // EXPECT_DEATH runs each call in a child process, so the abort does not end the test program.
    // The pattern ties the message to the function called and leaves the line number open.
    EXPECT_DEATH(nuv_parse_netaddr("127.0.0.1:1", nullptr), "nuv_parse_netaddr: line [0-9]+: assertion 'addr'");
    EXPECT_DEATH(nuv_co_parse_netaddr("127.0.0.1:1", nullptr), "nuv_co_parse_netaddr: line [0-9]+: assertion 'addr'");
    EXPECT_DEATH(nuv_format_netaddr(nullptr, 0, nullptr), "nuv_format_netaddr: line [0-9]+: assertion 'addr'");
}

} // namespace
