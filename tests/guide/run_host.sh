#!/bin/bash
# Runs the guide's host on a free loopback port (under WRAPPER when given,
# e.g. valgrind), scrapes it once, stops it with SIGTERM, and checks that it
# served the host's and the built-in metrics, shut down in order and exited 0;
# meanwhile, that a host on the same address and one on a bad address fail
# with their reasons.
# Usage: run_host.sh HOST_PROGRAM [WRAPPER ARGS...]
set -euo pipefail
prog=${1:?usage: run_host.sh HOST_PROGRAM [WRAPPER ARGS...]}
shift
wrapper=("$@")
work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "run_host: $*" >&2
    echo "--- stdout" >&2; cat "$work/out" >&2
    echo "--- stderr" >&2; cat "$work/err" >&2
    exit 1
}

"$@" "$prog" 127.0.0.1:0 >"$work/out" 2>"$work/err" &
pid=$!
# Up to a minute: valgrind takes a while to start.
for _ in $(seq 600); do
    grep -q '^listening on ' "$work/out" && break
    kill -0 "$pid" 2>/dev/null || fail "the host exited before listening"
    sleep 0.1
done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
[ -n "$port" ] || fail "no 'listening on 127.0.0.1:PORT' line"

exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
timeout 60 cat <&3 >"$work/scrape" || fail "the scrape did not end"
exec 3<&-
head -n 1 "$work/scrape" | grep -q $'^HTTP/1.1 200 OK\r$' || fail "scrape answered: $(head -n 1 "$work/scrape")"
for want in '^# TYPE host_requests counter$' '^host_requests_total{route="/"} ' \
            '^host_request_duration_seconds_bucket{le="0.001"} ' '^nuv_process_build_info{version="' \
            '^nuv_malloc_allocated_bytes{loc="' '^process_cpu_seconds_total ' '^process_open_fds ' \
            '^nuv_prometheus_scrapes_total{result="ok"} 0$' '^# EOF$'; do
    grep -q "$want" "$work/scrape" || fail "the scrape has no line matching $want"
done

# While it serves: a second host on the same address fails with the system's
# reason, and one given a bad address with the parser's.
failure() { # want-status want-stderr args...
    local want_rc=$1 want_err=$2 rc=0
    shift 2
    "${wrapper[@]}" "$prog" "$@" >"$work/out2" 2>"$work/err2" || rc=$?
    [ "$rc" = "$want_rc" ] && [ "$(cat "$work/err2")" = "$want_err" ] \
        || fail "host $*: exit $rc, stderr: $(cat "$work/err2")"
}
failure 1 "ERROR: prometheus: failed to listen on '127.0.0.1:$port': Address already in use
host: cannot serve on 127.0.0.1:$port: address in use (EADDRINUSE)" "127.0.0.1:$port"
failure 2 "host: bad address '127.0.0.1': no port given" 127.0.0.1

kill -TERM "$pid"
for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the host did not stop within a minute of SIGTERM"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "the host exited $rc"
[ "$(sed 1d "$work/out")" = $'stopped\nterminated' ] || fail "the host did not stop, then terminate"
[ ! -s "$work/err" ] || fail "the host wrote to stderr"
echo "run_host: ok"
