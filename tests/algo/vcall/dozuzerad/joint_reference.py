"""An independent model of the joint genotyper's per-sample values, checked
against its output.

  joint_reference.py REF.fa OUT.vcf.gz IN.g.vcf.gz ...

For every output record and sample, from the sample's own gVCF record at
that position (the one starting there, else the one covering it):
  - PL[g] = input PL[map(g)] - min over g' of input PL[map(g')], the map
    taking each output allele to the input allele of the same sequence
    (both extended to the longer REF), "*" to the input's deletion allele
    and absent alleles to NON_REF;
  - AD[k] = input AD[map(k)], or (DP, 0, ...) without AD; DP = MIN_DP or DP;
  - INFO DP = the sum over inputs of their INFO DP, or of their samples' DP;
  - the GT equals the sample's truth (truth_<sample>.vcf beside its gVCF, a
    block meaning hom-REF) where its DP is at least 10.
Prints one line per mismatch and a summary "checked N pl M gt G/T"; exits 1
on a mismatch or when nothing was checked.
"""
import itertools
import os
import sys

import pysam


def genotypes(ploidy, alleles):
    """Copy-count vectors in VCF order."""
    out = []
    for combo in itertools.combinations_with_replacement(range(alleles), ploidy):
        c = [0] * alleles
        for a in combo:
            c[a] += 1
        out.append(c)
    return sorted(out, key=index_of)


def binom(n, k):
    if k < 0 or n < k:
        return 0
    r = 1
    for i in range(1, k + 1):
        r = r * (n - k + i) // i
    return r


def index_of(counts):
    s, k = 0, 0
    for a, c in enumerate(counts):
        for _ in range(c):
            k += 1
            s += binom(a + k - 1, k)
    return s


def record_at(vf, contig, p):
    start, cover = None, None
    for rec in vf.fetch(contig, p, p + 1):
        if rec.start == p and start is None:
            start = rec
        elif rec.start < p < rec.stop and cover is None:
            cover = rec
    return start if start is not None else cover


def main():
    fasta = pysam.FastaFile(sys.argv[1])
    out = pysam.VariantFile(sys.argv[2])
    inputs = [pysam.VariantFile(p) for p in sys.argv[3:]]
    sample_input = {}
    for vf in inputs:
        for s in vf.header.samples:
            sample_input[s] = vf
    truths = {}
    for path in sys.argv[3:]:
        d = os.path.dirname(path)
        for s in pysam.VariantFile(path).header.samples:
            t = {}
            tp = os.path.join(d, "truth_%s.vcf" % s)
            if os.path.exists(tp):
                with open(tp) as f:
                    for line in f:
                        if line.startswith("#"):
                            continue
                        c = line.rstrip("\n").split("\t")
                        t[int(c[1]) - 1] = (c[3], c[4].split(","), c[9])
            truths[s] = t
    bad = 0
    checked = pl_checked = 0
    gt_total = gt_good = 0
    for rec in out.fetch():
        p = rec.start
        contig = rec.chrom
        oref = rec.ref
        oalts = list(rec.alts or [])
        genome = fasta.fetch(contig, p, p + 1000).upper()
        dp_sum = 0
        # Each input's record here, looked up once for the sums and the
        # samples both.
        at = [record_at(vf, contig, p) for vf in inputs]
        for vf, irec in zip(inputs, at):
            if irec is None:
                continue
            if "DP" in irec.info:
                dp_sum += irec.info["DP"]
            else:
                for s in vf.header.samples:
                    f = irec.samples[s]
                    dp_sum += f.get("MIN_DP") if f.get("MIN_DP") is not None else (f.get("DP") or 0)
        if "DP" in rec.info and rec.info["DP"] != dp_sum:
            print("%s:%d INFO DP %s, model %d" % (contig, p + 1, rec.info["DP"], dp_sum))
            bad += 1
        for s in rec.samples:
            vf = sample_input[s]
            irec = at[inputs.index(vf)]
            of = rec.samples[s]
            if irec is None:
                continue
            f = irec.samples[s]
            ialts = list(irec.alts or [])
            iref = irec.ref
            starts = irec.start == p
            nonref = ialts.index("<NON_REF>") + 1 if "<NON_REF>" in ialts else 0
            ploidy = len(f["GT"]) if f.get("GT") is not None else 0
            ipl = f.get("PL")
            amap = [0]
            for a in oalts:
                j = nonref
                if a == "*":
                    if starts:
                        for k, x in enumerate(ialts):
                            if x in ("*", "<*:DEL>"):
                                j = k + 1
                                break
                    else:
                        dels = [k + 1 for k, x in enumerate(ialts) if not x.startswith("<") and len(x) < len(iref)]
                        if dels:
                            j = min(dels, key=lambda k: (ipl[binom(ploidy + k, ploidy) - 1], k)) if ipl else dels[0]
                elif starts:
                    L = max(len(oref), len(iref))
                    for k, x in enumerate(ialts):
                        if x.startswith("<") or x == "*":
                            continue
                        if a + genome[len(oref):L] == x + genome[len(iref):L]:
                            j = k + 1
                            break
                amap.append(j)
            dp = f.get("MIN_DP") if f.get("MIN_DP") is not None else (f.get("DP") or 0)
            checked += 1
            if ploidy and ipl and ipl[0] is not None:
                gts = genotypes(ploidy, len(oalts) + 1)
                vals = []
                for c in gts:
                    ic = [0] * (len(ialts) + 1)
                    for k, n in enumerate(c):
                        ic[amap[k]] += n
                    vals.append(ipl[index_of(ic)])
                m = min(vals)
                want = [v - m for v in vals]
                got = of.get("PL")
                if got is None or got[0] is None:
                    if any(want):
                        print("%s:%d %s PL missing, model %s" % (contig, p + 1, s, want))
                        bad += 1
                else:
                    pl_checked += 1
                    if list(got) != want:
                        print("%s:%d %s PL %s, model %s (map %s)" % (contig, p + 1, s, list(got), want, amap))
                        bad += 1
                    iad = f.get("AD")
                    if iad is not None and iad[0] is not None:
                        want_ad = [iad[amap[k]] for k in range(len(oalts) + 1)]
                    else:
                        want_ad = [dp] + [0] * len(oalts)
                    if list(of.get("AD") or []) != want_ad:
                        print("%s:%d %s AD %s, model %s" % (contig, p + 1, s, of.get("AD"), want_ad))
                        bad += 1
                    if of.get("DP") != dp:
                        print("%s:%d %s DP %s, model %s" % (contig, p + 1, s, of.get("DP"), dp))
                        bad += 1
                    # Genotype against the truth.
                    if dp >= 10 and of.get("GT") is not None and None not in of["GT"]:
                        if not starts:
                            pass
                        elif nonref == 1 and len(ialts) == 1:
                            gt_total += 1
                            gt_good += all(a == 0 for a in of["GT"])
                        elif p in truths[s]:
                            tref, talts, tgt = truths[s][p]
                            L = max(len(oref), len(tref))
                            tal = [tref] + talts
                            truth = sorted(tal[int(x)] + genome[len(tref):L] for x in tgt.replace("|", "/").split("/"))
                            al = [oref] + oalts
                            got_gt = sorted(al[a] + genome[len(oref):L] for a in of["GT"])
                            gt_total += 1
                            gt_good += got_gt == truth
    print("checked %d pl %d gt %d/%d" % (checked, pl_checked, gt_good, gt_total))
    sys.exit(1 if bad or pl_checked == 0 else 0)


if __name__ == "__main__":
    main()
