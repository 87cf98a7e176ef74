// The exporter over real loopback sockets: the scrape server, the push client
// and the file logger, with the peers played by plain blocking sockets on
// threads of the test (so the runtime under test is only on the server side).
#include "exporter/exporter.h"
#include "exporter/refusals.h"
#include "exposition/exposition.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#if NUV_TEST_GUNZIP
#include <libdeflate.h>
#endif

namespace {

const std::string content_type =
    "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n";


void sleep_in_loop(int64_t ms) { nuv_co_io_wait_cancelable(&ms); }


bool send_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Everything the peer sends until it closes (or the receive timeout).
std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Sends the pieces with a pause between them, then reads the whole answer.
std::string exchange(uint16_t port, const std::vector<std::string> &pieces, int pause_ms = 0)
{
    int fd = tcp_connect(port);
    if (fd < 0)
        return "<connect failed>";
    for (auto &p : pieces) {
        if (!send_all(fd, p))
            break;
        if (pause_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    std::string r = read_all(fd);
    close(fd);
    return r;
}

std::string response_for(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + content_type +
           "Connection: close\r\n\r\n" + body;
}

std::string header_value(const std::string &head, const std::string &name)
{
    std::smatch m;
    std::regex re("\r\n" + name + ": ([^\r]*)\r\n");
    return std::regex_search(head, m, re) ? m[1].str() : "<none>";
}

std::string serialize(nuv_prometheus *p)
{
    bufqueue q;
    bufqueue_init(&q);
    nuv_stats_serialize_all(NUV_PROMETHEUS_REGISTRY(p), &q);
    std::string s = bufqueue_string(&q);
    bufqueue_clear(&q);
    return s;
}

class ExporterTest : public NuvTest {
protected:
    void SetUp() override
    {
        NuvTest::SetUp();
        prometheus_io_deadline_ms = 10000;
        prometheus_refusal_window_ms = 10000;
    }
    void TearDown() override
    {
        prometheus_io_deadline_ms = 10000;
        prometheus_refusal_window_ms = 10000;
        prometheus_pass_yield = prometheus_yield;
        prometheus_pass_check_lines = 256;
        prometheus_slice_us = 1000;
        NuvTest::TearDown();
    }
};

// The log lines about refused requests, each with the peer's port written
// as P (the client's port changes from run to run).
std::vector<std::string> refusal_lines(const LogCapture &log)
{
    static const std::regex port("127\\.0\\.0\\.1:[0-9]+");
    std::vector<std::string> out;
    for (const std::string &l : log.lines())
        if (l.find("prometheus: refused ") != std::string::npos)
            out.push_back(std::regex_replace(l.substr(l.find("prometheus: ")), port, "127.0.0.1:P"));
    return out;
}

// Starts a scrape server on 127.0.0.1 with an ephemeral port.
uint16_t start_scrape(nuv_prometheus *p)
{
    nuv_netaddr a;
    EXPECT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
    EXPECT_EQ(nuv_prometheus_start(p, &a), 0);
    EXPECT_NE(a.port, 0u);
    return static_cast<uint16_t>(a.port);
}

} // namespace

TEST_F(ExporterTest, NullExporterDoesNothing)
{
    run_in_loop([] {
        nuv_netaddr a;
        ASSERT_EQ(nuv_parse_netaddr("127.0.0.1:0", &a), 0);
        nuv_prometheus_push_params pp{"127.0.0.1:1", "job", 1000, 0};
        EXPECT_EQ(nuv_prometheus_start(nullptr, &a), 0);
        EXPECT_EQ(nuv_prometheus_start_push(nullptr, &pp), 0);
        EXPECT_EQ(nuv_prometheus_start_logging(nullptr, "x", 1000), 0);
        nuv_prometheus_stop(nullptr);
        nuv_prometheus_free(nullptr);
    });
}

TEST_F(ExporterTest, EmptyRegistryExchangeByteForByte)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        std::string r = in_thread([&] { return exchange(port, {"GET /metrics HTTP/1.1\r\n\r\n"}); });
        EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n" + content_type + "Connection: close\r\n\r\n# EOF\n");
        nuv_prometheus_stop(p);
        EXPECT_EQ(p->ctx, nullptr);
        nuv_prometheus_free(p);
    });
}

TEST_F(ExporterTest, ServesRequestsSplitAnyway)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "queue_depth", "Items waiting.", nullptr);
        nuv_stats_setv(g, nullptr, 21.5);
        uint16_t port = start_scrape(p);
        const std::string want = response_for(serialize(p));
        const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nUser-Agent: test\r\n\r\n";
        std::vector<std::string> bytes;
        for (char c : req)
            bytes.emplace_back(1, c);
        EXPECT_EQ(in_thread([&] { return exchange(port, bytes, 2); }), want) << "one byte per read";
        size_t end = req.size() - 4;
        EXPECT_EQ(in_thread([&] { return exchange(port, {req.substr(0, end + 2), req.substr(end + 2)}, 20); }), want)
            << "end of head split between reads";
        EXPECT_EQ(in_thread([&] { return exchange(port, {"GET /metrics HTTP/1.1\r\n\r\n"}); }), want)
            << "shortest request";
        // A second request on the same connection is ignored: one response, then close.
        EXPECT_EQ(in_thread([&] {
                      return exchange(port, {"GET /metrics HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n"});
                  }),
                  want);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(g);
    });
}

namespace {

std::string serialize_004(nuv_prometheus *p)
{
    bufqueue q;
    bufqueue_init(&q);
    prometheus_body(p, &q, false, TEXT_004);
    std::string s = bufqueue_string(&q);
    bufqueue_clear(&q);
    return s;
}

// A response split into its status line, its header lines and its body.
struct http_response {
    std::string status, headers, body;
    bool complete = false; // a blank line and exactly Content-Length body bytes
};

http_response split_response(const std::string &r)
{
    http_response out;
    size_t eol = r.find("\r\n"), end = r.find("\r\n\r\n");
    if (eol == std::string::npos || end == std::string::npos)
        return out;
    out.status = r.substr(0, eol);
    out.headers = r.substr(eol, end + 2 - eol);
    out.body = r.substr(end + 4);
    std::smatch m;
    std::regex len("\r\nContent-Length: ([0-9]+)\r\n");
    out.complete = std::regex_search(out.headers, m, len) && std::stoul(m[1].str()) == out.body.size();
    return out;
}

std::string gunzip(const std::string &z)
{
#if NUV_TEST_GUNZIP
    std::string out(16 << 20, '\0');
    size_t got = 0;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    libdeflate_result rc = libdeflate_gzip_decompress(d, z.data(), z.size(), out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    if (rc != LIBDEFLATE_SUCCESS)
        return "<not gzip>";
    out.resize(got);
    return out;
#else
    return z;
#endif
}

} // namespace

// Every method, path, version, header casing and negotiation the server
// tells apart, with the exact status line, the format, the encoding and the
// body that each gets.
TEST_F(ExporterTest, RequestTableOfStatusLines)
{
    LogCapture log;
    const std::string om_type = "application/openmetrics-text; version=1.0.0; charset=utf-8";
    const std::string t4_type = "text/plain; version=0.0.4; charset=utf-8";
    const std::string refusal_type = "text/plain; charset=utf-8";
    const bool gz = prometheus_gzip_available();
    struct request_case {
        std::string request, status, type;
        enum { OM, T4, REFUSAL, HEAD_ONLY } body;
        bool gzip;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", om_type, request_case::OM, false},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", om_type, request_case::OM, false},
        {"GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", om_type, request_case::OM, false},
        {"GET /metrics HTTP/1.1\nhost: a\n\n", "HTTP/1.1 200 OK", om_type, request_case::OM, false},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", om_type, request_case::HEAD_ONLY, false},
        {"HEAD /metrics HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n", "HTTP/1.1 200 OK", om_type,
         request_case::HEAD_ONLY, gz},
        {"GET /metrics HTTP/1.1\r\naccept: text/plain\r\n\r\n", "HTTP/1.1 200 OK", t4_type, request_case::T4, false},
        {"GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text;q=0,text/plain\r\n\r\n", "HTTP/1.1 200 OK",
         t4_type, request_case::T4, false},
        {"GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text, text/plain\r\n\r\n", "HTTP/1.1 200 OK",
         om_type, request_case::OM, false},
        {"GET /metrics HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 200 OK", om_type, request_case::OM, false},
        {"GET /metrics HTTP/1.1\r\nAccept: text/*, application/openmetrics-text;q=0.5\r\n\r\n", "HTTP/1.1 200 OK",
         t4_type, request_case::T4, false},
        {"GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text;q=0\r\n\r\n", "HTTP/1.1 406 Not Acceptable",
         refusal_type, request_case::REFUSAL, false},
        {"HEAD /metrics HTTP/1.1\r\nAccept: application/json\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 406 Not Acceptable", refusal_type, request_case::HEAD_ONLY, false},
        {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", "HTTP/1.1 200 OK", om_type, request_case::OM, gz},
        {"GET /metrics HTTP/1.1\r\nACCEPT-ENCODING: deflate, GZIP;q=0.5\r\nAccept: text/plain\r\n\r\n",
         "HTTP/1.1 200 OK", t4_type, request_case::T4, gz},
        {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\n\r\n", "HTTP/1.1 200 OK", om_type, request_case::OM,
         false},
        {"GET /metrics HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n", "HTTP/1.1 200 OK", om_type, request_case::OM,
         false},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", refusal_type, request_case::REFUSAL, false},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", refusal_type, request_case::REFUSAL, false},
        {"HEAD /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", refusal_type, request_case::HEAD_ONLY,
         false},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed", refusal_type,
         request_case::REFUSAL, false},
        {"get /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", refusal_type, request_case::REFUSAL,
         false},
        {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", refusal_type,
         request_case::REFUSAL, false},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", refusal_type, request_case::REFUSAL, false},
        {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request", refusal_type,
         request_case::REFUSAL, false},
        {"GET /metrics?" + std::string(600, 'q') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long", refusal_type,
         request_case::REFUSAL, false},
        {"GET /metrics HTTP/1.1\r\nAccept: " + std::string(600, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", refusal_type, request_case::REFUSAL, false},
    };
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
        static const char *const labels[] = {"op", nullptr};
        nuv_metric *c = nuv_stats_new_counter_v(r, "io_requests", "Requests served.", labels);
        const char *lv[] = {"read", nullptr};
        nuv_stats_addv(c, lv, 12);
        uint16_t port = start_scrape(p);
        const std::string om = serialize(p), t4 = serialize_004(p);
        ASSERT_EQ(t4, "# HELP io_requests_total Requests served.\n# TYPE io_requests_total counter\n"
                      "io_requests_total{op=\"read\"} 12\n");
        for (const auto &k : cases) {
            SCOPED_TRACE(k.request.substr(0, 80));
            http_response got = split_response(in_thread([&] { return exchange(port, {k.request}); }));
            EXPECT_EQ(got.status, k.status);
            EXPECT_EQ(header_value(got.headers, "Content-Type"), k.type);
            EXPECT_EQ(header_value(got.headers, "Connection"), "close");
            EXPECT_EQ(header_value(got.headers, "Content-Encoding"), k.gzip ? "gzip" : "<none>");
            std::string body = k.gzip ? gunzip(got.body) : got.body;
            switch (k.body) {
            case request_case::OM:
                EXPECT_TRUE(got.complete);
                EXPECT_EQ(body, om);
                break;
            case request_case::T4:
                EXPECT_TRUE(got.complete);
                EXPECT_EQ(body, t4);
                break;
            case request_case::REFUSAL:
                EXPECT_TRUE(got.complete);
                EXPECT_EQ(body, k.status.substr(13) + "\n");
                break;
            case request_case::HEAD_ONLY:
                EXPECT_EQ(got.body, "");
                if (k.status == "HTTP/1.1 200 OK" && !k.gzip) {
                    EXPECT_EQ(header_value(got.headers, "Content-Length"), std::to_string(om.size()));
                }
                break;
            }
        }
        // A header line split between two reads is found.
        const std::string req = "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\nAccept: text/plain\r\n\r\n";
        for (size_t cut : {size_t{24}, size_t{30}, size_t{38}, size_t{40}, size_t{55}, req.size() - 3}) {
            SCOPED_TRACE(cut);
            http_response got = split_response(
                in_thread([&] { return exchange(port, {req.substr(0, cut), req.substr(cut)}, 20); }));
            EXPECT_EQ(got.status, "HTTP/1.1 200 OK");
            EXPECT_EQ(header_value(got.headers, "Content-Type"), t4_type);
            EXPECT_EQ(header_value(got.headers, "Content-Encoding"), gz ? "gzip" : "<none>");
            EXPECT_EQ(gz ? gunzip(got.body) : got.body, t4);
        }
        // Each refusal names the peer and the status; the second and later
        // of a status in one burst are counted instead (and told at stop).
        const std::vector<std::string> first = {
            "prometheus: refused a request from 127.0.0.1:P: 406 Not Acceptable",
            "prometheus: refused a request from 127.0.0.1:P: 404 Not Found",
            "prometheus: refused a request from 127.0.0.1:P: 405 Method Not Allowed",
            "prometheus: refused a request from 127.0.0.1:P: 505 HTTP Version Not Supported",
            "prometheus: refused a request from 127.0.0.1:P: 400 Bad Request",
            "prometheus: refused a request from 127.0.0.1:P: 414 URI Too Long",
            "prometheus: refused a request from 127.0.0.1:P: 431 Request Header Fields Too Large",
        };
        EXPECT_EQ(refusal_lines(log), first);
        EXPECT_EQ(log.count("prometheus:"), first.size());

        // A peer that ends its stream before the end of the head gets nothing.
        log.clear();
        EXPECT_EQ(in_thread([&] {
                      int fd = tcp_connect(port);
                      send_all(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
                      shutdown(fd, SHUT_WR);
                      std::string resp = read_all(fd);
                      close(fd);
                      return resp;
                  }),
                  "");
        EXPECT_TRUE(log.contains("prometheus: received incomplete request"));
        log.clear();
        nuv_prometheus_stop(p);
        EXPECT_EQ(refusal_lines(log),
                  (std::vector<std::string>{
                      "prometheus: refused 1 more request with 406 Not Acceptable within 10000 ms, the last from "
                      "127.0.0.1:P",
                      "prometheus: refused 2 more requests with 404 Not Found within 10000 ms, the last from "
                      "127.0.0.1:P",
                      "prometheus: refused 1 more request with 405 Method Not Allowed within 10000 ms, the last from "
                      "127.0.0.1:P",
                      "prometheus: refused 1 more request with 400 Bad Request within 10000 ms, the last from "
                      "127.0.0.1:P",
                  }));
        nuv_prometheus_free(p);
        nuv_stats_free_metric(c);
    });
}

// A scraper that names the delimited protobuf stream gets it (gzip as
// asked), the same bytes as the pass writes; one that does not gets the
// text, where a native histogram is its count, sum and one +Inf bucket.
TEST_F(ExporterTest, ProtobufForAScraperThatAsksForItAndTextOtherwise)
{
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_native_opts o{};
        o.schema = 3;
        o.max_buckets = 160;
        nuv_metric *h = nuv_stats_new_native_hist_v(NUV_PROMETHEUS_REGISTRY(p), "lat", "Latency.", &o, nullptr);
        nuv_stats_observev(h, nullptr, 0.25);
        nuv_stats_observev(h, nullptr, 3);
        bufqueue q;
        bufqueue_init(&q);
        prometheus_body(p, &q, false, TEXT_PROTOBUF);
        const std::string pb = bufqueue_string(&q);
        bufqueue_clear(&q);
        ASSERT_GT(pb.size(), 20u);
        const uint16_t port = start_scrape(p);
        const std::string accept =
            "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
            "application/openmetrics-text;version=1.0.0;q=0.8,text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n";
        for (bool gz : {false, true}) {
            if (gz && !prometheus_gzip_available())
                continue;
            const std::string req = "GET /metrics HTTP/1.1\r\n" + accept +
                                    (gz ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
            http_response got = split_response(in_thread([&] { return exchange(port, {req}); }));
            EXPECT_EQ(got.status, "HTTP/1.1 200 OK");
            EXPECT_TRUE(got.complete);
            EXPECT_EQ(header_value(got.headers, "Content-Type"),
                      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
            EXPECT_EQ(gz ? gunzip(got.body) : got.body, pb);
        }
        http_response text = split_response(in_thread([&] { return exchange(port, {"GET /metrics HTTP/1.1\r\n\r\n"}); }));
        EXPECT_EQ(header_value(text.headers, "Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
        EXPECT_EQ(text.body, "# HELP lat Latency.\n# TYPE lat histogram\nlat_bucket{le=\"+Inf\"} 2\nlat_sum 3.25\n"
                             "lat_count 2\n# EOF\n");
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(h);
    });
}

// A client that asks wrongly over and over (a scanner, a misconfigured
// target) gets one line per status and burst, not one per request: the
// first refusal as it comes, then the number of the others when the window
// ends, by itself or at stop. After that window a refusal is logged again.
TEST_F(ExporterTest, RefusalsOfOneBurstAreLoggedOnceAndCounted)
{
    LogCapture log;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        auto refused = [&](const std::string &request, int n) {
            in_thread([&] {
                for (int i = 0; i < n; i++)
                    exchange(port, {request});
                return 0;
            });
        };
        refused("GET /favicon.ico HTTP/1.1\r\n\r\n", 50);
        refused("GET /metrics\r\n\r\n", 30);
        EXPECT_EQ(refusal_lines(log), (std::vector<std::string>{
                                          "prometheus: refused a request from 127.0.0.1:P: 404 Not Found",
                                          "prometheus: refused a request from 127.0.0.1:P: 400 Bad Request",
                                      }));
        // A client's mistake is no error of the host.
        EXPECT_EQ(log.count_at(1, "prometheus: refused "), 2u);
        log.clear();
        nuv_prometheus_stop(p);
        EXPECT_EQ(refusal_lines(log),
                  (std::vector<std::string>{
                      "prometheus: refused 49 more requests with 404 Not Found within 10000 ms, the last from "
                      "127.0.0.1:P",
                      "prometheus: refused 29 more requests with 400 Bad Request within 10000 ms, the last from "
                      "127.0.0.1:P",
                  }));
        EXPECT_EQ(log.count_at(1, "prometheus: refused "), 2u);

        // A window that ends while the server runs tells its count then.
        log.clear();
        prometheus_refusal_window_ms = 2000;
        port = start_scrape(p);
        refused("GET / HTTP/1.1\r\n\r\n", 3);
        const std::string counted =
            "prometheus: refused 2 more requests with 404 Not Found within 2000 ms, the last from 127.0.0.1:P";
        EXPECT_TRUE(await([&] { return refusal_lines(log).size() == 2; }));
        EXPECT_EQ(refusal_lines(log), (std::vector<std::string>{
                                          "prometheus: refused a request from 127.0.0.1:P: 404 Not Found",
                                          counted,
                                      }));
        refused("GET / HTTP/1.1\r\n\r\n", 1);
        EXPECT_EQ(refusal_lines(log).back(), "prometheus: refused a request from 127.0.0.1:P: 404 Not Found");
        nuv_prometheus_stop(p);
        EXPECT_EQ(refusal_lines(log).size(), 3u);
        nuv_prometheus_free(p);
    });
}

TEST_F(ExporterTest, GzipRoundTrips)
{
    if (!prometheus_gzip_available())
        GTEST_SKIP() << "built without libdeflate";
    std::string text;
    for (int i = 0; i < 200000; i++)
        text += "line_" + std::to_string(i * 7919 % 100003) + " " + std::to_string(i) + "\n";
    for (const std::string &in : {text, std::string()}) {
        bufqueue body, z;
        bufqueue_init(&body);
        bufqueue_init(&z);
        body.bufsize = prometheus_body_bufsize;
        __bufqueue_write(NUV_SITE, &body, in.data(), in.size());
        prometheus_gzip_into(&body, &z);
        EXPECT_EQ(bufqueue_string(&body), in); // only read
        std::string packed = bufqueue_string(&z);
        bufqueue_clear(&body);
        bufqueue_clear(&z);
        EXPECT_LT(packed.size(), in.size() / 2 + 40);
        EXPECT_EQ(gunzip(packed), in);
    }
}

TEST_F(ExporterTest, SilentPeerIsDroppedAtTheDeadline)
{
    LogCapture log;
    prometheus_io_deadline_ms = 300;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(in_thread([&] { return exchange(port, {"GET /met"}); }), "");
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(waited, 0.25);
        EXPECT_TRUE(log.contains("prometheus: failed to read request"));
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

TEST_F(ExporterTest, RequestLimitOfOneMebibyte)
{
    LogCapture log;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        std::string head = "GET /metrics HTTP/1.1\r\n";
        std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
        while (head.size() < 1048576 + 4096)
            head += filler;
        // Refused with 431; the rest of the request is read and dropped, so
        // the peer gets the whole answer rather than a reset.
        http_response got = split_response(in_thread([&] { return exchange(port, {head}); }));
        EXPECT_EQ(got.status, "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_TRUE(got.complete);
        EXPECT_TRUE(log.contains("prometheus: refused a request from 127.0.0.1:"));
        EXPECT_TRUE(log.contains(": 431 Request Header Fields Too Large"));
        // A large head that ends well below the limit is served.
        std::string big = "GET /metrics HTTP/1.1\r\n";
        while (big.size() < 200000)
            big += filler;
        big += "\r\n";
        EXPECT_EQ(in_thread([&] { return exchange(port, {big}); }), response_for("# EOF\n"));
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

TEST_F(ExporterTest, AddressInUseFailsAndLeavesTheExporterIdle)
{
    LogCapture log;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus *q = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        nuv_netaddr a;
        std::string text = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(nuv_parse_netaddr(text.c_str(), &a), 0);
        EXPECT_EQ(nuv_prometheus_start(q, &a), -NUV_EADDRINUSE);
        EXPECT_EQ(q->ctx, nullptr);
        EXPECT_EQ(q->waitgroup.count, 0);
        EXPECT_TRUE(log.contains("prometheus: failed to listen on '" + text + "'"));
        nuv_prometheus_free(q);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

TEST_F(ExporterTest, StopWithConnectionsOpenClosesEverything)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        std::vector<int> idle;
        for (int i = 0; i < 20; i++)
            idle.push_back(tcp_connect(port));
        sleep_in_loop(50);
        EXPECT_EQ(p->waitgroup.count, 21); // the accept coroutine and one per connection
        nuv_prometheus_stop(p);
        EXPECT_EQ(p->waitgroup.count, 0);
        EXPECT_EQ(p->ctx, nullptr);
        for (int fd : idle) {
            char c;
            EXPECT_EQ(recv(fd, &c, 1, 0), 0) << "the connection is closed without response";
            close(fd);
        }
        EXPECT_LT(tcp_connect(port, 500), 0) << "the listening socket is closed";
        // Another publisher on the same exporter after stop.
        uint16_t port2 = start_scrape(p);
        EXPECT_EQ(in_thread([&] { return exchange(port2, {"GET /metrics HTTP/1.1\r\n\r\n"}); }),
                  response_for("# EOF\n"));
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

// Regression: from a coroutine whose context was cancelled (a host that
// cancels its root context on SIGTERM, then cleans up) or is past its
// deadline, stop returned at once with the publisher's coroutines still
// counted, and the free that followed ended the process.
TEST_F(ExporterTest, StopWaitsForEveryCoroutineWhateverTheCallersContext)
{
    const struct {
        const char *what;
        std::function<void()> spoil;
        int code;
    } cases[] = {
        {"cancelled", [] { nuv_context_cancel(nuv_co_current()->ctx); }, -ECANCELED},
        {"past its deadline",
         [] {
             nuv_co_ctx_set_timeout(1);
             sleep_in_loop(5);
         },
         -ETIMEDOUT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_in_loop([&] {
            nuv_prometheus *p = nuv_prometheus_alloc();
            uint16_t port = start_scrape(p);
            int idle[] = {tcp_connect(port), tcp_connect(port)};
            sleep_in_loop(50);
            ASSERT_EQ(p->waitgroup.count, 3);
            c.spoil();
            nuv_context *caller = nuv_co_current()->ctx;
            int64_t ms = 1;
            ASSERT_EQ(nuv_co_io_wait_cancelable(&ms), c.code) << "the caller's waits fail at once";
            nuv_prometheus_stop(p);
            EXPECT_EQ(p->waitgroup.count, 0);
            EXPECT_EQ(p->ctx, nullptr);
            EXPECT_EQ(nuv_co_current()->ctx, caller) << "the caller's context is back in place";
            ms = 1;
            EXPECT_EQ(nuv_co_io_wait_cancelable(&ms), c.code);
            for (int fd : idle) {
                char b;
                EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "closed by its coroutine before stop returned";
                close(fd);
            }
            if (p->waitgroup.count == 0)
                nuv_prometheus_free(p);
        });
    }
}

TEST_F(ExporterTest, MetricsOutliveTheExporter)
{
    nuv_metric *c = nullptr;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        c = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "jobs", "Jobs.", nullptr);
        start_scrape(p);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
    nuv_stats_addv(c, nullptr, 1);
    EXPECT_EQ(nuv_stats_getv(c, nullptr), 1.0);
    nuv_stats_free_metric(c);
}

using ExporterDeathTest = ExporterTest;

TEST_F(ExporterDeathTest, MisuseEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_in_loop([] {
                     nuv_prometheus *p = nuv_prometheus_alloc();
                     start_scrape(p);
                     nuv_netaddr a;
                     nuv_parse_netaddr("127.0.0.1:0", &a);
                     nuv_prometheus_start(p, &a);
                 }),
                 "nuv_prometheus_start");
    EXPECT_DEATH(run_in_loop([] {
                     nuv_prometheus *p = nuv_prometheus_alloc();
                     start_scrape(p);
                     nuv_prometheus_free(p);
                 }),
                 "nuv_prometheus_free");
    EXPECT_DEATH(
        {
            nuv_prometheus *p = nuv_prometheus_alloc();
            nuv_netaddr a;
            nuv_parse_netaddr("127.0.0.1:0", &a);
            nuv_prometheus_start(p, &a); // no event loop on this thread
        },
        "nuv_prometheus_start");
    EXPECT_DEATH(
        {
            nuv_prometheus *p = nuv_prometheus_alloc();
            nuv_prometheus_start_logging(p, "x", 1000); // not inside a coroutine
        },
        "nuv_prometheus_start_logging");
    EXPECT_DEATH(nuv_prometheus_set_max_connections(nuv_prometheus_alloc(), 0), "nuv_prometheus_set_max_connections");
}

// ---------------------------------------------------------------------------
// Push client against a gateway played by the test.

namespace {

struct push_request {
    std::string head, body;
    std::chrono::steady_clock::time_point at; // when the request was read whole
};

// A one-thread HTTP peer: accepts up to `count` connections (or stops after
// `limit_ms`), records each request and answers with `answer` (or with
// nothing, closing at once, when close_only is set; or never, when silent;
// or a byte every trickle_ms; or a reset after reset_ms). Every wait ends
// early once the test is done with it (the destructor).
class fake_gateway {
public:
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string delete_answer = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
    bool close_only = false;
    std::atomic<bool> silent{false};
    int trickle_ms = 0;
    int reset_ms = -1;
    std::vector<push_request> requests;
    uint16_t port = 0;

    fake_gateway()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~fake_gateway()
    {
        quit_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

    void serve(int count, int limit_ms = 10000)
    {
        thread_ = std::thread([=, this] {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
            auto pause = [&](int ms) {
                auto until = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
                while (!quit_ && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            };
            for (int i = 0; i < count && !quit_ && std::chrono::steady_clock::now() < end; i++) {
                timeval tv{0, 100000};
                setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    i--;
                    continue;
                }
                timeval ctv{5, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &ctv, sizeof ctv);
                std::string all = read_all(c); // the client half-closes after its request
                push_request r;
                size_t cut = all.find("\r\n\r\n");
                r.head = all.substr(0, cut == std::string::npos ? all.size() : cut + 4);
                r.body = cut == std::string::npos ? "" : all.substr(cut + 4);
                r.at = std::chrono::steady_clock::now();
                {
                    std::lock_guard<std::mutex> g(mu_);
                    requests.push_back(r);
                }
                const std::string &reply = r.head.compare(0, 7, "DELETE ") == 0 ? delete_answer : answer;
                if (reset_ms >= 0) {
                    pause(reset_ms);
                    linger l{1, 0}; // the close sends a reset
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                } else if (trickle_ms > 0) {
                    for (size_t k = 0; k < reply.size() && !quit_ && send(c, &reply[k], 1, MSG_NOSIGNAL) == 1; k++)
                        pause(trickle_ms);
                } else if (silent) {
                    pause(limit_ms / 2);
                } else if (!close_only) {
                    send_all(c, r.head.compare(0, 7, "DELETE ") == 0 ? delete_answer : answer);
                }
                close(c);
            }
            done = true;
        });
    }
    size_t received()
    {
        std::lock_guard<std::mutex> g(mu_);
        return requests.size();
    }
    std::atomic<bool> done{false};

private:
    std::atomic<bool> quit_{false};
    int fd_;
    std::thread thread_;
    std::mutex mu_;
};

void wait_until(const std::function<bool()> &cond, int limit_ms = 10000)
{
    for (int waited = 0; !cond() && waited < limit_ms; waited += 5)
        sleep_in_loop(5);
}

} // namespace

TEST_F(ExporterTest, PushRequestAndInstanceIds)
{
    LogCapture log;
    fake_gateway gw;
    gw.serve(5); // two pushes and a delete, then one push and a delete
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "queue_depth", "Items waiting.", nullptr);
        nuv_metric *c = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "jobs", "Jobs.", nullptr);
        nuv_stats_setv(g, nullptr, 3);
        std::string addr = gw.addr();
        nuv_prometheus_push_params pp{addr.c_str(), "node_a", 30, 0};
        ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
        wait_until([&] { return gw.received() >= 2; });
        nuv_prometheus_stop(p);
        EXPECT_EQ(p->job, nullptr);
        EXPECT_EQ(p->host, nullptr);
        size_t first = gw.received();
        ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
        wait_until([&] { return gw.received() >= first + 1; });
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(g);
        nuv_stats_free_metric(c);
    });
    ASSERT_EQ(gw.requests.size(), 5u);
    // PUT PUT DELETE (first start), PUT DELETE (second start).
    const char *methods[] = {"PUT", "PUT", "DELETE", "PUT", "DELETE"};
    std::string ids[5];
    for (int i = 0; i < 5; i++) {
        const auto &r = gw.requests[static_cast<size_t>(i)];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.head, m, std::regex(std::string(methods[i]) +
                                                           " /metrics/job/node_a/instance/([0-9a-f]{32}) "
                                                           "HTTP/1\\.1\r\n[^]*")))
            << r.head;
        ids[i] = m[1];
        EXPECT_EQ(header_value(r.head, "Host"), "127.0.0.1");
        EXPECT_EQ(header_value(r.head, "Content-Length"), std::to_string(r.body.size()));
        if (methods[i][0] == 'P') {
            EXPECT_EQ(header_value(r.head, "Content-Type"),
                      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
            EXPECT_EQ(protobuf_decode("decode.py", r.body), R"(family {
  name: "queue_depth"
  help: "Items waiting."
  type: GAUGE
  metric {
    gauge {
      value: 3
    }
  }
}
family {
  name: "jobs_total"
  help: "Jobs."
  type: COUNTER
  metric {
    counter {
      value: 0
    }
  }
}
)");
        } else {
            EXPECT_EQ(r.body, "");
        }
    }
    EXPECT_EQ(ids[0], ids[1]) << "one id for every push of a start";
    EXPECT_EQ(ids[1], ids[2]) << "the delete names the start's group";
    EXPECT_NE(ids[2], ids[3]) << "a new id after a restart";
    EXPECT_EQ(ids[3], ids[4]);
    EXPECT_FALSE(log.contains("prometheus:")) << "200 and 202 answers log nothing";
}

TEST_F(ExporterTest, GroupDeleteFailuresAreLoggedAndBoundedByTheDeadline)
{
    struct delete_case {
        const char *answer;
        bool silent;
        const char *logged;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
         "prometheus: unexpected response 'HTTP/1.1 404 Not Found'"},
        {"", true, "prometheus: failed to read response"},
    };
    prometheus_io_deadline_ms = 300;
    for (auto &c : cases) {
        LogCapture log;
        fake_gateway gw;
        gw.delete_answer = c.answer;
        gw.silent = false;
        gw.serve(2, 3000);
        run_in_loop([&] {
            nuv_prometheus *p = nuv_prometheus_alloc();
            std::string addr = gw.addr();
            nuv_prometheus_push_params pp{addr.c_str(), "job", 100000, 0};
            ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
            wait_until([&] { return gw.received() >= 1; }, 5000);
            gw.silent = c.silent;
            auto t0 = std::chrono::steady_clock::now();
            nuv_prometheus_stop(p);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
            nuv_prometheus_free(p);
        });
        EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
        EXPECT_EQ(log.count("prometheus:"), 1u) << c.logged;
    }
}

// A stop ends a pending exchange with the gateway at once, except that the
// answer of a push whose request is out gets a short grace (so the gateway
// has stored the push before the group's delete reaches it); the delete has
// a short deadline of its own. However the gateway behaves (with the
// production push deadline of 10 s), stop returns within 3 s, logging what
// failed and no cancellation.
TEST_F(ExporterTest, StopIsBoundedWhateverTheGatewayDoes)
{
    struct gateway_case {
        const char *what;
        bool silent;
        int trickle_ms, reset_ms;
        const char *logged; // twice: the push's answer, then the delete's
        int min_ms;         // stop took this long at least: the grace for the answer, the delete
    } cases[] = {
        {"accepts and never answers", true, 0, -1, "prometheus: failed to read response: Connection timed out", 2400},
        {"answers a byte every 100 ms", false, 100, -1, "prometheus: failed to read response: Connection timed out",
         2400},
        {"resets after 300 ms", false, 0, 300, "prometheus: failed to read response: Connection reset by peer", 250},
    };
    for (const gateway_case &c : cases) {
        LogCapture log;
        fake_gateway gw;
        gw.silent = c.silent;
        gw.trickle_ms = c.trickle_ms;
        gw.reset_ms = c.reset_ms;
        gw.answer = std::string(600, 'x'); // no status line ends in the window
        gw.delete_answer = gw.answer;
        gw.serve(2, 20000);
        run_in_loop([&] {
            nuv_prometheus *p = nuv_prometheus_alloc();
            std::string addr = gw.addr();
            nuv_prometheus_push_params pp{addr.c_str(), "job", 100000, 0};
            ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
            wait_until([&] { return gw.received() >= 1; }, 5000); // the push is out, its answer awaited
            auto t0 = std::chrono::steady_clock::now();
            nuv_prometheus_stop(p);
            auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_LT(took, std::chrono::milliseconds(3000)) << c.what;
            EXPECT_GE(took, std::chrono::milliseconds(c.min_ms)) << c.what;
            nuv_prometheus_free(p);
        });
        EXPECT_EQ(log.count(c.logged), 2u) << c.what;
        EXPECT_EQ(log.count("prometheus:"), 2u) << c.what;
        EXPECT_EQ(log.count("Operation canceled"), 0u) << c.what;
    }
}

TEST_F(ExporterTest, PushRequestLineFormat)
{
    // The id halves 1 and 255 give this exact path.
    fake_gateway gw;
    gw.serve(1);
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        std::string addr = gw.addr();
        nuv_prometheus_push_params pp{addr.c_str(), "node_a", 100000, 0};
        ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
        p->instance_id[0] = 1; // before the push coroutine first runs
        p->instance_id[1] = 255;
        wait_until([&] { return gw.received() >= 1; });
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
    ASSERT_EQ(gw.requests.size(), 1u);
    EXPECT_EQ(gw.requests[0].head.substr(0, gw.requests[0].head.find("\r\n")),
              "PUT /metrics/job/node_a/instance/000000000000000100000000000000ff HTTP/1.1");
}

// For a gateway that refuses protobuf, the host asks for the 0.0.4 text:
// counters described under their sample name, as the gateway's text parser
// types them.
TEST_F(ExporterTest, PushText004OnRequest)
{
    fake_gateway gw;
    gw.serve(2);
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "queue_depth", "Items waiting.", nullptr);
        nuv_metric *c = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "jobs", "Jobs.", nullptr);
        nuv_stats_setv(g, nullptr, 3);
        std::string addr = gw.addr();
        nuv_prometheus_push_params pp{addr.c_str(), "node_a", 100000, 1};
        ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
        wait_until([&] { return gw.received() >= 1; });
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(g);
        nuv_stats_free_metric(c);
    });
    ASSERT_EQ(gw.requests.size(), 2u); // the push and the group's delete
    EXPECT_EQ(header_value(gw.requests[0].head, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(gw.requests[0].body, "# HELP queue_depth Items waiting.\n# TYPE queue_depth gauge\nqueue_depth 3\n"
                                   "# HELP jobs_total Jobs.\n# TYPE jobs_total counter\njobs_total 0\n");
    EXPECT_EQ(gw.requests[1].head.substr(0, 7), "DELETE ");
}

// ---------------------------------------------------------------------------
// The remote writer against a store played by the test.

namespace {

// The value of one sample line of the exporter's own metrics.
double own_metric(nuv_prometheus *p, const std::string &series)
{
    bufqueue q;
    bufqueue_init(&q);
    nuv_stats_serialize_all(NUV_PROMETHEUS_REGISTRY(p), &q);
    const std::string text = bufqueue_string(&q);
    bufqueue_clear(&q);
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

nuv_prometheus_remote_write_params rw_params(const std::string &url, int32_t interval_ms)
{
    nuv_prometheus_remote_write_params w{};
    w.url = url.c_str();
    w.job = "node";
    w.instance = "h:1";
    w.interval_ms = interval_ms;
    return w;
}

// A decoded remote-write request without its samples' timestamps, which are
// the publication's clock and so differ from run to run.
std::string without_timestamps(const std::string &decoded)
{
    return std::regex_replace(decoded, std::regex("    timestamp: \\d+\n"), "");
}

} // namespace

// The request as the protocol has it, the authorization header in it and
// in no log line, and the body decoded from its snappy form field by field.
TEST_F(ExporterTest, RemoteWriteRequestHeadersAndBody)
{
    LogCapture log;
    fake_gateway store;
    store.answer = "HTTP/1.1 204 No Content\r\n\r\n";
    store.serve(2); // the first publication and the last one at stop
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "queue_depth", "Items waiting.", nullptr);
        nuv_stats_setv(g, nullptr, 3);
        const std::string url = store.addr() + "/api/v1/write";
        nuv_prometheus_remote_write_params w = rw_params(url, 100000);
        w.authorization = "Bearer s3cret";
        ASSERT_EQ(nuv_prometheus_start_remote_write(p, &w), 0);
        wait_until([&] { return store.received() >= 1; });
        nuv_prometheus_stop(p);
        EXPECT_EQ(p->remote_write, nullptr);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(g);
    });
    ASSERT_EQ(store.requests.size(), 2u);
    const push_request &r = store.requests[0];
    EXPECT_EQ(r.head, "POST /api/v1/write HTTP/1.1\r\nHost: " + store.addr() + "\r\nUser-Agent: nuv_stats/" +
                          nuv_stats_version() +
                          "\r\nContent-Encoding: snappy\r\nContent-Type: application/x-protobuf\r\n"
                          "X-Prometheus-Remote-Write-Version: 0.1.0\r\nContent-Length: " +
                          std::to_string(r.body.size()) +
                          "\r\nAuthorization: Bearer s3cret\r\nConnection: close\r\n\r\n");
    std::string decoded = protobuf_decode("decode_write.py --snappy", r.body);
    // The time is the publication's: checked apart, then left out.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(decoded, m, std::regex("    timestamp: (\\d+)\n")));
    EXPECT_LT(std::abs(std::stoll(m[1]) - int64_t(get_real_time_ms())), 60000);
    decoded = without_timestamps(decoded);
    EXPECT_EQ(decoded, R"(timeseries {
  labels {
    name: "__name__"
    value: "queue_depth"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  samples {
    value: 3
  }
}
metadata {
  type: GAUGE
  metric_family_name: "queue_depth"
  help: "Items waiting."
}
)");
    EXPECT_FALSE(log.contains("prometheus:")) << "204 answers log nothing";
    EXPECT_FALSE(log.contains("s3cret"));
}

// A publication that gathers registries (here a thread registry's, with
// its constant label) is written like the exporter's own registry alone.
TEST_F(ExporterTest, RemoteWriteGathersEveryRegistry)
{
    fake_gateway store;
    store.answer = "HTTP/1.1 204 No Content\r\n\r\n";
    store.serve(2);
    nuv_stats_registry *r = nuv_stats_thread_registry_new();
    const char *names[] = {"thread", nullptr}, *values[] = {"1", nullptr};
    nuv_stats_registry_set_labels(r, names, values);
    nuv_metric *depth = nuv_stats_new_gauge_v(r, "depth", "Depth.", nullptr);
    nuv_stats_setv(depth, nullptr, 5);
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *own = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "own", "Own.", nullptr);
        nuv_stats_addv(own, nullptr, 2);
        nuv_prometheus_add_registry(p, r);
        const std::string url = store.addr() + "/w";
        nuv_prometheus_remote_write_params w = rw_params(url, 100000);
        ASSERT_EQ(nuv_prometheus_start_remote_write(p, &w), 0);
        wait_until([&] { return store.received() >= 1; });
        nuv_prometheus_stop(p);
        nuv_prometheus_remove_registry(p, r);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(own);
    });
    nuv_stats_free_metric(depth);
    nuv_stats_thread_registry_free(r);
    ASSERT_GE(store.requests.size(), 1u);
    const std::string decoded = without_timestamps(protobuf_decode("decode_write.py --snappy", store.requests[0].body));
    EXPECT_EQ(decoded, R"(timeseries {
  labels {
    name: "__name__"
    value: "own_total"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  samples {
    value: 2
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "depth"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "thread"
    value: "1"
  }
  samples {
    value: 5
  }
}
metadata {
  type: COUNTER
  metric_family_name: "own"
  help: "Own."
}
metadata {
  type: GAUGE
  metric_family_name: "depth"
  help: "Depth."
}
)");
}

// What the store answers decides: 4xx (but 429) drops the request with no
// try again, logged once per status; 5xx and 429 are tried again with the
// same bytes, 429 after its Retry-After; a store that never answers is
// given up at stop within 3 s (every queued request one try, the last
// publication included). The exporter's own metrics count each outcome.
TEST_F(ExporterTest, RemoteWriteVerdicts)
{
    struct verdict_case {
        const char *what;
        std::string answer;
        bool silent;
        size_t wait_for; // requests received before the stop
        int min_gap_ms;  // between the first two tries at least
        const char *logged;
        size_t logged_times; // exactly, or at least with `at_least`
        bool at_least;
        double ok, failed, min_retried;
    } cases[] = {
        {"400 is not tried again", "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad", false, 1, 0,
         "prometheus: remote-write store refused a request: 'HTTP/1.1 400 Bad Request'; dropped, not tried again", 1,
         false, 0, 2, 0},
        {"503 is tried again", "HTTP/1.1 503 Service Unavailable\r\n\r\n", false, 3, 0,
         "prometheus: remote-write store answered 'HTTP/1.1 503 Service Unavailable'", 3, true, 0, 2, 2},
        {"429 waits for Retry-After", "HTTP/1.1 429 Too Many Requests\r\nretry-after:  1\r\n\r\n", false, 2, 950,
         "prometheus: remote-write store answered 'HTTP/1.1 429 Too Many Requests'", 2, true, 0, 2, 1},
        {"a silent store is given up at stop", "", true, 1, 0,
         "prometheus: failed to read remote-write response: Connection timed out", 1, false, 0, 2, 0},
    };
    for (const verdict_case &c : cases) {
        LogCapture log;
        fake_gateway store;
        store.answer = c.answer;
        store.silent = c.silent;
        store.serve(int(c.wait_for) + 2, 20000);
        double ok = -1, failed = -1, retried = -1;
        std::chrono::steady_clock::duration stop_took{};
        run_in_loop([&] {
            nuv_prometheus *p = nuv_prometheus_alloc();
            nuv_prometheus_enable_metrics(p);
            const std::string url = store.addr() + "/w";
            nuv_prometheus_remote_write_params w = rw_params(url, 100000);
            ASSERT_EQ(nuv_prometheus_start_remote_write(p, &w), 0);
            wait_until([&] { return store.received() >= c.wait_for; }, 8000);
            auto t0 = std::chrono::steady_clock::now();
            nuv_prometheus_stop(p);
            stop_took = std::chrono::steady_clock::now() - t0;
            ok = own_metric(p, "nuv_prometheus_remote_write_requests_total{result=\"ok\"}");
            failed = own_metric(p, "nuv_prometheus_remote_write_requests_total{result=\"failed\"}");
            retried = own_metric(p, "nuv_prometheus_remote_write_requests_total{result=\"retried\"}");
            EXPECT_EQ(own_metric(p, "nuv_prometheus_remote_write_queue_length"), 0) << c.what;
            nuv_prometheus_free(p);
        });
        EXPECT_LT(stop_took, std::chrono::milliseconds(3500)) << c.what;
        ASSERT_GE(store.requests.size(), c.wait_for) << c.what;
        if (c.wait_for >= 2) {
            EXPECT_EQ(store.requests[1].body, store.requests[0].body) << c.what << ": a retry sends the same bytes";
            EXPECT_GE(store.requests[1].at - store.requests[0].at, std::chrono::milliseconds(c.min_gap_ms)) << c.what;
        }
        if (c.at_least)
            EXPECT_GE(log.count(c.logged), c.logged_times) << c.what;
        else
            EXPECT_EQ(log.count(c.logged), c.logged_times) << c.what;
        EXPECT_EQ(log.count("prometheus:"), log.count(c.logged)) << c.what << ": nothing else logged";
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(failed, c.failed) << c.what;
        EXPECT_GE(retried, c.min_retried) << c.what;
    }
}

// While the store is away, the queue keeps its bound: each publication
// beyond it pushes the oldest request out (counted as dropped); at stop the
// queued ones and the last publication get one try each.
TEST_F(ExporterTest, RemoteWriteQueueDropsTheOldestWhenFull)
{
    LogCapture log; // the refused connections
    std::string url;
    {
        fake_gateway closed; // bound, then closed: nobody listens there
        url = closed.addr() + "/w";
    }
    double dropped = -1, failed = -1, most_queued = 0;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(p);
        nuv_prometheus_remote_write_params w = rw_params(url, 10);
        w.queue_requests = 3;
        ASSERT_EQ(nuv_prometheus_start_remote_write(p, &w), 0);
        for (int i = 0; i < 40; i++) {
            sleep_in_loop(10);
            most_queued = std::max(most_queued, own_metric(p, "nuv_prometheus_remote_write_queue_length"));
        }
        nuv_prometheus_stop(p);
        dropped = own_metric(p, "nuv_prometheus_remote_write_requests_total{result=\"dropped\"}");
        failed = own_metric(p, "nuv_prometheus_remote_write_requests_total{result=\"failed\"}");
        EXPECT_EQ(own_metric(p, "nuv_prometheus_remote_write_requests_total{result=\"ok\"}"), 0);
        nuv_prometheus_free(p);
    });
    EXPECT_EQ(most_queued, 3);
    EXPECT_GE(dropped, 10); // about 40 publications, 3 kept
    EXPECT_EQ(failed, 3);   // the last three, tried once at stop
}

TEST_F(ExporterTest, RemoteWriteArgumentChecks)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        struct arg_case {
            const char *url, *job, *authorization;
            int32_t interval, queue, deadline, want;
        } cases[] = {
            {"127.0.0.1:9", "j", nullptr, 1000, 0, 0, NUV_PROMETHEUS_EINVAL},          // no path
            {"/api/v1/write", "j", nullptr, 1000, 0, 0, NUV_PROMETHEUS_EINVAL},        // no host
            {"127.0.0.1:9/a b", "j", nullptr, 1000, 0, 0, NUV_PROMETHEUS_EINVAL},      // a blank in the path
            {"127.0.0.1:9/w", "", nullptr, 1000, 0, 0, NUV_PROMETHEUS_EINVAL},         // no job
            {"127.0.0.1:9/w", "j", nullptr, 0, 0, 0, NUV_PROMETHEUS_EINVAL},           // no interval
            {"127.0.0.1:9/w", "j", nullptr, 1000, -1, 0, NUV_PROMETHEUS_EINVAL},       // a negative queue
            {"127.0.0.1:9/w", "j", nullptr, 1000, 1000001, 0, NUV_PROMETHEUS_EINVAL},  // too long a queue
            {"127.0.0.1:9/w", "j", nullptr, 1000, 0, -1, NUV_PROMETHEUS_EINVAL},       // a negative deadline
            {"127.0.0.1:9/w", "j", "Bearer a\r\nX: y", 1000, 0, 0, NUV_PROMETHEUS_EINVAL}, // a header injected
            {"nosuchhost.invalid:9/w", "j", nullptr, 1000, 0, 0, NUV_PROMETHEUS_ENOTFOUND},
        };
        LogCapture log;
        for (const arg_case &c : cases) {
            nuv_prometheus_remote_write_params w{c.url, c.job, nullptr, c.interval, c.queue, c.deadline,
                                                 c.authorization};
            EXPECT_EQ(nuv_prometheus_start_remote_write(p, &w), c.want) << c.url;
            EXPECT_EQ(p->ctx, nullptr) << c.url << ": nothing started";
            EXPECT_EQ(p->remote_write, nullptr) << c.url;
        }
        EXPECT_EQ(nuv_prometheus_start_remote_write(p, nullptr), NUV_PROMETHEUS_EINVAL);
        nuv_prometheus_free(p);
    });
}

TEST_F(ExporterTest, PushVerdicts)
{
    struct verdict_case {
        std::string answer;
        bool close_only, silent;
        const char *logged;
    } cases[] = {
        {"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", false, false,
         "prometheus: unexpected response 'HTTP/1.1 202 Accepted'"},
        {"HTTP/1.1 200 OK\nContent-Length: 0\n\n", false, false, "prometheus: unexpected response 'HTTP/1.1 200 OK'"},
        {"HTTP/1.1 200", false, false, "prometheus: unexpected response 'HTTP/1.1 200'"},
        {"", true, false, "prometheus: unexpected response ''"},
        // Bytes that are no text are shown escaped: a TLS alert record, a
        // control byte and a backslash inside a status line, an answer that
        // begins with its line end, bytes from 0x80 up.
        {std::string("\x15\x03\x03\x00\x02\x02\x28", 7), false, false,
         "prometheus: unexpected response '\\x15\\x03\\x03\\x00\\x02\\x02('"},
        {"HTTP/1.1 200 O\x01K\\\r\n\r\n", false, false, "prometheus: unexpected response 'HTTP/1.1 200 O\\x01K\\\\'"},
        {"\n\x01HTTP/1.1 200 OK\n", false, false, "prometheus: unexpected response '\\x0a\\x01HTTP/1.1 200 OK\\x0a'"},
        {"\xff\xfe\r\n", false, false, "prometheus: unexpected response '\\xff\\xfe'"},
        {"", false, true, "prometheus: failed to read response"},
    };
    prometheus_io_deadline_ms = 300;
    for (auto &c : cases) {
        LogCapture log;
        fake_gateway gw;
        gw.answer = c.answer;
        gw.close_only = c.close_only;
        gw.silent = c.silent;
        gw.serve(1, 2000);
        run_in_loop([&] {
            nuv_prometheus *p = nuv_prometheus_alloc();
            std::string addr = gw.addr();
            nuv_prometheus_push_params pp{addr.c_str(), "job", 100000, 0};
            ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
            wait_until([&] { return log.contains("prometheus:"); }, 5000);
            // What the push logged, before the stop's delete adds its own.
            EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
            EXPECT_EQ(log.count("prometheus:"), 1u) << c.logged;
            nuv_prometheus_stop(p);
            nuv_prometheus_free(p);
        });
    }
}

TEST_F(ExporterTest, PushArgumentChecks)
{
    LogCapture log;
    // A label longer than 63 bytes is refused by the resolver library itself,
    // so the name fails to resolve without any query leaving the machine.
    const std::string unknown = std::string(70, 'q') + ".nuv-test.invalid:9091";
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        struct {
            const char *addr, *job;
            int32_t interval;
            int32_t status;
        } cases[] = {
            {nullptr, "job", 1000, NUV_PROMETHEUS_EINVAL},
            {"127.0.0.1:9091", nullptr, 1000, NUV_PROMETHEUS_EINVAL},
            {"127.0.0.1:9091", "", 1000, NUV_PROMETHEUS_EINVAL},
            {"127.0.0.1:9091", "a/b", 1000, NUV_PROMETHEUS_EINVAL},
            {"127.0.0.1:9091", "a b", 1000, NUV_PROMETHEUS_EINVAL},
            {"127.0.0.1:9091", "caf\xc3\xa9", 1000, NUV_PROMETHEUS_EINVAL},
            // Path segments the gateway's router cleans away or redirects.
            {"127.0.0.1:9091", ".", 1000, NUV_PROMETHEUS_EINVAL},
            {"127.0.0.1:9091", "..", 1000, NUV_PROMETHEUS_EINVAL},
            {"127.0.0.1:9091", "job", 0, NUV_PROMETHEUS_EINVAL},
            {"127.0.0.1:9091", "job", -5, NUV_PROMETHEUS_EINVAL},
            {unknown.c_str(), "job", 1000, NUV_PROMETHEUS_ENOTFOUND},
            {"127.0.0.1", "job", 1000, NUV_PROMETHEUS_ENOTFOUND},
        };
        for (auto &c : cases) {
            nuv_prometheus_push_params pp{c.addr, c.job, c.interval, 0};
            EXPECT_EQ(nuv_prometheus_start_push(p, &pp), c.status) << (c.addr ? c.addr : "null") << " "
                                                                    << (c.job ? c.job : "null");
            EXPECT_EQ(p->ctx, nullptr);
            EXPECT_EQ(p->job, nullptr);
            EXPECT_EQ(p->host, nullptr);
        }
        EXPECT_TRUE(log.contains("prometheus: failed to resolve '" + unknown + "'; error 4 (host not found)"));
        nuv_prometheus_free(p);
    });
    EXPECT_EQ(job_name_valid("A-Za-z0-9$&+-.:=_~"), 1);
    EXPECT_EQ(job_name_valid("a%b"), 0);
    EXPECT_EQ(job_name_valid("..."), 1);
    EXPECT_EQ(job_name_valid(".a"), 1);
    EXPECT_EQ(job_name_valid("a.."), 1);
}

TEST_F(ExporterTest, GatewayDownIsLoggedAndRetried)
{
    LogCapture log;
    uint16_t port;
    {
        fake_gateway closed; // bound, then closed: nobody listens there
        port = closed.port;
    }
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        std::string addr = "127.0.0.1:" + std::to_string(port);
        nuv_prometheus_push_params pp{addr.c_str(), "job", 20, 0};
        ASSERT_EQ(nuv_prometheus_start_push(p, &pp), 0);
        wait_until([&] { return log.count("prometheus: failed to connect to '127.0.0.1:") >= 3; }, 5000);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
    EXPECT_GE(log.count("prometheus: failed to connect to '127.0.0.1:" + std::to_string(port) + "'"), 3u);
}

// The remote writer's address text holds its port already: the log names it once.
TEST_F(ExporterTest, StoreDownIsLoggedWithItsAddressAsGiven)
{
    LogCapture log;
    uint16_t port;
    {
        fake_gateway closed;
        port = closed.port;
    }
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        std::string url = "127.0.0.1:" + std::to_string(port) + "/api/v1/write";
        nuv_prometheus_remote_write_params rw{url.c_str(), "job", nullptr, 20, 0, 0, nullptr};
        ASSERT_EQ(nuv_prometheus_start_remote_write(p, &rw), 0);
        wait_until([&] { return log.count("prometheus: failed to connect to '127.0.0.1:") >= 1; }, 5000);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
    EXPECT_GE(log.count("prometheus: failed to connect to '127.0.0.1:" + std::to_string(port) + "'"), 1u);
    EXPECT_EQ(log.count("prometheus: failed to connect to '127.0.0.1:" + std::to_string(port) + ":"), 0u);
}

// ---------------------------------------------------------------------------
// File logger.

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name).find(".openmetrics") != std::string::npos)
            out.push_back(dir + "/" + e->d_name);
    if (d)
        closedir(d);
    return out;
}

struct temp_dir {
    std::string path;
    temp_dir()
    {
        std::string t = temp_template("nuv-logger-XXXXXX");
        path = mkdtemp(t.data());
    }
    ~temp_dir()
    {
        for (auto &f : files_in(path))
            unlink(f.c_str());
        rmdir(path.c_str());
    }
};

} // namespace

TEST_F(ExporterTest, LoggerWritesSnapshotsAndEndLine)
{
    temp_dir dir;
    std::string path;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "queue_depth", "Items waiting.", nullptr);
        nuv_stats_setv(g, nullptr, 4);
        std::string base = dir.path + "/snap";
        EXPECT_EQ(nuv_prometheus_log_path(p), nullptr);
        ASSERT_EQ(nuv_prometheus_start_logging(p, base.c_str(), 60), 0);
        ASSERT_NE(nuv_prometheus_log_path(p), nullptr);
        path = nuv_prometheus_log_path(p);
        sleep_in_loop(90); // the first snapshot at once, the second after 60 ms
        nuv_prometheus_stop(p);
        EXPECT_EQ(nuv_prometheus_log_path(p), path) << "kept after stop";
        nuv_prometheus_free(p);
        nuv_stats_free_metric(g);
    });
    auto files = files_in(dir.path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], path) << "the file is the one named";
    EXPECT_TRUE(std::regex_match(files[0], std::regex(".*/snap-[0-9]{8}-[0-9]{6}-" + std::to_string(getpid()) +
                                                      "\\.openmetrics")))
        << files[0];
    struct stat st;
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = read_file(files[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex("# HELP queue_depth Items waiting\\.\n# TYPE queue_depth gauge\n"
                                            "queue_depth 4 ([0-9]+\\.[0-9]{3})\nqueue_depth 4 ([0-9]+\\.[0-9]{3})\n"
                                            "# EOF\n")))
        << text;
    EXPECT_LT(std::stod(m[1]), std::stod(m[2]));
}

// Regression: the end line came only with stop, so a file left by a crash or
// a full disk had none and could not be imported at all. Between two
// snapshots, which is whenever another coroutine runs, the file holds
// complete snapshots and one end line after them.
TEST_F(ExporterTest, LoggerFileEndsAfterEverySnapshot)
{
    temp_dir dir;
    std::vector<std::string> texts; // the file at six times while it runs, then after stop
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "queue_depth", "Items waiting.", nullptr);
        nuv_stats_setv(g, nullptr, 4);
        std::string base = dir.path + "/live";
        ASSERT_EQ(nuv_prometheus_start_logging(p, base.c_str(), 15), 0);
        for (int i = 0; i < 6; i++) {
            sleep_in_loop(20);
            auto files = files_in(dir.path);
            ASSERT_EQ(files.size(), 1u);
            texts.push_back(read_file(files[0]));
            EXPECT_EQ(p->log_offset + 6, texts.back().size());
        }
        nuv_prometheus_stop(p);
        texts.push_back(read_file(files_in(dir.path).at(0)));
        nuv_prometheus_free(p);
        nuv_stats_free_metric(g);
    });
    // Matched off the coroutine's stack: std::regex recurses per character.
    const std::regex whole("# HELP queue_depth Items waiting\\.\n# TYPE queue_depth gauge\n"
                           "(queue_depth 4 [0-9]+\\.[0-9]{3}\n)+# EOF\n");
    size_t last = 0;
    for (size_t i = 0; i < texts.size(); i++) {
        const std::string &text = texts[i];
        EXPECT_TRUE(std::regex_match(text, whole)) << text;
        EXPECT_EQ(count_of(text, "# EOF"), 1u) << text;
        size_t snapshots = count_of(text, "\nqueue_depth 4 ");
        if (i + 1 < texts.size())
            EXPECT_GT(snapshots, last) << text;
        else
            EXPECT_EQ(snapshots, last) << "stop adds nothing";
        last = snapshots;
    }
    EXPECT_EQ(texts.size(), 7u);
}

// The same whether or not registries are gathered: one record of what the
// file has described decides for both kinds of publication.
TEST_F(ExporterTest, LoggerDescribesANewMetricOnceAndEveryFamilyAgainInANewFile)
{
    for (bool gathered : {false, true}) {
        SCOPED_TRACE(gathered ? "an empty registry gathered" : "no registry gathered");
        temp_dir dir;
        run_in_loop([&] {
            nuv_prometheus *p = nuv_prometheus_alloc();
            nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
            nuv_stats_registry empty;
            nuv_stats_registry_init(&empty);
            if (gathered)
                nuv_prometheus_add_registry(p, &empty);
            nuv_metric *a = nuv_stats_new_gauge_v(r, "a", "A.", nullptr);
            std::string base = dir.path + "/one";
            ASSERT_EQ(nuv_prometheus_start_logging(p, base.c_str(), 30), 0);
            sleep_in_loop(10);
            nuv_metric *b = nuv_stats_new_counter_v(r, "b", "B.", nullptr);
            sleep_in_loop(70);
            nuv_prometheus_stop(p);
            std::string text = read_file(files_in(dir.path).at(0));
            EXPECT_EQ(count_of(text, "# HELP a A.\n# TYPE a gauge\n"), 1u) << text;
            EXPECT_EQ(count_of(text, "# HELP b B.\n# TYPE b counter\n"), 1u) << text;
            EXPECT_LT(text.find("# HELP b"), text.find("b_total")) << "described with its first sample" << text;
            EXPECT_GE(count_of(text, "\nb_total 0 "), 2u) << text;
            EXPECT_EQ(count_of(text, "# EOF\n"), 1u) << text;
            for (auto &f : files_in(dir.path))
                unlink(f.c_str());
            // A new start writes a new file, a stream of its own: it describes
            // every family again, so that it imports with its types alone.
            std::string base2 = dir.path + "/two";
            ASSERT_EQ(nuv_prometheus_start_logging(p, base2.c_str(), 1000), 0);
            sleep_in_loop(20);
            nuv_prometheus_stop(p);
            std::string text2 = read_file(files_in(dir.path).at(0));
            EXPECT_TRUE(std::regex_match(text2, std::regex("# HELP a A\\.\n# TYPE a gauge\na 0 [0-9.]+\n"
                                                           "# HELP b B\\.\n# TYPE b counter\nb_total 0 [0-9.]+\n# EOF\n")))
                << text2;
            if (gathered)
                nuv_prometheus_remove_registry(p, &empty);
            nuv_stats_registry_fini(&empty);
            nuv_prometheus_free(p);
            nuv_stats_free_metric(a);
            nuv_stats_free_metric(b);
        });
    }
}

TEST_F(ExporterTest, LoggerTruncatesAnExistingFile)
{
    temp_dir dir;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        std::string base = dir.path + "/t";
        // The name carries the second; retry until the prepared name is the one used.
        for (int attempt = 0; attempt < 5; attempt++) {
            char *name = nuv_log_format_filename_ts(base.c_str(), ".openmetrics", getpid());
            std::string n = name;
            __nuv_free(name);
            {
                std::ofstream f(n);
                f << std::string(10000, 'x');
            }
            ASSERT_EQ(nuv_prometheus_start_logging(p, base.c_str(), 1000), 0);
            sleep_in_loop(10);
            nuv_prometheus_stop(p);
            auto files = files_in(dir.path);
            if (files.size() == 1) {
                EXPECT_EQ(read_file(n), "# EOF\n");
                break;
            }
            for (auto &f : files)
                unlink(f.c_str());
        }
        nuv_prometheus_free(p);
    });
}

TEST_F(ExporterTest, LoggerIntervalAndCreateFailures)
{
    LogCapture log;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        EXPECT_EQ(nuv_prometheus_start_logging(p, "/tmp/x", 0), NUV_PROMETHEUS_EINVAL);
        EXPECT_EQ(nuv_prometheus_start_logging(p, "/tmp/x", -1), NUV_PROMETHEUS_EINVAL);
        EXPECT_EQ(nuv_prometheus_start_logging(p, "/nonexistent-dir/x", 1000), -NUV_ENOENT);
        EXPECT_EQ(p->ctx, nullptr);
        EXPECT_TRUE(log.contains("prometheus: failed to create '/nonexistent-dir/x-"));
        nuv_prometheus_free(p);
    });
}

TEST_F(ExporterTest, LoggerEndsItselfAfterAFailedWrite)
{
    LogCapture log;
    temp_dir dir;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "g", "G.", nullptr);
        std::string base = dir.path + "/full";
        ASSERT_EQ(nuv_prometheus_start_logging(p, base.c_str(), 20), 0);
        // Every later write goes to a device that is always full.
        int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        ASSERT_GE(dup2(full, p->log_file->fd), 0);
        close(full);
        wait_until([&] { return p->waitgroup.count == 0; }, 5000);
        EXPECT_EQ(p->waitgroup.count, 0);
        EXPECT_NE(p->ctx, nullptr) << "ended by itself: stop is still needed";
        EXPECT_EQ(p->log_file, nullptr);
        EXPECT_EQ(log.count("prometheus: log file write failed"), 1u);
        nuv_prometheus_stop(p);
        EXPECT_EQ(p->ctx, nullptr);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(g);
    });
}

namespace {

// Runs the logger into dir under a file-size limit that falls inside a
// snapshot; returns what went wrong. Sets the limit: for a child process only.
std::string logger_under_size_limit(const std::string &dir)
{
    std::string failures;
    auto check = [&](bool ok, const std::string &what) {
        if (!ok)
            failures += what + "\n";
    };
    signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
    rlimit lim{700, 700};
    check(setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit failed");
    LogCapture log;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_metric *g = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "g", "G.", nullptr);
        // Snapshots of about 100 bytes, most of them a label value.
        const char *names[] = {"k", nullptr};
        nuv_metric *f = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "f", "F.", names);
        const char *lv[] = {"0123456789012345678901234567890123456789012345678901234567890", nullptr};
        nuv_stats_setv(f, lv, 1);
        std::string base = dir + "/limit";
        check(nuv_prometheus_start_logging(p, base.c_str(), 1) == 0, "start failed");
        wait_until([&] { return p->waitgroup.count == 0; }, 10000);
        check(p->waitgroup.count == 0, "the logger did not end itself");
        check(log.count("prometheus: log file write failed") == 1, "the failure was not logged once");
        check(!log.contains("prometheus: failed to cut"), "the file was not cut back");
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(f);
        nuv_stats_free_metric(g);
    });
    // Matched off the coroutine's stack: std::regex recurses per character.
    const std::string text = read_file(files_in(dir).at(0));
    const std::regex whole("# HELP g G\\.\n# TYPE g gauge\ng 0 ([0-9]+\\.[0-9]{3})\n"
                           "# HELP f F\\.\n# TYPE f gauge\nf\\{k=\"[0-9]{61}\"\\} 1 \\1\n"
                           "(g 0 ([0-9.]+)\nf\\{k=\"[0-9]{61}\"\\} 1 \\3\n)*# EOF\n");
    check(std::regex_match(text, whole), "not complete snapshots and an end line: " + text);
    check(text.size() + 120 > 700, "cut more than the failed snapshot: " + text);
    return failures;
}

} // namespace

// A snapshot that fails part-way (at a file-size limit, in a child process)
// is cut off again: the file ends with the end line after the last complete
// snapshot, and the logger ends itself and says so once.
TEST_F(ExporterDeathTest, LoggerCutsAFailedSnapshotBackToTheLastCompleteOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The folder is the child's, made and removed inside the statement: the
    // child runs the test body again and leaves through _exit, which would
    // skip the destructor of a folder made outside it.
    EXPECT_EXIT(
        {
            alarm(60); // ends the child should anything hang
            std::string failures;
            {
                temp_dir dir;
                failures = logger_under_size_limit(dir.path);
            }
            std::fputs(failures.c_str(), stderr);
            _exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Reliability, bounded in count and time.

TEST_F(ExporterTest, ConcurrentScrapesAreCompleteAndConsistent)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_stats_registry *r = NUV_PROMETHEUS_REGISTRY(p);
        static const char *const labels[] = {"op", "result", nullptr};
        nuv_metric *c = nuv_stats_new_counter_v(r, "io_requests", "Requests served.", labels);
        for (int i = 0; i < 2000; i++) {
            std::string op = "op" + std::to_string(i);
            const char *lv[] = {op.c_str(), "ok", nullptr};
            nuv_stats_addv(c, lv, i);
        }
        nuv_prometheus_set_max_connections(p, 200); // every client is served at once
        uint16_t port = start_scrape(p);
        const std::string want = response_for(serialize(p));
        ASSERT_GT(want.size(), 60000u);
        int good = in_thread([&] {
            std::atomic<int> ok{0};
            std::vector<std::thread> clients;
            for (int t = 0; t < 8; t++)
                clients.emplace_back([&] {
                    std::vector<int> fds;
                    for (int i = 0; i < 25; i++)
                        fds.push_back(tcp_connect(port));
                    for (int fd : fds)
                        send_all(fd, "GET /metrics HTTP/1.1\r\n\r\n");
                    for (int fd : fds) {
                        if (read_all(fd) == want)
                            ok++;
                        close(fd);
                    }
                });
            for (auto &t : clients)
                t.join();
            return ok.load();
        });
        EXPECT_EQ(good, 200);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(c);
    });
}

TEST_F(ExporterTest, IdleConnectionsDoNotBlockAScrapeAndDropAtTheDeadline)
{
    prometheus_io_deadline_ms = 1500;
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_set_max_connections(p, 501); // the idle ones and the scrape
        uint16_t port = start_scrape(p);
        auto result = in_thread([&] {
            std::vector<int> idle;
            for (int i = 0; i < 500; i++)
                idle.push_back(tcp_connect(port));
            auto t0 = std::chrono::steady_clock::now();
            std::string r = exchange(port, {"GET /metrics HTTP/1.1\r\n\r\n"});
            bool fast = std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1000);
            int dropped = 0;
            for (int fd : idle) {
                char ch;
                if (fd >= 0 && recv(fd, &ch, 1, 0) == 0)
                    dropped++;
                close(fd);
            }
            return std::make_tuple(r, fast, dropped);
        });
        EXPECT_EQ(std::get<0>(result), response_for("# EOF\n"));
        EXPECT_TRUE(std::get<1>(result)) << "the valid scrape waited for the idle ones";
        EXPECT_EQ(std::get<2>(result), 500);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

// Whatever the peer sent after the head (a body, a pipelined request) is
// read and dropped before the close, so a large answer reaches a slow reader
// whole instead of being cut by a reset when the server closes with unread
// input.
TEST_F(ExporterTest, UnreadInputAfterTheHeadDoesNotCutALargeAnswer)
{
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        static const char *const key_label[] = {"key", nullptr};
        nuv_metric *c = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "big", "Big.", key_label);
        const std::string pad(80, 'v');
        for (int i = 0; i < 15000; i++) {
            std::string v = pad + std::to_string(i);
            const char *lv[] = {v.c_str(), nullptr};
            nuv_stats_addv(c, lv, i);
        }
        uint16_t port = start_scrape(p);
        const std::string want = response_for(serialize(p));
        ASSERT_GT(want.size(), 1500000u);
        const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        struct after_head {
            const char *what;
            std::string request;
        } cases[] = {
            {"nothing", head + "\r\n"},
            {"a 4 KiB body", head + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'b')},
            {"a pipelined request", head + "\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"},
        };
        for (const after_head &k : cases) {
            std::string got = in_thread([&] {
                int fd = tcp_connect(port, 5000, 16384);
                if (fd < 0 || !send_all(fd, k.request))
                    return std::string("<connect or send failed>");
                // A slow reader: the answer waits in the server's send buffer.
                std::string out;
                char buf[16384];
                for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) {
                    out.append(buf, static_cast<size_t>(r));
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                close(fd);
                return out;
            });
            EXPECT_EQ(got.size(), want.size()) << k.what;
            EXPECT_TRUE(got == want) << k.what;
        }
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(c);
    });
}

// The accept loop's 503: it has not read the request, so no body, which is
// right for a GET and a HEAD alike.
const std::string over_limit_answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: 0\r\nRetry-After: 1\r\nConnection: close\r\n\r\n";

const std::string scrape_head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

// What a pass does at its checkpoints while `hold_passes` is set: waits
// (the connections joined to it are being answered meanwhile).
std::atomic<bool> hold_passes{false};
void holding_yield(nuv_prometheus *p)
{
    while (hold_passes.load())
        sleep_in_loop(1);
    prometheus_yield(p);
}

// At the limit, with every slot held by a connection that sent nothing, a
// newcomer takes the slot of the one that has waited longest, which gets the
// 503 and is closed; a newcomer is refused (with no coroutine of its own)
// only while every slot is being answered, and a HEAD refused so gets no
// body.
TEST_F(ExporterTest, ANewcomerAtTheLimitTakesTheSlotOfTheLongestIdleAndIsRefusedOnlyWhileEverySlotIsAnswered)
{
    LogCapture log;
    run_in_loop([&] {
        constexpr int limit = 8;
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(p);
        nuv_prometheus_set_max_connections(p, limit);
        uint16_t port = start_scrape(p);
        nuv_process *proc = nuv_init();
        auto live = [&] { return proc->co_total - proc->co_pooled; };

        std::vector<int> idle;
        for (int i = 0; i < 3; i++) {
            // Every slot idle (a new idle connection in place of the one that
            // gave way), each idle coroutine has looked for its head.
            while (p->connections < limit) {
                const int32_t before = p->connections;
                idle.push_back(tcp_connect(port));
                ASSERT_TRUE(await([&] { return p->connections == before + 1; }));
            }
            sleep_in_loop(20);
            std::string served = in_thread([&] { return exchange(port, {scrape_head}); });
            EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served.substr(0, 200);
            // The longest idle gave way: it got the 503 and was closed.
            EXPECT_EQ(in_thread([&] { return read_all(idle[size_t(i)]); }), over_limit_answer) << i;
            ASSERT_TRUE(await([&] { return p->connections == limit - 1; }));
        }
        EXPECT_EQ(log.count_at(1, "prometheus: closed the connection from 127.0.0.1:"), 1u);
        for (int fd : idle)
            close(fd);
        ASSERT_TRUE(await([&] { return p->connections == 0; }));

        // Every slot answered: the passes they joined wait at a checkpoint.
        static const char *const key[] = {"k", nullptr};
        nuv_metric *m = nuv_stats_new_gauge_v(NUV_PROMETHEUS_REGISTRY(p), "g", "G.", key);
        for (const char *v : {"a", "b", "c"}) {
            const char *lv[] = {v, nullptr};
            nuv_stats_setv(m, lv, 1);
        }
        prometheus_pass_check_lines = 1;
        prometheus_slice_us = 0;
        prometheus_pass_yield = holding_yield;
        hold_passes = true;
        std::vector<int> answered;
        for (int i = 0; i < limit; i++) {
            answered.push_back(tcp_connect(port));
            send_all(answered.back(), scrape_head);
        }
        ASSERT_TRUE(await([&] { return prometheus_pass_users(p, TEXT_OPENMETRICS) == limit; }));
        const uint32_t live_at_limit = live();
        for (const char *method : {"GET", "HEAD"}) {
            const std::string head = std::string(method) + " /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
            EXPECT_EQ(in_thread([&] { return exchange(port, {head}); }), over_limit_answer) << method;
        }
        EXPECT_EQ(p->connections, limit);
        EXPECT_EQ(live(), live_at_limit) << "a refused connection had a coroutine";
        hold_passes = false;
        int served = in_thread([&] {
            int n = 0;
            for (int fd : answered) {
                n += read_all(fd).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
                close(fd);
            }
            return n;
        });
        EXPECT_EQ(served, limit);
        prometheus_pass_yield = prometheus_yield;
        prometheus_pass_check_lines = 256;
        prometheus_slice_us = 1000;
        ASSERT_TRUE(await([&] { return p->connections == 0; }));
        std::string counts = in_thread([&] { return exchange(port, {scrape_head}); });
        EXPECT_NE(counts.find("\nnuv_prometheus_scrapes_total{result=\"over_limit\"} 5\n"), std::string::npos)
            << counts;
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(m);
    });
}

// A connection whose answer is out gives its slot back: clients that read
// their answers to the end and keep their sockets open do not keep the next
// scraper out. Their drains are bounded apart, by the same limit: the
// longest drain ends when one more begins.
TEST_F(ExporterTest, AServedConnectionFreesItsSlotOnceItsAnswerIsOut)
{
    run_in_loop([&] {
        constexpr int limit = 8;
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_set_max_connections(p, limit);
        uint16_t port = start_scrape(p);
        const std::string want = response_for("# EOF\n");
        // Reads one whole answer and keeps the socket open.
        auto keep_open = [&] {
            return in_thread([&] {
                int fd = tcp_connect(port);
                std::string got;
                if (fd >= 0 && send_all(fd, scrape_head)) {
                    char buf[4096];
                    while (got.size() < want.size()) {
                        ssize_t r = recv(fd, buf, sizeof buf, 0);
                        if (r <= 0)
                            break;
                        got.append(buf, size_t(r));
                    }
                }
                return std::make_pair(fd, got);
            });
        };
        std::vector<int> kept;
        for (int i = 0; i < 3 * limit; i++) {
            auto [fd, got] = keep_open();
            EXPECT_EQ(got, want) << i;
            kept.push_back(fd);
            ASSERT_TRUE(await([&] { return p->connections == 0; })) << i;
            EXPECT_EQ(p->draining, std::min(i + 1, limit)) << i;
        }
        for (int fd : kept)
            close(fd);
        ASSERT_TRUE(await([&] { return p->draining == 0; }));
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

// 80 connections that send nothing and are reopened soon after they are
// closed, and 8 that trickle a head that never ends, against the default
// limit of 64, for as long as a scraper asks 20 times: every scrape is
// served, each within 1 s. Then a scrape behind 1000 idle connections is
// served within 1 s too.
TEST_F(ExporterTest, ConnectionsThatSitIdleOrTrickleNeverKeepAScraperOut)
{
    LogCapture log; // cut and dropped connections are logged
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        struct outcome {
            int served = 0;
            double slowest_s = 0;
            std::string first_failure;
        };
        auto scrape = [&](outcome &o) {
            const auto t0 = std::chrono::steady_clock::now();
            std::string r = exchange(port, {scrape_head});
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            o.slowest_s = std::max(o.slowest_s, s);
            if (r == response_for("# EOF\n"))
                o.served++;
            else if (o.first_failure.empty())
                o.first_failure = r.empty() ? "<nothing>" : r.substr(0, 120);
        };
        outcome flood = in_thread([&] {
            std::atomic<bool> done{false};
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            auto attacker = [&](int n, bool trickle) {
                std::vector<int> fds(size_t(n), -1);
                while (!done && std::chrono::steady_clock::now() < until) {
                    for (int &fd : fds) {
                        if (fd < 0) {
                            fd = tcp_connect(port, 2000);
                            if (fd >= 0 && trickle)
                                send_all(fd, "GET /metrics HTTP/1.1\r\n");
                            continue;
                        }
                        pollfd pf{fd, POLLIN, 0};
                        if (::poll(&pf, 1, 0) != 0) { // answered or closed: open anew
                            close(fd);
                            fd = -1;
                        } else if (trickle) {
                            send_all(fd, "X-Trickle: 1\r\n");
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                for (int fd : fds)
                    if (fd >= 0)
                        close(fd);
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; t++)
                threads.emplace_back(attacker, 20, false);
            threads.emplace_back(attacker, 8, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every slot is taken
            outcome o;
            for (int i = 0; i < 20; i++)
                scrape(o);
            done = true;
            for (std::thread &t : threads)
                t.join();
            return o;
        });
        EXPECT_EQ(flood.served, 20) << flood.first_failure;
        EXPECT_LT(flood.slowest_s, 1.0);

        outcome behind = in_thread([&] {
            std::vector<int> idle;
            for (int i = 0; i < 1000; i++)
                idle.push_back(tcp_connect(port, 5000));
            outcome o;
            scrape(o);
            for (int fd : idle)
                if (fd >= 0)
                    close(fd);
            return o;
        });
        EXPECT_EQ(behind.served, 1) << behind.first_failure;
        EXPECT_LT(behind.slowest_s, 1.0);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

// Clients that read a byte of a large answer and reset the connection: each
// send that fails is the peer's doing, logged as a warning and limited as
// refusals are (one line, then one count at the end of the window), where
// each was a line at the level of errors.
TEST_F(ExporterTest, FailedSendsOfResetConnectionsAreWarningsLimitedAsRefusals)
{
    LogCapture log;
    run_in_loop([&] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        static const char *const key_label[] = {"key", nullptr};
        nuv_metric *c = nuv_stats_new_counter_v(NUV_PROMETHEUS_REGISTRY(p), "big", "Big.", key_label);
        const std::string pad(80, 'v');
        for (int i = 0; i < 15000; i++) {
            std::string v = pad + std::to_string(i);
            const char *lv[] = {v.c_str(), nullptr};
            nuv_stats_addv(c, lv, i);
        }
        uint16_t port = start_scrape(p);
        constexpr int clients = 40;
        int reset = in_thread([&] {
            int n = 0;
            for (int i = 0; i < clients; i++) {
                int fd = tcp_connect(port, 5000, 4096);
                char byte;
                if (fd >= 0 && send_all(fd, scrape_head) && recv(fd, &byte, 1, 0) == 1) {
                    linger l{1, 0}; // the close resets
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    n++;
                }
                if (fd >= 0)
                    close(fd);
            }
            return n;
        });
        EXPECT_EQ(reset, clients);
        ASSERT_TRUE(await([&] { return p->connections == 0 && p->draining == 0; }));
        // One line as the first comes (two when resets end some sends as
        // EPIPE and others as ECONNRESET), one more each for the rest at stop.
        const size_t failed = log.count("prometheus: failed to send");
        nuv_prometheus_stop(p);
        EXPECT_EQ(log.count_at(0, "prometheus: failed to send"), 0u) << "a peer's reset logged as an error";
        EXPECT_GE(failed, 1u);
        EXPECT_LE(failed, 2u) << "a line per failed send";
        EXPECT_LE(log.count("prometheus: failed to send"), 2 * failed);
        nuv_prometheus_free(p);
        nuv_stats_free_metric(c);
    });
}

// A flood of connections beyond the limit once kept the loop from running
// anything else: accepting a waiting connection does not suspend, so the
// accept loop refused everything in the listen queue in one go while the
// connections being served (the ones whose end would free a slot), timers
// and every other coroutine waited. Refusals now take turns with the loop as
// the publishers' passes do; with a slice of zero, one turn per refusal.
TEST_F(ExporterTest, RefusalsBeyondTheLimitTakeTurnsWithTheLoop)
{
    run_in_loop([] {
        constexpr int beyond = 40;
        nuv_prometheus *p = nuv_prometheus_alloc();
        nuv_prometheus_set_max_connections(p, 1);
        uint16_t port = start_scrape(p);
        int held = tcp_connect(port);
        ASSERT_TRUE(await([&] { return p->connections == 1; }));
        prometheus_slice_us = 0;
        struct watch {
            std::vector<pollfd> fds;
            int answered = 0, largest_step = 0;
            bool done = false;
        } w;
        // Connected while the loop runs nothing else: all of them wait in the
        // listen queue when the accept loop next runs.
        for (int i = 0; i < beyond; i++)
            w.fds.push_back({tcp_connect(port), POLLIN, 0});
        nuv_co_create(
            nullptr,
            [](nuv_co *, void *arg) {
                auto *w = static_cast<watch *>(arg);
                while (w->answered < beyond) {
                    nuv_co_schedule();
                    const int now = ::poll(w->fds.data(), w->fds.size(), 0);
                    w->largest_step = std::max(w->largest_step, now - w->answered);
                    w->answered = now;
                }
                w->done = true;
                return 0;
            },
            &w);
        EXPECT_TRUE(await([&] { return w.done; }));
        prometheus_slice_us = 1000;
        EXPECT_LE(w.largest_step, beyond / 4) << "refusals between two turns of another coroutine";
        for (pollfd &f : w.fds)
            close(f.fd);
        close(held);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}

namespace {

// Runs a task on every thread of the runtime's task pools at once, and says
// whether each thread took one within 5 s. A pool thread is created with the
// process record but first runs whenever the scheduler gets to it; under
// UBSan its first step checks the type of its own thread object, and that
// check needs a new descriptor (a pipe) the first time. Called before the
// descriptor table fills, so that no thread starts running while it is full.
bool every_pool_thread_ran()
{
    struct gate {
        nuv_thrpool *pool;
        std::mutex mu;
        std::condition_variable cv;
        std::set<std::thread::id> seen;
        int pending;
    };
    bool all = true;
    nuv_process *proc = nuv_thread_tls()->process;
    for (nuv_thrpool *pool : {proc->io, proc->ssl, proc->cpu}) {
        // Each task waits for the others, so none of them ends while another
        // is being placed: the pool gives each to a thread with nothing to do.
        gate g{pool, {}, {}, {}, pool->nthreads};
        for (int i = 0; i < pool->nthreads; i++)
            nuv_co_create(
                nullptr,
                [](nuv_co *, void *arg) {
                    auto *g = static_cast<gate *>(arg);
                    nuv_co_thrpool_run(
                        g->pool,
                        [](void *arg) {
                            auto *g = static_cast<gate *>(arg);
                            std::unique_lock<std::mutex> lk(g->mu);
                            g->seen.insert(std::this_thread::get_id());
                            g->cv.notify_all();
                            g->cv.wait_for(lk, std::chrono::seconds(5),
                                           [g] { return g->seen.size() == static_cast<size_t>(g->pool->nthreads); });
                        },
                        nullptr, g);
                    g->pending--;
                    return 0;
                },
                &g);
        while (g.pending > 0)
            sleep_in_loop(1);
        all = all && g.seen.size() == static_cast<size_t>(pool->nthreads);
    }
    return all;
}

// What goes wrong when the scrape server meets a full descriptor table with
// four connections waiting, and then gets its descriptors back. With
// `settled`, the accept loop has run before the table fills and holds its
// reserve descriptor: the waiting connections are dropped. Without, it has
// none and can only pause between attempts: they wait. Lowers the process's
// descriptor limit: for a child process only.
std::string accept_under_exhaustion(bool settled)
{
    std::string failures;
    auto check = [&](bool ok, const std::string &what) {
        if (!ok)
            failures += what + "\n";
    };
    LogCapture log;
    run_in_loop([&] {
        // First: it turns the loop, which must not run the accept loop yet.
        check(every_pool_thread_ran(), "a task pool thread did not run before the table filled");
        nuv_prometheus *p = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        if (settled)
            nuv_co_schedule(); // the accept loop runs up to its first wait
        // The clients' sockets exist before the table fills: connecting needs
        // no new descriptor.
        std::vector<int> clients;
        for (int i = 0; i < 4; i++)
            clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
        rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
        check(setrlimit(RLIMIT_NOFILE, &lim) == 0, "setrlimit failed");
        std::vector<int> fill;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            fill.push_back(fd);
        check(errno == EMFILE, "the descriptor table did not fill");

        // Connects without a thread: with the table full, the sanitizers'
        // runtime fails its own checks of a thread start (it needs a pipe).
        for (int fd : clients) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            fcntl(fd, F_SETFL, O_NONBLOCK);
            int r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            check(r == 0 || errno == EINPROGRESS, std::string("connect failed: ") + strerror(errno));
        }
        sleep_in_loop(400); // the accept loop meets the full table meanwhile
        int connected = 0;
        for (int fd : clients) {
            int err = -1;
            socklen_t len = sizeof err;
            connected += getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        check(connected == 4, "connected " + std::to_string(connected) + " of 4 clients");
        const size_t failed = log.count("prometheus: accept failed");
        check(failed == 1, "the failures were logged " + std::to_string(failed) + " times");
        check(p->waitgroup.count == 1, "a connection was taken in with the table full");
        int closed = 0; // by now: a connection still waiting has nothing to read
        for (int fd : clients) {
            char c;
            closed += recv(fd, &c, 1, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
        }
        const int want_closed = settled ? 4 : 0;
        check(closed == want_closed, std::to_string(closed) + " waiting connections were dropped, not " +
                                         std::to_string(want_closed));

        for (int fd : fill)
            close(fd);
        for (int fd : clients)
            close(fd);
        std::string r = in_thread([&] { return exchange(port, {"GET /metrics HTTP/1.1\r\n\r\n"}); });
        check(r == response_for("# EOF\n"), "no scrape once descriptors were free: " + r);
        const std::string again =
            "prometheus: accepting again, " + std::to_string(want_closed) + " connections dropped meanwhile";
        check(log.count(again) == 1, "not logged once: " + again);
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
    return failures;
}

} // namespace

// Regression: with the descriptor table full, the accept loop yielded once and
// tried again at once, logging every failure: hundreds of thousands of lines
// and a full core for as long as the table stayed full. Each case runs in a
// child process, so this process keeps its descriptor limit.
TEST_F(ExporterDeathTest, AcceptBacksOffWhileDescriptorsRunOutAndServesOnceTheyAreBack)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool settled : {true, false}) {
        SCOPED_TRACE(settled ? "with the reserve descriptor" : "without it");
        EXPECT_EXIT(
            {
                alarm(60); // ends the child should anything hang
                std::string failures = accept_under_exhaustion(settled);
                std::fputs(failures.c_str(), stderr);
                _exit(failures.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(ExporterTest, GarbageNeverCrashesAndGetsAtMostARefusal)
{
    prometheus_io_deadline_ms = 500;
    run_in_loop([] {
        nuv_prometheus *p = nuv_prometheus_alloc();
        uint16_t port = start_scrape(p);
        const std::regex refusal("HTTP/1\\.1 (400 Bad Request|404 Not Found|405 Method Not Allowed|414 URI Too Long|"
                                 "431 Request Header Fields Too Large|505 HTTP Version Not Supported)");
        int answered = in_thread([&] {
            nuv_rand_state rng;
            nuv_srandom(&rng, 7);
            int got = 0;
            for (int i = 0; i < 60; i++) {
                std::string junk(static_cast<size_t>(nuv_rand_range(&rng, 1, 3000)), '\0');
                for (auto &ch : junk)
                    ch = static_cast<char>(nuv_rand_range(&rng, 0, 255));
                if (i % 3 == 0)
                    junk = "GET /metrics HTTP/1.1\r\n" + junk; // a valid line, then garbage without an end
                std::vector<std::string> pieces;
                if (i % 5 == 0) // a slow drip
                    for (size_t k = 0; k < junk.size() && k < 20; k++)
                        pieces.emplace_back(1, junk[k]);
                else
                    pieces.push_back(junk);
                std::string r = exchange(port, pieces, i % 5 == 0 ? 5 : 0);
                if (r.empty())
                    continue; // no line end arrived before the deadline
                http_response resp = split_response(r);
                if (std::regex_match(resp.status, refusal) && resp.complete &&
                    header_value(resp.headers, "Connection") == "close")
                    got++;
                else
                    ADD_FAILURE() << "not a refusal: " << r.substr(0, 200);
            }
            return got;
        });
        // Random bytes may happen to hold a valid header and "\r\n\r\n" after
        // a valid line; the fixed seed keeps that out, so every answer is a
        // refusal, and most junk has a line end for one to be given.
        EXPECT_GT(answered, 30);
        // Still serving.
        EXPECT_EQ(in_thread([&] { return exchange(port, {"GET /metrics HTTP/1.1\r\n\r\n"}); }), response_for("# EOF\n"));
        nuv_prometheus_stop(p);
        nuv_prometheus_free(p);
    });
}
