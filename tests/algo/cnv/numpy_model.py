#!/usr/bin/python3
"""numpy's answers for the copy-number matrix tests.

Usage: numpy_model.py KIND IN OUT, IN and OUT JSON.
  stats:   IN a list of arrays; OUT per array its median, its percentiles
           at PERCENTS (weibull, clamped to min/max) and its sample SD.
  algebra: IN a list of {a, b}; OUT per pair a @ b (when the shapes fit)
           and a - b (when equal), row-major lists.
  medians: IN a list of matrices (row lists with their shape); OUT per
           matrix its row and column medians.
"""
import json
import sys

import numpy as np

PERCENTS = [p / 2 for p in range(-10, 211)]


def stats(arrays):
    out = []
    for a in arrays:
        a = np.array(a, dtype=float)
        pct = []
        for p in PERCENTS:
            q = min(max(p, 0.0), 100.0)
            pct.append(float(np.clip(np.percentile(a, q, method="weibull"), a.min(), a.max())))
        sd = float(np.std(a, ddof=1)) if len(a) > 1 else None
        out.append({"median": float(np.median(a)), "percentiles": pct, "sd": sd})
    return out


def matrix(m):
    return np.array(m["values"], dtype=float).reshape(m["rows"], m["cols"])


def algebra(pairs):
    out = []
    for p in pairs:
        a, b = matrix(p["a"]), matrix(p["b"])
        r = {}
        if a.shape[1] == b.shape[0]:
            r["product"] = (a @ b).reshape(-1).tolist()
        if a.shape == b.shape:
            r["difference"] = (a - b).reshape(-1).tolist()
        out.append(r)
    return out


def medians(ms):
    out = []
    for m in ms:
        a = matrix(m)
        out.append({"rows": np.median(a, axis=1).tolist() if a.shape[1] else [],
                    "cols": np.median(a, axis=0).tolist() if a.shape[0] else []})
    return out


def main():
    kind, src, dst = sys.argv[1:4]
    with open(src) as f:
        data = json.load(f)
    result = {"stats": stats, "algebra": algebra, "medians": medians}[kind](data)
    with open(dst, "w") as f:
        json.dump({"percents": PERCENTS, "result": result}, f)


main()
