// Network addresses: "host:port" parsing, name resolution on the io pool,
// and formatting.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <string.h>

#include <string_view>

#include "rt_internal.h"

namespace {

// Longest host text we hand to the resolver (NI_MAXHOST less its terminator).
constexpr size_t host_max = 1024;

struct split_addr {
    std::string_view host;
    uint32_t port;
    bool bracketed;
};

// Splits text into host and port without looking at what the host is.
// Brackets are the only way to carry a ':' in the host that is not split off:
// without them the split is at the last ':', so "::1:80" still means [::1]:80.
int split(const char *text, split_addr *out)
{
    if (!text)
        return NUV_NETADDR_SYNTAX;
    std::string_view s(text);
    std::string_view host, port;
    bool bracketed = false;
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos)
            return NUV_NETADDR_SYNTAX;
        host = s.substr(1, close - 1);
        std::string_view rest = s.substr(close + 1);
        if (rest.empty())
            return NUV_NETADDR_NOPORT;
        if (rest.front() != ':')
            return NUV_NETADDR_SYNTAX;
        port = rest.substr(1);
        bracketed = true;
    } else {
        size_t colon = s.rfind(':');
        if (colon == std::string_view::npos)
            return NUV_NETADDR_NOPORT;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
    if (port.empty())
        return NUV_NETADDR_NOPORT;
    if (host.empty() || host.size() > host_max)
        return NUV_NETADDR_SYNTAX;
    // Digits only: strtoul would take signs, blanks and hex prefixes.
    if (port.size() > 5)
        return NUV_NETADDR_BADPORT;
    uint32_t p = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return NUV_NETADDR_BADPORT;
        p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p > 65535)
        return NUV_NETADDR_BADPORT;
    out->host = host;
    out->port = p;
    out->bracketed = bracketed;
    return NUV_NETADDR_OK;
}

// Fills addr from a literal host; false when the host is not a literal.
bool parse_literal(std::string_view host, bool bracketed, uint32_t port, nuv_netaddr *addr)
{
    char buf[INET6_ADDRSTRLEN + 1];
    if (host.size() >= sizeof buf)
        return false;
    memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    nuv_netaddr a;
    memset(&a, 0, sizeof a);
    if (!bracketed && inet_pton(AF_INET, buf, &a.u.in4.sin_addr) == 1) {
        a.u.in4.sin_family = AF_INET;
        a.u.in4.sin_port = htons(static_cast<uint16_t>(port));
        a.len = sizeof a.u.in4;
    } else if (inet_pton(AF_INET6, buf, &a.u.in6.sin6_addr) == 1) {
        a.u.in6.sin6_family = AF_INET6;
        a.u.in6.sin6_port = htons(static_cast<uint16_t>(port));
        a.len = sizeof a.u.in6;
    } else {
        return false;
    }
    a.port = port;
    *addr = a;
    return true;
}

int gai_to_code(int rc)
{
    switch (rc) {
    case 0:
        return NUV_NETADDR_OK;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return NUV_NETADDR_NOTFOUND;
    case EAI_AGAIN:
        return NUV_NETADDR_AGAIN;
    default:
        return NUV_NETADDR_FAIL;
    }
}

// One resolution. It lives on the heap because an abandoned wait hands it
// over to the pool task, which may finish long after the caller returned.
struct resolve_task {
    char host[host_max + 1];
    uint32_t port;
    int code;
    nuv_netaddr result;
};

void resolve_run(void *arg)
{
    auto *t = static_cast<resolve_task *>(arg);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(t->host, nullptr, &hints, &res);
    t->code = gai_to_code(rc);
    if (rc != 0)
        return;
    t->code = NUV_NETADDR_FAIL;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        // The first result the resolver ranks highest; skip only what we
        // cannot hold or connect to.
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof t->result.u.ss)
            continue;
        memset(&t->result, 0, sizeof t->result);
        memcpy(&t->result.u.ss, ai->ai_addr, ai->ai_addrlen);
        t->result.len = static_cast<uint32_t>(ai->ai_addrlen);
        t->result.port = t->port;
        if (ai->ai_family == AF_INET)
            t->result.u.in4.sin_port = htons(static_cast<uint16_t>(t->port));
        else
            t->result.u.in6.sin6_port = htons(static_cast<uint16_t>(t->port));
        t->code = NUV_NETADDR_OK;
        break;
    }
    freeaddrinfo(res);
}

void resolve_done(void *arg) { __nuv_free(arg); }

} // namespace

int nuv_parse_netaddr(const char *text, nuv_netaddr *addr)
{
    NUV_ASSERT(addr);
    split_addr s;
    int rc = split(text, &s);
    if (rc)
        return rc;
    if (parse_literal(s.host, s.bracketed, s.port, addr))
        return NUV_NETADDR_OK;
    return s.bracketed ? NUV_NETADDR_SYNTAX : NUV_NETADDR_NOTFOUND;
}

int nuv_co_parse_netaddr(const char *text, nuv_netaddr *addr)
{
    NUV_ASSERT(addr);
    split_addr s;
    int rc = split(text, &s);
    if (rc)
        return rc;
    if (parse_literal(s.host, s.bracketed, s.port, addr))
        return NUV_NETADDR_OK;
    // Brackets hold an IPv6 literal, never a name.
    if (s.bracketed)
        return NUV_NETADDR_SYNTAX;

    nuv_thread *th = nuv_thread_tls();
    bool in_co = nuv_co_current() && th->process;
    if (in_co && nuv__co_check() < 0)
        return NUV_NETADDR_CANCELED;
    auto *t = NUV_RT_ALLOC(resolve_task);
    memcpy(t->host, s.host.data(), s.host.size());
    t->host[s.host.size()] = '\0';
    t->port = s.port;
    if (!in_co) {
        // Nothing to suspend outside a coroutine: resolve right here.
        resolve_run(t);
    } else {
        int wait = nuv_co_thrpool_run(th->process->io, resolve_run, resolve_done, t);
        if (wait < 0)
            return NUV_NETADDR_CANCELED; // resolve_done frees t once the task ends
    }
    rc = t->code;
    if (rc == NUV_NETADDR_OK)
        *addr = t->result;
    __nuv_free(t);
    return rc;
}

const char *nuv_parse_netaddr_err(int code)
{
    switch (code) {
    case NUV_NETADDR_OK:
        return "success";
    case NUV_NETADDR_NOPORT:
        return "no port given";
    case NUV_NETADDR_BADPORT:
        return "invalid port";
    case NUV_NETADDR_SYNTAX:
        return "invalid address syntax";
    case NUV_NETADDR_NOTFOUND:
        return "host not found";
    case NUV_NETADDR_AGAIN:
        return "temporary failure in name resolution";
    case NUV_NETADDR_FAIL:
        return "name resolution failed";
    case NUV_NETADDR_CANCELED:
        return "cancelled";
    }
    return "unknown address error";
}

int nuv_format_netaddr(char *buf, size_t size, const nuv_netaddr *addr)
{
    NUV_ASSERT(addr);
    if (!buf || size == 0)
        return 0;
    char host[INET6_ADDRSTRLEN];
    if (addr->len && addr->u.sa.sa_family == AF_INET &&
        inet_ntop(AF_INET, &addr->u.in4.sin_addr, host, sizeof host))
        return nuv_snprintf(buf, size, "%s:%u", host, addr->port);
    if (addr->len && addr->u.sa.sa_family == AF_INET6 &&
        inet_ntop(AF_INET6, &addr->u.in6.sin6_addr, host, sizeof host))
        return nuv_snprintf(buf, size, "[%s]:%u", host, addr->port);
    buf[0] = '\0';
    return 0;
}
