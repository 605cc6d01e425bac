#!/usr/bin/python3
"""Independent transcriptions for the segmentation primitive tests.

Usage: segment_model.py KIND IN OUT (JSON files).
  signal:   IN {values, runs, trim}; OUT the trimmed SD at trim and at
            0.025 and the smoothed signal (region 10, outlier scale 4,
            smoothing scale 2).
  arcs:     IN a list of {x (centred), tss, minWidth, k}; OUT per signal the
            brute-force maximal statistic (the larger of the extreme arc of
            the partial sums and the best arc of width >= minWidth) and the
            best over arcs of length in [minWidth, k] or [n - k, n - minWidth].
  boundary: IN {nperm, alpha, eta, blocks}; OUT the first `blocks` blocks of
            the early-stopping table, with scipy's hypergeometric CDF.
"""
import json
import math
import sys

import numpy as np


def trimmed_sd(v, trim):
    from scipy.stats import norm
    n = len(v)
    if n < 2:
        return 0.0
    q = norm.ppf(1 - trim)
    x = -q + (np.arange(0, 19999, 2) + 1) * q / 10000
    s = float(np.sum(norm.pdf(x) * x * x / (1 - 2 * trim) * 2 * q / 10000))
    d = np.sort(np.abs(np.diff(np.asarray(v, dtype=float))))
    keep = int(math.floor((n - 1) * (1 - 2 * trim) + 0.5))
    return math.sqrt((1 / s) * float(np.sum(d[:keep] ** 2)) / (2 * keep))


def smooth(v, runs):
    sd = trimmed_sd(v, 0.025)
    osd, ssd = 4 * sd, 2 * sd
    out = list(v)
    s = 0
    for count in runs:
        e = s + count
        for i in range(s, e):
            lo, hi = max(s, i - 10), min(e - 1, i + 10)
            others = [v[i] - v[j] for j in range(lo, hi + 1) if j != i]
            if any(abs(d) <= osd for d in others):
                continue
            above = min([100 * osd] + others)
            below = min([100 * osd] + [-d for d in others])
            if above <= 0 and below <= 0:
                continue
            m = float(np.median(v[lo:hi + 1]))
            if above > 0:
                out[i] = m + ssd
            if below > 0:
                out[i] = m - ssd
        s = e
    return out


def signal(d):
    return {"sd": trimmed_sd(d["values"], d["trim"]), "sd025": trimmed_sd(d["values"], 0.025),
            "smoothed": smooth(d["values"], d["runs"])}


def final(z, tss, n, maxarc):
    degenerate = (z + 0.0001 >= tss) if maxarc else (tss < z + 0.0001)
    return z * (n - 2) if degenerate else z / ((tss - z) / (n - 2))


def arcs(cases):
    out = []
    for c in cases:
        x = np.asarray(c["x"], dtype=float)
        n, w, k, tss = len(x), c["minWidth"], c["k"], c["tss"]
        s = np.cumsum(x)
        gmin = gmax = 0.0
        imin = imax = n - 1
        for i in range(n):
            if s[i] < gmin:
                gmin, imin = s[i], i
            if s[i] > gmax:
                gmax, imax = s[i], i
        d0 = gmax - gmin
        z0 = 0.0 if d0 <= 0 else n / ((n - abs(imax - imin)) * abs(imax - imin)) * d0 * d0
        best, hybrid = z0, 0.0
        for L in range(1, n):
            g = n / ((n - L) * L)
            diffs = np.abs(s[L:] - s[:-L]) if L < n else np.array([0.0])
            # Arcs (l, l + L] for l >= 0, and those starting at the first
            # value: the complement of (L - 1, n - 1].
            v = max(float(diffs.max()) if len(diffs) else 0.0, abs(s[L - 1]))
            zl = g * v * v
            if w <= L <= n - w:
                best = max(best, zl)
            if w <= L <= k or n - k <= L <= n - w:
                hybrid = max(hybrid, zl)
        out.append({"max": final(best, tss, n, True), "hybrid": final(hybrid, tss, n, False)})
    return out


def boundary(d):
    from scipy.stats import hypergeom
    nperm, alpha, eta, blocks = d["nperm"], d["alpha"], d["eta"], d["blocks"]

    def lchoose(x, y):
        if x < y:
            return -1.7976931348623157e308
        return math.lgamma(x + 1) - math.lgamma(y + 1) - math.lgamma(x - y + 1)

    # The searches of one block at different levels walk over the same
    # points, and scipy's CDF is most of the model's time: each point is
    # asked of it once.
    cdfs = {}

    def cdf(i, n, j, mid):
        key = (i, n, j, mid)
        if key not in cdfs:
            cdfs[key] = min(1.0, max(0.0, float(hypergeom.cdf(i, n, j, mid))))
        return cdfs[key]

    def position(lo, hi, j, n, i, level):
        while hi - lo >= 2:
            mid = (lo + hi) // 2
            if i < j + mid - n:
                c = 0.0
            else:
                c = cdf(i, n, j, mid)
            if c <= level:
                hi = mid
            else:
                lo = mid
        return hi

    def exceed(n, j, b, level):
        prev = 1
        for i in range(j):
            b[i] = position(prev, n, j, n, i, level)
            prev = b[i] + 1
        w = lchoose(n, j)
        p = math.exp(lchoose(n - b[0], j) - w)
        if j > 1:
            p += math.exp(math.log(b[0]) + lchoose(n - b[1], j - 1) - w)
        if j > 2:
            a = lchoose(n - b[2], j - 2)
            p += math.exp(a + math.log(b[0]) + math.log(b[0] - 1) - math.log(2) - w) + \
                math.exp(a + math.log(b[0]) + math.log(b[1] - b[0]) - w)
        for i in range(3, j):
            a = lchoose(n - b[i], j - i)
            p0, p1, p2 = b[i - 3], b[i - 2], b[i - 1]
            p += math.exp(lchoose(p0, i) + a - w) + math.exp(math.log(p2 - p0) + lchoose(p0, i - 1) + a - w) + \
                math.exp(math.log(p1 - p0) + lchoose(p0, i - 2) + math.log(p2 - p1) + a - w) + \
                math.exp(math.log(p1 - p0) + math.log(p1 - p0 - 1) - math.log(2) + lchoose(p0, i - 2) + a - w)
        return p

    m = int(math.floor(nperm * alpha)) + 1
    table = [[nperm - int(nperm * eta)]]
    e0 = eta
    for j in range(2, min(m, blocks) + 1):
        b = [0] * j
        hi = 1.1 * e0
        phi = exceed(nperm, j, b, hi)
        lo = 0.25 * e0
        plo = exceed(nperm, j, b, lo)
        while (hi - lo) / lo > 0.01:
            e0 = lo + (eta - plo) * (hi - lo) / (phi - plo)
            p = exceed(nperm, j, b, e0)
            if eta < p:
                hi, phi = e0, p
            else:
                lo, plo = e0, p
        table.append(b)
    return {"m": m, "blocks": table}


def main():
    kind, src, dst = sys.argv[1:4]
    with open(src) as f:
        data = json.load(f)
    result = {"signal": signal, "arcs": arcs, "boundary": boundary}[kind](data)
    with open(dst, "w") as f:
        json.dump({"result": result}, f)


main()
