#!/usr/bin/env bash
# TNcnv's sampling tools: nextExponential's rate, slice draws of a 500-site
# allele-fraction-like density with their allocations, and summarizePosterior
# of 10^4 draws beside scipy's gaussian_kde plus minimize_scalar for the mode
# of the same draws, in the same run:
#   bench/cnv/tools.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/bench/build" cnv_tools_bench
work=$(mktemp -d /tmp/cnv_tools_XXXXXX)
trap 'rm -rf "$work"' EXIT
"${TV_BUILD_DIR:-$top/build}/bench/cnv_tools_bench" "$work/draws.txt"
/usr/bin/python3 - "$work/draws.txt" <<'PY'
import sys, time
import numpy as np
import scipy.optimize, scipy.stats
x = np.loadtxt(sys.argv[1])
t = time.perf_counter()
kde = scipy.stats.gaussian_kde(x, bw_method=1.06 * x.std(ddof=1) * len(x) ** -0.2 / x.std(ddof=1))
r = scipy.optimize.minimize_scalar(lambda v: -kde(v)[0], bounds=(x.min(), x.max()), method="bounded",
                                   options={"xatol": 0.01 * (x.max() - x.min())})
print(f"scipy mode {time.perf_counter() - t:.4f} s (mode {r.x:.6f})")
PY
