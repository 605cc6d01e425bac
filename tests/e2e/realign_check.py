#!/usr/bin/python3
"""Checks of the Realigner's output with pysam, and a model of its targets.

    realign_check.py conserve IN.bam OUT.bam
        The multiset of (QNAME, FLAG & 0xC0) is the same in both.
    realign_check.py same IN.bam OUT.bam
        Every record that did not move (no OC field) equals an input record
        but for TLEN, MC, MQ and PG; the moved ones keep name, flag, bases,
        qualities and their OC is the CIGAR of their input record.
        A moved read carries OP (its input position + 1) exactly when its
        position changed.
    realign_check.py truth TRUTH.tsv IN.bam OUT.bam
        Prints "before=F after=F reads=N": the fractions of the reads of
        TRUTH.tsv (NAME, FLAG & 0xC0, POS, CIGAR) at their true place.
    realign_check.py nm REF.fa OUT.bam
        The NM of every moved read is a recount against the reference.
    realign_check.py mates OUT.bam
        Pairs on one contig (|TLEN| <= 3000) agree: MC is the mate's CIGAR,
        MQ its mapping quality, RNEXT/PNEXT its place, TLEN from the 5' ends
        and of opposite signs; a mapped read with an unmapped mate has no
        MC/MQ, the mate sits at its position; every bin is reg2bin.
    realign_check.py targets BAM VCF[,VCF...] [BED]
        The realignment targets, "contig:start[-stop]" (1-based), of a model
        of target creation over whole contigs (BED: the target intervals).

Each check prints what is wrong and exits 1 when anything is. Several
checks run in one start when joined by "+" words, each named before what
it finds wrong:

    realign_check.py conserve IN.bam OUT.bam + same IN.bam OUT.bam + mates OUT.bam
"""
import collections
import gzip
import sys

import pysam

problems = []


def problem(text):
    if len(problems) < 30:
        print(text)
    problems.append(text)


def reg2bin(beg, end):
    if end <= beg:
        end = beg + 1
    end -= 1
    for shift, offset in ((14, 4681), (17, 585), (20, 73), (23, 9), (26, 1)):
        if beg >> shift == end >> shift:
            return offset + (beg >> shift)
    return 0


def records(path):
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        for r in f.fetch(until_eof=True):
            yield r


def conserve(a, b):
    x = collections.Counter((r.query_name, r.flag & 0xC0) for r in records(a))
    y = collections.Counter((r.query_name, r.flag & 0xC0) for r in records(b))
    for k in (x - y):
        problem("lost %s/%d" % k)
    for k in (y - x):
        problem("extra %s/%d" % k)


def key(r, skip):
    """A record as its SAM text without the mate columns (RNEXT, PNEXT,
    TLEN) and the `skip` tags, the others sorted: what a record kept as it
    was still holds. (From htslib's text, not pysam's objects: one call per
    record instead of a Python object per tag and per quality.)"""
    f = r.to_string().split("\t")
    return "\t".join(f[0:6] + f[9:11] + sorted(t for t in f[11:] if t[:2] not in skip))


def same(a, b):
    skip = ("MC", "MQ", "PG")
    # One pass over the input: its records' keys, and where each read name
    # and flag stood with which CIGAR and bases (what a moved read is
    # compared with).
    inputs = collections.Counter()
    by_name = collections.defaultdict(list)
    for r in records(a):
        inputs[key(r, skip)] += 1
        by_name[(r.query_name, r.flag)].append((r.cigarstring, r.query_sequence, r.reference_start))
    for r in records(b):
        if r.has_tag("OC"):
            olds = [start for cigar, seq, start in by_name.get((r.query_name, r.flag), [])
                    if cigar == r.get_tag("OC") and seq == r.query_sequence]
            if not olds:
                problem("moved read %s has no input record with CIGAR %s" % (r.query_name, r.get_tag("OC")))
            elif not any((start != r.reference_start) == r.has_tag("OP") and
                         (not r.has_tag("OP") or r.get_tag("OP") == start + 1) for start in olds):
                problem("moved read %s at %d: OP %s, input at %s" % (
                    r.query_name, r.reference_start, r.get_tag("OP") if r.has_tag("OP") else None, olds))
            continue
        k = key(r, skip)
        if inputs[k] <= 0:
            problem("changed: %s" % r.to_string())
        inputs[k] -= 1


def mates(path):
    primary = collections.defaultdict(list)
    for r in records(path):
        placed = r.reference_id >= 0
        if placed:
            end = r.reference_end if not r.is_unmapped and r.cigartuples else r.reference_start + 1
            if r.bin != reg2bin(r.reference_start, end):
                problem("bin %d of %s is not reg2bin(%d, %d)" % (r.bin, r.query_name, r.reference_start, end))
        if r.is_paired and not r.is_secondary and not r.is_supplementary:
            primary[r.query_name].append(r)
    for name, rs in primary.items():
        if len(rs) != 2:
            continue
        x, y = rs
        if x.is_unmapped and y.is_unmapped:
            continue
        if x.is_unmapped or y.is_unmapped:
            m, u = (y, x) if x.is_unmapped else (x, y)
            if m.reference_id < 0:
                continue
            for t in ("MC", "MQ"):
                if m.has_tag(t):
                    problem("%s: mapped read with an unmapped mate has %s" % (name, t))
            if (u.reference_id, u.reference_start) != (m.reference_id, m.reference_start):
                problem("%s: unmapped mate at %d:%d, not at its mate's %d:%d" %
                        (name, u.reference_id, u.reference_start, m.reference_id, m.reference_start))
            if m.next_reference_start != m.reference_start or u.next_reference_start != m.reference_start:
                problem("%s: PNEXT of a pair with an unmapped mate" % name)
            if u.get_tag("MC") != m.cigarstring if u.has_tag("MC") else True:
                problem("%s: unmapped mate's MC is not its mate's CIGAR" % name)
            continue
        if x.reference_id != y.reference_id or abs(x.template_length) > 3000:
            continue
        for a, b in ((x, y), (y, x)):
            if not a.has_tag("MC") or a.get_tag("MC") != b.cigarstring:
                problem("%s: MC %s, mate CIGAR %s" % (name, a.get_tag("MC") if a.has_tag("MC") else None,
                                                       b.cigarstring))
            if not a.has_tag("MQ") or a.get_tag("MQ") != b.mapping_quality:
                problem("%s: MQ is not the mate's mapping quality" % name)
            if (a.next_reference_id, a.next_reference_start) != (b.reference_id, b.reference_start):
                problem("%s: RNEXT/PNEXT %d:%d, mate at %d:%d" % (name, a.next_reference_id, a.next_reference_start,
                                                                  b.reference_id, b.reference_start))
        x5 = x.reference_end - 1 if x.is_reverse else x.reference_start
        y5 = y.reference_end - 1 if y.is_reverse else y.reference_start
        if x.template_length != -y.template_length:
            problem("%s: TLEN %d and %d" % (name, x.template_length, y.template_length))
        elif x5 == y5:
            if abs(x.template_length) != 1:
                problem("%s: TLEN %d for equal 5' ends" % (name, x.template_length))
        elif x.template_length != (y5 - x5 + 1 if x5 < y5 else y5 - x5 - 1):
            problem("%s: TLEN %d, 5' ends %d and %d" % (name, x.template_length, x5, y5))


def truth(path, a, b):
    want = {}
    with open(path) as f:
        for line in f:
            name, fl, pos, cigar = line.rstrip("\n").split("\t")
            want[(name, int(fl))] = (int(pos) - 1, cigar)

    def fraction(bam):
        good = 0
        for r in records(bam):
            k = (r.query_name, r.flag & 0xC0)
            if k in want and not r.is_secondary and want[k] == (r.reference_start, r.cigarstring):
                good += 1
        return good / max(len(want), 1)

    print("before=%.3f after=%.3f reads=%d" % (fraction(a), fraction(b), len(want)))


def nm(ref_path, bam):
    fa = pysam.FastaFile(ref_path)
    for r in records(bam):
        if not r.has_tag("OC") or not r.has_tag("NM"):
            continue
        ref = fa.fetch(r.reference_name, r.reference_start, r.reference_end).upper()
        q = r.query_sequence
        n = 0
        for qp, rp, in r.get_aligned_pairs():
            if qp is None or rp is None:
                n += 1
            elif q[qp] != ref[rp - r.reference_start]:
                n += 1
        # Soft clips are no edits.
        n -= sum(l for op, l in r.cigartuples if op == 4)
        if n != r.get_tag("NM"):
            problem("%s: NM %d, recount %d" % (r.query_name, r.get_tag("NM"), n))


# ---- The target model ----

INDEL, POINT, INSERTION, KNOWN = 1, 2, 4, 8


def classify(ref, alt):
    if len(alt) > 2 and alt[0] == "<" and alt[-1] == ">":
        return 5
    if len(alt) == 1 and ord(alt[0]) < 32:
        return 5
    if alt and (alt[0] == "." or alt[-1] == "." or "[" in alt or "]" in alt):
        return 5
    if len(alt) != len(ref):
        return 3
    return 1 if len(ref) == 1 else 2


def classify_all(ref, alts):
    kind = 0
    for a in alts:
        k = classify(ref, a)
        if kind == 0:
            kind = k
        elif k != kind:
            return 4
    return kind


def vcf_lines(path, contig):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            if c[0] != contig:
                continue
            pos = int(c[1]) - 1
            end = pos + len(c[3])
            for item in c[7].split(";"):
                if item.startswith("END="):
                    end = int(item[4:])
            yield pos, end, c[3], c[4]


def blocks(r):
    """(op class letter, ref start, ref end, next op) per M/I/D operation."""
    ops = r.cigartuples
    p = r.reference_start
    out = []
    for i, (op, n) in enumerate(ops):
        nxt = ops[i + 1][0] if i + 1 < len(ops) else None
        if op in (0, 7, 8):
            out.append(("M", p, p + n, nxt))
            p += n
        elif op == 2:
            out.append(("D", p, p + n, nxt))
            p += n
        elif op == 3:
            p += n
        elif op == 1:
            out.append(("I", p, p, nxt))
    return out


def targets(bam, vcfs, bed):
    intervals = collections.defaultdict(list)
    if bed:
        with open(bed) as f:
            for line in f:
                c = line.split()
                if c and not line.startswith(("#", "@", "track")):
                    intervals[c[0]].append((int(c[1]), int(c[2])))
    f = pysam.AlignmentFile(bam)
    for contig, length in zip(f.references, f.lengths):
        state = [[0, -1] for _ in range(length)]
        for vcf in vcfs:
            for pos, end, ref, alt in vcf_lines(vcf, contig):
                r, a = len(ref), len(alt)
                if r == 1 and a == 1:
                    state[pos][0] |= POINT
                    if state[pos][0] & INDEL:
                        state[pos][1] = pos + 1
                    continue
                alts = [x for x in alt.split(",")]
                if alts and alts[-1] == "":
                    alts.pop()
                k = classify_all(ref, alts)
                if k in (0, 5):
                    continue
                if k == 3 and r == 1 and len(alts) == 1:
                    state[pos][0] |= INDEL | INSERTION | KNOWN
                    state[pos][1] = pos + 1
                    continue
                for p in range(pos, min(pos + r, length)):
                    s = state[p]
                    if k == 2:
                        if s[0] & INDEL:
                            s[1] = pos + r
                        continue
                    if k in (1, 4):
                        s[0] |= POINT
                        if k == 1 and s[0] & INDEL:
                            s[1] = p + 1
                    if k in (3, 4):
                        s[0] |= INDEL | KNOWN
                        s[1] = pos + r
        for rd in f.fetch(contig):
            fl = rd.flag
            if fl & 0x704 or rd.mapping_quality in (0, 255):
                continue
            if fl & 0x1 and not fl & 0x8 and rd.next_reference_id != rd.reference_id:
                continue
            if not rd.cigartuples:
                continue
            ws, we = rd.reference_start, rd.reference_end
            t = rd.template_length
            if t <= 100 and t != 0 and fl & 0xd == 0x1 and bool(fl & 0x20) == (not fl & 0x10):
                if not fl & 0x10:
                    if rd.reference_start <= t + rd.next_reference_start:
                        we = min(we, rd.reference_start + abs(t))
                elif rd.next_reference_start < rd.reference_end - 1:
                    ws = max(ws, rd.next_reference_start)
            if ws >= we:
                continue
            end = rd.reference_end

            def raise_(p):
                if end > state[p][1]:
                    state[p][1] = end

            for kind, bs, be, nxt in blocks(rd):
                if kind == "I" or max(bs, ws) >= min(be, we):
                    continue
                for p in range(max(bs, ws), min(be, we)):
                    if kind == "D":
                        state[p][0] |= INDEL
                    raise_(p)
                if nxt == 1 and be <= we:
                    state[be - 1][0] |= INDEL | INSERTION
                    raise_(be - 1)
        events = []
        ivs = sorted(intervals.get(contig, []))
        for p in range(length):
            if bed and not any(s <= p < e for s, e in ivs):
                continue
            fl, far = state[p]
            if not fl & (INDEL | POINT) or far == -1:
                continue
            typ = (2 if fl & INDEL else 0) | (1 if fl & POINT else 0)
            stop = p + 1 if fl & INSERTION else p
            ev = {"start": p, "far": far, "es": p if typ & 2 else -1, "ee": stop if typ & 2 else -1,
                  "points": [p] if typ & 1 else [], "type": typ}
            if not events or events[-1]["far"] < 1 or events[-1]["far"] <= p:
                events.append(ev)
                continue
            last = events[-1]
            if typ & 2:
                if last["es"] == -1:
                    last["es"] = ev["es"]
                last["ee"] = ev["ee"]
                last["far"] = ev["far"]
            if typ & 1:
                n = p
                if last["points"] and n <= last["points"][-1] + 9:
                    last["far"] = ev["far"]
                    last["ee"] = max(last["ee"], n)
                    last["es"] = last["points"][-1] if last["es"] == -1 else min(last["es"], last["points"][-1])
                last["points"].append(n)
        for ev in events:
            es, ee = ev["es"], ev["ee"]
            if es >= 0 and ee >= es and ee - es < 500:
                print("%s:%d" % (contig, es + 1) + ("-%d" % (ee + 1) if ee > es else ""))


def run(argv):
    cmd = argv[0]
    if cmd == "conserve":
        conserve(argv[1], argv[2])
    elif cmd == "same":
        same(argv[1], argv[2])
    elif cmd == "truth":
        truth(argv[1], argv[2], argv[3])
    elif cmd == "nm":
        nm(argv[1], argv[2])
    elif cmd == "mates":
        mates(argv[1])
    elif cmd == "targets":
        targets(argv[1], argv[2].split(","), argv[3] if len(argv) > 3 else None)
    else:
        raise SystemExit("unknown check " + cmd)


def main(argv):
    checks = [[]]
    for word in argv[1:]:
        if word == "+":
            checks.append([])
        else:
            checks[-1].append(word)
    for check in checks:
        if len(checks) > 1:
            print(check[0] + ":")
        run(check)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
