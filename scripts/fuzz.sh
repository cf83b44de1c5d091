#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them one after the other; arguments go to
# libFuzzer (scripts/fuzz.sh -runs=100000, scripts/fuzz.sh -max_total_time=600).
#   metadata     the metadata parsers, on images a disk could hand the reader
#   description  hbxsim's machine description reader, on TOML documents
# HBX_FUZZ_TARGETS picks some ("description"; default: both). HBX_FUZZ_RUNS_<target>
# (HBX_FUZZ_RUNS_description=20000) gives one target a run count of its own, put
# after the common arguments. Not part of the CMake build: it needs clang and its
# fuzzer runtime, which scripts/deps.sh installs. HBX_FUZZ_DIR names the output
# directory (default build/fuzz); the corpora found there grow from run to run.
# The I/O-control target needs the whole stack and is built with the tree
# instead (build/asan/fuzz/ioctl_fuzz, see fuzz/CMakeLists.txt).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh" >&2

out=${HBX_FUZZ_DIR:-$root/build/fuzz}
cxx=${HBX_FUZZ_CXX:-clang++}
targets=${HBX_FUZZ_TARGETS:-metadata description}
mkdir -p "$out/corpus" "$out/seeds" "$out/description-corpus" "$out/obj"

sanitize=(-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
product=(-std=c++20 "${sanitize[@]}" -fno-exceptions -fno-rtti -Wall -Wextra -Werror
         -I "$root/os/include" -I "$root/driver")

# Only the format code: it stands alone, like the reader's first look at a disk.
metadata_sources=(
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

build_metadata() {
    "$cxx" "${product[@]}" -fsanitize=fuzzer "$root/fuzz/MetadataFuzz.cpp" "${metadata_sources[@]}" -o "$out/metadata_fuzz"
    "$cxx" "${product[@]}" "$root/fuzz/MakeMpbSeeds.cpp" "${metadata_sources[@]}" -o "$out/make_mpb_seeds"
    "$out/make_mpb_seeds" "$out/seeds"
}

# The reader as hbxsim links it: its own code (exceptions, the TOML reader),
# instrumented for coverage, and the driver code it asks for the serial
# reading and the engine's memory sizing, whose result no input changes. The
# driver's sections nobody calls are dropped, so the sizing's neighbours in
# those files need not come along.
build_description() {
    local standin=(-std=c++20 "${sanitize[@]}" -Wall -Wextra -Werror -I "$root" -I "$root/os/include" -I "$root/driver")
    local driver=(
        platform/ManagementRequests raid/engine/EngineSizing raid/engine/MemoryMgr raid/engine/MemoryAllocator
        raid/engine/DiskTable raid/engine/Host raid/ops/CkptMgr raid/metadata/ReadCfgMgr raid/config/RaidCfgMgr
        raid/config/CfgRaidDev raid/config/CfgArray raid/levels/journal/DsMgr raid/engine/EngineStart
        raid/cache/CacheMgr raid/cache/IoCoalescer raid/engine/FsMgr
    )
    local objects=() name
    for name in "${driver[@]}"; do
        objects+=("$out/obj/${name//\//_}.o")
        # Without AddressSanitizer's table of globals, which would keep every
        # vtable, and through it every virtual function, of these files alive:
        # their callees in files not linked here would then be missing.
        "$cxx" "${product[@]}" -mllvm -asan-globals=0 -ffunction-sections -fdata-sections \
            -c "$root/driver/$name.cpp" -o "${objects[-1]}"
    done
    "$cxx" "${product[@]}" -ffunction-sections -c "$root/fuzz/FuzzHost.cpp" -o "$out/obj/FuzzHost.o"
    for name in sim/MachineDescription sim/StateDir; do
        objects+=("$out/obj/${name//\//_}.o")
        "$cxx" "${standin[@]}" -fsanitize=fuzzer-no-link -ffunction-sections -c "$root/$name.cpp" -o "${objects[-1]}"
    done
    "$cxx" "${standin[@]}" -fsanitize=fuzzer -c "$root/fuzz/DescriptionFuzz.cpp" -o "$out/obj/DescriptionFuzz.o"
    "$cxx" "${sanitize[@]}" -fsanitize=fuzzer -Wl,--gc-sections "$out/obj/DescriptionFuzz.o" "${objects[@]}" \
        "$out/obj/FuzzHost.o" -o "$out/description_fuzz"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for target in $targets; do
    runs_var="HBX_FUZZ_RUNS_$target"
    extra=()
    [[ -n "${!runs_var:-}" ]] && extra=(-runs="${!runs_var}")
    case $target in
    metadata)
        build_metadata
        echo "== metadata_fuzz"
        "$out/metadata_fuzz" -max_len=5120 -print_final_stats=0 "$@" "${extra[@]}" "$out/corpus" "$out/seeds"
        ;;
    description)
        build_description
        echo "== description_fuzz"
        "$out/description_fuzz" -max_len=4096 -dict="$root/fuzz/description.dict" -print_final_stats=0 "$@" \
            "${extra[@]}" "$out/description-corpus" "$root/fuzz/description-seeds"
        ;;
    *)
        echo "fuzz.sh: no target '$target' (metadata, description)" >&2
        exit 2
        ;;
    esac
done
