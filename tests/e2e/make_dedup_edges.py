#!/usr/bin/python3
"""Writes edges.bam (+ .bai): hand-made read pairs for the duplicate-marking
tests, each row one rule of the score-info file.

    make_dedup_edges.py OUT_DIR
"""
import os
import sys

import pysam

HEADER = {
    "HD": {"VN": "1.6", "SO": "coordinate"},
    "SQ": [{"SN": "chrA", "LN": 100000}, {"SN": "chrB", "LN": 100000}],
    "RG": [{"ID": "g1", "SM": "s", "LB": "lib", "PL": "ILLUMINA"}],
}


def record(header, name, flag, contig, pos, cigar, mate_contig, mate_pos, quals=None, length=None, mapq=60):
    r = pysam.AlignedSegment(header)
    r.query_name = name
    r.flag = flag
    r.reference_name = contig
    r.reference_start = pos
    r.mapping_quality = mapq if cigar else 0
    if cigar:
        r.cigarstring = cigar
    n = length if length is not None else (r.infer_query_length() if cigar else 20)
    r.query_sequence = "ACGT" * (n // 4) + "ACGT"[:n % 4]
    r.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + q) for q in (quals or [30] * n)))
    if mate_contig is None:
        r.next_reference_id = -1
        r.next_reference_start = -1
    else:
        r.next_reference_name = mate_contig
        r.next_reference_start = mate_pos
    r.set_tag("RG", "g1")
    return r


def pair(header, name, a, b, flags=(0x63, 0x93), cigars=("20M", "20M"), **kw):
    """Two mates: a and b are (contig, pos); the first flag is read 1's."""
    r1 = record(header, name, flags[0], a[0], a[1], cigars[0], b[0], b[1], **kw)
    r2 = record(header, name, flags[1], b[0], b[1], cigars[1], a[0], a[1], **kw)
    return [r1, r2]


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "edges_unsorted.bam")
    with pysam.AlignmentFile(path, "wb", header=HEADER) as out:
        h = out.header
        rows = []
        # Mates 599, 600 and 601 bases apart.
        rows += pair(h, "d599", ("chrA", 1000), ("chrA", 1599))
        rows += pair(h, "d600", ("chrA", 2000), ("chrA", 2600))
        rows += pair(h, "d601", ("chrA", 3000), ("chrA", 3601))
        # Mates on other contigs, whatever the distance.
        rows += pair(h, "cross", ("chrA", 5000), ("chrB", 5000), flags=(0x61, 0x91))
        # Read 1 says its mate is unmapped, yet the mate is mapped far away:
        # written in fix-mate mode only.
        rows.append(record(h, "munmap", 0x69, "chrA", 8000, "20M", "chrB", 9000))
        rows.append(record(h, "munmap", 0x91, "chrB", 9000, "20M", "chrA", 8000))
        # An unmapped read placed at its far mate's start, and that mate.
        rows.append(record(h, "unplaced", 0x65, "chrB", 12000, None, "chrB", 12000))
        rows.append(record(h, "unplaced", 0x99, "chrB", 12000, "20M", "chrB", 12000))
        # Secondary and supplementary records of a far pair are never written.
        rows += pair(h, "extra", ("chrA", 14000), ("chrB", 14000), flags=(0x61, 0x91))
        rows.append(record(h, "extra", 0x161, "chrA", 14500, "20M", "chrB", 14000))
        rows.append(record(h, "extra", 0x861, "chrA", 14700, "20M", "chrB", 14000))
        # Reverse 5H10M3S at 100: end 110, unclipped 5' 112.
        rows.append(record(h, "clipped", 0x51, "chrA", 100, "5H10M3S", "chrB", 300))
        rows.append(record(h, "clipped", 0xA1, "chrB", 300, "20M", "chrA", 100))
        # Score: qualities below 15 do not count (14 and 15 around the edge).
        quals = [14, 15, 30, 2, 40] * 4
        rows += pair(h, "score", ("chrA", 16000), ("chrB", 16000), flags=(0x61, 0x91), quals=quals)
        # A pair marked as duplicates in the input, and no duplicate here.
        rows += pair(h, "premarked", ("chrA", 22000), ("chrA", 22300), flags=(0x463, 0x493))
        # A mate with no contig although the mate-unmapped bit is clear.
        rows.append(record(h, "nocontig", 0x41, "chrA", 20000, "20M", None, None))
        for r in rows:
            out.write(r)
    sample = os.path.join(out_dir, "edges.bam")
    pysam.sort("-o", sample, path)
    os.unlink(path)
    pysam.index(sample)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_dedup_edges.py OUT_DIR")
    main(sys.argv[1])
