#!/usr/bin/python3
"""An independent numpy transcription of the panel-of-normals numerics.

Usage: panel_model.py KIND IN OUT (JSON files).
  preprocess: IN {values (rows x cols lists), names, p, sampleZero,
              targetZero, extremeMedian, truncate}; OUT the target factors,
              the kept target and sample indices, the log-normalised
              matrix and the summary lines.
  svd:        IN a list of matrices; OUT their singular values.
  tangent:    IN {logNormals, k, sample}; OUT the tangent-normalised
              sample against the panel of logNormals with k eigen-samples.
"""
import json
import math
import sys

import numpy as np


def pct(a, p):
    a = np.asarray(a, dtype=float)
    q = min(max(p, 0.0), 100.0)
    return float(np.clip(np.percentile(a, q, method="weibull"), a.min(), a.max()))


def round_panel(x):
    v, s = x, 1.0
    while 1e-10 < v < 1:
        v *= 10
        s *= 10
    a = abs(v * 1000)
    r = math.floor(a)
    if a - r >= 0.5:
        r += 1
    return math.copysign(r, v) / 1000 / s


def preprocess(d):
    m = np.array([[round_panel(x) for x in row] for row in d["values"]], dtype=float)
    lines = []
    rows = np.arange(m.shape[0])
    cols = np.arange(m.shape[1])
    med = np.median(m, axis=1)
    thr = pct(med, d["p"])
    keep = ~((med - thr) / thr < -1e-5)
    lines.append("Removed %d out of %d targets with low medians below threshold %g." % ((~keep).sum(), len(med), thr))
    m, rows, factors = m[keep], rows[keep], med[keep]
    m = np.where(factors[:, None] == 0, 0.0, m / np.where(factors == 0, 1, factors)[:, None])

    zeros = np.abs(m) < 1e-10
    maxz = math.ceil(m.shape[0] * d["sampleZero"] / 100)
    drop = zeros.sum(axis=0) > maxz
    lines.append("Removed %d out of %d samples with too many zeros (>%d)." % (drop.sum(), m.shape[1], maxz))
    m, cols = m[:, ~drop], cols[~drop]
    zeros = np.abs(m) < 1e-10
    maxz = math.ceil(m.shape[1] * d["targetZero"] / 100)
    drop = zeros.sum(axis=1) > maxz
    lines.append("Removed %d out of %d targets with too many zeros (>%d)." % (drop.sum(), m.shape[0], maxz))
    m, rows = m[~drop], rows[~drop]
    cm = np.median(m, axis=0)
    up, lo = pct(cm, 100 - d["extremeMedian"]), pct(cm, d["extremeMedian"])
    drop = (cm < lo) | (cm > up)
    lines.append("Removed %d out of %d samples with extreme medians (>%g or <%g)." % (drop.sum(), m.shape[1], up, lo))
    m, cols = m[:, ~drop], cols[~drop]
    imputed = 0
    for i in range(m.shape[0]):
        z = np.abs(m[i]) < 1e-10
        if z.any():
            m[i, z] = np.median(m[i, ~z])
            imputed += int(z.sum())
    lines.append("Imputed %d elements with row medians." % imputed)
    lo, up = pct(m.reshape(-1), d["truncate"]), pct(m.reshape(-1), 100 - d["truncate"])
    clipped = np.clip(m, lo, up)
    lines.append("Truncated %d elements outside the bound [%g, %g]." % ((clipped != m).sum(), up, lo))
    m = np.log2(clipped / np.median(clipped, axis=0))
    m = m - np.median(np.median(m, axis=0))
    return {"factors": factors.tolist(), "rows": rows.tolist(), "cols": cols.tolist(),
            "matrix": m.tolist(), "lines": lines}


def svd(ms):
    return [np.linalg.svd(np.array(m, dtype=float).reshape(-1, len(m[0])), compute_uv=False).tolist() for m in ms]


def tangent(d):
    ln = np.array(d["logNormals"], dtype=float)
    u, s, _ = np.linalg.svd(ln, full_matrices=False)
    k = d["k"]
    reduced = u[:, :k] * s[:k]
    x = np.array(d["sample"], dtype=float)
    ratio = x / x.mean(axis=0)
    floor = math.log2(1e-9)
    pre = np.where(ratio < 1e-9, floor, np.log2(np.where(ratio < 1e-9, 1, ratio)))
    pre = pre - np.median(pre, axis=0)
    proj = np.where(pre <= floor + 1, 0.0, pre)
    return (pre - reduced @ (np.linalg.pinv(reduced) @ proj)).tolist()


def main():
    kind, src, dst = sys.argv[1:4]
    with open(src) as f:
        data = json.load(f)
    result = {"preprocess": preprocess, "svd": svd, "tangent": tangent}[kind](data)
    with open(dst, "w") as f:
        json.dump({"result": result}, f)


main()
