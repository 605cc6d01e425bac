"""Python transcriptions and scipy/numpy references for TNcnv's sampling
tools, printing one value per line (repr, so they read back exactly).

  tncnv_tools_model.py exp SEED N          N exponential deviates and the state after each
  tncnv_tools_model.py slice KIND SEED N   a chain of N slice draws of a test density
  tncnv_tools_model.py ks DIST FILE        scipy's KS p-value of FILE's values ("expon" or "norm3")
  tncnv_tools_model.py deciles FILE        numpy's weibull percentiles 10..90
  tncnv_tools_model.py mode FILE           scipy's maximum of the kernel density
"""
import math
import sys

MASK = (1 << 48) - 1
MULT = 0x5DEECE66D


class Random48:
    def __init__(self, seed):
        self.state = (seed ^ MULT) & MASK

    def next(self, bits):
        self.state = (self.state * MULT + 11) & MASK
        return self.state >> (48 - bits)

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53

    def next_boolean(self):
        return self.next(1) != 0


def table():
    q, fact, s = [], 1.0, 0.0
    for k in range(1, 20):
        fact *= k
        s += math.pow(0.6931471805599453, k) / fact
        q.append(s)
        if not s < 1:
            break
    return q


Q = table()


def next_exponential(mean, g):
    u = g.next_double()
    if u == 0:
        u = 2.0 ** -53
    a = 0.0
    while u < 0.5:
        a += Q[0]
        u = 2 * u
    u = 2 * u - 1
    if u <= Q[0]:
        return mean * (a + u)
    umin = g.next_double()
    i = 0
    while True:
        i += 1
        umin = min(umin, g.next_double())
        if u <= Q[i]:
            break
    return mean * (a + umin * Q[0])


def slice_sample(g, f, xmin, xmax, x0, w):
    lo, hi = xmin + 1e-10, xmax - 1e-10
    x = min(hi, max(lo, x0))
    y = f(x) - next_exponential(1.0, g)
    L = x - g.next_double() * w
    R = L + w
    fL = f(L) if L > xmin else -math.inf
    fR = f(R) if R < xmax else -math.inf
    k = 0
    while k < 16 and (fL > y or fR > y):
        if g.next_boolean():
            L = L - (R - L)
            fL = f(L) if L > xmin else -math.inf
        else:
            R = R + (R - L)
            fR = f(R) if R < xmax else -math.inf
        k += 1
    c = L + g.next_double() * (R - L)
    for _ in range(100):
        if xmin < c < xmax and f(c) > y:
            break
        if c < x:
            L = c
        else:
            R = c
        c = L + g.next_double() * (R - L)
    return min(hi, max(lo, c))


def slice_width(f, x):
    h = min(abs(x) / 2, 1e-6)
    f1, f0, f2 = f(x + h), f(x), f(x - h)
    try:
        s = (f1 - 2 * f0 + f2) / (h * h)
    except ZeroDivisionError:
        s = math.nan
    return math.sqrt(-1 / s) if s < 0 else abs(x) / 10


def beta_density(x):
    return 3 * math.log(x) + 5 * math.log(1 - x)


# name: (log density, xmin, xmax, start, fixed width or None for the estimate)
DENSITIES = {
    "normal": (lambda x: -(x - 3) * (x - 3) / (2 * 0.25), -10.0, 10.0, 0.5, None),
    "cauchy": (lambda x: -math.log1p(x * x), -50.0, 50.0, 1.0, 0.01),
    "beta": (beta_density, 0.0, 1.0, 0.4, 2.5),
}


def main():
    what = sys.argv[1]
    if what == "exp":
        g = Random48(int(sys.argv[2]))
        for _ in range(int(sys.argv[3])):
            print(repr(next_exponential(1.0, g)), g.state)
    elif what == "slice":
        f, xmin, xmax, x, width = DENSITIES[sys.argv[2]]
        g = Random48(int(sys.argv[3]))
        for _ in range(int(sys.argv[4])):
            w = width if width is not None else slice_width(f, x)
            x = slice_sample(g, f, xmin, xmax, x, w)
            print(repr(x))
    elif what in ("ks", "deciles", "mode"):
        import numpy
        path = sys.argv[3] if what == "ks" else sys.argv[2]
        x = numpy.loadtxt(path, ndmin=1)
        if what == "ks":
            import scipy.stats
            if sys.argv[2] == "expon":
                print(repr(scipy.stats.kstest(x, "expon").pvalue))
            else:
                print(repr(scipy.stats.kstest(x, "norm", args=(3, 0.5)).pvalue))
        elif what == "deciles":
            for p in range(10, 100, 10):
                print(repr(float(numpy.percentile(x, p, method="weibull"))))
        else:
            import scipy.optimize
            h = 1.06 * numpy.std(x, ddof=1) * len(x) ** -0.2

            def minus_density(t):
                return -numpy.mean(numpy.exp(-(t - x) ** 2 / (2 * h * h))) / (h * math.sqrt(2 * math.pi))

            r = scipy.optimize.minimize_scalar(minus_density, bounds=(x.min(), x.max()), method="bounded",
                                               options={"xatol": 1e-9})
            print(repr(float(r.x)))


main()
