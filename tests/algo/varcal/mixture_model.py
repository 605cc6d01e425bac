#!/usr/bin/env python3
"""A numpy/scipy model of the mixture training and scoring, drawing from
the generator port, for the mixture tests.

mixture_model.py INPUT reads "params NAME VALUE..." then "d V... F... PRIOR"
per datum (values, missing flags, prior), and for each of the four
configurations (iter_for_marginal_mode 0 and 1, per-part and consistent
generators) trains a good model (K components) on every datum and a bad
one (2 components) on every fourth, scores every datum (good, then
contrastive bad) and finds the culprits, printing "config MODE CONSISTENT"
and one "s LOD CULPRIT" line per datum."""

import math
import os
import sys

import numpy as np
from scipy.special import digamma

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base"))
import javarandom_port  # noqa: E402

LOG10E_HALF = -0.21714724095162588


def read(path):
    params, rows = {}, []
    for line in open(path):
        f = line.split()
        if f[0] == "params":
            for i in range(1, len(f), 2):
                params[f[i]] = float(f[i + 1])
        else:
            rows.append([float(v) for v in f[1:]])
    d = int(params["D"])
    a = np.array(rows)
    return params, a[:, :d].copy(), a[:, d:2 * d] == 1, a[:, 2 * d].copy()


def cholesky_logdet(s, log):
    try:
        l = np.linalg.cholesky(s)
    except np.linalg.LinAlgError:
        return None
    return 2 * np.sum(log(np.diag(l)))


class Model:
    def __init__(self, k, d, p, rng):
        self.k, self.d, self.p, self.rng = k, d, p, rng
        self.mu = np.zeros((k, d))
        self.sigma = np.zeros((k, d, d))
        self.hp_a = np.full(k, p["prior_counts"])
        self.hp_b = np.full(k, p["shrinkage"])
        self.hp_lambda = np.full(k, p["dirichlet"])
        self.prob = np.zeros(k)
        self.w = np.full(k, math.log10(1.0 / k))
        self.valid = True

    def parts(self, n):
        size = int(self.p["partsize"])
        count = (n - 1) // size + 1 if n > 0 else (1 if size > 1 else 0)
        return [(q * size, min((q + 1) * size, n)) for q in range(count)]

    def random_mean(self, c):
        self.mu[c] = [8 * self.rng.next_double() - 4 for _ in range(self.d)]

    def random_sigma(self, c):
        r = np.zeros((self.d, self.d))
        for i in range(self.d):
            for j in range(i, self.d):
                u = self.rng.next_double()
                b = self.rng.next_boolean()
                r[j, i] = (0.55 + 1.25 * u) * (-1.0 if b else 1.0)
        self.sigma[c] = [[sum(r[i, q] * r[j, q] for q in range(self.d)) for j in range(self.d)]
                         for i in range(self.d)]

    def train(self, x):
        for c in range(self.k):
            self.random_mean(c)
        for _ in range(int(self.p["kmeans_iter"])):
            dist = ((self.mu[None, :, :] - x[:, None, :]) ** 2).sum(axis=2)
            assign = np.argmin(dist, axis=1)
            for c in range(self.k):
                members = x[assign == c]
                if len(members) == 0:
                    self.random_mean(c)
                else:
                    self.mu[c] = members.sum(axis=0) / len(members)
        for c in range(self.k):
            self.prob[c] = 1.0 / self.k
            self.random_sigma(c)
        for i in range(int(self.p["max_iter"])):
            resp = self.estep(x)
            self.mstep(x, resp, np.zeros(self.d) + 0.0, np.eye(self.d) / 200.0, self.p["shrinkage"],
                       self.p["dirichlet"], self.p["prior_counts"], False)
            delta = self.update_weights()
            if i >= self.p["min_iter"] - 1 and delta < self.p["prob_tol"]:
                break
        self.mstep(x, resp, np.zeros(self.d), np.zeros((self.d, self.d)), 0, 0, 0, True)
        for c in range(self.k):
            self.regularize(c)
        self.update_weights()

    def estep(self, x):
        sum_lambda = self.hp_lambda.sum()
        l = np.zeros((len(x), self.k))
        for c in range(self.k):
            inv = np.linalg.inv(self.sigma[c]) * self.hp_a[c]
            s = sum(digamma((self.hp_a[c] - j) * 0.5) for j in range(self.d))
            ln_det = cholesky_logdet(self.sigma[c], np.log)
            if ln_det is None:
                ln_det = -708.3964185322641
            h = 0.5 * (self.d * 0.6931471805599453 + (s - ln_det))
            denom = (digamma(self.hp_lambda[c]) - digamma(sum_lambda) + h - self.d / (2 * self.hp_b[c])) \
                / 2.302585092994046
            r = x - self.mu[c]
            l[:, c] = denom + LOG10E_HALF * np.einsum("ni,ij,nj->n", r, inv, r)
        p = 10 ** (l - l.max(axis=1, keepdims=True))
        return p / p.sum(axis=1, keepdims=True)

    def mstep(self, x, resp, m0, w0, shrinkage, dirichlet, counts, ml):
        for c in range(self.k):
            r = resp[:, c]
            n = (0.0 if ml else 1e-10) + r.sum()
            xbar = (r[:, None] * x).sum(axis=0) / n
            mean_weight = n / (shrinkage + n)
            prior_weight = 1 - mean_weight
            diff = xbar - m0
            mean_scatter = np.outer(mean_weight * shrinkage * diff, diff)
            scatter = ((x - xbar).T * r) @ (x - xbar)
            sigma = scatter + w0 + mean_scatter
            self.mu[c] = mean_weight * xbar + prior_weight * m0
            self.prob[c] = n
            if ml:
                self.sigma[c] = sigma / n
            else:
                self.sigma[c] = sigma
                self.hp_a[c], self.hp_b[c], self.hp_lambda[c] = counts + n, shrinkage + n, dirichlet + n

    def regularize(self, c):
        if self.prob[c] <= 1e-20:
            self.prob[c] = 1e-20
            self.mu[c] = 0
            self.sigma[c] = np.eye(self.d) * 1e-4
        for _ in range(self.d):
            try:
                np.linalg.cholesky(self.sigma[c])
                return
            except np.linalg.LinAlgError:
                # The first failing leading minor.
                for k in range(1, self.d + 1):
                    try:
                        np.linalg.cholesky(self.sigma[c][:k, :k])
                    except np.linalg.LinAlgError:
                        self.sigma[c][k - 1, k - 1] += 1e-4
                        break

    def update_weights(self):
        w = np.log10(self.prob / self.prob.sum())
        m = w.max()
        w = np.log10(10 ** (w - m) / (10 ** (w - m)).sum())
        delta = np.abs(self.w - w).sum()
        self.w = w
        return delta

    # ---- scoring ----

    def precompute(self):
        self.inv = np.array([np.linalg.inv(s) for s in self.sigma])
        self.denom = np.zeros(self.k)
        for c in range(self.k):
            det = cholesky_logdet(self.sigma[c], np.log10)
            if det is None:
                det = -307.6526555685888
            self.denom[c] = 0.5 * (-self.d) * 0.798179868358115 - 0.5 * det

    def mixture(self, x):
        r = x - self.mu
        l = self.w + self.denom + LOG10E_HALF * np.einsum("ki,kij,kj->k", r, self.inv, r)
        m = l.max()
        s = (10 ** (l - m)).sum()
        return m + math.log10(s), 10 ** m * s

    def log10(self, x, flags, g):
        if not flags.any():
            return self.mixture(x)[0]
        total, count = 0.0, 0
        it = int(self.p["iter_for_marginal"])
        if self.p["iter_for_marginal_mode"] == 0:
            for i in range(self.d):
                if flags[i]:
                    for _ in range(it):
                        x[i] = g.next_gaussian()
                        total += self.mixture(x)[1]
                        count += 1
        else:
            for _ in range(it * int(flags.sum())):
                for i in range(self.d):
                    if flags[i]:
                        x[i] = g.next_gaussian()
                total += self.mixture(x)[1]
                count += 1
        return math.log10(total / count) if count else math.nan

    def evaluate(self, x, flags, prior, lod, contrastive):
        self.precompute()
        n = len(x)
        if self.p["consistent"]:
            gens = [self.rng] * len(self.parts(n))
        else:
            v = self.rng.next_long()
            h = v & 0xffffffff
            hs = h - (1 << 32) if h >= 1 << 31 else h
            base = (0x9E3779B9 + (h << 6) + ((hs >> 2) & 0xffffffff)) & 0xffffffff
            gens = []
            for q in range(len(self.parts(n))):
                seed = ((base + q) & 0xffffffff) ^ h
                gens.append(javarandom_port.Random(seed - (1 << 32) if seed >= 1 << 31 else seed))
        for q, (a, b) in enumerate(self.parts(n)):
            g = gens[q]
            for i in range(a, b):
                v = self.log10(x[i], flags[i], g)
                if math.isnan(v):
                    self.valid = False
                    return
                if not contrastive:
                    lod[i] = v
                elif abs(lod[i]) > sys.float_info.max:
                    lod[i] = self.p["min_accept_lod"] * (1 + g.next_double())
                else:
                    lod[i] = prior[i] - v + lod[i]

    def annotation(self, x, flags, j):
        out = np.full(len(x), math.nan)
        keep = ~flags[:, j]
        s = self.sigma[:, j, j]
        z = (x[keep, j][:, None] - self.mu[:, j][None, :]) / s[None, :]
        l = self.w[None, :] - np.log10(2.5066282746310002 * s)[None, :] + LOG10E_HALF * z * z
        m = l.max(axis=1)
        out[keep] = m + np.log10((10 ** (l - m[:, None])).sum(axis=1))
        return out


def run(params, x0, flags, prior, mode, consistent):
    p = dict(params)
    p["iter_for_marginal_mode"] = mode
    p["consistent"] = consistent
    rng = javarandom_port.Random(int(p["seed"]))
    x = x0.copy()
    good = Model(int(p["K"]), int(p["D"]), p, rng)
    good.train(x)
    bad = Model(2, int(p["D"]), p, rng)
    bad.train(x[::4].copy())
    lod = np.zeros(len(x))
    good.evaluate(x, flags, prior, lod, False)
    bad.evaluate(x, flags, prior, lod, True)
    if not good.valid or not bad.valid:
        print("invalid")
        return
    a = np.array([good.annotation(x, flags, j) for j in range(good.d)])
    b = np.array([bad.annotation(x, flags, j) for j in range(good.d)])
    for i in range(len(x)):
        best, value = -1, sys.float_info.max
        for j in range(good.d):
            if not math.isnan(a[j, i]) and not math.isnan(b[j, i]) and value > a[j, i] - b[j, i]:
                best, value = j, a[j, i] - b[j, i]
        print("s %r %d" % (float(lod[i]), best))


if __name__ == "__main__":
    params, x, flags, prior = read(sys.argv[1])
    for mode, consistent in ((0, 0), (1, 0), (0, 1), (1, 1)):
        print("config %d %d" % (mode, consistent))
        run(params, x, flags, prior, mode, consistent)
