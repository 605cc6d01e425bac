#!/usr/bin/python3
"""Seed inputs of the CRAM fuzz targets (tests/fuzz/cram*_fuzz.cpp), taken from
CRAM files; tests/fuzz/make_corpus.sh reduces them to the committed corpora.

  seeds.py TARGET OUTDIR CRAM...   TARGET is rans, block, codec, container or slice
  seeds.py samheader OUTDIR SAM...  the header lines of each SAM
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cram_walk as w  # noqa: E402

KINDS = {"QS": 3, "BA": 3, "BS": 3, "FC": 3, "BB": 4, "IN": 4, "SC": 4, "RN": 5}


def main(target, outdir, files):
    os.makedirs(outdir, exist_ok=True)
    n = 0
    if target == "samheader":
        for path in files:
            head = b"".join(l for l in open(path, "rb") if l.startswith(b"@"))
            open(os.path.join(outdir, "s%05d" % n), "wb").write(head)
            n += 1
        print("%d seeds" % n)
        return
    for path in files:
        c = w.Cram(path)
        # The version selector of the container and slice targets: the
        # file's version, CRC-32s checked.
        selector = bytes(({(1, 0): 0, (2, 0): 1, (2, 1): 2, (3, 0): 3}[(c.major, c.minor)] | 4,))
        for ci, (cont, blocks) in enumerate(c.walk()):
            if ci > 4:
                break
            start = cont["offset"] + cont["header_size"]
            if target == "container" and ci:
                first = cont["landmarks"][0] if cont["landmarks"] else cont["length"]
                open(os.path.join(outdir, "s%05d" % n), "wb").write(selector + c.data[cont["offset"]:start + first])
                n += 1
            if target == "slice" and ci:
                marks = cont["landmarks"] + [cont["length"]]
                for a, b in zip(marks, marks[1:]):
                    if b - a < 20000:
                        open(os.path.join(outdir, "s%05d" % n), "wb").write(selector + c.data[start + a:start + b])
                        n += 1
            for b in blocks:
                if target == "rans" and b["method"] == 4 and b["raw"] and b["comp"] < 20000:
                    seed = b["payload"]
                elif target == "block" and b["comp"] < 4000:
                    # The version selector byte, then the block as stored.
                    d = c.data
                    start = next(s for s in range(b["data_offset"] - 2, b["data_offset"] - 20, -1)
                                 if d[s] == b["method"] and d[s + 1] == b["ctype"])
                    seed = bytes((2 if c.major >= 3 else 0,)) + d[start:b["end"]]
                else:
                    continue
                open(os.path.join(outdir, "s%05d" % n), "wb").write(seed)
                n += 1
            if target == "codec" and ci and blocks and blocks[0]["ctype"] == 1:
                for key, (codec, params) in sorted(w.data_series(blocks[0], c.major).items()):
                    head = bytes((codec, KINDS.get(key, 1) - 1, 0, len(params)))
                    open(os.path.join(outdir, "s%05d" % n), "wb").write(head + params + bytes(range(40)))
                    n += 1
    print("%d seeds" % n)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
