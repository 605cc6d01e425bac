#!/usr/bin/python3
# The peer of examples/python/readdump.py: the same line per read from pysam,
# for the reads the driver keeps by default (flag & 1796 == 0), in the same
# order (contigs in header order, then by start). A read without read group
# has no contig names; a mate without position reads 4294967295.
#   pysam_dump.py IN.bam [CONTIG] > reads.tsv
import array
import sys

import pysam

LETTERS = "MIDNSHP=XB"


def blocks(read):
    out = []
    ref, query = read.reference_start, 0
    for op, n in read.cigartuples or []:
        if op == 5:
            continue
        r0, q0 = ref, query
        if op in (0, 2, 3, 7, 8):
            ref += n
        if op in (0, 1, 4, 7, 8):
            query += n
        out.append((LETTERS[op], r0, ref, q0, query))
    return out


def value(v, kind):
    if isinstance(v, array.array):
        return tuple(v)
    # pysam reads an I value as signed; the format's is unsigned.
    return v & 0xffffffff if kind == "I" else v


bam = pysam.AlignmentFile(sys.argv[1])
for read in bam.fetch(sys.argv[2] if len(sys.argv) > 2 else None):
    if read.flag & 1796:
        continue
    grouped = read.has_tag("RG")
    quals = read.query_qualities
    if quals is None and read.query_length:
        quals = [255] * read.query_length
    mate_chr = read.next_reference_name if grouped and read.next_reference_id >= 0 else None
    end = read.reference_end if read.reference_end is not None else read.reference_start
    print("\t".join(str(v) for v in (
        read.query_name, read.flag, read.reference_name if grouped else None, read.reference_start, end,
        mate_chr, read.next_reference_start & 0xffffffff, read.template_length, read.mapping_quality,
        read.cigarstring or "", read.query_sequence, None if quals is None else list(quals),
        read.get_tag("RG") if grouped else None, blocks(read),
        [(tag, value(v, kind)) for tag, v, kind in read.get_tags(with_value_type=True)])))
