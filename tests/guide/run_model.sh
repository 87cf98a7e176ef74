#!/bin/bash
# Runs the guide's model example and compares its output with the text the
# guide shows. Usage: run_model.sh PROGRAM EXPECTED_OUTPUT
set -euo pipefail
prog=${1:?usage: run_model.sh PROGRAM EXPECTED_OUTPUT}
want=${2:?usage: run_model.sh PROGRAM EXPECTED_OUTPUT}
got=$(mktemp)
trap 'rm -f "$got"' EXIT
"$prog" >"$got" || { echo "run_model: $prog exited $?" >&2; exit 1; }
diff -u "$want" "$got" || { echo "run_model: the output differs from $want" >&2; exit 1; }
echo "run_model: ok"
