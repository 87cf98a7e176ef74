// Shared test helpers: a fixture that checks the tagged allocator is back where
// it started, a log capture, and a way to run test code inside an event loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "nuv_io.h"
#include "nuv_stats.h"

// Fails the test when live bytes or blocks of the tagged allocator differ at
// the end from the start; the message names the sites still holding memory.
class NuvTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Sites that hold more live bytes than at SetUp, as "site: bytes".
    static std::vector<std::string> live_sites();

private:
    uint64_t bytes0_ = 0, chunks0_ = 0;
    std::vector<std::pair<const void *, uint64_t>> sites0_;
};

// Captures every log line while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &needle) const; // some line contains it
    size_t count(const std::string &needle) const;  // lines that contain it
    void clear();
};

// Runs fn as the first coroutine of an event loop on this thread and returns
// when the loop has no coroutine left.
void run_in_loop(const std::function<void()> &fn);

// Starts f as a coroutine of this thread's loop under ctx (null: a fresh root
// context).
nuv_co *spawn(std::function<void()> f, nuv_context *ctx = nullptr);

// Polls cond from a coroutine, a millisecond at a time, for at most limit_ms;
// returns its last value.
bool await(const std::function<bool()> &cond, int limit_ms = 10000);

// A template for mkdtemp or mkstemp in the temporary folder: $TMPDIR (which
// ctest sets to a folder that must be empty after the tests) or /tmp.
std::string temp_template(const char *name);

// The whole content of a bufqueue as a string (the queue is left as it is).
std::string bufqueue_string(const bufqueue *q);

// A readable page right before one that is not, for texts that must be read
// no further than their terminating zero.
class GuardedPage {
public:
    GuardedPage();
    ~GuardedPage();
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;
    // Copies text with its zero so that the zero is the page's last readable
    // byte, and returns where the copy starts.
    char *at_end(const std::string &text);

private:
    char *map_;
    size_t page_;
};

// A blocking TCP connection to 127.0.0.1:port with send and receive
// timeouts of timeout_ms (and a receive buffer of rcvbuf bytes when given),
// or -1.
int tcp_connect(uint16_t port, int timeout_ms = 5000, int rcvbuf = 0);

// Runs fn on a thread of its own while the calling coroutine keeps the loop
// turning; returns fn's result.
template <typename F> auto in_thread(F fn) -> decltype(fn())
{
    std::atomic<bool> done{false};
    decltype(fn()) result{};
    std::thread t([&] {
        result = fn();
        done = true;
    });
    while (!done) {
        int64_t ms = 2;
        nuv_co_io_wait_cancelable(&ms);
    }
    t.join();
    return result;
}
