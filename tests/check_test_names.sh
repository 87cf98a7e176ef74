#!/bin/bash
# Fails when a test program lists a test whose name is not the same from run
# to run: gtest shows a parameter it cannot print as a byte dump of its object
# ("# GetParam() = 24-byte object <...>"), pointers included, and ctest takes
# that into the test's name.
# Usage: check_test_names.sh TEST_PROGRAM...
set -euo pipefail
status=0
for prog in "$@"; do
    bad=$("$prog" --gtest_list_tests | grep -e '-byte object <' || true)
    if [ -n "$bad" ]; then
        echo "check_test_names: $(basename "$prog") lists names that change from run to run:" >&2
        echo "$bad" >&2
        status=1
    fi
done
[ "$status" = 0 ] && echo "check_test_names: ok ($# programs)"
exit "$status"
