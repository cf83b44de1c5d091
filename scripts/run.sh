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
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHBX_BUILD_TESTS=OFF
    cmake --build "$build" -j "${HBX_JOBS:-$(nproc)}" --target hbxsim
} >&2

exec "$build/sim/hbxsim" "$@"
