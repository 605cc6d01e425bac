#!/usr/bin/env bash
# The panel-of-normals numerics on a synthetic exome-sized panel against
# numpy, one thread each, in the same run:
#   bench/cnv/panel.sh [TARGETS] [SAMPLES] [K]     (default 200000 200 20)
# Ours: LAPACK's decomposition through tv_cnv.so, our pseudo-inverse
# (V S^-1 Ut as one ordered sum per element), and the two products of
# tangent normalisation (k x targets by targets x samples, targets x k by
# k x samples). numpy: linalg.svd, the pseudo-inverse from it, linalg.pinv
# (the two together) and the two products with @. Each step prints its wall
# and its processor seconds (on a shared machine the wall also counts waiting).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
m=${1:-200000}
n=${2:-200}
k=${3:-20}
export OPENBLAS_NUM_THREADS=1
"$top/bench/build" cnv_panel_bench tv_cnv
"${TV_BUILD_DIR:-$top/build}/cnv_panel_bench" "$m" "$n" "$k"
/usr/bin/python3 - "$m" "$n" "$k" <<'PY'
import sys, time
import numpy as np
m, n, k = map(int, sys.argv[1:4])
rng = np.random.default_rng(3)
a = rng.normal(0, 0.3, (m, n))
def timed(step):
    t, c = time.perf_counter(), time.process_time()
    value = step()
    return value, time.perf_counter() - t, time.process_time() - c
(u, s, vt), svd, svdCpu = timed(lambda: np.linalg.svd(a, full_matrices=False))
p, pinv, pinvCpu = timed(lambda: (vt.T / s) @ u.T)
_, both, bothCpu = timed(lambda: np.linalg.pinv(a))
rp = rng.normal(0, 0.3, (k, m)); proj = rng.normal(0, 0.3, (m, n)); red = u[:, :k] * s[:k]
beta, p1, p1Cpu = timed(lambda: rp @ proj)
_, p2, p2Cpu = timed(lambda: red @ beta)
print(f"numpy svd {svd:.3f} s (cpu {svdCpu:.3f} s)\nnumpy pseudoInverse (from svd) {pinv:.3f} s (cpu {pinvCpu:.3f} s)")
print(f"numpy linalg.pinv {both:.3f} s (cpu {bothCpu:.3f} s)")
print(f"numpy betaHats {p1:.3f} s (cpu {p1Cpu:.3f} s)\nnumpy projection {p2:.3f} s (cpu {p2Cpu:.3f} s)")
PY
