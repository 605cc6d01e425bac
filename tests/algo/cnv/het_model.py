"""The heterozygous-site pileups computed with pysam and scipy, for the
comparison with TNcnv's .het files.

  het_model.py REF.fa TARGETS.bed NORMAL_SAMPLE TUMOR_SAMPLE OUT BAM...

writes OUT_normal.het and OUT_tumor.het. A base counts when its read is
not unmapped, secondary, duplicate or supplementary, has mapping quality
30 or more and belongs to the sample, and the base's quality is 20 or more;
A/C/G/T from count_coverage, N counted over the aligned pairs.
"""
import sys

import pysam
from scipy.stats import binom

ref_path, bed, normal, tumor, out = sys.argv[1:6]
bams = [pysam.AlignmentFile(p) for p in sys.argv[6:]]
fasta = pysam.FastaFile(ref_path)
MIN_READS, P_THRESH = 15, 0.05


def callback(sample):
    def keep(r):
        return (not r.flag & 0xD04 and r.mapping_quality >= 30
                and r.get_tag("RG") in groups[sample])
    return keep


groups = {}
samples = {}
for bam in bams:
    for rg in bam.header.to_dict().get("RG", []):
        groups.setdefault(rg["SM"], set()).add(rg["ID"])
        samples.setdefault(bam.filename, set()).add(rg["SM"])

positions = {}
for line in open(bed):
    c, s, e = line.split()[:3]
    positions.setdefault(c, set()).update(range(int(s), int(e)))


def counts(sample, c, s, e):
    keep = callback(sample)
    total = [[0] * (e - s) for _ in range(5)]
    for bam in bams:
        # A file without the sample's read groups adds nothing to its counts.
        if sample not in samples.get(bam.filename, ()):
            continue
        acgt = bam.count_coverage(c, s, e, quality_threshold=20, read_callback=keep)
        for k in range(4):
            for i in range(e - s):
                total[k][i] += acgt[k][i]
        for r in bam.fetch(c, s, e):
            if not keep(r):
                continue
            # Only a read with an N has one to count: the others skip the
            # walk over their aligned pairs, most of this model's time.
            if "N" not in r.query_sequence:
                continue
            for q, p in r.get_aligned_pairs(matches_only=True):
                if s <= p < e and r.query_sequence[q] == "N" and r.query_qualities[q] >= 20:
                    total[4][p - s] += 1
    return total


def site(slots, ref_base, test):
    n = sum(slots[:4])
    if n + slots[4] < MIN_READS:
        return None
    top = max(slots)
    if test:
        if top == n or top == 0 or n < top:
            return None
        if not 2 * binom.cdf(n - top, n, 0.5) > P_THRESH:
            return None
    code = "ACGT".find(ref_base.upper())
    r = slots[code] if code >= 0 else slots[4]
    a = n - r if code >= 0 else n
    return (r, a) if r or a else None


lines = {normal: [], tumor: []}
for c in fasta.references:
    if c not in positions:
        continue
    ps = sorted(positions[c])
    s, e = ps[0], ps[-1] + 1
    seq = fasta.fetch(c, s, e)
    nc, tc = counts(normal, c, s, e), counts(tumor, c, s, e)
    for p in ps:
        i = p - s
        got = site([nc[k][i] for k in range(5)], seq[i], True)
        if not got:
            continue
        lines[normal].append("%s\t%d\t%d\t%d\n" % (c, p + 1, got[0], got[1]))
        got = site([tc[k][i] for k in range(5)], seq[i], False)
        if got:
            lines[tumor].append("%s\t%d\t%d\t%d\n" % (c, p + 1, got[0], got[1]))
for sample, suffix in ((normal, "_normal.het"), (tumor, "_tumor.het")):
    with open(out + suffix, "w") as f:
        f.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
        f.writelines(lines[sample])
