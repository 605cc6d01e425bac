#!/usr/bin/python3
"""Samples the scheduler state of every thread of a running process every
5 ms until it ends, and prints per thread the share of samples in which it
was runnable (running or waiting for a core) and, for the process, the mean
number of runnable threads.

  bench/python/threadstates.py PID

A thread that is not runnable sleeps on a lock (the interpreter lock, the
merger's queue) or on I/O, so a worker's runnable share is the part of the
run it could use a core: it shows serial parts of a run even on a loaded
machine, where the wall time of -t 8 against -t 1 does not. With the
kernel's autogroup scheduling on (/proc/sys/kernel/sched_autogroup_enabled),
cores are shared between sessions, not threads: while other sessions keep
the machine busy, a run at -t 8 gets about the same share of the machine as
one at -t 1, whatever its threads could do.
"""
import collections
import os
import sys
import time


def main():
    pid = sys.argv[1]
    per = collections.Counter()
    names = {}
    samples = 0
    runnable_sum = 0
    while os.path.exists(f"/proc/{pid}/stat"):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            break
        runnable = 0
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            state = stat[stat.rindex(")") + 2]
            names[tid] = stat[stat.index("(") + 1:stat.rindex(")")]
            if state == "R":
                runnable += 1
                per[tid] += 1
        samples += 1
        runnable_sum += runnable
        time.sleep(0.005)
    if not samples:
        sys.exit(f"threadstates.py: no process {pid}")
    print(f"samples {samples}, threads {len(names)}, mean runnable {runnable_sum / samples:.2f}")
    for tid in sorted(names, key=lambda t: -per[t]):
        print(f"  thread {tid} {names[tid]}: runnable {per[tid] / samples:.3f}")


if __name__ == "__main__":
    main()
