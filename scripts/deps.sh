#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and hbxsim need, and only
# those that are missing: a machine that has them all is left untouched and the
# package lists are not refreshed.
set -euo pipefail

required=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev libtoml11-dev
          sg3-utils sdparm        # the outside SCSI decoders the reply tests run
          clang libclang-rt-dev   # clang (the test build's compiler, scripts/test.sh) and its fuzzer runtime (scripts/fuzz.sh)
          lld                     # lld-link: the UEFI tools' firmware images (clang builds their objects)
          qemu-system-x86         # the outside NVMe device the peer tests run against
          ovmf)                   # real UEFI firmware for QEMU: the UEFI tools' peer run (tests/uefi_qemu)
# lld (required above for the UEFI images) also links the sanitized programs in
# half the CPU time.
optional=(ccache libisal-dev)  # libisal-dev: the parity benchmark's reference (bench/ only)

missing() {
    local p
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || echo "$p"
    done
}

as_root=()
if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
fi

need=($(missing "${required[@]}"))
want=($(missing "${optional[@]}"))
if [[ ${#need[@]} -eq 0 && ${#want[@]} -eq 0 ]]; then
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
echo "deps: installing ${need[*]:+${need[*]} }${want[*]}"
"${as_root[@]}" apt-get update -qq
if [[ ${#need[@]} -gt 0 ]]; then
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
# A missing compiler cache or linker only makes the build slower.
if [[ ${#want[@]} -gt 0 ]]; then
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${want[@]}" ||
        echo "deps: ${want[*]} not installed; building without it"
fi
