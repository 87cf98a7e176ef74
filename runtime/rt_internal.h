// Runtime-internal interfaces shared by the runtime's sources (not installed).
#pragma once

#include "nuv_io.h"

// Readiness of one file descriptor on the calling thread's loop. The fd is
// registered once, edge-triggered for both directions; a coroutine that got
// EAGAIN parks in nuv__fd_wait until the direction it waits for becomes ready
// (or the fd reports an error or hang-up), then retries its call.
struct nuv__fdwatch {
    int fd;
    nuv_co *waiter[2]; // 0: a reader, 1: a writer (at most one of each)
    int registered;
};

// Adds fd to the calling thread's epoll set. 0 or a negative errno value.
int nuv__fd_register(nuv__fdwatch *w, int fd);
// Removes it (before close); a parked waiter is woken with -EBADF.
void nuv__fd_unregister(nuv__fdwatch *w);
// Parks the running coroutine until fd is ready for dir (0 read, 1 write).
// 0, or -ECANCELED / -ETIMEDOUT when its context ends the wait first.
int nuv__fd_wait(nuv__fdwatch *w, int dir);
// 0 while the running coroutine's context is neither cancelled nor past its
// deadline, else -ECANCELED or -ETIMEDOUT. 0 outside coroutines.
int nuv__co_check();

// Charges allocations of the runtime's own records to a site, like the
// public macros do.
#define NUV_RT_ALLOC(T) static_cast<T *>(__nuv_zmalloc(0, NUV_SITE, 1, sizeof(T)))
