#!/usr/bin/python3
"""Integration tests of nuv_stats_demo against the real Prometheus tools.

    peer_test.py scrape   DEMO   a Prometheus server scrapes the demo
    peer_test.py push     DEMO   the demo pushes to a push gateway
    peer_test.py promtool DEMO   promtool imports a log file of the demo
    peer_test.py cli      DEMO   the demo's options and exit statuses

Every process runs on loopback with its data in a temporary folder; each wait
is a bounded poll; only the processes started here are ended, by their PID.
"""
import json
import math
import os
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
    'demo_http_requests_total{code="200",method="GET"}': 42.0,
    'demo_http_requests_total{code="500",method="POST"}': 3.0,
    'demo_request_duration_seconds_bucket{le="0.004",route="/api/items"}': 1.0,
    'demo_request_duration_seconds_bucket{le="0.032",route="/api/items"}': 2.0,
    'demo_request_duration_seconds_bucket{le="2.048",route="/api/items"}': 2.0,
    'demo_request_duration_seconds_bucket{le="+Inf",route="/api/items"}': 3.0,
    'demo_request_duration_seconds_count{route="/api/items"}': 3.0,
    'demo_request_duration_seconds_sum{route="/api/items"}': 5.023,
}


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
        port = free_port()
        cfg = os.path.join(tmp, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: demo\n    static_configs:\n"
                    "      - targets: ['%s']\n" % target)
        base = "http://127.0.0.1:%d" % port
        procs.start("prometheus", [PROMETHEUS, "--config.file=" + cfg, "--web.listen-address=127.0.0.1:%d" % port,
                                   "--storage.tsdb.path=" + os.path.join(tmp, "data")])
        poll("prometheus ready", lambda: http_get(base + "/-/ready")[0] == 200)

        def target_up():
            body = json.loads(http_get(base + "/api/v1/targets")[1])
            for t in body["data"]["activeTargets"]:
                if t["health"] == "up" and t["scrapeUrl"].startswith("http://" + target):
                    check(t["lastError"] == "", "scrape error: " + t["lastError"])
                    return t
            return None
        poll("the demo target up", target_up)

        def query(q):
            body = json.loads(http_get(base + "/api/v1/query?" + urllib.parse.urlencode({"query": q}))[1])
            check(body["status"] == "success", "query failed: %r" % body)
            return body["data"]["result"]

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
        check(float(query("nuv_process_malloc_bytes")[0]["value"][1]) > 0, "malloc bytes are 0")
        check(query('nuv_process_build_info{version!=""}'), "no build information")
        check(query('up{job="demo"}')[0]["value"][1] == "1", "up is not 1")
        check(procs.stop(d) == 0, "the demo did not exit 0 on SIGTERM")
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def test_push(demo):
    tmp = tempfile.mkdtemp(prefix="nuv-peer-push-")
    procs = Procs(tmp)
    try:
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        procs.start("pushgateway", [PUSHGATEWAY, "--web.listen-address=127.0.0.1:%d" % port,
                                    "--persistence.file=" + os.path.join(tmp, "persist")])
        poll("push gateway ready", lambda: http_get(base + "/-/ready")[0] == 200)
        d, line = start_demo(procs, demo, ["--push", "127.0.0.1:%d" % port, "--job", "demo_job",
                                           "--interval", "200", "--static"])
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
        # The gateway's 0.0.4 parser stores an OpenMetrics counter as untyped x_total.
        check(float(value("demo_http_requests_total", {"method": "GET", "code": "200"})["value"]) == 42.0,
              "request counter")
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
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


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
        check(re.fullmatch(r"demo-\d{8}-\d{6}-%d\.openmetrics" % d.pid, files[0]), "file name " + files[0])
        check(oct(os.stat(path).st_mode & 0o777) == oct(0o600), "mode is not 0600")
        text = open(path, "rb").read().decode()
        check(text.endswith("\n# EOF\n") and text.count("# EOF") == 1, "the file does not end in one # EOF")
        stamps = sorted({int(round(float(l.rsplit(" ", 1)[1]) * 1000))
                         for l in text.splitlines() if l.startswith("demo_queue_depth ")})
        check(len(stamps) >= 2, "fewer than two snapshots: %r" % stamps)
        check(text.count("# HELP demo_queue_depth ") == 1, "description written more than once")

        out = os.path.join(tmp, "blocks")
        r = subprocess.run([PROMTOOL, "tsdb", "create-blocks-from", "openmetrics", path, out],
                           capture_output=True, timeout=120)
        check(r.returncode == 0, "promtool refused the file: %s %s" % (r.stdout.decode(), r.stderr.decode()))
        os.makedirs(os.path.join(out, "wal"), exist_ok=True)  # dump opens the folder as a database
        r = subprocess.run([PROMTOOL, "tsdb", "dump", out], capture_output=True, timeout=120)
        check(r.returncode == 0, "promtool dump failed: " + r.stderr.decode())
        dumped = {}
        for l in r.stdout.decode().splitlines():
            m = re.fullmatch(r"(\{.*\}) (\S+) (\d+)", l)
            if m and '__name__="demo_queue_depth"' in m.group(1):
                dumped[int(m.group(3))] = float(m.group(2))
        check(sorted(dumped) == stamps, "imported timestamps %r differ from the logged %r" % (sorted(dumped), stamps))
        check(all(v == 7.0 for v in dumped.values()), "imported values %r" % dumped)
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
        (["--job", "j"], "--job needs --push"),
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
    r = subprocess.run([demo, "--log", "/nonexistent-dir/x"], capture_output=True, timeout=30)
    check(r.returncode == 1 and b"status -2" in r.stderr, "failed start: status %d, %r" % (r.returncode, r.stderr))
    tmp = tempfile.mkdtemp(prefix="nuv-peer-cli-")
    procs = Procs(tmp)
    try:
        d, line = start_demo(procs, demo, ["--listen", "127.0.0.1:0"])
        port = int(line.rsplit(":", 1)[1])
        status, body = http_get("http://127.0.0.1:%d/metrics" % port)
        check(status == 200 and body.endswith(b"# EOF\n") and b"demo_queue_depth " in body, "scrape of the demo")
        check(procs.stop(d, signal.SIGINT) == 0, "the demo did not exit 0 on SIGINT")
    finally:
        procs.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    tests = {"scrape": test_scrape, "push": test_push, "promtool": test_promtool, "cli": test_cli}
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
