"""The mate-evidence lines of abnormal read pairs, computed from the BAMs with
pysam, one line per read, in no particular order.
Usage: mate_lines.py TUMOR_SAMPLE MIN_MAPQ BAM...

A read gives a line when it is not unmapped, QC-failed or a duplicate, has a
mapping quality (not 255) of at least MIN_MAPQ, is paired, and its pair is
abnormal: mate unmapped (AR 2), mates on one strand (AR 1), or mates on
opposite strands on two contigs or at a distance of at least 1000 or at most
-500 (AR 0; the distance runs from the read to its mate in the read's
direction). The line is filed under the mate's contig and position; mates
without a contig give none."""
import sys

import pysam

tumor, min_mapq = sys.argv[1], int(sys.argv[2])
for path in sys.argv[3:]:
    with pysam.AlignmentFile(path) as bam:
        samples = {rg["ID"]: rg.get("SM") for rg in bam.header.to_dict().get("RG", [])}
        for r in bam.fetch(until_eof=True):
            if r.flag & (0x4 | 0x200 | 0x400) or r.mapping_quality == 255:
                continue
            if r.mapping_quality < min_mapq or not r.flag & 0x1:
                continue
            reverse, mate_reverse = bool(r.flag & 0x10), bool(r.flag & 0x20)
            if r.flag & 0x8:
                ar = 2
            elif reverse == mate_reverse:
                ar = 1
            elif r.next_reference_id != r.reference_id:
                ar = 0
            else:
                d = r.reference_start - r.next_reference_start if reverse else r.next_reference_start - r.reference_start
                if d < 1000 and d > -500:
                    continue
                ar = 0
            if r.next_reference_id < 0:
                continue
            tn = 1 if samples.get(r.get_tag("RG")) == tumor else 0
            print("%s\t%d\t%s\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=%s;aprpos=%d;aprmapq=%d;aprend=%d" % (
                r.next_reference_name, r.next_reference_start + 1, r.query_name, r.flag, ar, tn,
                0 if reverse else 1, r.reference_name, r.reference_start, r.mapping_quality, r.reference_end))
