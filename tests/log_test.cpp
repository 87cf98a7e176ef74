// Assertions, fatal errors, logging and the runtime's error numbers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

// The alias LogDeathTest shares this fixture under a second suite name. Googletest runs suites
// whose names end in DeathTest before the others, so the forking tests come ahead of the one that
// starts threads.
class LogTest : public NuvTest {};
using LogDeathTest = LogTest;

// Runs fn in a child process and returns everything it wrote on stderr; the
// child must die by SIGABRT. Stronger than a death-test regex: it sees the
// exact bytes, line feeds included.
std::string stderr_of_abort(void (*fn)())
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // Flushed before the fork, because the child inherits a copy of any buffered text and could
    // write it into the pipe as its own.
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        // A SIGABRT handler inherited from the parent could add output or change how the child
        // ends, so the default action is put back.
        signal(SIGABRT, SIG_DFL);
        fn();
        // Reached only when fn returns. _exit skips exit handlers and the stdio buffers copied
        // from the parent, and the parent sees a normal exit instead of a signal.
        _exit(0);
    }
    // read reports end of file only once every write end is closed, so with this copy still open
    // the loop below would never finish.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t r;
    // The pipe is drained before waitpid: a child with more output than the pipe holds blocks in
    // write, and a parent already waiting for its exit would wait forever.
    while ((r = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(r));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The failure goes into the returned text, so the caller's exact comparison fails and still
    // shows what the child wrote.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT)
        out += "<child did not abort>";
    return out;
}

// Captures what fn writes on the process's stderr, through a temporary file
// so that threads may write more than a pipe holds.
template <class F> std::string stderr_of(F fn)
{
    // mkstemp puts the chosen name into this string in place, so it has to be a writable copy.
    std::string path = temp_template("nuv_log_test_XXXXXX");
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    // The open descriptor keeps the file alive without its name, and closing it removes the file.
    unlink(path.c_str());
    fflush(stderr);
    // Keeps the real stderr reachable while descriptor 2 points at the file. The redirection
    // covers the whole process, so threads started by fn are captured too.
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t r;
    // fd and the redirected descriptor share one file offset, which the writes left at the end;
    // without the seek the first read would return nothing.
    lseek(fd, 0, SEEK_SET);
    while ((r = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(r));
    close(fd);
    return out;
}

// A site with an expression ends in "assertion '...' failed". With a null expression the line
// stops after the line number, or goes on with the formatted message of nuv_bug_at_msg.
TEST_F(LogDeathTest, BugAtNamesFileFunctionLineAndExpression)
{
    EXPECT_EQ(stderr_of_abort([] {
                  static const nuv_bug_site site = {"metric", "nuv_stats_init_metric", 123, "name"};
                  nuv_bug_at(&site);
              }),
              "BUG: metric: nuv_stats_init_metric: line 123: assertion 'name' failed\n");
    EXPECT_EQ(stderr_of_abort([] {
                  static const nuv_bug_site site = {"prometheus", "nuv_prometheus_free", 9, nullptr};
                  nuv_bug_at(&site);
              }),
              "BUG: prometheus: nuv_prometheus_free: line 9\n");
    EXPECT_EQ(stderr_of_abort([] {
                  static const nuv_bug_site site = {"metric", "nuv_stats_new_gauge_v", 77, nullptr};
                  nuv_bug_at_msg(&site, "invalid metric name \"%s\"", "a-b");
              }),
              "BUG: metric: nuv_stats_new_gauge_v: line 77: invalid metric name \"a-b\"\n");
}

// The function's name and the condition's source text are both part of the message expected below,
// so changing either breaks that test.
int checked_half(int x)
{
    NUV_ASSERT(x % 2 == 0);
    return x / 2;
}

TEST_F(LogDeathTest, AssertMacroReportsItsSite)
{
    EXPECT_EQ(checked_half(4), 2);
    // 3 % 2 is 1, so the assertion fails. The line number is left to a pattern, which lets code
    // above move.
    EXPECT_DEATH(checked_half(3), "^BUG: tests/log_test\\.cpp: checked_half: line [0-9]+: assertion 'x % 2 == 0' failed\n$");
}

TEST_F(LogDeathTest, BugTakesFileLineFunction)
{
    // The arguments come as file, line, function, but print as file, function, line.
    EXPECT_EQ(stderr_of_abort([] { nuv_bug("metric", 234, "nuv_stats_free_metric"); }),
              "BUG: metric: nuv_stats_free_metric: line 234\n");
    EXPECT_DEATH(nuv_bug("metric", 234, "nuv_stats_free_metric"), "nuv_stats_free_metric");
}

TEST_F(LogDeathTest, FatalWritesTheMessageOnce)
{
    // The caller's line feed is kept, not doubled; a missing one is added.
    EXPECT_EQ(stderr_of_abort([] { nuv_fatal("wrong buckets: %d (%lf) <= %d (%lf)\n", 2, 2.0, 1, 5.0); }),
              "wrong buckets: 2 (2.000000) <= 1 (5.000000)\n");
    EXPECT_EQ(stderr_of_abort([] { nuv_fatal("no line feed %s", "here"); }), "no line feed here\n");
    // Longer than any stack buffer: still one whole line.
    EXPECT_EQ(stderr_of_abort([] { nuv_fatal("%s\n", std::string(5000, 'x').c_str()); }),
              std::string(5000, 'x') + "\n");
    EXPECT_DEATH(nuv_fatal("wrong buckets: %d\n", 7), "^wrong buckets: 7\n$");
}

TEST_F(LogTest, SinkReceivesEachLineWithoutLineFeed)
{
    LogCapture cap;
    nuv_log(0, "prometheus: started on %s:%d", "127.0.0.1", 9100);
    nuv_log(0, "with line feed\n");
    // An empty message still reaches the sink as a line of its own, hence the third, empty entry.
    nuv_log(0, "%s", "");
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"prometheus: started on 127.0.0.1:9100", "with line feed", ""}));
}

struct sink_record {
    std::vector<std::pair<int, std::string>> got;
};
// Copies the line by its length, since the record is read after the call has returned. arg is the
// pointer registered with the sink.
void record_sink(int level, const char *line, size_t len, void *arg)
{
    static_cast<sink_record *>(arg)->got.emplace_back(level, std::string(line, len));
}

TEST_F(LogTest, SinkGetsLevelAndArgumentAndNullRestoresStderr)
{
    sink_record rec;
    nuv_log_set_sink(record_sink, &rec);
    nuv_log(2, "two");
    nuv_log(0, "zero %d", 0);
    // From here on rec must receive nothing more; the size check at the end confirms it.
    nuv_log_set_sink(nullptr, nullptr);
    EXPECT_EQ(rec.got, (std::vector<std::pair<int, std::string>>{{2, "two"}, {0, "zero 0"}}));
    std::string err = stderr_of([] { nuv_log(0, "back on stderr"); });
    EXPECT_EQ(err, "ERROR: back on stderr\n");
    EXPECT_EQ(rec.got.size(), 2u);
}

TEST_F(LogTest, StderrLinesCarryTheLevel)
{
    std::string err = stderr_of([] {
        nuv_log(0, "a %d", 1);
        nuv_log(1, "b\n");
        nuv_log(2, "c");
        nuv_log(3, "d");
        // A level outside 0 to 3 prints as LOG.
        nuv_log(9, "e");
        nuv_log_syserror(0, -ECONNREFUSED, "prometheus: failed to connect to '%s:%u'", "localhost", 9091u);
    });
    EXPECT_EQ(err, "ERROR: a 1\nWARNING: b\nINFO: c\nDEBUG: d\nLOG: e\n"
                   "ERROR: prometheus: failed to connect to 'localhost:9091': Connection refused\n");
}

TEST_F(LogTest, SyserrorAppendsTheErrorText)
{
    // Errors are passed as negated errno values. A number the C library does not know prints
    // without its sign: -99999 gives "Unknown error 99999".
    struct {
        int err;
        const char *want;
    } cases[] = {
        {-EINVAL, "prometheus: accept failed: Invalid argument"},
        {-ETIMEDOUT, "prometheus: accept failed: Connection timed out"},
        {-ECANCELED, "prometheus: accept failed: Operation canceled"},
        {-EADDRINUSE, "prometheus: accept failed: Address already in use"},
        {-ENOENT, "prometheus: accept failed: No such file or directory"},
        {-99999, "prometheus: accept failed: Unknown error 99999"},
    };
    LogCapture cap;
    std::vector<std::string> want;
    for (auto &c : cases) {
        nuv_log_syserror(0, c.err, "prometheus: %s", "accept failed");
        want.push_back(c.want);
    }
    EXPECT_EQ(cap.lines(), want);
}

TEST_F(LogTest, LinesOfThreadsNeverInterleave)
{
    // 1200 lines of about 126 bytes make some 150 KB on stderr, more than a Linux pipe holds by
    // default.
    constexpr int nthreads = 4, per_thread = 300;
    auto work = [] {
        std::vector<std::thread> ts;
        // Each thread pads its lines with its own letter, thread 2 with c, so a line mixed from
        // two threads matches none of the wanted ones. t is captured by value because the loop
        // changes it while threads run.
        for (int t = 0; t < nthreads; t++)
            ts.emplace_back([t] {
                for (int i = 0; i < per_thread; i++)
                    nuv_log(0, "thread %d line %d %s", t, i, std::string(100, char('a' + t)).c_str());
            });
        for (auto &th : ts)
            th.join();
    };
    // A set, because the order of lines between threads is not fixed.
    std::set<std::string> want;
    for (int t = 0; t < nthreads; t++)
        for (int i = 0; i < per_thread; i++)
            want.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(100, char('a' + t)));

    {
        LogCapture cap;
        work();
        auto lines = cap.lines();
        // The count is compared separately, since a set would hide a line delivered twice.
        EXPECT_EQ(lines.size(), want.size());
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), want);
    }

    std::string err = stderr_of(work);
    std::set<std::string> got;
    size_t count = 0;
    for (size_t pos = 0; pos < err.size();) {
        size_t nl = err.find('\n', pos);
        // Must stop the test here: npos + 1 wraps to 0, and the loop would start over from the
        // beginning without end.
        ASSERT_NE(nl, std::string::npos);
        std::string line = err.substr(pos, nl - pos);
        ASSERT_EQ(line.rfind("ERROR: ", 0), 0u) << line;
        // 7 is the length of "ERROR: ", which the check above found at the start.
        got.insert(line.substr(7));
        count++;
        pos = nl + 1;
    }
    EXPECT_EQ(count, want.size());
    EXPECT_EQ(got, want);
}

TEST_F(LogTest, ErrnoMapsIntoTheRuntimeNumbers)
{
    // The expected numbers are literals, so renumbering an error fails here. EMFILE and ENFILE
    // share 10, and an errno without a counterpart, a negative one included, gives NUV_EUNKNOWN.
    const std::pair<int, int> table[] = {
        {0, NUV_OK},
        {EPERM, 1},         {ENOENT, 2},        {EINTR, 3},         {EIO, 4},
        {ENOMEM, 5},        {EACCES, 6},        {EEXIST, 7},        {ENOTDIR, 8},
        {EISDIR, 9},        {EMFILE, 10},       {ENFILE, 10},       {ENOSPC, 11},
        {EPIPE, 12},        {EAGAIN, 13},       {EWOULDBLOCK, 13},  {ETIMEDOUT, 14},
        {EADDRINUSE, 16},   {EADDRNOTAVAIL, 17}, {ECONNREFUSED, 18}, {ECONNRESET, 19},
        {ECONNABORTED, 20}, {ENOTCONN, 21},     {ENETUNREACH, 22},  {EHOSTUNREACH, 23},
        {ECANCELED, 24},    {EBADF, 25},        {EFBIG, 26},        {EROFS, 27},
        {ENAMETOOLONG, 28}, {EINVAL, 29},       {EAFNOSUPPORT, 30},
        {EDOM, NUV_EUNKNOWN}, {ENOTSUP, NUV_EUNKNOWN}, {-1, NUV_EUNKNOWN}, {100000, NUV_EUNKNOWN},
    };
    for (auto &[e, want] : table)
        EXPECT_EQ(nuv_errno_to_err(e), want) << "errno " << e;
}

TEST_F(LogTest, EveryErrorNumberHasItsOwnText)
{
    std::set<std::string> texts;
    for (int i = 0; i < NUV_ERR_MAX; i++) {
        ASSERT_NE(nuv_err_str(i), nullptr);
        texts.insert(nuv_err_str(i));
    }
    // Two numbers with the same text would leave the set smaller than NUV_ERR_MAX.
    EXPECT_EQ(texts.size(), size_t(NUV_ERR_MAX));
    EXPECT_STREQ(nuv_err_str(NUV_EINVAL), "invalid argument");
    EXPECT_STREQ(nuv_err_str(NUV_ETIMEDOUT), "timed out");
    // The sign is ignored, so negated return values can be passed as they are.
    EXPECT_STREQ(nuv_err_str(-NUV_ECANCELED), "cancelled");
    // NUV_ERR_MAX is one past the last number, and out-of-range values get a fallback text rather
    // than null.
    EXPECT_STREQ(nuv_err_str(NUV_ERR_MAX), "unknown error");
    EXPECT_STREQ(nuv_err_str(-1000), "unknown error");
}

// A message names an error as the system does: the errno name of every
// number the runtime maps one errno to is the C library's own.
TEST_F(LogTest, EveryErrorNumberHasTheSystemsName)
{
    for (int e = 1; e < 200; e++) {
        int err = nuv_errno_to_err(e);
        // ENFILE is skipped because it shares its number with EMFILE, and one number can carry
        // only one name.
        if (err == NUV_EUNKNOWN || e == ENFILE)
            continue;
        ASSERT_NE(strerrorname_np(e), nullptr) << "errno " << e;
        EXPECT_STREQ(nuv_err_name(err), strerrorname_np(e)) << "errno " << e;
        EXPECT_STREQ(nuv_err_name(-err), strerrorname_np(e)) << "errno " << e;
    }
    EXPECT_STREQ(nuv_err_name(NUV_EADDRINUSE), "EADDRINUSE");
    // This name belongs to a getaddrinfo error, not an errno, so the loop above cannot check it.
    EXPECT_STREQ(nuv_err_name(NUV_ENOTFOUND), "EAI_NONAME");
    EXPECT_STREQ(nuv_err_name(NUV_EUNKNOWN), "EUNKNOWN");
    EXPECT_STREQ(nuv_err_name(NUV_ERR_MAX), "EUNKNOWN");
    EXPECT_STREQ(nuv_err_name(-1000), "EUNKNOWN");
}

} // namespace
