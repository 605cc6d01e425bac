"""Reference values for the numeric routines, computed independently with scipy.

Reads one case per line on standard input and prints one value per line:
  erfinv X | erfcinv Y | binom N K LOG10P | mwz N1 N2 DIR x... / y... | exact N1 N2 x... / y...
"""
import itertools
import math
import sys

from scipy import special, stats


def groups(x, y):
    return sorted(set(x) | set(y))


def mw_z(x, y, direction):
    n1, n2 = len(x), len(y)
    n = n1 + n2
    ranks = stats.rankdata(list(x) + list(y))
    u = sum(ranks[:n1]) - n1 * (n1 + 1) / 2.0
    mu = n1 * n2 / 2.0
    _, counts = zip(*sorted({v: (list(x) + list(y)).count(v) for v in set(x) | set(y)}.items()))
    tie = sum(t ** 3 - t for t in counts)
    s = math.sqrt(n1 * n2 / 12.0 * ((n + 1) - tie / float(n * (n - 1))))
    if direction:
        c = 0.5 if direction > 0 else -0.5
    else:
        c = 0.5 * (u > mu) - 0.5 * (u < mu)
    return (u - mu - c) / s


def exact(x, y):
    n1 = len(x)
    allv = sorted(list(x) + list(y))
    # doubled mid-ranks per value
    r2 = {}
    d = 0
    for v in groups(x, y):
        t = allv.count(v)
        r2[v] = t + 2 * d + 1
        d += t
    obs = sum(r2[v] for v in x) - n1 * (n1 + 1)
    vals = [r2[v] for v in allv]
    below = equal = total = 0
    for chosen in itertools.combinations(range(len(allv)), n1):
        u = sum(vals[i] for i in chosen) - n1 * (n1 + 1)
        below += u < obs
        equal += u == obs
        total += 1
    p = (2.0 * below + equal) / total
    return -math.sqrt(2) * special.erfcinv(p)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    kind = f[0]
    if kind == "erfinv":
        v = special.erfinv(float(f[1]))
    elif kind == "erfcinv":
        v = special.erfcinv(float(f[1]))
    elif kind == "binom":
        n, k, lp = int(f[1]), int(f[2]), float(f[3])
        v = stats.binom.logpmf(k, n, 10 ** lp) / math.log(10)
    elif kind in ("mwz", "exact"):
        rest = f[4:] if kind == "mwz" else f[3:]
        cut = rest.index("/")
        x = [float(t) for t in rest[:cut]]
        y = [float(t) for t in rest[cut + 1:]]
        v = mw_z(x, y, int(f[3])) if kind == "mwz" else exact(x, y)
    else:
        raise SystemExit("unknown case " + kind)
    print(repr(float(v)))
