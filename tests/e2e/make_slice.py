#!/usr/bin/python3
"""Cuts the duplicate-marking test slice out of the benchmark kit's "small" set.

    tests/e2e/make_slice.py BENCH_DATA_DIR OUT_DIR

Three windows of the kit's reference become the contigs of the slice, each
starting at 0 (reads and mates are shifted with them):

    chr1 = kit chr1:239,000-251,000  (one end of the inter-contig translocation)
    chr2 = kit chr2:119,000-131,000  (its other end)
    chr3 = kit chr1:39,000-47,000    (a 714 bp deletion: mates far apart)

Writes ref.fa (+ .fai), sample.bam (+ .bai), dbsnp.vcf.gz and truth.vcf.gz (+ .tbi).
sample.bam holds every template of the kit's sample.bam whose records all lie
wholly inside the windows, with every duplicate and optical copy (the kit
marks none), plus a few pairs without coordinates. XA fields are dropped and
SA fields shifted like the records. Both read groups (one library) are kept.
"""
import os
import subprocess
import sys

import pysam

WINDOWS = [("chr1", "chr1", 239000, 251000), ("chr2", "chr2", 119000, 131000), ("chr3", "chr1", 39000, 47000)]
UNPLACED_PAIRS = 20


def window_of(contig, start, end):
    """The window index holding [start, end) of a kit contig, or None."""
    for i, (_, src, lo, hi) in enumerate(WINDOWS):
        if src == contig and lo <= start and end <= hi:
            return i
    return None


def shift_sa(sa):
    """The SA field with its positions moved into the slice; None when a part lies outside."""
    parts = []
    for item in sa.rstrip(";").split(";"):
        contig, pos, strand, cigar, mapq, nm = item.split(",")
        start = int(pos) - 1
        w = window_of(contig, start, start + 1)
        if w is None:
            return None
        parts.append(",".join([WINDOWS[w][0], str(start - WINDOWS[w][2] + 1), strand, cigar, mapq, nm]))
    return ";".join(parts) + ";"


def main(src_dir, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    fasta = pysam.FastaFile(os.path.join(src_dir, "ref.fa"))
    ref = os.path.join(out_dir, "ref.fa")
    with open(ref, "w") as out:
        for name, src, lo, hi in WINDOWS:
            seq = fasta.fetch(src, lo, hi)
            out.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                out.write(seq[i:i + 60] + "\n")
    pysam.faidx(ref)

    bam = pysam.AlignmentFile(os.path.join(src_dir, "sample.bam"))
    templates = {}
    for _, src, lo, hi in WINDOWS:
        for r in bam.fetch(src, lo, hi):
            templates.setdefault(r.query_name, {})[(r.flag, r.reference_id, r.reference_start)] = r

    def inside(r):
        if r.is_unmapped:
            return window_of(r.reference_name, r.reference_start, r.reference_start + 1)
        return window_of(r.reference_name, r.reference_start, r.reference_end)

    header = bam.header.to_dict()
    header["SQ"] = [{"SN": n, "LN": hi - lo} for n, _, lo, hi in WINDOWS]
    header["PG"] = [pg for pg in header.get("PG", []) if pg.get("ID", "").startswith("bwa")]
    unsorted = os.path.join(out_dir, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for name in sorted(templates):
            records = list(templates[name].values())
            primaries = [r for r in records if not r.is_secondary and not r.is_supplementary]
            if len(primaries) != (2 if primaries[0].is_paired else 1):
                continue
            keep = []
            for r in records:
                w = inside(r)
                if w is None:
                    break
                d = r.to_dict()
                d["ref_name"] = WINDOWS[w][0]
                d["ref_pos"] = str(r.reference_start - WINDOWS[w][2] + 1)
                if r.is_paired and r.next_reference_id >= 0:
                    mw = window_of(r.next_reference_name, r.next_reference_start, r.next_reference_start + 1)
                    if mw is None:
                        break
                    d["next_ref_name"] = "=" if mw == w else WINDOWS[mw][0]
                    d["next_ref_pos"] = str(r.next_reference_start - WINDOWS[mw][2] + 1)
                tags = []
                for t in d.get("tags", []):
                    if t.startswith("XA:"):
                        continue
                    if t.startswith("SA:Z:"):
                        sa = shift_sa(t[5:])
                        if sa is None:
                            break
                        t = "SA:Z:" + sa
                    tags.append(t)
                else:
                    d["tags"] = tags
                    keep.append(d)
                    continue
                break
            if len(keep) != len(records):
                continue
            for d in keep:
                out.write(pysam.AlignedSegment.from_dict(d, out.header))
        pairs = 0
        for r in bam.fetch("*"):
            if pairs >= UNPLACED_PAIRS:
                break
            out.write(pysam.AlignedSegment.from_dict(r.to_dict(), out.header))
            if r.is_read2:
                pairs += 1
    sample = os.path.join(out_dir, "sample.bam")
    subprocess.run(["samtools", "sort", "--no-PG", "-l", "9", "-o", sample, unsorted], check=True)
    os.unlink(unsorted)
    subprocess.run(["samtools", "index", sample], check=True)

    for vcf in ("dbsnp", "truth"):
        shifted_vcf(src_dir, out_dir, vcf)


def shifted_vcf(src_dir, out_dir, name):
    """NAME.vcf.gz (+ .tbi): the kit's records lying wholly inside the windows, moved with them."""
    src = pysam.VariantFile(os.path.join(src_dir, name + ".vcf.gz"))
    lines = [l for l in str(src.header).splitlines() if not l.startswith("##contig")]
    text = "\n".join(lines[:-1] + ["##contig=<ID=%s,length=%d>" % (n, hi - lo) for n, _, lo, hi in WINDOWS] +
                     lines[-1:]) + "\n"
    rows = []
    for i, (contig, src_contig, lo, hi) in enumerate(WINDOWS):
        for v in src.fetch(src_contig, lo, hi):
            if v.start >= lo and v.stop <= hi:
                fields = str(v).rstrip("\n").split("\t")
                fields[0] = contig
                fields[1] = str(v.pos - lo)
                rows.append((i, v.pos - lo, "\t".join(fields)))
    plain = os.path.join(out_dir, name + ".vcf")
    with open(plain, "w") as out:
        out.write(text)
        for _, _, row in sorted(rows):
            out.write(row + "\n")
    subprocess.run(["bgzip", "-f", plain], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", plain + ".gz"], check=True)

if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_slice.py BENCH_DATA_DIR OUT_DIR")
    main(sys.argv[1], sys.argv[2])
