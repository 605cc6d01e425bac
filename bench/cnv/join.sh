#!/usr/bin/env bash
# TNcnv's allele-fraction fit and segment joining: the Hodges-Lehmann shift
# of 5,000 x 5,000 values beside numpy.median(numpy.subtract.outer(x, y)) on
# the same samples in the same run, the 50,000 x 50,000 shift with its peak
# RSS growth, the fit on 50,000 simulated sites, the whole join, and the
# finish stage's SNP segmentation of those sites (segmentations alternating
# with fits) beside `cnvkit segment -m cbs -p 1` on a .cnr of the same
# sites' log2 minor fractions:
#   bench/cnv/join.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" cnv_join_bench
work=$(mktemp -d /tmp/cnv_join_XXXXXX)
trap 'rm -rf "$work"' EXIT
"${TV_BUILD_DIR:-$top/build}/bench/cnv_join_bench" "$work/x.txt" "$work/y.txt" "$work/sites.cnr"
/usr/bin/time -f "cnvkit segment -m cbs -p 1 of the same sites %e s" \
  cnvkit segment -m cbs -p 1 "$work/sites.cnr" -o "$work/sites.cns" >"$work/cnvkit.log" 2>&1 ||
  { cat "$work/cnvkit.log" >&2; exit 1; }
tail -1 "$work/cnvkit.log"
echo "cnvkit segments: $(($(wc -l <"$work/sites.cns") - 1))"
/usr/bin/python3 - "$work/x.txt" "$work/y.txt" <<'PY'
import sys, time
import numpy as np
x, y = np.loadtxt(sys.argv[1]), np.loadtxt(sys.argv[2])
t = time.perf_counter()
v = np.median(np.subtract.outer(x, y))
print(f"numpy median of differences 5000x5000 {time.perf_counter() - t:.4f} s ({v!r})")
PY
