#!/usr/bin/python3
"""Checks the haplotypes the caller kept per region against the truth.

    candidate_check.py REF.fa TRUTH.vcf.gz KEPT.tsv

KEPT.tsv has a line "R", contig, reference window start and end, active
region start and end (0-based, half-open) per assembled region, and after it
a line "H", the same five fields, the haplotype's span start and end, its
bases, its CIGAR and its events ("POS:REF>ALT" with a 1-based position,
comma-separated, "." for none) per kept haplotype.

Prints "snp IN FOUND" and "indel IN FOUND": the truth records lying in an
active region, and those carried by a kept haplotype of that region (events
and truth both normalised by bcftools norm: left-aligned, atomised); then a
"missed" line per record not found and a "bad cigar" line per haplotype
whose CIGAR, applied to its window, does not reproduce the reference outside
its events (tests/algo/assembler/cigar_check.py).
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assembler"))
import cigar_check  # noqa: E402

import pysam  # noqa: E402


def normalise(ref_path, records):
    """{tag: set of (contig, pos, ref, alt)} of (tag, contig, pos, ref, alt) records, left-aligned and atomised
    by one bcftools run (the tag rides in the ID column)."""
    fai = [l.split("\t")[:2] for l in open(ref_path + ".fai")]
    text = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%s>\n" % (n, l) for n, l in fai)
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    order = {n: i for i, (n, _) in enumerate(fai)}
    for tag, c, p, r, a in sorted(set(records), key=lambda x: (order[x[1]], x[2], x[0], x[3], x[4])):
        text += "%s\t%d\t%s\t%s\t%s\t.\t.\t.\n" % (c, p, tag, r, a)
    out = subprocess.run(["bcftools", "norm", "-f", ref_path, "-a", "-m", "-any", "-c", "w", "-"], input=text,
                         capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        result.setdefault(f[2], set()).add((f[0], int(f[1]), f[3], f[4]))
    return result


def main(ref_path, truth_path, kept_path):
    fasta = pysam.FastaFile(ref_path)
    regions = {}  # (contig, active start, active end) -> list of event tuples
    bad = []
    for line in open(kept_path):
        f = line.rstrip("\n").split("\t")
        if f[0] == "R":
            regions.setdefault((f[1], int(f[4]), int(f[5])), [])
            continue
        contig, ws, we, a_s, a_e, hs, he = f[1], *map(int, f[2:8])
        bases, cigar, events = f[8], f[9], f[10]
        evs = []
        allowed = 0
        if events != ".":
            for e in events.split(","):
                pos, change = e.split(":", 1)
                r, a = change.split(">")
                evs.append((contig, int(pos), r, a))
                if len(r) == len(a):
                    allowed += len(r)
        regions.setdefault((contig, a_s, a_e), []).extend(evs)
        window = fasta.fetch(contig, ws, we)
        verdict = cigar_check.check(window, hs - ws, cigar, bases, he - hs, allowed)
        if verdict != "ok":
            bad.append("bad cigar %s:%d-%d %s %s" % (contig, hs, he, cigar, verdict))
    truth = []
    for rec in pysam.VariantFile(truth_path):
        for alt in rec.alts or ():
            truth.append((rec.chrom, rec.pos, rec.ref, alt))
    counts = {"snp": [0, 0], "indel": [0, 0]}
    missed = []
    keys = sorted(regions)
    tags = {key: "r%d" % i for i, key in enumerate(keys)}
    inside = {key: [t for t in truth if t[0] == key[0] and key[1] <= t[1] - 1 < key[2]] for key in keys}
    found = normalise(ref_path, [(tags[k],) + e for k in keys for e in regions[k]])
    wanted = normalise(ref_path, [("t%d" % i,) + t for i, t in enumerate(truth)])
    index = {t: "t%d" % i for i, t in enumerate(truth)}
    for key in keys:
        contig, a_s, a_e = key
        for t in inside[key]:
            kind = "snp" if len(t[2]) == len(t[3]) == 1 else "indel"
            counts[kind][0] += 1
            if wanted.get(index[t], set()) <= found.get(tags[key], set()):
                counts[kind][1] += 1
            else:
                missed.append("missed %s %s:%d %s>%s in %s:%d-%d" % (kind, t[0], t[1], t[2], t[3], contig, a_s, a_e))
    for kind in ("snp", "indel"):
        print("%s %d %d" % (kind, counts[kind][0], counts[kind][1]))
    for m in missed + bad:
        print(m)


if __name__ == "__main__":
    main(*sys.argv[1:4])
