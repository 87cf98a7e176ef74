// Request heads of the scrape server: the request line, the headers that
// choose the text format and the encoding, and the refusals. Pure functions
// over bytes; the server does the reading and writing.
//
// The reader settles a request as soon as its answer is known: a refusal at
// the line that causes it, a scrape at the blank line that ends the head.
#define NUV_BUG_FILE "prometheus"

#include <cstring>
#include <iterator>
#include <string_view>

#include "exporter/http.h"
#include "exposition/protobuf.h"

namespace {

using sv = std::string_view;

constexpr auto tchar_table = [] {
    struct {
        bool v[256];
    } t{};
    for (int c = '0'; c <= '9'; c++)
        t.v[c] = true;
    for (int c = 'a'; c <= 'z'; c++)
        t.v[c] = t.v[c - 'a' + 'A'] = true;
    for (char c : sv("!#$%&'*+-.^_`|~"))
        t.v[static_cast<uint8_t>(c)] = true;
    return t;
}();

bool is_tchar(char c) { return tchar_table.v[static_cast<uint8_t>(c)]; }

bool is_token(sv s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_tchar(c))
            return false;
    return true;
}

bool equal_nocase(sv a, sv b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

sv trim_ows(sv s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The next piece of s up to sep outside double quotes; s keeps the rest.
sv next_piece(sv &s, char sep)
{
    bool quoted = false;
    size_t i = 0;
    for (; i < s.size(); i++) {
        char c = s[i];
        if (quoted && c == '\\')
            i++;
        else if (c == '"')
            quoted = !quoted;
        else if (c == sep && !quoted)
            break;
    }
    sv piece = s.substr(0, i);
    s.remove_prefix(i < s.size() ? i + 1 : s.size());
    return piece;
}

// A q-value in thousandths ("0.5" gives 500), or -1 when it is not one.
int32_t parse_qvalue(sv s)
{
    if (s.empty() || (s[0] != '0' && s[0] != '1'))
        return -1;
    int32_t q = (s[0] - '0') * 1000;
    if (s.size() == 1)
        return q;
    if (s[1] != '.' || s.size() > 5)
        return -1;
    int32_t scale = 100;
    for (size_t i = 2; i < s.size(); i++, scale /= 10) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        q += (s[i] - '0') * scale;
    }
    return q <= 1000 ? q : -1;
}

// Whether the parameters name the delimited MetricFamily stream.
bool protobuf_params(sv params)
{
    bool proto = false, delimited = false;
    while (!params.empty()) {
        sv param = trim_ows(next_piece(params, ';'));
        size_t eq = param.find('=');
        if (eq == sv::npos)
            continue;
        sv name = trim_ows(param.substr(0, eq)), value = trim_ows(param.substr(eq + 1));
        if (equal_nocase(name, "proto"))
            proto = value == "io.prometheus.client.MetricFamily";
        else if (equal_nocase(name, "encoding"))
            delimited = value == "delimited";
    }
    return proto && delimited;
}

// Calls fn(item, q, params) for each element of a comma-separated list of
// items with parameters (Accept, Accept-Encoding); an element whose q cannot
// be read is left out. Without a q parameter q is 1000. `params` are the
// element's parameters as written, after the item.
template <typename Fn> void for_each_weighted(sv value, Fn fn)
{
    while (!value.empty()) {
        sv element = next_piece(value, ',');
        sv item = trim_ows(next_piece(element, ';'));
        if (item.empty())
            continue;
        const sv params = element;
        int32_t q = 1000;
        while (!element.empty()) {
            sv param = trim_ows(next_piece(element, ';'));
            size_t eq = param.find('=');
            if (eq != sv::npos && equal_nocase(trim_ows(param.substr(0, eq)), "q"))
                q = parse_qvalue(trim_ows(param.substr(eq + 1)));
        }
        if (q >= 0)
            fn(item, q, params);
    }
}

void raise(int32_t &best, int32_t q)
{
    if (q > best)
        best = q;
}

constexpr sv scrape_path = "/metrics";

// The formats the server offers, in its order of preference: of two formats
// the client weighs alike, the earlier one is served. A format more is a row
// more.
// A format whose `params` are set is served only to a range that names it
// exactly with those parameters, never through "*/*" or "type/*": the
// protobuf stream, which a Prometheus without native histograms cannot read
// (it marks the target down).
struct offered_format {
    text_format format;
    sv type, subtype;
    const char *content_type;
    bool (*params)(sv);
};
constexpr offered_format offered[] = {
    {TEXT_OPENMETRICS, "application", "openmetrics-text", "application/openmetrics-text; version=1.0.0; charset=utf-8",
     nullptr},
    {TEXT_004, "text", "plain", "text/plain; version=0.0.4; charset=utf-8", nullptr},
    {TEXT_PROTOBUF, "application", "vnd.google.protobuf", PROTOBUF_CONTENT_TYPE, protobuf_params},
};
static_assert(std::size(offered) == TEXT_FORMATS, "one row per text format");
static_assert([] {
    for (size_t i = 0; i < std::size(offered); i++)
        if (offered[i].format != static_cast<text_format>(i))
            return false;
    return true;
}(), "rows in the order of the format codes");

} // namespace

const char *http_content_type(text_format format)
{
    NUV_ASSERT(format >= 0 && format < TEXT_FORMATS);
    return offered[format].content_type;
}

void http_head_reader::accept_range(sv range, int32_t q, sv params)
{
    // type "/" subtype, both tokens; "*/*", "type/*" or a full type. A
    // range's parameters other than q do not narrow it.
    size_t slash = range.find('/');
    if (slash == sv::npos)
        return;
    sv type = range.substr(0, slash), subtype = range.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || (type == "*" && subtype != "*"))
        return;
    accept_named_ = true;
    for (const offered_format &f : offered) {
        if (f.params) {
            if (equal_nocase(type, f.type) && equal_nocase(subtype, f.subtype) && f.params(params))
                raise(q_accept_[f.format].q[ACCEPT_EXACT], q);
            continue;
        }
        if (type == "*")
            raise(q_accept_[f.format].q[ACCEPT_ANY], q);
        else if (equal_nocase(type, f.type) && subtype == "*")
            raise(q_accept_[f.format].q[ACCEPT_TYPE], q);
        else if (equal_nocase(type, f.type) && equal_nocase(subtype, f.subtype))
            raise(q_accept_[f.format].q[ACCEPT_EXACT], q);
    }
}

bool http_head_reader::negotiate()
{
    // No Accept (or none with a range that could be read): what we prefer.
    if (!accept_named_) {
        req_.format = offered[0].format;
        return true;
    }
    // A format's weight is that of the most specific range that names it
    // (text/plain;q=0 excludes it whatever text/* or */* say); a format no
    // range names, or one of weight 0, is not acceptable.
    int32_t best_q = 0;
    for (const offered_format &f : offered) {
        int32_t q = 0;
        for (int32_t w : q_accept_[f.format].q) // most specific first
            if (w >= 0) {
                q = w;
                break;
            }
        if (q > best_q) {
            best_q = q;
            req_.format = f.format;
        }
    }
    return best_q > 0;
}

void http_head_reader::settle(int32_t status)
{
    if (req_.status == 0)
        req_.status = status;
}

void http_head_reader::request_line(const char *s, uint32_t n)
{
    // METHOD SP request-target SP HTTP/DIGIT.DIGIT, single blanks.
    sv line(s, n);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == sv::npos ? sv::npos : line.find(' ', sp1 + 1);
    if (sp2 == sv::npos || line.find(' ', sp2 + 1) != sv::npos)
        return settle(400);
    sv method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1), version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty())
        return settle(400);
    req_.method = method == "GET" ? HTTP_GET : method == "HEAD" ? HTTP_HEAD : HTTP_OTHER_METHOD;
    for (char c : target)
        if (static_cast<uint8_t>(c) <= 0x20 || static_cast<uint8_t>(c) >= 0x7f)
            return settle(400);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
        version[6] != '.' || version[7] < '0' || version[7] > '9')
        return settle(400);
    if (version[5] != '1')
        return settle(505);
    // The query string is the client's business (Prometheus sends its params there).
    if (target.substr(0, target.find('?')) != scrape_path)
        return settle(404);
    if (req_.method == HTTP_OTHER_METHOD)
        return settle(405);
}

void http_head_reader::header_line(const char *s, uint32_t n)
{
    sv line(s, n);
    size_t colon = line.find(':');
    // A line that begins with a blank continues the previous one (obsolete
    // line folding); like a blank before the colon it is refused.
    if (colon == sv::npos || !is_token(line.substr(0, colon)))
        return settle(400);
    sv name = line.substr(0, colon), value = trim_ows(line.substr(colon + 1));
    for (char c : value) {
        auto u = static_cast<uint8_t>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return settle(400);
    }
    if (equal_nocase(name, "accept")) {
        for_each_weighted(value, [this](sv range, int32_t q, sv params) { accept_range(range, q, params); });
    } else if (equal_nocase(name, "accept-encoding")) {
        for_each_weighted(value, [this](sv coding, int32_t q, sv) {
            if (equal_nocase(coding, "gzip") || equal_nocase(coding, "x-gzip"))
                raise(q_gzip_, q);
            else if (coding == "*")
                raise(q_any_coding_, q);
        });
    }
}

bool http_head_reader::take_line(const char *s, uint32_t n)
{
    if (n > 0 && s[n - 1] == '\r')
        n--;
    if (std::memchr(s, '\r', n) || std::memchr(s, '\0', n)) {
        settle(400);
        return true;
    }
    if (first_line_) {
        first_line_ = false;
        request_line(s, n);
    } else if (n == 0) {
        req_.head_complete = true;
        req_.gzip = q_gzip_ >= 0 ? q_gzip_ > 0 : q_any_coding_ > 0;
        settle(negotiate() ? 200 : 406);
    } else {
        header_line(s, n);
    }
    return req_.status != 0;
}

void http_head_reader::line_too_long()
{
    sv line(buf_, fill_);
    if (first_line_) {
        // A long target is 414; anything that is not even "METHOD SP" is 400.
        size_t sp = line.find(' ');
        return settle(sp != sv::npos && is_token(line.substr(0, sp)) ? 414 : 400);
    }
    size_t colon = line.find(':');
    if (colon == sv::npos)
        return settle(431);
    sv name = line.substr(0, colon);
    if (!is_token(name))
        return settle(400);
    if (equal_nocase(name, "accept") || equal_nocase(name, "accept-encoding"))
        return settle(431);
    skipping_ = true;
    fill_ = 0;
}

bool http_head_reader::commit(uint32_t n)
{
    NUV_ASSERT(n <= room());
    received_ += n;
    fill_ += n;
    uint32_t start = 0;
    for (;;) {
        auto *lf = static_cast<const char *>(std::memchr(buf_ + start, '\n', fill_ - start));
        if (skipping_) {
            if (!lf) {
                start = fill_;
                break;
            }
            skipping_ = false;
        } else {
            if (!lf)
                break;
            if (take_line(buf_ + start, static_cast<uint32_t>(lf - (buf_ + start))))
                return true;
        }
        start = static_cast<uint32_t>(lf + 1 - buf_);
    }
    std::memmove(buf_, buf_ + start, fill_ - start);
    fill_ -= start;
    if (fill_ == window) {
        line_too_long();
        if (req_.status)
            return true;
    }
    if (received_ >= limit) {
        settle(431);
        return true;
    }
    return false;
}

http_request http_parse_head(const char *text, size_t len)
{
    http_head_reader r;
    while (len > 0) {
        uint32_t n = static_cast<uint32_t>(len < r.room() ? len : r.room());
        std::memcpy(r.space(), text, n);
        text += n;
        len -= n;
        if (r.commit(n))
            break;
    }
    return r.request();
}

const char *http_reason(int32_t status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return nullptr;
    }
}

namespace {

enum class refusal_body { reason, length_only, none };

void refusal(bufqueue *q, int32_t status, refusal_body body)
{
    const char *reason = status != 200 ? http_reason(status) : nullptr;
    if (!reason) {
        status = 400;
        reason = http_reason(400);
    }
    // A 503 is the limit of connections: any of them may end within the deadline.
    const char *extra = status == 405 ? "Allow: GET, HEAD\r\n" : status == 503 ? "Retry-After: 1\r\n" : "";
    // The body is the reason phrase and a line feed; a HEAD gets its length only.
    const bool with_text = body == refusal_body::reason;
    const unsigned length = body == refusal_body::none ? 0 : static_cast<unsigned>(std::strlen(reason) + 1);
    __bufqueue_printf(0, NUV_SITE, 1, q,
                      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %u\r\n%s"
                      "Connection: close\r\n\r\n%s%s",
                      static_cast<int>(status), reason, length, extra, with_text ? reason : "", with_text ? "\n" : "");
}

} // namespace

void http_refusal(bufqueue *q, int32_t status, bool head_only)
{
    refusal(q, status, head_only ? refusal_body::length_only : refusal_body::reason);
}

void http_refusal_unread(bufqueue *q, int32_t status) { refusal(q, status, refusal_body::none); }
