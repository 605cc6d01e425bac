#!/usr/bin/env bash
# Instructions per call of the packed comparisons and their text twins
# (packedmatch_bench), counted by callgrind, so the ratio does not depend
# on the machine's load: each benchmark runs twice with a fixed iteration
# count (PACKEDMATCH_ITERATIONS, LOW and HIGH, default 1000 and 11000),
# collecting only inside its own function, and the difference of the two
# totals over HIGH - LOW is one call's instructions (the set-up of the
# sequences cancels out). Prints each benchmark's instructions per call
# and, for each packed routine, its text twin's count over its own.
# Instructions are not time (a byte loop runs more of them per cycle than
# the word loops do): sequences.sh gives the timed ratio beside these.
# Usage: sequencecounts.sh [benchmark filter regex, default all comparisons]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" packedmatch_bench
bin=${TV_BUILD_DIR:-$top/build}/bench/packedmatch_bench
filter=${1:-'Extend|PartialMatch'}
low=${LOW:-1000} high=${HIGH:-11000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=$("$bin" --benchmark_list_tests=true --benchmark_filter="$filter")
count() { # benchmark name, iterations -> collected instructions
  local fn=${1%%/*}
  PACKEDMATCH_ITERATIONS=$2 valgrind --tool=callgrind --callgrind-out-file="$work/out" \
    --toggle-collect="*$fn(*" "$bin" --benchmark_filter="^$1/iterations:" >/dev/null 2>"$work/log" ||
    { cat "$work/log" >&2; exit 1; }
  awk '/^(summary|totals):/ {print $2; exit}' "$work/out"
}
for name in $names; do
  a=$(count "$name" "$low")
  b=$(count "$name" "$high")
  echo "$name $(( (b - a) / (high - low) ))"
done | /usr/bin/python3 -c '
import sys
counts = dict((n, int(c)) for n, c in (line.split() for line in sys.stdin))
twins = {"BM_CheckPartialMatch2": "BM_TextPartialMatch"}
for name, c in counts.items():
    print("%-40s %8d instructions per call" % (name, c))
for name, c in counts.items():
    routine, _, args = name.partition("/")
    twin = counts.get(twins.get(routine, "BM_Text" + routine[3:]) + ("/" + args if args else ""))
    if twin and not routine.startswith("BM_Text"):
        print("ratio %-34s %6.2fx its text twin" % (name, twin / c))
'
