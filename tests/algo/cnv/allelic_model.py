"""A literal Python transcription of TNcnv's allele-fraction likelihoods,
and scipy's integral of the site likelihood over the bias. Reads queries
from standard input, one per line, prints one value per line (repr):

  site A R ALPHA BETA F        the site log-likelihood (mode-and-curvature form)
  quad A R ALPHA BETA F        ln of scipy.integrate.quad's integral over the bias
  snp A R BIAS F               the per-SNP log-likelihood at a fixed bias
  segment MEAN VAR PI F A R [A R ...]   the segment log-likelihood (no sites: 0)
"""
import math
import sys

import scipy.integrate
import scipy.stats


def site(a, r, alpha, beta, f):
    n = a + r
    w = (1 - f) * (a - alpha + 1) + beta * f
    lam = (math.sqrt(w * w + 4 * beta * f * (1 - f) * (r + alpha - 1)) - w) / (2 * beta * (1 - f))
    y = (1 - f) / (f + (1 - f) * lam)
    kappa = n * y * y - (r + alpha - 1) / (lam * lam)
    rho = 1 - kappa * lam * lam
    tau = -kappa * lam
    return (alpha * math.log(beta) - math.lgamma(alpha) + a * math.log(f) + r * math.log(1 - f)
            + (r + alpha - rho) * math.log(lam) + (tau - beta) * lam - n * math.log(f + (1 - f) * lam)
            + math.lgamma(rho) - rho * math.log(tau))


def quad(a, r, alpha, beta, f):
    n = a + r
    peak = site(a, r, alpha, beta, f)

    def integrand(lam):
        v = (scipy.stats.gamma.logpdf(lam, alpha, scale=1 / beta) + a * math.log(f) + r * math.log(lam * (1 - f))
             - n * math.log(f + lam * (1 - f)))
        return math.exp(v - peak)

    value = scipy.integrate.quad(integrand, 0, math.inf, limit=500, epsabs=0, epsrel=1e-10)[0]
    return peak + math.log(value)


def snp(a, r, lam, f):
    n = a + r
    t1 = r * math.log(lam * f) + a * math.log(1 - f) - n * math.log(1 - f + lam * f)
    t2 = a * math.log(f) + r * math.log(lam * (1 - f)) - n * math.log(f + lam * (1 - f))
    hi, lo = max(t1, t2), min(t1, t2)
    return hi + math.log(1 + math.exp(lo - hi))


def segment(mean, var, pi, f, counts):
    alpha, beta = mean * mean / var, mean / var
    total = 0.0
    for a, r in counts:
        o = math.log(pi) + math.lgamma(a + 1) + math.lgamma(r + 1) - math.lgamma(a + r + 2)
        x = math.log((1 - pi) * 0.5) + site(a, r, alpha, beta, f)
        y = math.log((1 - pi) * 0.5) + site(a, r, alpha, beta, 1 - f)
        m = max(o, x, y)
        total += m + math.log(math.exp(o - m) + math.exp(x - m) + math.exp(y - m))
    return total


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    v = [float(x) for x in w[1:]]
    if w[0] == "site":
        print(repr(site(*v)))
    elif w[0] == "quad":
        print(repr(quad(*v)))
    elif w[0] == "snp":
        print(repr(snp(*v)))
    else:
        counts = list(zip(v[4::2], v[5::2]))
        print(repr(segment(v[0], v[1], v[2], v[3], counts)))
