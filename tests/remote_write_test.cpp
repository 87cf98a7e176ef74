// The remote-write request as a renderer of the walk, decoded by protoc
// with a .proto written from the protocol's field numbers
// (tests/protobuf/remote.proto): every kind of series field by field, the
// labels' order and which of two labels of one name is kept, and the
// exemplars a native series sends.
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exposition/exposition.h"
#include "exposition/remote_write.h"
#include "test_support.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

class RemoteWriteTest : public RegistryTest {
protected:
    void TearDown() override
    {
        remote_write_pass_fini(&pass_);
        RegistryTest::TearDown();
    }
    // protoc's text of the request a pass writes now.
    std::string request()
    {
        nuv_stats_serialize_ctx ctx{&reg_, &q_, "", 0, 0, TEXT_REMOTE_WRITE};
        ctx.render_state = &pass_;
        serialize_registry(&ctx);
        return protobuf_decode("decode_write.py", drain());
    }
    remote_write_pass pass_{"node", "h:1", 1700000000123};
};

// Counters (named by their samples, with the exemplar), gauges, a classic
// histogram's _bucket (le as the texts spell it, +Inf last), _sum and _count
// series, and a native histogram's Histogram message (zero bucket, a
// negative span, +Inf in the bucket after DBL_MAX's, NaN in the count only);
// each family's metadata before its series; labels sorted with the host's
// job and instance and the registry's constant labels.
TEST_F(RemoteWriteTest, EverySeriesDecodesFieldByField)
{
    nuv_stats_registry_set_labels(&reg_, LV("region"), LV("eu"));
    const char *trace[] = {"trace_id", nullptr}, *abc[] = {"abc", nullptr};
    const nuv_stats_exemplar ex = {trace, abc, 1703496000.125};
    nuv_stats_addv_exemplar(nuv_stats_new_counter_v(&reg_, "reqs", "Requests.", nullptr), nullptr, 3, &ex);
    nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "temp", "Temperature.", LV("room")), LV("b"), 21.5);
    const double b12[] = {1, 2};
    nuv_metric *lat = nuv_stats_new_hist_v(&reg_, "lat", "Latency.", b12, 2, nullptr);
    for (double v : {0.5, 1.5, 5.0})
        nuv_stats_observev(lat, nullptr, v);
    nuv_stats_native_opts o{};
    o.schema = 0;
    o.max_buckets = 100;
    nuv_metric *nat = nuv_stats_new_native_hist_v(&reg_, "nat", "Native.", &o, nullptr);
    for (double v : {1.0, 2.0, 8.0, -0.5, 0.0, INF, std::nan("")})
        nuv_stats_observev(nat, nullptr, v);
    pass_.exemplars_after_ms = -1;
    EXPECT_EQ(request(), R"(timeseries {
  labels {
    name: "__name__"
    value: "reqs_total"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "region"
    value: "eu"
  }
  samples {
    value: 3
    timestamp: 1700000000123
  }
  exemplars {
    labels {
      name: "trace_id"
      value: "abc"
    }
    value: 3
    timestamp: 1703496000125
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "temp"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "region"
    value: "eu"
  }
  labels {
    name: "room"
    value: "b"
  }
  samples {
    value: 21.5
    timestamp: 1700000000123
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "lat_bucket"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "le"
    value: "1.0"
  }
  labels {
    name: "region"
    value: "eu"
  }
  samples {
    value: 1
    timestamp: 1700000000123
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "lat_bucket"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "le"
    value: "2.0"
  }
  labels {
    name: "region"
    value: "eu"
  }
  samples {
    value: 2
    timestamp: 1700000000123
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "lat_bucket"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "le"
    value: "+Inf"
  }
  labels {
    name: "region"
    value: "eu"
  }
  samples {
    value: 3
    timestamp: 1700000000123
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "lat_sum"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "region"
    value: "eu"
  }
  samples {
    value: 7
    timestamp: 1700000000123
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "lat_count"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "region"
    value: "eu"
  }
  samples {
    value: 3
    timestamp: 1700000000123
  }
}
timeseries {
  labels {
    name: "__name__"
    value: "nat"
  }
  labels {
    name: "instance"
    value: "h:1"
  }
  labels {
    name: "job"
    value: "node"
  }
  labels {
    name: "region"
    value: "eu"
  }
  histograms {
    count_int: 7
    sum: nan
    zero_threshold: 2.9387358770557188e-39
    zero_count_int: 1
    negative_spans {
      offset: -1
      length: 1
    }
    negative_deltas: 1
    positive_spans {
      length: 4
    }
    positive_spans {
      offset: 1021
      length: 1
    }
    positive_deltas: 1
    positive_deltas: 0
    positive_deltas: -1
    positive_deltas: 1
    positive_deltas: 0
    timestamp: 1700000000123
  }
}
metadata {
  type: COUNTER
  metric_family_name: "reqs"
  help: "Requests."
}
metadata {
  type: GAUGE
  metric_family_name: "temp"
  help: "Temperature."
}
metadata {
  type: HISTOGRAM
  metric_family_name: "lat"
  help: "Latency."
}
metadata {
  type: HISTOGRAM
  metric_family_name: "nat"
  help: "Native."
}
)");
    EXPECT_EQ(pass_.samples, 7u); // a counter, a gauge, three buckets, a sum and a count
    EXPECT_EQ(pass_.histograms, 1u);
    EXPECT_EQ(pass_.exemplars, 1u);
}

// Each series' labels ("name=value" with blanks between) in a decoded
// request, and the timestamps of its exemplars.
std::vector<std::string> series_of(const std::string &decoded, std::vector<std::string> *exemplar_times = nullptr)
{
    std::vector<std::string> out;
    static const std::regex line(R"(^( *)(\w+)( \{|: (.*))$)");
    std::string depth1, pending_name, block;
    for (size_t at = 0; at < decoded.size();) {
        size_t end = decoded.find('\n', at);
        std::string l = decoded.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (!std::regex_match(l, m, line))
            continue;
        const size_t indent = m[1].length();
        if (indent == 0 && m[2] == "timeseries")
            out.emplace_back();
        if (indent == 2)
            block = m[2];
        if (block == "labels" && indent == 4 && m[2] == "name")
            pending_name = m[4].str().substr(1, m[4].length() - 2);
        if (block == "labels" && indent == 4 && m[2] == "value")
            out.back() += (out.back().empty() ? "" : " ") + pending_name + "=" + m[4].str().substr(1, m[4].length() - 2);
        if (exemplar_times && block == "exemplars" && indent == 4 && m[2] == "timestamp")
            exemplar_times->push_back(m[4]);
    }
    return out;
}

// The store's order (by name, bytes compared: upper case before `__name__`),
// of two labels of one name the series' own before the registry's constant
// one before the host's, and no label with an empty value.
TEST_F(RemoteWriteTest, LabelsSortedByNameAndTheSeriesOwnWin)
{
    struct label_case {
        const char *what, *label, *constant, *instance, *want;
    } cases[] = {
        {"an upper-case name sorts first", "Zone", nullptr, "h:1", "Zone=a __name__=g instance=h:1 job=node"},
        {"the family's job wins", "job", nullptr, "h:1", "__name__=g instance=h:1 job=a"},
        {"a constant instance wins", "x", "instance", "h:1", "__name__=g instance=c job=node x=a"},
        {"no instance", "x", nullptr, nullptr, "__name__=g job=node x=a"},
        {"an empty value is no label", "x", nullptr, "h:1", "__name__=g instance=h:1 job=node"},
        {"an empty job leaves the host's", "job", nullptr, "h:1", "__name__=g instance=h:1 job=node"},
    };
    for (const label_case &c : cases) {
        clear_registry();
        const char *names[] = {c.constant, nullptr}, *values[] = {"c", nullptr};
        nuv_stats_registry_set_labels(&reg_, c.constant ? names : nullptr, c.constant ? values : nullptr);
        const bool empty = std::string(c.what).find("empty") != std::string::npos;
        const char *label[] = {c.label, nullptr}, *a[] = {empty ? "" : "a", nullptr};
        nuv_stats_setv(nuv_stats_new_gauge_v(&reg_, "g", "G.", label), a, 1);
        pass_.instance = c.instance;
        const std::vector<std::string> got = series_of(request());
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0], c.want) << c.what;
    }
}

// The store keeps a series' exemplars in time order: a native series sends,
// oldest first, the exemplars recorded after the previous publication, and
// the first publication its newest one alone; a counter its one every time.
TEST_F(RemoteWriteTest, ANativeSeriesSendsEachExemplarOnceInTimeOrder)
{
    const double b12[] = {1, 2};
    nuv_stats_native_opts o{};
    o.max_buckets = 100;
    o.bounds = b12;
    o.nbounds = 2;
    nuv_metric *n = nuv_stats_new_native_hist_v(&reg_, "n", "N.", &o, nullptr);
    const char *trace[] = {"t", nullptr}, *id[] = {"x", nullptr};
    for (auto [v, ts] : {std::pair{0.5, 100.0}, {5.0, 300.0}, {1.5, 200.0}}) {
        const nuv_stats_exemplar e = {trace, id, ts};
        nuv_stats_observev_exemplar(n, nullptr, v, &e);
    }
    struct exemplar_case {
        int64_t after_ms;
        std::vector<std::string> want;
    } cases[] = {
        {-1, {"300000"}},
        {150000, {"200000", "300000"}},
        {300000, {}},
    };
    for (const exemplar_case &c : cases) {
        pass_.exemplars_after_ms = c.after_ms;
        pass_.exemplars = 0;
        std::vector<std::string> times;
        series_of(request(), &times);
        EXPECT_EQ(times, c.want) << c.after_ms;
        EXPECT_EQ(pass_.exemplars, c.want.size()) << c.after_ms;
    }
}

} // namespace
