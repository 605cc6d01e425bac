#!/usr/bin/env python3
"""Oracle of the read-back of the aligner's answers for the point reads
(RS) and the deletion/duplication singles (DS).

usage: readback_oracle.py SAM TARGETS

TARGETS lines: "RS contig index position" for every point of the selection
(index within its contig's selection), "DS index first second" for every
single candidate. Prints "RS contig index hitContig hitPosition" for every
point a read placed and "DS index second" for every single, after reading
the SAM as the pipeline does: header and unmapped lines skipped, the name
split at its first and last "_"; a point takes its first placement, then
any placement on its own contig nearer to its position (or its first on its
own contig); a single takes a forward placement on its own contig nearer
to its first position than its second is.
"""
import sys

points, singles = {}, {}
with open(sys.argv[2]) as f:
    for line in f:
        x = line.split()
        if x[0] == "RS":
            points[(x[1], int(x[2]))] = int(x[3])
        elif x[0] == "DS":
            singles[int(x[1])] = [int(x[2]), int(x[3])]

hits = {}
with open(sys.argv[1]) as f:
    for line in f:
        if line.startswith("@"):
            continue
        x = line.rstrip("\n").split("\t")
        flag, rname, pos = int(x[1]), x[2], int(x[3])
        if flag & 4:
            continue
        first, last = x[0].index("_"), x[0].rindex("_")
        prefix, middle, index = x[0][:first], x[0][first + 1:last], int(x[0][last + 1:])
        if prefix == "RS":
            p0 = points[(middle, index)]
            h = hits.get((middle, index))
            own = middle == rname
            if h is None or (own and (h[0] != middle or abs(pos - p0) < abs(h[1] - p0))):
                hits[(middle, index)] = (rname, pos)
        elif prefix == "DS" and not flag & 16 and middle == rname:
            s = singles[index]
            if abs(pos - s[0]) < abs(s[1] - s[0]):
                s[1] = pos

for (contig, index), (rname, pos) in sorted(hits.items()):
    print("RS", contig, index, rname, pos)
for index, s in sorted(singles.items()):
    print("DS", index, s[1])
