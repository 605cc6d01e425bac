#!/usr/bin/python3
"""A model of VariantEvaluator's report, written from the rules the report
follows, not from our code, and the fixtures that exercise it.

    varianteval_model.py fixture OUTDIR
        ref.fa (+ .fai): three random contigs (fixed seed);
        eval.vcf.gz: two samples, every kind of record (SNPs in upper and
            lower case, MNPs, insertions, deletions, complex and mixed
            sites, symbolic alleles, ALT ".", LowQual and other filters,
            several records at one POS, genotypes 0/0 0/1 1/1 ./. 1/. 1
            1/2 0|1), and a deletion reaching over many step boundaries;
        sites.vcf.gz: a sites-only evaluation set;
        comp.vcf.gz: genotyped comparison records at about half of the
            evaluation sites (same, other or ALT-less alleles, filtered,
            several at one POS) and some of their own;
        dbsnp.vcf.gz: sites only;
        simple.vcf.gz: what bcftools stats classifies as we do: SNPs
            (biallelic and multi-allelic), MNPs whose bases all differ,
            indels and complex indels sharing their first base.
      every VCF bgzipped with its .tbi.

    varianteval_model.py report REF.fa OUT [--eval P] [--comp P] [--dbsnp P]
                                           [--name N] [--known N] ...
        writes the report the driver must write for the same options.

    varianteval_model.py bcftools REPORT REF.fa VCF [--summary] [--multi-only]
        compares the "all" rows of the report with bcftools stats of VCF:
        nSNPs, nMNPs and nInsertions + nDeletions + nComplex with the SN
        section, nTi/nTv with the TSTV section of the biallelic SNPs, the
        indel histogram with the IDD section of the biallelic indels with a
        one-base side, the multi-allelic SNP and indel sites with bcftools
        view -m3; with --summary (VCF biallelic, no allele over 50 bases)
        VariantSummary's nSNPs and nIndels with the SN section too; prints
        the differences and exits 1 on any. --multi-only compares only the
        multi-allelic counts (for call sets with mixed or symbolic sites).
"""
import gzip
import os
import random
import re
import subprocess
import sys

import pysam

# ---------------------------------------------------------------- fixtures

CONTIGS = [("c1", 3000), ("c2", 2500), ("c3", 2000)]


def write_reference(outdir, rng):
    seqs = {}
    with open(os.path.join(outdir, "ref.fa"), "w") as f:
        for name, length in CONTIGS:
            s = "".join(rng.choice("ACGT") for _ in range(length))
            seqs[name] = s
            f.write(">%s\n" % name)
            for i in range(0, length, 60):
                f.write(s[i:i + 60] + "\n")
    pysam.faidx(os.path.join(outdir, "ref.fa"))
    return seqs


def header(samples, extra=""):
    h = "##fileformat=VCFv4.2\n"
    for name, length in CONTIGS:
        h += "##contig=<ID=%s,length=%d>\n" % (name, length)
    h += '##FILTER=<ID=LowQual,Description="low">\n##FILTER=<ID=q10,Description="q">\n'
    h += '##INFO=<ID=END,Number=1,Type=Integer,Description="end">\n'
    h += '##INFO=<ID=DP,Number=1,Type=Integer,Description="depth">\n'
    h += '##INFO=<ID=MQDP,Number=1,Type=Integer,Description="x">\n'
    h += '##FORMAT=<ID=GT,Number=1,Type=String,Description="genotype">\n'
    h += '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="depth">\n'
    h += extra
    cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    if samples:
        cols += "\tFORMAT\t" + "\t".join(samples)
    return h + cols + "\n"


def write_vcf(outdir, name, head, records):
    """records: (contig, pos1, text after POS) in any order."""
    order = {c: i for i, (c, _) in enumerate(CONTIGS)}
    records = sorted(records, key=lambda r: (order[r[0]], r[1]))
    path = os.path.join(outdir, name)
    with open(path, "w") as f:
        f.write(head)
        for c, p, rest in records:
            f.write("%s\t%d\t%s\n" % (c, p, rest))
    pysam.tabix_index(path, preset="vcf", force=True)


def other_base(rng, b):
    return rng.choice([x for x in "ACGT" if x != b.upper()])


def random_bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def make_alleles(rng, seq, p, kind):
    """REF and ALT texts of one record of `kind` at 0-based p."""
    r = seq[p]
    if kind == "snp":
        return r, other_base(rng, r)
    if kind == "lower":
        return r.lower(), other_base(rng, r).lower()
    if kind == "mnp":
        n = rng.choice([2, 3])
        ref = seq[p:p + n]
        return ref, "".join(other_base(rng, b) for b in ref)
    if kind == "ins":
        return r, r + random_bases(rng, rng.choice([1, 2, 3, 5, 10, 11, 12]))
    if kind == "del":
        n = rng.choice([1, 2, 3, 4, 10, 11])
        return seq[p:p + n + 1], r
    if kind == "complex":
        return seq[p:p + 4], r + other_base(rng, seq[p + 1])
    if kind == "multisnp":
        alts = [b for b in "ACGT" if b != r]
        rng.shuffle(alts)
        return r, ",".join(alts[:2])
    if kind == "multiindel":
        return r, "%s,%s" % (r + random_bases(rng, 1), r + random_bases(rng, 3))
    if kind == "mixed":
        return r, "%s,%s" % (other_base(rng, r), r + random_bases(rng, 1))
    if kind == "symbolic":
        return r, rng.choice(["<DEL>", "<DUP>", "<*:DEL>", "<NON_REF>"])
    if kind == "refsym":
        return r, r + ",<DEL>"
    if kind == "dot":
        return r, "."
    if kind == "same":
        return r, r
    raise ValueError(kind)


KINDS = ["snp"] * 8 + ["lower", "mnp", "ins", "ins", "del", "del", "complex", "multisnp", "multiindel", "mixed",
                       "symbolic", "refsym", "dot", "same"]
GENOTYPES = ["0/0", "0/1", "1/1", "./.", "1/.", "1", "0|1", "1|1", "./1", "1/2", "."]
FILTERS = ["PASS"] * 6 + [".", "LowQual", "PASS;q10", "pass"]


def genotype_columns(rng, n, dp):
    cols = []
    for _ in range(n):
        g = rng.choice(GENOTYPES)
        cols.append(g + (":%d" % rng.randint(1, 40) if dp else ""))
    return cols


def fixture(outdir):
    rng = random.Random(3141)
    seqs = write_reference(outdir, rng)
    evals, sites, comps, dbsnp, simple = [], [], [], [], []
    for contig, length in CONTIGS:
        seq = seqs[contig]
        positions = sorted(rng.sample(range(20, length - 30), length // 25))
        for p in positions:
            kind = rng.choice(KINDS)
            ref, alt = make_alleles(rng, seq, p, kind)
            flt = rng.choice(FILTERS)
            info = rng.choice([".", "DP=12", "MQDP=3", "XDP=1;DP=4"])
            fmt = rng.choice(["GT", "GT:DP"])
            gts = genotype_columns(rng, 2, fmt == "GT:DP")
            evals.append((contig, p + 1, "e%d\t%s\t%s\t50\t%s\t%s\t%s\t%s" % (p, ref, alt, flt, info, fmt,
                                                                                "\t".join(gts))))
            if rng.random() < 0.15:
                # A second line at the same POS.
                ref2, alt2 = make_alleles(rng, seq, p, rng.choice(["snp", "ins", "del", "dot"]))
                evals.append((contig, p + 1, "f%d\t%s\t%s\t50\tPASS\t.\tGT\t%s" % (p, ref2, alt2,
                                                                                   "\t".join(genotype_columns(rng, 2, False)))))
            if rng.random() < 0.4:
                sref, salt = make_alleles(rng, seq, p, rng.choice(KINDS))
                sites.append((contig, p + 1, "s%d\t%s\t%s\t50\t%s\t%s" % (p, sref, salt, rng.choice(FILTERS), info)))
            u = rng.random()
            if u < 0.55:
                # A comparison record here: the same alleles, others, or none.
                how = rng.random()
                if how < 0.5:
                    cref, calt = ref, alt
                elif how < 0.6:
                    cref, calt = ref, "."
                else:
                    cref, calt = make_alleles(rng, seq, p, rng.choice(KINDS))
                comps.append((contig, p + 1, "c%d\t%s\t%s\t50\t%s\t.\tGT\t%s" % (
                    p, cref, calt, rng.choice(FILTERS), "\t".join(genotype_columns(rng, 1, False)))))
                if rng.random() < 0.2:
                    cref2, calt2 = make_alleles(rng, seq, p, rng.choice(["snp", "del", "ins"]))
                    comps.append((contig, p + 1, "d%d\t%s\t%s\t50\tPASS\t.\tGT\t0/1" % (p, cref2, calt2)))
            if rng.random() < 0.5:
                dref, dalt = (ref, alt) if rng.random() < 0.7 else make_alleles(rng, seq, p, "snp")
                dbsnp.append((contig, p + 1, "rs%d\t%s\t%s\t.\t.\t." % (p, dref, dalt)))
        for p in sorted(rng.sample(range(20, length - 30), length // 60)):
            # Comparison and dbSNP records of their own.
            ref, alt = make_alleles(rng, seq, p, rng.choice(KINDS))
            comps.append((contig, p + 1, "o%d\t%s\t%s\t50\tPASS\t.\tGT\t%s" % (
                p, ref, alt, rng.choice(["0/1", "0/0", "./.", "1"]))))
            dbsnp.append((contig, p + 1, "rs%d\t%s\t%s\t.\t.\t." % (p, ref, alt)))
        for p in sorted(rng.sample(range(20, length - 30), length // 30)):
            kind = rng.choice(["snp"] * 6 + ["mnp", "ins", "del", "complex", "multisnp", "multiindel"])
            ref, alt = make_alleles(rng, seq, p, kind)
            gt = rng.choice(["0/1", "1/1", "0/0"])
            simple.append((contig, p + 1, "x\t%s\t%s\t50\tPASS\t.\tGT\t%s" % (ref, alt, gt)))
    # A long deletion whose line reaches over many steps of 250 bases.
    seq = seqs["c1"]
    evals.append(("c1", 1001, "long\t%s\t%s\t50\tPASS\tEND=1900\tGT\t0/1\t1/1" % (seq[1000:1900], seq[1000])))
    write_vcf(outdir, "eval.vcf", header(["S1", "S2"]), evals)
    write_vcf(outdir, "sites.vcf", header([]), sites)
    write_vcf(outdir, "comp.vcf", header(["C1"]), comps)
    write_vcf(outdir, "dbsnp.vcf", header([]), dbsnp)
    write_vcf(outdir, "simple.vcf", header(["S1"]), simple)
    # Simple records never share a POS.
    dedup_simple(outdir)


def dedup_simple(outdir):
    path = os.path.join(outdir, "simple.vcf.gz")
    lines, seen = [], set()
    for line in gzip.open(path, "rt"):
        if not line.startswith("#"):
            f = line.split("\t")
            if (f[0], f[1]) in seen:
                continue
            seen.add((f[0], f[1]))
        lines.append(line)
    plain = os.path.join(outdir, "simple.vcf")
    with open(plain, "w") as f:
        f.writelines(lines)
    pysam.tabix_index(plain, preset="vcf", force=True)


# ---------------------------------------------------------------- the model

SYMBOLIC_CODES = {"<*:DEL>": "\x04", "<NON_REF>": "\x0e"}


def allele_view(a):
    if len(a) > 2 and a[0] == "<" and a[-1] == ">":
        return SYMBOLIC_CODES.get(a, a)
    return a


class Record:
    def __init__(self, fields, track):
        self.fields = fields
        self.track = track
        ref, alts = fields[3], fields[4].split(",")
        self.alts = alts
        self.ref = allele_view(ref)
        self.alt = allele_view(alts[0])
        self.count = 0
        self.flags = 0
        for a in alts:
            if a == ".":
                continue
            self.count += 1
            if a == ref:
                continue
            if len(a) > 2 and a[0] == "<" and a[-1] == ">":
                self.flags |= 8
            elif len(a) != len(ref):
                self.flags |= 2
            else:
                self.flags |= 1 if len(a) == 1 else 4
        self.filter = fields[6] if len(fields) > 6 else ""
        self.info = fields[7] if len(fields) > 7 else ""
        self.format = fields[8] if len(fields) > 8 else ""
        self.samples = fields[9:]

    def allele_list(self):
        return [self.ref] + [allele_view(a) for a in self.alts]

    def filtered(self):
        return self.filter not in ("", ".", "PASS")

    def genotypes(self):
        if not self.samples:
            return [-1]
        out = []
        for s in self.samples:
            if len(s) >= 3 and s[0] == "." and s[1] in "/|" and s[2] == ".":
                out.append(0)
                continue
            m = re.match(r" *([+-]?\d+)([^\t])( *[+-]?\d+)", s)
            if not m or m.group(2) not in "/|":
                out.append(-1)
                continue
            a, b = int(m.group(1)), int(m.group(3))
            out.append(3 if a != b else (2 if a != 0 else 1))
        return out


def match_level(a, b):
    if a.flags == 0 or b.flags == 0:
        return 1
    if a.flags != b.flags:
        return 0
    if a.alt != b.alt or len(a.ref) != len(b.ref):
        return 1
    return 2 if a.ref == b.ref else 1


def is_transition(a, b):
    return (a, b) in (("A", "G"), ("G", "A"), ("C", "T"), ("T", "C"))


def concordant(e, c):
    if e.count == 1 and c.count == 1:
        if e.ref != c.ref and e.ref != c.alt:
            return False
        return e.alt == c.ref or e.alt == c.alt
    cl = c.allele_list()
    return all(a in cl for a in e.allele_list())


def ratio(x, y):
    return float(x) / (float(y) if y != 0 else 1.0)


class CompOverlap:
    name, desc = "CompOverlap", "The overlap between eval and comp sites"
    cols = [("nEvalVariants", "%d"), ("novelSites", "%d"), ("nVariantsAtComp", "%d"), ("compRate", "%.2f"),
            ("nConcordant", "%d"), ("concordantRate", "%.2f")]
    rows = 1

    def update(self, cell, e, c):
        if e is None:
            return cell
        cell = cell or [0, 0, 0]
        cell[0] += 1
        if c is not None and not c.filtered():
            cell[1] += 1
            if concordant(e, c):
                cell[2] += 1
        return cell

    def text(self, cell, row, P):
        n, at, con = cell
        return "\t%d\t%d\t%d\t%.2f\t%d\t%.2f" % (n, n - at, at, ratio(100.0 * at, n), con, ratio(100.0 * con, at))


class CountVariants:
    name, desc = "CountVariants", "Counts different classes of variants in the sample"
    cols = [("nProcessedLoci", "%d"), ("nCalledLoci", "%d"), ("nRefLoci", "%d"), ("nVariantLoci", "%d"),
            ("variantRate", "%.8f"), ("variantRatePerBp", "%.8f"), ("nSNPs", "%d"), ("nMNPs", "%d"),
            ("nInsertions", "%d"), ("nDeletions", "%d"), ("nComplex", "%d"), ("nSymbolic", "%d"), ("nMixed", "%d"),
            ("nNoCalls", "%d"), ("nHets", "%d"), ("nHomRef", "%d"), ("nHomVar", "%d"), ("nSingletons", "%d"),
            ("nHomDerived", "%d"), ("heterozygosity", "%.2e"), ("heterozygosityPerBp", "%.2f"),
            ("hetHomRatio", "%.2f"), ("indelRate", "%.2e"), ("indelRatePerBp", "%.2f"),
            ("insertionDeletionRatio", "%.2f")]
    rows = 1
    keys = ["called", "ref", "variant", "snp", "mnp", "ins", "del", "sym", "mixed", "complex", "nocall", "het",
            "homref", "homvar", "single"]

    def update(self, cell, e, c):
        if e is None:
            return cell
        cell = cell or {k: 0 for k in self.keys}
        gts = e.genotypes()
        for g in gts:
            k = {0: "nocall", 1: "homref", 2: "homvar", 3: "het"}.get(g)
            if k:
                cell[k] += 1
        ac = sum(1 for g in gts if g == 3) + 2 * sum(1 for g in gts if g == 2)
        cell["called"] += 1
        f = e.flags
        if f == 0:
            cell["ref"] += 1
        elif f in (1, 4):
            cell["variant"] += 1
            cell["snp" if f == 1 else "mnp"] += 1
            if ac == 1:
                cell["single"] += 1
        elif f == 2:
            cell["variant"] += 1
            if len(e.ref) >= 1 and len(e.alt) >= 1 and e.ref[0] == e.alt[0] and e.count == 1:
                cell["ins" if len(e.ref) == 1 else ("del" if len(e.alt) == 1 else "complex")] += 1
            else:
                cell["complex"] += 1
        elif f == 8:
            cell["sym"] += 1
        else:
            cell["variant"] += 1
            cell["mixed"] += 1
        return cell

    def text(self, x, row, P):
        indels = x["ins"] + x["del"] + x["complex"]
        vals = [P, x["called"], x["ref"], x["variant"]]
        s = "".join("\t%d" % v for v in vals)
        s += "\t%.8f\t%.8f" % (ratio(x["variant"], P), ratio(P, x["variant"]))
        for k in ["snp", "mnp", "ins", "del", "complex", "sym", "mixed", "nocall", "het", "homref", "homvar",
                  "single"]:
            s += "\t%d" % x[k]
        s += "\t0\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f" % (
            ratio(x["het"], P), ratio(P, x["het"]), ratio(x["het"], x["homvar"]), ratio(indels, P),
            ratio(P, indels), ratio(x["ins"], x["del"]))
        return s


class IndelLengthHistogram:
    name, desc = "IndelLengthHistogram", "Indel length histogram"
    cols = [("Length", "%d"), ("Freq", "%.2f")]
    rows = 20

    def update(self, cell, e, c):
        if e is None or e.flags != 2 or e.count != 1 or not e.ref or not e.alt or e.ref[0] != e.alt[0]:
            return cell
        if len(e.ref) != 1 and len(e.alt) != 1:
            return cell
        d = len(e.alt) - len(e.ref)
        if d == 0 or abs(d) > 10:
            return cell
        cell = cell or {}
        cell[d] = cell.get(d, 0) + 1
        cell[0] = cell.get(0, 0) + 1
        return cell

    def text(self, cell, row, P):
        d = row - 10 if row <= 9 else row - 9
        return "\t%d\t%.2f" % (d, ratio(cell.get(d, 0), cell[0]))


class TiTvVariantEvaluator:
    name, desc = "TiTvVariantEvaluator", "Ti/Tv Variant Evaluator"
    cols = [("nTi", "%d"), ("nTv", "%d"), ("tiTvRatio", "%.2f"), ("nTiInComp", "%d"), ("nTvInComp", "%d"),
            ("TiTvRatioStandard", "%.2f"), ("nTiDerived", "%d"), ("nTvDerived", "%d"), ("tiTvDerivedRatio", "%.2f")]
    rows = 1

    def update(self, cell, e, c):
        if e is not None and e.flags == 1 and e.count == 1:
            cell = cell or [0, 0, 0, 0]
            cell[0 if is_transition(e.ref[0], e.alt[0]) else 1] += 1
        if c is not None and c.flags == 1 and c.count == 1:
            cell = cell or [0, 0, 0, 0]
            cell[2 if is_transition(c.ref[0], c.alt[0]) else 3] += 1
        return cell

    def text(self, x, row, P):
        return "\t%d\t%d\t%.2f\t%d\t%d\t%.2f\t0\t0\t0.00" % (x[0], x[1], ratio(x[0], x[1]), x[2], x[3],
                                                           ratio(x[2], x[3]))


def validation_class(r):
    if r is None or r.flags == 0:
        return 0
    if r.filtered():
        return 1
    if r.samples and r.samples[0] != "":
        return 3 if any(g in (2, 3) for g in r.genotypes()) else 2
    return 3


class ValidationReport:
    name = "ValidationReport"
    desc = "Assess site accuracy and sensitivity of callset against follow-up validation assay"
    cols = [(n, "%.2f" if n in ("sensitivity", "specificity", "PPV", "FDR") else "%d") for n in [
        "nComp", "TP", "FP", "FN", "TN", "sensitivity", "specificity", "PPV", "FDR", "CompMonoEvalNoCall",
        "CompMonoEvalFiltered", "CompMonoEvalMono", "CompMonoEvalPoly", "CompPolyEvalNoCall",
        "CompPolyEvalFiltered", "CompPolyEvalMono", "CompPolyEvalPoly", "CompFiltered", "nDifferentAlleleSites"]]
    rows = 1

    def update(self, cell, e, c):
        if c is None:
            return cell
        cell = cell or [[0] * 4 for _ in range(4)]
        cell[validation_class(c)][validation_class(e)] += 1
        return cell

    def text(self, m, row, P):
        tp, fp = m[3][3], m[2][3]
        row3, row2 = sum(m[3]), sum(m[2])
        sens = 100.0 if row3 <= 0 else 100.0 * tp / row3
        specificity = 100.0 if row2 <= 0 else 100.0 * (row2 - fp) / row2
        ppv = 100.0 if tp + fp <= 0 else 100.0 * tp / (tp + fp)
        fdr = 0.0 if tp + fp <= 0 else 100.0 - ppv
        s = "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f" % (sum(map(sum, m)), tp, fp, row3 - tp, row2 - fp, sens,
                                                               specificity, ppv, fdr)
        s += "".join("\t%d" % v for v in m[2] + m[3])
        return s + "\t%d\t0" % sum(m[1])


class IndelSummary:
    name, desc = "IndelSummary", "Evaluation summary for indels"
    cols = [(n, "%d" if n in ("n_SNPs", "n_singleton_SNPs", "n_indels", "n_singleton_indels",
                              "n_indels_matching_gold_standard", "n_novel_indels") else "%s") for n in [
        "n_SNPs", "n_singleton_SNPs", "n_indels", "n_singleton_indels", "n_indels_matching_gold_standard",
        "gold_standard_matching_rate", "n_multiallelic_indel_sites", "percent_of_sites_with_more_than_2_alleles",
        "SNP_to_indel_ratio", "SNP_to_indel_ratio_for_singletons", "n_novel_indels", "indel_novelty_rate",
        "n_insertions", "n_deletions", "insertion_to_deletion_ratio", "n_large_deletions", "n_large_insertions",
        "insertion_to_deletion_ratio_for_large_indels", "n_coding_indels_frameshifting", "n_coding_indels_in_frame",
        "frameshift_rate_for_coding_indels", "SNP_het_to_hom_ratio", "indel_het_to_hom_ratio",
        "ratio_of_1_and_2_to_3_bp_insertions", "ratio_of_1_and_2_to_3_bp_deletions"]]
    rows = 1

    def update(self, x, e, c):
        if e is None:
            return x
        if x is None:
            x = {k: 0 for k in ["snp", "snp1", "indel", "indel1", "sites", "multi", "novel", "ins", "dels", "lins",
                                "ldel", "snphet", "snphom", "indelhet", "indelhom", "i1", "i2", "i3", "d1", "d2",
                                "d3"]}
        gts = e.genotypes()
        het, hom = gts.count(3), gts.count(2)
        single = hom == 0 and het == 1
        if e.flags == 1:
            x["snp"] += e.count
            x["snphet"] += het
            x["snphom"] += hom
            x["snp1"] += 1 if single else 0
        elif e.flags == 2:
            x["sites"] += 1
            x["indelhet"] += het
            x["indelhom"] += hom
            if e.count == 1:
                ds, b = [len(e.alt) - len(e.ref)], 1
            else:
                x["multi"] += 1
                ds, b = [len(allele_view(a)) - len(e.ref) for a in e.alts], e.count
            for d in ds:
                if d > 0:
                    x["ins"] += 1
                    x["lins"] += 1 if d > 10 else 0
                    if d <= 3:
                        x["i%d" % d] += 1
                elif d < 0:
                    x["dels"] += 1
                    x["ldel"] += 1 if d < -10 else 0
                    if d >= -3:
                        x["d%d" % -d] += 1
            x["indel"] += b
            x["indel1"] += b if single else 0
            x["novel"] += b if c is None else 0
        return x

    def text(self, x, row, P):
        return ("\t%d\t%d\t%d\t%d\t0\t%.2f\t%d\t%.2f\t%.2f\t%.2f\t%d\t%.2f" % (
            x["snp"], x["snp1"], x["indel"], x["indel1"], 0.0, x["multi"], ratio(100.0 * x["multi"], x["sites"]),
            ratio(x["snp"], x["indel"]), ratio(x["snp1"], x["indel1"]), x["novel"],
            ratio(100.0 * x["novel"], x["indel"])) +
            "\t%d\t%d\t%.2f\t%d\t%d\t%.2f\t0\t0\t0.00" % (x["ins"], x["dels"], ratio(x["ins"], x["dels"]), x["ldel"],
                                                        x["lins"], ratio(x["lins"], x["ldel"])) +
            "\t%.2f\t%.2f\t%.2f\t%.2f" % (ratio(x["snphet"], x["snphom"]), ratio(x["indelhet"], x["indelhom"]),
                                         ratio(x["i1"] + x["i2"], x["i3"]), ratio(x["d1"] + x["d2"], x["d3"])))


class MultiallelicSummary:
    name, desc = "MultiallelicSummary", "Evaluation summary for multi-allelic variants"
    cols = [("nProcessedLoci", "%d"), ("nSNPs", "%d"), ("nMultiSNPs", "%d"), ("processedMultiSnpRatio", "%.5f"),
            ("variantMultiSnpRatio", "%.3f"), ("nIndels", "%d"), ("nMultiIndels", "%d"),
            ("processedMultiIndelRatio", "%.5f"), ("variantMultiIndelRatio", "%.3f"), ("nTi", "%d"), ("nTv", "%d"),
            ("TiTvRatio", "%.2f"), ("knownSNPsPartial", "%d"), ("knownSNPsComplete", "%d"), ("SNPNoveltyRate", "%s")]
    rows = 1

    def update(self, x, e, c):
        if e is None or e.flags not in (1, 2):
            return x
        x = x or {k: 0 for k in ["snp", "msnp", "indel", "mindel", "ti", "tv", "partial", "complete"]}
        x["snp" if e.flags == 1 else "indel"] += 1
        if e.count == 1:
            return x
        if e.flags == 2:
            x["mindel"] += 1
            return x
        x["msnp"] += 1
        alts = [allele_view(a) for a in e.alts]
        for a in alts:
            x["ti" if is_transition(e.ref[0], a[0]) else "tv"] += 1
        if c is not None:
            calts = [allele_view(a) for a in c.alts]
            m = sum(1 for a in alts if a in calts)
            if m == len(alts):
                x["complete"] += 1
            elif m > 0:
                x["partial"] += 1
        return x

    def text(self, x, row, P):
        return "\t%d\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f" % (
            P, x["snp"], x["msnp"], ratio(x["msnp"], P), ratio(x["msnp"], x["snp"]), x["indel"], x["mindel"],
            ratio(x["mindel"], P), ratio(x["mindel"], x["indel"]), x["ti"], x["tv"], ratio(x["ti"], x["tv"]),
            x["partial"], x["complete"], 100.0 - ratio(100.0 * (x["partial"] + x["complete"]), x["msnp"]))


class VariantSummary:
    name, desc = "VariantSummary", "1000 Genomes Phase I summary of variants table"
    cols = [("nSamples", "%d"), ("nProcessedLoci", "%d"), ("nSNPs", "%d"), ("TiTvRatio", "%.2f"),
            ("SNPNoveltyRate", "%s"), ("nSNPsPerSample", "%d"), ("TiTvRatioPerSample", "%.2f"),
            ("SNPDPPerSample", "%.1f"), ("nIndels", "%d"), ("IndelNoveltyRate", "%s"), ("nIndelsPerSample", "%d"),
            ("IndelDPPerSample", "%.1f"), ("nSVs", "%d"), ("SVNoveltyRate", "%s"), ("nSVsPerSample", "%d")]
    rows = 1

    def update(self, x, e, c):
        # x: rows of three classes of [count, known, ti, tv, withDP].
        if e is None:
            return x
        if e.flags == 1:
            k = 0
        elif e.flags == 2:
            lengths = [len(e.alt)] if e.count == 1 else [len(allele_view(a)) for a in e.alts]
            k = 2 if any(abs(n - len(e.ref)) > 50 for n in lengths) else 1
        elif e.flags == 8:
            k = 2
        else:
            return x
        gts = e.genotypes()
        x = x or []
        while len(x) < len(gts) + 1:
            x.append([[0] * 5 for _ in range(3)])
        ti = None
        if k == 0 and e.count == 1:
            ti = 1 if is_transition(e.ref[0], e.alt[0]) else 0

        def count(rec, dp):
            rec[0] += 1
            rec[4] += 1 if dp else 0
            if ti is not None:
                rec[2] += ti
                rec[3] += 1 - ti

        count(x[0][k], "DP=" in e.info)
        x[0][k][1] += 0 if c is None else 1
        for s, g in enumerate(gts):
            if g not in (0, 1):
                count(x[s + 1][k], "DP" in e.format)
        return x

    def text(self, x, row, P):
        n = len(x) - 1
        sc = [sum(x[r][k][0] for r in range(1, n + 1)) for k in range(3)]
        sd = [sum(x[r][k][4] for r in range(1, n + 1)) for k in range(3)]
        stt = sum(ratio(x[r][0][2], x[r][0][3]) for r in range(1, n + 1))
        nov = [100.0 - ratio(100.0 * x[0][k][1], x[0][k][0]) for k in range(3)]
        return "\t%d\t%d\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f\t%d\t%.2f\t%d\t%.1f\t%d\t%.2f\t%d" % (
            n, P, x[0][0][0], ratio(x[0][0][2], x[0][0][3]), nov[0], sc[0] // n, stt / n, sd[0] / float(n),
            x[0][1][0], nov[1], sc[1] // n, sd[1] / float(n), x[0][2][0], nov[2], sc[2] // n)


EVALUATORS = [CompOverlap(), CountVariants(), IndelLengthHistogram(), IndelSummary(), MultiallelicSummary(),
              TiTvVariantEvaluator(), ValidationReport(), VariantSummary()]


def read_track(path, contig, length):
    """(pos0, Record fields) of the lines of one contig, in file order."""
    out = []
    tbx = pysam.TabixFile(path)
    if contig not in tbx.contigs:
        return out
    for line in tbx.fetch(contig):
        f = line.split("\t")
        p = int(f[1]) - 1
        if 0 <= p < length:
            out.append((p, f))
    return out


def parse_options(argv):
    comps, evals, known, name = {}, {}, set(), ""
    i = 0
    while i < len(argv):
        opt, val = argv[i], argv[i + 1]
        i += 2
        if opt == "--name":
            name = val
        elif opt == "--known":
            known.add(val)
        elif opt == "--dbsnp":
            comps["dbsnp"] = val
        elif opt == "--comp":
            comps[name or "comp"] = val
        elif opt == "--eval":
            evals[name or "eval"] = val
    cnames = sorted(comps, key=lambda s: s.encode())
    enames = sorted(evals, key=lambda s: s.encode())
    known_idx = {i for i, n in enumerate(cnames) if n in known}
    return cnames, [comps[n] for n in cnames], enames, [evals[n] for n in enames], known_idx


def report(ref, out, argv):
    cnames, cpaths, enames, epaths, known = parse_options(argv)
    contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(ref + ".fai")]
    P = sum(l for _, l in contigs)
    ne, nc, k = len(enames), len(cnames), len(EVALUATORS)
    cells = {}

    def count(e, c, i, j):
        combos = [((j * ne + i) * 1 + 0) * 3 + 0]
        is_known = e is not None and c is not None and j in known
        combos.append(combos[0] + (1 if is_known else 2))
        for combo in combos:
            for x, ev in enumerate(EVALUATORS):
                key = combo * k + x
                v = ev.update(cells.get(key), e, c)
                if v is not None:
                    cells[key] = v

    for contig, length in contigs:
        by_pos = {}
        for t, p in enumerate(epaths):
            for pos, f in read_track(p, contig, length):
                by_pos.setdefault(pos, ([], []))[0].append(Record(f, t))
        for t, p in enumerate(cpaths):
            for pos, f in read_track(p, contig, length):
                by_pos.setdefault(pos, ([], []))[1].append(Record(f, t))
        for pos in sorted(by_pos):
            ev_recs, cp_recs = by_pos[pos]
            for i in range(ne):
                for j in range(nc):
                    es = [e for e in ev_recs if e.track == i]
                    cs = [c for c in cp_recs if c.track == j]
                    taken = set()
                    for e in es:
                        chosen, best = None, 0
                        for ci, c in enumerate(cs):
                            lv = match_level(e, c)
                            if lv == 0:
                                continue
                            if chosen is None or (lv >= 2 and best <= 1):
                                chosen = c
                            best = max(best, lv)
                            taken.add(ci)
                        count(e, chosen, i, j)
                    for ci, c in enumerate(cs):
                        if ci not in taken:
                            count(None, c, i, j)

    strata = [cnames, enames, ["none"], ["all", "known", "novel"]]
    combos = len(cnames) * len(enames) * 3
    with open(out, "w") as f:
        f.write("#:GATKReport.v1.1:%d\n" % k)
        for x, ev in enumerate(EVALUATORS):
            present = [c for c in range(combos) if (c * k + x) in cells]
            f.write("#:GATKTable:%d:%d:" % (5 + len(ev.cols), len(present) * ev.rows))
            f.write("%s:" * 5 + "".join(fmt + ":" for _, fmt in ev.cols) + ";\n")
            f.write("#:GATKTable:%s:%s\n" % (ev.name, ev.desc))
            f.write("\t".join([ev.name, "CompRod", "EvalRod", "JexlExpression", "Novelty"] +
                              [n for n, _ in ev.cols]) + "\n")
            for c in present:
                nov, rest = c % 3, c // 3
                ei, ci = rest % len(enames), rest // len(enames)
                for r in range(ev.rows):
                    f.write("\t".join([ev.name, cnames[ci], enames[ei], "none", strata[3][nov]]) +
                            ev.text(cells[c * k + x], r, P) + "\n")
            f.write("\n")


# ---------------------------------------------------------------- bcftools


def tables(report_path):
    """{table name: [row dicts]} of a report."""
    out, cols, name = {}, None, None
    for line in open(report_path):
        line = line.rstrip("\n")
        if not line:
            cols = None
            continue
        if line.startswith("#:GATKTable:") and line.count(":") >= 3 and not line.endswith(";"):
            name = line.split(":")[2]
            continue
        if line.startswith("#"):
            continue
        f = line.split("\t")
        if cols is None:
            cols = f
            out[name] = []
        else:
            out[name].append(dict(zip(cols, f)))
    return out


def bcftools_stats(ref, vcf, view=None):
    cmd = "bcftools stats -F %s %s" % (ref, vcf)
    if view:
        cmd = "bcftools view %s %s | bcftools stats -F %s -" % (view, vcf, ref)
    out = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True, capture_output=True, text=True).stdout
    sn, tstv, idd = {}, None, {}
    for line in out.splitlines():
        f = line.split("\t")
        if f[0] == "SN":
            sn[f[2]] = int(f[3])
        elif f[0] == "TSTV":
            tstv = (int(f[2]), int(f[3]))
        elif f[0] == "IDD":
            idd[int(f[2])] = int(f[3])
    return sn, tstv, idd


def bcftools_check(report_path, ref, vcf, summary, multi_only):
    t = tables(report_path)
    errors = []
    if multi_only:
        t = {"MultiallelicSummary": t["MultiallelicSummary"]}
    sn, _, _ = bcftools_stats(ref, vcf)
    _, tstv, _ = bcftools_stats(ref, vcf, "-m2 -M2 -v snps")
    _, _, idd = bcftools_stats(
        ref, vcf, "-m2 -M2 -v indels -i '(strlen(REF)==1 || strlen(ALT)==1) && abs(strlen(ALT)-strlen(REF))<=10'")
    for row in t.get("CountVariants", []):
        if row["Novelty"] != "all":
            continue
        got = (int(row["nSNPs"]), int(row["nMNPs"]),
               int(row["nInsertions"]) + int(row["nDeletions"]) + int(row["nComplex"]))
        # A complex indel that is no plain indel once trimmed (ACGT to AG)
        # is one of bcftools' "others"; the fixture has no symbolic allele,
        # the other kind of them.
        want = (sn["number of SNPs:"], sn["number of MNPs:"], sn["number of indels:"] + sn["number of others:"])
        if got != want:
            errors.append("CountVariants %s: SNPs, MNPs, indels %s, bcftools %s" % (row["CompRod"], got, want))
    for row in t.get("TiTvVariantEvaluator", []):
        if row["Novelty"] == "all" and (int(row["nTi"]), int(row["nTv"])) != tstv:
            errors.append("TiTv %s: %s/%s, bcftools %s" % (row["CompRod"], row["nTi"], row["nTv"], tstv))
    total = sum(idd.values())
    for row in t.get("IndelLengthHistogram", []):
        if row["Novelty"] != "all":
            continue
        d = int(row["Length"])
        want = "%.2f" % (idd.get(d, 0) / float(total or 1))
        if row["Freq"] != want:
            errors.append("IndelLengthHistogram %s %d: %s, bcftools %s" % (row["CompRod"], d, row["Freq"], want))
    multi_snps = count_lines("bcftools view -H -m3 -V indels,mnps,other %s" % vcf)
    multi_indels = count_lines("bcftools view -H -m3 -V snps,mnps,other %s" % vcf)
    for row in t.get("MultiallelicSummary", []):
        if row["Novelty"] == "all" and (int(row["nMultiSNPs"]), int(row["nMultiIndels"])) != (multi_snps,
                                                                                               multi_indels):
            errors.append("MultiallelicSummary %s: %s/%s, bcftools %d/%d" % (
                row["CompRod"], row["nMultiSNPs"], row["nMultiIndels"], multi_snps, multi_indels))
    if summary:
        # Biallelic records, no allele over 50 bases: SNPs and indels as
        # bcftools counts them (complex indels are among its "others").
        for row in t["VariantSummary"]:
            want = (sn["number of SNPs:"], sn["number of indels:"] + sn["number of others:"])
            if row["Novelty"] == "all" and (int(row["nSNPs"]), int(row["nIndels"])) != want:
                errors.append("VariantSummary %s: %s/%s, bcftools %s" % (row["CompRod"], row["nSNPs"],
                                                                         row["nIndels"], want))
    for e in errors:
        print(e)
    return 1 if errors else 0


def count_lines(cmd):
    out = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True, capture_output=True, text=True).stdout
    return len(out.splitlines())


def main():
    cmd = sys.argv[1]
    if cmd == "fixture":
        fixture(sys.argv[2])
    elif cmd == "report":
        report(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif cmd == "bcftools":
        sys.exit(bcftools_check(sys.argv[2], sys.argv[3], sys.argv[4], "--summary" in sys.argv[5:],
                                "--multi-only" in sys.argv[5:]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
