// HTTP request heads of the scrape server (http.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exposition/exposition.h"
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
    text_format format = TEXT_OPENMETRICS; // the format the Accept header chose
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
    // One media range of an Accept header with its q (thousandths).
    void accept_range(std::string_view range, int32_t q, std::string_view params);
    // Chooses req_.format from the ranges read; false when none is acceptable.
    bool negotiate();
    void line_too_long();
    void settle(int32_t status);

    char buf_[window];
    uint32_t fill_ = 0;
    uint64_t received_ = 0;
    bool first_line_ = true;
    bool skipping_ = false;          // inside a long header line nobody reads
    // Per format, the best q (in thousandths) of the ranges that name it
    // exactly, by its type ("text/*") and as "*/*"; -1 where none does.
    enum { ACCEPT_EXACT, ACCEPT_TYPE, ACCEPT_ANY, ACCEPT_LEVELS };
    struct accept_weights {
        int32_t q[ACCEPT_LEVELS] = {-1, -1, -1};
    } q_accept_[TEXT_FORMATS];
    bool accept_named_ = false; // an Accept header had a range that could be read
    int32_t q_gzip_ = -1, q_any_coding_ = -1;
    http_request req_;
};

// Reads a whole head at once (for tests): the request it settles, or status
// 0 when the text ends before that.
http_request http_parse_head(const char *text, size_t len);
// The Content-Type of a scrape's answer in `format`.
const char *http_content_type(text_format format);
// A short complete response for a refused request (status 400, 404, 405,
// 406, 414, 431, 503 or 505), headers only for HEAD requests.
void http_refusal(bufqueue *q, int32_t status, bool head_only);
// The same refusal with an empty body (Content-Length: 0), which is right
// whatever the method: for a refusal sent before the request is read.
void http_refusal_unread(bufqueue *q, int32_t status);
// The reason phrase of a status the server answers with ("Not Found"), or
// null for another.
const char *http_reason(int32_t status);

