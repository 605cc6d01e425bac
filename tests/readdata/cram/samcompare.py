#!/usr/bin/python3
"""Compares the records of two SAM texts (headers skipped) as a CRAM round
trip must keep them:

  samcompare.py [--rebuilt] [--clear-flags N] EXPECTED.sam ACTUAL.sam

Records are compared in order: the eleven fields, with M, = and X runs of
the CIGAR taken as one M run (CRAM keeps matches against the reference, not
how they were written), and the tags as a multiset. MD and NM tags that the
expected record lacks are ignored in the actual one (readers regenerate
them). With --rebuilt (CRAM before 3.0), a mapped record without bases
may come back with bases of its CIGAR's length and no qualities: readers
rebuild them from the reference. --clear-flags N clears the flag bits N
of the expected records first (a format that cannot hold them). Prints the first differences and exits 1 when there is any.
samcompare.h holds the same rules for tests that compare in their own
process: keep the two alike.
"""
import re
import sys


CIGAR_OP = re.compile(r"(\d+)([MIDNSHP=XB])")


def cigar_norm(c):
    if c == "*":
        return c
    out = []
    for n, op in CIGAR_OP.findall(c):
        op = "M" if op in "=X" else op
        if out and out[-1][1] == op == "M":
            out[-1][0] += int(n)
        else:
            out.append([int(n), op])
    return "".join("%d%s" % (n, op) for n, op in out)


def records(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if not line.startswith("@")]


def query_length(cigar):
    return sum(int(n) for n, op in CIGAR_OP.findall(cigar) if op in "MIS=X")


def main():
    args = sys.argv[1:]
    rebuilt = args[0] == "--rebuilt"
    if rebuilt:
        args = args[1:]
    clear = 0
    if args[0] == "--clear-flags":
        clear = int(args[1], 0)
        args = args[2:]
    exp = records(args[0])
    act = records(args[1])
    bad = 0
    if len(exp) != len(act):
        print("record count %d expected, %d read" % (len(exp), len(act)))
        bad += 1
    for i, (el, al) in enumerate(zip(exp, act)):
        if el == al:
            continue
        e = el.split("\t")
        a = al.split("\t")
        e[1] = str(int(e[1]) & ~clear)
        fe = e[:11]
        fa = a[:11]
        if rebuilt and fe[9] == "*" and not int(fe[1]) & 4 and fe[5] != "*":
            if len(fa[9]) == query_length(fe[5]) and fa[10] == "*":
                fa[9] = "*"
        # Equal CIGARs normalise alike: most records need no normalising.
        if fe[5] != fa[5]:
            fe[5] = cigar_norm(fe[5])
            fa[5] = cigar_norm(fa[5])
        te = sorted(e[11:])
        ta = sorted(a[11:])
        # Equal tag lists hold no MD or NM to drop; most records only
        # change their tags' order.
        if te != ta:
            have = {t[:2] for t in e[11:]}
            ta = [t for t in ta if t[:2] not in ("MD", "NM") or t[:2] in have]
        if fe != fa or te != ta:
            bad += 1
            if bad <= 5:
                print("record %d differs:\n  expected %s\n  read     %s" % (i + 1, "\t".join(fe + te)[:600], "\t".join(fa + ta)[:600]))
    if bad:
        print("%d records differ" % bad)
        sys.exit(1)


if __name__ == "__main__":
    main()
