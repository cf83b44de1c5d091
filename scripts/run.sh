#!/usr/bin/env bash
# Builds what hbxsim needs in a release tree (build/release: the program and the
# driver image it loads) and runs it on its built-in default machine; arguments
# go to hbxsim unchanged (scripts/run.sh --help). The first run installs what is
# missing and configures the tree; a later one only asks ninja whether anything
# changed (ninja configures again by itself when a CMakeLists.txt did), and says
# so on standard error when it builds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/release"
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$root"
    export CCACHE_NOHASHDIR=1
fi

if [[ ! -f "$build/build.ninja" ]]; then
    "$root/scripts/deps.sh" >&2
    echo "run.sh: configuring a release build in ${build#"$root"/}" >&2
    # -O2 as the driver ships; GCC 12's -O3 also warns falsely about bounds.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHBX_BUILD_TESTS=OFF \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
fi
# Quiet when nothing changed; once ninja starts to compile or link, said and shown.
ninja -C "$build" -j "${HBX_JOBS:-$(nproc)}" hbxsim 2>&1 | awk -v where="${build#"$root"/}" '
    !said && /^\[[0-9]+\/[0-9]+\] (Building|Linking)/ {
        print "run.sh: building hbxsim and the driver image in " where " (ninja hbxsim)"
        said = 1
    }
    said { print; fflush(); next }
    { held = held $0 "\n" }
    END { if (!said && held !~ /no work to do/) printf "%s", held }' >&2

exec "$build/sim/hbxsim" "$@"
