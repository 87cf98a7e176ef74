// The exporter's own metrics: what each publisher counts for a table of good
// and bad exchanges over real loopback sockets, played by plain blocking
// sockets on threads of the test.
#include "exporter/exporter.h"
#include "model/model.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

namespace {

// The I/O deadline is a global that some tests lower to 300 ms, so the fixture puts it back to
// 10000 on both sides of each test. A test that leaves early on a failed ASSERT thus cannot pass
// its short deadline on to the next one.
class ExporterMetricsTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        prometheus_io_deadline_ms = 10000;
    }
    void TearDown() override
    {
        prometheus_io_deadline_ms = 10000;
        NuvTest::TearDown();
    }
};

using ExporterMetricsDeathTest = ExporterMetricsTest;


// Polls from inside the loop: the condition is tried first, then again after each 5 ms wait,
// during which the publishers can make progress. At most limit_ms / 5 waits are made, 2000 by
// default. Running out of time is not reported, so callers must check the condition's outcome
// themselves afterwards.
void wait_until(const std::function<bool()> &cond, int limit_ms = 10000)
{
    for (int waited = 0; !cond() && waited < limit_ms; waited += 5) {
        int64_t ms = 5;
        nuv_co_io_wait_cancelable(&ms);
    }
}


// Collects bytes until the peer closes or recv fails. Both endings look the same to the caller,
// who gets whatever arrived before, so an empty string means that nothing was received at all.
std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t r;
    while ((r = recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(r));
    return out;
}

// Sends the request (optionally half-closing after it) and reads the answer.
std::string exchange(uint16_t port, const std::string &request, bool half_close = false)
{
    int fd = tcp_connect(port);
    if (fd < 0)
        return "<connect failed>";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (half_close)
        shutdown(fd, SHUT_WR);
    std::string r = read_all(fd);
    close(fd);
    return r;
}

// Port 0 lets the kernel pick a free port, so tests do not collide. The chosen port is read from
// the same address after the start call, not before.
uint16_t start_scrape(nuv_prometheus *p)
{
    nuv_netaddr a;
    EXPECT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
    EXPECT_EQ(nuv_prometheus_start(p, &a), 0);
    return static_cast<uint16_t>(a.port);
}

// Finds the family by walking the registry's circular list until it is back at the head. A null
// value makes the label list empty, which is how a metric without labels is read. An unknown
// family is a non-fatal failure and gives -1, which matches none of the counts the tests expect.
double count_of(nuv_prometheus *p, const char *family, const char *value)
{
    for (dlist_link *l = p->registry.metrics.next; l != &p->registry.metrics; l = l->next) {
        nuv_metric *m = link_owner<nuv_metric>(l);
        if (std::strcmp(m->name, family) == 0) {
            const char *lvs[] = {value, nullptr};
            return nuv_stats_getv(m, lvs);
        }
    }
    ADD_FAILURE() << "no family " << family;
    return -1;
}

std::string serialize(nuv_prometheus *p)
{
    bufqueue q;
    bufqueue_init(&q);
    nuv_stats_serialize_all(NUV_PROMETHEUS_REGISTRY(p), &q);
    // The text has to be taken out before the queue is cleared, which must happen on each call so
    // that no buffers are left behind.
    std::string s = bufqueue_string(&q);
    bufqueue_clear(&q);
    return s;
}

// The position in this table is also the index into the expected counts of ScrapesCountedByResult.
// It names results that no row there produces, such as over_limit, so that those are checked to
// stay at 0.
const char *const scrape_results[] = {"ok", "invalid_request", "too_large", "timed_out", "write_failed", "over_limit"};

} // namespace

// Compares the whole text, so a renamed family, a changed help string or a new label value has to
// be entered here too. New children may land between the others: "ok" is first in scrape_results
// but last among the scrape lines here.
TEST_F(ExporterMetricsTest, OptInAndWrittenWithEveryResultFromTheStart)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        EXPECT_EQ(serialize(p), "# EOF\n") << "nothing without the call";
        nuv_prometheus_enable_metrics(p);
        // Children come in the family's bucket order.
        EXPECT_EQ(serialize(p), "# HELP nuv_prometheus_scrapes Scrape connections by result.\n"
                                "# TYPE nuv_prometheus_scrapes counter\n"
                                "nuv_prometheus_scrapes_total{result=\"too_large\"} 0\n"
                                "nuv_prometheus_scrapes_total{result=\"write_failed\"} 0\n"
                                "nuv_prometheus_scrapes_total{result=\"invalid_request\"} 0\n"
                                "nuv_prometheus_scrapes_total{result=\"over_limit\"} 0\n"
                                "nuv_prometheus_scrapes_total{result=\"timed_out\"} 0\n"
                                "nuv_prometheus_scrapes_total{result=\"ok\"} 0\n"
                                "# HELP nuv_prometheus_pushes Pushes to the gateway by result.\n"
                                "# TYPE nuv_prometheus_pushes counter\n"
                                "nuv_prometheus_pushes_total{result=\"connect_failed\"} 0\n"
                                "nuv_prometheus_pushes_total{result=\"write_failed\"} 0\n"
                                "nuv_prometheus_pushes_total{result=\"bad_response\"} 0\n"
                                "nuv_prometheus_pushes_total{result=\"timed_out\"} 0\n"
                                "nuv_prometheus_pushes_total{result=\"ok\"} 0\n"
                                "# HELP nuv_prometheus_log_writes Writes to the log file by result.\n"
                                "# TYPE nuv_prometheus_log_writes counter\n"
                                "nuv_prometheus_log_writes_total{result=\"failed\"} 0\n"
                                "nuv_prometheus_log_writes_total{result=\"ok\"} 0\n"
                                "# HELP nuv_prometheus_sent_bytes Bytes sent by the publishers.\n"
                                "# TYPE nuv_prometheus_sent_bytes counter\n"
                                "nuv_prometheus_sent_bytes_total{publisher=\"scrape\"} 0\n"
                                "nuv_prometheus_sent_bytes_total{publisher=\"push\"} 0\n"
                                "nuv_prometheus_sent_bytes_total{publisher=\"log\"} 0\n"
                                "nuv_prometheus_sent_bytes_total{publisher=\"remote_write\"} 0\n"
                                "# HELP nuv_prometheus_last_pass_seconds Duration of the last pass over the "
                                "registry in seconds.\n"
                                "# TYPE nuv_prometheus_last_pass_seconds gauge\n"
                                "nuv_prometheus_last_pass_seconds 0\n"
                                "# HELP nuv_prometheus_overflowed_children Resolutions by label values sent to a "
                                "family's overflow series.\n"
                                "# TYPE nuv_prometheus_overflowed_children counter\n"
                                "nuv_prometheus_overflowed_children_total 0\n"
                                "# HELP nuv_prometheus_remote_write_requests Remote-write requests by result.\n"
                                "# TYPE nuv_prometheus_remote_write_requests counter\n"
                                "nuv_prometheus_remote_write_requests_total{result=\"dropped\"} 0\n"
                                "nuv_prometheus_remote_write_requests_total{result=\"retried\"} 0\n"
                                "nuv_prometheus_remote_write_requests_total{result=\"failed\"} 0\n"
                                "nuv_prometheus_remote_write_requests_total{result=\"ok\"} 0\n"
                                "# HELP nuv_prometheus_remote_write_sent Samples, native histograms and exemplars "
                                "the store took.\n"
                                "# TYPE nuv_prometheus_remote_write_sent counter\n"
                                "nuv_prometheus_remote_write_sent_total{kind=\"exemplars\"} 0\n"
                                "nuv_prometheus_remote_write_sent_total{kind=\"histograms\"} 0\n"
                                "nuv_prometheus_remote_write_sent_total{kind=\"samples\"} 0\n"
                                "# HELP nuv_prometheus_remote_write_queue_length Remote-write requests waiting to "
                                "be sent.\n"
                                "# TYPE nuv_prometheus_remote_write_queue_length gauge\n"
                                "nuv_prometheus_remote_write_queue_length 0\n"
                                "# EOF\n");
        nuv_prometheus_free(p); // frees the metrics; the fixture checks nothing is left
    });
}

// Runs the rows one after another against a single server and compares all six counts after each,
// so a scrape counted twice or under the wrong result fails at its own row. The ten rows end at 3
// ok, 5 invalid_request, 1 too_large and 1 timed_out.
TEST_F(ExporterMetricsTest, ScrapesCountedByResult)
{
    LogCapture log; // keeps the expected failures out of the test's output
    // The silent peer's row lasts as long as this deadline, so it is cut from 10 seconds to 300
    // ms.
    prometheus_io_deadline_ms = 300;
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(p);
        uint16_t port = start_scrape(p);
        std::string big_head = "GET /metrics HTTP/1.1\r\n";
        // Each filler line adds 10 + 1000 + 2 = 1012 bytes, and the loop stops at the first size
        // of at least 1052672. No blank line is ever appended, so the head is refused for its size
        // and not for anything found after its end.
        while (big_head.size() < 1048576 + 4096)
            big_head += "X-Filler: " + std::string(1000, 'a') + "\r\n";
        // One exchange: "answered" is false where the server is expected to close without sending
        // a byte, as for a head that is never finished, and "what" only labels failures.
        struct row {
            const char *what;
            std::string request;
            bool half_close;
            const char *result;
            bool answered;
        };
        const row rows[] = {
            {"a good request", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", false, "ok", true},
            {"another path (404)", "GET / HTTP/1.1\r\n\r\n", false, "invalid_request", true},
            {"another method (405)", "POST /metrics HTTP/1.1\r\n\r\n", false, "invalid_request", true},
            {"a malformed request line (400)", "GET\r\n\r\n", false, "invalid_request", true},
            {"no acceptable format (406)", "GET /metrics HTTP/1.1\r\nAccept: text/plain;q=0\r\n\r\n", false,
             "invalid_request", true},
            {"a HEAD request", "HEAD /metrics HTTP/1.1\r\n\r\n", false, "ok", true},
            {"a head the peer never ends", "GET /metrics HTTP/1.1\r\nHost: x\r\n", true, "invalid_request", false},
            {"a head above the limit (431)", big_head, false, "too_large", true},
            {"a silent peer", "GET /met", false, "timed_out", false},
            {"another good request", "GET /metrics HTTP/1.1\r\n\r\n", false, "ok", true},
        };
        // Running totals over the rows, not the counts of one row, because the server's counters
        // are never reset between them.
        double want[std::size(scrape_results)] = {};
        double sent = 0;
        for (const row &r : rows) {
            // The client blocks in recv, so it runs on a thread of its own; on the loop's thread
            // it would hold up the very server it waits for.
            std::string got = in_thread([&] { return exchange(port, r.request, r.half_close); });
            EXPECT_EQ(got.empty(), !r.answered) << r.what;
            // The raw bytes are added up, status line and headers included, and refused requests
            // count as well as good ones.
            sent += static_cast<double>(got.size());
            for (size_t i = 0; i < std::size(scrape_results); i++)
                if (std::strcmp(scrape_results[i], r.result) == 0)
                    want[i]++;
            // The count is made before the connection closes.
            for (size_t i = 0; i < std::size(scrape_results); i++)
                EXPECT_EQ(count_of(p, "nuv_prometheus_scrapes", scrape_results[i]), want[i])
                    << r.what << ": " << scrape_results[i];
        }
        EXPECT_EQ(count_of(p, "nuv_prometheus_sent_bytes", "scrape"), sent) << "every byte of every answer";
        EXPECT_EQ(count_of(p, "nuv_prometheus_sent_bytes", "push"), 0);
        // A later answer carries the earlier ones' counts.
        std::string last = in_thread([&] { return exchange(port, "GET /metrics HTTP/1.1\r\n\r\n"); });
        // Three, although this is the fourth good scrape: its body is written before its own
        // result is known. The three are the two GET rows and the HEAD row. The newlines on both
        // sides tie the match to a whole line, so a value of 30 would not pass.
        EXPECT_NE(last.find("\nnuv_prometheus_scrapes_total{result=\"ok\"} 3\n"), std::string::npos) << last;
        EXPECT_NE(last.find("\nnuv_prometheus_scrapes_total{result=\"too_large\"} 1\n"), std::string::npos);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

// The peer reads a little of a very large answer and then resets the connection while the server
// still has most of it to write. The scrape must count as write_failed only, and the byte count
// must show the part that was sent.
TEST_F(ExporterMetricsTest, AScrapeWhosePeerResetsIsAFailedWrite)
{
    LogCapture log;
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(p);
        // A body of about 10 MB: more than the peer's small window and the
        // largest send buffer the kernel grows to (4 MiB by default) take.
        std::vector<nuv_metric *> gauges;
        for (int i = 0; i < 80000; i++) {
            std::string name = "filler_gauge_with_a_long_name_" + std::to_string(i);
            gauges.push_back(nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), name.c_str(),
                                                   "A gauge that fills the body with text.", nullptr));
        }
        // Taken before the server starts, as the upper bound for the bytes sent. It covers the
        // body alone, so a complete answer with its headers would be larger still.
        const double whole = static_cast<double>(serialize(p).size());
        uint16_t port = start_scrape(p);
        size_t received = in_thread([&] {
            int fd = tcp_connect(port, 5000, 4096);
            send(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
            char buf[1024];
            // A single read of at most 1024 bytes. Waiting for it makes sure the answer has begun,
            // so the reset hits a write in progress and not the reading of the request.
            ssize_t r = recv(fd, buf, sizeof buf, 0); // the server is writing now
            // Lingering switched on with a time of zero makes close drop the connection with a
            // reset. An ordinary close would not make the server's write fail straight away.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(fd); // with a reset
            return r > 0 ? static_cast<size_t>(r) : 0;
        });
        EXPECT_GT(received, 0u);
        // The client thread can be done before the server notices the reset, so the count is
        // awaited. The check that follows is what reports a wait that ran out.
        wait_until([&] { return count_of(p, "nuv_prometheus_scrapes", "write_failed") == 1; });
        EXPECT_EQ(count_of(p, "nuv_prometheus_scrapes", "write_failed"), 1);
        EXPECT_EQ(count_of(p, "nuv_prometheus_scrapes", "ok"), 0);
        double sent = count_of(p, "nuv_prometheus_sent_bytes", "scrape");
        EXPECT_GE(sent, static_cast<double>(received)) << "what the peer read was sent";
        EXPECT_LT(sent, whole) << "not the whole body";
        // The gauge has no labels, hence the null value. It starts at 0, so anything above that
        // shows the pass over the registry was timed even though the write failed.
        EXPECT_GT(count_of(p, "nuv_prometheus_last_pass_seconds", nullptr), 0);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        // These gauges belong to the test, not to the exporter, so they are freed one by one after
        // the registry they were made in is gone.
        for (nuv_metric *g : gauges)
            nuv_stats_free_metric(g);
    });
}

// Stops the server while a request is half sent. The deadline is still the fixture's 10 seconds
// here, so the connection ends because of the stop and not as timed_out.
TEST_F(ExporterMetricsTest, ScrapesCutShortByStopAreNotCounted)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(p);
        uint16_t port = start_scrape(p);
        int fd = tcp_connect(port);
        ASSERT_GE(fd, 0);
        send(fd, "GET /met", 8, MSG_NOSIGNAL);
        // Without this wait the stop could come before the connection is accepted, and the test
        // would pass without having cut any scrape short.
        wait_until([&] { return p->waitgroup.count == 2; }); // the listener and this connection
        nuv_prometheus_stop(p);
        close(fd);
        for (const char *r : scrape_results)
            EXPECT_EQ(count_of(p, "nuv_prometheus_scrapes", r), 0) << r;
        nuv_prometheus_free(p);
    });
}

namespace {

// A gateway played by one thread: accepts one connection, reads the request
// until the client half-closes, and answers (or keeps silent), then closes.
class one_shot_gateway {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns. Port 0 is bound and the real one read back with getsockname.
    explicit one_shot_gateway(std::string answer, bool silent = false)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // The answer and the flag are copied into the thread because the parameters end with the
        // constructor. The object itself is captured by address, so it must stay in place until
        // the destructor has joined the thread.
        thread_ = std::thread([this, answer, silent] {
            // Limits both the wait for a client and each read to 5 seconds, so the thread ends and
            // the destructor's join returns even if no client comes or one never half-closes.
            timeval tv{5, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // Stored before the answer or the silence, so the number is in place by the time the
            // client has an answer to count. It is atomic because the test reads it from another
            // thread.
            received = read_all(c).size();
            // Twice the 300 ms deadline of the test, so the client gives up first. Closing earlier
            // would look like the row with an empty answer, which is a bad_response.
            if (silent)
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
            else
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    // The join comes first because the thread may still be using the listening socket.
    ~one_shot_gateway()
    {
        thread_.join();
        close(fd_);
    }
    uint16_t port = 0;
    std::atomic<size_t> received{0};

private:
    int fd_;
    std::thread thread_;
};

// A loopback port nothing listens on.
uint16_t closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel assigns a free one. As listen is never called, a
    // connection to it is refused.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Used both to add up the outcomes of a push and to check that the expected one alone was counted.
const char *const push_results[] = {"ok", "connect_failed", "write_failed", "bad_response", "timed_out"};

} // namespace

// Each row gets its own exporter and loop run, so the counts start from 0 and exactly one result
// must read 1. The gateway is created outside the loop run and therefore outlives the client that
// talks to it.
TEST_F(ExporterMetricsTest, PushesCountedByResult)
{
    struct row {
        const char *answer;
        bool silent, no_gateway;
        const char *result;
    };
    const row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, "ok"},
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, false, "bad_response"},
        {"", false, false, "bad_response"}, // closed without an answer
        {"", true, false, "timed_out"},
        {"", false, true, "connect_failed"},
    };
    prometheus_io_deadline_ms = 300;
    for (const row &r : rows) {
        LogCapture log;
        std::unique_ptr<one_shot_gateway> gw;
        if (!r.no_gateway)
            gw = std::make_unique<one_shot_gateway>(r.answer, r.silent);
        uint16_t port = gw ? gw->port : closed_port();
        run_in_loop([&] {
            nuv_prometheus *p = nuv_prometheus_alloc();
            nuv_prometheus_enable_metrics(p);
            std::string addr = "127.0.0.1:" + std::to_string(port);
            nuv_prometheus_push_params pp{addr.c_str(), "job", 100000, 0};
            ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
            // The wait ends on whatever result comes first. Waiting for the expected one alone
            // would spend the full 5 seconds on a wrong result before reporting it.
            auto total = [&] {
                double n = 0;
                for (const char *res : push_results)
                    n += count_of(p, "nuv_prometheus_pushes", res);
                return n;
            };
            wait_until([&] { return total() > 0; }, 5000);
            for (const char *res : push_results)
                EXPECT_EQ(count_of(p, "nuv_prometheus_pushes", res), std::strcmp(res, r.result) == 0 ? 1 : 0)
                    << r.result << ": " << res;
            // The gateway's own tally of the request is the reference, and it holds for failed
            // pushes too: a rejected or unanswered request was still sent in full.
            if (gw)
                EXPECT_EQ(count_of(p, "nuv_prometheus_sent_bytes", "push"), static_cast<double>(gw->received));
            else
                EXPECT_EQ(count_of(p, "nuv_prometheus_sent_bytes", "push"), 0);
            nuv_prometheus_stop(p);
            nuv_prometheus_free(p);
        });
    }
}

namespace {

struct temp_dir {
    std::string path;
    temp_dir()
    {
        std::string t = temp_template("nuv-exporter-metrics-XXXXXX");
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // writable buffer.
        path = mkdtemp(t.data());
    }
    ~temp_dir()
    {
        // Skipping names that start with a dot keeps "." and ".." out. rmdir removes only an empty
        // folder, so a hidden file or a subfolder would leave the folder behind.
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    unlink((path + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(path.c_str());
    }
    // The size of the one file in the folder.
    off_t file_size() const
    {
        // Stays -1 when the folder cannot be read or holds no file. With several files the last
        // one listed would win, so the result is meaningful only while there is just one.
        off_t size = -1;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                struct stat st;
                if (e->d_name[0] != '.' && stat((path + "/" + e->d_name).c_str(), &st) == 0)
                    size = st.st_size;
            }
            closedir(d);
        }
        return size;
    }
};

} // namespace

// The first half compares the counted bytes with the size of the real file. The second makes a
// write fail after one good snapshot and checks that the failure is counted once and adds no
// bytes.
TEST_F(ExporterMetricsTest, LogWritesCountedByResult)
{
    temp_dir dir;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(p);
        std::string base = dir.path + "/log";
        ASSERT_EQ(nuv_prometheus_start_logging(p, base.c_str(), 20), 0);
        wait_until([&] { return count_of(p, "nuv_prometheus_log_writes", "ok") >= 3; });
        // Read directly before the stop, with no wait in between, so a difference afterwards could
        // only come from the stop itself.
        double before = count_of(p, "nuv_prometheus_log_writes", "ok");
        nuv_prometheus_stop(p);
        // The snapshots, and every byte of the file: the end line after the
        // last snapshot is in place already, stop writes nothing.
        double ok = count_of(p, "nuv_prometheus_log_writes", "ok");
        EXPECT_GE(ok, 3);
        EXPECT_EQ(ok, before);
        EXPECT_EQ(count_of(p, "nuv_prometheus_log_writes", "failed"), 0);
        EXPECT_EQ(count_of(p, "nuv_prometheus_sent_bytes", "log"), static_cast<double>(dir.file_size()));
        nuv_prometheus_free(p);
    });
    // Created only now, because the first half expects no failures and should not hide any
    // messages.
    LogCapture log;
    temp_dir dir2;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(p);
        std::string base = dir2.path + "/full";
        ASSERT_EQ(nuv_prometheus_start_logging(p, base.c_str(), 1000), 0);
        wait_until([&] { return count_of(p, "nuv_prometheus_log_writes", "ok") == 1; });
        // Remembered before the descriptor is switched, as the value the byte count must still
        // have after the failed write.
        double first = count_of(p, "nuv_prometheus_sent_bytes", "log");
        EXPECT_GT(first, 0) << "the first snapshot";
        int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        // Every write to /dev/full fails with "no space left". dup2 puts it behind the descriptor
        // number the log already uses, so the logger goes on writing without noticing the change.
        // The extra descriptor can then be closed, as the duplicate stays open.
        ASSERT_GE(dup2(full, p->log_file->fd), 0);
        close(full);
        // A count of 0 means the logging task has ended, so no further attempt can raise the
        // failed count above 1 before it is checked.
        wait_until([&] { return p->waitgroup.count == 0; }, 5000); // the next one fails
        EXPECT_EQ(count_of(p, "nuv_prometheus_log_writes", "ok"), 1);
        EXPECT_EQ(count_of(p, "nuv_prometheus_log_writes", "failed"), 1);
        EXPECT_EQ(count_of(p, "nuv_prometheus_sent_bytes", "log"), first);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

// Both calls stand inside the death statement and so run only in the child process. The exporter
// in this process never has its metrics enabled and is freed without them.
TEST_F(ExporterMetricsDeathTest, EnableTwice)
{
    // In this style the child runs the test binary afresh instead of going on from a bare fork,
    // which matters in a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nuv_prometheus *p = nuv_prometheus_alloc();
    EXPECT_DEATH(
        {
            nuv_prometheus_enable_metrics(p);
            nuv_prometheus_enable_metrics(p);
        },
        "BUG: prometheus: nuv_prometheus_enable_metrics: line [0-9]+: assertion 'p->metrics == nullptr' failed");
    nuv_prometheus_enable_metrics(nullptr); // does nothing
    nuv_prometheus_free(p);
}
