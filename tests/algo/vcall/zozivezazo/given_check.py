#!/usr/bin/python3
"""Compares a given-alleles call set with the VCF it was given.

Usage: given_check.py GIVEN.vcf.gz CALLS.vcf.gz

Every PASS (or ".") record of GIVEN should have one record of CALLS at the
same CHROM, POS, REF and ALT; genotypes are compared unphased. Prints
"sites N called C concordant K" and one "miss" or "discordant" line per
difference (at most 20).
"""
import sys

import pysam


def key(rec):
    return (rec.chrom, rec.pos, rec.ref, tuple(rec.alts or ()))


def genotype(rec):
    sample = rec.samples[0]
    gt = sample.get("GT")
    if gt is None or None in gt:
        return None
    return tuple(sorted(gt))


def main():
    given = {}
    with pysam.VariantFile(sys.argv[1]) as vcf:
        for rec in vcf:
            if list(rec.filter.keys()) in ([], ["PASS"]):
                given[key(rec)] = genotype(rec)
    called = {}
    with pysam.VariantFile(sys.argv[2]) as vcf:
        for rec in vcf:
            called[key(rec)] = genotype(rec)
    shown = 0
    concordant = 0
    for k, gt in given.items():
        if k not in called:
            if shown < 20:
                print("miss %s:%d %s>%s" % (k[0], k[1], k[2], ",".join(k[3])))
                shown += 1
            continue
        if called[k] == gt:
            concordant += 1
        elif shown < 20:
            print("discordant %s:%d %s %s" % (k[0], k[1], gt, called[k]))
            shown += 1
    print("sites %d called %d concordant %d" % (len(given), len(called), concordant))


if __name__ == "__main__":
    main()
