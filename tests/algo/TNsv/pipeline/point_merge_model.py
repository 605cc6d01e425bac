#!/usr/bin/env python3
"""Independent model of the point-merge text routines, written from their
description: the breakpoint shift search with its four merge strings, the
best overlap offset and the join of two reads across an inverted junction.

Reads cases from standard input, one per line, tab-separated:
  merge A BPA B BPB           -> "none" or the four strings
  join FORWARD A1 A2 B1 B2 CUT1 CUT2 TAIL1 TAIL2
                              -> "false" or JOIN1 JOIN2 MID1 MID2
("-" stands for an empty string) and prints one answer line per case."""
import sys

COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}


def rc(s):
    return "".join(COMP[c] for c in reversed(s))


def equal_at(a, b, s):
    sa, sb = max(s, 0), max(-s, 0)
    n = min(len(a) - sa, len(b) - sb)
    return n >= 0 and a[sa:sa + n] == b[sb:sb + n]


def merge_shift(a, bpa, b, bpb):
    s0 = bpa - bpb
    pos_lim = min(bpa, len(a) - bpb - 1)
    neg_lim = min(bpb, len(b) - bpa - 1)

    def allowed(s):
        return 0 <= s < pos_lim if s >= 0 else -neg_lim < s

    last = max(min(len(a) - bpa - 1, bpb), min(bpa, len(b) - bpb - 1)) - 1
    for j in range(0, last + 1):
        tries = [s0 + j] if j == 0 else [s0 + j, s0 - j]
        for s in tries:
            if allowed(s) and equal_at(a, b, s):
                return s
    return None


def merge(a, bpa, b, bpb):
    s = merge_shift(a, bpa, b, bpb)
    if s is None:
        return None
    if s >= 0:
        before_a, before_b = a[:bpa], a[:s + bpb]
    else:
        before_a, before_b = b[:bpa - s], b[:bpb]
    if len(a) - s < len(b):
        after_a, after_b = b[bpa - s:], b[bpb:]
    else:
        after_a, after_b = a[bpa:], a[s + bpb:]
    return before_a, after_a, before_b, after_b


def best_overlap_offset(rca, b, end):
    if len(b) <= 1:
        return -1
    for i in range(len(b) - 1):
        c = end + i - len(b) + 1
        fb, fa = max(-c, 0), max(c, 0)
        n = min(len(rca) - fa, len(b) - fb)
        if n < 0:
            continue
        if rca[fa:fa + n] == b[fb:fb + n]:
            return end - c
    return -1


def join(forward, a1, a2, b1, b2, cut1, cut2, tail1, tail2):
    t1 = best_overlap_offset(rc(a1), b1, len(a1) - cut1) if a1 and b1 else len(a1) - cut1
    if t1 < 0:
        return None
    t2 = best_overlap_offset(rc(a2), b2, len(a2) - cut2) if a2 and b2 else len(a2) - cut2
    if t2 < 0:
        return None
    if a1 and b1:
        j1, m1 = (a1[:cut1] + rc(b1[:t1]), cut1) if forward else (b1[:t1] + rc(a1[:cut1]), t1)
    elif a1:
        j1, m1 = (a1, cut1) if forward else (rc(a1), len(a1) - cut1)
    else:
        j1, m1 = (rc(b1), len(b1) - tail1) if forward else (b1, tail1)
    if a2 and b2:
        j2, m2 = (rc(a2[cut2:]) + b2[t2:], len(a2) - cut2) if forward else (rc(b2[t2:]) + a2[cut2:], len(b2) - t2)
    elif a2:
        j2, m2 = (rc(a2), len(a2) - cut2) if forward else (a2, cut2)
    else:
        j2, m2 = (b2, tail2) if forward else (rc(b2), len(b2) - tail2)
    return j1, j2, m1, m2


def text(s):
    return "" if s == "-" else s


def show(s):
    return s if s else "-"


for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    if f[0] == "merge":
        r = merge(text(f[1]), int(f[2]), text(f[3]), int(f[4]))
        print("none" if r is None else "\t".join(show(x) for x in r))
    elif f[0] == "join":
        r = join(f[1] == "1", *[text(x) for x in f[2:6]], *[int(x) for x in f[6:10]])
        print("false" if r is None else "\t".join([show(r[0]), show(r[1]), str(r[2]), str(r[3])]))
