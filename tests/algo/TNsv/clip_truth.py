"""Facts about the kit's structural variants, from the BAMs with pysam, for
the data-evidence checks. Reads count when they are not unmapped, QC-failed
or duplicates and have a mapping quality (not 255).

  clip_truth.py somatic TUMOR.bam truth.somatic.vcf.gz
      one line per breakpoint of a somatic DEL or DUP: contig, the 0-based
      position X where the reads' clips begin or end, the clip type the
      junction gives (R: reads end at X, L: reads start at X) and how many
      tumor reads are clipped so within 10 bases of X
  clip_truth.py germline NORMAL.bam truth.sv.vcf.gz
      one line per breakpoint of the germline set: contig, X, and how many
      normal reads carry the junction (soft-clipped by at least 10 bases
      within 2 bases of X)
  clip_truth.py depth TUMOR.bam CONTIG:POS...
      the tumor depth at each 1-based position, one a line
"""
import sys

import pysam


def usable(r):
    return not r.flag & (0x4 | 0x200 | 0x400) and r.mapping_quality != 255


def clips(r):
    c = r.cigartuples or []
    left = c[0][1] if c and c[0][0] == 4 else 0
    right = c[-1][1] if len(c) > 1 and c[-1][0] == 4 else 0
    return left, right


def records(path):
    with pysam.VariantFile(path) as v:
        for rec in v:
            yield rec.chrom, rec.pos, rec.info.get("SVTYPE"), rec.stop


def count_clipped(bam, contig, x, reach, want, min_clip=1):
    n = 0
    for r in bam.fetch(contig, max(0, x - reach - 200), x + reach + 200):
        if not usable(r):
            continue
        left, right = clips(r)
        if "L" in want and left >= min_clip and abs(r.reference_start - x) <= reach:
            n += 1
        elif "R" in want and right >= min_clip and abs(r.reference_end - x) <= reach:
            n += 1
    return n


mode, bam_path = sys.argv[1], sys.argv[2]
with pysam.AlignmentFile(bam_path) as bam:
    if mode == "somatic":
        for contig, pos, svtype, stop in records(sys.argv[3]):
            # A deletion joins the base at POS to the one after END; a
            # tandem duplication joins END back to POS + 1.
            if svtype == "DEL":
                points = [(pos, "R"), (stop, "L")]
            elif svtype == "DUP":
                points = [(pos, "L"), (stop, "R")]
            else:
                continue
            for x, kind in points:
                print(contig, x, kind, count_clipped(bam, contig, x, 10, kind))
    elif mode == "germline":
        for contig, pos, svtype, stop in records(sys.argv[3]):
            points = [pos] if svtype == "BND" else [pos, stop]
            for x in points:
                print(contig, x, count_clipped(bam, contig, x, 2, "LR", 10))
    elif mode == "depth":
        for where in sys.argv[3:]:
            contig, pos = where.rsplit(":", 1)
            x = int(pos) - 1
            print(sum(1 for r in bam.fetch(contig, x, x + 1)
                      if usable(r) and r.reference_start <= x < r.reference_end))
