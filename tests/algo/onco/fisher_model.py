#!/usr/bin/python3
"""The one-sided Fisher p-value of the somatic caller's normal screen, on scipy.

    fisher_model.py < TABLES

Each line "a b c d" (a table [[a, b], [c, d]]); tables whose total is above
4000 are first scaled to 2000 (each count times 2000 over the total, toward
zero). Prints the tail on the far side of the distribution's mode from the
observed table, the smaller one-sided p-value at the mode; 1 for an empty
column or row.
"""
import sys

from scipy.stats import fisher_exact, hypergeom


def main():
    for line in sys.stdin:
        t = [int(x) for x in line.split()]
        total = sum(t)
        if total > 4000:
            t = [x * 2000 // total for x in t]
        a, b, c, d = t
        n = a + b + c + d
        less = fisher_exact([[a, b], [c, d]], alternative="less")[1]
        greater = fisher_exact([[a, b], [c, d]], alternative="greater")[1]
        # The hypergeometric of a: population n, a + c successes, a + b draws.
        dist = hypergeom(n, a + c, a + b)
        lo, hi = max(0, a + b - (b + d)), min(a + b, a + c)
        mode = max(range(lo, hi + 1), key=lambda k: dist.pmf(k)) if n else a
        if a > mode:
            p = greater
        elif a < mode:
            p = less
        else:
            p = min(less, greater)
        print("%.17g" % min(1.0, p))


if __name__ == "__main__":
    main()
