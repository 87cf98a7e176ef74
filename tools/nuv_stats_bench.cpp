// nuv_stats_bench: the histogram observation benchmark. Without options it
// runs the library's full sweep; the options pick a subset and a shorter run
// time, measured by the same code and printed in the same line format.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model/observe_bench.h"

namespace {

// Turns the options into lists of histogram and bucket counts, then measures each combination and
// prints its line as soon as it is ready. With no arguments main hands over to bench_hist_main and
// parses nothing. Otherwise each number is checked against a range, lists left empty get the
// sweep's values, and bench_setup runs once before the first configuration.
const char usage_text[] =
    "usage: nuv_stats_bench [-n N[,N...]] [-b B[,B...]] [-l lin|exp|both] [-t MS] [-r RUNS]\n"
    "Without options: the full sweep, N = 100..102400 (doubling), B = 9..309 (step 30), linear and\n"
    "(for B <= 100) exponential layouts, 5 runs of 2000 ms each: 165 lines, about 28 minutes.\n"
    "  -n N,...   numbers of histograms (default: the sweep's)\n"
    "  -b B,...   numbers of bucket bounds (default: the sweep's)\n"
    "  -l LAYOUT  lin, exp or both (default both; exp only for B <= 100)\n"
    "  -t MS      measured time of one run (default 2000)\n"
    "  -r RUNS    runs per configuration (default 5)\n"
    "Each line: BenchmarkHistObserve<N>-b<B>-<layout> TAB <iterations per run> TAB <ns> ns/op\n"
    "e.g. nuv_stats_bench -n 1600 -b 39 -l lin -t 200 -r 1 prints one line in a fraction of a second.\n";

// Signs are refused up front because strtoull would accept "-1" and wrap it to a huge value. out
// is written only on success.
bool parse_u64(const char *s, uint64_t lo, uint64_t hi, uint64_t &out)
{
    if (!*s || *s == '-' || *s == '+')
        return false;
    char *end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Appends to out, so "-n 100 -n 200" selects the same as "-n 100,200". An empty item, as in "1,,2"
// or after a trailing comma, fails in parse_u64. hi must fit int32_t, because the values are
// narrowed to it.
bool parse_list(const char *s, uint64_t lo, uint64_t hi, std::vector<int32_t> &out)
{
    std::string text = s;
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        uint64_t v;
        if (!parse_u64(item.c_str(), lo, hi, v))
            return false;
        out.push_back(static_cast<int32_t>(v));
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

int usage(FILE *f, int rc)
{
    std::fputs(usage_text, f);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 1)
        return bench_hist_main();

    std::vector<int32_t> ns, bs;
    bool lin = true, exp = true;
    uint64_t run_ms = 2000, runs = 5;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help"))
            return usage(stdout, 0);
        if (i + 1 >= argc)
            return usage(stderr, 2);
        // Every option but help takes a value, so it is consumed before the name is known; the
        // error message below can then show both.
        const char *v = argv[++i];
        bool ok;
        if (!std::strcmp(a, "-n")) {
            ok = parse_list(v, 1, 100000000, ns);
        } else if (!std::strcmp(a, "-b")) {
            ok = parse_list(v, 1, 100000, bs);
        } else if (!std::strcmp(a, "-l")) {
            ok = true;
            // Each -l sets both flags, so the last one given wins.
            if (!std::strcmp(v, "lin"))
                lin = true, exp = false;
            else if (!std::strcmp(v, "exp"))
                lin = false, exp = true;
            else if (!std::strcmp(v, "both"))
                lin = exp = true;
            else
                ok = false;
        } else if (!std::strcmp(a, "-t")) {
            ok = parse_u64(v, 0, 86400000, run_ms);
        } else if (!std::strcmp(a, "-r")) {
            ok = parse_u64(v, 1, 1000, runs);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "nuv_stats_bench: bad option %s %s\n", a, v);
            return usage(stderr, 2);
        }
    }
    if (ns.empty())
        for (int k = 0; k <= 10; k++)
            ns.push_back(100 << k);
    if (bs.empty())
        for (int32_t b = 9; b < 310; b += 30)
            bs.push_back(b);

    // The sweep's order: N outermost, then B, then lin before exp.
    bench_setup(12345);
    char line[128];
    int lines = 0;
    for (int32_t n : ns)
        for (int32_t b : bs)
            for (int32_t layout = 0; layout <= 1; layout++) {
                // With the default lists this leaves 165 lines: 11 x 11 linear, plus 11 x 4
                // exponential for B = 9, 39, 69 and 99.
                if ((layout == 0 && !lin) || (layout == 1 && (!exp || b > 100)))
                    continue;
                bench_hist_config(n, b, layout, run_ms, static_cast<uint32_t>(runs), line, sizeof line);
                std::fputs(line, stdout);
                std::fflush(stdout);
                lines++;
            }
    // Reached with, for example, "-l exp -b 200", where every combination is skipped.
    if (!lines) {
        std::fputs("nuv_stats_bench: nothing to run (the exponential layout needs B <= 100)\n", stderr);
        return 2;
    }
    return 0;
}
