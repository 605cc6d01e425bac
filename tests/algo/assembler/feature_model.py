#!/usr/bin/python3
"""Reference model of the per-position allele counts and soft clips that the
feature-graph assembler collects from read clips.

  feature_model.py write DIR
      Writes DIR/fixture.bam (pysam) over the contig c1 whose bases it writes
      to DIR/ref.txt: hand-made cases (soft clips at both ends, a read aligned
      from the region start, indels at the region end and at the end of an
      aligned part, a 3-base deletion, a low-quality base after an
      insertion, overlapping mates that disagree, MAPQ 19/20, a bad mate, a
      short read) and random reads with clips, indels and low qualities.
  feature_model.py collect BAM REF CLIPS START END MINBQ EXTEND MINCLIP MINMAPQ
      Reads the clips the test made (CLIPS: one line per clip, "name flag
      readStart readEnd refStart refEnd mate overlapOffset overlapLen") and
      prints the counts in the test's text form:
        F pos ref depth seq:count,...   (empty allele "-"; order of first addition)
        L pos key name/flag,...          leading soft clips, longer key first
        T pos key name/flag,...          trailing soft clips
"""
import functools
import random
import sys

import pysam

M_CLASS, I_CLASS, D_CLASS = 1, 2, 4
# op -> (class, consumes read, consumes reference); pysam codes MIDNSHP=XB
OPS = {0: (M_CLASS, 1, 1), 1: (I_CLASS, 1, 0), 2: (D_CLASS, 0, 1), 3: (0, 0, 1), 4: (16, 1, 0),
       5: (0, 0, 0), 6: (0, 0, 0), 7: (M_CLASS, 1, 1), 8: (M_CLASS, 1, 1), 9: (0, 0, 0)}


def blocks(read, ws, we):
    """The aligned blocks of read over the window [ws, we): (class, ref0,
    ref1, read0, read1), cut to the window; an insertion at either window
    edge is kept; the walk stops at the first block reaching past we."""
    ref, rd = read.reference_start, 0
    for op, ln in read.cigartuples:
        if ref > we:
            return
        if op == 5:
            continue
        cls, cr, cf = OPS[op]
        r0, d0 = ref, rd
        ref += ln * cf
        rd += ln * cr
        if cls not in (M_CLASS, I_CLASS, D_CLASS):
            continue
        if ref < ws or (ref == ws and ref > r0):
            continue
        if r0 < ws:
            if cr:
                d0 += ws - r0
            r0 = ws
        r1, d1, last = ref, rd, False
        if r1 > we:
            if cr:
                d1 -= r1 - we
            r1, last = we, True
        if r1 <= r0 and d1 <= d0:
            return
        yield cls, r0, r1, d0, d1
        if last:
            return


def clip_quals(clip, clips, reads):
    read = reads[(clip["name"], clip["flag"])]
    q = list(read.query_qualities)
    if clip["mate"] >= 0:
        mate = clips[clip["mate"]]
        other = reads[(mate["name"], mate["flag"])]
        for i in range(clip["olen"]):
            k = clip["rs"] + clip["ooff"] + i
            same = read.query_sequence[k] == other.query_sequence[mate["rs"] + mate["ooff"] + i]
            q[k] = min(q[k], 20) if same else 0
    return q


def collect(args):
    bam, ref_path, clips_path = args[:3]
    start, end, minbq, extend, minclip, minmapq = (int(v) for v in args[3:9])
    refseq = open(ref_path).read().strip()
    reads = {}
    with pysam.AlignmentFile(bam, "rb") as f:
        for r in f:
            reads[(r.query_name, r.flag)] = r
    clips = []
    for line in open(clips_path):
        n, fl, rs, re_, fs, fe, mate, ooff, olen = line.split()
        clips.append(dict(name=n, flag=int(fl), rs=int(rs), re=int(re_), fs=int(fs), fe=int(fe), mate=int(mate),
                          ooff=int(ooff), olen=int(olen)))
    feats = [dict(depth=0, alleles=[]) for _ in range(end - start)]
    leading = [dict() for _ in range(end - start)]
    trailing = [dict() for _ in range(end - start)]

    def observe(pos, seq):
        f = feats[pos - start]
        for a in f["alleles"]:
            if a[0] == seq:
                a[1] += 1
                break
        else:
            f["alleles"].append([seq, 1])
        f["depth"] += 1

    for clip in clips:
        read = reads[(clip["name"], clip["flag"])]
        bad_mate = (read.flag & 1) and not (read.flag & 8) and read.next_reference_id != read.reference_id
        if (clip["re"] - clip["rs"] < minclip or read.mapping_quality < minmapq or bad_mate
                or not (clip["fs"] < end and clip["fe"] > start)):
            continue
        q = clip_quals(clip, clips, reads)
        seq = read.query_sequence
        label = "%s/%d" % (clip["name"], clip["flag"])
        a, b = max(start, clip["fs"]), min(end, clip["fe"])
        p, e = min(end, read.reference_start), max(start, read.reference_end)
        if extend and a < p < end:
            o = clip["rs"] - clip["fs"]
            key = ""
            k = p + o - 1
            while k >= a + o and q[k] > minbq:
                key += seq[k]
                k -= 1
            if key:
                leading[p - start].setdefault(key, []).append(label)
        c, s = None, ""
        ws, we = max(a, read.reference_start), min(b, read.reference_end)
        for cls, r0, r1, d0, d1 in blocks(read, ws, we):
            if cls == M_CLASS:
                for k in range(r0, min(r1, end)):
                    l = d0 + k - r0
                    if k == c:
                        s += seq[l]
                        continue
                    if c is not None:
                        observe(c, s)
                    if q[l] > minbq:
                        c, s = k, seq[l]
                    else:
                        c, s = None, ""
            elif cls == I_CLASS:
                if r0 >= end:
                    break
                if r0 == c:
                    s += seq[d0:d1]
                else:
                    if c is not None:
                        observe(c, s)
                    c, s = r0, seq[d0:d1]
            else:
                for k in range(r0, min(r1, end)):
                    if k != c:
                        if c is not None:
                            observe(c, s)
                        c, s = k, ""
        if c is not None:
            observe(c, s)
        if extend and e < b:
            o = clip["re"] - clip["fe"]
            key = ""
            k = e + o
            while k < b + o and q[k] > minbq:
                key += seq[k]
                k += 1
            if key:
                trailing[e - start].setdefault(key, []).append(label)

    def key_order(x, y):
        if len(x) != len(y):
            return -1 if len(x) > len(y) else 1
        return -1 if x.encode() < y.encode() else (1 if x > y else 0)

    out = []
    for i in range(end - start):
        f = feats[i]
        if f["depth"]:
            out.append("F %d %s %d %s" % (start + i, refseq[start + i], f["depth"],
                                          ",".join("%s:%d" % (a[0] or "-", a[1]) for a in f["alleles"])))
        for tag, side in (("L", leading[i]), ("T", trailing[i])):
            for key in sorted(side, key=functools.cmp_to_key(key_order)):
                out.append("%s %d %s %s" % (tag, start + i, key, ",".join(side[key])))
    print("\n".join(out))


def write(outdir):
    rng = random.Random(45)
    L = 420
    ref = "".join(rng.choice("ACGT") for _ in range(L))
    with open(outdir + "/ref.txt", "w") as f:
        f.write(ref + "\n")
    header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": "c1", "LN": L}, {"SN": "c2", "LN": 1000}]}
    out = pysam.AlignmentFile(outdir + "/fixture.bam", "wb", header=header)
    other = {"A": "C", "C": "G", "G": "T", "T": "A"}

    # Positions where random reads carry another base, for alleles to count.
    hot = {150: 0.4, 201: 0.5, 240: 0.1}

    def add(name, pos, cigar, seq=None, quals=None, flag=0, mapq=60, mate=None, vary=False):
        r = pysam.AlignedSegment()
        r.query_name = name
        r.flag = flag
        r.reference_id = 0
        r.reference_start = pos
        r.mapping_quality = mapq
        r.cigarstring = cigar
        if seq is None:
            # Reference bases where the read is aligned, other bases elsewhere.
            seq, rp = "", pos
            for op, ln in r.cigartuples:
                if op in (0, 7, 8):
                    for k in range(rp, rp + ln):
                        seq += other[ref[k]] if vary and rng.random() < hot.get(k, 0) else ref[k]
                    rp += ln
                elif op == 2:
                    rp += ln
                elif op in (1, 4):
                    seq += "".join(rng.choice("ACGT") for _ in range(ln))
        r.query_sequence = seq
        r.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + v) for v in (quals or [30] * len(seq))))
        if mate:
            r.next_reference_id, r.next_reference_start, r.template_length = mate
        else:
            r.next_reference_id, r.next_reference_start = -1, -1
        out.write(r)
        return seq

    add("bothclips", 150, "10S60M12S")
    add("atstart", 100, "8S50M")
    add("pastend", 305, "20S40M")
    add("insatend", 260, "40M2I20M")
    add("insinside", 270, "28M3I20M")
    add("insend", 200, "30M3I")
    add("insendclip", 205, "30M3I5S")
    add("del3", 180, "20M3D30M")
    q = [30] * 42
    q[22] = 5
    add("lowafterins", 120, "20M2I20M", quals=q)
    # Mates overlapping by 30 bases that disagree at one base of the overlap.
    s1 = ref[120:170]
    s2 = list(ref[140:190])
    s2[10] = other[s2[10]]
    add("pair", 120, "50M", seq=s1, flag=0x1 | 0x2 | 0x20 | 0x40, mate=(0, 140, 70))
    add("pair", 140, "50M", seq="".join(s2), flag=0x1 | 0x2 | 0x10 | 0x80, mate=(0, 120, -70))
    add("mapq19", 130, "40M", mapq=19)
    add("mapq20", 131, "40M", mapq=20)
    add("badmate", 132, "40M", flag=0x1 | 0x40, mate=(1, 500, 0))
    add("short", 140, "8M")
    add("lowclip", 230, "6S40M6S", quals=[5, 30, 30, 5, 30, 30] + [30] * 40 + [30, 30, 5, 30, 30, 30])
    for n in range(220):
        lead = rng.choice([0, 0, 0, rng.randint(1, 18)])
        trail = rng.choice([0, 0, 0, rng.randint(1, 18)])
        body = rng.randint(15, 70)
        ops = []
        if lead:
            ops.append("%dS" % lead)
        if rng.random() < 0.3 and body > 12:
            cut = rng.randint(3, body - 3)
            ops.append("%dM%d%s%dM" % (cut, rng.randint(1, 4), rng.choice("ID"), body - cut))
        else:
            ops.append("%dM" % body)
        if trail:
            ops.append("%dS" % trail)
        pos = rng.randint(60, 340)
        cigar = "".join(ops)
        r = pysam.AlignedSegment()
        r.cigarstring = cigar
        span = sum(ln for op, ln in r.cigartuples if op in (0, 2))
        if pos + span > L:
            continue
        length = sum(ln for op, ln in r.cigartuples if op in (0, 1, 4))
        quals = [rng.choice([2, 10, 15, 16, 25, 30, 35, 40, 40, 40]) for _ in range(length)]
        add("r%d" % n, pos, cigar, quals=quals, flag=rng.choice([0, 0x10]), mapq=rng.choice([60, 60, 20, 19]),
            vary=True)
    out.close()


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "collect":
        collect(sys.argv[2:])
    else:
        sys.exit("unknown command " + sys.argv[1])
