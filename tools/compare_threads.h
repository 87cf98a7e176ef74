// The --only threads section of nuv_stats_compare (compare_threads.cpp).
#pragma once

// T = 1, 2, 4, 8, 14 plain writer threads (quick: 1 and 2) incrementing a
// plain counter, then random children of a 1000-child family, while the
// endpoint is scraped 10/s; this library with a thread registry per writer
// (families summed across registries) beside prometheus-cpp with one shared
// family. Prints one line per T and case; returns 0, or 1 when a scrape failed.
int compare_threads_section(bool quick, int reps);
