#!/usr/bin/env bash
# Coverage-matrix medians and read-count table I/O against numpy and pandas
# on the same table, in the same run:
#   bench/cnv/matrix.sh [ROWS] [COLS]      (default 200000 x 200)
# Ours: row and column medians of a TargetWeightMatrix, writing the table and
# reading it back. Peers: numpy.median(axis=1 / axis=0) on the table's values,
# pandas to_csv and read_csv of the same table.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
rows=${1:-200000}
cols=${2:-200}
"$top/bench/build" cnv_matrix_bench
work=$(mktemp -d /tmp/cnv_matrix_XXXXXX)
trap 'rm -rf "$work"' EXIT
"${TV_BUILD_DIR:-$top/build}/bench/cnv_matrix_bench" "$rows" "$cols" "$work/counts.tsv"
/usr/bin/python3 - "$work/counts.tsv" "$work/pandas.tsv" <<'PY'
import sys, time
import numpy as np
import pandas as pd
t = time.perf_counter(); table = pd.read_csv(sys.argv[1], sep="\t", comment="#"); read = time.perf_counter() - t
values = np.ascontiguousarray(table.iloc[:, 4:].to_numpy(dtype=float))
t = time.perf_counter(); np.median(values, axis=1); rows = time.perf_counter() - t
t = time.perf_counter(); np.median(values, axis=0); cols = time.perf_counter() - t
t = time.perf_counter(); table.to_csv(sys.argv[2], sep="\t", index=False); write = time.perf_counter() - t
print(f"numpy row_medians {rows:.3f} s\nnumpy column_medians {cols:.3f} s")
print(f"pandas write {write:.3f} s\npandas read {read:.3f} s")
PY
