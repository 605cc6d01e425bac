"""References for the statistics of TNcnv's segment joining. Reads groups of
three lines from FILE: a word ("ks", "kst" or "hl"), the X sample, the Y
sample (blank-separated values); prints one value per group (repr):

  ks    scipy.stats.ks_2samp(x, y).statistic
  kst   a transcription of the binary-search statistic (ties included)
  hl    numpy.median(numpy.subtract.outer(x, y))
"""
import sys

import numpy
import scipy.stats


def rank(v, key):
    low, high = 0, len(v) - 1
    while low <= high:
        mid = (low + high) // 2
        if key > v[mid]:
            low = mid + 1
        elif key < v[mid]:
            high = mid - 1
        else:
            return (mid + 1) / len(v)
    return low / len(v)


def kst(x, y):
    x, y = sorted(x), sorted(y)
    d = 0.0
    for i, v in enumerate(x):
        d = max(d, abs((i + 1) / len(x) - rank(y, v)))
    for j, v in enumerate(y):
        d = max(d, abs(rank(x, v) - (j + 1) / len(y)))
    return d


lines = open(sys.argv[1]).read().split("\n")
for k in range(0, len(lines) - 2, 3):
    what = lines[k]
    x = [float(v) for v in lines[k + 1].split()]
    y = [float(v) for v in lines[k + 2].split()]
    if what == "ks":
        print(repr(float(scipy.stats.ks_2samp(x, y).statistic)))
    elif what == "kst":
        print(repr(kst(x, y)))
    else:
        print(repr(float(numpy.median(numpy.subtract.outer(numpy.array(x), numpy.array(y))))))
