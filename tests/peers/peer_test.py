#!/usr/bin/python3
"""Integration tests of nuv_stats_demo against the real Prometheus tools.

    peer_test.py scrape   DEMO   a Prometheus server scrapes the demo
    peer_test.py push     DEMO   the demo pushes to a push gateway, in protobuf and in 0.0.4
    peer_test.py push_native DEMO  a pushed native histogram reaches Prometheus through the gateway
    peer_test.py promtool DEMO   promtool imports a log file of the demo
    peer_test.py http     DEMO   raw exchanges: gzip, the 0.0.4 text (python parser, promtool), refusals
    peer_test.py cli      DEMO   the demo's options and exit statuses
    peer_test.py logfix   DEMO   nuv_stats_logfix (beside the demo) on cut files, promtool imports them
    peer_test.py crash    DEMO   log files of a SIGKILLed demo, repaired and imported by promtool
    peer_test.py diskfull DEMO   a log file on a full small tmpfs, imported by promtool
    peer_test.py loops    DEMO   the demo with --loops: one endpoint, push and log for every loop
    peer_test.py threads  DEMO   the demo with --threads: plain threads' registries, a family summed across them
    peer_test.py native   DEMO   Prometheus with native histograms and exemplars reads the protobuf
                                 stream; one without them stays up on the text
    peer_test.py remote_write DEMO  the demo writes to Prometheus as a remote-write receiver, which goes
                                 away for 20 s and comes back
    peer_test.py remote_write_refused DEMO  a store answering 400 gets no try again; requests decoded

Every process runs on loopback with its data in a temporary folder; each wait
is a bounded poll; only the processes started here are ended, by their PID.
"""
import gzip
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

PROMETHEUS = "/usr/bin/prometheus"
PUSHGATEWAY = "/usr/bin/prometheus-pushgateway"
PROMTOOL = "/usr/bin/promtool"
STRACE = "/usr/bin/strace"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def poll(what, fn, limit_s=40, every_s=0.25):
    """Calls fn until it returns something truthy; fails after limit_s."""
    deadline = time.monotonic() + limit_s
    last = None
    while time.monotonic() < deadline:
        try:
            got = fn()
            if got:
                return got
        except Exception as e:  # not ready yet
            last = e
        time.sleep(every_s)
    raise Failure("timed out waiting for %s (last error: %r)" % (what, last))


class Procs:
    """The processes this test started; all of them are ended at the end."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []

    def start(self, name, argv):
        log = open(os.path.join(self.tmp, name + ".log"), "wb")
        p = subprocess.Popen(argv, stdout=subprocess.PIPE if name == "demo" else log, stderr=log,
                             stdin=subprocess.DEVNULL, cwd=self.tmp)
        self.procs.append((name, p))
        return p

    def stop(self, p, sig=signal.SIGTERM, wait_s=15):
        if p.poll() is None:
            os.kill(p.pid, sig)
        try:
            return p.wait(timeout=wait_s)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
            raise Failure("process %d did not end after signal %d" % (p.pid, sig))

    def close(self):
        for name, p in self.procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()

    def log(self, name):
        try:
            with open(os.path.join(self.tmp, name + ".log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


def start_demo(procs, demo, args):
    p = procs.start("demo", [demo] + args)
    line = p.stdout.readline().decode()
    check(line, "the demo printed nothing: " + procs.log("demo"))
    return p, line.strip()


# The values that nuv_stats_demo --static publishes.
STATIC = {
    'demo_queue_depth': 7.0,
    'demo_queue_capacity': 64.0,
    'demo_http_requests_total{code="200",method="GET"}': 42.0,
    'demo_http_requests_total{code="500",method="POST"}': 3.0,
    'demo_request_duration_seconds_bucket{le="0.004",route="/api/items"}': 1.0,
    'demo_request_duration_seconds_bucket{le="0.032",route="/api/items"}': 2.0,
    'demo_request_duration_seconds_bucket{le="2.048",route="/api/items"}': 2.0,
    'demo_request_duration_seconds_bucket{le="+Inf",route="/api/items"}': 3.0,
    'demo_request_duration_seconds_count{route="/api/items"}': 3.0,
    'demo_request_duration_seconds_sum{route="/api/items"}': 5.023,
    'demo_response_size_bytes_bucket{le="+Inf",route="/api/items"}': 1.0,
    'demo_response_size_bytes_count{route="/api/items"}': 1.0,
    'demo_response_size_bytes_sum{route="/api/items"}': 1500.0,
}


# The demo's help text with the three characters a help text escapes, as stored, and as the
# OpenMetrics text (an escaped string) and the 0.0.4 text (no quote escaped) write it.
CAPACITY_HELP = 'Capacity of the "work" queue, in items\n(a \\ before a name is literal).'
CAPACITY_HELP_OM = '# HELP demo_queue_capacity Capacity of the \\"work\\" queue, in items\\n(a \\\\ before a name is literal).\n'
CAPACITY_HELP_004 = '# HELP demo_queue_capacity Capacity of the "work" queue, in items\\n(a \\\\ before a name is literal).\n'


# The head a scrape by Prometheus 2.42 sends, byte for byte.
PROMETHEUS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1")


def prometheus_head(target):
    return ("GET /metrics HTTP/1.1\r\nHost: %s\r\nUser-Agent: Prometheus/2.42.0+ds\r\nAccept: %s\r\n"
            "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n" % (target, PROMETHEUS_ACCEPT))


def raw_exchange(target, request):
    """Sends request on a new connection; returns (status line, headers dict, body) of the answer."""
    host, port = target.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(request.encode() if isinstance(request, str) else request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, sep, body = data.partition(b"\r\n\r\n")
    check(sep, "no end of the response head in %r" % data[:200])
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for l in lines[1:]:
        name, _, value = l.partition(": ")
        headers[name.lower()] = value
    check(int(headers.get("content-length", -1)) == len(body) or request.startswith("HEAD"),
          "Content-Length %r for %d body bytes" % (headers.get("content-length"), len(body)))
    check(headers.get("connection") == "close", "no Connection: close in %r" % headers)
    return lines[0], headers, body


def series_key(metric):
    labels = {k: v for k, v in metric.items() if k not in ("__name__", "job", "instance")}
    inner = ",".join('%s="%s"' % (k, labels[k]) for k in sorted(labels))
    return metric["__name__"] + ("{%s}" % inner if inner else "")


def test_scrape(demo):
    tmp = tempfile.mkdtemp(prefix="nuv-peer-scrape-")
    procs = Procs(tmp)
    try:
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--static", "--builtin"])
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", line)
        check(m, "unexpected first line of the demo: %r" % line)
        target = "127.0.0.1:" + m.group(1)
        api = start_prometheus(procs, tmp, "prometheus", target, [])

        def query(q):
            return api("/api/v1/query", query=q)["result"]

        def demo_series():
            got = {series_key(r["metric"]): float(r["value"][1])
                   for r in query('{__name__=~"demo_.+"}')}
            return got if all(k in got for k in STATIC) else None
        got = poll("the demo's series", demo_series)
        for k, want in STATIC.items():
            check(math.isclose(got[k], want, rel_tol=1e-12), "%s: stored %r, demo set %r" % (k, got[k], want))

        # The built-in sets reach the server as well.
        def builtin_series():
            names = {r["metric"]["__name__"] for r in query('{__name__=~"nuv_.+"}')}
            return names if {"nuv_process_build_info", "nuv_process_malloc_bytes", "nuv_process_coroutines",
                             "nuv_process_thrpool_tasks", "nuv_process_inactive_seconds_total",
                             "nuv_process_job_latency_seconds_bucket", "nuv_malloc_allocated_bytes",
                             "nuv_malloc_alloc_count_total", "nuv_malloc_free_count_total"} <= names else None
        poll("the built-in series", builtin_series)
        # The escaped help text reads back as stored.
        def capacity_metadata():
            return api("/api/v1/metadata", metric="demo_queue_capacity").get("demo_queue_capacity")
        meta = poll("the demo's metadata", capacity_metadata)
        check(meta == [{"type": "gauge", "help": CAPACITY_HELP, "unit": ""}], "metadata %r" % meta)
        check(float(query("nuv_process_malloc_bytes")[0]["value"][1]) > 0, "malloc bytes are 0")
        check(query('nuv_process_build_info{version!=""}'), "no build information")
        # The standard process series, under the names dashboards query.
        def process_series():
            got = {r["metric"]["__name__"]: float(r["value"][1]) for r in query('{__name__=~"process_.+"}')}
            return got if len(got) == 8 else None
        got = poll("the process series", process_series)
        check(sorted(got) == ["process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                              "process_resident_memory_bytes", "process_start_time_seconds", "process_threads",
                              "process_virtual_memory_bytes", "process_virtual_memory_max_bytes"],
              "process series: %r" % sorted(got))
        check(abs(got["process_start_time_seconds"] - time.time()) < 300, "start time %r" % got)
        check(got["process_open_fds"] >= 3 and got["process_threads"] >= 1 and
              got["process_resident_memory_bytes"] > 0 and got["process_max_fds"] > 0, "process figures %r" % got)
        # The exporter counts the server's scrapes: each one it stores was counted by an earlier one.
        ok = poll("counted scrapes", lambda: [r for r in query('nuv_prometheus_scrapes_total{result="ok"}')
                                               if float(r["value"][1]) >= 2] or None)
        check(float(query('nuv_prometheus_sent_bytes_total{publisher="scrape"}')[0]["value"][1]) > 0,
              "no bytes sent counted")
        check(query('up{job="demo"}')[0]["value"][1] == "1", "up is not 1")
        check(query('scrape_samples_scraped{job="demo"}')[0]["value"][1] != "0", "no samples scraped")

        # What Prometheus got for its head: a gzip body, OpenMetrics inside.
        status, headers, body = raw_exchange(target, prometheus_head(target))
        check(status == "HTTP/1.1 200 OK", "status line %r" % status)
        check(headers.get("content-encoding") == "gzip", "not gzipped: %r" % headers)
        check(headers.get("content-type") == "application/openmetrics-text; version=1.0.0; charset=utf-8",
              "content type %r" % headers.get("content-type"))
        text = gzip.decompress(body)
        check(text.endswith(b"\n# EOF\n") and b"demo_queue_depth 7\n" in text, "gunzipped body %r" % text[-200:])
        check(len(body) < len(text), "gzip body %d bytes for %d bytes of text" % (len(body), len(text)))
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def test_push(demo):
    # In protobuf (the default) and in the 0.0.4 text for gateways that refuse protobuf.
    for form in ([], ["--push-text"]):
        push_once(demo, form)


def push_once(demo, form):
    tmp = tempfile.mkdtemp(prefix="nuv-peer-push-")
    procs = Procs(tmp)
    try:
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        procs.start("pushgateway", [PUSHGATEWAY, "--web.listen-address=127.0.0.1:%d" % port,
                                    "--persistence.file=" + os.path.join(tmp, "persist")])
        poll("push gateway ready", lambda: http_get(base + "/-/ready")[0] == 200)
        d, line = start_demo(procs, demo, ["--push", "127.0.0.1:%d" % port, "--job", "demo_job",
                                           "--interval", "200", "--static"] + form)
        check(line.startswith("pushing to"), "unexpected first line of the demo: %r" % line)

        def group():
            body = json.loads(http_get(base + "/api/v1/metrics")[1])
            for g in body["data"]:
                if g["labels"].get("job") == "demo_job":
                    return g
            return None
        g = poll("the demo's group", group)
        instance = g["labels"].get("instance", "")
        check(re.fullmatch(r"[0-9a-f]{32}", instance), "instance id %r is not 32 hex digits" % instance)

        def value(family, labels=None):
            check(family in g, "family %s not stored: %s" % (family, sorted(g)))
            for m in g[family]["metrics"]:
                if labels is None or all(m["labels"].get(k) == v for k, v in labels.items()):
                    return m
            raise Failure("no %s%r in %r" % (family, labels, g[family]))
        check(float(value("demo_queue_depth")["value"]) == 7.0, "queue depth")
        check(g["demo_queue_depth"]["type"] == "GAUGE", "gauge type")
        check(g["demo_queue_capacity"]["help"] == CAPACITY_HELP, "help at the gateway %r" % g["demo_queue_capacity"])
        # Pushed as protobuf or 0.0.4, the counter keeps its type at the gateway.
        check(float(value("demo_http_requests_total", {"method": "GET", "code": "200"})["value"]) == 42.0,
              "request counter")
        check(g["demo_http_requests_total"]["type"] == "COUNTER",
              "counter type %r" % g["demo_http_requests_total"]["type"])
        h = value("demo_request_duration_seconds", {"route": "/api/items"})
        check(g["demo_request_duration_seconds"]["type"] == "HISTOGRAM", "histogram type")
        check(int(h["count"]) == 3 and math.isclose(float(h["sum"]), 5.023), "histogram count/sum %r" % h)
        check(int(h["buckets"]["0.004"]) == 1 and int(h["buckets"]["0.032"]) == 2, "buckets %r" % h["buckets"])
        pushes = float(g["push_time_seconds"]["metrics"][0]["value"])
        check(pushes > 0, "no successful push time")
        # A later push of the same start replaces the group under the same id.
        def pushed_again():
            g2 = group()
            return g2 if float(g2["push_time_seconds"]["metrics"][0]["value"]) > pushes else None
        g2 = poll("a second push", pushed_again, limit_s=10)
        check(g2["labels"]["instance"] == instance, "instance id changed within one start")
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        check("prometheus:" not in procs.log("demo"), "the demo logged a failure: " + procs.log("demo"))
        # The stop deleted the group: nothing is left behind.
        groups = json.loads(http_get(base + "/api/v1/metrics")[1])["data"]
        check(groups == [], "groups left after stop: %r" % groups)
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def promtool_import(tmp, path, name):
    """Imports the file with promtool into a fresh folder; returns {timestamp ms: value} of series name."""
    out = tempfile.mkdtemp(prefix="blocks-", dir=tmp)
    r = subprocess.run([PROMTOOL, "tsdb", "create-blocks-from", "openmetrics", path, out],
                       capture_output=True, timeout=120)
    check(r.returncode == 0, "promtool refused %s: %s %s" % (path, r.stdout.decode(), r.stderr.decode()))
    os.makedirs(os.path.join(out, "wal"), exist_ok=True)  # dump opens the folder as a database
    r = subprocess.run([PROMTOOL, "tsdb", "dump", out], capture_output=True, timeout=120)
    check(r.returncode == 0, "promtool dump failed: " + r.stderr.decode())
    shutil.rmtree(out, ignore_errors=True)
    dumped = {}
    for l in r.stdout.decode().splitlines():
        m = re.fullmatch(r"(\{.*\}) (\S+) (\d+)", l)
        if m and '__name__="%s"' % name in m.group(1):
            dumped[int(m.group(3))] = float(m.group(2))
    return dumped


def test_promtool(demo):
    tmp = tempfile.mkdtemp(prefix="nuv-peer-promtool-")
    procs = Procs(tmp)
    try:
        base = os.path.join(tmp, "demo")
        d, line = start_demo(procs, demo, ["--log", base, "--interval", "300", "--static"])
        check(line.startswith("logging to"), "unexpected first line of the demo: %r" % line)
        files = poll("the log file", lambda: [f for f in os.listdir(tmp) if f.endswith(".openmetrics")], 10)
        time.sleep(1.2)  # a few snapshots at a 300 ms interval
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        check(len(files) == 1, "expected one log file, got %r" % files)
        path = os.path.join(tmp, files[0])
        check(line == "logging to %s every 300 ms" % path, "the demo named its file: %r" % line)
        check(re.fullmatch(r"demo-\d{8}-\d{6}-%d\.openmetrics" % d.pid, files[0]), "file name " + files[0])
        check(oct(os.stat(path).st_mode & 0o777) == oct(0o600), "mode is not 0600")
        text = open(path, "rb").read().decode()
        check(text.endswith("\n# EOF\n") and text.count("# EOF") == 1, "the file does not end in one # EOF")
        stamps = sorted({int(round(float(l.rsplit(" ", 1)[1]) * 1000))
                         for l in text.splitlines() if l.startswith("demo_queue_depth ")})
        check(len(stamps) >= 2, "fewer than two snapshots: %r" % stamps)
        check(text.count("# HELP demo_queue_depth ") == 1, "description written more than once")
        check(text.count(CAPACITY_HELP_OM) == 1, "escaped help text: %r" % text[:600])

        dumped = promtool_import(tmp, path, "demo_queue_depth")
        check(sorted(dumped) == stamps, "imported timestamps %r differ from the logged %r" % (sorted(dumped), stamps))
        check(all(v == 7.0 for v in dumped.values()), "imported values %r" % dumped)
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def test_http(demo):
    """Raw exchanges with the demo: negotiation, gzip, HEAD and refusals, read by python and promtool."""
    from prometheus_client.parser import text_string_to_metric_families
    from prometheus_client.openmetrics.parser import text_string_to_metric_families as om_families
    tmp = tempfile.mkdtemp(prefix="nuv-peer-http-")
    procs = Procs(tmp)
    try:
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--static"])
        target = line.rsplit(" ", 1)[1]

        def get(headers="", method="GET", path="/metrics", version="HTTP/1.1"):
            return raw_exchange(target, "%s %s %s\r\nHost: %s\r\n%s\r\n" % (method, path, version, target, headers))

        # OpenMetrics, plain and gzipped: the same text.
        status, h, om = get()
        check(status == "HTTP/1.1 200 OK" and "content-encoding" not in h, "plain scrape %r %r" % (status, h))
        status, h, z = get("Accept-Encoding: gzip\r\n")
        check(h.get("content-encoding") == "gzip" and gzip.decompress(z) == om, "gzip body differs")
        families = {f.name: f for f in om_families(om.decode())}
        check(families["demo_http_requests"].type == "counter", "OpenMetrics parse %r" % families.keys())
        check(CAPACITY_HELP_OM.encode() in om, "OpenMetrics help line in %r" % om)
        check(families["demo_queue_capacity"].documentation == CAPACITY_HELP,
              "OpenMetrics help %r" % families["demo_queue_capacity"].documentation)

        # The 0.0.4 text for a client that asks for text/plain only.
        status, h, t4 = get("Accept: text/plain;version=0.0.4\r\n")
        check(h.get("content-type") == "text/plain; version=0.0.4; charset=utf-8", "content type %r" % h)
        check(b"# EOF" not in t4 and b"# TYPE demo_http_requests_total counter\n" in t4, "0.0.4 text %r" % t4)
        families = {f.name: f for f in text_string_to_metric_families(t4.decode())}
        check(families["demo_http_requests"].type == "counter", "0.0.4 counter %r" % families.get("demo_http_requests"))
        check(CAPACITY_HELP_004.encode() in t4, "0.0.4 help line in %r" % t4)
        check(families["demo_queue_capacity"].documentation == CAPACITY_HELP,
              "0.0.4 help %r" % families["demo_queue_capacity"].documentation)
        check(families["demo_request_duration_seconds"].type == "histogram", "0.0.4 histogram")
        values = {(s.name, tuple(sorted(s.labels.items()))): s.value for f in families.values() for s in f.samples}
        check(values[("demo_http_requests_total", (("code", "200"), ("method", "GET")))] == 42.0, "0.0.4 counter value")
        check(values[("demo_request_duration_seconds_count", (("route", "/api/items"),))] == 3.0, "0.0.4 count")
        check(values[("demo_queue_depth", ())] == 7.0, "0.0.4 gauge value")
        r = subprocess.run([PROMTOOL, "check", "metrics"], input=t4, capture_output=True, timeout=60)
        check(r.returncode == 0, "promtool check metrics: %s %s" % (r.stdout.decode(), r.stderr.decode()))
        status, h, z4 = get("Accept: text/plain\r\nAccept-Encoding: gzip\r\n")
        check(h.get("content-encoding") == "gzip" and gzip.decompress(z4) == t4, "gzipped 0.0.4 differs")
        # Wildcards and q=0: the best acceptable format, or 406 when there is none.
        check(get("Accept: text/*, */*;q=0.5\r\n")[2] == t4, "text/* did not choose the 0.0.4 text")
        check(get("Accept: application/openmetrics-text;q=0, */*;q=0.1\r\n")[2] == t4, "q=0 was not honoured")
        status, h, body = get("Accept: application/openmetrics-text;q=0, text/plain;q=0\r\n")
        check(status == "HTTP/1.1 406 Not Acceptable" and body == b"Not Acceptable\n", "406 %r %r" % (status, body))

        # HEAD, HTTP/1.0, a query string, refusals.
        status, h, body = get(method="HEAD")
        check(status == "HTTP/1.1 200 OK" and body == b"" and int(h["content-length"]) == len(om), "HEAD %r" % h)
        check(get(version="HTTP/1.0")[2] == om, "HTTP/1.0 scrape")
        check(get(path="/metrics?collect%5B%5D=x")[2] == om, "scrape with a query")
        for method, path, version, want in (("GET", "/", "HTTP/1.1", "HTTP/1.1 404 Not Found"),
                                             ("POST", "/metrics", "HTTP/1.1", "HTTP/1.1 405 Method Not Allowed"),
                                             ("GET", "/metrics", "HTTP/3.0", "HTTP/1.1 505 HTTP Version Not Supported"),
                                             ("GET", "/metrics", "HTTP/1.1 x", "HTTP/1.1 400 Bad Request")):
            status = get(method=method, path=path, version=version)[0]
            check(status == want, "%s %s %s: %r" % (method, path, version, status))
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def test_cli(demo):
    """The demo's exit statuses: 2 for bad options, each with its reason, 0 for --help, 1 for a failed
    start, 0 after SIGINT."""
    bad_options = [
        (["--bogus"], "unknown option --bogus"),
        (["--x", "--listen", "127.0.0.1:0"], "unknown option --x"),
        (["--push", "127.0.0.1:9091"], "--push needs --job"),
        (["--job", "j"], "--job needs --push or --remote-write"),
        (["--push", "127.0.0.1:9091", "--job"], "--job needs a NAME"),
        (["--interval", "0"], "--interval must be a positive number of milliseconds"),
        (["--interval", "-5"], "--interval must be a positive number of milliseconds"),
        (["--interval", "10ms"], "--interval must be a positive number of milliseconds"),
        (["--interval", "99999999999999999999"], "--interval must be a positive number of milliseconds"),
        (["--interval"], "--interval needs MS"),
        (["--listen"], "--listen needs HOST:PORT"),
        (["--listen", "127.0.0.1:0", "--log", "x"], "--log and --listen exclude each other"),
        (["--listen", "127.0.0.1"], "bad --listen address '127.0.0.1': no port given"),
        (["--listen", "127.0.0.1:65536"], "bad --listen address '127.0.0.1:65536': invalid port"),
        (["--listen", "[::1:80"], "bad --listen address '[::1:80': invalid address syntax"),
        (["--loops", "0"], "--loops must be a number from 1 to 64"),
        (["--loops", "65"], "--loops must be a number from 1 to 64"),
        (["--loops"], "--loops needs N"),
        (["--threads", "0"], "--threads must be a number from 1 to 64"),
        (["--threads", "2", "--loops", "2"], "--loops and --threads exclude each other"),
        (["--cap", "0"], "--cap must be a number from 1 to 1000000"),
        (["--cap", "1000001"], "--cap must be a number from 1 to 1000000"),
        (["--cap"], "--cap needs N"),
        (["--remote-write"], "--remote-write needs HOST:PORT/PATH"),
        (["--remote-write", "127.0.0.1:1/w", "--log", "x"], "--log and --remote-write exclude each other"),
        (["--remote-write", "127.0.0.1:1/w", "--push-text"], "--push-text needs --push"),
        (["--push-text"], "--push-text needs --push"),
    ]
    for bad, why in bad_options:
        r = subprocess.run([demo] + bad, capture_output=True, timeout=30)
        err = r.stderr.decode()
        check(r.returncode == 2 and err.startswith("nuv_stats_demo: %s" % why) and "usage:" in err
              and not r.stdout, "%r: status %d, %r" % (bad, r.returncode, err))
    # A name that does not resolve is a bad address too, found when the server starts.
    r = subprocess.run([demo, "--listen", "nosuchhost.invalid:80"], capture_output=True, timeout=60)
    check(r.returncode == 2 and r.stderr.decode().startswith("nuv_stats_demo: bad --listen address "
                                                              "'nosuchhost.invalid:80': "),
          "unresolvable --listen: status %d, %r" % (r.returncode, r.stderr))
    for help_option in ("--help", "-h"):
        r = subprocess.run([demo, "--listen", "127.0.0.1:0", help_option, "--bogus"], capture_output=True,
                           timeout=30)
        out = r.stdout.decode()
        check(r.returncode == 0 and out.startswith("usage: nuv_stats_demo ") and "--interval MS" in out
              and not r.stderr, "%s: status %d, %r %r" % (help_option, r.returncode, out, r.stderr))
    # A failed start names the error as the system does.
    r = subprocess.run([demo, "--log", "/nonexistent-dir/x"], capture_output=True, timeout=30)
    check(r.returncode == 1 and r.stderr.decode().endswith(
        "\nnuv_stats_demo: cannot log to a file named from /nonexistent-dir/x: no such file or directory (ENOENT)\n"),
        "failed start: status %d, %r" % (r.returncode, r.stderr))
    # A remote-write url without a path is refused at start.
    r = subprocess.run([demo, "--remote-write", "127.0.0.1:9"], capture_output=True, timeout=30)
    check(r.returncode == 1 and r.stderr.decode().endswith(
        "nuv_stats_demo: cannot write to 127.0.0.1:9: invalid argument (EINVAL)\n"),
        "remote write without a path: status %d, %r" % (r.returncode, r.stderr))
    taken = socket.socket()
    try:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        where = "127.0.0.1:%d" % taken.getsockname()[1]
        r = subprocess.run([demo, "--listen", where], capture_output=True, timeout=30)
        check(r.returncode == 1 and r.stderr.decode().endswith(
            "\nnuv_stats_demo: cannot serve on %s: address in use (EADDRINUSE)\n" % where),
            "address in use: status %d, %r" % (r.returncode, r.stderr))
    finally:
        taken.close()
    tmp = tempfile.mkdtemp(prefix="nuv-peer-cli-")
    procs = Procs(tmp)
    try:
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0"])
        port = int(line.rsplit(":", 1)[1])
        status, body = http_get("http://127.0.0.1:%d/metrics" % port)
        check(status == 200 and body.endswith(b"# EOF\n") and b"demo_queue_depth " in body, "scrape of the demo")
        plain = set(re.findall(r"^# TYPE (\S+) ", body.decode(), re.M))
        # A failed request's exemplar carries a trace id of 64 random bits in 16 hex digits (with 32
        # behind eight zeros, every one began with them; with 64, one does once in 2^32).
        def trace_ids():
            text = http_get("http://127.0.0.1:%d/metrics" % port)[1].decode()
            return re.findall(r'^demo_http_requests_total\{[^}]*\} \S+ # \{trace_id="([^"]*)"\}', text, re.M)
        ids = poll("a failed request's trace id", trace_ids)
        check(all(re.fullmatch("[0-9a-f]{16}", i) for i in ids) and not any(i.startswith("00000000") for i in ids),
              "trace ids %r" % ids)
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        # --help names every family that --builtin adds (a counter by its sample name).
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--builtin"])
        status, body = http_get("http://127.0.0.1:%s/metrics" % line.rsplit(":", 1)[1])
        added = set(re.findall(r"^# TYPE (\S+) ", body.decode(), re.M)) - plain
        check(procs.stop(d) == 0, "the demo --builtin did not exit 0 on SIGTERM")
        usage = subprocess.run([demo, "--help"], capture_output=True, timeout=30).stdout.decode()
        unlisted = sorted(f for f in added if not re.search(r"\b%s(_total)?\b" % re.escape(f), usage))
        check(len(added) > 20 and not unlisted, "--help does not name %r of %d" % (unlisted, len(added)))
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0"])
        check(procs.stop(d, signal.SIGINT) == 0, "the demo did not exit 0 on SIGINT")
        # --cap 1: the first label set keeps its series, the second counts in the overflow series.
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--static", "--cap", "1"])
        port = int(line.rsplit(":", 1)[1])
        status, body = http_get("http://127.0.0.1:%d/metrics" % port)
        # (The failed requests' exemplar stays on their series, the overflow one here.)
        got = [without_exemplar(l) for l in body.decode().split("\n") if l.startswith("demo_http_requests_total")]
        check(status == 200 and got == ['demo_http_requests_total{method="GET",code="200"} 42',
                                        'demo_http_requests_total{overflow="true"} 3'], "--cap 1: %r" % (got,))
        # The strict OpenMetrics parser reads the overflow series as a sample of the same family.
        from prometheus_client.openmetrics.parser import text_string_to_metric_families as om_families
        fam = [f for f in om_families(body.decode()) if f.name == "demo_http_requests"]
        samples = sorted((s.name, tuple(sorted(s.labels.items())), s.value) for s in fam[0].samples) if fam else []
        check(samples == [("demo_http_requests_total", (("code", "200"), ("method", "GET")), 42.0),
                          ("demo_http_requests_total", (("overflow", "true"),), 3.0)], "--cap 1 parsed: %r" % (samples,))
        check(procs.stop(d, signal.SIGINT) == 0, "the demo with --cap did not exit 0 on SIGINT")
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def logfix_path(demo):
    path = os.path.join(os.path.dirname(demo), "nuv_stats_logfix")
    check(os.access(path, os.X_OK), "no nuv_stats_logfix beside the demo: " + path)
    return path


def run_logfix(demo, path):
    r = subprocess.run([logfix_path(demo), path], capture_output=True, timeout=60)
    check(r.returncode == 0, "nuv_stats_logfix %s: status %d, %r" % (path, r.returncode, r.stderr))
    return r.stdout.decode()


def without_exemplar(line):
    """A sample line without the exemplar after its value and time (" # {...} value time")."""
    return line.split(" # ", 1)[0]


def sample_stamps(text, name):
    """The timestamps (ms) of the sample lines of series name."""
    return sorted({int(round(float(without_exemplar(l).rsplit(" ", 1)[1]) * 1000))
                   for l in text.splitlines() if l.startswith(name + " ")})


# With --static every snapshot writes these many sample lines.
STATIC_LINES = 22


def check_snapshots(text, what):
    """The text is complete --static snapshots and one end line; returns how many, and how many distinct
    times they carry (two snapshots may fall in one millisecond)."""
    check(text.endswith("# EOF\n") and text.count("# EOF") == 1, "%s: not one end line at the end" % what)
    per_stamp = {}
    for l in text.splitlines()[:-1]:
        if not l.startswith("#"):
            stamp = without_exemplar(l).rsplit(" ", 1)[1]
            per_stamp[stamp] = per_stamp.get(stamp, 0) + 1
    short = {t: n for t, n in per_stamp.items() if n % STATIC_LINES}
    check(not short, "%s: snapshots not complete (time: sample lines): %r" % (what, short))
    return sum(per_stamp.values()) // STATIC_LINES, len(per_stamp)


def test_logfix(demo):
    """The repair on files cut in every way a crash leaves them, exact text, then imported by promtool."""
    tmp = tempfile.mkdtemp(prefix="nuv-peer-logfix-")
    try:
        H = "# HELP g G.\n# TYPE g gauge\n"
        S1, S2, S3 = ("g %d 170000000%d.000\n" % (i, i) for i in (1, 2, 3))
        E = "# EOF\n"
        HH = "# HELP h H.\n# TYPE h gauge\n"
        cases = [
            # what the logger leaves
            ("complete", H + S1 + S2 + E, H + S1 + S2 + E, "complete, 2 snapshots"),
            ("cut while a snapshot was written behind the end line", H + S1 + E + S2[6:] + S3[:4],
             H + S1 + E, "cut after 1 complete snapshots"),
            ("killed before the new snapshot's first bytes", H + S1 + E + S2[6:] + E, H + S1 + E,
             "cut after 1 complete snapshots"),
            ("only the end line, then a cut first snapshot", E + H[6:] + S1, E, "cut after 0 complete"),
            ("empty", "", E, "cut after 0 complete"),
            ("an end line without its line feed", H + S1 + "# EOF", H + S1 + E, "cut after 1 complete"),
            # what an earlier logger left: no end line before the stop
            ("no end line, cut inside a line", H + S1 + S2 + "g 3 17", H + S1 + E, "cut after 1 complete"),
            ("no end line, cut at a line end", H + S1 + S2 + S3, H + S1 + S2 + E, "cut after 2 complete"),
            ("no end line, one snapshot", H + S1, E, "cut after 0 complete"),
            ("no end line, cut between the metrics of a snapshot",
             H + S1 + HH + "h 1 1700000001.000\n" + S2, H + S1 + HH + "h 1 1700000001.000\n" + E,
             "cut after 1 complete"),
            ("no end line, a new metric described in the last snapshot", H + S1 + S2 + HH + "h 2 17",
             H + S1 + E, "cut after 1 complete"),
        ]
        for what, before, after, says in cases:
            path = os.path.join(tmp, "case.openmetrics")
            with open(path, "wb") as f:
                f.write(before.encode())
            out = run_logfix(demo, path)
            got = open(path, "rb").read().decode()
            check(got == after, "%s: repaired to %r, want %r" % (what, got, after))
            check(says in out, "%s: said %r, want %r" % (what, out, says))
            check("complete," in run_logfix(demo, path), "%s: a second run changed the file" % what)
            dumped = promtool_import(tmp, path, "g")
            check(sorted(dumped) == sample_stamps(after, "g"), "%s: imported %r" % (what, dumped))
        r = subprocess.run([logfix_path(demo), os.path.join(tmp, "missing.openmetrics")], capture_output=True,
                           timeout=30)
        check(r.returncode == 1 and b"missing.openmetrics" in r.stderr, "a missing file: %r" % (r,))
        r = subprocess.run([logfix_path(demo)], capture_output=True, timeout=30)
        check(r.returncode == 2 and b"usage:" in r.stderr, "no file: %r" % (r,))
        r = subprocess.run([logfix_path(demo), "--help"], capture_output=True, timeout=30)
        check(r.returncode == 0 and r.stdout.startswith(b"usage: nuv_stats_logfix"), "--help: %r" % (r,))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def the_log_file(folder):
    files = [f for f in os.listdir(folder) if f.endswith(".openmetrics")]
    check(len(files) == 1, "expected one log file in %s, got %r" % (folder, files))
    return os.path.join(folder, files[0])


def test_crash(demo):
    """SIGKILL at random moments, and (through strace) at chosen writes of the logger: what the file
    holds up to its first end line is complete snapshots; nuv_stats_logfix cuts the rest and promtool
    imports every snapshot kept."""
    tmp = tempfile.mkdtemp(prefix="nuv-peer-crash-")
    procs = Procs(tmp)
    try:
        rng = random.Random(11)
        cut_ones = 0
        runs = [("random", None)] * 4 + [("write", k) for k in range(2, 12)]
        for i, (how, k) in enumerate(runs):
            what = "SIGKILL at a random moment (run %d)" % i if k is None else "SIGKILL at file write %d" % k
            folder = os.path.join(tmp, "run%d" % i)
            os.mkdir(folder)
            args = ["--log", os.path.join(folder, "d"), "--interval", "1", "--static"]
            if k is None:
                d, line = start_demo(procs, demo, args)
                check(line.startswith("logging to"), "unexpected first line of the demo: %r" % line)
                time.sleep(rng.uniform(0.05, 0.4))
                os.kill(d.pid, signal.SIGKILL)
                d.wait()
            else:
                check(os.access(STRACE, os.X_OK), "strace is missing (tests/run_all.sh installs it)")
                # pwrite64 is the logger's file write: the k-th one is never made.
                r = subprocess.run([STRACE, "-f", "-qq", "-o", os.devnull, "-e", "trace=pwrite64",
                                    "-e", "inject=pwrite64:signal=SIGKILL:when=%d" % k, demo] + args,
                                   capture_output=True, timeout=60, cwd=tmp)
                check(r.returncode in (-9, 137), "%s: the demo ended with status %d" % (what, r.returncode))
            path = the_log_file(folder)
            text = open(path, "rb").read().decode("utf-8", "replace")
            first = text.find("# EOF\n")
            check(first == 0 or (first > 0 and text[first - 1] == "\n"), "%s: no end line in %r" % (what, text))
            kept = text[:first + 6]
            snapshots, n = check_snapshots(kept, what)
            out = run_logfix(demo, path)
            repaired = open(path, "rb").read().decode()
            check(repaired == kept, "%s: the repair kept %d bytes, not the %d up to the first end line"
                  % (what, len(repaired), len(kept)))
            if len(text) > len(kept):
                cut_ones += 1
                check("cut after %d complete snapshots" % n in out, "%s: %r" % (what, out))
            else:
                check("complete, %d snapshots" % n in out, "%s: %r" % (what, out))
            dumped = promtool_import(tmp, path, "demo_queue_depth")
            check(sorted(dumped) == sample_stamps(repaired, "demo_queue_depth") and len(dumped) == n,
                  "%s: imported %r of the %d snapshots kept" % (what, sorted(dumped), n))
            check(all(v == 7.0 for v in dumped.values()), "%s: imported values %r" % (what, dumped))
            if k is not None:
                # Write 1 is the first end line; then three per snapshot: its body after the first
                # six bytes, its end line, its first six bytes.
                check(snapshots == (k - 2) // 3, "%s: %d snapshots kept, want %d" % (what, snapshots, (k - 2) // 3))
                check((len(text) > len(kept)) == (k % 3 != 2), "%s: bytes after the end line: %d"
                      % (what, len(text) - len(kept)))
        # The kills at writes 3, 4, 6, 7, 9 and 10 come after a snapshot's body and before its first bytes.
        check(cut_ones >= 6, "only %d runs left a snapshot cut in the middle" % cut_ones)
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def test_diskfull(demo):
    """The logger on a small tmpfs until it is full (or, where no tmpfs can be mounted, under a file-size
    limit): the file ends after its last complete snapshot and promtool imports it as it is."""
    tmp = tempfile.mkdtemp(prefix="nuv-peer-diskfull-")
    mnt = os.path.join(tmp, "mnt")
    os.mkdir(mnt)
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96k,mode=0700", "tmpfs", mnt],
                                 capture_output=True, timeout=30).returncode == 0
    except OSError:  # no mount program
        mounted = False
    limit = 96 * 1024
    procs = Procs(tmp)
    try:
        if mounted:
            print("full disk: a tmpfs of 96 KiB")
            preexec = None
        else:
            print("full disk: no tmpfs could be mounted here, a file-size limit of 96 KiB (EFBIG) instead")

            def preexec():
                import resource
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        log = open(os.path.join(tmp, "demo.log"), "wb")
        d = subprocess.Popen([demo, "--log", os.path.join(mnt, "d"), "--interval", "1", "--static"],
                             stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, cwd=tmp,
                             preexec_fn=preexec)
        procs.procs.append(("demo", d))
        check(d.stdout.readline().startswith(b"logging to"), "the demo did not start: " + procs.log("demo"))
        poll("the logger to meet the full disk", lambda: "prometheus: log file write failed" in procs.log("demo"),
             limit_s=30)
        path = the_log_file(mnt)
        text = open(path, "rb").read().decode()
        check(len(text) <= limit, "the file is larger than the disk: %d" % len(text))
        _, n = check_snapshots(text, "full disk")
        check(len(text) + 2 * 1500 > limit, "the file ends %d bytes before the disk is full" % (limit - len(text)))
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        check(open(path, "rb").read().decode() == text, "stop changed the file")
        err = procs.log("demo")
        check(err.count("prometheus: log file write failed") == 1 and "failed to cut" not in err,
              "the demo logged: " + err)
        check("complete, %d snapshots" % n in run_logfix(demo, path), "the repair changed a full disk's file")
        dumped = promtool_import(tmp, path, "demo_queue_depth")
        check(sorted(dumped) == sample_stamps(text, "demo_queue_depth") and len(dumped) == n,
              "imported %r of %d snapshots" % (sorted(dumped), n))
    finally:
        procs.close()
        if mounted:
            subprocess.run(["umount", mnt], timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)


def with_loop(key, i):
    """A STATIC series key with the label loop="i" among its labels."""
    name, _, inner = key.partition("{")
    labels = dict(re.findall(r'(\w+)="([^"]*)"', inner))
    labels["loop"] = str(i)
    return name + "{" + ",".join('%s="%s"' % (k, labels[k]) for k in sorted(labels)) + "}"


def test_loops(demo):
    """--loops N: every loop's registry reaches Prometheus through the one endpoint, the push
    gateway through the one push, and the log file through the one logger."""
    tmp = tempfile.mkdtemp(prefix="nuv-peer-loops-")
    procs = Procs(tmp)
    loops = 3
    try:
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--static", "--builtin", "--loops", str(loops)])
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", line)
        check(m, "unexpected first line of the demo: %r" % line)
        target = "127.0.0.1:" + m.group(1)
        api = start_prometheus(procs, tmp, "prometheus", target, [])

        def query(q):
            return api("/api/v1/query", query=q)["result"]
        want = {with_loop(k, i): v for k, v in STATIC.items() for i in range(loops)}

        def loop_series():
            got = {series_key(r["metric"]): float(r["value"][1]) for r in query('{__name__=~"demo_.+"}')}
            return got if all(k in got for k in want) else None
        got = poll("every loop's series", loop_series)
        for k, v in want.items():
            check(math.isclose(got[k], v, rel_tol=1e-12), "%s: stored %r, demo set %r" % (k, got[k], v))
        extra = [k for k in got if 'loop="' not in k]
        check(not extra, "demo series without a loop label: %r" % extra)
        check(query("nuv_process_malloc_bytes"), "the main loop's built-in series are missing")
        check(query('up{job="demo"}')[0]["value"][1] == "1", "up is not 1")
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        check("prometheus:" not in procs.log("demo"), "the demo logged a failure: " + procs.log("demo"))

        # The push client gathers the same way.
        gw = free_port()
        gw_base = "http://127.0.0.1:%d" % gw
        procs.start("pushgateway", [PUSHGATEWAY, "--web.listen-address=127.0.0.1:%d" % gw,
                                    "--persistence.file=" + os.path.join(tmp, "persist")])
        poll("push gateway ready", lambda: http_get(gw_base + "/-/ready")[0] == 200)
        d, line = start_demo(procs, demo, ["--push", "127.0.0.1:%d" % gw, "--job", "loops", "--interval", "200",
                                           "--static", "--loops", str(loops)])

        def pushed_loops():
            for g in json.loads(http_get(gw_base + "/api/v1/metrics")[1])["data"]:
                if g["labels"].get("job") == "loops" and "demo_queue_depth" in g:
                    seen = {m["labels"].get("loop"): float(m["value"]) for m in g["demo_queue_depth"]["metrics"]}
                    return seen if len(seen) == loops else None
            return None
        seen = poll("every loop's gauge at the gateway", pushed_loops)
        check(seen == {str(i): 7.0 for i in range(loops)}, "pushed gauges %r" % seen)
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")

        # And the file logger: one description per family, every loop's lines, importable.
        logbase = os.path.join(tmp, "loops")
        d, line = start_demo(procs, demo, ["--log", logbase, "--interval", "300", "--static", "--loops", str(loops)])
        files = poll("the log file", lambda: [f for f in os.listdir(tmp) if f.endswith(".openmetrics")], 10)
        time.sleep(1.0)
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        text = open(os.path.join(tmp, files[0]), "rb").read().decode()
        check(text.endswith("\n# EOF\n"), "the file does not end in # EOF")
        check(text.count("# HELP demo_queue_depth ") == 1, "description written more than once")
        for i in range(loops):
            check(('demo_queue_depth{loop="%d"} 7 ' % i) in text, "no queue depth of loop %d in the log" % i)
        out = os.path.join(tmp, "blocks")
        r = subprocess.run([PROMTOOL, "tsdb", "create-blocks-from", "openmetrics", os.path.join(tmp, files[0]), out],
                           capture_output=True, timeout=120)
        check(r.returncode == 0, "promtool refused the file: %s %s" % (r.stdout.decode(), r.stderr.decode()))
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def test_threads(demo):
    """--threads N: the registries of N plain threads reach Prometheus through the one endpoint;
    the request counter family is summed across them (one series per method and code, no thread
    label), the other families keep a series per thread."""
    tmp = tempfile.mkdtemp(prefix="nuv-peer-threads-")
    procs = Procs(tmp)
    threads = 3
    try:
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--static", "--threads", str(threads)])
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", line)
        check(m, "unexpected first line of the demo: %r" % line)
        api = start_prometheus(procs, tmp, "prometheus", "127.0.0.1:" + m.group(1), [])

        def query(q):
            return api("/api/v1/query", query=q)["result"]
        def key(static_key, **more):
            name, _, inner = static_key.partition("{")
            return series_key(dict(re.findall(r'(\w+)="([^"]*)"', inner), __name__=name, **more))
        want = {}
        for k, v in STATIC.items():
            if k.startswith("demo_http_requests_total"):
                want[key(k)] = v * threads  # summed: one series, no thread label
            else:
                want.update({key(k, thread=str(i)): v for i in range(threads)})

        def demo_series():
            got = {series_key(r["metric"]): float(r["value"][1]) for r in query('{__name__=~"demo_.+"}')}
            return got if all(k in got for k in want) else None
        got = poll("the threads' series", demo_series)
        for k, v in want.items():
            check(math.isclose(got[k], v, rel_tol=1e-12), "%s: stored %r, demo set %r" % (k, got[k], v))
        summed = [k for k in got if k.startswith("demo_http_requests_total")]
        check(len(summed) == 2 and not any('thread="' in k for k in summed), "summed series %r" % summed)
        apart = [k for k in got if k not in summed and 'thread="' not in k]
        check(not apart, "series of one thread without its label: %r" % apart)
        check(query('up{job="demo"}')[0]["value"][1] == "1", "up is not 1")
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        check("prometheus:" not in procs.log("demo"), "the demo logged a failure: " + procs.log("demo"))
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


NATIVE_FLAGS = "--enable-feature=native-histograms,exemplar-storage"


def start_prometheus(procs, tmp, name, target, flags, job_config=""):
    port = free_port()
    cfg = os.path.join(tmp, name + ".yml")
    with open(cfg, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: demo\n%s    static_configs:\n"
                "      - targets: ['%s']\n" % (job_config, target))
    base = "http://127.0.0.1:%d" % port
    procs.start(name, [PROMETHEUS, "--config.file=" + cfg, "--web.listen-address=127.0.0.1:%d" % port,
                       "--storage.tsdb.path=" + os.path.join(tmp, name + "-data")] + flags)
    poll(name + " ready", lambda: http_get(base + "/-/ready")[0] == 200)

    def api(path, **params):
        body = json.loads(http_get(base + path + "?" + urllib.parse.urlencode(params))[1])
        check(body["status"] == "success", "%s failed: %r" % (path, body))
        return body["data"]

    def target_up():
        for t in api("/api/v1/targets")["activeTargets"]:
            if t["health"] == "up" and t["scrapeUrl"].startswith("http://" + target):
                check(t["lastError"] == "", "scrape error: " + t["lastError"])
                return t
        return None
    poll(name + ": the demo target up", target_up)
    return api


def test_native(demo):
    tmp = tempfile.mkdtemp(prefix="nuv-peer-native-")
    procs = Procs(tmp)
    try:
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--static", "--builtin"])
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", line)
        check(m, "unexpected first line of the demo: %r" % line)
        target = "127.0.0.1:" + m.group(1)
        native = start_prometheus(procs, tmp, "prometheus-native", target, [NATIVE_FLAGS])
        plain = start_prometheus(procs, tmp, "prometheus-plain", target, [])
        items = 'demo_request_duration_seconds{route="/api/items"}'

        def value(api, q):
            r = api("/api/v1/query", query=q)["result"]
            return float(r[0]["value"][1]) if r else None

        # The native histogram: stored as one (a "histogram" sample), with
        # the demo's three observations 0.003, 0.02 and 5.
        def stored():
            r = native("/api/v1/query", query=items)["result"]
            return r[0] if r and "histogram" in r[0] else None
        poll("the native histogram stored", stored)
        check(value(native, "histogram_count(%s)" % items) == 3.0, "histogram_count")
        check(math.isclose(value(native, "histogram_sum(%s)" % items), 5.023, rel_tol=1e-12), "histogram_sum")
        # The median lies in the bucket of 0.02: factor 1.1 is schema 3,
        # bucket ceil(8 log2 0.02) = -45, (2^(-46/8), 2^(-45/8)].
        median = value(native, "histogram_quantile(0.5, %s)" % items)
        check(2 ** (-46 / 8) < median <= 2 ** (-45 / 8), "median %r" % median)
        # Classic histograms and counters come through the same stream.
        check(value(native, 'demo_http_requests_total{code="500",method="POST"}') == 3.0, "counter")
        check(value(native, 'nuv_process_job_latency_seconds_count') is not None, "classic histogram")

        # The exemplars of the counter, of the slow request (in the +Inf bucket, above every classic
        # bound) and of the response size (a native histogram without classic bounds).
        now = time.time()

        def exemplars(q):
            return native("/api/v1/query_exemplars", query=q, start=now - 600, end=now + 600) or None
        for q, series, want in (('demo_http_requests_total', {"code": "500"}, 3.0),
                                 ('demo_request_duration_seconds', {"route": "/api/items"}, 5.0),
                                 ('demo_response_size_bytes', {"route": "/api/items"}, 1500.0)):
            got = poll("the exemplar of " + q, lambda: exemplars(q))
            check(len(got) == 1 and series.items() <= got[0]["seriesLabels"].items(), "exemplar series %r" % got)
            check(len(got[0]["exemplars"]) == 1, "exemplars %r" % got)
            ex = got[0]["exemplars"][0]
            check(ex["labels"] == {"trace_id": "4bf92f3577b34da6"} and float(ex["value"]) == want, "exemplar %r" % ex)
            check(abs(ex["timestamp"] - now) < 600, "exemplar time %r" % ex)

        # Without the flags: up, on the text, with the classic buckets.
        check(poll("the plain server's buckets",
                   lambda: value(plain, 'demo_request_duration_seconds_bucket{route="/api/items",le="+Inf"}')) == 3.0,
              "classic +Inf bucket")
        check(value(plain, 'up{job="demo"}') == 1.0, "plain server: target down")
        check(value(native, 'up{job="demo"}') == 1.0, "native server: target down")
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def test_push_native(demo):
    """A pushed native histogram reaches Prometheus through the push gateway as native, and the
    exemplars with it."""
    tmp = tempfile.mkdtemp(prefix="nuv-peer-push-native-")
    procs = Procs(tmp)
    try:
        port = free_port()
        gw = "127.0.0.1:%d" % port
        procs.start("pushgateway", [PUSHGATEWAY, "--web.listen-address=" + gw,
                                    "--persistence.file=" + os.path.join(tmp, "persist")])
        poll("push gateway ready", lambda: http_get("http://%s/-/ready" % gw)[0] == 200)
        d, line = start_demo(procs, demo, ["--push", gw, "--job", "demo_job", "--interval", "200", "--static"])
        check(line.startswith("pushing to"), "unexpected first line of the demo: %r" % line)
        api = start_prometheus(procs, tmp, "prometheus", gw, [NATIVE_FLAGS], "    honor_labels: true\n")
        items = 'demo_request_duration_seconds{job="demo_job",route="/api/items"}'

        def value(q):
            r = api("/api/v1/query", query=q)["result"]
            return float(r[0]["value"][1]) if r else None

        def stored():
            r = api("/api/v1/query", query=items)["result"]
            return r[0] if r and "histogram" in r[0] else None
        poll("the pushed native histogram stored as native", stored)
        check(value("histogram_count(%s)" % items) == 3.0, "histogram_count")
        check(math.isclose(value("histogram_sum(%s)" % items), 5.023, rel_tol=1e-12), "histogram_sum")
        median = value("histogram_quantile(0.5, %s)" % items)
        check(2 ** (-46 / 8) < median <= 2 ** (-45 / 8), "median %r" % median)
        check(value('demo_http_requests_total{job="demo_job",code="500",method="POST"}') == 3.0, "counter")
        now = time.time()
        got = poll("the counter's exemplar", lambda: api("/api/v1/query_exemplars", query="demo_http_requests_total",
                                                           start=now - 600, end=now + 600) or None)
        ex = got[0]["exemplars"][0]
        check(ex["labels"] == {"trace_id": "4bf92f3577b34da6"} and float(ex["value"]) == 3.0, "exemplar %r" % ex)
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        check("prometheus:" not in procs.log("demo"), "the demo logged a failure: " + procs.log("demo"))
        groups = json.loads(http_get("http://%s/api/v1/metrics" % gw)[1])["data"]
        check(groups == [], "groups left after stop: %r" % groups)
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


PROTOBUF_ACCEPT = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
                   "q=0.7,text/plain;version=0.0.4;q=0.3")


def protobuf_family_names(target):
    """The name of every MetricFamily message in the target's protobuf answer, in order."""
    req = urllib.request.Request("http://%s/metrics" % target, headers={"Accept": PROTOBUF_ACCEPT})
    with urllib.request.urlopen(req, timeout=10) as r:
        check(r.headers["Content-Type"].startswith("application/vnd.google.protobuf"),
              "answer is %s" % r.headers["Content-Type"])
        data = r.read()

    def varint(at):
        n = shift = 0
        while True:
            b = data[at]
            at += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n, at
    names, at = [], 0
    while at < len(data):
        size, at = varint(at)
        msg_end = at + size
        check(data[at] == 0x0A, "a MetricFamily that does not begin with its name")
        n, start = varint(at + 1)
        names.append(data[start:start + n].decode())
        at = msg_end
    return names


def test_gathered_native(demo):
    """--loops 4 and --threads 4 before a Prometheus with native histograms and exemplars: the
    latency histogram of every registry is stored as native (histogram_count and histogram_quantile
    answer), also its many routes, one MetricFamily message of every registry's series that the
    passes yield inside; the request family's exemplars are returned (summed across the threads);
    Prometheus logs no warning."""
    tmp = tempfile.mkdtemp(prefix="nuv-peer-gathered-")
    procs = Procs(tmp)
    registries, routes = 4, 300
    try:
        for mode, label in (("--loops", "loop"), ("--threads", "thread")):
            d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--static", mode, str(registries),
                                               "--routes", str(routes)])
            m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", line)
            check(m, "unexpected first line of the demo: %r" % line)
            target = "127.0.0.1:" + m.group(1)
            names = protobuf_family_names(target)
            check(names.count("demo_request_duration_seconds") == 1 and len(names) == len(set(names)),
                  "%s: families in messages %r" % (mode, names))
            name = "prometheus" + mode.replace("-", "_")
            api = start_prometheus(procs, tmp, name, target, [NATIVE_FLAGS])
            started = time.time()

            def query(q):
                return api("/api/v1/query", query=q)["result"]
            items = 'demo_request_duration_seconds{route="/api/items"}'

            def stored():
                r = query(items)
                return r if len(r) == registries and all("histogram" in s for s in r) else None
            got = poll(mode + ": every registry's native histogram", stored)
            check(sorted(s["metric"][label] for s in got) == [str(i) for i in range(registries)],
                  "%s: series %r" % (mode, [s["metric"] for s in got]))
            counts = query("histogram_count(%s)" % items)
            check(len(counts) == registries and all(float(c["value"][1]) == 3.0 for c in counts),
                  "%s: histogram_count %r" % (mode, counts))
            for q in query("histogram_quantile(0.5, %s)" % items):
                check(2 ** (-46 / 8) < float(q["value"][1]) <= 2 ** (-45 / 8), "%s: median %r" % (mode, q))
            wide = poll(mode + ": every route stored as native",
                        lambda: (lambda r: r if r and float(r[0]["value"][1]) == registries * routes else None)(
                            query('count(histogram_count(demo_request_duration_seconds{route=~"/r/.*"}))')))
            check(wide, "wide routes")

            now = time.time()
            ex = poll(mode + ": the request family's exemplars",
                      lambda: api("/api/v1/query_exemplars", query="demo_http_requests_total", start=now - 600,
                                  end=now + 600) or None)
            if mode == "--threads":  # summed: one series, no thread label
                check(len(ex) == 1 and label not in ex[0]["seriesLabels"], "%s: exemplar series %r" % (mode, ex))
            else:
                check(len(ex) == registries, "%s: exemplar series %r" % (mode, ex))
            for e in ex:
                check(e["seriesLabels"]["code"] == "500" and
                      e["exemplars"][0]["labels"] == {"trace_id": "4bf92f3577b34da6"}, "%s: exemplar %r" % (mode, e))
            # A bounded run of scrapes (NUV_PEER_RUN_S seconds, 20 unless set), then nothing in
            # Prometheus's log but information.
            time.sleep(max(0.0, float(os.environ.get("NUV_PEER_RUN_S", "20")) - (time.time() - started)))
            check(query('up{job="demo"}')[0]["value"][1] == "1", mode + ": up is not 1")
            check(stored(), mode + ": the native histograms went")
            log = procs.log(name)
            bad = [l for l in log.splitlines() if "level=warn" in l or "level=error" in l]
            check(not bad, "%s: Prometheus logged %r" % (mode, bad[:3]))
            check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
            check("prometheus:" not in procs.log("demo"), "the demo logged a failure: " + procs.log("demo"))
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


RECEIVER_FLAGS = ["--web.enable-remote-write-receiver", NATIVE_FLAGS]


def start_receiver(procs, tmp, name, port, data):
    """A Prometheus that takes remote writes (and scrapes nothing) on port, its data in data."""
    cfg = os.path.join(tmp, name + ".yml")
    with open(cfg, "w") as f:
        f.write("global:\n  scrape_interval: 1s\n")
    base = "http://127.0.0.1:%d" % port
    p = procs.start(name, [PROMETHEUS, "--config.file=" + cfg, "--web.listen-address=127.0.0.1:%d" % port,
                           "--storage.tsdb.path=" + data] + RECEIVER_FLAGS)
    poll(name + " ready", lambda: http_get(base + "/-/ready")[0] == 200)

    def api(path, **params):
        body = json.loads(http_get(base + path + "?" + urllib.parse.urlencode(params))[1])
        check(body["status"] == "success", "%s failed: %r" % (path, body))
        return body["data"]
    return p, api


def scrape_static(procs, demo, args):
    """{series key: value} of an OpenMetrics scrape of a demo started with args (its values fixed)."""
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
    d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0", "--static"] + args)
    m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", line)
    check(m, "unexpected first line of the demo: %r" % line)
    status, body = http_get("http://127.0.0.1:%s/metrics" % m.group(1))
    check(status == 200, "scrape status %r" % status)
    got = {}
    for fam in text_string_to_metric_families(body.decode()):
        for sm in fam.samples:
            labels = dict(sm.labels, __name__=sm.name)
            got[series_key(labels)] = sm.value
    check(procs.stop(d) == 0, "the scraped demo did not exit 0 on SIGTERM")
    return got


def test_remote_write(demo):
    """A demo with --threads 4 writes to Prometheus 2.42 as a remote-write receiver: counters (the summed
    family too), gauges, native histograms and exemplars stored with the values a scrape of the same (fixed)
    demo shows, classic histograms as their bucket series; then the receiver is stopped for 20 s and started
    again: every sample of the gap arrives, in order, once, and its log shows no out-of-order or duplicate
    error, nor any other warning but its own stop."""
    tmp = tempfile.mkdtemp(prefix="nuv-peer-remote-write-")
    procs = Procs(tmp)
    threads = ["--threads", "4"]
    try:
        scraped = scrape_static(procs, demo, ["--builtin"] + threads)
        port = free_port()
        data = os.path.join(tmp, "receiver-data")
        receiver, api = start_receiver(procs, tmp, "receiver", port, data)
        interval = 0.5
        d, line = start_demo(procs, demo, ["--remote-write", "127.0.0.1:%d/api/v1/write" % port, "--static",
                                           "--builtin", "--interval", str(int(interval * 1000)), "--job", "rw"]
                             + threads)
        m = re.fullmatch(r"writing to \S+ as job rw instance (\S+) every 500 ms", line)
        check(m, "unexpected first line of the demo: %r" % line)
        instance = m.group(1)

        def query(q):
            return api("/api/v1/query", query=q)["result"]
        plain = {k: v for k, v in scraped.items()
                 if re.match(r"demo_(queue_depth|queue_capacity|http_requests_total)\b", k)}
        check(len(plain) == 2 * 4 + 2, "scraped counters and gauges %r" % plain)

        def demo_series():
            got = {series_key(r["metric"]): float(r["value"][1]) for r in query('{__name__=~"demo_.+",job="rw"}')
                   if "value" in r}
            return got if all(k in got for k in plain) else None
        got = poll("the demo's series at the receiver", demo_series)
        r = query('demo_queue_depth{job="rw"}')
        check(r[0]["metric"]["instance"] == instance, "instance label %r" % r[0]["metric"])
        # Counters (the summed family one series per method and code) and gauges with the scrape's values.
        for k, want in plain.items():
            check(got[k] == want, "%s: written %r, scraped %r" % (k, got[k], want))
        # The native histograms as native, with the scrape's count and sum, in every thread's series.
        for fam in ("demo_request_duration_seconds", "demo_response_size_bytes"):
            for t in range(4):
                sel = '%s{job="rw",route="/api/items",thread="%d"}' % (fam, t)
                h = query(sel)
                check(h and "histogram" in h[0], "%s not stored as a native histogram: %r" % (sel, h))
                key = '%s_%%s{route="/api/items",thread="%d"}' % (fam, t)
                count = float(query("histogram_count(%s)" % sel)[0]["value"][1])
                total = float(query("histogram_sum(%s)" % sel)[0]["value"][1])
                check(count == scraped[key % "count"], "%s: histogram_count %r" % (sel, count))
                check(math.isclose(total, scraped[key % "sum"], rel_tol=1e-12), "%s: histogram_sum %r" % (sel, total))
        items = 'demo_request_duration_seconds{job="rw",route="/api/items",thread="0"}'
        median = float(query("histogram_quantile(0.5, %s)" % items)[0]["value"][1])
        check(2 ** (-46 / 8) < median <= 2 ** (-45 / 8), "median %r" % median)
        # A classic histogram (the runtime's job latency) as its bucket series, +Inf equal to the count.
        inf = query('nuv_process_job_latency_seconds_bucket{job="rw",le="+Inf"}')
        cnt = query('nuv_process_job_latency_seconds_count{job="rw"}')
        check(inf and cnt and inf[0]["value"][1] == cnt[0]["value"][1], "classic histogram %r %r" % (inf, cnt))
        check(len(query('nuv_process_job_latency_seconds_bucket{job="rw"}')) > 2, "classic buckets")
        # The exemplars of the summed counter family and of the native histograms.
        now = time.time()

        def exemplars(q):
            return api("/api/v1/query_exemplars", query=q, start=now - 600, end=now + 600) or None
        ex = poll("the summed counter's exemplar", lambda: exemplars('demo_http_requests_total{job="rw"}'))
        check(len(ex) == 1 and ex[0]["seriesLabels"]["code"] == "500" and "thread" not in ex[0]["seriesLabels"],
              "exemplar series %r" % ex)
        e = ex[0]["exemplars"][0]
        check(e["labels"] == {"trace_id": "4bf92f3577b34da6"} and float(e["value"]) == 3.0, "exemplar %r" % e)
        ex = poll("the native histograms' exemplars",
                  lambda: (lambda r: r if r and len(r) == 4 else None)(exemplars(
                      'demo_request_duration_seconds{job="rw"}')))
        for series in ex:
            check(series["exemplars"][0]["labels"] == {"trace_id": "4bf92f3577b34da6"} and
                  float(series["exemplars"][0]["value"]) == 5.0, "native exemplar %r" % series)

        # The receiver goes away for 20 s: the writer keeps its requests and writes them once it is back.
        check(procs.stop(receiver) == 0, "the receiver did not stop")
        gap_from = time.time()
        time.sleep(20)
        gap_to = time.time()
        receiver, api = start_receiver(procs, tmp, "receiver-again", port, data)

        # Requests go out in order: once a publication made after the restart is stored, the gap's are too.
        def drained():
            r = api("/api/v1/query", query='timestamp(demo_queue_depth{job="rw",thread="0"})')["result"]
            return r and float(r[0]["value"][1]) > gap_to
        poll("a publication after the restart", drained, limit_s=60)
        time.sleep(2 * interval)
        stamps = [float(t) for t, _ in api("/api/v1/query", query='demo_queue_depth{job="rw",thread="0"}[2m]',
                                           time=time.time())["result"][0]["values"]]
        check(stamps == sorted(stamps) and len(set(stamps)) == len(stamps), "samples out of order or twice")
        inside = [t for t in stamps if gap_from + 1 < t < gap_to - 1]
        check(len(inside) >= (gap_to - gap_from - 2) / interval * 0.8,
              "%d samples of the %.0f s gap arrived (%d samples from %.1f to %.1f, gap %.1f to %.1f)"
              % (len(inside), gap_to - gap_from, len(stamps), stamps[0], stamps[-1], gap_from, gap_to))
        steps = [b - a for a, b in zip(stamps, stamps[1:])]
        check(max(steps) < 3 * interval, "a hole of %.2f s in the samples" % max(steps))
        retried = float(api("/api/v1/query", query='nuv_prometheus_remote_write_requests_total{job="rw",result="retried"}')[
            "result"][0]["value"][1])
        check(retried > 0, "no try was repeated while the receiver was away")
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        for name in ("receiver", "receiver-again"):
            log = procs.log(name)
            for bad in ("out of order", "out-of-order", "duplicate", "Error on ingesting"):
                check(bad not in log, "%s's log: %s" % (name, [l for l in log.splitlines() if bad in l]))
            warned = [l for l in log.splitlines() if ("level=warn" in l or "level=error" in l)
                      and "Received SIGTERM" not in l]
            check(not warned, "%s warned: %s" % (name, warned))
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


class FakeStore:
    """A loopback HTTP server that answers every POST with `answer` and keeps (head, body) of each."""

    def __init__(self, answer):
        import threading
        self.answer = answer
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.quit = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.quit:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            with c:
                c.settimeout(5)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                m = re.search(rb"\r\nContent-Length: (\d+)", head)
                want = int(m.group(1)) if m else 0
                while len(body) < want:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    body += chunk
                self.requests.append((head.decode("latin-1"), body))
                c.sendall(self.answer)

    def close(self):
        self.quit = True
        self.thread.join()
        self.sock.close()


def test_remote_write_refused(demo):
    """A store that answers 400 gets each request once, never again; the independent decoder (protoc with
    remote.proto, python3-snappy) reads every request field by field."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "protobuf"))
    import decode_write
    tmp = tempfile.mkdtemp(prefix="nuv-peer-remote-write-400-")
    procs = Procs(tmp)
    store = FakeStore(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
                      b"bad sample\n")
    try:
        d, line = start_demo(procs, demo, ["--remote-write", "127.0.0.1:%d/receive" % store.port, "--static",
                                           "--interval", "200"])
        check(line.startswith("writing to"), "unexpected first line of the demo: %r" % line)
        poll("ten requests", lambda: len(store.requests) >= 10)
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
        reqs = list(store.requests)
        bodies = [b for _, b in reqs]
        check(len(set(bodies)) == len(bodies), "a refused request was sent again")
        stamps = []
        for head, body in reqs:
            lines = head.split("\r\n")
            check(lines[0] == "POST /receive HTTP/1.1", "request line %r" % lines[0])
            hdr = dict(l.split(": ", 1) for l in lines[1:])
            check(hdr["Content-Encoding"] == "snappy" and hdr["Content-Type"] == "application/x-protobuf" and
                  hdr["X-Prometheus-Remote-Write-Version"] == "0.1.0" and int(hdr["Content-Length"]) == len(body),
                  "headers %r" % hdr)
            text = decode_write.decode(body)
            series = re.findall(r'name: "__name__"\n    value: "([^"]+)"', text)
            check("demo_queue_depth" in series and "demo_http_requests_total" in series and
                  "demo_request_duration_seconds" in series, "series %r" % series)
            check('name: "job"\n    value: "nuv_stats_demo"' in text, "no job label")
            check("histograms {\n    count_int: 3\n" in text, "native histogram %r" % text[:2000])
            stamps.append(int(re.search(r"samples \{\n    value: \S+\n    timestamp: (\d+)", text).group(1)))
        check(stamps == sorted(stamps) and len(set(stamps)) == len(stamps), "publication times %r" % stamps)
        log = procs.log("demo")
        refused = [l for l in log.splitlines() if "refused a request" in l]
        check(len(refused) == 1 and "'HTTP/1.1 400 Bad Request'" in refused[0], "refusals logged: %r" % refused)
    finally:
        store.close()
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    tests = {"scrape": test_scrape, "push": test_push, "promtool": test_promtool, "http": test_http, "cli": test_cli,
             "loops": test_loops, "threads": test_threads, "native": test_native, "gathered_native": test_gathered_native, "push_native": test_push_native,
             "remote_write": test_remote_write, "remote_write_refused": test_remote_write_refused,
             "logfix": test_logfix, "crash": test_crash, "diskfull": test_diskfull}
    if len(sys.argv) != 3 or sys.argv[1] not in tests:
        print(__doc__)
        return 2
    test = tests[sys.argv[1]]
    try:
        test(os.path.abspath(sys.argv[2]))
    except Failure as e:
        print("FAILED: %s: %s" % (sys.argv[1], e))
        return 1
    print("passed: %s" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
