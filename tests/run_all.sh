#!/usr/bin/env bash
# Installs what the tests need (as root, from Debian's packages) and runs every
# test: the normal build with the peer tests, then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer (built by gcc and by clang) and
# under ThreadSanitizer (built by clang), where any report fails the run.
# NUV_JOBS sets the build and test parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(cmake g++ clang libclang-rt-dev ninja-build pkg-config libgtest-dev libgmock-dev valgrind libdeflate-dev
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

jobs=${NUV_JOBS:-$(nproc)}
# The time of each pass, for keeping the command inside CI's limit.
took() { echo "== $1: $((SECONDS - pass_start)) s"; pass_start=$SECONDS; }
pass_start=$SECONDS
# Ninja for a new build folder; one the demo command made keeps its generator.
gen() { [ -f "$1/CMakeCache.txt" ] || echo "-G Ninja"; }
cmake -S . -B build $(gen build) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
took "normal build and tests"

# The sanitizer passes, each in a build folder of its own. A compiler other
# than the default one is named on the folder's first configuration only.
sanitized() { # folder, compiler (c, c++), CMake option
  local dir=$1 cc=$2 cxx=$3 opt=$4
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug "-D$opt=ON" >/dev/null
  else
    CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "-D$opt=ON" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs"
}
asan_env=(ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
for c in "build-asan gcc g++" "build-asan-clang clang clang++"; do
  set -- $c
  sanitized "$1" "$2" "$3" NUV_SANITIZE
  (cd "$1" && env "${asan_env[@]}" ctest --output-on-failure -j "$jobs" -L unit --timeout 600)
  took "$1"
done

# ThreadSanitizer over the unit tests (the exporter's loopback tests, the task
# pools, the jobs woken from other threads, the cross-loop calls and the
# gathering of registries among them), the demo host in the peer tests, the
# guide's example programs, and a program with one deliberate race, which must
# be reported (label tsan).
sanitized build-tsan-clang clang clang++ NUV_TSAN
(cd build-tsan-clang && TSAN_OPTIONS=halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" -L 'unit|peer|guide|tsan' --timeout 600)
took build-tsan-clang
echo "== all passes: $SECONDS s"
