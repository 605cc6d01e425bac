#!/usr/bin/env bash
# Recalibration table benchmarks: text write and load of a 16-read-group
# table, and a --merge run over eight partials of it.
#   bench/qualcal/run.sh [READ_GROUPS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TV_BUILD_DIR:-$top/build}
"$top/bench/build" table_bench driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/table_bench" "$work" "${1:-16}"
times=()
for run in 1 2 3 4 5; do
    start=$(date +%s.%N)
    "$build/driver" --algo QualCal --merge "$work/merged.txt" "$work"/part[0-7] 2>"$work/err"
    times+=("$(echo "$(date +%s.%N) - $start" | bc)")
done
test -s "$work/merged.txt"
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
echo "merge of 8 partials	${median} s (median of 5)"
