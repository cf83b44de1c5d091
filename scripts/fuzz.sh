#!/usr/bin/env bash
# Builds the metadata parsers' libFuzzer target with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer and runs it; arguments go to libFuzzer
# (scripts/fuzz.sh -runs=100000, scripts/fuzz.sh -max_total_time=600).
# Not part of the CMake build: it needs clang and its fuzzer runtime, which
# scripts/deps.sh installs. HBX_FUZZ_DIR names the output directory (default
# build/fuzz); the corpus found there grows from run to run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh" >&2

out=${HBX_FUZZ_DIR:-$root/build/fuzz}
cxx=${HBX_FUZZ_CXX:-clang++}
mkdir -p "$out/corpus" "$out/seeds"

# Only the format code: it stands alone, like the reader's first look at a disk.
sources=(
    "$root/driver/raid/metadata/Mpb.cpp"
    "$root/driver/raid/metadata/MpbParser.cpp"
    "$root/driver/raid/metadata/MpbBuilder.cpp"
    "$root/driver/raid/metadata/BbmLogFormat.cpp"
    "$root/driver/raid/metadata/BbmLogMgr.cpp"
    "$root/driver/raid/metadata/ArrayErrorLog.cpp"
    "$root/driver/raid/metadata/ErrorLog.cpp"
    "$root/driver/raid/engine/IntervalTree.cpp"
    "$root/fuzz/FuzzHost.cpp"
)
flags=(-std=c++20 -g -O1 -fno-exceptions -fno-rtti -Wall -Wextra -Werror
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
       -I "$root/os/include" -I "$root/driver")

"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/MetadataFuzz.cpp" "${sources[@]}" -o "$out/metadata_fuzz"
"$cxx" "${flags[@]}" "$root/fuzz/MakeMpbSeeds.cpp" "${sources[@]}" -o "$out/make_mpb_seeds"
"$out/make_mpb_seeds" "$out/seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$out/metadata_fuzz" -max_len=5120 -print_final_stats=0 "$@" "$out/corpus" "$out/seeds"
