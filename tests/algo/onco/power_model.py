#!/usr/bin/python3
"""An independent model of the tumor/normal power tables, on scipy's binomial.

    power_model.py < CASES

Each input line is "KIND DEPTH E F0 L X FRAC_OR_C"; KIND is
    strand   (depth, error rate, null fraction, LOD, allele fraction, c)
    tumor    (depth, error rate, null fraction, LOD, power fraction, c)
    normal   (depth, error rate, -, LOD, -, -)
and each output line is the power, as "%.17g".
"""
import sys

import numpy as np
from scipy.stats import binom


def lod_threshold(n, e, f0, lod):
    """(k, fraction): the first alternate count reaching the LOD; k = -1 for none."""
    if n == 0:
        return -1, 0.0
    i = np.arange(n + 1, dtype=float)
    m = i / n

    def ll(f):
        p_ref = e * f + (1 - e) * (1 - f)
        p_alt = (1 - e) * f + (1 - f) * e
        with np.errstate(divide="ignore", invalid="ignore"):
            ref = np.where(n - i > 0, (n - i) * np.log10(p_ref), 0.0)
            alt = np.where(i > 0, i * np.log10(p_alt), 0.0)
        return ref + alt

    h = np.where(m > f0, ll(m) - ll(np.full_like(m, f0)), 0.0)
    hits = np.nonzero(h >= lod)[0]
    if len(hits) == 0:
        return -1, 0.0
    k = int(hits[0])
    previous = h[k - 1] if k > 0 else 0.0
    return k, 1 - (lod - previous) / (h[k] - previous)


def power_from_threshold(n, k, e, x, frac, c):
    p = (1 - e) * x + (1 - x) * e * c
    power = binom.sf(k - 1, n, p)
    if k > 0:
        power += binom.pmf(k - 1, n, p) * frac
    return power


def normal_power(n, e, lod):
    i = np.arange(n + 1, dtype=float)
    lods = i * np.log10(1 - e) + (n - i) * np.log10(e) - n * np.log10(0.5)
    hits = np.nonzero(lods >= lod)[0]
    if len(hits) == 0:
        return 0.0
    k = int(hits[0])
    # Exactly n - j error reads for j from k to n: at most n - k errors.
    power = binom.cdf(n - k, n, e)
    if k > 0:
        power += binom.pmf(n - k + 1, n, e) * (1 - (lod - lods[k - 1]) / (lods[k] - lods[k - 1]))
    return power


def main():
    for line in sys.stdin:
        kind, n, e, f0, lod, x, c = line.split()
        n, e, f0, lod, x, c = int(n), float(e), float(f0), float(lod), float(x), float(c)
        if kind == "normal":
            value = normal_power(n, e, lod)
        else:
            k, frac = lod_threshold(n, e, f0, lod)
            value = 0.0 if k < 0 else power_from_threshold(n, k, e, x, frac, c)
        print("%.17g" % value)


if __name__ == "__main__":
    main()
