"""Brute-force model of the read-pair counting and the window tests, for
random maps written by the unit test. Reads the description on standard
input and prints, in input order, one line per window query ("K 0|1",
"A 0|1") and then "J c1 c2 c3 c4" for every junction.

Input lines:
  J second_contig                       a junction, numbered from 0
  C cat strand active k1 k2             a cell's range: keys in [k1, k2)
  E cat strand key upper plo phi junc   a window entry filed under key
  S s0 s1 s2                            spans by row
  Q mate_contig pos cat tumor fwd mpos  one accepted pair
  K cat strand pos from to span         a key of the cell's map in the window?
  A pos base from to row col            the same, from base + spans[row]
"""
import sys

junctions, cells, maps, spans, out = [], {}, {}, [0, 0, 0], []
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    tag, v = f[0], [int(x) for x in f[1:]]
    if tag == "J":
        junctions.append([v[0], 0, 0, 0, 0])
    elif tag == "C":
        cells[(v[0], v[1])] = (v[2], v[3], v[4])
    elif tag == "E":
        maps.setdefault((v[0], v[1]), []).append((v[2], v[3], v[4], v[5], v[6]))
    elif tag == "S":
        spans = v
    elif tag == "Q":
        mate_contig, pos, cat, tumor, fwd, mpos = v
        active, k1, k2 = cells.get((cat, fwd), (0, 0, 0))
        if not active:
            continue
        for key, upper, plo, phi, j in maps.get((cat, fwd), []):
            if not (k1 <= key < k2) or key > pos or upper <= pos:
                continue
            jn = junctions[j]
            if cat == 2:
                jn[(1 if fwd else 2) if tumor else (3 if fwd else 4)] += 1
            elif jn[0] == mate_contig and plo <= mpos < phi:
                jn[3 if tumor else 4] += 1
    elif tag == "K":
        cat, strand, pos, lo_from, to, span = v
        lo, hi = max(lo_from, pos + 1), min(to, pos + span + 1)
        keys = {e[0] for e in maps.get((cat, strand), [])}
        out.append("K %d" % any(lo <= k < hi for k in keys))
    elif tag == "A":
        pos, base, lo_from, to, row, col = v
        lo, hi = max(pos + 1, lo_from), min(to, base + spans[row])
        keys = {e[0] for e in maps.get((row, col), [])}
        out.append("A %d" % any(lo <= k < hi for k in keys))
for line in out:
    print(line)
for jn in junctions:
    print("J %d %d %d %d" % tuple(jn[1:]))
