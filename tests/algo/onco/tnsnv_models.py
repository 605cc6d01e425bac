#!/usr/bin/python3
"""An independent model of TNsnv's diploid genotype likelihoods and power
tables, to check the values the program computed.

  tnsnv_models.py models VALUES.tsv   rows: x r b q v0..v9
  tnsnv_models.py power VALUES.tsv    rows: kind depth value [fraction]

Prints the largest relative difference (absolute below 1e-300) found.
"""
import math
import sys

import numpy as np
from scipy.stats import binom

BASES = "ACGT"
GENOTYPES = ["AA", "AC", "CC", "AG", "CG", "GG", "AT", "CT", "GT", "TT"]


def genotype_likelihoods(x, r, b, q):
    if q == 0:
        return np.zeros(10)
    e = 10.0 ** (-q / 10.0)
    # P(observed b | true base t), no error before sequencing.
    p_obs = np.array([1 - e if b == t else e / 3 for t in range(4)])
    out = np.empty(10)
    for g, name in enumerate(GENOTYPES):
        a1, a2 = BASES.index(name[0]), BASES.index(name[1])
        if a1 != a2 and r in (a1, a2):
            w1, w2 = (1 - x, x) if r == a1 else (x, 1 - x)
        else:
            w1 = w2 = 0.5
        out[g] = math.log10(w1 * p_obs[a1] + w2 * p_obs[a2])
    return out


def rel(a, b):
    if a == b:
        return 0.0
    if abs(a) < 1e-300 and abs(b) < 1e-300:
        return 0.0
    return abs(a - b) / max(abs(a), abs(b), 1e-300)


def check_models(path):
    worst = 0.0
    for line in open(path):
        f = line.split()
        x, r, b, q = float(f[0]), int(f[1]), int(f[2]), int(f[3])
        ours = [float(v) for v in f[4:14]]
        want = genotype_likelihoods(x, r, b, q)
        for o, w in zip(ours, want):
            worst = max(worst, abs(o - w) if abs(w) < 1e-6 else rel(o, w))
    return worst


def tumor_threshold(n, e, f0, lod):
    if n == 0:
        return -1, 0.0

    def ll(i, f):
        return (n - i) * math.log10(e * f + (1 - e) * (1 - f)) + i * math.log10((1 - e) * f + (1 - f) * e)

    prev = 0.0
    for i in range(n + 1):
        m = i / n
        h = ll(i, m) - ll(i, f0) if m > f0 else 0.0
        if h >= lod:
            return i, 1 - (lod - prev) / (h - prev)
        prev = h
    return -1, 0.0


def power_from_threshold(n, k, e, x, frac, c):
    p = (1 - e) * x + (1 - x) * e * c
    s = binom.sf(k - 1, n, p) if k > 0 else 1.0
    if k > 0:
        s += binom.pmf(k - 1, n, p) * frac
    return s


def normal_power(n, e, lod):
    ls = [i * math.log10(1 - e) + (n - i) * math.log10(e) - n * math.log10(0.5) for i in range(n + 1)]
    k = next((i for i in range(n + 1) if ls[i] >= lod), -1)
    if k < 0:
        return 0.0
    # Exactly n - j error reads for j = k..n: at most n - k errors.
    s = binom.cdf(n - k, n, e)
    if k > 0:
        s += binom.pmf(n - k + 1, n, e) * (1 - (lod - ls[k - 1]) / (ls[k] - ls[k - 1]))
    return s


def check_power(path):
    e = float(np.float32(0.001))
    worst = 0.0
    for line in open(path):
        f = line.split()
        kind, n, ours = f[0], int(f[1]), float(f[2])
        if kind == "tumor":
            f0, lod, pf = float(f[3]), float(f[4]), float(f[5])
            k, frac = tumor_threshold(n, e, f0, lod)
            want = 0.0 if k < 0 else power_from_threshold(n, k, e, pf, frac, 1.0)
        elif kind == "strand":
            lod, x = float(f[3]), float(f[4])
            k, frac = tumor_threshold(n, e, 0.0, lod)
            want = 0.0 if k < 0 else power_from_threshold(n, k, e, x, frac, 1.0)
        else:
            want = normal_power(n, e, float(f[3]))
        worst = max(worst, abs(ours - want) if want < 1e-12 else rel(ours, want))
    return worst


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    print(repr(check_models(path) if mode == "models" else check_power(path)))
