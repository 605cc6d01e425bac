"""A pileup fixture and an independent model of the coverage and rank-sum
annotations of pileup sites.

  pileup_reference.py DIR [depths]
writes DIR/ref.fa (+ .fai), DIR/reads.bam (+ .bai; two samples by read group,
MAPQ 0 and 255, base qualities down to 2, soft clips, deletions over sites,
duplicates) and DIR/script.txt (ScriptCaller sites), and prints per site
  POS DP MQ ReadPosEndDist NBQ BaseQRankSum MQRankSum ReadPosRankSum
with "." for a value that is not written; rank sums of a side with at most 9
values (the exact test) are "skip". With "depths" it prints instead, per site,
  POS REF ALT DEPTH DELETIONS
over the reads a pileup genotyper uses (no duplicate, MAPQ below 255).
"""
import math
import random
import sys

import pysam
from scipy import stats

CONTIG = "chr1"
LENGTH = 4000
READ_LEN = 60


def make_reads(rng, seq, sites):
    reads = []
    n = 0
    for pos, alt in sites:
        for _ in range(rng.randint(45, 70)):
            n += 1
            start = pos - rng.randint(0, READ_LEN - 1)
            bases = list(seq[start:start + READ_LEN])
            quals = [rng.randint(2, 40) for _ in bases]
            carries = rng.random() < 0.45
            if carries:
                bases[pos - start] = alt
            elif rng.random() < 0.05:
                bases[pos - start] = "ACGT"[("ACGT".index(seq[pos]) + 2) % 4]
            kind = rng.random()
            if kind < 0.15 and pos - start > 10:
                # soft clip at the start: the read starts later on the reference
                clip = rng.randint(1, 8)
                cigar = [(4, clip), (0, READ_LEN - clip)]
                ref_start = start + clip
            elif kind < 0.22 and 5 < pos - start < READ_LEN - 10:
                # a deletion over the site: the read skips it
                d = pos - start
                cigar = [(0, d), (2, 3), (0, READ_LEN - d)]
                bases = list(seq[start:start + d] + seq[start + d + 3:start + READ_LEN + 3])
                ref_start = start
            else:
                cigar = [(0, READ_LEN)]
                ref_start = start
            a = pysam.AlignedSegment()
            a.query_name = "r%d" % n
            a.query_sequence = "".join(bases)
            a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
            a.reference_id = 0
            a.reference_start = ref_start
            a.cigartuples = cigar
            a.mapping_quality = rng.choice([0, 20, 35, 50, 60, 60, 60, 255])
            a.flag = (16 if rng.random() < 0.5 else 0) | (1024 if rng.random() < 0.04 else 0)
            a.set_tag("RG", "rgA" if rng.random() < 0.5 else "rgB")
            reads.append(a)
    reads.sort(key=lambda r: r.reference_start)
    return reads


def covering(read, pos, deletions):
    """The read offset of pos through M (and D) blocks, or None."""
    ref, off = read.reference_start, 0
    for op, n in read.cigartuples:
        if op in (0, 7, 8):
            if ref <= pos < ref + n:
                return off + pos - ref
            ref += n
            off += n
        elif op == 2:
            if ref <= pos < ref + n and deletions:
                return off
            ref += n
        elif op in (1, 4):
            off += n
    return None


def z_value(alt, ref):
    if not alt or not ref:
        return "."
    if len(alt) <= 9 and len(ref) <= 9:
        return "skip"
    values = sorted(set(alt) | set(ref))
    if len(values) == 1:
        return "%.3f" % 0.0
    u = stats.mannwhitneyu(alt, ref, use_continuity=True, alternative="two-sided", method="asymptotic")
    mu = len(alt) * len(ref) / 2.0
    z = stats.norm.isf(u.pvalue / 2)
    if u.statistic < mu:
        z = -z
    return "%.3f" % (z + 0.0)  # no "-0.000"


def model(reads, seq, sites):
    out = []
    for pos, alt in sites:
        dp = 0
        sq = 0
        count = 0
        lists = {"bq": ([], []), "mq": ([], []), "rp": ([], [])}
        pos_sum = pos_n = nbq_sum = nbq_n = 0
        for r in reads:
            if r.flag & 0x704 or r.reference_start > pos or r.reference_end <= pos:
                continue
            if covering(r, pos, True) is None:
                continue
            dp += 1
            if r.mapping_quality != 255:
                sq += r.mapping_quality ** 2
                count += 1
            if not 1 <= r.mapping_quality <= 254:
                continue
            o = covering(r, pos, False)
            if o is None:
                continue
            q = r.query_qualities
            if q[o] <= 5:
                continue
            b = r.query_sequence[o]
            if b == seq[pos]:
                side = 1
            elif b == alt:
                side = 0
            else:
                continue
            L = r.query_length
            rp = L - o - 1 if o >= L / 2.0 else o
            lists["bq"][side].append(q[o])
            lists["mq"][side].append(r.mapping_quality)
            lists["rp"][side].append(rp)
            if side == 0:
                for i in range(max(0, o - 5), min(L - 1, o + 5) + 1):
                    nbq_sum += q[i]
                    nbq_n += 1
            pos_sum += rp
            pos_n += 1
        if dp == 0:
            out.append("%d . . . . . . ." % (pos + 1))
            continue
        mq = "%.2f" % (math.sqrt(sq / count) if count else 0.0)
        rped = "%.3f" % (pos_sum / pos_n) if pos_n else "."
        nbq = "%.3f" % (nbq_sum / nbq_n) if nbq_n else "."
        zs = [z_value(*lists[k]) for k in ("bq", "mq", "rp")]
        out.append(" ".join([str(pos + 1), str(dp), mq, rped, nbq] + zs))
    return out


def main():
    d = sys.argv[1]
    rng = random.Random(2901)
    seq = "".join(rng.choice("ACGT") for _ in range(LENGTH))
    with open(d + "/ref.fa", "w") as f:
        f.write(">%s\n" % CONTIG)
        for i in range(0, LENGTH, 60):
            f.write(seq[i:i + 60] + "\n")
    pysam.faidx(d + "/ref.fa")
    sites = []
    for pos in range(200, LENGTH - 200, 130):
        sites.append((pos, "ACGT"[("ACGT".index(seq[pos]) + 1) % 4]))
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": CONTIG, "LN": LENGTH}],
              "RG": [{"ID": "rgA", "SM": "S1"}, {"ID": "rgB", "SM": "S2"}]}
    reads = make_reads(rng, seq, sites)
    with pysam.AlignmentFile(d + "/reads.bam", "wb", header=header) as bam:
        for r in reads:
            bam.write(r)
    pysam.index(d + "/reads.bam")
    with open(d + "/script.txt", "w") as f:
        for pos, alt in sites:
            f.write("V %s %d %s %s 60 3 60 -3,0,-4;-3,0,-4 0\n" % (CONTIG, pos + 1, seq[pos], alt))
    if len(sys.argv) > 2 and sys.argv[2] == "depths":
        for pos, alt in sites:
            used = [r for r in reads if not r.flag & 0x704 and r.mapping_quality != 255
                    and r.reference_start <= pos < r.reference_end]
            aligned = sum(1 for r in used if covering(r, pos, False) is not None)
            deleted = sum(1 for r in used if covering(r, pos, True) is not None) - aligned
            print(pos + 1, seq[pos], alt, aligned, deleted)
        return
    print("\n".join(model(reads, seq, sites)))


if __name__ == "__main__":
    main()
