#!/usr/bin/env python3
"""Sums a callgrind dump's own (exclusive) cost by the object that defines each
function: the driver image, the program, the C and C++ runtimes. With
--per=N the figures are divided by N (the requests of the dump's window).

    bench/callgrind_objects.py nvc.out.1 --per=2000
"""
import argparse
import collections
import os
import re
import sys


def costs_by_object(path):
    names = {}          # compressed id -> object name
    by_object = collections.Counter()
    total = None
    current = "?"
    skip_next = False
    compressed = re.compile(r"^\((\d+)\)(?:\s+(.*))?$")

    def resolve(value):
        m = compressed.match(value.strip())
        if not m:
            return value.strip()
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), "?")

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if skip_next:
                # The line after calls= holds the call's inclusive cost: not the caller's own.
                skip_next = False
                continue
            if line.startswith("ob="):
                current = resolve(line[3:])
            elif line.startswith("cob="):
                resolve(line[4:])  # may define a name used later
            elif line.startswith("calls="):
                skip_next = True
            elif line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                fields = line.split()
                if len(fields) >= 2:
                    by_object[current] += int(fields[1])
    return by_object, total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dump")
    parser.add_argument("--per", type=float, default=1.0, help="divide every figure by this (requests)")
    args = parser.parse_args()
    by_object, total = costs_by_object(args.dump)
    summed = sum(by_object.values())
    if total is None:
        total = summed
    print(f"{'whole process':<40} {total / args.per:>14,.0f}")
    for name, cost in by_object.most_common():
        if cost / args.per < 1:
            continue
        print(f"{os.path.basename(name):<40} {cost / args.per:>14,.0f}")
    if summed != total:
        print(f"(the objects' own costs add up to {summed / args.per:,.0f})", file=sys.stderr)


if __name__ == "__main__":
    main()
