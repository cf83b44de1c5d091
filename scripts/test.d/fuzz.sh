#!/usr/bin/env bash
# CI stage: the metadata fuzz target for a fixed number of runs from a
# fixed seed, beside the sanitizer build given as $1 (the time limit only
# guards a slow machine). The fuzzer's progress goes to a log, shown only when
# the run fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build/asan}
fuzz_dir="$(dirname "$build")/fuzz"
rm -rf "$fuzz_dir/corpus"
mkdir -p "$fuzz_dir"
log="$fuzz_dir/fuzz.log"
if ! HBX_FUZZ_DIR="$fuzz_dir" "$root/scripts/fuzz.sh" -seed=1 -runs="${HBX_FUZZ_RUNS:-150000}" -max_total_time=90 >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz: 0 passed, 1 failed"
    exit 1
fi
grep -E '^Done [0-9]+ runs' "$log" || true
echo "fuzz: 1 passed, 0 failed"
