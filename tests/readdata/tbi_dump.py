#!/usr/bin/python3
"""Independent reader of a .tbi file, for the genome index tests.

  tbi_dump.py FILE.tbi

Prints the header as "header" and its nine fields, then per contig
"contig NAME", one "bin B BEG END ..." line per bin (chunks as begin/end
pairs, the metadata pseudo-bin 37450 left out, bins ascending) and one
"linear V ..." line, then "n_no_coor N" (0 when the trailer is missing).
"""
import gzip
import struct
import sys


def main():
    data = gzip.open(sys.argv[1], "rb").read()
    at = 0

    def take(fmt):
        nonlocal at
        size = struct.calcsize(fmt)
        vals = struct.unpack_from(fmt, data, at)
        at += size
        return vals

    magic, n_ref, fmt, cseq, cbeg, cend, meta, skip, l_nm = take("<4s8i")
    assert magic == b"TBI\x01"
    print("header", 0x01494254, n_ref, fmt, cseq, cbeg, cend, meta, skip, l_nm)
    names = data[at:at + l_nm].split(b"\0")[:n_ref]
    at += l_nm
    for name in names:
        print("contig", name.decode())
        (n_bin,) = take("<i")
        bins = {}
        for _ in range(n_bin):
            b, n_chunk = take("<Ii")
            chunks = [take("<QQ") for _ in range(n_chunk)]
            if b != 37450:
                bins[b] = chunks
        for b in sorted(bins):
            print("bin", b, " ".join("%d %d" % c for c in bins[b]))
        (n_intv,) = take("<i")
        print("linear", " ".join(str(take("<Q")[0]) for _ in range(n_intv)))
    print("n_no_coor", take("<Q")[0] if at + 8 <= len(data) else 0)


main()
