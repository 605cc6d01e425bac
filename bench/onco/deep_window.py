#!/usr/bin/python3
"""Makes a deep tumor/normal window for the power-table benchmark: the reads
of one window of TUMOR.bam and NORMAL.bam, each copied COPIES times under
new names (name + "_" + copy), sorted and indexed.

  deep_window.py TUMOR.bam NORMAL.bam CONTIG:START-END COPIES OUT_DIR
"""
import os
import sys

import pysam


def copy_window(src, region, copies, out_path):
    contig, span = region.split(":")
    start, end = (int(x) for x in span.replace(",", "").split("-"))
    with pysam.AlignmentFile(src) as bam:
        reads = list(bam.fetch(contig, start - 1, end))
        unsorted = out_path + ".unsorted.bam"
        with pysam.AlignmentFile(unsorted, "wb", header=bam.header) as out:
            for k in range(copies):
                for r in reads:
                    r2 = pysam.AlignedSegment.fromstring(r.to_string(), bam.header)
                    r2.query_name = "%s_%d" % (r.query_name, k)
                    out.write(r2)
    pysam.sort("-o", out_path, unsorted)
    os.unlink(unsorted)
    pysam.index(out_path)


if __name__ == "__main__":
    tumor, normal, region, copies, out_dir = sys.argv[1:6]
    os.makedirs(out_dir, exist_ok=True)
    copy_window(tumor, region, int(copies), os.path.join(out_dir, "tumor.bam"))
    copy_window(normal, region, int(copies), os.path.join(out_dir, "normal.bam"))
