// The three operations called as exported functions, from a translation unit
// built with NUV_STATS_NO_INLINE (inline_exported.cpp).
#pragma once

#include "nuv_stats.h"

void exported_observev(nuv_metric *metric, const char *const *label_values, double value);
void exported_addv(nuv_metric *metric, const char *const *label_values, double amount);
void exported_setv(nuv_metric *metric, const char *const *label_values, double value);
