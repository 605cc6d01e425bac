#!/usr/bin/python3
"""Compares our BAQ states and qualities with libhts's probaln_glocal.

Input lines: ref query quals(comma) states(comma) baqs(comma). The oracle
is called through ctypes with gap open 1e-4, extension 0.1, band 7. Prints
"cases N mismatches M" and the first mismatching cases.
"""
import ctypes
import sys

lib = ctypes.CDLL("libhts.so.3")


class Par(ctypes.Structure):
    _fields_ = [("d", ctypes.c_float), ("e", ctypes.c_float), ("bw", ctypes.c_int)]


probaln = lib.probaln_glocal
probaln.restype = ctypes.c_int
CODE = {"A": 0, "C": 1, "G": 2, "T": 3}


def oracle(ref, query, quals):
    r = (ctypes.c_uint8 * len(ref))(*[CODE.get(c, 4) for c in ref.upper()])
    q = (ctypes.c_uint8 * len(query))(*[CODE.get(c, 4) for c in query.upper()])
    iq = (ctypes.c_uint8 * len(query))(*quals)
    state = (ctypes.c_int * len(query))()
    baq = (ctypes.c_uint8 * len(query))()
    par = Par(1e-4, 0.1, 7)
    probaln(r, len(ref), q, len(query), iq, ctypes.byref(par), state, baq)
    return list(state), list(baq)


def main():
    cases = mismatches = 0
    for line in open(sys.argv[1]):
        ref, query, quals, states, baqs = line.split()
        quals = [int(x) for x in quals.split(",")]
        ours_state = [int(x) for x in states.split(",")]
        ours_baq = [int(x) for x in baqs.split(",")]
        their_state, their_baq = oracle(ref, query, quals)
        # Below the quality floor the oracle reports what it computed; we
        # report the floor.
        their_baq = [max(b, 4) for b in their_baq]
        cases += 1
        if their_state != ours_state or their_baq != ours_baq:
            mismatches += 1
            if mismatches <= 5:
                print("mismatch", ref, query, quals, "ours", ours_state, ours_baq, "theirs", their_state, their_baq)
    print("cases", cases, "mismatches", mismatches)


if __name__ == "__main__":
    main()
