#!/usr/bin/python3
"""Applies CIGARs to reference windows and checks what they claim.

Each input line is tab-separated: reference window, offset of the CIGAR's
first reference base in the window, CIGAR text, the sequence the CIGAR
aligns (read or haplotype), the expected reference span, and optionally the
number of mismatching M bases allowed (default 0). The checker walks the
CIGAR from the offset: M, = and X bases pair a sequence base with a window
base, I and S take sequence bases, D and N skip window bases. A line passes
when the CIGAR consumes the whole sequence, stays inside the window, spans
the expected number of reference bases and pairs no more differing bases
than allowed. Prints "ok" or the reason per line; exits 1 when any line
fails.
"""
import re
import sys

CONSUMES = {  # op: (reference, sequence)
    "M": (1, 1), "I": (0, 1), "D": (1, 0), "N": (1, 0), "S": (0, 1),
    "H": (0, 0), "P": (0, 0), "=": (1, 1), "X": (1, 1), "B": (0, 0),
}


def check(window, offset, cigar, seq, span, allowed):
    elements = re.findall(r"(\d+)([MIDNSHP=XB])", cigar)
    if "".join(n + op for n, op in elements) != cigar:
        return "malformed cigar %r" % cigar
    ref, pos, diffs = offset, 0, 0
    for n, op in elements:
        n = int(n)
        on_ref, on_seq = CONSUMES[op]
        if on_ref and on_seq:
            if ref + n > len(window) or pos + n > len(seq):
                return "M past the end at reference %d, sequence %d" % (ref, pos)
            diffs += sum(1 for i in range(n) if window[ref + i] != seq[pos + i])
        ref += n * on_ref
        pos += n * on_seq
    if ref > len(window):
        return "reference span runs past the window"
    if pos != len(seq):
        return "cigar consumes %d of %d sequence bases" % (pos, len(seq))
    if ref - offset != span:
        return "reference span %d, expected %d" % (ref - offset, span)
    if diffs > allowed:
        return "%d differing bases, %d allowed" % (diffs, allowed)
    return "ok"


def main():
    failed = False
    for line in sys.stdin:
        f = line.rstrip("\n").split("\t")
        allowed = int(f[5]) if len(f) > 5 else 0
        verdict = check(f[0], int(f[1]), f[2], f[3], int(f[4]), allowed)
        failed |= verdict != "ok"
        print(verdict)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
