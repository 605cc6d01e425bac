#!/usr/bin/python3
"""An independent port of the heterozygous-SNP sensitivity simulation:

    het_sensitivity.py Q P SAMPLES LOGODDS

Q and P are comma lists (the base-quality and depth distributions); prints
the sensitivity with 17 significant digits.
"""
import sys


class Lcg:
    def __init__(self, seed):
        self.state = (seed ^ 0x5DEECE66D) & ((1 << 48) - 1)

    def next(self, bits):
        self.state = (self.state * 0x5DEECE66D + 0xB) & ((1 << 48) - 1)
        return self.state >> (48 - bits)

    def double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53


def sensitivity(q, p, samples, log_odds):
    depths = min(len(p), 1001)
    top = max(q)
    w = [x / top for x in q]
    rng = Lcg(51)

    def draw():
        for _ in range(600):
            i = int(rng.double() * len(w))
            if rng.double() < w[i]:
                return i
        return 0

    lists = [[] for _ in range(depths)]
    for _ in range(samples):
        s = 0
        for k in range(depths):
            lists[k].append(s)
            s += draw()
    thresholds = [10 * (log_odds + t * 0.3010299956639812) for t in range(depths)]
    tail = [[0.0] * depths for _ in range(depths)]
    for k in range(depths):
        lst = sorted(lists[k])
        j = 0
        for t in range(depths):
            while j < len(lst) and lst[j] < thresholds[t]:
                j += 1
            if j == len(lst):
                break
            tail[k][t] = (samples - j) / samples
    result = 0.0
    row = [1.0]
    for n in range(depths):
        if n > 0:
            new = [0.0] * (n + 1)
            new[0] = 0.5 ** n
            for k in range(1, n):
                new[k] = row[k - 1] * n / (2 * k)
            new[n] = new[0]
            row = new
        result += p[n] * sum(row[k] * tail[k][n] for k in range(n + 1))
    return result


q = [float(x) for x in sys.argv[1].split(",")]
p = [float(x) for x in sys.argv[2].split(",")]
print("%.17g" % sensitivity(q, p, int(sys.argv[3]), float(sys.argv[4])))
