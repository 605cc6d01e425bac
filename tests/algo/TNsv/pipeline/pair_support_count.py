"""An independent count of the read pairs that support junction windows, with
pysam, for the read-pair clustering tests.
Usage: pair_support_count.py WINDOWS MATE_FILE MIN_MAPQ TUMOR_BAM NORMAL_BAM

WINDOWS has one window per line:
  id class side contig lower upper [partner_contig partner_lower partner_upper]
(class 0/1 breakend pairs, 2 insertions; side 0 'L', 1 'R'; 0-based read
starts in [lower, upper)). A read is accepted when it is paired, mapped,
primary, not a duplicate or QC failure, its mapping quality is not 255 and
at least MIN_MAPQ, and either its mate is unmapped (class 2) or its pair's
mate-evidence line agrees with it and the read is the pair's leftmost
(contig name, then position). A breakend window counts accepted reads of
its class on its side's strand ('R' forward) whose mate lies in the partner
window; an insertion window counts mate-unmapped reads on its side's strand.

Prints per id: f10 f11 f12 f13, the four counts of the record: breakend
pairs count tumor reads in f12 and normal reads in f13; insertions tumor
forward, tumor reverse, normal forward, normal reverse."""
import gzip
import sys

import pysam

windows_path, mate_file, min_mapq, tumor_bam, normal_bam = sys.argv[1:6]
min_mapq = int(min_mapq)
INT_MAX = 2**31 - 1

windows = []
ids = []
for text in open(windows_path):
    col = text.split()
    if not col:
        continue
    w = {"id": col[0], "cls": int(col[1]), "side": int(col[2]), "contig": col[3], "lo": int(col[4]),
         "hi": int(col[5])}
    if len(col) > 6:
        w.update({"pc": col[6], "plo": int(col[7]), "phi": int(col[8])})
    windows.append(w)
    if col[0] not in ids:
        ids.append(col[0])
by_contig = {}
for w in windows:
    by_contig.setdefault(w["contig"], []).append(w)

lines = {}
with gzip.open(mate_file, "rt") as f:
    for text in f:
        if text.startswith("#"):
            continue
        col = text.rstrip("\n").split("\t")
        lines.setdefault(col[2], []).append(col)


def info_of(col):
    values = {"AR": 4, "TN": -1, "aprrname": "", "aprpos": INT_MAX, "aprmapq": -1, "aprend": INT_MAX}
    for item in col[7].split(";"):
        key, _, value = item.partition("=")
        if key in values:
            values[key] = value if key == "aprrname" else int(value)
    return values


def accepted(r, tumor):
    """(category, mate contig, mate position) or None."""
    if r.mapping_quality == 255 or r.mapping_quality < min_mapq:
        return None
    if not r.flag & 0x1 or r.flag & (0x4 | 0x100 | 0x200 | 0x400 | 0x800):
        return None
    if r.flag & 0x8:
        return (2, None, None)
    here = [c for c in lines.get(r.query_name, [])
            if c[0] == r.reference_name and int(c[1]) - 1 == r.reference_start]
    if len(here) != 1:
        return None
    col = here[0]
    category = 1 if bool(int(col[5]) & 0x10) == bool(r.flag & 0x10) else 0
    info = info_of(col)
    if info["AR"] != category or info["TN"] != tumor or info["aprmapq"] < 0:
        return None
    if info["aprpos"] == INT_MAX or info["aprend"] == INT_MAX or info["aprpos"] != r.next_reference_start:
        return None
    mate = info["aprrname"]
    if mate.encode() < r.reference_name.encode():
        return None
    if mate == r.reference_name and r.next_reference_start <= r.reference_start:
        return None
    return (category, mate, r.next_reference_start)


counts = {i: [0, 0, 0, 0] for i in ids}
for path, tumor in ((tumor_bam, 1), (normal_bam, 0)):
    with pysam.AlignmentFile(path) as bam:
        for r in bam.fetch(until_eof=True):
            if r.flag & 0x4 or r.reference_name not in by_contig:
                continue
            got = accepted(r, tumor)
            if got is None:
                continue
            category, mate, mate_pos = got
            side = 0 if r.flag & 0x10 else 1
            pos = r.reference_start
            for w in by_contig[r.reference_name]:
                if w["cls"] != category or w["side"] != side or not w["lo"] <= pos < w["hi"]:
                    continue
                c = counts[w["id"]]
                if category == 2:
                    c[(0 if side else 1) + (0 if tumor else 2)] += 1
                elif w["pc"] == mate and w["plo"] <= mate_pos < w["phi"]:
                    c[2 if tumor else 3] += 1
for i in ids:
    print(i, *counts[i])
