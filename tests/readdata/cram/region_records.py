"""The records htslib (through pysam) gives for each region of a CRAM file,
as name, flag and 1-based position, one block per region after a "==" line:
the same records `samtools view FILE REGION` prints, from one process for
all the regions instead of one per region.

    region_records.py CRAM FASTA REGIONS_FILE    (one contig:start-end a line)
"""
import sys

import pysam

cram, fasta, regions = sys.argv[1:4]
# Only the fields printed and those a range is decided on (name, flag,
# contig, position, mapping quality, CIGAR): htslib then skips decoding the
# bases, qualities and tags, most of its time here.
f = pysam.AlignmentFile(cram, "rc", reference_filename=fasta, format_options=[b"required_fields=0x3f"])
out = []
for region in open(regions).read().split():
    contig, span = region.rsplit(":", 1)
    start, end = span.split("-")
    out.append("==")
    for a in f.fetch(contig, int(start) - 1, int(end)):
        out.append("%s\t%d\t%d" % (a.query_name, a.flag, a.reference_start + 1))
print("\n".join(out))
