#!/usr/bin/env bash
# Installs what the tests need (as root, from Debian's packages) and runs every
# test: a Release build with the peer tests, then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer (built by gcc and by clang) and
# under ThreadSanitizer (built by clang), where any report fails the run. Every
# build treats warnings as errors. Each pass has a build folder of its own
# (build-test, build-asan, build-asan-clang, build-tsan-clang), so the demo's
# build/ is never touched. NUV_JOBS sets the build and test parallelism
# (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(cmake g++ clang libclang-rt-dev ninja-build pkg-config libgtest-dev libgmock-dev valgrind libdeflate-dev
      prometheus prometheus-pushgateway python3-prometheus-client prometheus-cpp-dev)
missing=()
PKGS+=(strace) # the file logger's crash test kills the demo at chosen writes
# Remote write: snappy for the library; the independent decoder of the tests (protoc with the .proto
# files in tests/protobuf, python3-snappy for the requests' bodies).
PKGS+=(libsnappy-dev protobuf-compiler python3-snappy)
for p in "${PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "== installing ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  else
    echo "missing packages: ${missing[*]} (run: sudo apt-get install -y ${missing[*]})" >&2
    exit 1
  fi
fi

jobs=${NUV_JOBS:-$(nproc)}
# The time of each pass, repeated at the end, for keeping the command inside
# CI's limit.
summary=()
took() {
  summary+=("== $1: $((SECONDS - pass_start)) s")
  echo "${summary[-1]}"
  pass_start=$SECONDS
}
pass_start=$SECONDS

# One configuration per folder. A compiler other than the default one is
# named on the folder's first configuration only (CMake keeps it).
configure() { # folder, c compiler, c++ compiler, options...
  local dir=$1 cc=$2 cxx=$3
  shift 3
  echo "== configuring $dir"
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DNUV_WERROR=ON "$@"
  else
    CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DNUV_WERROR=ON "$@"
  fi
  cmake --build "$dir" -j "$jobs"
}

configure build-test gcc g++ -DCMAKE_BUILD_TYPE=Release
(cd build-test && ctest --output-on-failure -j "$jobs" --timeout 600)
took "build-test: build and every test"

asan_env=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
for c in "build-asan gcc g++" "build-asan-clang clang clang++"; do
  set -- $c
  configure "$1" "$2" "$3" -DCMAKE_BUILD_TYPE=Debug -DNUV_SANITIZE=ON
  (cd "$1" && env "${asan_env[@]}" ctest --output-on-failure -j "$jobs" -L unit --timeout 600)
  took "$1: unit tests"
done

# ThreadSanitizer over the unit tests (the exporter's loopback tests, the task
# pools, the jobs woken from other threads, the cross-loop calls and the
# gathering of registries among them), the demo host in the peer tests, the
# guide's example programs, and a program with one deliberate race, which must
# be reported (label tsan).
configure build-tsan-clang clang clang++ -DCMAKE_BUILD_TYPE=Debug -DNUV_TSAN=ON
(cd build-tsan-clang && TSAN_OPTIONS=halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" -L 'unit|peer|guide|tsan' --timeout 600)
took "build-tsan-clang: unit, peer and guide tests"
printf '%s\n' "${summary[@]}"
echo "== all passes: $SECONDS s"
