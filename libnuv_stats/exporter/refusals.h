// What the scrape server logs about its clients' connections (refusals.cpp).
#pragma once

#include <cstdint>

#include "nuv_io.h"

struct nuv_prometheus;
struct prometheus_refusals;

// The events of a connection that the log tells: each is the client's doing
// (or the network's), so a client that repeats it must not flood the log.
enum prometheus_conn_event : uint8_t {
    CONN_REFUSED,         // a request refused; code: the status
    CONN_INCOMPLETE,      // the peer ended its stream before the end of the head; code 0
    CONN_READ_FAILED,     // reading the head failed; code: the negative result
    CONN_SEND_FAILED,     // sending the answer failed; code: the negative result
    CONN_CLOSED_FOR_ROOM, // closed without a complete head at the limit of connections; code 0
    CONN_EVENTS
};

// Logs one event of the connection from `peer`. The first of a kind and code
// is logged as it comes; further ones within the window after it are
// counted, and one line gives their number and the last peer when the window
// ends (or when the server stops). A failed read or send is logged as an
// error only when it is the host's (not the peer's reset, nor a deadline the
// client ran out); everything else a client does is a warning. Every such
// line of the scrape server goes through here.
void prometheus_log_conn(nuv_prometheus *p, const nuv_netaddr *peer, prometheus_conn_event what, int32_t code);
// Logs what is still counted and frees the record (the exporter's stop, once
// its coroutines are done, and its free).
void prometheus_refusals_free(nuv_prometheus *p);
// The window of one burst; tests shorten it.
extern int32_t prometheus_refusal_window_ms;
