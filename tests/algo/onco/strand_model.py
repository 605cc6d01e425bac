#!/usr/bin/python3
"""An independent model (pysam, scipy) of the strand values FS and SOR of a
tumor/normal caller's SNV records, from the pileup of the BAMs: per sample
the forward/reverse counts of the reads showing the REF or the ALT base at
the position (not secondary, QC-failed or duplicate; mapping quality 1 to
254; base quality above 5; the base inside the sequenced fragment of a
short-insert pair), a second table of the reads whose mapping and base
qualities both exceed 16; the samples' tables summed (SOR: every non-empty
table; FS: tables of more than two reads). FS is the Phred-scaled larger of
the two tables' two-sided Fisher p-values (scipy.stats.fisher_exact; tables
above 400 reads scaled to 200), SOR the symmetric odds ratio of the table
plus one.

    strand_model.py VCF TUMOR_BAM NORMAL_BAM

Output per SNV record: "CONTIG POS ALT FS SOR" ("." for both when no read
of either sample is at the position).
"""
import math
import sys

import pysam
from scipy.stats import fisher_exact

FISHER_TOTAL = 200


def fragment_window(r):
    """The read's span, less what reaches past a short inward mate's end."""
    start, end = r.reference_start, r.reference_end
    isize = r.template_length
    if isize > 100 or isize == 0 or (r.flag & 0xD) != 1:
        return start, end
    if r.is_reverse == r.mate_is_reverse:
        return start, end
    mate = r.next_reference_start
    if r.is_reverse:
        if end > mate + 1:
            start = max(start, mate)
    elif r.reference_start <= mate + isize:
        end = min(end, r.reference_start + abs(isize))
    return start, end


def p_of(table):
    a, b, c, d = table
    n = a + b + c + d
    if 2 * FISHER_TOTAL < n:
        a, b, c, d = (x * FISHER_TOTAL // n for x in (a, b, c, d))
    return min(1.0, fisher_exact([[a, b], [c, d]], alternative="two-sided")[1])


def sor_of(table):
    a, b, c, d = (x + 1.0 for x in table)
    r = (a * d) / (b * c)
    return math.log((r + 1 / r) * (min(a, b) / max(a, b)) / (min(c, d) / max(c, d)))


def tables(bam, contig, pos, ref, alt):
    t, q, seen = [0, 0, 0, 0], [0, 0, 0, 0], 0
    for r in bam.fetch(contig, pos, pos + 1):
        if r.is_unmapped or r.flag & 0x704 or r.mapping_quality == 255 or r.reference_end <= pos:
            continue
        seen += 1
        if r.mapping_quality < 1 or r.query_qualities is None:
            continue
        start, end = fragment_window(r)
        if not start <= pos < end:
            continue
        base = None
        for qp, rp in r.get_aligned_pairs(matches_only=True):
            if rp == pos:
                base = qp
                break
        if base is None:
            continue
        b, bq = r.query_sequence[base], r.query_qualities[base]
        if bq <= 5 or b not in (ref, alt):
            continue
        cell = (0 if b == ref else 2) + (1 if r.is_reverse else 0)
        t[cell] += 1
        if min(r.mapping_quality, bq) > 16:
            q[cell] += 1
    return t, q, seen


def main():
    vcf, tumor, normal = sys.argv[1:4]
    bams = [pysam.AlignmentFile(tumor), pysam.AlignmentFile(normal)]
    with pysam.VariantFile(vcf) as f:
        for rec in f:
            if len(rec.ref) != 1 or len(rec.alts) != 1 or len(rec.alts[0]) != 1:
                continue
            sor_t, fs_t, fs_q, seen = [0] * 4, [0] * 4, [0] * 4, 0
            for bam in bams:
                t, q, n = tables(bam, rec.chrom, rec.pos - 1, rec.ref, rec.alts[0])
                seen += n
                if sum(t) > 0:
                    sor_t = [x + y for x, y in zip(sor_t, t)]
                if sum(t) > 2:
                    fs_t = [x + y for x, y in zip(fs_t, t)]
                if sum(q) > 2:
                    fs_q = [x + y for x, y in zip(fs_q, q)]
            if not seen:
                print("%s\t%d\t%s\t.\t." % (rec.chrom, rec.pos, rec.alts[0]))
                continue
            fs = max(0.0, -10 * math.log10(max(p_of(fs_q), p_of(fs_t))))
            print("%s\t%d\t%s\t%.3f\t%.3f" % (rec.chrom, rec.pos, rec.alts[0], fs, sor_of(sor_t)))


if __name__ == "__main__":
    main()
