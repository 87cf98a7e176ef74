#!/bin/bash
# Installs the build into a fresh prefix and builds a C11 consumer against it
# twice: through pkg-config and through the CMake package; then a host of the
# header's inline paths in C11 and C++, and with them opted out; the guide's
# programs, the host in C and in C++ (nuv_stats.hpp, as C++17) and the C++
# service, which a real Prometheus scrapes; and every C and C++ block of the
# README and the guide, with warnings as errors. The installed tools and a
# consumer linked with an rpath run without LD_LIBRARY_PATH, as the guide
# says.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail

build_dir=${1:?usage: install_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
want=$'# HELP consumer_events Events seen by the consumer.\n# TYPE consumer_events counter\nconsumer_events_total 3\n# EOF'

fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install failed"; }

pc=$(find "$prefix" -name nuv_stats.pc -print -quit)
[ -n "$pc" ] || fail "no nuv_stats.pc installed"
[ -f "$prefix/include/nuv_stats.h" ] && [ -f "$prefix/include/nuv_stats.hpp" ] && [ -f "$prefix/include/nuv_io.h" ] \
    || fail "headers not installed"
pcdir=$(dirname "$pc")
libdir=$(dirname "$pcdir")
[ -e "$libdir/libnuv_stats.so" ] && [ -e "$libdir/libnuv_io.so" ] || fail "libraries not in $libdir"
# Each exported target names its include folder once.
while read -r dirs; do
    [ "$dirs" = '"${_IMPORT_PREFIX}/include"' ] || fail "an exported target's include folders: $dirs"
done < <(sed -n 's/^ *INTERFACE_INCLUDE_DIRECTORIES //p' "$libdir/cmake/nuv_stats/nuv_statsTargets.cmake")

# The tools, run from the prefix with no library path: they find the
# libraries through their own rpath, and the libraries each other.
for tool in nuv_stats_logfix nuv_stats_demo; do
    [ -x "$prefix/bin/$tool" ] || fail "$tool not installed in $prefix/bin"
    usage=$(env -u LD_LIBRARY_PATH "$prefix/bin/$tool" --help) || fail "the installed $tool does not run"
    [[ "$usage" == "usage: $tool "* ]] || fail "the installed $tool printed: $usage"
done

# The .pc files locate the prefix from their own folder, so a moved install works.
pkg() { PKG_CONFIG_PATH=$pcdir pkg-config "$@"; }
pkg --exists nuv_stats || fail "pkg-config does not find nuv_stats"
[ "$(pkg --modversion nuv_stats)" = "$(pkg --modversion nuv_io)" ] || fail "versions of the two packages differ"

# shellcheck disable=SC2046  # the flags are meant to split into words
cc -std=c11 -Wall -Werror -o "$work/consumer_pc" "$here/consumer.c" $(pkg --cflags --libs nuv_stats) \
    || fail "the consumer does not build with pkg-config's flags"
got=$(LD_LIBRARY_PATH=$libdir "$work/consumer_pc") || fail "the pkg-config consumer failed"
[ "$got" = "$want" ] || fail "pkg-config consumer printed:"$'\n'"$got"
# With an rpath to the package's libdir instead, it runs as it is.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$work/consumer_rpath" "$here/consumer.c" $(pkg --cflags --libs nuv_stats) \
    -Wl,-rpath,"$(pkg --variable=libdir nuv_stats)" || fail "the consumer does not build with an rpath"
got=$(env -u LD_LIBRARY_PATH "$work/consumer_rpath") || fail "the consumer with an rpath failed"
[ "$got" = "$want" ] || fail "the consumer with an rpath printed:"$'\n'"$got"

# The inline paths of the public header, in a C11 host and a C++ host, and
# with the opt-out macro; the exported operations wrapped, so that the host
# counts the calls that reach them.
wrap=-Wl,--wrap=nuv_stats_observev,--wrap=nuv_stats_addv,--wrap=nuv_stats_setv
for variant in "cc -std=c11 -pedantic" "cc -std=c11 -pedantic -DNUV_STATS_NO_INLINE" "c++ -x c++ -std=c++17"; do
    # shellcheck disable=SC2046,SC2086
    $variant -Wall -Wextra -Werror -o "$work/inline_host" "$here/inline_host.c" $wrap $(pkg --cflags --libs nuv_stats) \
        || fail "the inline host does not build with: $variant"
    LD_LIBRARY_PATH=$libdir "$work/inline_host" || fail "the inline host built with '$variant' failed"
done

# The CMake package, with a C consumer and the guide's C++ host.
examples=$here/../../docs/examples
mkdir -p "$work/cmake_src"
cp "$here/consumer.c" "$examples/host.cpp" "$examples/service.cpp" "$work/cmake_src/"
cat >"$work/cmake_src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(nuv_stats_consumer LANGUAGES C CXX)
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS OFF)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
find_package(nuv_stats 1.0 REQUIRED)
add_executable(consumer consumer.c)
target_compile_options(consumer PRIVATE -Wall -Werror)
target_link_libraries(consumer PRIVATE nuv_stats::nuv_stats)
add_executable(host_cpp host.cpp)
target_compile_options(host_cpp PRIVATE -Wall -Wextra -Werror)
target_link_libraries(host_cpp PRIVATE nuv_stats::nuv_stats)
add_executable(service service.cpp)
target_compile_options(service PRIVATE -Wall -Wextra -Werror)
target_link_libraries(service PRIVATE nuv_stats::nuv_stats)
CMAKE
cmake -S "$work/cmake_src" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log" >&2; fail "find_package(nuv_stats) failed"; }
cmake --build "$work/cmake_build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "the CMake consumer does not build"; }
# CMake gives the consumer an rpath to the prefix.
got=$(env -u LD_LIBRARY_PATH "$work/cmake_build/consumer") || fail "the CMake consumer failed"
[ "$got" = "$want" ] || fail "CMake consumer printed:"$'\n'"$got"
env -u LD_LIBRARY_PATH bash "$here/../guide/run_host.sh" "$work/cmake_build/host_cpp" \
    || fail "the guide's C++ host built through the CMake package failed"
# The C++ service with every kind, on nuv_stats.hpp alone, scraped by Prometheus.
env -u LD_LIBRARY_PATH /usr/bin/python3 "$here/service_peer.py" "$work/cmake_build/service" \
    || fail "the guide's C++ service built through the CMake package failed"

# The guide's programs, built from the package as a reader would: the model
# prints what the guide shows, the hosts (C and C++) serve until SIGTERM and
# shut down.
for ex in host model; do
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -o "$work/$ex" "$examples/$ex.c" $(pkg --cflags --libs nuv_stats) \
        || fail "the guide's $ex.c does not build with pkg-config's flags"
done
for ex in host service readme_host; do
    # shellcheck disable=SC2046
    c++ -std=c++17 -Wall -Wextra -Werror -o "$work/${ex}_cpp" "$examples/$ex.cpp" $(pkg --cflags --libs nuv_stats) \
        || fail "the guide's $ex.cpp does not build with pkg-config's flags"
done
# Every code block of the README and the guide, as a reader copies it.
bash "$here/../guide/compile_blocks.sh" "$pcdir" "$here/../../README.md" "$here/../../docs/guide.md" \
    || fail "a code block of the README or the guide does not build from the package"
LD_LIBRARY_PATH=$libdir bash "$here/../guide/run_model.sh" "$work/model" "$examples/model.out" \
    || fail "the guide's model example printed something else"
LD_LIBRARY_PATH=$libdir bash "$here/../guide/run_host.sh" "$work/host" || fail "the guide's host failed"
LD_LIBRARY_PATH=$libdir bash "$here/../guide/run_host.sh" "$work/host_cpp" || fail "the guide's C++ host failed"

echo "install_test: ok ($prefix)"
