#!/bin/sh
# Instructions per 4 KiB write at queue depth 1 through the whole stack, whole process and the
# driver image's share, with the special pool on (the default) and off: bench_stack_io under
# callgrind at two request counts, the difference divided by the difference of the counts, so
# that the window's own start and end drop out. Beside them the simulated machine's scheduling
# per write, from the runs' own summaries: decisions, those of them the caller made alone (no
# draw) and hand-offs from one activity to another (what most of the stand-in's share follows).
#
#   bench/callgrind_stack.sh build/rel/bench/bench_stack_io [pt raid0 raid5]
#
# HBX_CG_POOLS="off" measures one pool setting only (default "on off"). The runs write the
# physical arena's fills at once (HBX_EAGER_FILLS=1): valgrind does not hand the process the
# fault a fill put off until first touch waits for, so with the pool on the run would stop there.
# Needs valgrind; one callgrind run at a time per disk and pool setting (single-threaded).
set -eu
bench=${1:?usage: callgrind_stack.sh BENCH_STACK_IO [DISK...]}
shift
disks=${*:-pt raid0 raid5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
low=${HBX_CG_LOW:-100}
high=${HBX_CG_HIGH:-400}
pools=${HBX_CG_POOLS:-on off}

# Prints "whole image" for one run: the dump's total and the driver image's own instructions.
count() {  # pool disk requests
    out="$work/$1-$2-$3.out"
    if [ "$1" = off ]; then pool=0; else pool=1; fi
    if ! HBX_SPECIAL_POOL=$pool HBX_EAGER_FILLS=1 valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" --requests="$3" \
        --op=write --disk="$2" >"$work/$1-$2-$3.log" 2>&1 || [ ! -s "$out.1" ]; then
        # A failed run (a full disk, a missing dump) must not pass for a figure.
        echo "callgrind_stack.sh: $2 with the pool $1, $3 requests failed:" >&2
        tail -n 20 "$work/$1-$2-$3.log" >&2
        return 1
    fi
    python3 "$here/callgrind_objects.py" "$out.1" | awk '
        /^whole process/ { gsub(",", "", $3); whole = $3 }
        $1 == "hbxvol.so" { gsub(",", "", $2); image = $2 }
        END { printf "%d %d ", whole + 0, image + 0 }'
    # "schedule: decisions D, hand-offs H, solo S, ..."
    awk '/^schedule:/ { gsub(",", ""); print $3 + 0, $7 + 0, $5 + 0; found = 1 } END { if (!found) print 0, 0, 0 }' \
        "$work/$1-$2-$3.log"
}

printf '%-6s %-5s %12s %12s %10s %6s %9s\n' disk pool whole image decisions solo hand-offs
for disk in $disks; do
    for pool in $pools; do
        a=$(count "$pool" "$disk" "$low") || exit 1
        b=$(count "$pool" "$disk" "$high") || exit 1
        echo "$a $b" | awk -v n="$((high - low))" -v disk="$disk" -v pool="$pool" \
            '{ printf "%-6s %-5s %12.0f %12.0f %10.1f %6.1f %9.1f\n", disk, pool, ($6 - $1) / n, ($7 - $2) / n,
                      ($8 - $3) / n, ($9 - $4) / n, ($10 - $5) / n }'
    done
done
