#!/usr/bin/python3
"""An independent model of the sequencing-artifact metrics (pysam, brute force).

    artifact_model.py REF BAM PREFIX [--dbsnp VCF] [--k N] [--mq N] [--bq N]
                      [--min-insert N] [--max-insert N] [--unpaired]
                      [--duplicates] [--non-pf] [--tandem]

Writes the six tables PREFIX.pre_adapter_detail_metrics ... PREFIX.oxog_metrics
as the algorithm does, counting every aligned base of every read at every
reference position at least k bases from both contig ends, with each
substitution kept as a dictionary keyed by (library, ref, alt, context
text) and the reverse strand found by reverse-complementing the text.
"""
import argparse
import itertools
import math
import struct

import pysam

ACGT = "ACGT"
COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}
SUBS = [(r, a) for r in ACGT for a in ACGT if a != r]


def revcomp(s):
    return "".join(COMP.get(c, "T") for c in reversed(s))


def as_acgt(c):
    # Any other reference letter counts as A.
    return c if c in ACGT else "A"


def rate6(x):
    f = struct.unpack("f", struct.pack("f", x * 1e6))[0]
    r = math.floor(abs(f) + 0.5) * (1 if f >= 0 else -1)
    return "%.6f" % (r / 1e6)


def phred(x):
    v = -10 * math.log10(x)
    return math.floor(v + 0.5)


def rates(c):
    pr, pa, cr, ca, fr, fa, rr, ra = c
    t = pr + pa + cr + ca
    pre = max((pa - ca) / t if t > 0 else 1e-10, 1e-10)
    fwd = max(fa / (fr + fa) if fr + fa > 0 else 1e-10, 1e-10)
    rev = max(ra / (rr + ra) if rr + ra > 0 else 1e-10, 1e-10)
    bait = max(fwd - rev, 1e-10)
    return pre, phred(pre), fwd, rev, bait, phred(bait)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ref")
    ap.add_argument("bam")
    ap.add_argument("prefix")
    ap.add_argument("--dbsnp")
    ap.add_argument("--k", type=int, default=1)
    ap.add_argument("--mq", type=int, default=30)
    ap.add_argument("--bq", type=int, default=20)
    ap.add_argument("--min-insert", type=int, default=60)
    ap.add_argument("--max-insert", type=int, default=600)
    ap.add_argument("--unpaired", action="store_true")
    ap.add_argument("--duplicates", action="store_true")
    ap.add_argument("--non-pf", action="store_true")
    ap.add_argument("--tandem", action="store_true")
    a = ap.parse_args()
    k = a.k
    fasta = pysam.FastaFile(a.ref)
    seqs = {c: fasta.fetch(c).upper() for c in fasta.references}
    known = set()
    if a.dbsnp:
        for rec in pysam.VariantFile(a.dbsnp):
            for p in range(rec.start, rec.stop):
                known.add((rec.chrom, p))

    bam = pysam.AlignmentFile(a.bam)
    libs, lib_of_rg, samples = [], {}, []
    for rg in bam.header.to_dict().get("RG", []):
        lib = rg.get("LB", "UnknownLibrary")
        if lib not in libs:
            libs.append(lib)
        lib_of_rg[rg["ID"]] = lib
        sm = rg.get("SM", "UnknownSample")
        if sm not in samples:
            samples.append(sm)
    alias = ",".join(samples)

    counts = {}  # (lib, ref, alt, context) -> 8 counts

    def bump(key, idx, v):
        c = counts.setdefault(key, [0] * 8)
        c[idx] += v

    for r in bam.fetch(until_eof=True):
        f = r.flag
        if f & 0x104 or r.reference_id < 0:
            continue
        if f & 0x200 and not a.non_pf:
            continue
        if f & 0x400 and not a.duplicates:
            continue
        if r.mapping_quality < a.mq:
            continue
        if not a.unpaired:
            t = abs(r.template_length)
            if (a.max_insert != 0 and t > a.max_insert) or t < a.min_insert:
                continue
        rg = r.get_tag("RG") if r.has_tag("RG") else None
        lib = lib_of_rg.get(rg, "UnknownLibrary" if "UnknownLibrary" in libs else None)
        if lib is None:
            continue
        rev = bool(f & 0x10)
        if a.tandem:
            pro = not rev
        else:
            pro = rev if (f & 0x81) == 0x81 else not rev
        seq = seqs[r.reference_name]
        qs, qual = r.query_sequence, r.query_qualities
        for qpos, p in r.get_aligned_pairs(matches_only=True):
            if p < k or p >= len(seq) - k:
                continue
            if qual[qpos] < a.bq:
                continue
            b = qs[qpos]
            if b not in ACGT or (r.reference_name, p) in known:
                continue
            w = seq[p - k:p + k + 1]
            if any(c in "N." for c in w):
                continue
            wf = "".join(as_acgt(c) for c in w)
            refc = w[k]
            u = wf[k]
            wr = revcomp(wf)
            if b == refc:
                for alt in ACGT:
                    if alt == u:
                        continue
                    key = (lib, u, alt, wf)
                    bump(key, 0, 1 if pro else 0)
                    bump(key, 2, 0 if pro else 1)
                    bump(key, 4, 1)
                for alt in ACGT:
                    if alt == COMP[u]:
                        continue
                    key = (lib, COMP[u], alt, wr)
                    bump(key, 0, 0 if pro else 1)
                    bump(key, 2, 1 if pro else 0)
                    bump(key, 6, 1)
            elif b != u:
                key = (lib, u, b, wf)
                bump(key, 1, 1 if pro else 0)
                bump(key, 3, 0 if pro else 1)
                bump(key, 5, 1)
                key = (lib, COMP[u], COMP[b], wr)
                bump(key, 1, 0 if pro else 1)
                bump(key, 3, 1 if pro else 0)
                bump(key, 7, 1)

    flanks = ["".join(x) for x in itertools.product(ACGT, repeat=k)]
    out = {n: [] for n in ("pad", "bbd", "pas", "bbs", "err", "oxo")}
    out["pad"].append("SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\t"
                      "CON_REF_BASES\tCON_ALT_BASES\tERROR_RATE\tQSCORE")
    out["bbd"].append("SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
                      "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE")
    summary_head = ("SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\t"
                    "WORST_PRE_CXT\tWORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME\t")
    out["pas"].append(summary_head)
    out["bbs"].append(summary_head)
    out["err"].append("REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\t")
    out["oxo"].append("SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
                      "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\t"
                      "C_REF_REF_BASES\tG_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\t"
                      "C_REF_OXO_Q\tG_REF_OXO_ERROR_RATE\tG_REF_OXO_Q")
    names = {("pre", "G", "T"): "OxoG", ("pre", "C", "T"): "Deamination",
             ("bait", "G", "T"): "Gref", ("bait", "C", "A"): "Cref"}

    def add(x, y):
        return [p + q for p, q in zip(x, y)]

    for lib in libs:
        totals = {}
        for ref, alt in SUBS:
            recs = []
            for lf in flanks:
                for rf in flanks:
                    ctx = lf + ref + rf
                    c = counts.get((lib, ref, alt, ctx), [0] * 8)
                    rt = rates(c)
                    recs.append((lf, rf, ctx, c, rt))
                    head = "%s\t%s\t%s\t%s\t%s\t" % (alias, lib, ref, alt, ctx)
                    out["pad"].append(head + "%d\t%d\t%d\t%d\t%s\t%d\t" % (c[0], c[1], c[2], c[3], rate6(rt[0]), rt[1]))
                    out["bbd"].append(head + "%d\t%d\t%d\t%d\t%s\t%s\t%s\t%d\t" % (
                        c[4], c[5], c[6], c[7], rate6(rt[2]), rate6(rt[3]), rate6(rt[4]), rt[5]))
            total = [0] * 8
            for x in recs:
                total = add(total, x[3])
            totals[(ref, alt)] = total
            for view, si, key in (("pre", 1, "pas"), ("bait", 5, "bbs")):
                worst = min(recs, key=lambda x: x[4][si])  # first of the lowest
                pre = {lf: [0] * 8 for lf in flanks}
                post = {rf: [0] * 8 for rf in flanks}
                for lf, rf, _, c, _ in recs:
                    pre[lf] = add(pre[lf], c)
                    post[rf] = add(post[rf], c)
                wp = min(flanks, key=lambda fl: rates(pre[fl])[si])
                wq = min(flanks, key=lambda fl: rates(post[fl])[si])
                out[key].append("%s\t%s\t%s\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t" % (
                    alias, lib, ref, alt, rates(total)[si], worst[2], worst[4][si], wp + ref + "N" * k,
                    rates(pre[wp])[si], "N" * k + ref + wq, rates(post[wq])[si], names.get((view, ref, alt), "NA")))
        for ref, alt in SUBS[:6]:
            x, y = totals[(ref, alt)], totals[(COMP[ref], COMP[alt])]
            rc = x[0] + x[2] + y[0] + y[2]
            ac = x[1] + x[3] + y[1] + y[3]
            out["err"].append("%s\t%s\t%s>%s\t%d\t%d\t%s\t" % (ref, alt, ref, alt, rc, ac,
                                                               rate6(ac / (rc + ac) if rc + ac else 0)))
        for lf in flanks:
            for rf in flanks:
                ctx = lf + "C" + rf
                g = counts.get((lib, "G", "T", revcomp(ctx)), [0] * 8)
                c = counts.get((lib, "C", "A", ctx), [0] * 8)
                gr, cr = rates(g), rates(c)
                out["oxo"].append("%s\t%s\t%s\t0\t%d\t%d\t%d\t%d\t%d\t%d\t%s\t%d\t%d\t%d\t%d\t%d\t%s\t%d\t%s\t%d\t" % (
                    alias, lib, ctx, sum(g[:4]), g[2], g[0], g[0] + g[2], g[3], g[1], rate6(gr[0]), gr[1],
                    c[4], c[6], c[5], c[7], rate6(cr[4]), cr[5], rate6(gr[4]), gr[5]))
    for key, suffix in (("pad", "pre_adapter_detail_metrics"), ("bbd", "bait_bias_detail_metrics"),
                        ("pas", "pre_adapter_summary_metrics"), ("bbs", "bait_bias_summary_metrics"),
                        ("err", "error_summary_metrics"), ("oxo", "oxog_metrics")):
        with open("%s.%s" % (a.prefix, suffix), "w") as f:
            f.write("".join(line + "\n" for line in out[key]))


if __name__ == "__main__":
    main()
