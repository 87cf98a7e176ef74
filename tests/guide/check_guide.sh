#!/bin/bash
# Checks that the guide shows every example program and output as it is in
# docs/examples: each file's text must stand in the guide as one fenced
# block, so what the tests build and run is what a reader copies.
# Usage: check_guide.sh GUIDE EXAMPLES_DIR
set -euo pipefail
guide=${1:?usage: check_guide.sh GUIDE EXAMPLES_DIR}
dir=${2:?usage: check_guide.sh GUIDE EXAMPLES_DIR}
status=0
for f in "$dir"/*; do
    name=$(basename "$f")
    # The block after the line "<!-- example: NAME -->", between its fences.
    block=$(awk -v name="$name" '
        $0 == "<!-- example: " name " -->" { want = 1; next }
        want == 1 && /^```/ { want = 2; next }
        want == 2 && /^```$/ { exit }
        want == 2 { print }' "$guide")
    if [ -z "$block" ]; then
        echo "check_guide: $name is not shown in the guide" >&2
        status=1
    elif [ "$block" != "$(cat "$f")" ]; then
        echo "check_guide: the guide's $name differs from $f:" >&2
        diff <(printf '%s\n' "$block") "$f" >&2 || true
        status=1
    fi
done
[ "$status" = 0 ] && echo "check_guide: ok"
exit "$status"
