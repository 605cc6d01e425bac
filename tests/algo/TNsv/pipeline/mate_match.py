"""An independent model of the read-pair check over real data: the reads of
the BAMs that join their pair's mate-evidence line, with pysam.
Usage: mate_match.py MATE_FILE MIN_MAPQ TUMOR_BAM NORMAL_BAM

Prints one line per accepted read:
  name contig pos category forward tumor end [mate_contig mate_pos mate_end]
(positions 0-based; the mate fields only for pairs with a mapped mate)."""
import gzip
import sys

import pysam

mate_file, min_mapq, tumor_bam, normal_bam = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
INT_MAX = 2**31 - 1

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


for path, tumor in ((tumor_bam, 1), (normal_bam, 0)):
    with pysam.AlignmentFile(path) as bam:
        for r in bam.fetch(until_eof=True):
            if r.mapping_quality == 255 or r.mapping_quality < min_mapq:
                continue
            if not r.flag & 0x1 or r.flag & 0x4 or r.flag & (0x100 | 0x800):
                continue
            forward = 0 if r.flag & 0x10 else 1
            head = "%s %s %d" % (r.query_name, r.reference_name, r.reference_start)
            if r.flag & 0x8:
                print("%s 2 %d %d %d" % (head, forward, tumor, r.reference_end))
                continue
            here = [c for c in lines.get(r.query_name, [])
                    if c[0] == r.reference_name and int(c[1]) - 1 == r.reference_start]
            if len(here) != 1:
                continue
            col = here[0]
            category = 1 if bool(int(col[5]) & 0x10) == bool(r.flag & 0x10) else 0
            info = info_of(col)
            if info["AR"] != category or info["TN"] != tumor or info["aprmapq"] < 0:
                continue
            if info["aprpos"] == INT_MAX or info["aprend"] == INT_MAX or info["aprpos"] != r.next_reference_start:
                continue
            mate = info["aprrname"]
            if mate.encode() < r.reference_name.encode():
                continue
            if mate == r.reference_name and r.next_reference_start <= r.reference_start:
                continue
            print("%s %d %d %d %d %s %d %d" % (head, category, forward, tumor, r.reference_end, mate,
                                               r.next_reference_start, info["aprend"]))
