// Shared test helpers: a fixture that checks the tagged allocator is back where
// it started, one with a registry and a queue, a log capture, and a way to run
// test code inside an event loop.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <thread>
#include <string>
#include <vector>

#include "exposition/exposition.h"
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

// A registry and a queue over NuvTest; every metric and collector still in
// the registry is freed at TearDown.
class RegistryTest : public NuvTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Frees every metric and collector of the registry.
    void clear_registry();
    // The registry's text by nuv_stats_serialize_all.
    std::string text();
    // The registry's stream in `format`.
    std::string text(text_format format);
    // The queue's content, which is then cleared.
    std::string drain();
    nuv_stats_registry reg_;
    bufqueue q_;
};

// A label-value (or label-name) vector with its terminator, alive for the
// full expression that builds it.
struct Lv {
    std::vector<const char *> v;
    Lv(std::initializer_list<const char *> l) : v(l) { v.push_back(nullptr); }
    const char *const *get() const { return v.data(); }
};
#define LV(...) (Lv({__VA_ARGS__}).get())

// Pins now_ms() by pointing this thread at a loop record of the test's own;
// the previous loop comes back on destruction.
class FixedClock {
public:
    explicit FixedClock(uint64_t ms)
    {
        loop_.now_ms = ms;
        saved_ = nuv_thread_tls()->loop;
        nuv_thread_tls()->loop = &loop_;
    }
    ~FixedClock() { nuv_thread_tls()->loop = saved_; }
    FixedClock(const FixedClock &) = delete;
    FixedClock &operator=(const FixedClock &) = delete;
    void set(uint64_t ms) { loop_.now_ms = ms; }

private:
    nuv_loop loop_{};
    nuv_loop *saved_;
};

// Captures every log line while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &needle) const; // some line contains it
    size_t count(const std::string &needle) const;  // lines that contain it
    size_t count_at(int level, const std::string &needle) const; // of them, those logged at level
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

// What an independent decoder in tests/protobuf (`script`: decode.py for a
// delimited MetricFamily stream, decode_write.py for a remote-write request)
// prints for `bytes`, run by protoc over the .proto files there; a failed
// decoding fails the test.
std::string protobuf_decode(const char *script, const std::string &bytes);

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

// A plain thread (no event loop) that runs the tasks it is given, one at a
// time; run() waits for the task's end.
class owner_thread {
  public:
    owner_thread()
    {
        th_ = std::thread([this] {
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock<std::mutex> lock(mu_);
                    cv_.wait(lock, [this] { return !tasks_.empty(); });
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
                if (!task)
                    return;
                task();
                std::lock_guard<std::mutex> lock(mu_);
                done_++;
                cv_.notify_all();
            }
        });
    }
    ~owner_thread()
    {
        post({});
        th_.join();
    }
    void run(std::function<void()> f)
    {
        uint64_t ticket = post(std::move(f));
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return done_ >= ticket; });
    }

  private:
    uint64_t post(std::function<void()> f)
    {
        std::lock_guard<std::mutex> lock(mu_);
        tasks_.push_back(std::move(f));
        cv_.notify_all();
        return ++posted_;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    uint64_t posted_ = 0, done_ = 0;
    std::thread th_;
};
