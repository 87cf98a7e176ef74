#!/usr/bin/python3
"""The guide's C++ service (docs/examples/service.cpp), built from the installed package, scraped by a real
Prometheus 2.42 with native histograms and exemplar storage: the summed request counter is one series per code
without the worker's constant label, the worker's thread registry is read from the exporter's loop, the labeled
native histogram family is stored as native histograms per route with its exemplar, and the service stops in
order on SIGTERM.

Usage: service_peer.py SERVICE_PROGRAM
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from peer_test import NATIVE_FLAGS, Failure, Procs, check, poll, start_demo, start_prometheus  # noqa: E402


def run(service):
    tmp = tempfile.mkdtemp(prefix="nuv-service-peer-")
    procs = Procs(tmp)
    try:
        # Procs gives the process named "demo" a pipe for its first line.
        s, line = start_demo(procs, service, ["127.0.0.1:0"])
        check(line.startswith("listening on 127.0.0.1:"), "unexpected first line of the service: %r" % line)
        target = line[len("listening on "):]
        api = start_prometheus(procs, tmp, "prometheus", target, [NATIVE_FLAGS])

        def series(q):
            return api("/api/v1/query", query=q)["result"]

        # Summed across the loop's registry and the worker's: one series per
        # code, without the worker's constant label, which its other family
        # keeps.
        got = poll("the summed counter", lambda: series("service_requests_total"))
        check(len(got) == 1 and {k: v for k, v in got[0]["metric"].items() if k not in ("job", "instance")}
              == {"__name__": "service_requests_total", "code": "200"}, "summed series %r" % got)
        worker = poll("the worker's counter", lambda: series("service_worker_batches_total"))
        check(len(worker) == 1 and worker[0]["metric"].get("thread") == "worker", "worker series %r" % worker)
        # The sum counts the worker's requests too (every 10 ms against the
        # loop's every 100 ms): above what the worker's batches alone are.
        total = float(got[0]["value"][1])
        check(total >= float(worker[0]["value"][1]), "sum %r below the worker's part %r" % (total, worker))

        # The labeled native histogram family: one native histogram per
        # route, read from the protobuf scrape of a gathered publication.
        def native_routes():
            r = series("service_request_duration_seconds")
            return r if len(r) == 2 and all("histogram" in x for x in r) else None
        routes = poll("the native histogram family stored as native", native_routes)
        check(sorted(r["metric"]["route"] for r in routes) == ["/", "/api"], "routes %r" % routes)

        def value(q):
            r = series(q)
            return float(r[0]["value"][1]) if r else None
        api_count = value('histogram_count(service_request_duration_seconds{route="/api"})')
        api_sum = value('histogram_sum(service_request_duration_seconds{route="/api"})')
        check(api_count and abs(api_sum - 0.2 * api_count) < 1e-9 * api_count,
              "sum %r of %r observations of 0.2" % (api_sum, api_count))
        # Every observation of /api is 0.2: its median lies in 0.2's bucket
        # at schema 3, (2^(-19/8), 2^(-18/8)].
        median = value('histogram_quantile(0.5, service_request_duration_seconds{route="/api"})')
        check(2 ** (-19 / 8) < median <= 2 ** (-18 / 8), "median %r" % median)

        now = time.time()
        ex = poll("the exemplar of /api", lambda: api("/api/v1/query_exemplars",
                                                      query='service_request_duration_seconds{route="/api"}',
                                                      start=now - 600, end=now + 600) or None)
        first = ex[0]["exemplars"][0]
        check(first["labels"] == {"trace_id": "4bf92f3577b34da6"} and float(first["value"]) == 0.2,
              "exemplar %r" % first)

        check(procs.stop(s) == 0, "the service did not exit 0 on SIGTERM: " + procs.log("demo"))
        rest = s.stdout.read().decode()
        check(rest == "stopped\nterminated\n", "the service printed %r after listening" % rest)
        check(procs.log("demo") == "", "the service wrote to stderr: " + procs.log("demo"))
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: service_peer.py SERVICE_PROGRAM")
    try:
        run(sys.argv[1])
    except Failure as e:
        print("service_peer: " + str(e), file=sys.stderr)
        sys.exit(1)
    print("service_peer: ok")


if __name__ == "__main__":
    main()
