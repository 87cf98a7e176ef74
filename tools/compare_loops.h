// The --only loops section of nuv_stats_compare (compare_loops.cpp).
#pragma once

// One endpoint before 1, 4 and 8 event loops (quick: 1 and 2) that each own
// a registry and observe into it, beside prometheus-cpp with as many worker
// threads observing into shared families behind its Exposer. Prints one line
// per loop count; returns 0, or 1 when a scrape failed.
int compare_loops_section(bool quick, int reps);
