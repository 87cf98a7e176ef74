// The process-metrics section of nuv_stats_compare (compare_process.cpp).
#pragma once

// Prints one line per configuration; returns 0, or 1 when a pass allocated
// or missed descriptors.
int process_section(int reps, bool quick);
