#!/usr/bin/env python3
"""Whole-process timings of several commands run in turn, ROUNDS times, so a
change of load touches each alike; wall to the microsecond (GNU time's
hundredths hide a start-up difference of a few milliseconds) and CPU (user +
sys) of each run from wait4. Prints per command the median and minimum wall,
the median CPU, and the median of its wall over the first command's wall in
the same round.

  bench/readwriter/alternate.py ROUNDS LABEL 'CMD' [LABEL 'CMD'...]

The commands' output goes to /dev/null; a failing run stops the script.
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 4 or len(sys.argv) % 2:
        sys.exit(__doc__)
    rounds = int(sys.argv[1])
    pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
    runs = {label: [] for label, _ in pairs}
    for _ in range(rounds):
        for label, cmd in pairs:
            start = time.perf_counter()
            proc = subprocess.Popen(shlex.split(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
            if status != 0:
                sys.exit(f"{label} failed: {cmd}")
            runs[label].append((wall, usage.ru_utime + usage.ru_stime))
    first = pairs[0][0]
    for label, _ in pairs:
        walls = [w for w, _ in runs[label]]
        cpus = [c for _, c in runs[label]]
        line = (f"{label:14s} wall median {statistics.median(walls) * 1000:8.1f} ms  min {min(walls) * 1000:8.1f} ms"
                f"  cpu median {statistics.median(cpus) * 1000:8.1f} ms")
        if label != first:
            ratios = [a[0] / b[0] for a, b in zip(runs[label], runs[first])]
            line += f"  wall / {first} per round, median {statistics.median(ratios):.3f}"
        print(line)


if __name__ == "__main__":
    main()
