#include <nuv_stats.hpp>

namespace ns = nuv_stats;

int main()
{
    ns::process process; // the runtime, for the program's life
    return ns::run([] {  // an event loop on this thread, this function its first coroutine
        ns::exporter exporter;
        ns::counter_family<2> requests(exporter, "http_requests", "HTTP requests handled.", {"method", "code"});
        ns::address addr = ns::address::parse("127.0.0.1:9464");
        ns::publisher scrape = exporter.serve(addr); // GET /metrics on 127.0.0.1:9464
        for (int i = 0; i < 600 && scrape; i++) {    // a minute of the host's work
            ns::sleep_for(100);
            requests.add({"GET", "200"}); // http_requests_total{method="GET",code="200"}
        }
    }); // the publisher stops first (it waits for the scrapes in progress), then the rest goes
}
