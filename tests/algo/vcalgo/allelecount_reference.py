"""Independent values for the allele-count models.

One case per line on standard input, one answer line per case on output:
  brute DIPLOID N  p1 g1 gl... pN gN gl...  np priors...
    -> L(0)  log10 sum of L(k>0)  mleAC  maxPosteriorAC  gapL  gapPost
       by enumerating every copy vector (scipy.special.comb), over the counts
       the models visit (until L(k) falls 6 below the best so far); gap* are
       the distances between the two best values (ties make the switch
       ambiguous).
  multi DIPLOID ALTS N  p1 g1 gl... pN gN gl...  np priors...
    -> the six doubles, then per ALT mleAC and log10 P(no copy), from a
       transcription of the several-ALT reduction over a transcription of
       the exact dynamic programme (same table-based sums).
"""
import itertools
import math
import sys

from scipy.special import comb

NEG_INF = float("-inf")
JACOBIAN = [math.log10(1.0 + 10.0 ** (-i * 0.0001)) for i in range(80001)]


def round_half_away(y):
    """C's round for y >= 0, without the error of floor(y + 0.5)."""
    f = math.floor(y)
    return f + 1 if y - f >= 0.5 else f


def approx_sum(a, b):
    lo, hi = min(a, b), max(a, b)
    if lo == NEG_INF or hi == NEG_INF or hi - lo >= 8:
        return hi
    return hi + JACOBIAN[round_half_away((hi - lo) * 10000)]


def exact_sum(vals):
    if not vals:
        return NEG_INF
    m = max(vals)
    if m == NEG_INF:
        return m
    return math.log10(sum(10.0 ** (v - m) for v in vals)) + m


def normalize(a, b):
    t = exact_sum([a, b])
    return a - t, b - t


def uninformative(gl):
    return sum(gl) >= -0.1


def read_samples(tok, pos, n):
    samples = []
    for _ in range(n):
        p, g = int(tok[pos]), int(tok[pos + 1])
        samples.append((p, [float(x) for x in tok[pos + 2:pos + 2 + g]]))
        pos += 2 + g
    npri = int(tok[pos])
    priors = [float(x) for x in tok[pos + 1:pos + 1 + npri]]
    return samples, priors


def brute(diploid, samples, priors):
    sel = [(p, gl) for p, gl in samples if gl and not uninformative(gl)]
    if diploid:
        sel = [(2, gl[:3]) for p, gl in sel]
    n = sum(p for p, _ in sel)
    lik = []
    for k in range(n + 1):
        total = 0.0
        for g in itertools.product(*[range(p + 1) for p, _ in sel]):
            if sum(g) != k:
                continue
            term = 1.0
            for (p, gl), gj in zip(sel, g):
                term *= 10.0 ** gl[gj] * comb(p, gj, exact=True)
            total += term
        lik.append(math.log10(total / comb(n, k, exact=True)) if total > 0 else NEG_INF)
    # The models visit counts until L(k) falls 6 below the best so far.
    best = NEG_INF
    visited = 0
    for k in range(n + 1):
        visited = k + 1
        best = max(best, lik[k])
        if lik[k] < best - 6.0:
            break
    lik = lik[:visited]
    post = [priors[k] + lik[k] for k in range(visited)]

    def best_and_gap(v):
        order = sorted(range(len(v)), key=lambda k: -v[k])
        gap = v[order[0]] - v[order[1]] if len(v) > 1 else float("inf")
        return order[0], gap

    mle, gap_l = best_and_gap(lik)
    mpost, gap_p = best_and_gap(post)
    rest = exact_sum(lik[1:]) if visited > 1 else -1000000.0
    return [lik[0], rest, mle, mpost, gap_l, gap_p]


def core(diploid, samples, priors, skip):
    """The exact dynamic programme as the models run it."""
    sel = [(p, gl) for p, gl in samples if gl and not (skip and uninformative(gl))]
    if diploid:
        sel = [(2, gl) for p, gl in sel]
    n = len(sel)
    cum = [0]
    for p, _ in sel:
        cum.append(cum[-1] + p)
    num_chr = cum[-1]
    lf = [0.0]
    lg = [NEG_INF]
    for i in range(1, num_chr + 3):
        lg.append(math.log10(i))
        lf.append(lf[-1] + lg[-1])

    def binom(a, b):
        return lf[a] - lf[b] - lf[a - b]

    rows = {}
    lik = []
    best_l, best_p, mle, mpost = NEG_INF, NEG_INF, -1, -1
    k = 0
    while True:
        cur = [0.0 if k == 0 else NEG_INF]
        for j in range(1, n + 1):
            p, gl = sel[j - 1]
            if diploid:
                d = 2 * j - k
                first = lg[d] + lg[d - 1] + cur[j - 1] + gl[0] if d >= 2 else NEG_INF
                second = lg[2] + lg[k] + lg[d] + rows[k - 1][j - 1] + gl[1] if d >= 1 and k >= 1 else NEG_INF
                rest = second
                if k >= 2:
                    rest = approx_sum(second, lg[k] + lg[k - 1] + rows[k - 2][j - 1] + gl[2])
                cur.append(approx_sum(first, rest) - (lg[2 * j] + lg[2 * j - 1]))
            elif k == 0:
                cur.append(cur[j - 1] + gl[0])
            else:
                lo, hi = max(0, k - cum[j - 1]), min(p, k)
                s = NEG_INF
                for g in range(lo, hi + 1):
                    prev = cur if g == 0 else rows[k - g]
                    s = approx_sum(s, prev[j - 1] + gl[g] + binom(k, g) + binom(cum[j] - k, p - g))
                cur.append(s - binom(cum[j], p) if lo <= hi else NEG_INF)
        rows[k] = cur
        L = cur[n]
        lik.append(L)
        if L > best_l:
            best_l, mle = L, k
        if priors[k] + L > best_p:
            best_p, mpost = priors[k] + L, k
        if L < best_l - 6.0 or k == num_chr:
            break
        k += 1
    lik_pos = exact_sum(lik[1:]) if len(lik) > 1 else -1000000.0
    prior0, prior_pos = priors[0], exact_sum(priors[1:])
    post0, post_pos = lik[0] + prior0, lik_pos + prior_pos
    prior0, prior_pos = normalize(prior0, prior_pos)
    post0, post_pos = normalize(post0, post_pos)
    return dict(lik0=lik[0], likpos=lik_pos, prior0=prior0, priorpos=prior_pos, post0=post0, postpos=post_pos,
                mle=mle, pac0=0.0 if mpost <= 0 else -1000000.0)


def genotypes(ploidy, alleles):
    """Copy-count vectors in VCF PL order."""
    c = [0] * alleles
    c[0] = ploidy
    while True:
        yield list(c)
        if c[0] > 0:
            c[0] -= 1
            c[1] += 1
            continue
        j = next((j for j in range(1, alleles - 1) if c[j] > 0), None)
        if j is None:
            return
        c[0], c[j] = c[j] - 1, 0
        c[j + 1] += 1


def tenths(v):
    m = max(v)
    out = []
    for x in v:
        y = -10 * (x - m)
        out.append(NEG_INF if y == float("inf") else round_half_away(y) * -0.1)
    return out


def multi(diploid, alts, samples, priors):
    if alts == 1:
        r = core(diploid, samples, priors, True)
        return r, [r["mle"]], [r["pac0"]]
    skip = not diploid
    mle, key, lik0, likpos = [], [], [], []
    for a in range(1, alts + 1):
        work = []
        for p, gl in samples:
            if not gl:
                work.append((p, []))
            elif uninformative(gl):
                work.append((p, [] if diploid else [0.0] * (p + 1)))
            elif diploid:
                groups = ([], [], [])
                for i, c in enumerate(genotypes(2, alts + 1)):
                    groups[c[a]].append(gl[i])
                work.append((p, tenths([exact_sum(groups[0]), exact_sum(groups[1]), groups[2][0]])))
            else:
                v = [NEG_INF] * (p + 1)
                for i, c in enumerate(genotypes(p, alts + 1)):
                    v[c[a]] = approx_sum(v[c[a]], gl[i])
                work.append((p, tenths(v)))
        r = core(diploid, work, priors, skip)
        mle.append(r["mle"])
        key.append(-r["postpos"])
        lik0.append(r["lik0"])
        likpos.append(r["likpos"])
    lp = exact_sum(priors[1:])
    order = sorted(range(alts), key=lambda a: key[a])
    pac0 = [0.0] * alts
    for rank, a in enumerate(order, 1):
        pr0, prp = normalize(math.log10(1 - 10.0 ** (rank * lp)), rank * lp)
        pac0[a] = normalize(pr0 + lik0[a], prp + likpos[a])[0]
    work = []
    for p, gl in samples:
        if not gl:
            work.append((p, []))
        elif uninformative(gl):
            work.append((p, [0.0] * (3 if diploid else p + 1)))
        elif diploid:
            gts = list(genotypes(2, alts + 1))
            one = [gl[i] for i, c in enumerate(gts) if c[0] == 1]
            none = [gl[i] for i, c in enumerate(gts) if c[0] == 0]
            work.append((p, tenths([gl[0], exact_sum(one), exact_sum(none)])))
        else:
            v = [NEG_INF] * (p + 1)
            for i, c in enumerate(genotypes(p, alts + 1)):
                v[p - c[0]] = approx_sum(v[p - c[0]], gl[i])
            work.append((p, tenths(v)))
    return core(diploid, work, priors, skip), mle, pac0


def main():
    for line in sys.stdin:
        tok = line.split()
        if not tok:
            continue
        if tok[0] == "brute":
            samples, priors = read_samples(tok, 3, int(tok[2]))
            out = brute(tok[1] == "1", samples, priors)
        else:
            samples, priors = read_samples(tok, 4, int(tok[3]))
            r, mle, pac0 = multi(tok[1] == "1", int(tok[2]), samples, priors)
            out = [r[k] for k in ("lik0", "likpos", "prior0", "priorpos", "post0", "postpos")] + mle + pac0
        print(" ".join(repr(float(x)) for x in out))


if __name__ == "__main__":
    main()
