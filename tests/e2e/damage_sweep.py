#!/usr/bin/python3
"""Damaged-input sweep, run by hand (not part of the suite): makes hundreds of
damaged copies of the example BAM or CRAM, its index and the reference, runs
`driver --algo ReadWriter` on each and sorts the outcomes.

    tests/e2e/damage_sweep.py [--kind bam|cram|all] [--seed N] [--jobs N] [--only PREFIX] TOP SCRATCH

TOP is a built worktree (TOP/build/driver), SCRATCH a folder for the copies.
Each line of the output is "CASE VERDICT DETAIL"; the verdicts:
  OK0             exit 0 and the records samtools reads from the damaged input
  OK0-PEER-FAILS  exit 0 where samtools refuses the input (look at these)
  ERR1 / ERR255   exactly one Error line naming the input or the reference,
                  and no output left behind: the wanted failure
  LOSS0           exit 0 but records differ from what samtools reads (a bug)
  MULTI, NONAME, LEFTOVER, CRASH, HANG   bugs
The last line counts the verdicts; the status is 1 when a bug verdict occurs.
samtools is the judge of what a damaged file holds (REF_PATH and REF_CACHE
point into SCRATCH so it never looks a reference up on the network).
"""
import argparse
import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "readdata"))
from damagekit import bai_moved, bgzf_blocks, cram_containers, cram_fix_crcs, rebgzf, rewrite_blocks  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("top")
ap.add_argument("work")
ap.add_argument("--kind", default="all", choices=["bam", "cram", "all"])
ap.add_argument("--seed", type=int, default=1)
ap.add_argument("--jobs", type=int, default=2)
ap.add_argument("--only", default="")
args = ap.parse_args()

top, work = os.path.abspath(args.top), os.path.abspath(args.work)
driver = os.path.join(top, "build/driver")
ex = os.path.join(top, "examples")
damage_bam = os.path.join(top, "tests/readdata/damage_bam.py")
os.makedirs(work, exist_ok=True)
rng = random.Random(args.seed)
env = dict(os.environ, REF_PATH=os.path.join(work, "no-ref-path"), REF_CACHE=os.path.join(work, "no-ref-path"))
ref = open(os.path.join(ex, "ref.fa"), "rb").read()
fai = open(os.path.join(ex, "ref.fa.fai"), "rb").read()

# A case: name, the input's suffix ("bam" or "cram"), and how to make the
# files: {"in": bytes | ("damage", what, record), "index": bytes | "make" |
# "keep", "ref": bytes, "fai": bytes | None (made by samtools faidx)}.
cases = []


def add(name, kind, **files):
    if name.startswith(args.only):
        cases.append((name, kind, files))


# ---- BAM ---------------------------------------------------------------


def bam_cases():
    src = open(os.path.join(ex, "sample.bam"), "rb").read()
    bai = open(os.path.join(ex, "sample.bam.bai"), "rb").read()
    blks = bgzf_blocks(src)
    raw_all = b"".join(b[2] for b in blks)
    lt = struct.unpack_from("<i", raw_all, 4)[0]
    for d in ["tid=99", "tid=-2", "mtid=77", "pos=past", "mpos=past", "pos=back", "name=empty", "name=nonul",
              "cigar=op", "aux=type", "aux=nonul", "aux=array"]:
        for rec in ["1", "1700", "3400"]:
            add("bam_rec_%s_%s" % (d, rec), "bam", **{"in": ("damage", d, rec)})
    # Flips in the inflated stream, recompressed and indexed anew.
    for k in range(60):
        b = bytearray(raw_all)
        where = rng.choice(["header", "records", "records", "records"])
        lo, hi = (4, 12 + lt + 200) if where == "header" else (12 + lt + 200, len(b) - 1)
        for _ in range(rng.choice([1, 1, 2, 8])):
            b[rng.randrange(lo, hi)] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
        add("bam_flip_%s_%02d" % (where, k), "bam", **{"in": rebgzf(bytes(b)), "index": "make"})
    # Flips in the inflated stream, the old index kept (its offsets moved).
    for k in range(80):
        b = bytearray(raw_all)
        touched = []
        for _ in range(rng.choice([1, 1, 2, 4])):
            i = rng.randrange(12 + lt + 200, len(b) - 1)
            b[i] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
            touched.append(i)
        nb, moved = rewrite_blocks(src, blks, b, lambda lo, hi: any(lo <= t < hi for t in touched))
        add("bam_kflip_%02d" % k, "bam", **{"in": nb, "index": bai_moved(bai, moved)})
    for frac in [0.01, 0.1, 0.33, 0.5, 0.9, 0.999]:
        add("bam_trunc_%g" % frac, "bam", **{"in": src[:int(len(src) * frac)]})
    add("bam_trunc_noeof", "bam", **{"in": src[:-28]})
    for k in range(15):
        b = bytearray(src)
        b[rng.randrange(30, len(b) - 40)] ^= 0x55
        add("bam_zflip_%02d" % k, "bam", **{"in": bytes(b)})
    b = bytearray(src)
    b[0] = 0
    add("bam_zmagic", "bam", **{"in": bytes(b)})
    b = bytearray(src)
    b[16] = b[17] = 0xFF
    add("bam_zbsize", "bam", **{"in": bytes(b)})
    for name, off, val in [("ltext_huge", 4, 0x7FFFFFFF), ("ltext_neg", 4, -5), ("nref_huge", 8 + lt, 0x7FFFFFFF),
                           ("nref_neg", 8 + lt, -1), ("nref_zero", 8 + lt, 0), ("lname_zero", 12 + lt, 0),
                           ("lname_huge", 12 + lt, 0x7FFFFFF0)]:
        b = bytearray(raw_all)
        struct.pack_into("<i", b, off, val)
        add("bam_hdr_" + name, "bam", **{"in": rebgzf(bytes(b)), "index": "make"})
    for k in range(10):
        b = bytearray(bai)
        b[rng.randrange(4, len(b))] = rng.randrange(256)
        add("bam_bai_flip_%02d" % k, "bam", index=bytes(b))
    add("bam_bai_trunc", "bam", index=bai[:len(bai) // 2])
    add("bam_bai_empty", "bam", index=b"")
    add("bam_bai_magic", "bam", index=b"XXXX" + bai[4:])


# ---- CRAM --------------------------------------------------------------


def make_cram(name, options):
    out = os.path.join(work, "base-" + name + ".cram")
    subprocess.run(["samtools", "view", "-C", "-T", os.path.join(ex, "ref.fa"), "-o", out] +
                   sum((["--output-fmt-option", o] for o in options), []) + [os.path.join(ex, "sample.bam")],
                   check=True, env=env)
    subprocess.run(["samtools", "index", out], check=True, env=env)
    return open(out, "rb").read(), open(out + ".crai", "rb").read()


def crai_lines(crai):
    return [l.split("\t") for l in gzip.decompress(crai).decode().splitlines()]


def crai_bytes(lines):
    return gzip.compress("".join("\t".join(l) + "\n" for l in lines).encode())


def cram_cases():
    bases = {
        "sample": (open(os.path.join(ex, "sample.cram"), "rb").read(),
                   open(os.path.join(ex, "sample.cram.crai"), "rb").read()),
        "raw": make_cram("raw", ["seqs_per_slice=300", "level=0"]),
        "v21": make_cram("v21", ["version=2.1", "seqs_per_slice=300"]),
        "multi": make_cram("multi", ["seqs_per_slice=200", "slices_per_container=3"]),
    }
    for bname, (src, crai) in bases.items():
        k = "cram_%s_" % bname
        add(k + "intact", "cram", **{"in": src, "index": crai})
        eof = 38 if src[4] >= 3 else 30
        for frac in [0.005, 0.1, 0.33, 0.5, 0.9, 0.999]:
            add(k + "trunc_%g" % frac, "cram", **{"in": src[:int(len(src) * frac)], "index": crai})
        add(k + "trunc_noeof", "cram", **{"in": src[:-eof], "index": crai})
        for n in range(25 if bname != "raw" else 10):
            b = bytearray(src)
            for _ in range(rng.choice([1, 1, 2])):
                b[rng.randrange(26, len(b) - eof)] = rng.choice([0, 0xFF, 0x80, rng.randrange(256)])
            add(k + "flip_%02d" % n, "cram", **{"in": bytes(b), "index": crai})
        # Index damage.
        lines = crai_lines(crai)
        body = [l for l in lines]
        edits = {
            "drop_first": body[1:],
            "drop_last": body[:-1],
            "drop_middle": body[:len(body) // 2] + body[len(body) // 2 + 1:],
            "duplicate": body + body[-1:],
            "swap": body[1:2] + body[:1] + body[2:],
        }
        for field, deltas in [(0, ["99", "-5"]), (1, ["+1000", "-1000", "huge"]), (2, ["0", "+50000"]),
                              (3, ["+1", "-1", "+100000000", "neg"]), (4, ["+1", "+5000"]), (5, ["0", "+1", "-1"])]:
            for d in deltas:
                l2 = [list(l) for l in body]
                row = l2[len(l2) // 2]
                v = int(row[field])
                row[field] = {"huge": "99999999999", "neg": "-7"}.get(d, str(v + int(d)) if d[0] in "+-" and
                                                                      field != 0 else d)
                edits["f%d_%s" % (field, d)] = l2
        for name, l2 in edits.items():
            add(k + "crai_" + name, "cram", **{"in": src, "index": crai_bytes(l2)})
        add(k + "crai_trunc", "cram", **{"in": src, "index": crai[:len(crai) // 2]})
        add(k + "crai_empty", "cram", **{"in": src, "index": b""})
        add(k + "crai_plain", "cram", **{"in": src, "index": gzip.decompress(crai)})
        add(k + "crai_junk", "cram", **{"in": src, "index": gzip.compress(b"junk\tline\n1\t2\n")})
        add(k + "crai_none", "cram", **{"in": src, "index": None})
        # References that do not match the slices' MD5 sums or the header.
        mid = ref.index(b"\n") + 1 + 3000
        changed = ref[:mid] + (b"A" if ref[mid:mid + 1] != b"A" else b"C") + ref[mid + 1:]
        add(k + "ref_onebase", "cram", **{"in": src, "index": crai, "ref": changed})
        add(k + "ref_shorter", "cram", **{"in": src, "index": crai, "ref": ref[:-200] + b"\n", "fai": None})
        add(k + "ref_renamed", "cram", **{"in": src, "index": crai, "ref": ref.replace(b">chr1", b">chrX"),
                                          "fai": None})
        add(k + "ref_lower", "cram", **{"in": src, "index": crai, "ref": ref.lower().replace(b">chr", b">chr"),
                                        "fai": None})
        add(k + "ref_cut_stalefai", "cram", **{"in": src, "index": crai, "ref": ref[:len(ref) // 2], "fai": fai})
        add(k + "ref_changed_stalefai", "cram", **{"in": src, "index": crai, "ref": ref[:30] + ref[31:],
                                                   "fai": fai})
    # Raw blocks (no compression): a flipped byte inside a block with its
    # CRC made right again, as an attacker would; container header fields
    # likewise.
    src, crai = bases["raw"]
    conts = cram_containers(src)
    for n in range(60):
        b = bytearray(src)
        c = rng.choice(conts[1:-1])
        bl = rng.choice([x for x in c["blocks"] if x["size"] > 0])
        for _ in range(rng.choice([1, 1, 2])):
            b[rng.randrange(bl["data"], bl["data"] + bl["size"])] = rng.choice([0, 0xFF, 0x80, rng.randrange(256)])
        cram_fix_crcs(b, conts)
        add("cram_raw_crcflip_t%d_%02d" % (bl["type"], n), "cram", **{"in": bytes(b), "index": crai})
    for n in range(20):
        b = bytearray(src)
        c = rng.choice(conts[1:-1])
        b[rng.randrange(c["start"] + 4, c["crc"])] = rng.randrange(256)
        cram_fix_crcs(b, conts)
        add("cram_raw_hdrflip_%02d" % n, "cram", **{"in": bytes(b), "index": crai})
    # The header text: an @SQ M5 or LN changed in place (same length).
    hb = conts[0]["blocks"][0]
    text = bytes(src[hb["data"]:hb["data"] + hb["size"]])
    for name, old, new in [("m5", b"M5:", b"M5:0"), ("ln", b"LN:30000", b"LN:30001"), ("ur", b"UR:", b"UR:x")]:
        i = text.find(old)
        if i < 0:
            continue
        t = bytearray(text)
        t[i:i + len(new)] = new
        b = bytearray(src)
        b[hb["data"]:hb["data"] + hb["size"]] = t
        cram_fix_crcs(b, conts)
        add("cram_raw_header_" + name, "cram", **{"in": bytes(b), "index": crai})


# ---- Running -----------------------------------------------------------


def sh(cmd):
    return subprocess.run(["bash", "-c", "set -o pipefail; " + cmd], capture_output=True, text=True,
                          errors="replace", env=env)


def run(case):
    try:
        return run1(case)
    except Exception as e:  # a fault of the sweep itself
        return case[0], "HARNESS", repr(e)[:200]


def run1(case):
    name, kind, files = case
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    inp = os.path.join(d, "in." + kind)
    idx = inp + (".bai" if kind == "bam" else ".crai")
    what = files.get("in")
    if isinstance(what, tuple):
        r = subprocess.run([sys.executable, damage_bam, os.path.join(ex, "sample.bam"), inp, what[1], what[2]],
                           capture_output=True, text=True, errors="replace")
        if r.returncode != 0:
            return name, "SKIP", r.stderr.strip()[-100:]
    else:
        open(inp, "wb").write(what if what is not None else open(os.path.join(ex, "sample." + kind), "rb").read())
        index = files.get("index", "keep")
        if index == "keep":
            shutil.copy(os.path.join(ex, "sample." + kind + (".bai" if kind == "bam" else ".crai")), idx)
        elif index == "make":
            subprocess.run(["samtools", "index", inp], capture_output=True, env=env)
        elif index is not None:
            open(idx, "wb").write(index)
    reff = os.path.join(d, "ref.fa")
    open(reff, "wb").write(files.get("ref", ref))
    if "fai" not in files:
        shutil.copy(os.path.join(ex, "ref.fa.fai"), reff + ".fai")
    elif files["fai"] is None:
        subprocess.run(["samtools", "faidx", reff], capture_output=True)
    else:
        open(reff + ".fai", "wb").write(files["fai"])
    out = os.path.join(d, "out.bam")
    r = subprocess.run(["timeout", "60", driver, "-t", "3", "-r", reff, "-i", inp, "--algo", "ReadWriter", out],
                       capture_output=True, text=True, errors="replace")
    st = r.returncode
    errs = [l for l in r.stderr.splitlines() if "Error" in l or "ERROR" in l]
    if st == 124:
        return name, "HANG", ""
    if st < 0 or 128 < st < 192:
        return name, "CRASH", "status %d %s" % (st, r.stderr[-300:].replace("\n", " | "))
    if st == 0:
        # What samtools reads from the damaged input, in file order.
        peer = sh("samtools view -T %s %s | md5sum" % (reff, inp))
        ours = sh("samtools view %s | sed 's/\\tPG:Z:[^\\t]*//' | md5sum" % out)
        nin = sh("samtools view -c -T %s %s" % (reff, inp)).stdout.strip()
        nout = sh("samtools view -c %s" % out).stdout.strip()
        if peer.returncode != 0:
            return name, "OK0-PEER-FAILS", "samtools refuses the input; ours wrote %s records (samtools %s)" % (
                nout, nin or "?")
        if peer.stdout != ours.stdout:
            return name, "LOSS0", "exit 0 but records differ: samtools %s, ours %s" % (nin, nout)
        return name, "OK0", "records %s" % nout
    if len(errs) != 1:
        return name, "MULTI", " | ".join(r.stderr.splitlines()[-4:])
    left = [f for f in os.listdir(d) if f.startswith("out.bam")]
    if left:
        return name, "LEFTOVER", str(left)
    if "in." + kind not in errs[0] and "ref.fa" not in errs[0]:
        return name, "NONAME", errs[0]
    return name, "ERR%d" % st, errs[0][:240]


if args.kind in ("bam", "all"):
    bam_cases()
if args.kind in ("cram", "all"):
    cram_cases()
bad = {"LOSS0", "MULTI", "NONAME", "LEFTOVER", "CRASH", "HANG", "HARNESS"}
counts = {}
with ThreadPoolExecutor(args.jobs) as pool:
    for name, verdict, detail in pool.map(run, cases):
        counts[verdict] = counts.get(verdict, 0) + 1
        print("%-34s %-14s %s" % (name, verdict, detail), flush=True)
print("verdicts:", " ".join("%s=%d" % kv for kv in sorted(counts.items())))
sys.exit(1 if bad & set(counts) else 0)
