// nuv_stats_compare, section "protobuf": what one histogram costs in a
// scrape pass of the delimited protobuf exposition, beside the OpenMetrics
// text of the same histograms. An exporter publishes one family of K
// children: native histograms (factor 1.1, schema 3) with about 150
// populated buckets each and no classic bounds, or classic histograms of 11
// bounds with every bucket populated. A client thread scrapes it in the
// format measured, then reads the pass's time back from the exporter's own
// nuv_prometheus_last_pass_seconds; the figure is that time over K (the walk
// and the exporter's own dozen series included), the median of interleaved
// repetitions with their spread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nuv_stats.h>

#include "compare_figures.h"

int protobuf_section(bool quick, int reps);

namespace {

const char accept_protobuf[] =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
const char accept_openmetrics[] = "application/openmetrics-text;version=1.0.0";

// One GET /metrics with the Accept given; the body, or "" on a failure.
std::string get_metrics(int port, const char *accept)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    const std::string req = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: ") + accept + "\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[65536];
        for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    size_t body = out.find("\r\n\r\n");
    if (out.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos)
        return "";
    return out.substr(body + 4);
}

// The previous pass's time as the exporter publishes it, in seconds; -1 when missing.
double last_pass_seconds(int port)
{
    const std::string text = get_metrics(port, accept_openmetrics);
    const char head[] = "\nnuv_prometheus_last_pass_seconds ";
    size_t at = text.find(head);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + sizeof head - 1, nullptr);
}

enum kind { NATIVE_150, CLASSIC_11, KINDS };
const char *const kind_names[] = {"native histogram, ~150 buckets", "classic histogram, 11 bounds"};

struct protobuf_state {
    int children;
    int reps;
    // ns per histogram: [kind][format: 0 protobuf, 1 OpenMetrics]
    figures ns[KINDS][2];
    size_t bytes[KINDS][2] = {};
    int status = 0;
};

nuv_metric *fill(nuv_stats_registry *r, kind k, int children)
{
    static const char *const labels[] = {"shard", nullptr};
    nuv_metric *m;
    if (k == NATIVE_150) {
        nuv_stats_native_opts o = NUV_STATS_NATIVE_OPTS_INIT; // factor 1.1: schema 3, 160 buckets at most
        m = nuv_stats_new_native_hist_v(r, "pb_latency", "Latency.", &o, labels);
    } else {
        double *b = nuv_stats_exponential_buckets(0.001, 2.0, 11);
        m = nuv_stats_new_hist_v(r, "pb_latency", "Latency.", b, 11, labels);
        __nuv_free(b);
    }
    for (int c = 0; c < children; c++) {
        const std::string shard = std::to_string(c);
        const char *lv[] = {shard.c_str(), nullptr};
        if (k == NATIVE_150) {
            // One value in each of 150 consecutive buckets of schema 3 (2^(1/8) apart).
            for (int j = 0; j < 150; j++)
                nuv_stats_observev(m, lv, 1.01e-3 * std::exp2(j / 8.0) * (1 + c % 3));
        } else {
            for (int j = 0; j <= 11; j++)
                nuv_stats_observev(m, lv, 0.0007 * std::exp2(j) * (1 + c % 3 * 0.01));
        }
    }
    return m;
}

int protobuf_main(nuv_co *, void *arg)
{
    auto &st = *static_cast<protobuf_state *>(arg);
    nuv_prometheus *ps[KINDS];
    nuv_metric *ms[KINDS];
    int ports[KINDS];
    for (int k = 0; k < KINDS; k++) {
        ps[k] = nuv_prometheus_alloc();
        nuv_prometheus_enable_metrics(ps[k]);
        ms[k] = fill(NUV_PROMETHEUS_REGISTRY(ps[k]), static_cast<kind>(k), st.children);
        nuv_netaddr addr;
        nuv_parse_netaddr("127.0.0.1:0", &addr);
        if (nuv_prometheus_start(ps[k], &addr) != 0) {
            std::printf("protobuf: nuv_prometheus_start failed\n");
            st.status = 1;
        }
        ports[k] = static_cast<int>(addr.port);
    }
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int r = 0; r < st.reps && st.status == 0; r++)
            for (int k = 0; k < KINDS; k++)
                for (int f = 0; f < 2; f++) {
                    const std::string body = get_metrics(ports[k], f == 0 ? accept_protobuf : accept_openmetrics);
                    const double s = last_pass_seconds(ports[k]);
                    if (body.empty() || s < 0) {
                        st.status = 1;
                        continue;
                    }
                    st.bytes[k][f] = body.size();
                    st.ns[k][f].xs.push_back(s * 1e9 / st.children);
                }
        done = true;
    });
    while (!done.load()) {
        int64_t w = 2;
        nuv_co_io_wait_cancelable(&w);
    }
    client.join();
    for (int k = 0; k < KINDS; k++) {
        nuv_prometheus_stop(ps[k]);
        nuv_stats_free_metric(ms[k]);
        nuv_prometheus_free(ps[k]);
    }
    return 0;
}

} // namespace

int protobuf_section(bool quick, int reps)
{
    protobuf_state st;
    st.children = quick ? 200 : 2000;
    st.reps = reps;
    if (nuv_run(protobuf_main, &st) != 0 || st.status) {
        std::printf("protobuf: a scrape failed\n");
        return 1;
    }
    std::printf("# protobuf: ns per histogram in a scrape pass (a family of %d, the walk included), protobuf "
                "beside OpenMetrics; median [min-max] of %d interleaved passes\n",
                st.children, reps);
    for (int k = 0; k < KINDS; k++) {
        const figures &pb = st.ns[k][0], &om = st.ns[k][1];
        std::printf("protobuf: %-32s protobuf %7.0f ns [%.0f-%.0f] %6.0f B  openmetrics %7.0f ns [%.0f-%.0f] %6.0f B  "
                    "ratio %.2f\n",
                    kind_names[k], pb.median(), pb.lo(), pb.hi(), double(st.bytes[k][0]) / st.children, om.median(),
                    om.lo(), om.hi(), double(st.bytes[k][1]) / st.children, pb.median() / om.median());
    }
    std::fflush(stdout);
    return 0;
}
