"""TNcnv's .het files of the small kit against its truth, as a new user
would judge them.

  kit_het_check.py KIT OUT

prints three numbers: the share of the truth's heterozygous SNPs (GT 0/1)
in the targets with normal depth 15 or more (reads counted as TNcnv counts
them) that OUT_normal.het holds; then the mean |ALT/(ALT+REF) - 0.5| of the
tumor sites inside the kit's chr2 arm gain, and the same outside it.
"""
import sys

import pysam

kit, out = sys.argv[1], sys.argv[2]
targets = {}
for line in open(kit + "/targets.bed"):
    if line.startswith(("#", "track", "browser")):
        continue
    c, s, e = line.split()[:3]
    targets.setdefault(c, []).append((int(s), int(e)))


def in_targets(c, p):
    return any(s <= p < e for s, e in targets.get(c, []))


def keep(r):
    return not r.flag & 0xD04 and r.mapping_quality >= 30


found = set()
for line in open(out + "_normal.het"):
    f = line.split("\t")
    if f[0] != "CONTIG":
        found.add((f[0], int(f[1]) - 1))

want = 0
hit = 0
with pysam.VariantFile(kit + "/truth.vcf.gz") as truth, pysam.AlignmentFile(kit + "/normal.bam") as bam:
    for rec in truth:
        gt = rec.samples[0]["GT"]
        if sorted(gt) != [0, 1] or len(rec.ref) != 1 or len(rec.alts[0]) != 1:
            continue
        p = rec.pos - 1
        if not in_targets(rec.chrom, p):
            continue
        depth = sum(x[0] for x in bam.count_coverage(rec.chrom, p, p + 1, quality_threshold=20, read_callback=keep))
        if depth < 15:
            continue
        want += 1
        hit += (rec.chrom, p) in found

gain = None
for line in open(kit + "/truth.somatic.cnv.bed"):
    f = line.split("\t")
    if f[0] == "chr2" and f[3] == "ARM_GAIN":
        gain = (int(f[1]), int(f[2]))
inside, outside = [], []
for line in open(out + "_tumor.het"):
    f = line.rstrip("\n").split("\t")
    if f[0] == "CONTIG":
        continue
    ref, alt = int(f[2]), int(f[3])
    d = abs(alt / (alt + ref) - 0.5)
    (inside if f[0] == "chr2" and gain[0] <= int(f[1]) - 1 < gain[1] else outside).append(d)
print("%.4f %d %d" % (hit / want if want else 0.0, hit, want))
print("%.4f %d" % (sum(inside) / len(inside) if inside else 0.0, len(inside)))
print("%.4f %d" % (sum(outside) / len(outside) if outside else 0.0, len(outside)))
