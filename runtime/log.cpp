// Assertions, fatal errors, logging and the runtime's error numbers.
//
// Every report is formatted completely before it is written, and written with
// one write(2), so lines of concurrent threads never interleave. Nothing here
// uses the tagged allocator: a message must not change the figures it might
// be reporting on.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "nuv_io.h"

namespace {

// Loops because write may take only part of the bytes: p and n then move past what was taken and
// the rest follows in another call. Any error but EINTR drops the remainder without a report, as
// callers get no result.
void write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
}

// A line buffer on the stack that moves to the heap for long messages.
class line_buf {
public:
    line_buf() = default;
    // Not copyable, because p_ may point at the object's own small_: a memberwise copy would point
    // into the other object, or free the same heap block twice.
    line_buf(const line_buf &) = delete;
    line_buf &operator=(const line_buf &) = delete;
    ~line_buf()
    {
        if (p_ != small_)
            std::free(p_);
    }

    // Appends formatted text; on a failed format or allocation the text is
    // cut where it fits.
    void vappend(const char *format, va_list ap)
    {
        va_list ap2;
        // The first vsnprintf uses up ap, so the second pass after growing needs its own copy,
        // taken beforehand.
        va_copy(ap2, ap);
        int r = std::vsnprintf(p_ + len_, cap_ - len_, format, ap);
        if (r < 0) {
            va_end(ap2);
            // Puts the terminator back at the old end, hiding anything the failed call may have
            // written there.
            p_[len_] = '\0';
            return;
        }
        // r is the length of the whole text without its terminator, so it must be strictly less
        // than the room left. In an empty 512-byte buffer 511 characters fit, while 512 need a
        // larger one.
        if (static_cast<size_t>(r) < cap_ - len_) {
            // The two spare bytes are for the terminator and the line feed of terminate_line. A
            // 600-character message gets 602 bytes, so ending its line needs no further
            // allocation.
            len_ += static_cast<size_t>(r);
        } else if (grow(len_ + static_cast<size_t>(r) + 2)) {
            std::vsnprintf(p_ + len_, cap_ - len_, format, ap2);
            len_ += static_cast<size_t>(r);
        } else {
            // The first pass has already filled the buffer with as much as fits and put a
            // terminator in the last byte, so only the length has to be set.
            len_ = cap_ - 1;
        }
        va_end(ap2);
    }
    NUV_PRINTF(2, 3) void append(const char *format, ...)
    {
        va_list ap;
        va_start(ap, format);
        vappend(format, ap);
        va_end(ap);
    }
    // Ends the line with a line feed unless it has one; room for it is kept.
    void terminate_line()
    {
        if (len_ && p_[len_ - 1] == '\n')
            return;
        // Line feed and terminator need two bytes after the text. With 511 characters in 512 bytes
        // the buffer grows to 513; if that fails, the length drops to 510 and the line feed
        // replaces the last character.
        if (len_ + 1 >= cap_ && !grow(len_ + 2))
            len_ = cap_ - 2;
        p_[len_++] = '\n';
        p_[len_] = '\0';
    }
    void strip_line_feed()
    {
        if (len_ && p_[len_ - 1] == '\n')
            p_[--len_] = '\0';
    }
    const char *data() const { return p_; }
    size_t size() const { return len_; }

private:
    // Leaves the buffer untouched on failure, so callers can still cut the text to the old size.
    // want must exceed len_, because len_ + 1 bytes are copied to bring the terminator along.
    bool grow(size_t want)
    {
        char *n = static_cast<char *>(std::malloc(want));
        if (!n)
            return false;
        std::memcpy(n, p_, len_ + 1);
        if (p_ != small_)
            std::free(p_);
        p_ = n;
        cap_ = want;
        return true;
    }

    char small_[512] = {0};
    char *p_ = small_;
    // Counts the terminator's byte as well. Between calls len_ stays below cap_ and p_[len_] is
    // zero, which lets data() be used as a C string.
    size_t cap_ = sizeof(small_);
    size_t len_ = 0;
};

// Goes straight to stderr, past the sink and its mutex, so a failure inside a sink can still be
// reported without waiting for the lock that its own thread holds.
[[noreturn]] void report_and_abort(line_buf &b)
{
    b.terminate_line();
    write_all(STDERR_FILENO, b.data(), b.size());
    std::abort();
}

const char *level_name(int level)
{
    switch (level) {
    case 0:
        return "ERROR";
    case 1:
        return "WARNING";
    case 2:
        return "INFO";
    case 3:
        return "DEBUG";
    }
    return "LOG";
}

// The sink is read and called under the mutex, so once nuv_log_set_sink
// returned no thread calls the sink it replaced.
std::mutex sink_mutex;
nuv_log_sink_fn sink_fn = nullptr;
void *sink_arg = nullptr;
// A sink that logs would deadlock on sink_mutex; its lines go to stderr.
thread_local bool in_sink = false;

// Expects the finished message and gives it either to the sink, without level name or line feed,
// or to stderr. There "x\n" at level 1 becomes "WARNING: x\n". The sink's pointer is valid only
// during the call, since the buffer belongs to the logging function.
void emit(int level, line_buf &b)
{
    b.strip_line_feed();
    if (!in_sink) {
        std::lock_guard<std::mutex> g(sink_mutex);
        if (sink_fn) {
            in_sink = true;
            sink_fn(level, b.data(), b.size(), sink_arg);
            in_sink = false;
            return;
        }
    }
    line_buf out;
    // The message goes through %s because it is already formatted; a percent sign in it must not
    // be read as a conversion.
    out.append("%s: %s", level_name(level), b.data());
    out.terminate_line();
    write_all(STDERR_FILENO, out.data(), out.size());
}

} // namespace

extern "C" {

void nuv_bug_at(const nuv_bug_site *site)
{
    line_buf b;
    // Missing pieces of the site are replaced by placeholders, since a null pointer passed to %s
    // is undefined and would lose the report.
    if (!site)
        b.append("BUG: unknown site");
    else if (site->expr)
        b.append("BUG: %s: %s: line %d: assertion '%s' failed", site->file ? site->file : "?",
                 site->function ? site->function : "?", site->line, site->expr);
    else
        b.append("BUG: %s: %s: line %d", site->file ? site->file : "?", site->function ? site->function : "?",
                 site->line);
    report_and_abort(b);
}

void nuv_bug_at_msg(const nuv_bug_site *site, const char *format, ...)
{
    line_buf b;
    b.append("BUG: %s: %s: line %d: ", site && site->file ? site->file : "?",
             site && site->function ? site->function : "?", site ? site->line : 0);
    va_list ap;
    va_start(ap, format);
    b.vappend(format, ap);
    va_end(ap);
    report_and_abort(b);
}

void nuv_bug(const char *file, int line, const char *function)
{
    line_buf b;
    b.append("BUG: %s: %s: line %d", file ? file : "?", function ? function : "?", line);
    report_and_abort(b);
}

void nuv_fatal(const char *format, ...)
{
    line_buf b;
    va_list ap;
    va_start(ap, format);
    b.vappend(format, ap);
    va_end(ap);
    report_and_abort(b);
}

// A null fn brings back output to stderr. Must not be called from within a sink: emit holds
// sink_mutex during the call, and the mutex is not recursive.
void nuv_log_set_sink(nuv_log_sink_fn fn, void *arg)
{
    std::lock_guard<std::mutex> g(sink_mutex);
    sink_fn = fn;
    sink_arg = fn ? arg : nullptr;
}

void nuv_log(int level, const char *format, ...)
{
    line_buf b;
    va_list ap;
    va_start(ap, format);
    b.vappend(format, ap);
    va_end(ap);
    emit(level, b);
}

void nuv_log_syserror(int level, int err, const char *format, ...)
{
    line_buf b;
    va_list ap;
    va_start(ap, format);
    b.vappend(format, ap);
    va_end(ap);
    // A line feed at the end of the caller's text would split the line before the error text.
    // "open x\n" with err -2 gives "open x: No such file or directory".
    b.strip_line_feed();
    // A positive code is taken as the errno value itself rather than
    // printing the text of an invalid number.
    int e = err < 0 ? -err : err;
    // Returns null for a number it does not know, which selects the numeric form below.
    const char *text = strerrordesc_np(e);
    if (text)
        b.append(": %s", text);
    else
        b.append(": Unknown error %d", e);
    emit(level, b);
}

// Takes the positive errno value; a negated one such as -ENOENT matches no case and gives
// NUV_EUNKNOWN. The mapping cannot be reversed, as EMFILE and ENFILE share one code.
int nuv_errno_to_err(int e)
{
    switch (e) {
    case 0:
        return NUV_OK;
    case EPERM:
        return NUV_EPERM;
    case ENOENT:
        return NUV_ENOENT;
    case EINTR:
        return NUV_EINTR;
    case EIO:
        return NUV_EIO;
    case ENOMEM:
        return NUV_ENOMEM;
    case EACCES:
        return NUV_EACCES;
    case EEXIST:
        return NUV_EEXIST;
    case ENOTDIR:
        return NUV_ENOTDIR;
    case EISDIR:
        return NUV_EISDIR;
    case EMFILE:
    case ENFILE:
        return NUV_EMFILE;
    case ENOSPC:
        return NUV_ENOSPC;
    case EPIPE:
        return NUV_EPIPE;
    case EAGAIN: // EWOULDBLOCK is the same number on Linux
        return NUV_EAGAIN;
    case ETIMEDOUT:
        return NUV_ETIMEDOUT;
    case EADDRINUSE:
        return NUV_EADDRINUSE;
    case EADDRNOTAVAIL:
        return NUV_EADDRNOTAVAIL;
    case ECONNREFUSED:
        return NUV_ECONNREFUSED;
    case ECONNRESET:
        return NUV_ECONNRESET;
    case ECONNABORTED:
        return NUV_ECONNABORTED;
    case ENOTCONN:
        return NUV_ENOTCONN;
    case ENETUNREACH:
        return NUV_ENETUNREACH;
    case EHOSTUNREACH:
        return NUV_EHOSTUNREACH;
    case ECANCELED:
        return NUV_ECANCELED;
    case EBADF:
        return NUV_EBADF;
    case EFBIG:
        return NUV_EFBIG;
    case EROFS:
        return NUV_EROFS;
    case ENAMETOOLONG:
        return NUV_ENAMETOOLONG;
    case EINVAL:
        return NUV_EINVAL;
    case EAFNOSUPPORT:
        return NUV_EAFNOSUPPORT;
    }
    return NUV_EUNKNOWN;
}

const char *nuv_err_str(int err)
{
    // Indexed by the error code, so the order must follow the code values and the table in
    // nuv_err_name. A missing entry at the end would leave a null pointer that is then returned.
    static const char *const text[NUV_ERR_MAX] = {
        "success",
        "operation not permitted",
        "no such file or directory",
        "interrupted",
        "input/output error",
        "out of memory",
        "permission denied",
        "already exists",
        "not a directory",
        "is a directory",
        "too many open files",
        "no space left",
        "broken pipe",
        "try again",
        "timed out",
        "address cannot be resolved",
        "address in use",
        "address not available",
        "connection refused",
        "connection reset",
        "connection aborted",
        "not connected",
        "network unreachable",
        "host unreachable",
        "cancelled",
        "bad file handle",
        "file too large",
        "read-only file system",
        "name too long",
        "invalid argument",
        "address family not supported",
        "unknown system error",
    };
    // Negative numbers are accepted as the runtime's codes negated.
    if (err < 0 && err > -NUV_ERR_MAX)
        err = -err;
    if (err < 0 || err >= NUV_ERR_MAX)
        return "unknown error";
    return text[err];
}

const char *nuv_err_name(int err)
{
    static const char *const name[NUV_ERR_MAX] = {
        "OK",           "EPERM",      "ENOENT",        "EINTR",       "EIO",          "ENOMEM",     "EACCES",
        "EEXIST",       "ENOTDIR",    "EISDIR",        "EMFILE",      "ENOSPC",       "EPIPE",      "EAGAIN",
        "ETIMEDOUT",    "EAI_NONAME", "EADDRINUSE",    "EADDRNOTAVAIL", "ECONNREFUSED", "ECONNRESET",
        "ECONNABORTED", "ENOTCONN",   "ENETUNREACH",   "EHOSTUNREACH", "ECANCELED",    "EBADF",      "EFBIG",
        "EROFS",        "ENAMETOOLONG", "EINVAL",      "EAFNOSUPPORT", "EUNKNOWN",
    };
    // Only values whose negation is a valid index are flipped: -5 becomes 5 and gives "ENOMEM".
    // The lower bound also keeps INT_MIN, which cannot be negated, away from the minus sign.
    if (err < 0 && err > -NUV_ERR_MAX)
        err = -err;
    if (err < 0 || err >= NUV_ERR_MAX)
        return "EUNKNOWN";
    return name[err];
}

} // extern "C"
