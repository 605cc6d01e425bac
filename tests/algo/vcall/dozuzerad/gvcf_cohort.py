"""A seeded gVCF cohort writer: one gVCF per sample, as a germline caller
writes them in gVCF mode, with the truth beside.

  gvcf_cohort.py OUTDIR [--samples N] [--length L] [--ploidy 2 | 1,2,3]
                 [--depth D] [--seed S] [--phased] [--ref FASTA]
                 [--contig NAME] [--sites TRUTH.vcf.gz] [--empty I,J]

Writes OUTDIR/ref.fa (+ .fai) unless --ref is given, and for every sample i
(named S<i>, 0-based, ploidy cycling through --ploidy):
  OUTDIR/S<i>.g.vcf.gz (+ .tbi): "##GVCFBlock" lines, ALT NON_REF and
      INFO END declared; variant records where the sample carries an ALT
      (REF, the ALTs it carries, <NON_REF> last; GT:AD:DP:GQ:PL, PGT:PID
      with --phased) and GQ-banded reference blocks (END, GT:DP:GQ:MIN_DP:PL)
      elsewhere; INFO DP, RAW_MQ, MQRankSum, ReadPosRankSum, AS_RAW_MQ and
      an INFO key no program knows (XUNKNOWN);
  OUTDIR/truth_S<i>.vcf: the sample's true genotypes at every site where it
      carries an ALT.
Sites: SNPs, multi-allelic SNPs, insertions, deletions, overlapping
deletions; or the biallelic SNP and indel sites of --sites (REF checked
against the reference). Depths are binomial around D, allele depths
multinomial from the genotype, PLs from a per-read error model over REF,
the carried ALTs and NON_REF. Samples listed by --empty get no data lines.
OUTDIR/list holds the gVCF paths, one a line.
"""
import argparse
import gzip
import math
import os

import sys

import numpy as np
import pysam

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "genotyper"))
from genotyper_reference import genotypes  # noqa: E402

ACGT = "ACGT"
ERR = 0.01
BANDS = [1, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99]  # GQ band starts after 0


def pls_of(ad, ploidy):
    """PLs over the alleles of ad (the last is NON_REF) from a per-read error model."""
    a = len(ad)
    logs = []
    gts = list(genotypes(ploidy, a))
    for c in gts:
        s = 0.0
        for b, n in enumerate(ad):
            if n == 0:
                continue
            p = sum(c[k] / ploidy * ((1 - ERR) if k == b else ERR / (a - 1)) for k in range(a))
            s += n * math.log10(max(p, 1e-300))
        logs.append(s)
    best = max(logs)
    pls = [int(round(-10 * (x - best))) for x in logs]
    return pls, gts


def gq_of(pls):
    s = sorted(pls)
    return min(99, s[1] - s[0]) if len(s) > 1 else 0


def band_of(gq):
    b = 0
    for i, start in enumerate(BANDS):
        if gq >= start:
            b = i + 1
    return b


def gt_text(copies, phased, order=None):
    alleles = []
    for k, n in enumerate(copies):
        alleles += [str(k)] * n
    return ("|" if phased else "/").join(alleles)


def make_sites(ref, rng, length):
    sites = []  # (pos 0-based, REF, [ALTs])
    pos = 120
    while pos < length - 120:
        kind = rng.choice(["snp", "snp", "snp", "multi", "ins", "del", "overlap"])
        r = ref[pos]
        others = [b for b in ACGT if b != r]
        if kind == "snp":
            sites.append((pos, r, [rng.choice(others)]))
        elif kind == "multi":
            alts = list(rng.choice(others, 2, replace=False))
            sites.append((pos, r, alts))
        elif kind == "ins":
            n = int(rng.integers(1, 6))
            sites.append((pos, r, [r + "".join(rng.choice(list(ACGT), n))]))
        elif kind == "del":
            n = int(rng.integers(1, 6))
            sites.append((pos, ref[pos:pos + n + 1], [r]))
        else:
            # a deletion and a variant inside it, carried by different samples
            sites.append((pos, ref[pos:pos + 5], [r]))
            q = pos + 2
            sites.append((q, ref[q], [rng.choice([b for b in ACGT if b != ref[q]])]))
        pos += int(rng.integers(40, 120))
    return sites


def sites_from(path, contig, ref):
    out = []
    with pysam.VariantFile(path) as f:
        for rec in f.fetch(contig) if contig in f.header.contigs else []:
            if rec.alts is None or len(rec.alts) != 1 or rec.alts[0].startswith("<"):
                continue
            if ref[rec.start:rec.start + len(rec.ref)].upper() != rec.ref.upper():
                continue
            if not all(c in ACGT for c in rec.ref.upper() + rec.alts[0].upper()):
                continue
            out.append((rec.start, rec.ref.upper(), [rec.alts[0].upper()]))
    out.sort()
    # keep sites apart so one sample's records never overlap
    kept, end = [], -1
    for s in out:
        if s[0] > end + 1:
            kept.append(s)
            end = s[0] + len(s[1]) - 1
    return kept


def write_sample(outdir, name, ref, contig, length, sites, ploidy, depth, rng, phased, empty):
    truth, records = [], []
    # the sample's genotype at each site
    carried = []
    for k, (pos, r, alts) in enumerate(sites):
        copies = [ploidy] + [0] * len(alts)
        if rng.random() < 0.45:
            for _ in range(ploidy):
                if rng.random() < 0.6:
                    a = int(rng.integers(1, len(alts) + 1))
                    copies[0] -= 1
                    copies[a] += 1
        if copies[0] < ploidy:
            carried.append((pos, r, alts, copies))
    # one sample's records may not overlap: drop a site inside an earlier one
    kept, end = [], -1
    for c in carried:
        if c[0] > end:
            kept.append(c)
            end = c[0] + len(c[1]) - 1
    var_at = {c[0]: c for c in kept}
    pos = 0
    block = None
    window_depth = None

    def flush():
        nonlocal block
        if block is None:
            return
        start, stop, dps, gqs, pls = block
        dp = int(np.median(dps))
        records.append((start, "%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t%s:%d:%d:%d:%s" % (
            contig, start + 1, ref[start], stop, gt_text([ploidy, 0], False), dp, min(gqs), min(dps),
            ",".join(map(str, pls)))))
        block = None

    while pos < length:
        if pos in var_at:
            flush()
            p, r, alts, copies = var_at[pos]
            own = [a for k, a in enumerate(alts) if copies[k + 1] > 0]
            own_copies = [copies[0]] + [copies[k + 1] for k, a in enumerate(alts) if copies[k + 1] > 0]
            d = int(rng.binomial(2 * depth, 0.5))
            frac = [c / ploidy * (1 - ERR) for c in own_copies] + [0.0]
            frac[-1] = 1 - sum(frac)
            ad = [int(x) for x in rng.multinomial(d, frac)]
            pls, gts = pls_of(ad, ploidy)
            best = gts[pls.index(0)]
            fmt = "GT:AD:DP:GQ:PL"
            gt = gt_text(best, phased)
            vals = [gt, ",".join(map(str, ad)), str(d), str(gq_of(pls)), ",".join(map(str, pls))]
            if phased:
                fmt = "GT:AD:DP:GQ:PGT:PID:PL"
                vals[4:4] = [gt, "%d_%s_%s" % (p + 1, r, own[0])]
            mq = 60.0 * 60.0 * d
            info = "DP=%d;RAW_MQ=%.2f;MQRankSum=%.3f;ReadPosRankSum=%.3f;AS_RAW_MQ=%s;XUNKNOWN=%d" % (
                d, mq, rng.normal(), rng.normal(), "|".join(["%.2f" % (3600.0 * n) for n in ad[:-1]] + ["0.00"]),
                int(rng.integers(0, 9)))
            records.append((p, "%s\t%d\t.\t%s\t%s\t.\t.\t%s\t%s\t%s" % (
                contig, p + 1, r, ",".join(own + ["<NON_REF>"]), info, fmt, ":".join(vals))))
            truth.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s" % (
                contig, p + 1, r, ",".join(alts), gt_text(copies, False)))
            pos = p + len(r)
            continue
        if ref[pos] == "N":
            flush()
            pos += 1
            continue
        if pos % 50 == 0 or window_depth is None:
            window_depth = int(rng.binomial(2 * depth, 0.5))
        d = max(0, window_depth + int(rng.integers(-1, 2)))
        pls, _ = pls_of([d, 0], ploidy)
        gq = gq_of(pls)
        if block is not None and (band_of(block[3][0]) != band_of(gq) or block[1] != pos):
            flush()
        if block is None:
            block = [pos, pos + 1, [d], [gq], pls]
        else:
            block[1] = pos + 1
            block[2].append(d)
            block[3].append(gq)
            if gq < min(block[3][:-1]):
                block[4] = pls
        pos += 1
    flush()

    header = ["##fileformat=VCFv4.2",
              '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">',
              '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
              '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">',
              '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype Quality">',
              '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">',
              '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled genotype likelihoods">',
              '##FORMAT=<ID=PGT,Number=1,Type=String,Description="Physical phasing haplotype information">',
              '##FORMAT=<ID=PID,Number=1,Type=String,Description="Physical phasing ID information">',
              '##INFO=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">',
              '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
              '##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description="Raw data for RMS mapping quality">',
              '##INFO=<ID=MQRankSum,Number=1,Type=Float,Description="Z-score of read mapping qualities">',
              '##INFO=<ID=ReadPosRankSum,Number=1,Type=Float,Description="Z-score of read position">',
              '##INFO=<ID=AS_RAW_MQ,Number=1,Type=String,Description="Allele-specific raw data for RMS MQ">',
              '##INFO=<ID=XUNKNOWN,Number=1,Type=Integer,Description="A key no program combines">',
              "##contig=<ID=%s,length=%d>" % (contig, len(ref))]
    lo = 0
    for b in BANDS + [100]:
        header.append("##GVCFBlock%d-%d=minGQ=%d(inclusive),maxGQ=%d(exclusive)" % (lo, b, lo, b))
        lo = b
    header.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s" % name)
    path = os.path.join(outdir, name + ".g.vcf")
    with open(path, "w") as f:
        f.write("\n".join(header) + "\n")
        if not empty:
            for _, line in sorted(records, key=lambda x: x[0]):
                f.write(line + "\n")
    pysam.tabix_index(path, preset="vcf", force=True)
    with open(os.path.join(outdir, "truth_%s.vcf" % name), "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (contig, len(ref)))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n" % name)
        for line in truth:
            f.write(line + "\n")
    return path + ".gz"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--samples", type=int, default=3)
    ap.add_argument("--length", type=int, default=5000)
    ap.add_argument("--ploidy", default="2")
    ap.add_argument("--depth", type=int, default=30)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--phased", action="store_true")
    ap.add_argument("--ref")
    ap.add_argument("--contig", default="chr1")
    ap.add_argument("--sites")
    ap.add_argument("--empty", default="")
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    os.makedirs(a.outdir, exist_ok=True)
    if a.ref:
        with pysam.FastaFile(a.ref) as fa:
            ref = fa.fetch(a.contig).upper()
    else:
        ref = "".join(rng.choice(list(ACGT), a.length))
        with open(os.path.join(a.outdir, "ref.fa"), "w") as f:
            f.write(">%s\n" % a.contig)
            for i in range(0, len(ref), 60):
                f.write(ref[i:i + 60] + "\n")
        pysam.faidx(os.path.join(a.outdir, "ref.fa"))
    length = min(a.length, len(ref))
    sites = sites_from(a.sites, a.contig, ref) if a.sites else make_sites(ref, rng, length)
    sites = [s for s in sites if s[0] + len(s[1]) <= length]
    ploidies = [int(x) for x in a.ploidy.split(",")]
    empty = set(int(x) for x in a.empty.split(",") if x)
    paths = []
    for i in range(a.samples):
        paths.append(write_sample(a.outdir, "S%d" % i, ref, a.contig, length, sites, ploidies[i % len(ploidies)],
                                  a.depth, rng, a.phased, i in empty))
    with open(os.path.join(a.outdir, "list"), "w") as f:
        f.write("\n".join(paths) + "\n")


if __name__ == "__main__":
    main()
