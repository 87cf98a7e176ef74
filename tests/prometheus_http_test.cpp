// Request heads as the scrape server reads them: a table of heads and what
// each settles to, fed whole and split at every byte, long lines, the limit,
// and the refusals' exact bytes.
#include "exporter/http.h"
#include "test_support.h"

#include <cstring>
#include <string>

namespace {

// Runs HTTP request heads through http_parse_head and http_head_reader and compares the status,
// method, format and gzip choice that each one ends with. The rows of head_case drive the first
// test, where feed replays a head in pieces through a fresh reader to show that the cut points do
// not change the outcome. The later tests build their own heads for line length and total size,
// compare the bytes http_refusal writes, and check when protobuf is chosen. A status of 0 stands
// for a head that is not settled yet.
struct head_case {
    std::string head;
    int32_t status;
    http_method method;
    text_format format;
    bool gzip;
};

// Short names keep each table row readable. X is also what the rows with a malformed request line
// carry, though the method is not compared when the status is 400.
constexpr auto G = HTTP_GET, H = HTTP_HEAD, X = HTTP_OTHER_METHOD;
constexpr auto O = TEXT_OPENMETRICS, T = TEXT_004;
// Has to stay above the table: both are initialized at run time in the order they are defined, and
// one row concatenates this string.
const std::string prom_accept =
    "Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
    "text/plain;version=0.0.4;q=0.5,*/*;q=0.1\r\n";

// Each head must end at the very byte that settles it, because the test also parses it one byte
// short and expects 0. So "GET / HTTP/1.1\r\n" stops after its request line: with a header added,
// the shortened head would already give 404. Format and gzip are compared on refusals too, which
// is why those rows carry O and false. The row with a NUL passes its length, 23 bytes of request
// line plus 8 of header, since a plain literal would be cut at the NUL.
const head_case cases[] = {
    {"GET /metrics HTTP/1.1\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.0\r\n\r\n", 200, G, O, false},
    {"GET /metrics?x=1&y=%20 HTTP/1.1\r\nHost: a\r\n\r\n", 200, G, O, false},
    {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, H, O, false},
    {"GET /metrics HTTP/1.1\nHost: a\nAccept-Encoding: gzip\n\n", 200, G, O, true}, // bare LF
    {"GET /metrics HTTP/1.1\r\nHost: a\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9\r\nUser-Agent: Prometheus/2.42.0+ds\r\n" + prom_accept +
         "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n",
     200, G, O, true},
    // Accept: the best q wins, ties go to OpenMetrics; a range with q=0 is not
    // acceptable, the most specific range that names a format decides its q;
    // a format no range names is not acceptable either (406).
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain\r\n\r\n", 200, G, T, false},
    {"GET /metrics HTTP/1.1\r\naCCePT: TEXT/Plain; version=0.0.4\r\n\r\n", 200, G, T, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain;q=0.5, application/openmetrics-text\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text;q=0, text/plain\r\n\r\n", 200, G, T, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain;q=0.9,application/openmetrics-text;q=0.4\r\n\r\n", 200, G, T,
     false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain;q=0.3, application/openmetrics-text;q=0.3\r\n\r\n", 200, G, O,
     false},
    {"GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text;q=0\r\n\r\n", 406, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text; Q=0.000\r\n\r\n", 406, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain;q=0\r\n\r\n", 406, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: application/json\r\n\r\n", 406, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: */*;q=0\r\n\r\n", 406, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/*;q=0, application/json\r\n\r\n", 406, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: */*\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/*\r\n\r\n", 200, G, T, false},
    {"GET /metrics HTTP/1.1\r\nAccept: TEXT/*;q=0.5, application/openmetrics-text;q=0.4\r\n\r\n", 200, G, T,
     false},
    {"GET /metrics HTTP/1.1\r\nAccept: application/*;q=0.1\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: */*;q=0.2, text/plain;q=0\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: */*;q=0.2, application/openmetrics-text;q=0\r\n\r\n", 200, G, T, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain;q=0.1, */*;q=0.2\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain, text/*;q=0\r\n\r\n", 200, G, T, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/*;q=0, */*\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text;version=1.0.0;q=0,text/plain;q=0.1\r\n\r\n",
     200, G, T, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/html\r\nAccept: text/plain\r\n\r\n", 200, G, T, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain;x=\"a,application/openmetrics-text\"\r\n\r\n", 200, G, T,
     false},
    // A header with no range that can be read is as good as none.
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain;q=2\r\n\r\n", 200, G, O, false}, // no q-value
    {"GET /metrics HTTP/1.1\r\nAccept: */plain, text, ;q=0.5\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept:\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept: text/plain;q=2, application/json\r\n\r\n", 406, G, O, false},
    {"HEAD /metrics HTTP/1.1\r\nAccept: application/json\r\n\r\n", 406, H, O, false},
    // Accept-Encoding
    {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nACCEPT-ENCODING: GZIP\r\n\r\n", 200, G, O, true},
    {"GET /metrics HTTP/1.1\r\nAccept-Encoding: deflate, gzip;q=0.001\r\n\r\n", 200, G, O, true},
    {"GET /metrics HTTP/1.1\r\nAccept-Encoding: x-gzip\r\n\r\n", 200, G, O, true},
    {"GET /metrics HTTP/1.1\r\nAccept-Encoding: *\r\n\r\n", 200, G, O, true},
    {"GET /metrics HTTP/1.1\r\nAccept-Encoding: *, gzip;q=0\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept-Encoding: identity, br\r\n\r\n", 200, G, O, false},
    {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip;q=0.0\r\n\r\n", 200, G, O, false},
    {"HEAD /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\nAccept: text/plain\r\n\r\n", 200, H, T, true},
    // Refusals, settled at the line that decides them.
    {"GET / HTTP/1.1\r\n", 404, G, O, false},
    {"GET /metrics/ HTTP/1.1\r\n", 404, G, O, false},
    {"GET /metricsx HTTP/1.1\r\n", 404, G, O, false},
    {"HEAD /other HTTP/1.0\r\n", 404, H, O, false},
    {"POST /metrics HTTP/1.1\r\n", 405, X, O, false},
    {"get /metrics HTTP/1.1\r\n", 405, X, O, false},
    {"DELETE /metrics HTTP/1.1\r\n", 405, X, O, false},
    {"GET /metrics HTTP/2.0\r\n", 505, G, O, false},
    {"GET /metrics HTTP/0.9\r\n", 505, G, O, false},
    {"GET /metrics HTTP/1.1 \r\n", 400, X, O, false},
    {"GET  /metrics HTTP/1.1\r\n", 400, X, O, false},
    {"GET /metrics\r\n", 400, X, O, false},
    {"GET /metrics http/1.1\r\n", 400, X, O, false},
    {"GET /metrics HTTP/1.10\r\n", 400, X, O, false},
    {"G(T /metrics HTTP/1.1\r\n", 400, X, O, false},
    {"\r\n", 400, X, O, false},
    {"GET /met\rrics HTTP/1.1\r\n", 400, X, O, false},
    {"GET /metrics HTTP/1.1\r\nNo colon here\r\n", 400, G, O, false},
    {"GET /metrics HTTP/1.1\r\nHost : a\r\n", 400, G, O, false},
    {"GET /metrics HTTP/1.1\r\nHost: a\r\n folded\r\n", 400, G, O, false},
    {"GET /metrics HTTP/1.1\r\n: empty name\r\n", 400, G, O, false},
    {"GET /metrics HTTP/1.1\r\nX: a\x01b\r\n", 400, G, O, false},
    {std::string("GET /metrics HTTP/1.1\r\nX: a\0b\r\n", 31), 400, G, O, false},
};

// Feeds the head in pieces cut at the given offsets.
http_request feed(const std::string &head, std::vector<size_t> cuts)
{
    // The cuts must ascend and stay within the head, as the copy below trusts them. For a two-byte
    // head, cuts {1} become {1, 2} and give two commits of one byte each.
    http_head_reader r;
    // The end of the head serves as the last cut, so the remainder after the caller's offsets is
    // delivered too.
    cuts.push_back(head.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        // One piece may take several commits, because the reader can have less room than the piece
        // is long. This makes progress as long as room() is above 0 while the head is unsettled.
        while (at < cut) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(cut - at, r.room()));
            std::memcpy(r.space(), head.data() + at, n);
            at += n;
            // A true result means the reader has settled, so whatever is left of the head is not
            // offered to it.
            if (r.commit(n))
                return r.request();
        }
    }
    // Reached when all bytes were delivered and no commit settled the head. The caller's status
    // comparison then shows the failure.
    return r.request();
}

} // namespace

TEST(HttpHeadTest, TableOfHeadsWholeAndSplitAtEveryByte)
{
    for (const auto &c : cases) {
        // Puts the head into every failure message of this round, since the checks below do not
        // print it themselves.
        SCOPED_TRACE(c.head);
        http_request whole = http_parse_head(c.head.data(), c.head.size());
        EXPECT_EQ(whole.status, c.status);
        // The method of a 400 is left open: the line may be refused before or after its method was
        // recognized.
        if (c.status != 400) {
            EXPECT_EQ(whole.method, c.method);
        }
        // 200 and 406 need the blank line, because a later header can still change the choice of
        // format. The other statuses in the table are reached at an earlier line, so the head
        // counts as incomplete.
        EXPECT_EQ(whole.head_complete, c.status == 200 || c.status == 406);
        EXPECT_EQ(whole.format, c.format);
        EXPECT_EQ(whole.gzip, c.gzip);
        // The last byte decides: nothing settles before it.
        EXPECT_EQ(http_parse_head(c.head.data(), c.head.size() - 1).status, 0);
        // Runs from 1 to size - 1, so both pieces are non-empty. The cuts fall inside CRLF pairs,
        // header names and q-values, which shows that the reader carries its state across commits.
        // ASSERT ends the test at the first bad split instead of repeating the failure for each
        // later offset.
        for (size_t cut = 1; cut < c.head.size(); cut++) {
            http_request split = feed(c.head, {cut});
            ASSERT_EQ(split.status, c.status) << "split at " << cut;
            ASSERT_EQ(split.format, c.format) << "split at " << cut;
            ASSERT_EQ(split.gzip, c.gzip) << "split at " << cut;
        }
        // Holds the offsets 1 to size - 1. With the end that feed appends, every commit carries
        // exactly one byte.
        std::vector<size_t> every;
        for (size_t k = 1; k < c.head.size(); k++)
            every.push_back(k);
        EXPECT_EQ(feed(c.head, every).status, c.status) << "one byte at a time";
    }
}

TEST(HttpHeadTest, LongLinesAndTheLimit)
{
    const std::string line = "GET /metrics HTTP/1.1\r\n";
    // A long header nobody reads is skipped; one whose value matters is refused.
    std::string skipped = line + "X-Filler: " + std::string(5000, 'a') + "\r\nAccept-Encoding: gzip\r\n\r\n";
    http_request r = http_parse_head(skipped.data(), skipped.size());
    EXPECT_EQ(r.status, 200);
    // The gzip header follows the long line, so this shows that reading resumes properly at the
    // next line after a skip.
    EXPECT_TRUE(r.gzip);
    // 8 bytes of name and separator plus 600 of value make 608, more than the 512 that the fitting
    // case below fills.
    std::string accept = line + "Accept: " + std::string(600, 'a') + "\r\n\r\n";
    EXPECT_EQ(http_parse_head(accept.data(), accept.size()).status, 431);
    // The useful token comes early and the excess is only blanks, yet the line is still refused.
    // The lower-case name shows that the length rule applies whatever the case of the name.
    std::string encoding = line + "accept-encoding: gzip" + std::string(600, ' ') + "\r\n\r\n";
    EXPECT_EQ(http_parse_head(encoding.data(), encoding.size()).status, 431);
    // With no colon among the bytes that fit, the reader cannot tell whether this header is one it
    // needs, so it is refused and not skipped.
    std::string nameless = line + std::string(600, 'N') + "\r\n\r\n";
    EXPECT_EQ(http_parse_head(nameless.data(), nameless.size()).status, 431);
    // An Accept line that fits the window exactly (511 bytes and its LF) is read.
    std::string fits = line + "Accept: text/plain" + std::string(511 - 18, ' ') + "\n\n";
    EXPECT_EQ(http_parse_head(fits.data(), fits.size()).status, 200);
    // "Accept: text/plain" is 18 bytes, padded with 493 blanks to 511. The text format proves that
    // the line was really read, because a skipped one would leave the OpenMetrics default.
    EXPECT_EQ(http_parse_head(fits.data(), fits.size()).format, TEXT_004);
    // An overlong request line has its own status, 414, where an overlong header gives 431.
    std::string target = "GET /metrics?" + std::string(600, 'q') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(http_parse_head(target.data(), target.size()).status, 414);
    // Control bytes make the line malformed, and that takes precedence over its length: 400, not
    // 414.
    std::string junk(600, '\x01');
    EXPECT_EQ(http_parse_head(junk.data(), junk.size()).status, 400);

    // The limit: the end of the head must come within the read that reaches it.
    std::string big = line;
    // 10 + 1000 + 2 = 1012 bytes per line, each of a kind that is skipped, so only the total size
    // can cause a refusal.
    const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    // No blank line is ever added, so the head runs well past the limit without ending.
    while (big.size() < http_head_reader::limit + 4096)
        big += filler;
    EXPECT_EQ(http_parse_head(big.data(), big.size()).status, 431);
    http_head_reader reader;
    std::string head = line;
    // Stops at the first size of at least limit - 100. A step is 1012 bytes, so the finished head
    // may land on either side of the limit, depending on its value.
    while (head.size() < http_head_reader::limit - 100)
        head += filler;
    head += "\r\n";
    ASSERT_GE(head.size(), http_head_reader::limit - 100);
    size_t at = 0;
    bool settled = false;
    // Fills whatever room the reader offers each time, so the reads are as large as it allows,
    // unlike the small pieces of the table test.
    while (!settled && at < head.size()) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(head.size() - at, reader.room()));
        std::memcpy(reader.space(), head.data() + at, n);
        at += n;
        settled = reader.commit(n);
    }
    // The expectation is computed from the size actually built, so it holds for either side: a
    // head of limit bytes or more is refused, a shorter one is accepted.
    EXPECT_EQ(reader.request().status, head.size() >= http_head_reader::limit ? 431 : 200);
}

TEST(HttpHeadTest, RefusalsAreShortCompleteResponses)
{
    // Collects one refusal as a string. The text is taken out before the queue is cleared, and
    // each call starts from a fresh queue.
    auto text = [](int32_t status, bool head_only) {
        bufqueue q;
        bufqueue_init(&q);
        http_refusal(&q, status, head_only);
        std::string s = bufqueue_string(&q);
        bufqueue_clear(&q);
        return s;
    };
    // The length counts the final newline: 9 letters and blanks of "Not Found" plus 1 make 10.
    EXPECT_EQ(text(404, false), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n");
    // For HEAD the header still announces the 10 bytes that a GET would get, but no body follows
    // the blank line.
    EXPECT_EQ(text(404, true), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: 10\r\nConnection: close\r\n\r\n");
    // The one refusal here with an Allow header, which HTTP requires of a 405.
    EXPECT_EQ(text(405, false), "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: 19\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n"
                                "Method Not Allowed\n");
    EXPECT_EQ(text(400, false), "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n");
    EXPECT_EQ(text(406, false), "HTTP/1.1 406 Not Acceptable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                "Content-Length: 15\r\nConnection: close\r\n\r\nNot Acceptable\n");
    // These are checked by shape, not wording: status line, blank line, and a length that matches
    // the body.
    for (int32_t s : {414, 431, 505}) {
        std::string t = text(s, false);
        // "HTTP/1.1 " is 9 characters, the code 3 and the blank 1, which makes 13.
        EXPECT_EQ(t.substr(0, 13), "HTTP/1.1 " + std::to_string(s) + " ") << t;
        size_t end = t.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        // 16 is the length of "Content-Length: ", so the string starts at the digits. It runs on
        // to the end of the response, but stoul stops at the CR.
        std::string len = t.substr(t.find("Content-Length: ") + 16);
        // The body is what remains after the 4 bytes of the blank-line marker found at end.
        EXPECT_EQ(std::stoul(len), t.size() - end - 4) << t;
    }
}

// The protobuf stream only for a client that names it exactly, with both of
// its parameters, and weighs it above the texts (a tie goes to OpenMetrics);
// never through a wildcard.
TEST(HttpHeadTest, ProtobufOnlyForAClientThatNamesTheDelimitedStream)
{
    constexpr text_format PB = TEXT_PROTOBUF, OM = TEXT_OPENMETRICS, T4 = TEXT_004;
    // This local table hides the file-level one of the same name. Rows with 406 carry a format
    // only to fill the field, as the loop does not compare it.
    struct Case {
        std::string accept;
        int32_t status;
        text_format format;
    } cases[] = {
        // What Prometheus 2.42 sends with native histograms on.
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
         "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         200, PB},
        {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited", 200, PB},
        {"Application/Vnd.Google.Protobuf;Encoding=delimited;PROTO=io.prometheus.client.MetricFamily", 200, PB},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.5,"
         "application/openmetrics-text;q=0.5",
         200, OM},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.6,"
         "text/plain;q=0.5",
         200, PB},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0,"
         "text/plain",
         200, T4},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", 406, OM},
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily", 406, OM},
        {"application/vnd.google.protobuf;encoding=delimited", 406, OM},
        {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", 406, OM},
        // Without the feature, and wildcards.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         200, OM},
        {"*/*", 200, OM},
        {"application/*", 200, OM},
    };
    for (const Case &c : cases) {
        // Each row gives just the header's value; the request around it is the same, so any
        // difference in outcome comes from Accept.
        const std::string head = "GET /metrics HTTP/1.1\r\nAccept: " + c.accept + "\r\n\r\n";
        http_request r = http_parse_head(head.data(), head.size());
        EXPECT_EQ(r.status, c.status) << c.accept;
        if (c.status == 200) {
            EXPECT_EQ(r.format, c.format) << c.accept;
        }
    }
}
