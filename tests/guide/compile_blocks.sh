#!/bin/bash
# Compiles every C and C++ code block of the documents against an installed
# package, with warnings as errors, as a reader would copy it: a ```c block
# as C11, a ```cpp block as C++17. A block with a main() is linked into a
# program; any other block is one translation unit compiled on its own, and
# a C one of those also as C++17 (what a C++ host calling the C interface
# copies). Prints each block's document and line when it fails.
# Usage: compile_blocks.sh PKG_CONFIG_DIR DOCUMENT...
set -euo pipefail
pcdir=${1:?usage: compile_blocks.sh PKG_CONFIG_DIR DOCUMENT...}
shift
[ $# -gt 0 ] || { echo "usage: compile_blocks.sh PKG_CONFIG_DIR DOCUMENT..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r -a flags <<<"$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs nuv_stats)"
warn=(-Wall -Wextra -Werror)

status=0 count=0
for doc in "$@"; do
    name=$(basename "$doc" .md)
    # One file per block, named DOC-LINE.c or DOC-LINE.cpp (LINE: the fence's).
    awk -v dir="$work" -v name="$name" '
        !out && /^```(c|cpp)$/ { lang = substr($0, 4); out = dir "/" name "-" NR "." lang; next }
        out && /^```$/ { close(out); out = ""; next }
        out { print > out }' "$doc"
done
for f in "$work"/*.c "$work"/*.cpp; do
    [ -e "$f" ] || continue
    count=$((count + 1))
    where=$(basename "$f")
    where="${where%.*}" # DOC-LINE
    runs=()
    if grep -q '^int main(' "$f"; then
        case "$f" in
        *.c) runs=("cc -std=c11 -o $work/prog $f") ;;
        *.cpp) runs=("c++ -std=c++17 -o $work/prog $f") ;;
        esac
    else
        case "$f" in
        *.c) runs=("cc -std=c11 -c -o $work/unit.o $f" "c++ -x c++ -std=c++17 -c -o $work/unit.o $f") ;;
        *.cpp) runs=("c++ -std=c++17 -c -o $work/unit.o $f") ;;
        esac
    fi
    for r in "${runs[@]}"; do
        # shellcheck disable=SC2086  # the command is meant to split into words
        if ! $r "${warn[@]}" "${flags[@]}" 2>"$work/err"; then
            echo "compile_blocks: the block at ${where/-/.md line } does not build with: ${r%% -o *} ${warn[*]}" >&2
            cat "$work/err" >&2
            status=1
        fi
    done
done
[ "$count" -gt 0 ] || { echo "compile_blocks: no C or C++ block in $*" >&2; exit 1; }
[ "$status" = 0 ] && echo "compile_blocks: ok ($count blocks)"
exit "$status"
