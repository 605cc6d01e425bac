#!/usr/bin/env bash
# The structural-variant pipeline's file readers against their floors, in
# one run: the mean depth of a whole 63 Mb depth file (made here, random
# depths) against `cat FILE > /dev/null`, and the read-back of a
# 1,000,000-line realigned SAM (point-mode names over 100,000 points)
# against `samtools view -c` of the same file. REPEAT rounds (default 3);
# each file is read once before timing, so both sides read from the page
# cache.
#
#   bench/TNsv/readback.sh [POSITIONS] [LINES]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
positions=${1:-63000000}
lines=${2:-1000000}
points=100000
bench_work tnsvreadback
"$top/bench/build" readback_bench
# Depths below 256 keep the file plausible; python writes it fast enough.
/usr/bin/python3 - "$work/s_chrB.bpu" "$positions" <<'PY'
import sys, numpy
rng = numpy.random.default_rng(7)
n = int(sys.argv[2])
with open(sys.argv[1], "wb") as f:
    for start in range(0, n, 1 << 22):
        f.write(rng.integers(0, 200, min(1 << 22, n - start), dtype=numpy.uint32).astype("<u4").tobytes())
PY
awk -v n="$lines" -v p="$points" -v seq="$(printf 'ACGT%.0s' {1..25})" 'BEGIN {
  print "@HD\tVN:1.6\tSO:unsorted"; print "@SQ\tSN:chrB\tLN:200000000"
  for (i = 0; i < n; ++i)
    printf "RS_chrB_%d\t0\tchrB\t%d\t60\t100M\t*\t0\t0\t%s\t*\n", i % p, 1000 + 100 * (i % p) + i % 7, seq
}' >"$work/r.sam"
cat "$work/s_chrB.bpu" "$work/r.sam" >/dev/null
echo "load average: $(load_average)"
for ((i = 0; i < repeat; ++i)); do
  printf 'cat of the depth file (wall cpu rss): '
  timed sh -c "cat '$work/s_chrB.bpu' > /dev/null"
  "$build/bench/readback_bench" coverage "$work/s" chrB
  printf 'samtools view -c of the SAM (wall cpu rss): '
  timed samtools view -c "$work/r.sam"
  "$build/bench/readback_bench" sam "$work/r.sam" chrB "$points"
done
