#!/usr/bin/env python3
"""Where a run's start and end go as time: the traversal probe (or the
driver) runs under `perf record` with user probes on the driver's steps
(main, index load, header merge, region plan, pool start, first shard of
each walker, joins, the index freed, the end of the run) and the
scheduler's switches, so each stretch of the main thread and of the walkers
is split into running, waiting for a processor (runnable: the machine's
load) and blocked (a lock, a condition, a read from disk).

  bench/readwriter/timeline.py [--runs N] PROGRAM ARGS...

Prints, per run, the steps' times since the exec and each stretch's split;
with --runs N the median of each figure over N runs. With --whole MS, each
run also whole, thread by thread (created, gone, running / waiting /
blocked, each walker's shard starts and its end marked "!"), the time
during which k of its threads ran, and the processors busy per MS
milliseconds; a program without the probes' symbols (samtools) gets this
view alone. Needs root (user
probes) and perf (Debian: linux-perf); the probes are removed at the end.
Steps whose function the compiler inlined are absent from the table.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

# (probe name, mangled symbol, on return)
PROBES = [
    ("tv_main", "main", False),
    ("tv_idxload", "_ZN8BamIndex4loadEPKc", False),
    ("tv_idxloaded", "_ZN8BamIndex4loadEPKc", True),
    ("tv_header", "_ZN9ReadCacheC2ERKSt6vectorIP9BAMHandleSaIS2_EE", False),
    ("tv_headerdone", "_ZN9ReadCacheC2ERKSt6vectorIP9BAMHandleSaIS2_EE", True),
    ("tv_plan", "_ZN10RegionPlan12buildContigsERK13DriverOptions", False),
    ("tv_startthread", "_ZN11thread_coop11startThreadESt8functionIFvvEE", False),
    ("tv_traverse", None, False),  # runTraversal, looked up by prefix
    ("tv_traversed", None, True),
    ("tv_walker", "_ZN6Walker3runEv", False),
    ("tv_walkerdone", "_ZN6Walker3runEv", True),
    ("tv_shard", "_ZN6Walker8runShardERSt6vectorIPN4Algo6EngineESaIS3_EER12AlgoSettings", False),
    ("tv_clone", "_ZN9ReadCache5cloneEP8FAHandle", False),
    ("tv_cloned", "_ZN9ReadCache5cloneEP8FAHandle", True),
    ("tv_getshard", "_ZN7Sharder8getShardEP5Shardi", False),
    ("tv_gotshard", "_ZN7Sharder8getShardEP5Shardi", True),
    ("tv_slab", "_Z14mapPagesAtOncem", False),
    ("tv_slabdone", "_Z14mapPagesAtOncem", True),
    ("tv_hugepages", "_Z12mapHugePagesm", False),
    ("tv_hugepagesdone", "_Z12mapHugePagesm", True),
    ("tv_join", "_ZN11thread_coop4joinEv", False),
    ("tv_joined", "_ZN11thread_coop4joinEv", True),
    ("tv_indexfree", "_ZN8BamIndexD1Ev", False),
    ("tv_indexfreed", "_ZN8BamIndexD1Ev", True),
    ("tv_endofrun", "_ZN12AlgoRegistry8endOfRunEv", False),
]


def symbols(program):
    # A stripped peer (samtools) has none: its run is timed without marks.
    out = subprocess.run(["nm", program], capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if " T " in line}


def add_probes(program):
    names = symbols(program)
    traverse = next((s for s in names if s.startswith("_Z12runTraversal")), None)
    events = []
    for name, sym, ret in PROBES:
        sym = sym or traverse
        if sym not in names:
            continue
        spec = f"{name}={sym}" + ("%return" if ret else "")
        r = subprocess.run(["perf", "probe", "-q", "--no-demangle", "-x", program, "-a", spec], capture_output=True,
                           text=True)
        if r.returncode == 0:
            # perf names a return probe NAME__return.
            events.append(name + ("__return" if ret else ""))
    return events


def remove_probes(program):
    group = "probe_" + re.sub(r"[^A-Za-z0-9_]", "_", os.path.basename(program))
    subprocess.run(["perf", "probe", "-q", "-d", f"{group}:tv_*"], capture_output=True)
    return group


def record(cmd, events, system_wide):
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        args = ["perf", "record", "-q", "-m", "4096", "-c", "1", "-o", data] + (["-a"] if system_wide else [])
        for e in events:
            args += ["-e", e]
        subprocess.run(args + ["--"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        text = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,time,event,trace"],
                              capture_output=True, text=True, check=True).stdout
    return parse(text, os.path.basename(cmd[0])[:15])


def one_run(cmd, group, events):
    """Two runs: one recorded system-wide for the switches (a thread's switch
    back in is recorded in the context of the task it replaces, which belongs
    to another process), one of the process alone for its page faults (every
    process's faults would flood a system-wide record). Each stretch takes
    its fault count from the second run."""
    marks = [f"{group}:{e}" for e in events]
    common = ["sched:sched_process_exec", "sched:sched_process_exit", "sched:sched_process_fork",
              "syscalls:sys_enter_exit_group"] + marks
    run = record(cmd, common + ["sched:sched_switch"], True)
    faulted = record(cmd, common + ["page-faults"], False) if events else run
    return run, faulted


LINE = re.compile(r"^\s*(\S.*?)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+):\s*(.*)$")


def parse(text, comm):
    pid = None
    t0 = None
    marks = []  # (time, tid, name)
    switches = []  # (time, out tid, out state, in tid)
    faults = []  # (time, tid)
    forks = []  # (time, new thread)
    threads_of = set()
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        name, p, tid, t, event, rest = m.groups()
        p, tid, t = int(p), int(tid), float(t)
        event = event.split(":")[-1]
        # Recorded system-wide: the run is the first exec of the program.
        if event == "sched_process_exec" and pid is None and name == comm:
            pid = p
            t0 = t
            continue
        if t0 is None:
            continue
        if event == "sched_switch":
            prev = int(re.search(r"prev_pid=(\d+)", rest).group(1))
            state = re.search(r"prev_state=(\S+)", rest).group(1)
            nxt = int(re.search(r"next_pid=(\d+)", rest).group(1))
            switches.append((t - t0, prev, state, nxt))
            continue
        if p != pid:
            continue
        threads_of.add(tid)
        if event == "page-faults":
            faults.append((t - t0, tid))
        elif event == "sched_process_fork":
            forks.append((t - t0, int(re.search(r"child_pid=(\d+)", rest).group(1))))
        elif event == "sched_process_exit":
            marks.append((t - t0, tid, "thread_exit"))
        elif event == "sys_enter_exit_group":
            marks.append((t - t0, tid, "exit_group"))
        else:
            marks.append((t - t0, tid, event.replace("tv_", "").replace("__return", "")))
    switches.sort()
    marks.sort()
    marks.extend((t, tid, "fork") for t, tid in forks)
    marks.sort()
    return pid, marks, switches, faults


def states(tid, switches, end, start=0.0, kind="run"):
    """[(start, end, kind)] of one thread: run, wait (runnable), block. A
    new thread is runnable from its creation until it first runs."""
    spans = []
    since = start
    for t, out, state, inn in switches:
        if t < start:
            continue
        if out == tid:
            spans.append((since, t, kind))
            kind = "wait" if state.startswith("R") else "block"
            since = t
        elif inn == tid:
            spans.append((since, t, kind))
            kind, since = "run", t
    spans.append((since, end, kind))
    return spans


def split(spans, a, b):
    out = {"run": 0.0, "wait": 0.0, "block": 0.0}
    for s, e, k in spans:
        lo, hi = max(s, a), min(e, b)
        if hi > lo:
            out[k] += hi - lo
    return out


def whole(pid, marks, switches, width):
    """The whole run, thread by thread: life, running / waiting for a
    processor / blocked; how many of the process's threads ran at once (time
    at each count); each walker's shard starts and its end."""
    born = {pid: 0.0}
    for t, tid, n in marks:
        if n == "fork":
            born.setdefault(tid, t)
    gone = {}
    for t, tid, n in marks:
        if n == "thread_exit":
            gone[tid] = t
    end = max(gone.values()) if gone else max(t for t, _, _ in marks)
    spans = {tid: states(tid, switches, gone.get(tid, end), b, "run" if tid == pid else "wait")
             for tid, b in born.items()}
    shards = {}
    for t, tid, n in marks:
        if n in ("shard", "walkerdone"):
            shards.setdefault(tid, []).append((t, n))
    out = []
    out.append(f"whole run {end * 1e3:.1f} ms; threads {len(born)}")
    out.append(f"{'thread':>8s} {'born':>8s} {'gone':>8s} {'run':>8s} {'wait':>8s} {'block':>8s}  shards (ms)")
    for tid in sorted(born, key=lambda x: born[x]):
        d = split(spans[tid], 0.0, end)
        sh = shards.get(tid, [])
        text = " ".join(f"{t * 1e3:.0f}" + ("!" if n == "walkerdone" else "") for t, n in sh)
        out.append(f"{'main' if tid == pid else tid:>8} {born[tid] * 1e3:8.1f} {gone.get(tid, end) * 1e3:8.1f} "
                   f"{d['run'] * 1e3:8.1f} {d['wait'] * 1e3:8.1f} {d['block'] * 1e3:8.1f}  {text}")
    # Threads running at once, and runnable ones waiting, over time.
    edges = []
    for sp in spans.values():
        for s, e, k in sp:
            if e > s:
                edges.append((s, 1 if k == "run" else 0, 1 if k == "wait" else 0))
                edges.append((e, -1 if k == "run" else 0, -1 if k == "wait" else 0))
    edges.sort()
    at = {}
    running = waiting = 0
    last = 0.0
    bins = {}
    for t, dr, dw in edges:
        at[running] = at.get(running, 0.0) + (t - last)
        # Processor-seconds per bin, spread over the bins the stretch covers
        # (bins counted in integers: a float boundary could fall short).
        lo = last
        b = int(lo / width)
        while lo < t:
            hi = min(t, (b + 1) * width)
            if hi > lo:
                r, w = bins.get(b, (0.0, 0.0))
                bins[b] = (r + running * (hi - lo), w + waiting * (hi - lo))
                lo = hi
            b += 1
        running += dr
        waiting += dw
        last = t
    out.append("time with k of its threads running: " +
               "  ".join(f"{k}: {v * 1e3:.1f}" for k, v in sorted(at.items())))
    out.append(f"processors busy (and threads waiting for one) per {width * 1e3:.0f} ms:")
    row = []
    for b in range(int(end / width) + 1):
        r, w = bins.get(b, (0.0, 0.0))
        row.append(f"{r / width:.1f}" + (f"+{w / width:.1f}" if w / width >= 0.05 else ""))
    for k in range(0, len(row), 10):
        out.append(f"  {k * width * 1e3:6.0f} ms: " + " ".join(f"{x:>7s}" for x in row[k:k + 10]))
    return out


def summarise(pid, marks, switches, faults):
    main = pid
    first = {}
    for t, tid, name in marks:
        key = name
        if name in ("walker", "shard", "walkerdone", "thread_exit", "fork"):
            continue
        first.setdefault(key, (t, tid))
    walkers = sorted({tid for t, tid, n in marks if n == "walker"})
    shard0 = {}
    for t, tid, n in marks:
        if n == "shard":
            shard0.setdefault(tid, t)
    done = {tid: t for t, tid, n in marks if n == "walkerdone"}
    exits = [t for t, tid, n in marks if n == "thread_exit"]
    end = max(exits) if exits else max(t for t, _, _ in marks)
    rows = []
    main_spans = states(main, [s for s in switches if s[0] >= 0], end)

    def step(label, a, b, tid=main):
        sp = main_spans if tid == main else states(tid, switches, end)
        d = split(sp, a, b)
        nf = sum(1 for t, ft in faults if ft == tid and a <= t < b)
        rows.append((label, a, b, d, nf))

    order = ["main", "idxload", "idxloaded", "header", "headerdone", "plan", "startthread", "traverse"]
    # In the order they came: a build may start its threads before the index.
    present = sorted(((n, first[n][0]) for n in order if n in first), key=lambda x: x[1])
    for (n1, t1), (n2, t2) in zip(present, present[1:]):
        step(f"main: {n1} -> {n2}", t1, t2)
    if "main" in first:
        step("main: exec -> main (loader, static set-up)", 0.0, first["main"][0])
    walk = {}
    walkers.sort(key=lambda tid: min(t for t, wt, n in marks if wt == tid and n == "walker"))
    for tid in walkers:
        if tid in shard0 and "traverse" in first:
            a = min(t for t, wt, n in marks if wt == tid and n == "walker")
            k = len(walk) + 1
            step(f"walker {k}: start -> first shard", a, shard0[tid], tid)
            slab = [t for t, wt, n in marks if wt == tid and n in ("slab", "hugepages")]
            if slab:
                step(f"walker {k}: first shard -> its first slab (first read)", shard0[tid], slab[0], tid)
            walk[tid] = shard0[tid]
    if walk and "traverse" in first:
        rows.append(("traverse -> last walker's first shard", first["traverse"][0], max(walk.values()),
                     None, None))
    if done:
        last = max(done.values())
        firstdone = min(done.values())
        rows.append(("first walker done -> last walker done", firstdone, last, None, None))
        if "traversed" in first:
            step("main: last walker done -> traversal returns", last, first["traversed"][0])
        tail = [("traversed", "join"), ("join", "joined"), ("joined", "indexfree"), ("indexfree", "indexfreed"),
                ("indexfreed", "endofrun"), ("endofrun", "exit_group")]
        for a, b in tail:
            if a in first and b in first:
                step(f"main: {a} -> {b}", first[a][0], first[b][0])
        if "exit_group" in first:
            rows.append(("exit_group -> last thread gone", first["exit_group"][0], end, None, None))
    # Calls timed from entry to return, per thread: a read-pool slab mapped
    # in (either form), a walker's clone of the read source, a wait for a
    # shard.
    calls = {"slab": [], "clone": [], "getshard": []}
    pairs = {"slab": "slab", "slabdone": "slab", "hugepages": "slab", "hugepagesdone": "slab",
             "clone": "clone", "cloned": "clone", "getshard": "getshard", "gotshard": "getshard"}
    opened = {}
    for t, tid, n in marks:
        kind = pairs.get(n)
        if not kind:
            continue
        if n in calls or n == "hugepages":
            opened[(tid, kind)] = t
        elif (tid, kind) in opened:
            calls[kind].append(t - opened.pop((tid, kind)))
    return rows, end, calls


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--marks", type=float, default=0,
                    help="also list every step of the first run up to this many ms, and from the last walker's end")
    ap.add_argument("--whole", type=float, default=0,
                    help="also show each run whole, thread by thread, and the processors busy per this many ms")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    if not a.cmd:
        sys.exit(__doc__)
    program = os.path.realpath(a.cmd[0])
    group = remove_probes(program)
    events = add_probes(program)
    try:
        runs = [one_run(a.cmd, group, events) for _ in range(a.runs)]
    finally:
        remove_probes(program)
    if a.whole:
        for k, (run, _) in enumerate(runs):
            print(f"run {k + 1}:")
            print("\n".join(whole(run[0], run[1], run[2], a.whole / 1e3)))
    results = []
    for run, faulted in runs:
        rows, end, calls = summarise(*run)
        nf = {r[0]: r[4] for r in summarise(*faulted)[0]}
        rows = [(r[0], r[1], r[2], r[3], nf.get(r[0], 0) if r[4] is not None else None) for r in rows]
        results.append((rows, end, calls))
    if a.marks:
        pid, marks, _, _ = runs[0][0]
        last = max((t for t, _, n in marks if n == "walkerdone"), default=None)
        for t, tid, n in marks:
            if t * 1e3 <= a.marks or (last is not None and t >= last):
                print(f"{t * 1e3:9.2f} ms  {'main' if tid == pid else tid:>7}  {n}")
    labels = [r[0] for r in results[0][0]]
    med = statistics.median
    print(f"{'stretch':52s} {'from':>8s} {'to':>8s} {'ms':>7s} {'run':>7s} {'wait':>7s} {'block':>7s} {'faults':>6s}")
    for k, label in enumerate(labels):
        rows = [r[0][k] for r in results if k < len(r[0]) and r[0][k][0] == label]
        a_ = med([r[1] for r in rows]) * 1e3
        b_ = med([r[2] for r in rows]) * 1e3
        d = med([(r[2] - r[1]) for r in rows]) * 1e3
        line = f"{label:52s} {a_:8.2f} {b_:8.2f} {d:7.2f}"
        if rows[0][3] is not None:
            for key in ("run", "wait", "block"):
                line += f" {med([r[3][key] for r in rows]) * 1e3:7.2f}"
            line += f" {med([r[4] for r in rows]):6.0f}"
        print(line)
    print(f"{'whole run (exec -> last thread gone)':52s} {'':8s} {'':8s} {med([r[1] for r in results]) * 1e3:7.2f}")
    names = {"slab": "read-pool slab mapped in", "clone": "walker's read source cloned",
             "getshard": "shard asked for"}
    for kind, label in names.items():
        c = [m for r in results for m in r[2][kind]]
        if c:
            print(f"{label}: {len(c) / len(results):.1f} calls a run, {sum(c) / len(results) * 1e3:.2f} ms a run, "
                  f"median {med(c) * 1e3:.3f} ms, max {max(c) * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
