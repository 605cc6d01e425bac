#!/usr/bin/env python3
"""Checks deletion/duplication lines of the clipped-point pairing against a
truth set of structural variants.

  clip_pairs_check.py TRUTH.vcf.gz DATA.vcf.gz LINES

A truth DEL or DUP is expected when the data file (TNsv's clipped points)
holds both of its junction's points with a mean mapping quality of at least
5 within 10 bp: a deletion's right-clipped point at POS and left-clipped
point at END, a duplication's left-clipped point at POS and right-clipped
point at END. Every expected event must have a line of its type whose POS
and END lie within 10 bp of the truth's, and no line may lie farther than
200 bp from a truth event of its contig. An event whose two points' reads
differ where they overlap (a base error in a clipped consensus) cannot be
joined exactly: it is listed as "reads differ ..." and not expected. Prints
one line per fault (starting "missed" or "far line"), then
"expected N found M lines L"."""
import gzip
import sys


def records(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def info(field):
    out = {}
    for item in field.split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


truth = []
for f in records(sys.argv[1]):
    i = info(f[7])
    truth.append((f[0], int(f[1]), int(i.get("END", f[1])), i["SVTYPE"]))

points = []
for f in records(sys.argv[2]):
    i = info(f[7])
    rct, tmapq = int(i["rct"]), int(i["tmapq"])
    # The read of the point: a left clip precedes its anchor, a right clip follows it.
    read = i["alt"] + i["ref"] if i["type"] == "L" else i["ref"] + i["alt"]
    points.append((f[0], int(f[1]), i["type"], tmapq / rct if rct else 0.0, read, len(i["ref"]), len(i["alt"])))


def well_mapped(contig, pos, side):
    return [pt for pt in points if pt[0] == contig and pt[2] == side and abs(pt[1] - pos) <= 10 and pt[3] >= 5]


def reads_agree(r, l):
    """Whether r's read and l's read are equal where they overlap, with l's
    read placed at most 10 bases left of where the clip lengths put it."""
    s1, s2 = r[4], l[4]
    for i in range(11):
        d = r[5] - l[6] - i
        a, b = max(d, 0), max(-d, 0)
        n = min(len(s1) - a, len(s2) - b)
        if n > 0 and s1[a:a + n] == s2[b:b + n]:
            return True
    return False


lines = []
with open(sys.argv[3]) as f:
    for line in f:
        g = line.rstrip("\n").split("\t")
        lines.append((g[0], int(g[1]), int(info(g[7])["END"]), info(g[7])["SVTYPE"]))

faults = []
expected = found = 0
for contig, pos, end, kind in truth:
    if kind not in ("DEL", "DUP"):
        continue
    first, second = ("R", "L") if kind == "DEL" else ("L", "R")
    rs = well_mapped(contig, pos if first == "R" else end, "R")
    ls = well_mapped(contig, pos if first == "L" else end, "L")
    if not (rs and ls):
        continue
    if not any(reads_agree(r, l) for r in rs for l in ls):
        # A base differs between the two sides' reads (a sequencing error in
        # a clipped consensus): the exact join cannot see this junction.
        print("reads differ %s %s:%d-%d" % (kind, contig, pos, end))
        continue
    expected += 1
    if any(c == contig and k == kind and abs(p - pos) <= 10 and abs(e - end) <= 10 for c, p, e, k in lines):
        found += 1
    else:
        faults.append("missed %s %s:%d-%d" % (kind, contig, pos, end))

for contig, pos, end, kind in lines:
    near = any(c == contig and min(abs(pos - p), abs(pos - e)) <= 200 and min(abs(end - p), abs(end - e)) <= 200
               for c, p, e, _ in truth)
    if not near:
        faults.append("far line %s %s:%d-%d" % (kind, contig, pos, end))

for fault in faults:
    print(fault)
print("expected %d found %d lines %d" % (expected, found, len(lines)))
