// HTTP request heads of the scrape server (http.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv_io.h"

// ---------------------------------------------------------------------------
// HTTP request heads (http.cpp). No I/O: the scrape server reads
// into the reader's window and hands over what it read.
enum http_method : uint8_t { HTTP_GET, HTTP_HEAD, HTTP_OTHER_METHOD };

// What a request head asks of the scrape server.
struct http_request {
    int32_t status = 0;       // 0 while unsettled; 200 to serve; else the status of the refusal
    http_method method = HTTP_OTHER_METHOD;
    bool head_complete = false; // the blank line that ends the head was read
    bool text004 = false;       // the client prefers the 0.0.4 text to OpenMetrics
    bool gzip = false;          // the client accepts a gzip body
};

// Reads a request head line by line through a window of 512 bytes: complete
// lines are taken and dropped, a partial line moves to the front. A header
// line that does not fit is skipped unless its value matters (Accept,
// Accept-Encoding), which refuses the request; so does a request line that
// does not fit. Lines end in LF, with or without CR before it.
class http_head_reader {
  public:
    static constexpr uint32_t window = 512;
    static constexpr uint64_t limit = 1048576; // received bytes without the end of the head

    char *space() { return buf_ + fill_; }
    uint32_t room() const { return window - fill_; }
    // Takes n bytes read into space(); true once the request is settled.
    bool commit(uint32_t n);
    const http_request &request() const { return req_; }

  private:
    bool take_line(const char *s, uint32_t n);
    void request_line(const char *s, uint32_t n);
    void header_line(const char *s, uint32_t n);
    void line_too_long();
    void settle(int32_t status);

    char buf_[window];
    uint32_t fill_ = 0;
    uint64_t received_ = 0;
    bool first_line_ = true;
    bool skipping_ = false;          // inside a long header line nobody reads
    int32_t q_openmetrics_ = -1;     // best q (in thousandths) of the media ranges named, -1 none
    int32_t q_text_ = -1;
    int32_t q_gzip_ = -1, q_any_coding_ = -1;
    http_request req_;
};

// Reads a whole head at once (for tests): the request it settles, or status
// 0 when the text ends before that.
http_request http_parse_head(const char *text, size_t len);
// A short complete response for a refused request (status 400, 404, 405,
// 414, 431 or 505), headers only for HEAD requests.
void http_refusal(bufqueue *q, int32_t status, bool head_only);

