#!/usr/bin/python3
"""An independent model of the hybrid-selection counting (pysam, brute force).

    hs_model.py BAM TARGETS BAITS [--mq N] [--bq N] [--clip true|false]
                [--cap N]

Reads every record of BAM (unmapped ones too) and prints, one per line,
"NAME<TAB>VALUE" for the read and base counters and the five exclusion
fractions of PF_BASES_ALIGNED as the summary line prints them, then, for
every target whose high-quality depths sum above 0, the depth trace
"contig:start-end:sum:d, d, ..." (1-based start). Overlaps are found by
scanning every interval, not by cursors; depths saturate at 32767.
"""
import argparse
import collections

import pysam

NEAR = 250


def load(path):
    by = collections.defaultdict(list)
    for line in open(path):
        if line.startswith("@") or not line.strip():
            continue
        c, s, e = line.split("\t")[:3]
        by[c].append((int(s) - 1, int(e)))
    merged = {}
    for c, items in by.items():
        out = []
        for s, e in sorted(items):
            if s >= e:
                continue
            if out and s <= out[-1][1]:
                out[-1] = (out[-1][0], max(out[-1][1], e))
            else:
                out.append((s, e))
        merged[c] = out
    return merged


def blocks_of(read):
    """Aligned blocks (ref start, ref end, query start); deletions and insertions apart."""
    out, ref, qry = [], read.reference_start, 0
    for op, n in read.cigartuples or []:
        if op in (0, 7, 8):
            out.append((ref, ref + n, qry))
            ref += n
            qry += n
        elif op in (2, 3):
            ref += n
        elif op in (1, 4):
            qry += n
    return out


def mate_overlap(read):
    f = read.flag
    if not f & 0x1 or f & 0x8 or read.next_reference_id != read.reference_id:
        return 0
    m = read.next_reference_start
    if read.reference_start > m or (read.reference_start == m and f & 0x40):
        return 0
    total, ref = 0, read.reference_start
    for op, n in read.cigartuples or []:
        if op in (0, 7, 8):
            if ref + n >= m:
                total += ref + n - max(ref, m)
            ref += n
        elif op == 2:
            if ref + n >= m:
                total += n
            ref += n
        elif op == 3:
            ref += n
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bam")
    ap.add_argument("targets")
    ap.add_argument("baits")
    ap.add_argument("--mq", type=int, default=20)
    ap.add_argument("--bq", type=int, default=20)
    ap.add_argument("--clip", default="true")
    ap.add_argument("--cap", type=int, default=200)
    a = ap.parse_args()
    targets, baits = load(a.targets), load(a.baits)
    c = collections.Counter()
    exc = collections.Counter()
    depth = {}
    baseq = collections.Counter()
    with pysam.AlignmentFile(a.bam) as bam:
        for r in bam.fetch(until_eof=True):
            f = r.flag
            if f & 0x100:
                continue
            supp, dup = bool(f & 0x800), bool(f & 0x400)
            if not supp:
                c["TOTAL_READS"] += 1
                if not f & 0x200:
                    c["PF_READS"] += 1
                    c["pfBases"] += r.query_length or len(r.query_sequence or "")
                    if not dup:
                        c["PF_UNIQUE_READS"] += 1
            if f & 0x204:
                continue
            a0, b0 = r.reference_start, r.reference_end
            if b0 is None or b0 == a0:
                b0 = a0
            T = [t for t in targets.get(r.reference_name, []) if max(a0, t[0]) < min(t[1], b0)]
            B = [t for t in baits.get(r.reference_name, []) if max(a0, t[0] - NEAR) < min(t[1] + NEAR, b0)]
            if not supp and f & 0x4d == 0x41 and B:
                c["selectedPairs"] += 1
                if not dup:
                    c["selectedUniquePairs"] += 1
            blocks = blocks_of(r)
            aligned = sum(e - s for s, e, _ in blocks)
            c["PF_BASES_ALIGNED"] += aligned
            if dup:
                exc["excDupe"] += aligned
            else:
                c["PF_UQ_BASES_ALIGNED"] += aligned
            if not B:
                c["OFF_BAIT_BASES"] += aligned
            else:
                on = sum(max(0, min(e, be) - max(s, bs)) for s, e, _ in blocks for bs, be in B)
                c["ON_BAIT_BASES"] += on
                c["NEAR_BAIT_BASES"] += aligned - on
            if dup:
                continue
            if not supp:
                c["PF_UQ_READS_ALIGNED"] += 1
            if r.mapping_quality < a.mq:
                exc["excMapq"] += aligned
                continue
            end = b0
            if a.clip == "true":
                v = mate_overlap(r)
                exc["excOverlap"] += v
                if v > 0 and r.next_reference_start >= a0:
                    end = b0 - v
            if end <= a0:
                continue
            quals = r.query_qualities
            for s, e, q0 in blocks:
                for p in range(s, min(e, end)):
                    q = quals[q0 + p - s]
                    if q <= 2:
                        exc["excBaseq"] += 1
                        continue
                    inside = [t for t in T if t[0] <= p < t[1]]
                    if not inside:
                        exc["excOffTarget"] += 1
                        continue
                    for t in inside:
                        key = (r.reference_name, t)
                        if key not in depth:
                            depth[key] = [0] * (t[1] - t[0])
                        if q < a.bq:
                            exc["excBaseq"] += 1
                        else:
                            c["ON_TARGET_BASES"] += 1
                            if f & 0x9 == 0x1:
                                c["onTargetFromPairBases"] += 1
                            d = depth[key]
                            d[p - t[0]] = min(32767, d[p - t[0]] + 1)
                        if q <= a.cap:
                            baseq[q] += 1
    for k in ("TOTAL_READS", "PF_READS", "PF_UNIQUE_READS", "PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED",
              "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES", "NEAR_BAIT_BASES", "OFF_BAIT_BASES", "ON_TARGET_BASES"):
        print("%s\t%d" % (k, c[k]))
    n = c["PF_BASES_ALIGNED"]
    for k, col in (("excDupe", "PCT_EXC_DUPE"), ("excMapq", "PCT_EXC_MAPQ"), ("excBaseq", "PCT_EXC_BASEQ"),
                   ("excOverlap", "PCT_EXC_OVERLAP"), ("excOffTarget", "PCT_EXC_OFF_TARGET")):
        print("%s\t%s" % (col, "%g" % (exc[k] / n if n else exc[k])))
    for q in sorted(baseq):
        print("baseq_count %d\t%d" % (q, baseq[q]))
    for contig in sorted(targets):
        for t in targets[contig]:
            d = depth.get((contig, t))
            if d and sum(d) > 0:
                print("%s:%d-%d:%d:%s" % (contig, t[0] + 1, t[1], sum(d), ", ".join(str(x) for x in d)))


if __name__ == "__main__":
    main()
