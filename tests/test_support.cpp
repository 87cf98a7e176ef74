/*
 * Implements the helpers the tests share. NuvTest records the allocator's totals and per-site
 * bytes at SetUp and reports a difference at TearDown, so a derived fixture must release its own
 * memory before it calls NuvTest::TearDown, as RegistryTest does. Log lines reach LogCapture
 * through file-level vectors guarded by log_mutex, which leaves room for one capture at a time.
 * The RegistryTest helpers write into q_ and empty it through drain, so that one text does not run
 * into the next.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <mutex>

namespace {
std::mutex log_mutex;
// Null while no LogCapture lives; capture_sink then drops the line.
std::vector<std::string> *log_lines = nullptr;
std::vector<int> *log_levels = nullptr; // each line's level

void capture_sink(int level, const char *line, size_t len, void *)
{
    std::lock_guard<std::mutex> g(log_mutex);
    if (log_lines) {
        log_lines->emplace_back(line, len);
        log_levels->push_back(level);
    }
}

// The walk's callback takes no user argument, so snapshot hands its vector over through this
// global, which no lock guards: two snapshots must not overlap.
std::vector<std::pair<const void *, uint64_t>> *walk_out = nullptr;
void collect_item(nuv_malloc_item *it)
{
    walk_out->emplace_back(it, __atomic_load_n(&it->bytes, __ATOMIC_RELAXED));
}

std::vector<std::pair<const void *, uint64_t>> snapshot()
{
    std::vector<std::pair<const void *, uint64_t>> v;
    v.reserve(4096);
    walk_out = &v;
    nuv_malloc_for_each_item(collect_item);
    walk_out = nullptr;
    return v;
}
} // namespace

void NuvTest::SetUp()
{
    sites0_ = snapshot();
    nuv_malloc_stats(&bytes0_, &chunks0_);
}

void NuvTest::TearDown()
{
    uint64_t bytes = 0, chunks = 0;
    nuv_malloc_stats(&bytes, &chunks);
    if (bytes == bytes0_ && chunks == chunks0_)
        return;
    std::string where;
    auto now = snapshot();
    for (auto &[item, b] : now) {
        // Stays 0 for an item that appeared after SetUp.
        uint64_t before = 0;
        for (auto &[i0, b0] : sites0_)
            if (i0 == item)
                before = b0;
        // b - before is unsigned and wraps when a site shrank; the cast brings the sign back: 4
        // bytes now against 10 before prints -6.
        if (b != before)
            where += std::string(static_cast<const nuv_malloc_item *>(item)->site) + ": " +
                     std::to_string(static_cast<int64_t>(b - before)) + " bytes; ";
    }
    ADD_FAILURE() << "allocator not back at its start: bytes " << bytes0_ << " -> " << bytes << ", chunks "
                  << chunks0_ << " -> " << chunks << "; " << where;
}

std::vector<std::string> NuvTest::live_sites()
{
    std::vector<std::string> out;
    for (auto &[item, b] : snapshot())
        if (b)
            out.push_back(std::string(static_cast<const nuv_malloc_item *>(item)->site) + ": " +
                          std::to_string(b));
    return out;
}

LogCapture::LogCapture()
{
    {
        std::lock_guard<std::mutex> g(log_mutex);
        log_lines = new std::vector<std::string>();
        log_levels = new std::vector<int>();
    }
    // Outside log_mutex: the runtime calls the sink under its own lock, which
    // then takes log_mutex, so holding log_mutex here could deadlock.
    nuv_log_set_sink(capture_sink, nullptr);
}

LogCapture::~LogCapture()
{
    // The sink goes first, again without log_mutex held; the vectors are deleted only afterwards,
    // and under the lock.
    nuv_log_set_sink(nullptr, nullptr);
    std::lock_guard<std::mutex> g(log_mutex);
    delete log_lines;
    log_lines = nullptr;
    delete log_levels;
    log_levels = nullptr;
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(log_mutex);
    return *log_lines;
}

bool LogCapture::contains(const std::string &needle) const { return count(needle) > 0; }

size_t LogCapture::count(const std::string &needle) const
{
    size_t n = 0;
    // Works on the copy lines() returns, so log_mutex is free during the search; a line with
    // several matches counts once.
    for (auto &l : lines())
        if (l.find(needle) != std::string::npos)
            n++;
    return n;
}

size_t LogCapture::count_at(int level, const std::string &needle) const
{
    // Needs both vectors in step, so it holds the lock for the whole loop rather than using
    // lines().
    std::lock_guard<std::mutex> g(log_mutex);
    size_t n = 0;
    for (size_t i = 0; i < log_lines->size(); i++)
        n += (*log_levels)[i] == level && (*log_lines)[i].find(needle) != std::string::npos;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(log_mutex);
    log_lines->clear();
    log_levels->clear();
}

namespace {
int run_fn(nuv_co *, void *arg)
{
    (*static_cast<const std::function<void()> *>(arg))();
    return 0;
}
} // namespace

void run_in_loop(const std::function<void()> &fn)
{
    // run_fn borrows fn through the pointer and, unlike call_fn, does not delete it.
    int rc = nuv_run(run_fn, const_cast<std::function<void()> *>(&fn));
    ASSERT_EQ(rc, 0);
}

std::string temp_template(const char *name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

std::string protobuf_decode(const char *script, const std::string &bytes)
{
    std::string path = temp_template("nuv_pb_XXXXXX");
    // mkstemp replaces the X's inside path, so path names the real file from here on.
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + NUV_TESTS_DIR + "/protobuf/" + script + " " + path;
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose waits, so the script cannot block on a full
    // pipe.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << out;
    unlink(path.c_str());
    return out;
}

std::string bufqueue_string(const bufqueue *q)
{
    std::string out(q->bytes, '\0');
    out.resize(bufqueue_copy(q, out.data(), out.size()));
    return out;
}

void RegistryTest::SetUp()
{
    NuvTest::SetUp();
    nuv_stats_registry_init(&reg_);
    bufqueue_init(&q_);
}

void RegistryTest::clear_registry()
{
    while (!dlist_is_empty(&reg_.collectors))
        nuv_stats_remove_collector(link_owner<nuv_stats_collector>(reg_.collectors.next));
    while (!dlist_is_empty(&reg_.metrics))
        nuv_stats_free_metric(link_owner<nuv_metric>(reg_.metrics.next));
}

void RegistryTest::TearDown()
{
    // Everything the registry and the queue hold must go before NuvTest::TearDown compares the
    // totals.
    clear_registry();
    nuv_stats_registry_fini(&reg_);
    bufqueue_clear(&q_);
    NuvTest::TearDown();
}

std::string RegistryTest::drain()
{
    std::string s = bufqueue_string(&q_);
    bufqueue_clear(&q_);
    return s;
}

std::string RegistryTest::text()
{
    nuv_stats_serialize_all(&reg_, &q_);
    return drain();
}

std::string RegistryTest::text(text_format format)
{
    nuv_stats_serialize_ctx ctx{&reg_, &q_, "", 0, 0, format};
    serialize_registry(&ctx);
    return drain();
}

GuardedPage::GuardedPage() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE)))
{
    // Two pages in one mapping; the second loses all access, so a read one byte past the first
    // faults.
    void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || mprotect(static_cast<char *>(map) + page_, page_, PROT_NONE) != 0)
        abort();
    map_ = static_cast<char *>(map);
}

GuardedPage::~GuardedPage() { munmap(map_, 2 * page_); }

char *GuardedPage::at_end(const std::string &text)
{
    if (text.size() + 1 > page_)
        abort();
    // With a page of 4096 bytes, "abc" starts at 4092 and its zero sits at 4095, the last readable
    // byte.
    char *start = map_ + page_ - text.size() - 1;
    memcpy(start, text.c_str(), text.size() + 1);
    return start;
}

namespace {

int call_fn(nuv_co *, void *arg)
{
    auto *f = static_cast<std::function<void()> *>(arg);
    (*f)();
    delete f;
    return 0;
}

} // namespace

nuv_co *spawn(std::function<void()> f, nuv_context *ctx)
{
    // The function lives on the heap because the coroutine may run after spawn returns; call_fn
    // deletes it.
    return nuv_co_create(ctx, call_fn, new std::function<void()>(std::move(f)));
}

bool await(const std::function<bool()> &cond, int limit_ms)
{
    for (int i = 0; i < limit_ms; i++) {
        if (cond())
            return true;
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
    }
    // One more look, so that a condition met during the last wait still counts; with limit_ms 0 it
    // is the only one.
    return cond();
}

int tcp_connect(uint16_t port, int timeout_ms, int rcvbuf)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // 1500 ms become 1 s and 500000 microseconds.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Set before connect, since TCP agrees on window scaling in the handshake.
    if (rcvbuf)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
