// A probe of an event loop's lateness: a coroutine that sleeps 1 ms again
// and again and records how much later than asked it wakes. A loop stalled
// by work it runs itself (a serialization pass, a compressor) wakes late.
#pragma once

struct loop_lateness;

struct lateness_figures {
    double p99_ms, max_ms;
    unsigned long samples;
};

// Starts a probe on the calling thread's loop (call from a coroutine of it).
loop_lateness *lateness_start();
// Ends the probe, waits for its coroutine to leave and returns its figures.
lateness_figures lateness_stop(loop_lateness *probe);
