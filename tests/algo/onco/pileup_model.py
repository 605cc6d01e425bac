#!/usr/bin/python3
"""An independent model of the somatic caller's first screening pass.

    pileup_model.py REF.fa BAM SAMPLE MIN_BASE_QUAL MIN_MAP_QUAL

Prints "contig<TAB>pos<TAB>ref_count<TAB>alt_count<TAB>depth" (0-based pos)
for every locus some read of SAMPLE covers. Reads: not unmapped, secondary,
QC-failed or duplicate, mapping quality at least MIN_MAP_QUAL and not 255.
Every base of an M/=/X or D block inside the read's fragment counts in the
depth; a matched base of quality above MIN_BASE_QUAL counts as alternate
when it differs from the reference or is a block's first (last) base next
to an I, D or S operation, else as reference; a deleted base counts as
alternate when MIN_BASE_QUAL is at most 29. For a pair of short insert (at
most 100, not 0) on opposite strands, only the fragment counts.
"""
import collections
import sys

import pysam

EDGE = {pysam.CINS, pysam.CDEL, pysam.CSOFT_CLIP}
MATCH = {pysam.CMATCH, pysam.CEQUAL, pysam.CDIFF}


def fragment(r):
    start, end = r.reference_start, r.reference_end
    tlen = r.template_length
    if tlen == 0 or tlen > 100 or (r.flag & 0xD) != 1 or r.is_reverse == r.mate_is_reverse:
        return start, end
    mate = r.next_reference_start
    if r.is_reverse:
        if end > mate + 1:
            start = max(start, mate)
    elif start <= mate + tlen:
        end = min(end, start + abs(tlen))
    return start, end


def main(ref_path, bam_path, sample, min_bq, min_mq):
    min_bq, min_mq = int(min_bq), int(min_mq)
    fasta = pysam.FastaFile(ref_path)
    bam = pysam.AlignmentFile(bam_path)
    groups = {rg["ID"] for rg in bam.header.to_dict().get("RG", []) if rg.get("SM") == sample}
    counts = collections.defaultdict(lambda: [0, 0, 0])
    for contig in bam.references:
        ref = fasta.fetch(contig)
        for r in bam.fetch(contig):
            if r.flag & 0x704 or r.mapping_quality == 255 or r.mapping_quality < min_mq:
                continue
            if not r.has_tag("RG") or r.get_tag("RG") not in groups:
                continue
            lo, hi = fragment(r)
            quals = r.query_qualities
            seq = r.query_sequence
            ops = r.cigartuples
            pos, qpos = r.reference_start, 0
            for k, (op, length) in enumerate(ops):
                prev = ops[k - 1][0] if k > 0 else None
                nxt = ops[k + 1][0] if k + 1 < len(ops) else None
                if op in MATCH:
                    for j in range(length):
                        p = pos + j
                        if lo <= p < hi:
                            c = counts[(contig, p)]
                            c[2] += 1
                            if quals[qpos + j] > min_bq:
                                clash = (j == 0 and prev in EDGE) or (j == length - 1 and nxt in EDGE)
                                c[1 if clash or seq[qpos + j] != ref[p] else 0] += 1
                    pos += length
                    qpos += length
                elif op == pysam.CDEL:
                    for j in range(length):
                        p = pos + j
                        if lo <= p < hi:
                            c = counts[(contig, p)]
                            c[2] += 1
                            if min_bq <= 29:
                                c[1] += 1
                    pos += length
                elif op == pysam.CREF_SKIP:
                    pos += length
                elif op in (pysam.CINS, pysam.CSOFT_CLIP):
                    qpos += length
    for (contig, p), c in sorted(counts.items(), key=lambda kv: (bam.references.index(kv[0][0]), kv[0][1])):
        print("%s\t%d\t%d\t%d\t%d" % (contig, p, c[0], c[1], c[2]))


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit("usage: pileup_model.py REF.fa BAM SAMPLE MIN_BASE_QUAL MIN_MAP_QUAL")
    main(*sys.argv[1:])
