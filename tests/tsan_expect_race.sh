#!/bin/sh
# Runs a program that holds one data race and passes only when the thread
# sanitizer reports it, shows the racing coroutine (its stack and its name)
# and fails the run: proof that the pass cannot pass by accident.
out=$("$@" 2>&1)
rc=$?
printf '%s\n' "$out"
if [ "$rc" -eq 0 ]; then
  echo "FAIL: the run succeeded, the race went unreported"
  exit 1
fi
printf '%s\n' "$out" | grep -q "WARNING: ThreadSanitizer: data race" || {
  echo "FAIL: exit $rc without a data-race report"
  exit 1
}
printf '%s\n' "$out" | grep -q "racing_coroutine" || {
  echo "FAIL: the report does not show the coroutine's stack"
  exit 1
}
printf '%s\n' "$out" | grep -q "Thread T[0-9]* 'racer'" || {
  echo "FAIL: the report does not name the coroutine's fiber"
  exit 1
}
echo "the race was reported (exit $rc)"
