// The scrape server's refused requests in the log (refusals.cpp).
#pragma once

#include <cstdint>

#include "nuv_io.h"

struct nuv_prometheus;
struct prometheus_refusals;

// Logs a request refused with status on conn, naming the peer's address and
// the status. The first refusal of a status is logged as it comes; further
// ones of that status within the window after it are counted, and one line
// gives their number and the last peer when the window ends (or when the
// server stops). Every refusal of the scrape server goes through here.
void prometheus_log_refusal(nuv_prometheus *p, nuv_co_file *conn, int32_t status);
// Logs what is still counted and frees the record (the exporter's stop, once
// its coroutines are done, and its free).
void prometheus_refusals_free(nuv_prometheus *p);
// The window of one burst; tests shorten it.
extern int32_t prometheus_refusal_window_ms;
