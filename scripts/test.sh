#!/usr/bin/env bash
# Builds everything once with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/asan) and runs every test through CTest, hbxsim's smoke run included.
# Exits non-zero when the build or any test fails.
#
# One build only: on a two-core machine a second full build of the tree costs
# more than it finds. Extra stages (a fuzzing smoke run, say) go in
# scripts/test.d/*.sh; each runs after CTest with the build directory as $1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh"

build="$root/build/asan"
jobs=${HBX_JOBS:-$(nproc)}  # HBX_JOBS: fewer on a shared machine

if command -v ccache >/dev/null 2>&1; then
    # Paths relative to the tree, so that a fresh clone elsewhere still hits
    # the cache filled by an earlier one.
    export CCACHE_BASEDIR="$root"
    export CCACHE_NOHASHDIR=1
fi

# Clang (scripts/deps.sh installs it) compiles a sanitized test body in about
# half the CPU time GCC takes, with the same checks, so it builds the tests when
# it is installed. HBX_CLANG=0 takes the system's default compiler instead; CC
# and CXX, when set, choose any other.
compilers=()
if [[ ${HBX_CLANG:-1} == 1 && -z ${CC:-} && -z ${CXX:-} ]] && command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
    compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
# A build directory configured for another compiler is started afresh: CMake
# will not change the compiler of a configured tree, and nothing built by the
# other one could be reused.
if [[ -f $build/CMakeCache.txt ]]; then
    want=${CXX:-c++}
    [[ ${#compilers[@]} -gt 0 ]] && want=clang++
    if command -v "$want" >/dev/null 2>&1; then
        have=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
        if [[ $(realpath "$(command -v "$want")") != $(realpath "$have" 2>/dev/null) ]]; then
            echo "test: $build was configured for $have; configuring it afresh for $want"
            rm -rf "$build"
        fi
    fi
fi

cmake -S "$root" -B "$build" -G Ninja "${compilers[@]}" \
    -DHBX_SANITIZE=ON \
    -DHBX_FAST_TEST_BUILD=ON \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
cmake --build "$build" -j "$jobs"

# allocator_release_to_os_interval_ms=-1: the sanitizer's allocator keeps freed
# memory instead of handing it back to the kernel every few seconds; each hand-back
# is a TLB shoot-down across every processor of the (virtual) machine, and a test
# that moves gigabytes through short-lived buffers spent most of its time there.
# What is checked stays the same.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:allocator_release_to_os_interval_ms=-1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# HBX_BUDGET=1: the same run, each test's CPU time measured, then the cost table
# (tests by label, the build) that scripts/ci-budget.sh prints.
if [[ ${HBX_BUDGET:-0} == 1 ]]; then
    "$root/scripts/ci-budget.sh" --run "$build" --output-on-failure -j "$jobs" --timeout 600
else
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
fi

shopt -s nullglob
for stage in "$root"/scripts/test.d/*.sh; do
    echo "== ${stage#"$root"/}"
    bash "$stage" "$build"
done
