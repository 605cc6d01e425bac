#!/usr/bin/env python3
"""How busy each thread of a command is over its run: samples the CPU time
(user + sys) of every thread of the process from /proc/PID/task/*/stat, and
prints the processors kept busy per time slice and each thread's total.
A run whose threads are idle while one works shows a serial stretch.

  bench/readwriter/threadload.py [--interval S] [--slice S] -- CMD [ARGS...]

The command's standard output and error go to /dev/null; its exit status is
this script's. Threads are named by their order of appearance (the main
thread first) and by how long they lived.
"""
import argparse
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """{tid: cpu seconds} of the live threads of pid."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces: fields follow the last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        out[int(tid)] = (int(fields[11]) + int(fields[12])) / TICK
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=0.05, help="sampling period, s")
    parser.add_argument("--slice", type=float, default=0.5, help="time slice of the report, s")
    parser.add_argument("cmd", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    cmd = args.cmd[1:] if args.cmd and args.cmd[0] == "--" else args.cmd
    if not cmd:
        parser.error("no command")

    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples = []  # (seconds since start, {tid: cpu})
    first_seen = {}
    last_seen = {}
    while proc.poll() is None:
        now = time.monotonic() - start
        times = thread_times(proc.pid)
        for tid in times:
            first_seen.setdefault(tid, now)
            last_seen[tid] = now
        samples.append((now, times))
        time.sleep(args.interval)
    wall = time.monotonic() - start

    # CPU per slice: the rise of each thread's clock between samples.
    nslices = int(wall / args.slice) + 1
    busy = [0.0] * nslices
    total = {}
    prev = {}
    for now, times in samples:
        k = min(int(now / args.slice), nslices - 1)
        for tid, cpu in times.items():
            d = cpu - prev.get(tid, 0.0)
            busy[k] += d
            prev[tid] = cpu
            total[tid] = cpu
    order = sorted(total, key=lambda t: (first_seen[t], t))
    print(f"wall {wall:.2f} s, cpu seen {sum(total.values()):.2f} s "
          f"(threads exiting between samples lose their last {args.interval:.2f} s)")
    print(f"processors busy per {args.slice:g} s slice:")
    line = []
    for k, b in enumerate(busy):
        line.append(f"{b / args.slice:4.1f}")
        if len(line) == 10:
            print(f"  {k * args.slice - 9 * args.slice:6.1f} s: " + " ".join(line))
            line = []
    if line:
        print(f"  {(nslices - len(line)) * args.slice:6.1f} s: " + " ".join(line))
    print("threads (first seen, last seen, cpu):")
    for n, tid in enumerate(order):
        name = "main" if tid == proc.pid else f"t{n}"
        print(f"  {name:5} {first_seen[tid]:6.2f} {last_seen[tid]:6.2f} {total[tid]:7.2f} s")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
