#!/usr/bin/env bash
# Builds a release tree (build/release) and runs hbxsim on its built-in default
# machine; arguments go to hbxsim unchanged (scripts/run.sh --help).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/deps.sh" >&2

build="$root/build/release"
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$root"
    export CCACHE_NOHASHDIR=1
fi

{
    # -O2 as the driver ships; GCC 12's -O3 also warns falsely about bounds.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHBX_BUILD_TESTS=OFF \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
    cmake --build "$build" -j "${HBX_JOBS:-$(nproc)}" --target hbxsim
} >&2

exec "$build/sim/hbxsim" "$@"
