#!/usr/bin/env bash
# Python algorithms against their references, on a data set of the shared
# bench kit (the "medium" preset is the 30x one):
#   protocol: a no-op script (examples: bench/python/noop.py, every call
#             empty) against the traversal probe's no-op engine
#             (bench/readwriter/traversal_probe.cpp, --algo ReadCountProbe),
#             at each thread count; the driver's timer table gives the
#             microseconds per step call
#   depth:    examples/python/depth.py at -t 8 against a pysam script
#             (count_coverage, quality threshold 0, the four bases summed),
#             depths compared; mosdepth -t 8 for reference when installed
# Each command runs REPEAT times (default 3) in turn; the median wall time
# is reported, with CPU (user + sys) and peak RSS from GNU time.
#
#   bench/python/run.sh DATA_DIR [THREADS...]     (default threads 1 8)
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
data=${1:?usage: run.sh DATA_DIR [THREADS...]}
shift
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 8)
in=$data/sample.bam
ref=$data/ref.fa
bench_work pybench
bench_driver
"$top/bench/build" traversal_probe
probe=$build/bench/traversal_probe
echo "input: $in, $(du -h "$in" | cut -f1); load average: $(load_average)"

# The first command's standard error, for its timer table.
after_run() {
  [ "$1" != 0 ] || cp "$work/err" "$work/err.a"
}

# REPEAT runs of each command in turn; the median by wall time of each.
# Usage: compare LABEL_A 'CMD A' LABEL_B 'CMD B'
compare() {
  local la=$1 lb=$3
  run_in_turn "$2" "$4"
  local ma mb
  ma=$(median_run 0)
  mb=$(median_run 1)
  printf '%-36s %6s s  cpu %7s s  rss %5s MB\n' "$la" $ma
  printf '%-36s %6s s  cpu %7s s  rss %5s MB\n' "$lb" $mb
  echo "  wall ratio: $(echo "$(echo "$ma" | cut -d' ' -f1) / $(echo "$mb" | cut -d' ' -f1)" | bc -l | cut -c1-5)"
}

for t in "${threads[@]}"; do
  echo "== protocol, threads $t"
  compare "driver --algo Python noop.py -t $t" \
    "'$driver' -t $t -r '$ref' -i '$in' --algo Python '$top/bench/python/noop.py' Noop" \
    "traversal probe -t $t" \
    "'$probe' -t $t -r '$ref' -i '$in' --algo ReadCountProbe"
  # The last Python run's timers: wall microseconds per call.
  awk '/^engine\.(start|step|stop)|^algo\.(open|accumulate|close):/ {
         printf "  %s %d calls, %.2f us per call (wall)\n", $1, $2, $8 * 1e6 / ($2 ? $2 : 1) }' "$work/err.a"
done

echo "== depth, threads 8"
compare "driver --algo Python depth.py -t 8" \
  "'$driver' -t 8 -r '$ref' -i '$in' --algo Python '$top/examples/python/depth.py' Depth '$work/ours.tsv'" \
  "pysam count_coverage" \
  "/usr/bin/python3 '$top/bench/python/pysam_depth.py' '$in' '$work/pysam.tsv'"
if cmp -s "$work/ours.tsv" "$work/pysam.tsv"; then
  echo "  depths equal ($(wc -l <"$work/ours.tsv") positions)"
else
  echo "  depths DIFFER from pysam's" >&2
  exit 1
fi
if command -v mosdepth >/dev/null; then
  timed mosdepth -t 8 "$work/mos" "$in" | awk '{printf "mosdepth -t 8 (reference only)        %6s s  cpu %7s s  rss %5s MB\n", $1, $2, $3}'
else
  echo "(mosdepth is not installed: no reference run)"
fi
