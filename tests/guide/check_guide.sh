#!/bin/bash
# Checks that the docs show every example program and output as it is in
# docs/examples: each file's text must stand in the guide (or one of the
# other documents given) as one fenced block, so what the tests build and run
# is what a reader copies.
# Usage: check_guide.sh GUIDE EXAMPLES_DIR [DOCUMENT...]
set -euo pipefail
guide=${1:?usage: check_guide.sh GUIDE EXAMPLES_DIR [DOCUMENT...]}
dir=${2:?usage: check_guide.sh GUIDE EXAMPLES_DIR [DOCUMENT...]}
shift 2
status=0
for f in "$dir"/*; do
    name=$(basename "$f")
    shown=
    for doc in "$guide" "$@"; do
        # The block after the line "<!-- example: NAME -->", between its fences.
        block=$(awk -v name="$name" '
            $0 == "<!-- example: " name " -->" { want = 1; next }
            want == 1 && /^```/ { want = 2; next }
            want == 2 && /^```$/ { exit }
            want == 2 { print }' "$doc")
        [ -n "$block" ] || continue
        shown=1
        if [ "$block" != "$(cat "$f")" ]; then
            echo "check_guide: $(basename "$doc")'s $name differs from $f:" >&2
            diff <(printf '%s\n' "$block") "$f" >&2 || true
            status=1
        fi
    done
    if [ -z "$shown" ]; then
        echo "check_guide: $name is not shown in $(basename "$guide") $*" >&2
        status=1
    fi
done
[ "$status" = 0 ] && echo "check_guide: ok"
exit "$status"
