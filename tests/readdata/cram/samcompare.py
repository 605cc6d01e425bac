#!/usr/bin/python3
"""Compares the records of two SAM texts (headers skipped) as a CRAM round
trip must keep them:

  samcompare.py EXPECTED.sam ACTUAL.sam

Records are compared in order: the eleven fields, with M, = and X runs of
the CIGAR taken as one M run (CRAM keeps matches against the reference, not
how they were written), and the tags as a multiset. MD and NM tags that the
expected record lacks are ignored in the actual one (readers regenerate
them). Prints the first differences and exits 1 when there is any.
"""
import re
import sys


def cigar_norm(c):
    if c == "*":
        return c
    out = []
    for n, op in re.findall(r"(\d+)([MIDNSHP=XB])", c):
        op = "M" if op in "=X" else op
        if out and out[-1][1] == op == "M":
            out[-1][0] += int(n)
        else:
            out.append([int(n), op])
    return "".join("%d%s" % (n, op) for n, op in out)


def records(path):
    with open(path) as f:
        for line in f:
            if line.startswith("@"):
                continue
            yield line.rstrip("\n").split("\t")


def main():
    exp = list(records(sys.argv[1]))
    act = list(records(sys.argv[2]))
    bad = 0
    if len(exp) != len(act):
        print("record count %d expected, %d read" % (len(exp), len(act)))
        bad += 1
    for i, (e, a) in enumerate(zip(exp, act)):
        fe = e[:11]
        fa = a[:11]
        fe[5] = cigar_norm(fe[5])
        fa[5] = cigar_norm(fa[5])
        te = sorted(e[11:])
        have = {t[:2] for t in e[11:]}
        ta = sorted(t for t in a[11:] if t[:2] not in ("MD", "NM") or t[:2] in have)
        if fe != fa or te != ta:
            bad += 1
            if bad <= 5:
                print("record %d differs:\n  expected %s\n  read     %s" % (i + 1, "\t".join(fe + te)[:600], "\t".join(fa + ta)[:600]))
    if bad:
        print("%d records differ" % bad)
        sys.exit(1)


if __name__ == "__main__":
    main()
