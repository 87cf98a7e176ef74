// What the publishers that send requests (push.cpp, remote_write.cpp) share
// of an HTTP client: the connection, the answer's head read through a
// bounded window, and the answer shown in the log.
#define NUV_BUG_FILE "prometheus"

#include <cstring>

#include "exporter/exporter.h"

// Returns null on failure, with the negative code left in *rc; a code that prometheus_stopped
// accepts is passed on without a log line. host_has_port only chooses the logged form, so that a
// port is not shown twice.
nuv_co_file *prometheus_connect(const nuv_netaddr *addr, const char *host, bool host_has_port, int *rc)
{
    nuv_co_file *conn = nullptr;
    *rc = nuv_co_connect(addr, &conn);
    if (*rc < 0) {
        if (!prometheus_stopped(*rc) && host_has_port)
            nuv_log_syserror(0, *rc, "prometheus: failed to connect to '%s'", host);
        else if (!prometheus_stopped(*rc))
            nuv_log_syserror(0, *rc, "prometheus: failed to connect to '%s:%u'", host, addr->port);
        return nullptr;
    }
    return conn;
}

// Appends at *received and returns 0 when `until` is found, the peer ends or the window is full,
// so the caller must check the bytes to tell these apart.
int prometheus_read_answer(nuv_co_file *conn, char *buf, uint32_t window, uint32_t *received, const char *until)
{
    const uint32_t until_len = static_cast<uint32_t>(std::strlen(until));
    while (*received < window) {
        ssize_t r = nuv_co_file_read_ex(conn, buf + *received, window - *received, 1);
        if (r < 0)
            return static_cast<int>(r);
        if (r == 0)
            break;
        *received += static_cast<uint32_t>(r);
        // Searches from the start of buf, since `until` may be split between two reads.
        if (find_bytes(buf, *received, until, until_len))
            break;
    }
    return 0;
}

// A byte takes up to four characters, so out needs 4 * prometheus_answer_shown + 1.
const char *prometheus_show_answer(const char *buf, uint32_t n, char *out)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Normally only the first line is shown; text that begins with a line break would then show
    // nothing, so its breaks are escaped instead.
    const bool whole = n > 0 && (buf[0] == '\r' || buf[0] == '\n');
    char *o = out;
    for (uint32_t i = 0; i < n && i < prometheus_answer_shown && (whole || (buf[i] != '\r' && buf[i] != '\n'));
         i++) {
        auto c = static_cast<unsigned char>(buf[i]);
        // Doubled, so that a literal backslash differs from an escape: a line feed gives \x0a.
        if (c == '\\') {
            *o++ = '\\';
            *o++ = '\\';
        } else if (c >= 0x20 && c <= 0x7e) {
            *o++ = static_cast<char>(c);
        } else {
            *o++ = '\\';
            *o++ = 'x';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        }
    }
    *o = '\0';
    return out;
}
