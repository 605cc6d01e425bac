#!/usr/bin/env python3
"""Call sets for VarCal's training run, and independent checks of its
outputs.

make DIR      DIR/ref.fa (+ .fai), DIR/calls.vcf (true and false SNP sites
              drawn from two distributions of QD, FS and SOR, a few values
              missing, some indels), DIR/agg.vcf (aggregate sites) and
              DIR/truth.vcf (60 % of the true SNP sites); plain text.
tranches IN   reads "targets T..." and "model M" then "d LOD KNOWN TRUTH SNP
              TRANSITION" per datum and prints the tranches file.
separation RECAL TRUTH
              the Mann-Whitney p-value that the recal file's truth sites
              score above the others (one-sided).
apply CALLS RECAL TRANCHES SENSITIVITY
              what filtering CALLS with one SNP model must give: one line
              "CHROM POS FILTER VQSLOD CULPRIT" per written record (tranche
              mode at SENSITIVITY, or cutoff mode at -SENSITIVITY when it
              starts with "c").
"""

import gzip
import math
import random
import sys

CONTIGS = [("c1", 300000), ("c2", 200000)]


def make(out):
    rng = random.Random(77)
    with open(out + "/ref.fa", "w") as fa, open(out + "/ref.fa.fai", "w") as fai:
        offset = 0
        for name, length in CONTIGS:
            head = ">%s\n" % name
            fa.write(head)
            offset += len(head)
            fai.write("%s\t%d\t%d\t60\t61\n" % (name, length, offset))
            seq = "".join(rng.choice("ACGT") for _ in range(length))
            for i in range(0, length, 60):
                fa.write(seq[i:i + 60] + "\n")
            offset += length + (length + 59) // 60
    head = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % c for c in CONTIGS) + \
        "".join('##INFO=<ID=%s,Number=1,Type=Float,Description="%s, with a comma">\n' % (k, k)
                for k in ("QD", "FS", "SOR")) + \
        '##FILTER=<ID=LowQual,Description="Low quality">\n' + \
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    calls, truth, agg = [], [], []
    for name, length in CONTIGS:
        for pos in sorted(rng.sample(range(100, length - 100), length // 100)):
            good = rng.random() < 0.7
            ref = rng.choice("ACGT")
            alt = rng.choice([b for b in "ACGT" if b != ref])
            if rng.random() < 0.05:
                alt = ref + "TT"
            if good:
                qd, fs, sor = rng.gauss(15, 4), abs(rng.gauss(2, 2)), rng.gauss(1, 0.3)
            else:
                qd, fs, sor = rng.gauss(5, 3), abs(rng.gauss(15, 6)), rng.gauss(2.5, 0.6)
            info = ["QD=%.3f" % qd, "FS=%.3f" % fs]
            if rng.random() > 0.03:
                info.append("SOR=%.3f" % sor)
            filt = "LowQual" if rng.random() < 0.05 else rng.choice(["PASS", "."])
            calls.append("%s\t%d\t.\t%s\t%s\t50\t%s\t%s" % (name, pos, ref, alt, filt, ";".join(info)))
            if good and len(alt) == 1 and rng.random() < 0.6:
                truth.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t." % (name, pos, ref, alt))
            if rng.random() < 0.02:
                agg.append("%s\t%d\t.\tA\tG\t50\tPASS\tQD=%.3f;FS=%.3f;SOR=%.3f" % (
                    name, pos + 1, rng.gauss(15, 4), abs(rng.gauss(2, 2)), rng.gauss(1, 0.3)))
    for fname, lines in (("calls.vcf", calls), ("truth.vcf", truth), ("agg.vcf", agg)):
        with open(out + "/" + fname, "w") as f:
            f.write(head + "".join(l + "\n" for l in lines))


def tranches(path):
    targets, model, data = [], 1, []
    for line in open(path):
        f = line.split()
        if f[0] == "targets":
            targets = [float(x) for x in f[1:]]
        elif f[0] == "model":
            model = int(f[1])
        else:
            data.append((float(f[1]), f[2] == "1", f[3] == "1", f[4] == "1", f[5] == "1"))
    data.sort(key=lambda d: d[0])
    truth_count = sum(1 for d in data if d[2])
    running = []
    c = 0
    for d in reversed(data):
        c += d[2]
        running.append(1 - c / truth_count if truth_count else math.nan)
    running.reverse()
    rows = []
    for target in sorted(targets):
        if not data:
            continue
        t = 1 - target / 100
        idx = next((i for i, r in enumerate(running) if r >= t), None)
        if idx is None:
            continue
        if target > 100:
            raise SystemExit("Target false discovery rate(FDS) is unreasonable %f" % target)
        cut = data[idx][0]
        nk = nn = kti = ktv = nti = ntv = acc = calls = 0
        for lod, known, truth, snp, ti in data:
            acc += truth
            if lod < cut:
                continue
            if known:
                nk += 1
                if snp:
                    kti, ktv = kti + ti, ktv + (not ti)
            else:
                nn += 1
                if snp:
                    nti, ntv = nti + ti, ntv + (not ti)
            calls += truth
        rows.append((target, nk, nn, kti / ktv if ktv else 0.0, nti / ntv if ntv else 0.0, cut, acc, calls))
    name = ["NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"][model & 3]
    out = ["# Variant quality score tranches file", "# Version number 5",
           "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
           "accessibleTruthSites,callsAtTruthSites,truthSensitivity"]
    prev = 0.0
    for target, nk, nn, kt, nt, cut, acc, calls in rows:
        out.append("%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f" % (
            target, nk, nn, kt, nt, cut, name, prev, target, name, acc, calls, calls / acc if acc else 0.0))
        prev = target
    print("\n".join(out))


def separation(recal, truth):
    from scipy.stats import mannwhitneyu
    sites = set()
    for line in gzip.open(truth, "rt"):
        if not line.startswith("#"):
            f = line.split("\t")
            sites.add((f[0], f[1]))
    a, b = [], []
    for line in gzip.open(recal, "rt"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        lod = float([x for x in f[7].split(";") if x.startswith("VQSLOD=")][0][7:])
        (a if (f[0], f[1]) in sites else b).append(lod)
    print(mannwhitneyu(a, b, alternative="greater").pvalue)


def apply(calls, recal, tranches_path, level):
    recs = {}
    for line in gzip.open(recal, "rt"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        info = dict((x.split("=") + [""])[:2] for x in f[7].split(";"))
        recs.setdefault((f[0], int(f[1])), []).append(info)
    rows = []
    for line in open(tranches_path):
        if line[0] == "#" or line.startswith("targetTruthSensitivity"):
            continue
        f = line.split(",")
        rows.append((float(f[0]), float(f[5]), f[6]))
    rows.sort(key=lambda r: -r[0])
    cutoff = None
    if level.startswith("c"):
        cutoff = float(level[1:])
    else:
        rows = [r for r in rows if r[0] >= float(level)]

    def filter_for(x):
        if cutoff is None and rows:
            if x >= rows[-1][1]:
                return "PASS"
            for k in range(len(rows) - 2, -1, -1):
                if x >= rows[k][1]:
                    return rows[k][2]
            return rows[0][2] + "+"
        return "LOW_VQSLOD" if x < (cutoff or 0.0) else "PASS"
    for line in gzip.open(calls, "rt"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        ref, alts = f[3], f[4].split(",")
        bits = 0
        for a in alts:
            if a and a != ref:
                bits |= 2 if len(a) != len(ref) else 1
        if not bits:
            continue
        filt, lod, culprit = f[6], ".", "."
        if not bits & 2:
            end = int(f[1]) + len(ref) - 1
            for info in recs.get((f[0], int(f[1])), []):
                if "END" in info and "VQSLOD" in info and int(info["END"]) == end:
                    lod, culprit = "%g" % float(info["VQSLOD"]), info["culprit"]
                    new = filter_for(float(lod))
                    filt = new if filt in ("", ".", "PASS") else (filt + ";" + new)
                    break
        print("%s\t%s\t%s\t%s\t%s" % (f[0], f[1], filt, lod, culprit))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "tranches":
        tranches(sys.argv[2])
    elif sys.argv[1] == "apply":
        apply(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        separation(sys.argv[2], sys.argv[3])
