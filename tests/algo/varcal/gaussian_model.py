#!/usr/bin/env python3
"""Oracles for the mixture components, from numpy and scipy.

densities SEED     random SPD covariances for D = 1..8 with points, the plain
                   log10 density (scipy's logpdf / ln 10) and the variational
                   normalising term (scipy's digamma, numpy's slogdet).
randomize SEED K D...
                   the means and covariances K components draw, in order,
                   from the generator port seeded with SEED.
mstep SEED         data, responsibilities and priors with the closed-form
                   Normal-Wishart update (variational and maximum
                   likelihood).

Every case is printed as "name value..." lines; floats in repr form."""

import math
import os
import sys

import numpy as np
from scipy.special import digamma
from scipy.stats import multivariate_normal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base"))
import javarandom_port  # noqa: E402


def emit(name, values):
    print(name + "".join(" " + repr(float(v)) for v in np.ravel(values)))


def densities(seed):
    rng = np.random.default_rng(seed)
    for d in range(1, 9):
        a = rng.normal(size=(d, d))
        sigma = a @ a.T + d * 0.3 * np.eye(d)
        mu = rng.normal(size=d)
        print("case %d" % d)
        emit("mu", mu)
        emit("sigma", sigma)
        hp_a, hp_b, hp_lambda, sum_lambda = d + 3.5 + rng.random() * 50, 1 + rng.random() * 40, \
            0.5 + rng.random() * 30, 60 + rng.random() * 10
        emit("hp", [hp_a, hp_b, hp_lambda, sum_lambda])
        ln_det = np.linalg.slogdet(sigma)[1]
        s = sum(digamma((hp_a - j) * 0.5) for j in range(d))
        h = 0.5 * (d * math.log(2) + (s - ln_det))
        denom = (digamma(hp_lambda) - digamma(sum_lambda) + h - d / (2 * hp_b)) / math.log(10)
        emit("variational", [denom])
        inv = np.linalg.inv(sigma)
        for _ in range(5):
            x = mu + rng.normal(size=d) * 2
            r = x - mu
            plain = multivariate_normal(mu, sigma).logpdf(x) / math.log(10)
            var = denom - 0.5 * math.log10(math.e) * hp_a * (r @ inv @ r)
            emit("point", list(x) + [plain, var])
    print("end")


def randomize(seed, k, d):
    print("dim %d" % d)
    r = javarandom_port.Random(seed)
    for _ in range(k):
        mu = [8 * r.next_double() - 4 for _ in range(d)]
        emit("mu", mu)
    for _ in range(k):
        m = [[0.0] * d for _ in range(d)]
        for i in range(d):
            for j in range(i, d):
                u = r.next_double()
                b = r.next_boolean()
                m[j][i] = (0.55 + 1.25 * u) * (-1.0 if b else 1.0)
        # Sums in k order, as the component forms them.
        sigma = [[sum_in_order([m[i][q] * m[j][q] for q in range(d)]) for j in range(d)] for i in range(d)]
        emit("sigma", sigma)


def sum_in_order(terms):
    s = 0.0
    for t in terms:
        s += t
    return s


def mstep(seed):
    rng = np.random.default_rng(seed)
    for d in (1, 3, 5):
        n = 40
        x = rng.normal(size=(n, d)) * 2 + 1
        r = rng.random(n)
        m0 = rng.normal(size=d) * 0.3
        w0 = np.eye(d) * 0.005
        shrinkage, dirichlet, prior_counts = 1.0, 0.001, 20.0
        print("case %d %d" % (d, n))
        emit("x", x)
        emit("r", r)
        emit("m0", m0)
        nk = 1e-10 + r.sum()
        xbar = (r[:, None] * x).sum(0) / nk
        scatter = ((x - xbar).T * r) @ (x - xbar)
        diff = xbar - m0
        sigma = w0 + scatter + shrinkage * nk / (shrinkage + nk) * np.outer(diff, diff)
        mu = (nk * xbar + shrinkage * m0) / (shrinkage + nk)
        emit("variational", list(mu) + list(sigma.ravel()) + [prior_counts + nk, shrinkage + nk, dirichlet + nk])
        nk = r.sum()
        xbar = (r[:, None] * x).sum(0) / nk
        cov = ((x - xbar).T * r) @ (x - xbar) / nk
        emit("ml", list(xbar) + list(cov.ravel()))
    print("end")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "densities":
        densities(int(sys.argv[2]))
    elif cmd == "randomize":
        for d in sys.argv[4:]:
            randomize(int(sys.argv[2]), int(sys.argv[3]), int(d))
    else:
        mstep(int(sys.argv[2]))
