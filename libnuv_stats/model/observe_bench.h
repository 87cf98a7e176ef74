// The histogram observation benchmark's library part (observe_bench.cpp);
// not exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv_stats.h"

// ---------------------------------------------------------------------------
// Benchmark (observe_bench.cpp); not exported from the shared library.
uint64_t bench_elapsed_ms(uint64_t later, uint64_t earlier);
void bench_hist_observe(int32_t n, int32_t b, int32_t layout, uint64_t *elapsed_ms, uint64_t *iterations);
// The same with a chosen run time (bench_hist_observe runs 2000 ms).
void bench_hist_observe_for(int32_t n, int32_t b, int32_t layout, uint64_t run_ms, uint64_t *elapsed_ms,
                            uint64_t *iterations);
int bench_hist_main();
// What bench_hist_main does first: initialise the registry, seed the generator.
void bench_setup(uint64_t seed);
nuv_stats_registry *bench_get_registry();
// The bounds of a configuration (layout 0 linear, else exponential); free with __nuv_free.
double *bench_bounds(int32_t b, int32_t layout);
// The last bound truncated, plus 1: the stream's values reach up to it.
uint64_t bench_top(const double *bounds, int32_t b);
// The next value of the stream: a multiple of 0.1 from 0.1 up to top.
double bench_next_value(uint64_t top);
const char *bench_layout_name(int32_t layout); // "lin" or "exp"
// The result line of runs runs; returns its length.
int bench_format_line(char *buf, size_t size, int32_t n, int32_t b, int32_t layout, uint64_t total_ms,
                      uint64_t total_iterations, uint32_t runs);
// Measures one configuration with runs runs of run_ms each and formats its line.
int bench_hist_config(int32_t n, int32_t b, int32_t layout, uint64_t run_ms, uint32_t runs, char *line,
                      size_t size);

