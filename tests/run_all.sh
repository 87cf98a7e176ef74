#!/usr/bin/env bash
# Installs what the tests need (as root, from Debian's packages) and runs every
# test: the normal build with the peer tests, then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(cmake g++ ninja-build pkg-config libgtest-dev libgmock-dev valgrind libdeflate-dev
      prometheus prometheus-pushgateway python3-prometheus-client prometheus-cpp-dev)
missing=()
PKGS+=(strace) # the file logger's crash test kills the demo at chosen writes
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages: ${missing[*]} (run: sudo apt-get install -y ${missing[*]})" >&2
    exit 1
  fi
fi

jobs=$(nproc)
# Ninja for a new build folder; one the demo command made keeps its generator.
gen() { [ -f "$1/CMakeCache.txt" ] || echo "-G Ninja"; }
cmake -S . -B build $(gen build) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

cmake -S . -B build-asan $(gen build-asan) -DCMAKE_BUILD_TYPE=Debug -DNUV_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" -L unit --timeout 600)
