#!/usr/bin/python3
"""Independent models of the recalibration table's numbers and partial form.

estimate:  stdin lines "observations errors prior" -> the empirical quality
quantize:  stdin lines "levels h0 h1 ... h93" -> per line the 94 quantized qualities
partial F: the partial file F read field by field -> JSON summary
"""
import json
import math
import struct
import sys

import numpy as np

MAXQ = 93
NEG = -sys.float_info.max


def prior_table():
    out = []
    for d in range(41):
        with np.errstate(divide="ignore"):
            v = float(np.log10(0.9 * np.exp(-2.0 * d * d)))
        out.append(NEG if math.isinf(v) else v)
    return out


PRIOR = prior_table()
with np.errstate(divide="ignore"):
    CORRECT = [float(np.log10(1.0 - np.power(10.0, -q / 10.0))) for q in range(61)]


def log10_binomial(n, k):
    return (math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)) / math.log(10)


def estimate(obs, errors, prior):
    n = float(obs) + 2
    k = math.floor(errors + 0.5) + 1
    if n > 2147483646:
        k = math.floor(2147483646 / n * k + 0.5)
        n = 2147483646.0
    c = log10_binomial(n, k) if 0 <= k <= n else float("nan")
    best, best_q = NEG, 0
    for q in range(61):
        lik = k * (-q / 10.0) + c + (n - k) * CORRECT[q]
        if math.isinf(lik) or math.isnan(lik):
            lik = NEG
        diff = abs(math.trunc(q - prior)) if not math.isnan(prior) else 40
        d = int(min(diff, 40))
        score = lik + PRIOR[d]
        if score > best:
            best, best_q = score, q
    return min(best_q, MAXQ)


def quantize(hist, levels, min_usable=6):
    size = len(hist)
    leaf_r = [math.log10(10.0 ** (-q / 10.0)) for q in range(size)]
    spans = [[q, q, hist[q], int(hist[q] * 10.0 ** (-q / 10.0)), leaf_r[q]] for q in range(size)]
    while len(spans) > levels and len(spans) > 1:
        best_i, best_p, best_r = 0, None, 0.0
        for i in range(len(spans) - 1):
            a, b = spans[i], spans[i + 1]
            n, e = a[2] + b[2], a[3] + b[3]
            r, p = 0.0, 0.0
            if n != 0:
                r = math.log10((e + 1) / (n + 1))
                for q in range(max(a[0], min_usable + 1), b[1] + 1):
                    p += abs(leaf_r[q] - r) * hist[q]
            if best_p is None or p < best_p:
                best_i, best_p, best_r = i, p, r
        a, b = spans[best_i], spans[best_i + 1]
        spans[best_i] = [a[0], b[1], a[2] + b[2], a[3] + b[3], best_r]
        del spans[best_i + 1]
    out = [0] * size
    for first, last, n, _, r in spans:
        if first == last:
            v = first
        elif n > 0:
            x = -10.0 * r
            v = int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)
            v = min(max(v, 1), size - 1)
        else:
            v = size - 1
        for q in range(first, last + 1):
            out[q] = v
    return out


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        v = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return v[0] if len(v) == 1 else v

    def string(self):
        n = self.take("i")
        s = self.data[self.at:self.at + n].decode()
        self.at += n
        return s


def read_partial(path):
    r = Reader(open(path, "rb").read())
    args = {}
    args["max_quality"] = r.take("i")
    args["binary_tag_name"] = r.string()
    args["covariate"] = [r.string() for _ in range(r.take("i"))]
    args["default_platform"] = r.string()
    args["deletions_default_quality"] = r.take("B")
    args["force_platform"] = r.string()
    args["indels_context_size"] = r.take("i")
    args["insertions_default_quality"] = r.take("B")
    args["low_quality_tail"] = r.take("B")
    args["maximum_cycle_value"] = r.take("i")
    args["mismatches_context_size"] = r.take("i")
    args["mismatches_default_quality"] = r.take("B")
    args["no_standard_covs"] = r.take("B")
    args["quantizing_levels"] = r.take("i")
    args["prior"] = r.take("d")
    args["run_without_dbsnp"] = r.take("B")
    args["min_qual"] = r.take("i")
    args["table_quantization"] = r.take("i")
    args["tail_threshold"] = r.take("B")
    layout = [r.take("i")] + list(r.take("3i")) + [r.take("i") for _ in range(5)]
    groups = []
    for _ in range(r.take("i")):
        c = r.take("i")
        if c == 0:
            groups.append(None)
            continue
        key = r.string()
        cells = np.frombuffer(r.data, dtype=np.dtype([("est", "<f8"), ("emp", "<f8"), ("obs", "<i8"),
                                                       ("err", "<i8")]), count=c, offset=r.at)
        r.at += 32 * c
        nz = np.nonzero(cells["obs"])[0]
        groups.append({"key": key, "cells": c, "obs": int(cells["obs"].sum()), "err": int(cells["err"].sum()),
                       "est": float(np.abs(cells["est"]).sum()), "emp": sorted(set(cells["emp"].tolist())),
                       "nonzero": [[int(i), int(cells["obs"][i]), int(cells["err"][i])] for i in nz[:50]]})
    aliases = {}
    for _ in range(r.take("i")):
        key = r.string()
        aliases[key] = [r.string() for _ in range(r.take("i"))]
    assert r.at == len(r.data), "bytes after the alias records"
    return {"args": args, "layout": layout, "groups": groups, "aliases": aliases}


def main():
    cmd = sys.argv[1]
    if cmd == "estimate":
        for line in sys.stdin:
            obs, err, prior = line.split()
            print(estimate(int(obs), float(err), float(prior)))
    elif cmd == "quantize":
        for line in sys.stdin:
            words = line.split()
            print(" ".join(str(v) for v in quantize([int(w) for w in words[1:]], int(words[0]))))
    elif cmd == "partial":
        print(json.dumps(read_partial(sys.argv[2]), sort_keys=True))


if __name__ == "__main__":
    main()
