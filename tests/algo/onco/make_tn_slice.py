#!/usr/bin/python3
"""Cuts the tumor/normal test slice out of the benchmark kit's "small" set.

    tests/algo/onco/make_tn_slice.py BENCH_DATA_DIR OUT_DIR

Each window of the kit's reference becomes a contig of the slice of its own,
starting at 0 (reads, mates and sites are shifted with it): windows of 1500
bases around the first somatic SNVs and indels of allele fraction 0.2 or more
in truth.somatic.vcf.gz, and around a few germline sites of truth.vcf.gz
that no somatic window holds. Writes:

    ref.fa (+ .fai)
    tumor.bam, normal.bam (+ .bai): every template of the kit's BAMs whose
        records all lie wholly inside one window; XA and SA fields dropped
    truth.somatic.vcf.gz, truth.vcf.gz, dbsnp.vcf.gz (+ .tbi): the kit's
        records inside the windows
    cosmic.vcf.gz (+ .tbi): the somatic sites (a small COSMIC stand-in)
    pon.vcf.gz (+ .tbi): the germline sites (a small panel of normals)
"""
import os
import subprocess
import sys

import pysam

HALF = 700
WIDTH = 1500
SNV_WINDOWS = 8
INDEL_WINDOWS = 5
GERMLINE_WINDOWS = 3


def allele_fraction(v):
    af = v.info.get("AF", 0)
    return float(af[0] if isinstance(af, tuple) else af)


def choose_windows(src_dir):
    """[(name, kit contig, start, end)] in kit order."""
    fai = {l.split("\t")[0]: int(l.split("\t")[1]) for l in open(os.path.join(src_dir, "ref.fa.fai"))}
    chosen = []

    def covered(contig, pos):
        return any(c == contig and lo <= pos < hi for c, lo, hi in chosen)

    def take(contig, pos):
        lo = max(0, pos - HALF)
        hi = min(fai[contig], lo + WIDTH)
        if any(c == contig and lo < h and l < hi for c, l, h in chosen):
            return False
        chosen.append((contig, lo, hi))
        return True

    snvs = indels = 0
    for v in pysam.VariantFile(os.path.join(src_dir, "truth.somatic.vcf.gz")):
        if "SVTYPE" in v.info or allele_fraction(v) < 0.2 or covered(v.chrom, v.start):
            continue
        kind = v.info.get("VARTYPE")
        if kind == "SNP" and snvs < SNV_WINDOWS and take(v.chrom, v.start):
            snvs += 1
        elif kind in ("INS", "DEL") and indels < INDEL_WINDOWS and take(v.chrom, v.start):
            indels += 1
    germline = 0
    for v in pysam.VariantFile(os.path.join(src_dir, "truth.vcf.gz")):
        if germline >= GERMLINE_WINDOWS:
            break
        if v.chrom == "chr2" and not covered(v.chrom, v.start) and take(v.chrom, v.start):
            germline += 1
    order = sorted(chosen, key=lambda w: (list(fai).index(w[0]), w[1]))
    return [("w%02d" % (i + 1), c, lo, hi) for i, (c, lo, hi) in enumerate(order)]


def window_of(windows, contig, start, end):
    for i, (_, src, lo, hi) in enumerate(windows):
        if src == contig and lo <= start and end <= hi:
            return i
    return None


def write_reference(src_dir, out_dir, windows):
    fasta = pysam.FastaFile(os.path.join(src_dir, "ref.fa"))
    ref = os.path.join(out_dir, "ref.fa")
    with open(ref, "w") as out:
        for name, src, lo, hi in windows:
            seq = fasta.fetch(src, lo, hi)
            out.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                out.write(seq[i:i + 60] + "\n")
    pysam.faidx(ref)


def shifted_record(windows, r):
    """The record's dict moved into the slice, or None when it or its mate leaves the windows."""
    w = window_of(windows, r.reference_name, r.reference_start, r.reference_end)
    if w is None:
        return None
    d = r.to_dict()
    d["ref_name"] = windows[w][0]
    d["ref_pos"] = str(r.reference_start - windows[w][2] + 1)
    if r.is_paired and r.next_reference_id >= 0:
        mw = window_of(windows, r.next_reference_name, r.next_reference_start, r.next_reference_start + 1)
        if mw != w:
            return None
        d["next_ref_name"] = "="
        d["next_ref_pos"] = str(r.next_reference_start - windows[mw][2] + 1)
    d["tags"] = [t for t in d.get("tags", []) if not t.startswith(("XA:", "SA:"))]
    return d


def write_bam(src_dir, out_dir, windows, name):
    bam = pysam.AlignmentFile(os.path.join(src_dir, name + ".bam"))
    templates = {}
    for _, src, lo, hi in windows:
        for r in bam.fetch(src, lo, hi):
            if not r.is_unmapped and not r.is_secondary and not r.is_supplementary:
                templates.setdefault(r.query_name, {})[(r.flag, r.reference_start)] = r
    header = bam.header.to_dict()
    header["SQ"] = [{"SN": n, "LN": hi - lo} for n, _, lo, hi in windows]
    header.pop("PG", None)
    unsorted = os.path.join(out_dir, name + ".unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for qname in sorted(templates):
            records = list(templates[qname].values())
            if len(records) != (2 if records[0].is_paired else 1):
                continue
            moved = [shifted_record(windows, r) for r in records]
            if any(d is None for d in moved):
                continue
            for d in moved:
                out.write(pysam.AlignedSegment.from_dict(d, out.header))
    path = os.path.join(out_dir, name + ".bam")
    subprocess.run(["samtools", "sort", "--no-PG", "-l", "9", "-o", path, unsorted], check=True)
    os.unlink(unsorted)
    subprocess.run(["samtools", "index", path], check=True)


def write_vcf(out_dir, windows, header_lines, rows, name):
    text = [l for l in header_lines if not l.startswith("##contig")]
    text = text[:-1] + ["##contig=<ID=%s,length=%d>" % (n, hi - lo) for n, _, lo, hi in windows] + text[-1:]
    plain = os.path.join(out_dir, name + ".vcf")
    with open(plain, "w") as out:
        out.write("\n".join(text) + "\n")
        for _, _, row in sorted(rows):
            out.write(row + "\n")
    subprocess.run(["bgzip", "-f", plain], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", plain + ".gz"], check=True)


def shifted_rows(src_dir, windows, name, keep=lambda v: True, sites_only=False):
    src = pysam.VariantFile(os.path.join(src_dir, name + ".vcf.gz"))
    rows = []
    for i, (contig, src_contig, lo, hi) in enumerate(windows):
        for v in src.fetch(src_contig, lo, hi):
            if v.start >= lo and v.stop <= hi and keep(v):
                fields = str(v).rstrip("\n").split("\t")
                fields[0] = contig
                fields[1] = str(v.pos - lo)
                if sites_only:
                    fields = fields[:8]
                rows.append((i, v.pos - lo, "\t".join(fields)))
    return str(src.header).splitlines(), rows


def main(src_dir, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    windows = choose_windows(src_dir)
    write_reference(src_dir, out_dir, windows)
    for name in ("tumor", "normal"):
        write_bam(src_dir, out_dir, windows, name)
    for name in ("truth.somatic", "truth", "dbsnp"):
        header, rows = shifted_rows(src_dir, windows, name)
        write_vcf(out_dir, windows, header, rows, name)
    site_header = ["##fileformat=VCFv4.2", "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic site\">",
                   "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"]
    _, rows = shifted_rows(src_dir, windows, "truth.somatic", lambda v: "SVTYPE" not in v.info)
    rows = [(i, p, "\t".join(r.split("\t")[:7] + ["SOMATIC"])) for i, p, r in rows]
    write_vcf(out_dir, windows, site_header, rows, "cosmic")
    _, rows = shifted_rows(src_dir, windows, "truth", sites_only=True)
    rows = [(i, p, "\t".join(r.split("\t")[:7] + ["."])) for i, p, r in rows]
    write_vcf(out_dir, windows, site_header[:1] + site_header[2:], rows, "pon")
    with open(os.path.join(out_dir, "windows.tsv"), "w") as out:
        for name, src, lo, hi in windows:
            out.write("%s\t%s\t%d\t%d\n" % (name, src, lo, hi))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_tn_slice.py BENCH_DATA_DIR OUT_DIR")
    main(sys.argv[1], sys.argv[2])
