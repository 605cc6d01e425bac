#!/usr/bin/python3
"""Models of the assemblers' depth arithmetic, for the C++ tests.

  depth_model.py poisson   lines "n p c": prints scipy.stats.poisson.ppf(c,
                           n p) per line (the count a Poisson variable of
                           mean n p stays at or below with probability c)
  depth_model.py resample  lines "size keep": prints, per line, the first
                           `keep` indices of 0 .. size-1 after the seeded
                           Park-Miller shuffle (x <- 16807 x mod 2^31-1 from
                           x = 1; for i = 1 .. size-1 swap i with a uniform
                           j in 0 .. i drawn by rejection)
"""
import sys

from scipy.stats import poisson


def resample(size, keep):
    items = list(range(size))
    x = 1
    for i in range(1, size):
        scale = 2147483645 // (i + 1)
        while True:
            x = x * 16807 % 2147483647
            u = x - 1
            if u < (i + 1) * scale:
                break
        j = u // scale
        items[i], items[j] = items[j], items[i]
    return items[:keep]


def main():
    out = []
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if sys.argv[1] == "poisson":
            n, p, c = int(f[0]), float(f[1]), float(f[2])
            out.append("%d" % poisson.ppf(c, n * p))
        elif sys.argv[1] == "resample":
            out.append(" ".join(str(i) for i in resample(int(f[0]), int(f[1]))))
    print("\n".join(out))


if __name__ == "__main__":
    main()
