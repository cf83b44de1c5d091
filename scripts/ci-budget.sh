#!/usr/bin/env bash
# What a build directory's build and tests cost, so that every change sees what
# it adds: the tests' CPU-seconds per CTest label (and how many of its tests ran),
# and the build's seconds, the sum of its steps' durations.
#
#   scripts/ci-budget.sh [BUILD]
#       Reports on BUILD (default build/asan). The tests' figures are those of
#       the last measured run (below); without one, the wall-clock seconds CTest
#       keeps per test (Testing/Temporary/CTestCostData.txt) stand in, and the
#       table says so.
#   scripts/ci-budget.sh --run [BUILD [CTEST-ARGUMENTS...]]
#       Runs CTest on BUILD with the given arguments (e.g. -L sim -j 3
#       --timeout 600) so that each test's user+system CPU time is measured,
#       then reports. Nothing in BUILD changes but Testing/Budget.
#
# How the CPU time is measured: CTest itself records wall time only, and the
# CPU time of a test's processes is lost once CTest has reaped them. A shadow
# test file (Testing/Budget/shadow) replaces add_test for the build's own test
# files so that every test runs under this script's `__measure` mode: a shell
# that runs the test's command as its child and then reads, with `times`, the
# user and system time of all its children (the test and every process the
# test waited for). One line per CTest test lands in Testing/Budget/cpu/ (a
# group of one suite's tests run by one start of their executable, named
# `Suite.*N`, is one CTest test: see cmake/HbxTestGroups.cmake). Fixtures,
# dependencies, resource locks, labels, timeouts and working directories stay
# as the build's test files set them; only the command gains the measuring
# shell in front, which costs a few milliseconds per test. A test that CTest
# killed for its timeout leaves no line and is missing from the sums.
#
# The build's figure is the sum of the durations of the steps .ninja_log
# records for the outputs as they are now (each output's last build; steps
# with several outputs counted once), in all and by group (libraries, hbxsim,
# test bodies, test fixtures, precompiled headers, links, and the frame check:
# the product's sources compiled again as they ship, see cmake/FrameSize.cmake). A compile step runs on one core, so this
# is close to its CPU time; steps served from ccache count with what they took.
#
# scripts/test.sh runs its tests through --run and prints this table when
# HBX_BUDGET=1.
set -euo pipefail

if [[ ${1:-} == __measure ]]; then
    # __measure FILE NAME COMMAND...: runs COMMAND, writes "NAME<TAB>cpu-seconds<TAB>exit" to FILE.
    out=$2 name=$3
    shift 3
    # The test dies with this shell (a CTest timeout kills the shell, not its child).
    status=0
    setpriv --pdeathsig KILL -- "$@" || status=$?
    # `times` in this shell itself: in a pipe or $(...) it would report a fresh subshell's.
    times >"$out.times"
    cpu=$(awk 'END { s = 0; for (i = 1; i <= 2; ++i) { sub(/s$/, "", $i); split($i, t, "m"); s += t[1] * 60 + t[2] }
                     printf "%.3f", s }' "$out.times")
    rm -f "$out.times"
    printf '%s\t%s\t%s\n' "$name" "$cpu" "$status" >"$out"
    exit "$status"
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self="$root/scripts/ci-budget.sh"

run=0
if [[ ${1:-} == --run ]]; then
    run=1
    shift
fi
build=${1:-$root/build/asan}
[[ $# -gt 0 ]] && shift
build=$(cd "$build" && pwd)
budget="$build/Testing/Budget"

if [[ $run -eq 1 ]]; then
    rm -rf "$budget/cpu" "$budget/shadow"
    mkdir -p "$budget/cpu" "$budget/shadow"
    # Every add_test the build's test files make (gtest's discovered ones too) goes
    # through __measure; each argument is passed on as it was, ';' and all.
    cat >"$budget/shadow/CTestTestfile.cmake" <<EOF
function(add_test name)
  # Named by a digest: a parameterised test's name can be longer than a file name may be.
  string(MD5 file "\${name}")
  set(call "_add_test([==[\${name}]==] [==[$self]==] [==[__measure]==] [==[$budget/cpu/\${file}.cpu]==] [==[\${name}]==]")
  math(EXPR last "\${ARGC} - 1")
  foreach(i RANGE 1 \${last})
    string(APPEND call " [==[\${ARGV\${i}}]==]")
  endforeach()
  string(APPEND call ")")
  cmake_language(EVAL CODE "\${call}")
endfunction()
subdirs([==[$build]==])
EOF
    status=0
    ctest --test-dir "$budget/shadow" "$@" || status=$?
fi

seconds() { awk '{ s += $1 } END { printf "%.1f", s }'; }

# name<TAB>seconds for every test measured (or, without a measured run, timed).
kind="CPU-seconds (user+sys)"
if compgen -G "$budget/cpu/*.cpu" >/dev/null; then
    per_test=$(cat "$budget"/cpu/*.cpu | cut -f1,2)
elif [[ -f $build/Testing/Temporary/CTestCostData.txt ]]; then
    kind="wall seconds (no measured run: scripts/ci-budget.sh --run)"
    per_test=$(awk '/^---/ { exit } NF == 3 { printf "%s\t%s\n", $1, $3 }' "$build/Testing/Temporary/CTestCostData.txt")
else
    per_test=""
fi

echo "== test cost by label, $kind, $build"
printf '%-22s %6s %10s\n' label tests seconds
if [[ -n $per_test ]]; then
    total=0
    while read -r label; do
        [[ -z $label ]] && continue
        # The label's tests as CTest selects them; their measured seconds.
        names=$(ctest --test-dir "$build" -N -L "^${label}\$" | sed -n 's/^ *Test *#[0-9]*: //p')
        sum=$(awk -F '\t' 'NR == FNR { want[$0] = 1; next } ($1 in want) { s += $2; n++ } END { printf "%d %.1f", n, s }' \
            <(printf '%s\n' "$names") <(printf '%s\n' "$per_test"))
        if [[ ${sum%% *} -gt 0 ]]; then printf '%-22s %6s %10s\n' "$label" ${sum}; fi
    done < <(ctest --test-dir "$build" --print-labels | sed -n 's/^  *//p')
    printf '%-22s %6s %10s\n' "(all)" "$(printf '%s\n' "$per_test" | grep -c .)" \
        "$(printf '%s\n' "$per_test" | cut -f2 | seconds)"
    echo "== most costly tests"
    # awk reads the list to its end: head would leave sort writing into a closed
    # pipe, and under pipefail the whole run would end as if a test had failed.
    printf '%s\n' "$per_test" | sort -t $'\t' -k2,2 -gr | awk -F '\t' 'NR <= 15 { printf "%10.1f  %s\n", $2, $1 }'
else
    echo "(no test run recorded)"
fi

echo "== build"
if [[ -f $build/.ninja_log ]]; then
    # v5: start end mtime output hash. The last line of an output is its current build;
    # one step's outputs share start, end and hash.
    # Then the same seconds by group, told apart by the first of a step's outputs.
    awk '
        function group(o) {
            if (o ~ /\.gch$/) return "precompiled headers"
            if (o ~ /^CMakeFiles\/[^\/]*_frames\.dir\//) return "frame check"
            if (o ~ /\.(a|so)$/ || o !~ /\.o$/) return "links and archives"
            if (o ~ /^(os|hw)\//) return "stand-in libraries"
            if (o ~ /^driver\//) return "driver libraries"
            if (o ~ /^sim\//) return "hbxsim"
            if (o ~ /^tests\/.*(\/Unity\/.*|Test\.cpp)\.o$/ && o !~ /_support\.dir\//) return "test bodies"
            if (o ~ /^tests\//) return "test fixtures, harnesses"
            return "other"
        }
        !/^#/ { last[$4] = $1 " " $2 " " $5 }
        END {
            for (o in last) if (!(last[o] in first) || o < first[last[o]]) first[last[o]] = o
            for (s in first) {
                split(s, f, " "); t = (f[2] - f[1]) / 1000; g = group(first[s])
                total += t; n++; sum[g] += t; count[g]++
            }
            printf "%d steps, %.1f seconds\n", n, total
            for (g in sum) printf "  %-24s %5d %10.1f\n", g, count[g], sum[g] | "sort"
        }' "$build/.ninja_log"
else
    echo "(no .ninja_log)"
fi
if [[ $run -eq 1 ]]; then exit "$status"; fi
