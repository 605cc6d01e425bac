#!/usr/bin/env python3
"""A numpy model of the annotation preparation, drawing from the generator
port: MQ logit and jitter, missing flags, normalisation with imputation,
outliers and the new annotation order.

prep_model.py INPUT  reads "names N...", "params MAX_MQ STD_THRESH SEED",
then "p TRAINING V..." per point (nan for missing) and prints "order
NAMES...", "means ...", "sigmas ...", then "p OUTLIER V... FLAGS..." per
point, or "error TEXT" when a check refuses an annotation."""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base"))
import javarandom_port  # noqa: E402


def read(path):
    names, params, training, values = None, None, [], []
    for line in open(path):
        f = line.split()
        if f[0] == "names":
            names = f[1:]
        elif f[0] == "params":
            params = (float(f[1]), float(f[2]), int(f[3]))
        else:
            training.append(f[1] == "1")
            values.append([float(v) for v in f[2:]])
    return names, params, np.array(training, dtype=bool), np.array(values, dtype=float).reshape(len(values), len(names))


def logit_and_jitter(x, names, max_mq, rng):
    jitter = [j for key in ("HaplotypeScore", "FS", "InbreedingCoeff", "SQR")
              for j, n in enumerate(names) if n.lower() == key.lower()]
    mq = [j for j, n in enumerate(names) if n.lower() == "mq"]
    mq = mq[-1] if mq else None
    top = math.log((max_mq + 0.01) / 0.01) if max_mq > 0 else 0.0
    for row in x:
        for j in jitter:
            if not math.isnan(row[j]) and abs(row[j]) < 0.01:
                row[j] += 0.01 * rng.next_gaussian()
        if mq is None or math.isnan(row[mq]):
            continue
        v = row[mq]
        if max_mq > 0:
            if v >= max_mq + 1e-6:
                row[mq] = math.nan
                continue
            v = math.log((v + 0.01) / (max_mq + 0.01 - v))
            if abs(v - top) < 0.01:
                v += 0.05 * rng.next_gaussian()
            row[mq] = v
        elif abs(v) < 0.01:
            row[mq] = v + 0.05 * rng.next_gaussian()


def main(path):
    names, (max_mq, std_thresh, seed), training, x = read(path)
    rng = javarandom_port.Random(seed)
    logit_and_jitter(x, names, max_mq, rng)
    null = np.isnan(x)
    t = x[training]
    tn = null[training]
    n = len(names)
    means = np.array([t[~tn[:, j], j].mean() if (~tn[:, j]).any() else math.nan for j in range(n)])
    sigmas = np.array([math.sqrt(((t[~tn[:, j], j] - means[j]) ** 2).mean()) if (~tn[:, j]).any() else math.nan
                       for j in range(n)])
    for j in range(n):
        for i in range(len(x)):
            x[i, j] = 0.1 * rng.next_gaussian() if null[i, j] else (x[i, j] - means[j]) / sigmas[j]
    for j in range(n):
        if math.isnan(means[j]):
            print("error There is no training data for annotation %s" % names[j])
            return
        if sigmas[j] < 1e-5:
            print("error Training data is constant for annotation %s" % names[j])
            return
    outlier = (np.abs(x) > std_thresh).any(axis=1)
    keys = []
    for j in range(n):
        keep = ~training & ~null[:, j]
        m = x[keep, j].mean() if keep.any() else math.nan
        keys.append(-abs(means[j] - m))
    order = list(range(n))

    def below(a, b):
        if keys[a] < keys[b]:
            return True
        if keys[b] < keys[a]:
            return False
        return a < b
    for i in range(1, n):
        v, k = order[i], i
        while k > 0 and below(v, order[k - 1]):
            order[k] = order[k - 1]
            k -= 1
        order[k] = v
    print("order " + " ".join(names[j] for j in order))
    print("means " + " ".join(repr(float(means[j])) for j in order))
    print("sigmas " + " ".join(repr(float(sigmas[j])) for j in order))
    for i in range(len(x)):
        print("p %d %s %s" % (outlier[i], " ".join(repr(float(x[i, j])) for j in order),
                              " ".join("1" if null[i, j] else "0" for j in order)))


if __name__ == "__main__":
    main(sys.argv[1])
