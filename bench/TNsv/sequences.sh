#!/usr/bin/env bash
# Builds (bench/build) and runs the structural-variant pipeline's sequence
# benchmarks: packed comparison and packed-sequence routines beside their
# text twins in the same program, and the heap allocations of
# connectBySeed and of the routines per call. Repetitions run interleaved
# (REPS, default 15, each of MIN_TIME seconds, default 0.05), so a loaded machine slows both sides of a pair
# alike; the load average is printed first, then each benchmark's median
# and, for each packed routine, its text twin's median time over its own:
# how many times faster per compared base (the goal is 8 for extendForward
# and checkPartialMatch2 on 150 bases).
# Usage: sequences.sh [Google Benchmark options]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" packedmatch_bench packedsequence_bench
bin=${TV_BUILD_DIR:-$top/build}/bench
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# A twin's byte loop across a 64-byte line runs a quarter to half slower,
# which would overstate every ratio: say so (bench/CMakeLists.txt).
objdump -d --no-show-raw-insn -C "$bin/packedmatch_bench" | /usr/bin/python3 -c '
import re, sys
fn, jump = None, None  # the twin being read; its last backward jump (target, address)
for line in sys.stdin:
    m = re.match(r"[0-9a-f]+ <(?:\(anonymous namespace\)::(BM_Text\w+)\()?", line)
    if m:
        fn, jump = m.group(1), None
        continue
    i = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*([0-9a-f]+)?", line)
    if not fn or not i:
        continue
    at = int(i.group(1), 16)
    if jump and jump[0] // 64 != (at - 1) // 64:  # the loop ends where the next instruction starts
        print("warning: a byte loop of %s crosses a 64-byte line (%x-%x): its ratios overstate" % (fn, jump[0], at))
    jump = None
    if i.group(2).startswith("j") and i.group(3):
        to = int(i.group(3), 16)
        if to < at < to + 64:
            jump = (to, at)
'
for b in packedmatch_bench packedsequence_bench; do
  # A --benchmark_filter that picks none of a program's benchmarks skips it.
  [ -n "$("$bin/$b" --benchmark_list_tests "$@" 2>/dev/null)" ] || continue
  "$bin/$b" --benchmark_repetitions="${REPS:-15}" --benchmark_enable_random_interleaving=true \
    --benchmark_min_time="${MIN_TIME:-0.05}" --benchmark_format=json "$@" | /usr/bin/python3 -c '
import json, statistics, sys
times, twins = {}, {"BM_CheckPartialMatch2": "BM_TextPartialMatch"}
for run in json.load(sys.stdin)["benchmarks"]:
    name = run["run_name"]
    if run.get("error_occurred"):
        sys.exit("%s: %s" % (name, run.get("error_message")))
    if run["run_type"] == "iteration":
        times.setdefault(name, []).append(run["cpu_time"])
median = {name: statistics.median(t) for name, t in times.items()}
for name in sorted(median):
    print("%-40s %10.1f ns" % (name, median[name]))
for name in sorted(median):
    routine, _, args = name.partition("/")
    twin = median.get(twins.get(routine, "BM_Text" + routine[3:]) + ("/" + args if args else ""))
    if twin and not routine.startswith("BM_Text"):
        print("ratio %-34s %6.2fx its text twin" % (name, twin / median[name]))
'
done
