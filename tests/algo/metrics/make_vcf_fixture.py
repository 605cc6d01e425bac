#!/usr/bin/python3
"""Writes the call sets of the variant-calling metric tests (fixed seed):

    make_vcf_fixture.py REF.fa OUTDIR

OUTDIR/one.vcf.gz (one sample) and OUTDIR/three.vcf.gz (samples A, B, C),
each with its .tbi: SNPs with transitions and transversions, simple
insertions and deletions, complex indels, multi-allelic SNPs, filtered
records, singletons and AD fields; OUTDIR/dbsnp.vcf.gz (+ .tbi): sites only,
about 70 % of the call sites (some as another type) plus others, a few long
deletions. The headers carry the reference's contigs.
"""
import os
import random
import subprocess
import sys

SEED = 9120


def read_fasta(path):
    seqs, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith(">"):
            name = line[1:].split()[0]
            seqs[name] = []
        elif name:
            seqs[name].append(line.upper())
    return {k: "".join(v) for k, v in seqs.items()}


def header(seqs, samples):
    lines = ["##fileformat=VCFv4.2", '##FILTER=<ID=LowQual,Description="Low quality">',
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">',
             '##INFO=<ID=END,Number=1,Type=Integer,Description="End">']
    lines += ["##contig=<ID=%s,length=%d>" % (n, len(s)) for n, s in seqs.items()]
    cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    if samples:
        cols += "\tFORMAT\t" + "\t".join(samples)
    return "\n".join(lines + [cols]) + "\n"


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    subprocess.run(["bgzip", "-f", path], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)


def main():
    seqs = read_fasta(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    sites = []
    for name, s in seqs.items():
        if len(s) < 1000:
            continue
        pos = 50
        while pos < len(s) - 50:
            pos += rng.randint(15, 120)
            if pos >= len(s) - 50:
                break
            ref = s[pos]
            if ref == "N" or "N" in s[pos:pos + 6]:
                continue
            r = rng.random()
            if r < 0.6:
                alt = rng.choice([b for b in "ACGT" if b != ref])
                sites.append((name, pos, ref, alt))
            elif r < 0.68:
                alts = rng.sample([b for b in "ACGT" if b != ref], 2)
                sites.append((name, pos, ref, ",".join(alts)))
            elif r < 0.8:
                ins = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
                sites.append((name, pos, ref, ref + ins))
            elif r < 0.92:
                n = rng.randint(1, 4)
                sites.append((name, pos, s[pos:pos + n + 1], ref))
            elif r < 0.96:
                sites.append((name, pos, s[pos:pos + 2], ("A" if ref != "A" else "C") + "TC"))
            elif r < 0.98:
                sites.append((name, pos, ref, "<DEL>"))
            else:
                mnp = s[pos:pos + 2]
                while mnp == s[pos:pos + 2]:
                    mnp = rng.choice("ACGT") + rng.choice("ACGT")
                sites.append((name, pos, s[pos:pos + 2], mnp))
            pos += 6

    def genotype(nalts):
        r = rng.random()
        if r < 0.1:
            return "./.", "."
        if r < 0.3:
            gt = "0/0"
        elif r < 0.7:
            gt = "0/%d" % rng.randint(1, nalts)
        elif r < 0.9:
            a = rng.randint(1, nalts)
            gt = "%d/%d" % (a, a)
        else:
            gt = "1|0"
        d = [rng.randint(0, 30) for _ in range(nalts + 1)]
        ad = rng.choice([",".join(map(str, d)), ",".join(map(str, d)), "."])
        return gt, ad

    for label, samples in (("one", ["S1"]), ("three", ["A", "B", "C"])):
        text = header(seqs, samples)
        for contig, pos, ref, alt in sites:
            nalts = alt.count(",") + 1
            filt = "LowQual" if rng.random() < 0.08 else rng.choice(["PASS", "."])
            cells = []
            for _ in samples:
                gt, ad = genotype(nalts)
                cells.append("%s:%s" % (gt, ad))
            text += "%s\t%d\t.\t%s\t%s\t50\t%s\t.\tGT:AD\t%s\n" % (contig, pos + 1, ref, alt, filt, "\t".join(cells))
        write(os.path.join(out, label + ".vcf"), text)

    text = header(seqs, [])
    known = []
    for contig, pos, ref, alt in sites:
        r = rng.random()
        if r < 0.6:
            known.append((contig, pos, ref, alt.split(",")[0] if not alt.startswith("<") else "<DEL>"))
        elif r < 0.7:
            # Another type at the same position.
            s = seqs[contig]
            known.append((contig, pos, s[pos:pos + 3], s[pos]) if len(ref) == 1 else (contig, pos, s[pos], "A" if s[pos] != "A" else "C"))
    for name, s in seqs.items():
        if len(s) < 1000:
            continue
        for _ in range(60):
            p = rng.randint(60, len(s) - 60)
            if "N" in s[p:p + 30]:
                continue
            if rng.random() < 0.15:
                known.append((name, p, s[p:p + 25], s[p]))  # a long deletion
            else:
                known.append((name, p, s[p], rng.choice([b for b in "ACGT" if b != s[p]])))
    order = {n: i for i, n in enumerate(seqs)}
    known.sort(key=lambda k: (order[k[0]], k[1]))
    for i, (contig, pos, ref, alt) in enumerate(known):
        text += "%s\t%d\trs%d\t%s\t%s\t.\t.\t.\n" % (contig, pos + 1, i + 1, ref, alt)
    write(os.path.join(out, "dbsnp.vcf"), text)


if __name__ == "__main__":
    main()
