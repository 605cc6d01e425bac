#!/usr/bin/env python3
"""How busy each thread of a command is over its run: samples the CPU time
(user + sys) of every thread of the process from /proc/PID/task/*/stat, and
prints the processors kept busy per time slice and each thread's total.
A run whose threads are idle while one works shows a serial stretch.

  bench/readwriter/threadload.py [--interval S] [--slice S] [--perf HZ] -- CMD [ARGS...]

The command's standard output and error go to /dev/null; its exit status is
this script's. Threads are named by their order of appearance (the main
thread first) and by how long they lived.

The kernel's per-thread clocks move in ticks (10 ms), too coarse for a run of
half a second. With --perf HZ the command runs under `perf record -e
cpu-clock -F HZ` instead and every sample counts 1/HZ s of its thread: start-
up, ramp and tail then show at a slice of a few milliseconds (e.g. --perf 4000
--slice 0.005).
"""
import argparse
import os
import subprocess
import sys
import tempfile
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


def perf_samples(cmd, hz):
    """Runs cmd under perf: (wall, pid, [(seconds since start, tid, cpu)])
    with the first sample as the start and 1/hz s of CPU per sample."""
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        start = time.monotonic()
        proc = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(hz), "-o", data, "--"] + cmd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.monotonic() - start
        out = subprocess.run(["perf", "script", "-i", data, "-F", "pid,tid,time"], capture_output=True, text=True,
                             check=True).stdout
    rows = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2:
            pid, tid = (int(x) for x in fields[0].split("/"))
            rows.append((float(fields[1].rstrip(":")), pid, tid))
    if not rows:
        sys.exit("perf recorded no samples")
    t0 = min(r[0] for r in rows)
    return proc.returncode, wall, rows[0][1], [(t - t0, tid, 1.0 / hz) for t, _, tid in rows]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=0.05, help="sampling period, s")
    parser.add_argument("--slice", type=float, default=0.5, help="time slice of the report, s")
    parser.add_argument("--perf", type=int, default=0, metavar="HZ", help="sample with perf at HZ instead")
    parser.add_argument("cmd", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    cmd = args.cmd[1:] if args.cmd and args.cmd[0] == "--" else args.cmd
    if not cmd:
        parser.error("no command")

    if args.perf:
        status, wall, pid, samples = perf_samples(cmd, args.perf)
        last = max(t for t, _, _ in samples)
        nslices = int(last / args.slice) + 1
        busy = [0.0] * nslices
        first_seen, last_seen, total = {}, {}, {}
        for t, tid, cpu in samples:
            busy[int(t / args.slice)] += cpu
            first_seen.setdefault(tid, t)
            last_seen[tid] = t
            total[tid] = total.get(tid, 0.0) + cpu
        print(f"wall {wall:.3f} s (perf included), cpu sampled {sum(total.values()):.3f} s, "
              f"first to last sample {last:.3f} s")
        report(args.slice, busy, first_seen, last_seen, total, pid)
        return status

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
    print(f"wall {wall:.2f} s, cpu seen {sum(total.values()):.2f} s "
          f"(threads exiting between samples lose their last {args.interval:.2f} s)")
    report(args.slice, busy, first_seen, last_seen, total, proc.pid)
    return proc.returncode


def report(width, busy, first_seen, last_seen, total, pid):
    print(f"processors busy per {width:g} s slice:")
    line = []
    for k, b in enumerate(busy):
        line.append(f"{b / width:4.1f}")
        if len(line) == 10 or k == len(busy) - 1:
            print(f"  {(k - len(line) + 1) * width:6.3f} s: " + " ".join(line))
            line = []
    print("threads (first seen, last seen, cpu):")
    for n, tid in enumerate(sorted(total, key=lambda t: (first_seen[t], t))):
        name = "main" if tid == pid else f"t{n}"
        print(f"  {name:5} {first_seen[tid]:6.3f} {last_seen[tid]:6.3f} {total[tid]:7.3f} s")


if __name__ == "__main__":
    sys.exit(main())
