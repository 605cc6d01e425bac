#!/usr/bin/python3
# The peer of examples/python/depth.py: per-base depth of every contig from
# pysam's count_coverage (no base-quality threshold, the default read filter:
# not unmapped, secondary, QC-failed or duplicate), the four bases summed.
#   pysam_depth.py IN.bam OUT.tsv
import sys

import pysam

bam = pysam.AlignmentFile(sys.argv[1])
with open(sys.argv[2], "w") as out:
    for contig, length in zip(bam.references, bam.lengths):
        a, c, g, t = bam.count_coverage(contig, 0, length, quality_threshold=0, read_callback="all")
        out.write("".join("%s\t%d\t%d\n" % (contig, i + 1, a[i] + c[i] + g[i] + t[i]) for i in range(length)))
