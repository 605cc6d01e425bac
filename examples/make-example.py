#!/usr/bin/python3
"""Cuts the bundled example out of the benchmark kit's "small" data set.

    examples/make-example.py BENCH_DATA_DIR OUT_DIR

Writes ref.fa (+ .fai): the first 30 kb of chr1 and 20 kb of chr2 of the
kit's reference (real human sequence), and sample.bam (+ .bai): about a
third of the templates of the kit's sample.bam that lie wholly inside those
slices (chosen by a hash of the read name, so mates stay together), plus a
batch of read pairs without coordinates. Both read groups are kept. The
same reads go to sample.cram (+ .crai), written by samtools against ref.fa.

    examples/make-example.py --cram OUT_DIR

rewrites only sample.cram (+ .crai) from the sample.bam and ref.fa in OUT_DIR.
"""
import hashlib
import os
import subprocess
import sys
import tempfile

SLICES = {"chr1": 30000, "chr2": 20000}
KEEP_PER_MILLE = 330
UNPLACED_PAIRS = 40
MARGIN = 400  # a mate must start this far before its slice's end


def kept_name(name):
    return int(hashlib.md5(name.encode()).hexdigest()[:8], 16) % 1000 < KEEP_PER_MILLE


def inside(bam, tid, pos, end=None):
    if tid < 0:
        return True
    limit = SLICES.get(bam.get_reference_name(tid))
    if limit is None:
        return False
    return (end if end is not None else pos + MARGIN) <= limit


def main(src_dir, out_dir):
    import pysam  # only the cut needs it, not the CRAM step

    os.makedirs(out_dir, exist_ok=True)
    fasta = pysam.FastaFile(os.path.join(src_dir, "ref.fa"))
    ref = os.path.join(out_dir, "ref.fa")
    with open(ref, "w") as out:
        for name, length in SLICES.items():
            seq = fasta.fetch(name, 0, length)
            out.write(">%s\n" % name)
            for i in range(0, length, 60):
                out.write(seq[i:i + 60] + "\n")
    pysam.faidx(ref)

    bam = pysam.AlignmentFile(os.path.join(src_dir, "sample.bam"))
    header = bam.header.to_dict()
    header["SQ"] = [{"SN": n, "LN": l} for n, l in SLICES.items()]
    header["PG"] = [pg for pg in header.get("PG", []) if pg.get("ID", "").startswith("bwa")]
    tids = {n: i for i, n in enumerate(SLICES)}
    unsorted = os.path.join(out_dir, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for name in SLICES:
            for r in bam.fetch(name, 0, SLICES[name]):
                if not kept_name(r.query_name):
                    continue
                end = r.reference_end if not r.is_unmapped else r.reference_start + 1
                if not inside(bam, r.reference_id, r.reference_start, end):
                    continue
                if r.is_paired and not inside(bam, r.next_reference_id, r.next_reference_start):
                    continue
                a = pysam.AlignedSegment.from_dict(r.to_dict(), out.header)
                out.write(a)
        pairs = 0
        for r in bam.fetch("*"):
            if pairs >= UNPLACED_PAIRS:
                break
            out.write(pysam.AlignedSegment.from_dict(r.to_dict(), out.header))
            if r.is_read2:
                pairs += 1
    sample = os.path.join(out_dir, "sample.bam")
    subprocess.run(["samtools", "sort", "-l", "9", "-o", sample, unsorted], check=True)
    os.unlink(unsorted)
    subprocess.run(["samtools", "index", sample], check=True)
    write_cram(out_dir)


def write_cram(out_dir):
    """The reads of sample.bam as CRAM against ref.fa, with samtools' .crai.
    samtools finds the reference by its MD5 in a private cache
    (scripts/md5refs), so the file names no folder of this machine."""
    sample = os.path.join(out_dir, "sample.bam")
    cram = os.path.join(out_dir, "sample.cram")
    with tempfile.TemporaryDirectory() as tmp:
        header = subprocess.run(["samtools", "view", "--no-PG", "-H", sample], check=True, capture_output=True,
                                text=True).stdout
        tagged_header = os.path.join(tmp, "header.sam")
        with open(tagged_header, "w") as f:
            subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "md5refs"),
                            os.path.join(out_dir, "ref.fa"), tmp], input=header, stdout=f, check=True, text=True)
        tagged = os.path.join(tmp, "tagged.bam")
        with open(tagged, "wb") as f:
            subprocess.run(["samtools", "reheader", "-P", tagged_header, sample], stdout=f, check=True)
        env = dict(os.environ, REF_PATH=os.path.join(tmp, "%s"), REF_CACHE=os.path.join(tmp, "%s"))
        # Written from inside OUT_DIR: the file's ID is the name it is given.
        subprocess.run(["samtools", "view", "-C", "--no-PG", "-o", "sample.cram", tagged], check=True, env=env,
                       cwd=out_dir)
    subprocess.run(["samtools", "index", cram], check=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--cram":
        write_cram(sys.argv[2])
    elif len(sys.argv) == 3:
        main(sys.argv[1], sys.argv[2])
    else:
        sys.exit("usage: make-example.py BENCH_DATA_DIR OUT_DIR | make-example.py --cram OUT_DIR")
