#!/usr/bin/env python3
"""Checks breakend-pair lines against the breakend records of a truth set.

  bnd_check.py TRUTH.vcf.gz LINES.vcf

Every truth breakend (SVTYPE=BND) must have a line on its contig within
20 bp whose ALT has the truth's form: the same bracket, on the same side of
the bases, naming the truth mate's contig with a mate position within 20 bp.
Prints one "missed ..." line per truth breakend without one, then
"truth N matched M"."""
import gzip
import re
import sys

ALT = re.compile(r"^([ACGTN]*)([\[\]])([^:\[\]]+):(\d+)([\[\]])([ACGTN]*)$")


def parse_alt(alt):
    m = ALT.match(alt)
    if not m:
        return None
    before, bracket, contig, pos, _, after = m.groups()
    return bracket, bool(before), contig, int(pos)


def breakends(lines):
    for f in lines:
        if f[0].startswith("#"):
            continue
        a = parse_alt(f[4])
        if a:
            yield f[0], int(f[1]), a


with gzip.open(sys.argv[1], "rt") as t:
    truth = list(breakends(l.rstrip("\n").split("\t") for l in t))
with open(sys.argv[2]) as o:
    ours = list(breakends(l.rstrip("\n").split("\t") for l in o))

matched = 0
for contig, pos, (bracket, first, mate, mate_pos) in truth:
    hit = any(c == contig and abs(p - pos) <= 20 and b == bracket and f == first and m == mate and
              abs(mp - mate_pos) <= 20 for c, p, (b, f, m, mp) in ours)
    if hit:
        matched += 1
    else:
        print("missed %s:%d %s%s:%d" % (contig, pos, bracket, mate, mate_pos))
print("truth %d matched %d" % (len(truth), matched))
