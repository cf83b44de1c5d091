#!/usr/bin/env bash
# CI stage: each fuzz target for a fixed number of runs from a fixed seed,
# beside the sanitizer build given as $1 (the time limit only guards a slow
# machine): the metadata parsers, then hbxsim's machine description reader. The
# fuzzers' progress goes to a log, shown only when a run fails. The I/O-control
# target is not among them: it is built with the tree and its smoke run is a
# CTest entry (ioctl_fuzz_smoke, label fuzz).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/asan}
fuzz_dir="$(dirname "$build")/fuzz"
rm -rf "$fuzz_dir/corpus" "$fuzz_dir/description-corpus"
mkdir -p "$fuzz_dir"
passed=0
for target in metadata description; do
    log="$fuzz_dir/fuzz-$target.log"
    case $target in
    metadata) default_runs=150000 ;;
    description) default_runs=40000 ;;  # slower per input: the TOML reader and its exceptions
    esac
    runs_var="HBX_FUZZ_RUNS_$target"
    runs=${!runs_var:-${HBX_FUZZ_RUNS:-$default_runs}}
    if ! env HBX_FUZZ_DIR="$fuzz_dir" HBX_FUZZ_TARGETS="$target" "$runs_var=$runs" \
        "$root/scripts/fuzz.sh" -seed=1 -max_total_time=90 >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "fuzz: $passed passed, 1 failed ($target)"
        exit 1
    fi
    grep -E '^Done [0-9]+ runs' "$log" | sed "s/^/$target: /" || true
    passed=$((passed + 1))
done
echo "fuzz: $passed passed, 0 failed"
