// bufqueue: appends across buffer boundaries, and the queue operations.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The whole content through bufqueue_copy, checked against the byte count.
std::string content(const bufqueue *q)
{
    // The 64 spare bytes let a copy that returns more than the byte count show up as a size
    // mismatch instead of being cut to fit.
    std::string out(q->bytes + 64, '\0');
    out.resize(bufqueue_copy(q, out.data(), out.size()));
    EXPECT_EQ(out.size(), q->bytes);
    return out;
}

// Drains the queue chunk by chunk; returns the chunks in order.
std::vector<std::string> drain_chunks(bufqueue *q)
{
    std::vector<std::string> out;
    const char *p;
    // A peek of 0 marks the empty queue and ends the loop. The chunk is copied out before the
    // drain, because draining a whole chunk gives its buffer back and p would dangle.
    while (uint32_t n = bufqueue_peek(q, &p)) {
        out.emplace_back(p, n);
        bufqueue_drain(q, n);
    }
    // Catches a byte count that disagrees with what the buffers really held.
    EXPECT_EQ(q->bytes, 0u);
    return out;
}

// The fixture adds nothing to NuvTest. The alias below gives the misuse test a suite name ending
// in DeathTest, and GoogleTest runs such suites before the others.
class BufqueueTest : public NuvTest {};
using BufqueueDeathTest = BufqueueTest;

// ---------------------------------------------------------------------------
// Appends across buffer boundaries.

// Fills the queue so that exactly `free_bytes` of its tail buffer (of size
// bufsize) are left, using a filler of bufsize - free_bytes bytes.
void fill_leaving(bufqueue *q, uint32_t bufsize, uint32_t free_bytes)
{
    // The size is set before the first append, since it takes effect when a buffer is opened.
    // free_bytes must not exceed bufsize, or the subtraction below wraps.
    q->bufsize = bufsize;
    std::string filler(bufsize - free_bytes, '.');
    ASSERT_EQ(bufqueue_printf(q, "%s", filler.c_str()), static_cast<int>(filler.size()));
}

TEST_F(BufqueueTest, TextAtTheBoundaryComesOutWholeInOrderOnce)
{
    // Each entry pairs an append with the text it must produce. The entries differ in how the
    // format is handled: plain conversions, positional arguments, %a, and fields far wider than
    // their value, with %150a tried both before a closing bracket and as the last thing in the
    // text.
    struct Case {
        const char *name;
        std::string expected; // what vsnprintf gives
        std::function<int(bufqueue *)> append;
    };
    const char *word = "boundary";
    std::vector<Case> cases = {
        {"strings and a double", "up_total{a=\"b\"} 12.5 17\n",
         [](bufqueue *q) { return bufqueue_printf(q, "%s%s{a=\"%s\"} %.16g%s\n", "up", "_total", "b", 12.5, " 17"); }},
        {"padded integers", "[  -42|0007|ff]",
         [](bufqueue *q) { return bufqueue_printf(q, "[%5d|%04u|%x]", -42, 7u, 255u); }},
        {"a conversion left to the C library", "<0x1p+0|boundary>",
         [word](bufqueue *q) { return bufqueue_printf(q, "<%a|%s>", 1.0, word); }},
        {"positional arguments", "<two one>",
         [](bufqueue *q) { return bufqueue_printf(q, "<%2$s %1$s>", "one", "two"); }},
        {"a long field", "[" + std::string(150, ' ') + "1.5]",
         [](bufqueue *q) { return bufqueue_printf(q, "[%153.1f]", 1.5); }},
        {"a long field left to the C library", "[" + std::string(144, ' ') + "0x1p+0]",
         [](bufqueue *q) { return bufqueue_printf(q, "[%150a]", 1.0); }},
        {"the same at the very end of the text", std::string(144, ' ') + "0x1p+0",
         [](bufqueue *q) { return bufqueue_printf(q, "%150a", 1.0); }},
    };
    for (const Case &c : cases) {
        const uint32_t len = static_cast<uint32_t>(c.expected.size());
        // Eight bytes more than the text, so the text always fits one fresh buffer and the filler
        // is never empty: at the largest free_bytes, len + 1, it is still 7 bytes.
        const uint32_t bufsize = len + 8;
        // Runs from a full tail, through every point at which the text could be cut, to an exact
        // fit and one byte to spare.
        for (uint32_t free_bytes = 0; free_bytes <= len + 1; free_bytes++) {
            SCOPED_TRACE(std::string(c.name) + ", free bytes " + std::to_string(free_bytes));
            bufqueue q;
            bufqueue_init(&q);
            fill_leaving(&q, bufsize, free_bytes);
            std::string filler(bufsize - free_bytes, '.');
            // The return value counts the text once, even when it did not fit the tail and had to
            // go to a new buffer.
            EXPECT_EQ(c.append(&q), static_cast<int>(len));
            EXPECT_EQ(content(&q), filler + c.expected);
            std::vector<std::string> chunks = drain_chunks(&q);
            // An exact fit stays in the tail: no byte beyond the text is needed for a terminator.
            if (free_bytes >= len) {
                EXPECT_EQ(chunks, std::vector<std::string>({filler + c.expected}));
            } else {
                // The old tail keeps its end; the text sits whole in the next buffer.
                EXPECT_EQ(chunks, std::vector<std::string>({filler, c.expected}));
            }
            bufqueue_clear(&q);
        }
    }
}

TEST_F(BufqueueTest, TextLongerThanABufferGetsABufferOfItsOwn)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 16;
    std::string big(100, 'b');
    // Leaves 6 of the 16 bytes free. They stay unused, because formatted text is not split between
    // buffers.
    EXPECT_EQ(bufqueue_printf(&q, "0123456789"), 10);
    EXPECT_EQ(bufqueue_printf(&q, "<%s>", big.c_str()), 102);
    // Four bytes would fit the first buffer, but order forbids going back, and the long text's
    // buffer has no room left, so a third one opens.
    EXPECT_EQ(bufqueue_printf(&q, "tail"), 4);
    // 10 + 102 + 4; the unused 6 bytes of the first buffer do not count.
    EXPECT_EQ(q.bytes, 116u);
    EXPECT_EQ(content(&q), "0123456789<" + big + ">tail");
    EXPECT_EQ(drain_chunks(&q), std::vector<std::string>({"0123456789", "<" + big + ">", "tail"}));
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, ManyAppendsEqualOneStringBuiltBySnprintf)
{
    // Size 1 makes nearly every text overlong, while 16384 packs many into one buffer; the content
    // must not depend on it.
    for (uint32_t bufsize : {1u, 7u, 64u, 1000u, 16384u}) {
        SCOPED_TRACE("bufsize " + std::to_string(bufsize));
        bufqueue q;
        bufqueue_init(&q);
        q.bufsize = bufsize;
        std::string want;
        // Seeding with the buffer size makes a failing run repeat exactly.
        std::mt19937_64 rng(bufsize);
        char tmp[512];
        for (int i = 0; i < 6000; i++) {
            uint64_t r = rng();
            // Multiples of 1/8 between -6250 and 6249.875, which a double holds exactly.
            double d = static_cast<double>(static_cast<int64_t>(r % 100000) - 50000) / 8.0;
            int n = 0, got = 0;
            // The top three bits give 0 to 7: cases 0 to 4 get one value in eight each, and 5 to 7
            // share the default.
            switch (r >> 61) {
            case 0:
                n = snprintf(tmp, sizeof tmp, "%s%s %.16g%s\n", "metric_name", "_total", d, "");
                got = bufqueue_printf(&q, "%s%s %.16g%s\n", "metric_name", "_total", d, "");
                break;
            case 1:
                n = snprintf(tmp, sizeof tmp, "} %lld%s\n", static_cast<long long>(r), " 1700000000.005");
                got = bufqueue_printf(&q, "} %lld%s\n", static_cast<long long>(r), " 1700000000.005");
                break;
            case 2:
                n = snprintf(tmp, sizeof tmp, "%c%s=\"%s\"", ',', "label", "value");
                got = bufqueue_printf(&q, "%c%s=\"%s\"", ',', "label", "value");
                break;
            case 3:
                // Lengths run from 0 to 299, so empty texts occur too, and the longest still fits
                // tmp.
                n = snprintf(tmp, sizeof tmp, "%.*s", static_cast<int>(r % 300), std::string(300, 'z').c_str());
                got = bufqueue_printf(&q, "%.*s", static_cast<int>(r % 300), std::string(300, 'z').c_str());
                break;
            case 4:
                n = snprintf(tmp, sizeof tmp, "%a", d);
                got = bufqueue_printf(&q, "%a", d);
                break;
            default:
                n = snprintf(tmp, sizeof tmp, "%.6g|%016llx", d, static_cast<unsigned long long>(r));
                got = bufqueue_printf(&q, "%.6g|%016llx", d, static_cast<unsigned long long>(r));
                break;
            }
            // Stops at the first differing length, before a bad append spreads into the comparison
            // of the whole content.
            ASSERT_EQ(got, n);
            want.append(tmp, static_cast<size_t>(n));
            ASSERT_EQ(q.bytes, want.size());
        }
        EXPECT_EQ(content(&q), want);
        // Read it back in uneven pieces.
        std::string back;
        while (q.bytes) {
            const char *p;
            uint32_t n = bufqueue_peek(&q, &p);
            ASSERT_GT(n, 0u);
            // Between 1 and n, so the piece never reaches past the chunk that p points into, and
            // the loop always makes progress.
            uint32_t take = 1 + static_cast<uint32_t>(rng() % n);
            back.append(p, take);
            bufqueue_drain(&q, take);
            ASSERT_EQ(q.bytes, want.size() - back.size());
        }
        EXPECT_EQ(back, want);
        bufqueue_clear(&q);
    }
}

TEST_F(BufqueueTest, SmallAppendsShareOneBufferChargedToTheCallersSite)
{
    static const char site[] = "bufqueue_test.cpp:share";
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 4096;
    // 100 texts of 9 bytes are 900 bytes, well inside one buffer of 4096, so a single allocation
    // must serve them all.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(__bufqueue_printf(0, site, 1, &q, "%08d|", i), 9);
    nuv_malloc_item *item = nuv_malloc_find_item(site);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(__atomic_load_n(&item->allocs, __ATOMIC_RELAXED), 1u);
    // At least, not exactly, 4096: the block may hold more than the text room.
    EXPECT_GE(__atomic_load_n(&item->bytes, __ATOMIC_RELAXED), 4096u);
    // A text longer than the buffer size takes one buffer of its length.
    std::string big(10000, 'q');
    ASSERT_EQ(__bufqueue_printf(0, site, 1, &q, "%s", big.c_str()), 10000);
    EXPECT_EQ(__atomic_load_n(&item->allocs, __ATOMIC_RELAXED), 2u);
    // The long text's buffer was made to its length and is full, so even three bytes open another.
    // It also shows that a raw write charges the site it is given.
    __bufqueue_write(site, &q, "raw", 3);
    EXPECT_EQ(__atomic_load_n(&item->allocs, __ATOMIC_RELAXED), 3u);
    bufqueue_clear(&q);
    EXPECT_EQ(__atomic_load_n(&item->bytes, __ATOMIC_RELAXED), 0u);
    EXPECT_EQ(__atomic_load_n(&item->frees, __ATOMIC_RELAXED), 3u);
}

// ---------------------------------------------------------------------------
// The queue operations.

TEST_F(BufqueueTest, InitLeavesAnEmptyQueueWithTheDefaultBufferSize)
{
    bufqueue q;
    // Fills the struct with garbage, so the values checked below must come from bufqueue_init and
    // not from a stack that happened to be zero.
    memset(&q, 0x5a, sizeof q);
    bufqueue_init(&q);
    EXPECT_EQ(q.bufsize, BUFQUEUE_DEFAULT_BUFSIZE);
    EXPECT_EQ(q.bytes, 0u);
    // A non-null start value proves that peeking at an empty queue sets the pointer to null rather
    // than leaving it alone.
    const char *p = "unchanged";
    EXPECT_EQ(bufqueue_peek(&q, &p), 0u);
    EXPECT_EQ(p, nullptr);
    char dst[4];
    EXPECT_EQ(bufqueue_copy(&q, dst, sizeof dst), 0u);
    // An empty text allocates nothing.
    EXPECT_EQ(bufqueue_printf(&q, "%s", ""), 0);
    EXPECT_EQ(bufqueue_peek(&q, &p), 0u);
    // Draining more than is held must stop at empty; otherwise the unsigned byte count would wrap.
    bufqueue_drain(&q, 10);
    EXPECT_EQ(q.bytes, 0u);
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, PeekAndDrainPartialChunks)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 8;
    ASSERT_EQ(bufqueue_printf(&q, "abcdef"), 6);
    ASSERT_EQ(bufqueue_printf(&q, "ghijklmn"), 8); // does not fit the 2 bytes left
    ASSERT_EQ(bufqueue_printf(&q, "op"), 2);
    const char *p;
    // The steps build on one another: each row gives the state after its own drain and those
    // before it.
    struct Step {
        uint32_t drain;
        std::string chunk; // first chunk afterwards
        uint32_t bytes;
    };
    // The drain of 4 uses up the first buffer exactly, so the next peek must show the second one
    // and not an empty chunk. The last row asks for 100 with 1 byte left and ends at zero.
    const Step steps[] = {
        {0, "abcdef", 16}, {2, "cdef", 14}, {4, "ghijklmn", 10}, {3, "jklmn", 7},
        {5, "op", 2},      {1, "p", 1},     {100, "", 0},
    };
    for (const Step &s : steps) {
        bufqueue_drain(&q, s.drain);
        uint32_t n = bufqueue_peek(&q, &p);
        // The pointer is null once the queue is empty, and a std::string must not be built from
        // null.
        EXPECT_EQ(std::string(p ? p : "", n), s.chunk) << "after draining " << s.drain;
        EXPECT_EQ(q.bytes, s.bytes);
        EXPECT_EQ(content(&q).size(), s.bytes);
    }
    // Drained buffers were freed; the queue takes text again.
    ASSERT_EQ(bufqueue_printf(&q, "again"), 5);
    EXPECT_EQ(content(&q), "again");
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, DrainAcrossBuffersInOneCall)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 4;
    for (const char *s : {"aaaa", "bbbb", "cccc", "dddd"})
        __bufqueue_write(NUV_SITE, &q, s, 4);
    // 9 = 4 + 4 + 1: two buffers go entirely and the third loses its first byte, leaving 3 + 4 =
    // 7.
    bufqueue_drain(&q, 9);
    EXPECT_EQ(q.bytes, 7u);
    EXPECT_EQ(drain_chunks(&q), std::vector<std::string>({"ccc", "dddd"}));
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, CopyStopsAtTheGivenCountAcrossBuffers)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 5;
    // Twenty bytes written to a queue whose buffers hold five. The counts below stop at nothing,
    // inside the first five bytes, at their end, just past it, further on, at the full length and
    // beyond it.
    __bufqueue_write(NUV_SITE, &q, "0123456789abcdefghij", 20);
    for (size_t n : {0u, 1u, 4u, 5u, 6u, 13u, 20u, 25u}) {
        char dst[32];
        memset(dst, '#', sizeof dst);
        size_t got = bufqueue_copy(&q, dst, n);
        EXPECT_EQ(got, std::min<size_t>(n, 20));
        EXPECT_EQ(std::string(dst, got), std::string("0123456789abcdefghij").substr(0, got));
        // got is at most 20 and dst has 32 bytes, so this guard byte always exists.
        EXPECT_EQ(dst[got], '#'); // nothing written past the count
    }
    EXPECT_EQ(q.bytes, 20u); // copying drains nothing
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, WriteFillsTheTailThenOpensBuffers)
{
    struct Case {
        uint32_t bufsize;
        std::vector<std::string> writes;
        std::vector<std::string> chunks;
    };
    // Unlike formatted text, raw bytes are split: they fill the tail, and the remainder goes into
    // one buffer, longer than bufsize if need be. With size 4, "a" and ten digits give "a012" and
    // then "3456789" in one piece. In the last row 16384 - 6 = 16378 bytes fit behind the header
    // and 20000 - 16378 = 3622 follow. Empty writes add no chunk.
    const Case cases[] = {
        {8, {"abc", "defghijk"}, {"abcdefgh", "ijk"}},
        {8, {"abcdefgh", "ij"}, {"abcdefgh", "ij"}},
        {4, {"a", "0123456789"}, {"a012", "3456789"}},
        {4, {"", "ab", ""}, {"ab"}},
        {16384, {"header", std::string(20000, 'x')}, {"header" + std::string(16378, 'x'), std::string(3622, 'x')}},
    };
    for (const Case &c : cases) {
        bufqueue q;
        bufqueue_init(&q);
        q.bufsize = c.bufsize;
        std::string want;
        for (const std::string &w : c.writes) {
            __bufqueue_write(NUV_SITE, &q, w.data(), w.size());
            want += w;
            EXPECT_EQ(q.bytes, want.size());
        }
        EXPECT_EQ(content(&q), want);
        EXPECT_EQ(drain_chunks(&q), c.chunks);
        bufqueue_clear(&q);
    }
}

// A reserved piece is contiguous (in the tail when it fits there, else at
// the front of a new buffer) and filled in after what follows it.
TEST_F(BufqueueTest, ReserveTakesContiguousRoomFilledInLater)
{
    struct Case {
        uint32_t bufsize;
        std::string before;
        uint32_t reserve;
        std::string after;
        std::vector<std::string> chunks;
    };
    // 2 + 3 + 3 fills the first buffer exactly. With "abcdef" just 2 bytes are free, so the
    // reserved 3 move to a new buffer and those 2 stay unused. A reservation may also take a whole
    // buffer, as in the third row.
    const Case cases[] = {
        {8, "ab", 3, "xyz", {"ab###xyz"}},
        {8, "abcdef", 3, "xyz", {"abcdef", "###xyz"}},
        {8, "", 8, "x", {"########", "x"}},
        {8, "abcdefgh", 1, "", {"abcdefgh", "#"}},
    };
    for (const Case &c : cases) {
        bufqueue q;
        bufqueue_init(&q);
        q.bufsize = c.bufsize;
        __bufqueue_write(NUV_SITE, &q, c.before.data(), c.before.size());
        char *at = __bufqueue_reserve(NUV_SITE, &q, c.reserve);
        __bufqueue_write(NUV_SITE, &q, c.after.data(), c.after.size());
        // Filled in after the later write on purpose: the pointer must stay valid while the queue
        // grows, so buffers may not move once handed out.
        std::memset(at, '#', c.reserve);
        // Reserved bytes count from the moment they are reserved, whether or not they have been
        // filled in.
        EXPECT_EQ(q.bytes, c.before.size() + c.reserve + c.after.size());
        EXPECT_EQ(drain_chunks(&q), c.chunks);
        bufqueue_clear(&q);
    }
}

TEST_F(BufqueueTest, ClearFreesEveryBufferAndKeepsTheSetting)
{
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = 10;
    // Nine bytes per line and ten per buffer, so every line opens a buffer of its own and clear
    // has fifty to free.
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(bufqueue_printf(&q, "line %03d\n", i), 9);
    bufqueue_drain(&q, 5); // a partly read head
    bufqueue_clear(&q);
    EXPECT_EQ(q.bytes, 0u);
    EXPECT_EQ(q.bufsize, 10u);
    const char *p;
    EXPECT_EQ(bufqueue_peek(&q, &p), 0u);
    uint64_t bytes, chunks;
    // Read while the queue is empty, so that the reading after the next round shows whether clear
    // left a block behind.
    nuv_malloc_stats(&bytes, &chunks);
    ASSERT_EQ(bufqueue_printf(&q, "fresh"), 5);
    EXPECT_EQ(content(&q), "fresh");
    bufqueue_clear(&q);
    bufqueue_clear(&q); // clearing an empty queue is harmless
    uint64_t bytes2, chunks2;
    nuv_malloc_stats(&bytes2, &chunks2);
    EXPECT_EQ(bytes2, bytes);
    EXPECT_EQ(chunks2, chunks);
}

TEST_F(BufqueueTest, SpliceHeadPutsTheHeaderInFrontOfTheBody)
{
    bufqueue body, header;
    bufqueue_init(&body);
    body.bufsize = 16384;
    for (int i = 0; i < 2000; i++)
        ASSERT_GT(bufqueue_printf(&body, "%s%s %.16g%s\n", "requests", "_total", i * 1.5, ""), 0);
    ASSERT_EQ(bufqueue_printf(&body, "# EOF\n"), 6);
    // Saved before the splice, since the body's own content changes with it.
    std::string body_text = content(&body);
    ASSERT_GT(body_text.size(), 2u * 16384); // several buffers
    bufqueue_init(&header);
    // The length is known only once the body is complete, which is why the header is written last
    // and then moved to the front.
    ASSERT_GT(bufqueue_printf(&header, "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n\r\n", body.bytes), 0);
    std::string header_text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_text.size()) + "\r\n\r\n";
    ASSERT_EQ(content(&header), header_text);

    uint64_t bytes0, chunks0;
    nuv_malloc_stats(&bytes0, &chunks0);
    // The source comes first and the target second: the header's buffers go in front of the
    // body's.
    bufqueue_splice_head(&header, &body);
    uint64_t bytes1, chunks1;
    nuv_malloc_stats(&bytes1, &chunks1);
    EXPECT_EQ(bytes1, bytes0); // buffers moved, nothing copied
    EXPECT_EQ(chunks1, chunks0);

    EXPECT_EQ(body.bytes, header_text.size() + body_text.size());
    EXPECT_EQ(content(&body), header_text + body_text);
    const char *p;
    EXPECT_EQ(header.bytes, 0u);
    EXPECT_EQ(bufqueue_peek(&header, &p), 0u);
    // The header stays a chunk of its own; the splice does not merge it with the first body
    // buffer.
    uint32_t n = bufqueue_peek(&body, &p);
    EXPECT_EQ(std::string(p, n), header_text);
    // Both queues go on working: the source from empty, the target at its old tail.
    ASSERT_EQ(bufqueue_printf(&header, "again"), 5);
    ASSERT_EQ(bufqueue_printf(&body, "more"), 4);
    EXPECT_EQ(content(&header), "again");
    EXPECT_EQ(content(&body), header_text + body_text + "more");
    bufqueue_clear(&header);
    bufqueue_clear(&body);
}

TEST_F(BufqueueTest, SpliceHeadWithAnEmptySide)
{
    bufqueue a, b;
    bufqueue_init(&a);
    bufqueue_init(&b);
    // Empty source: the target is unchanged.
    ASSERT_EQ(bufqueue_printf(&b, "body"), 4);
    bufqueue_splice_head(&a, &b);
    EXPECT_EQ(content(&b), "body");
    EXPECT_EQ(a.bytes, 0u);
    // Empty target: it takes the source's buffers, and appends follow them.
    bufqueue_clear(&b);
    ASSERT_EQ(bufqueue_printf(&a, "head"), 4);
    // An empty target must take over the source's tail along with its head, or the next append
    // would not join the moved text.
    bufqueue_splice_head(&a, &b);
    EXPECT_EQ(a.bytes, 0u);
    ASSERT_EQ(bufqueue_printf(&b, "+tail"), 5);
    EXPECT_EQ(content(&b), "head+tail");
    // One chunk, so "+tail" went into the free room of the buffer that came from the other queue.
    EXPECT_EQ(drain_chunks(&b), std::vector<std::string>({"head+tail"}));
    // Both empty.
    bufqueue_splice_head(&a, &b);
    EXPECT_EQ(a.bytes + b.bytes, 0u);
    bufqueue_clear(&a);
    bufqueue_clear(&b);
}

TEST_F(BufqueueTest, ChunkWalkSeesEveryBufferWithoutDraining)
{
    bufqueue q;
    bufqueue_init(&q);
    EXPECT_EQ(bufqueue_first(&q), nullptr);
    q.bufsize = 8;
    // "gh" fills the first buffer to its 8 bytes, the 9-byte text is longer than a buffer and gets
    // its own, and "r" opens a third.
    for (const char *t : {"abcdef", "gh", "ijklmnopq", "r"})
        bufqueue_printf(&q, "%s", t);
    // The walk must start at the first unread byte of the head, not at the start of its buffer.
    bufqueue_drain(&q, 2); // a partly read head
    std::vector<std::string> walked;
    for (const nuv_bq_buf *b = bufqueue_first(&q); b;) {
        const char *p;
        uint32_t n;
        // Hands out the unread text of b and returns the buffer after it, or null after the last,
        // which ends the loop. The queue must not be drained meanwhile, as that could free b.
        b = bufqueue_chunk(b, &p, &n);
        walked.emplace_back(p, n);
    }
    EXPECT_EQ(walked, std::vector<std::string>({"cdefgh", "ijklmnopq", "r"}));
    EXPECT_EQ(content(&q), "cdefghijklmnopqr");
    bufqueue_clear(&q);
}

TEST_F(BufqueueTest, PoolKeepsBuffersUpToItsLimitAndHandsThemOutAgain)
{
    constexpr uint32_t size = 64;
    bufqueue_pool pool;
    // Room for two buffers with their heads, not three.
    bufqueue_pool_init(&pool, size, 2 * (size + 64));
    bufqueue q;
    bufqueue_init(&q);
    q.bufsize = size;
    // Set before the first append. The queue's buffer size equals the pool's, as buffers of
    // another size are not kept.
    q.pool = &pool;
    const std::string line(40, 'x');
    // After 40 bytes just 24 are free, too few for the next line.
    for (int i = 0; i < 4; i++) // one buffer per line
        bufqueue_printf(&q, "%s", line.c_str());
    bufqueue_printf(&q, "%s", std::string(100, 'y').c_str()); // a buffer of its own size
    uint64_t bytes_full = 0, blocks_full = 0;
    nuv_malloc_stats(&bytes_full, &blocks_full);
    bufqueue_drain(&q, 40); // one back to the pool
    EXPECT_EQ(pool.count, 1u);
    bufqueue_clear(&q); // one more kept, one freed, the odd size freed
    EXPECT_EQ(pool.count, 2u);
    uint64_t bytes = 0, blocks = 0;
    nuv_malloc_stats(&bytes, &blocks);
    // Five blocks were live: four of the pool's size and the long one. The pool kept two, so two
    // plain buffers and the long one were freed. Kept buffers still count as live blocks.
    EXPECT_EQ(blocks_full - blocks, 3u);
    // The next fill takes the kept buffers first: no new block for two lines.
    bufqueue_printf(&q, "%s", line.c_str());
    bufqueue_printf(&q, "%s", line.c_str());
    EXPECT_EQ(pool.count, 0u);
    uint64_t bytes2 = 0, blocks2 = 0;
    nuv_malloc_stats(&bytes2, &blocks2);
    // Equal block counts show that both lines reuse pooled buffers.
    EXPECT_EQ(blocks2, blocks);
    EXPECT_EQ(content(&q), line + line);
    // With no room left the pool frees what comes back.
    bufqueue_clear(&q);
    EXPECT_EQ(pool.count, 2u);
    // Lowering the limit does not free what the pool already holds. The next line takes one of the
    // two, and on clear that one is freed instead of returning, which leaves a count of 1.
    pool.limit = 0;
    bufqueue_printf(&q, "%s", line.c_str());
    bufqueue_clear(&q);
    EXPECT_EQ(pool.count, 1u);
    // The queue has been cleared by now, so none of its buffers can still come back to the pool.
    bufqueue_pool_fini(&pool);
    EXPECT_EQ(pool.count, 0u);
}

TEST_F(BufqueueDeathTest, MisuseEndsTheProcess)
{
    // In this style GoogleTest runs the test binary anew for each death check instead of merely
    // forking, which suits a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bufqueue q;
    bufqueue_init(&q);
    // Each statement runs in a child process, so q stays empty and usable for the next one. In
    // order: non-zero flags, a third argument other than 1, a queue spliced onto itself, null data
    // with a length, and a reservation one byte larger than a buffer.
    EXPECT_DEATH(__bufqueue_printf(1, NUV_SITE, 1, &q, "x"), "__bufqueue_printf");
    EXPECT_DEATH(__bufqueue_printf(0, NUV_SITE, 2, &q, "x"), "__bufqueue_printf");
    EXPECT_DEATH(bufqueue_splice_head(&q, &q), "bufqueue_splice_head");
    EXPECT_DEATH(__bufqueue_write(NUV_SITE, &q, nullptr, 3), "__bufqueue_write");
    EXPECT_DEATH(__bufqueue_reserve(NUV_SITE, &q, q.bufsize + 1), "__bufqueue_reserve");
}

} // namespace
