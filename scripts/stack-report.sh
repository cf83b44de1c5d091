#!/usr/bin/env bash
# How deep the simulated machine's kernel stacks went, over a whole test run:
# the deepest use per kind of activity (a thread's name with its numbers taken
# out, a processor's DPC stack, the adapter-start stack, the test thread's
# guarded calls), where it happened, and whether any came within the room a
# driver may count on.
#
#   scripts/stack-report.sh --run [BUILD [CTEST-ARGUMENTS...]]
#       Runs CTest on BUILD (default build/asan) with HBX_STACK_REPORT set, so
#       that every simulated machine appends its stacks' deepest use to
#       BUILD/Testing/StackReport/uses when it goes away, then summarises.
#       The file is started afresh. CTest's exit status is kept.
#   scripts/stack-report.sh [FILE]
#       Summarises a file written that way (default
#       build/asan/Testing/StackReport/uses).
#
# HBX_STACK_SKIP (an awk regular expression, default none) leaves out the
# programs it matches: the stand-in's own probes drive activities past the
# kernel's stack on purpose (e.g.
# '^(stack_probe_tests|standin_.*_tests|os_tests|os_decision_tests)$').
#
# HBX_STACK_LIMIT (bytes, default 16384) is the line the summary draws: a kind
# whose deepest use reaches it is marked, and the script's status is 2 when
# one does (1 when the tests failed, when run).
#
# What is measured is the stand-in's stack paint (Fiber/KernelStack): how far
# below its top a stack was ever written. In the sanitizer build the locals the
# sanitizer guards live on its fake stack, and the stand-in's own sanitized
# frames beneath a driver call are on the kernel stack; the figures are those
# of the build that ran.
set -uo pipefail

limit=${HBX_STACK_LIMIT:-16384}
skip=${HBX_STACK_SKIP:-}

summarise() {
    local file=$1
    if [[ ! -s $file ]]; then
        echo "stack-report: nothing recorded in $file" >&2
        return 1
    fi
    awk -v limit="$limit" -v skip="$skip" '
        skip != "" && $3 ~ skip { next }
        {
            deepest = $1; size = $2; program = $3; test = $4
            who = $5
            for (i = 6; i <= NF; ++i) who = who " " $i
            kind = who
            gsub(/[0-9]+/, "#", kind)
            ++machines[kind]
            if (!(kind in best) || deepest + 0 > best[kind] + 0) {
                best[kind] = deepest; sizes[kind] = size; where[kind] = program " " test
            }
            if (deepest + 0 > overall + 0) { overall = deepest; overallKind = kind; overallWhere = program " " test }
        }
        END {
            over = 0
            printf "%-10s %-8s %-8s %-48s %s\n", "deepest", "stack", "records", "activity kind", "where (program, test)"
            n = 0
            for (k in best) order[++n] = k
            # deepest first
            for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j)
                if (best[order[j]] + 0 > best[order[i]] + 0) { t = order[i]; order[i] = order[j]; order[j] = t }
            for (i = 1; i <= n; ++i) {
                k = order[i]
                mark = best[k] + 0 >= limit ? "  <-- at or over " limit : ""
                if (best[k] + 0 >= limit) over = 1
                printf "%-10d %-8d %-8d %-48s %s%s\n", best[k], sizes[k], machines[k], k, where[k], mark
            }
            printf "\ndeepest of all: %d bytes (%s; %s); line drawn at %d bytes\n", overall, overallKind, overallWhere, limit
            exit over ? 2 : 0
        }' "$file"
}

if [[ ${1:-} == --run ]]; then
    shift
    build=${1:-build/asan}
    [[ $# -gt 0 ]] && shift
    dir=$build/Testing/StackReport
    mkdir -p "$dir"
    file=$(cd "$dir" && pwd)/uses
    : >"$file"
    HBX_STACK_REPORT=$file ctest --test-dir "$build" "$@"
    tests=$?
    summarise "$file"
    summary=$?
    [[ $tests -ne 0 ]] && exit 1
    exit $summary
fi

summarise "${1:-build/asan/Testing/StackReport/uses}"
