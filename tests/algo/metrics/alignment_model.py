#!/usr/bin/python3
"""The two AlignmentStat columns whose rules differ from Picard's, computed
from a BAM by those rules, printed as a Picard-style metrics table:

    alignment_model.py IN.bam

MEAN_READ_LENGTH: stored bases over all primary reads (QC-failed ones too;
Picard takes the passing reads only). PCT_CHIMERAS: a reverse read counts as
chimeric when its mate starts at or after its end, 0-based and exclusive
(Picard also when the mate starts on the read's last base); a forward read
when its start plus the template length is not above its start, in signed
arithmetic.
"""
import sys

import pysam

cats = {c: {"reads": 0, "bases": 0, "cand": 0, "chim": 0} for c in ("FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR",
                                                                     "UNPAIRED")}
for r in pysam.AlignmentFile(sys.argv[1]):
    if r.is_secondary or r.is_supplementary:
        continue
    names = ["UNPAIRED"] if not r.is_paired else ["FIRST_OF_PAIR" if r.is_read1 else "SECOND_OF_PAIR", "PAIR"]
    cand = chim = 0
    if not r.is_qcfail and not r.is_unmapped:
        if r.is_paired and not r.mate_is_unmapped:
            if not r.has_tag("MQ") or (r.mapping_quality >= 20 and r.get_tag("MQ") >= 20):
                cand = 1
                t = r.template_length
                chim = int(abs(t) > 100000 or r.reference_id != r.next_reference_id or
                           r.is_reverse == r.mate_is_reverse or
                           (not r.is_reverse and r.reference_start + t <= r.reference_start) or
                           (r.is_reverse and r.next_reference_start >= r.reference_end) or r.has_tag("SA"))
        elif r.mapping_quality >= 20:
            cand, chim = 1, int(r.has_tag("SA"))
    for n in names:
        c = cats[n]
        c["reads"] += 1
        c["bases"] += r.query_length
        c["cand"] += cand
        c["chim"] += chim

print("## METRICS CLASS\tmodel")
print("CATEGORY\tMEAN_READ_LENGTH\tPCT_CHIMERAS")
for n, c in cats.items():
    if c["reads"]:
        print("%s\t%.6f\t%.6f" % (n, c["bases"] / c["reads"], c["chim"] / c["cand"] if c["cand"] else 0))
