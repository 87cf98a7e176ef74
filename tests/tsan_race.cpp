// Holds one data race on purpose, for the thread-sanitizer pass to find: a
// coroutine and a plain thread write one int with nothing ordering the two
// writes. The coroutine waits for the thread's write through a relaxed flag,
// which orders nothing (for 5 s at most), parking between looks, so the
// race is seen across coroutine switches. tsan_expect_race.sh runs it and passes only
// when the checker reports the race and fails the run.
#include <atomic>
#include <cstdio>
#include <thread>

#include "nuv_io.h"

namespace {

int shared_value;
std::atomic<bool> written{false};

int racing_coroutine(nuv_co *self, void *)
{
    nuv_co_set_name_fixed(self, "racer");
    for (int i = 0; i < 5000 && !written.load(std::memory_order_relaxed); i++) {
        int64_t ms = 1;
        nuv_co_io_wait_cancelable(&ms);
    }
    shared_value = 2; // races with the thread's write
    return 0;
}

int root(nuv_co *, void *)
{
    nuv_co_create(nullptr, racing_coroutine, nullptr);
    return 0;
}

} // namespace

int main()
{
    std::thread writer([] {
        shared_value = 1;
        written.store(true, std::memory_order_relaxed);
    });
    nuv_run(root, nullptr);
    writer.join();
    std::printf("value %d\n", shared_value);
    return 0;
}
