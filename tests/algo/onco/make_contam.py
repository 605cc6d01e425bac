#!/usr/bin/python3
"""Contamination fixtures from the shared small kit (pysam, numpy; fixed
seeds), for ContaminationAssessment's tests.

  make_contam.py KIT_DIR OUT_DIR [FRACTION...]

Writes OUT_DIR/pop.vcf.gz: the truth SNVs where the kit's individual
(NA0001) is homozygous alternate, with made-up population frequencies in
which the ALT is the minor allele ("CEU={A=0.9,G=0.1}"); OUT_DIR/gt.vcf.gz:
the same sites, genotype "1/1"; and per FRACTION (percent) OUT_DIR/mix_F.bam:
normal.bam's reads under new names and with sample.bam's read groups, their
bases at the sites rewritten to a second individual drawn from the
frequencies, sampled so that about F percent of the bases come from them, and
merged with sample.bam. Prints "sites N" and one "mix F PATH" line each.
"""
import os
import zlib
import subprocess
import sys

import numpy as np
import pysam


def sites_of(kit):
    out = []
    with pysam.VariantFile(os.path.join(kit, "truth.vcf.gz")) as vcf:
        sample = list(vcf.header.samples)[0]
        for rec in vcf:
            if len(rec.ref) != 1 or len(rec.alts or ()) != 1 or len(rec.alts[0]) != 1:
                continue
            gt = rec.samples[sample]["GT"]
            if gt == (1, 1):
                out.append((rec.chrom, rec.pos, rec.ref, rec.alts[0]))
    return out


def write_vcfs(out_dir, sites, contigs, rng):
    freqs = rng.uniform(0.55, 0.95, len(sites))
    head = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % c for c in contigs)
    pop = head + '##INFO=<ID=CEU,Number=1,Type=String,Description="frequencies">\n'
    pop += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    gt = head + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
    gt += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tNA0001\n"
    for (chrom, pos, ref, alt), f in zip(sites, freqs):
        pop += "%s\t%d\t.\t%s\t%s\t.\t.\tCEU={%s=%.2f,%s=%.2f}\n" % (chrom, pos, ref, alt, ref, f, alt, 1 - f)
        gt += "%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t1/1\n" % (chrom, pos, ref, alt)
    for name, text in (("pop", pop), ("gt", gt)):
        path = os.path.join(out_dir, name + ".vcf")
        with open(path, "w") as f:
            f.write(text)
        pysam.tabix_compress(path, path + ".gz", force=True)
        pysam.tabix_index(path + ".gz", preset="vcf", force=True)
        os.unlink(path)
    return [round(1 - f, 2) for f in freqs]


def contaminant_reads(kit, out_dir, sites, minor_freqs, rng):
    """normal.bam rewritten: new names, sample.bam's read groups, the site
    bases of an individual drawn from the frequencies."""
    by_pos = {}
    for (chrom, pos, ref, alt), q in zip(sites, minor_freqs):
        alts = rng.binomial(2, q)  # ALT copies of the second individual
        by_pos[(chrom, pos - 1)] = (ref, alt, alts)
    with pysam.AlignmentFile(os.path.join(kit, "sample.bam")) as s:
        rgs = [rg["ID"] for rg in s.header.to_dict().get("RG", [])]
        header = s.header
    # Site positions per contig, sorted: only reads whose span holds one are
    # walked base by base (the medium kit has millions of reads).
    starts = {}
    for chrom, pos in by_pos:
        starts.setdefault(chrom, []).append(pos)
    starts = {c: np.array(sorted(v), dtype=np.int64) for c, v in starts.items()}
    path = os.path.join(out_dir, "contaminant.bam")
    # Uncompressed: the file is sorted into its final form right away.
    with pysam.AlignmentFile(os.path.join(kit, "normal.bam")) as n, pysam.AlignmentFile(path, "wbu",
                                                                                         header=header) as out:
        for i, r in enumerate(n.fetch(until_eof=True)):
            if r.is_unmapped:
                continue
            cs = starts.get(r.reference_name)
            if cs is None:
                covers = False
            else:
                k = np.searchsorted(cs, r.reference_start)
                covers = k < len(cs) and cs[k] < r.reference_end
            a = r
            a.query_name = "CONTAM_" + r.query_name
            # Mates share a read group: by name.
            a.set_tag("RG", rgs[zlib.crc32(r.query_name.encode()) % len(rgs)] if rgs else "rg1")
            if not covers:
                out.write(a)
                continue
            seq = list(a.query_sequence or "")
            quals = a.query_qualities
            changed = False
            for qpos, rpos in a.get_aligned_pairs(matches_only=True):
                site = by_pos.get((a.reference_name, rpos))
                if site is None:
                    continue
                ref, alt, alts = site
                # Each read carries one of the two haplotypes.
                hap = (zlib.crc32(r.query_name.encode()) >> 3) % 2
                seq[qpos] = alt if hap < alts else ref
                changed = True
            if changed:
                a.query_sequence = "".join(seq)
                a.query_qualities = quals
            out.write(a)
    return path


# The fixture's BAMs are written at compression level 1 (the subsample
# uncompressed, a step between two samtools runs): the same records for
# less than half the CPU of the default level, for files read a few times.
def mix(kit, out_dir, contaminant, percent, depth_sample, depth_contam):
    f = percent / 100.0
    name = os.path.join(out_dir, "mix_%g.bam" % percent)
    if f <= 0:
        subprocess.run(["samtools", "view", "-b", "--output-fmt-option", "level=1", "-o", name,
                        os.path.join(kit, "sample.bam")], check=True)
    else:
        c = f * depth_sample / ((1 - f) * depth_contam)
        sub = os.path.join(out_dir, "sub_%g.bam" % percent)
        subprocess.run(["samtools", "view", "-u", "--subsample", "%.6f" % min(c, 1.0), "--subsample-seed", "7",
                        "-o", sub, contaminant], check=True)
        subprocess.run(["samtools", "merge", "-l", "1", "-f", "-c", "-p", "-o", name,
                        os.path.join(kit, "sample.bam"), sub], check=True)
        os.unlink(sub)
    subprocess.run(["samtools", "index", name], check=True)
    return name


def mapped_bases(path):
    out = subprocess.run(["samtools", "idxstats", path], check=True, capture_output=True, text=True).stdout
    return sum(int(l.split("\t")[2]) for l in out.splitlines())


def main():
    kit, out_dir = sys.argv[1], sys.argv[2]
    percents = [float(x) for x in sys.argv[3:]]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261216)
    with pysam.AlignmentFile(os.path.join(kit, "sample.bam")) as s:
        contigs = list(zip(s.references, s.lengths))
    sites = sites_of(kit)
    minor = write_vcfs(out_dir, sites, contigs, rng)
    print("sites %d" % len(sites))
    if not percents:
        return
    contaminant = contaminant_reads(kit, out_dir, sites, minor, rng)
    pysam.sort("-l", "1", "-o", contaminant + ".sorted", contaminant)
    os.replace(contaminant + ".sorted", contaminant)
    pysam.index(contaminant)
    ds, dc = mapped_bases(os.path.join(kit, "sample.bam")), mapped_bases(contaminant)
    for p in percents:
        print("mix %g %s" % (p, mix(kit, out_dir, contaminant, p, ds, dc)))


if __name__ == "__main__":
    main()
