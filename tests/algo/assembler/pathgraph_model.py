#!/usr/bin/python3
"""Reference models of the k-mer path graph, fed as text by the C++ tests.

  pathgraph_model.py convert  checks a conversion: the paths must be the
                              unbranched chains of the k-mer graph (networkx)
                              and the occurrence lists a scan of the sequences
  pathgraph_model.py fixup    replays size steps (lower, connect, merge) on a
                              path graph and prints the dump after each step
  pathgraph_model.py cover    re-walks path-cover records on their graph
  pathgraph_model.py loop     says whether a path graph has a cycle (networkx)

Input formats are those the tests write (see each reader); one input may
hold several cases separated by "CASE" lines, answered in turn. `convert` and
`cover` print "ok" or the faults found; `fixup` prints the text the C++ test
prints for its own graphs, which the test compares.
"""
import io
import sys

import networkx as nx


def code(c):
    return "ACGT".find(c.upper()) if c.upper() in "ACGT" else 4


def wrap16(x):
    x &= 0xFFFF
    return x - 0x10000 if x >= 0x8000 else x


class Seq:
    def __init__(self, isref, start, stop, bases):
        self.isref, self.start, self.stop, self.bases = isref, start, stop, bases


class Vertex:
    def __init__(self):
        self.inp, self.out = [], []
        self.refocc = self.readocc = -1
        self.isref = self.invalid = self.refstart = self.refend = False
        self.refidx = -1


class Path:
    def __init__(self, s, e, seq, isref):
        self.s, self.e, self.seq, self.isref = s, e, seq, isref
        self.invalid = self.loop = False


class Graph:
    def __init__(self):
        self.k, self.rs, self.re = 0, -1, -1
        self.kmers, self.paths = [], []
        self.lists = []  # [length, [(seq, pos)]]
        self.free = -1

    def reset(self, k):
        self.k, self.rs, self.re = k, -1, -1
        self.kmers, self.paths = [], []
        self.free = len(self.lists) - 1

    def new_list(self, length):
        if self.free < 0:
            self.lists.append([length, []])
            return len(self.lists) - 1
        i = self.free
        self.free -= 1
        self.lists[i] = [length, []]
        return i

    def add_kmer(self):
        self.kmers.append(Vertex())
        return len(self.kmers) - 1

    def add_path(self, s, e, seq, isref):
        assert len(seq) > self.k
        self.paths.append(Path(s, e, seq, isref))
        pid = len(self.paths) - 1
        self.kmers[s].out.append(pid)
        self.kmers[e].inp.append(pid)

    def set_refidx_start_end(self):
        assert self.rs >= 0 and self.re >= 0
        for v in self.kmers:
            if v.isref and v.refocc != -1 and self.lists[v.refocc][1]:
                v.refidx = wrap16(self.lists[v.refocc][1][0][1])

        def once(v):
            return v.refocc >= 0 and len(self.lists[v.refocc][1]) == 1
        if once(self.kmers[self.rs]):
            self.kmers[self.rs].refstart = True
        if once(self.kmers[self.re]):
            self.kmers[self.re].refend = True

    def merge_simple(self):
        for i, v in enumerate(self.kmers):
            if v.invalid or i in (self.rs, self.re) or len(v.inp) != 1 or len(v.out) != 1:
                continue
            a, b = v.inp[0], v.out[0]
            if a == b:
                continue
            pa, pb = self.paths[a], self.paths[b]
            joined = pa.seq + pb.seq[self.k:]
            isref = pa.isref and pb.isref
            if a < b:
                pa.seq, pa.e, pa.isref = joined, pb.e, isref
                pb.invalid = True
                far = self.kmers[pb.e].inp
                far[:] = [a if x == b else x for x in far]
            else:
                pb.seq, pb.s, pb.isref = joined, pa.s, isref
                pa.invalid = True
                far = self.kmers[pb.s].out
                far[:] = [b if x == a else x for x in far]
            v.invalid = True

    def dump(self):
        out = ["PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{" % (
            self.k, sum(not v.invalid for v in self.kmers), sum(not p.invalid for p in self.paths), self.rs, self.re)]
        for i, p in enumerate(self.paths):
            if not p.invalid:
                out.append("P%d[%d(%d) %s %d(%d)]%s%s" % (i, p.s, self.kmers[p.s].refidx, p.seq, p.e,
                                                         self.kmers[p.e].refidx, "R" if p.isref else " ",
                                                         "L" if p.loop else " "))
        for i, v in enumerate(self.kmers):
            if not v.invalid:
                out.append("".join("%d " % d for d in v.inp) + "> V%d(%d)[%d,%d]%s%s%s >" % (
                    i, v.refidx, v.refocc, v.readocc, "R" if v.isref else "", "S" if v.refstart else "",
                    "E" if v.refend else "") + "".join(" %d" % d for d in v.out))
        out.append("}")
        return "\n".join(out) + "\n"


def fixup(prev, nxt, seqs, keep_isolated, force):
    """One size step; returns the dangling bases and the faults found."""
    k = prev.k
    w = k + 1
    faults = []
    nxt.reset(k + 1)
    pstart, pend, vbases = {}, {}, []

    def new_vertex(p, bases, rs, re):
        v = nxt.add_kmer()
        nxt.kmers[v].isref, nxt.kmers[v].refstart, nxt.kmers[v].refend = p.isref, rs, re
        vbases.append(bases)
        return v
    for pid, p in enumerate(prev.paths):
        if p.invalid:
            continue
        rs, re = prev.kmers[p.s].refstart, prev.kmers[p.e].refend
        if len(p.seq) == w:
            pstart[pid] = pend[pid] = new_vertex(p, p.seq, rs, re)
        else:
            pstart[pid] = new_vertex(p, p.seq[:w], rs, False)
            pend[pid] = new_vertex(p, p.seq[-w:], False, re)
            nxt.add_path(pstart[pid], pend[pid], p.seq, p.isref)
        if p.isref and p.s == prev.rs:
            nxt.rs = pstart[pid]
        if p.isref and p.e == prev.re:
            nxt.re = pend[pid]
    for xi, x in enumerate(prev.kmers):
        if x.invalid:
            continue
        ins, outs = x.inp, x.out
        intab, outtab = [-1] * 5, [-1] * 5
        for r, pid in enumerate(ins):
            intab[code(vbases[pend[pid]][0])] = r
        for c, pid in enumerate(outs):
            outtab[code(vbases[pstart[pid]][-1])] = c
        links = [[0] * len(outs) for _ in ins]

        def scan(li, bit, reference):
            rows = [nxt.new_list(k + 1) for _ in ins]
            cols = [nxt.new_list(k + 1) for _ in outs]
            for si, m in prev.lists[li][1]:
                q = seqs[si]
                if q.start > m or m + k > q.stop:
                    continue
                r = -1
                if q.start < m:
                    r = intab[code(q.bases[m - 1])]
                    if r >= 0:
                        nxt.lists[rows[r]][1].append((si, m - 1))
                if m + k < q.stop:
                    c = outtab[code(q.bases[m + k])]
                    if c >= 0:
                        nxt.lists[cols[c]][1].append((si, m))
                        if r >= 0:
                            links[r][c] |= bit
                    if reference and m == q.start:
                        assert c >= 0
                        nxt.rs = pstart[outs[c]]
                if reference and m + k == q.stop and q.start < m:
                    assert r >= 0
                    nxt.re = pend[ins[r]]
            for r, li2 in enumerate(rows):
                if nxt.lists[li2][1]:
                    setattr(nxt.kmers[pend[ins[r]]], "refocc" if reference else "readocc", li2)
            for c, li2 in enumerate(cols):
                if nxt.lists[li2][1]:
                    setattr(nxt.kmers[pstart[outs[c]]], "refocc" if reference else "readocc", li2)
        if x.isref and x.refocc >= 0:
            scan(x.refocc, 2, True)
        if x.readocc >= 0:
            scan(x.readocc, 1, False)
        if force and xi not in (prev.rs, prev.re):
            if len(ins) == 1:
                links[0] = [c | 4 for c in links[0]]
            if len(outs) == 1:
                for row in links:
                    row[0] |= 4
        for r in range(len(ins)):
            for c in range(len(outs)):
                if links[r][c]:
                    a, b = pend[ins[r]], pstart[outs[c]]
                    window = vbases[a] + vbases[b][-1]
                    if not links[r][c] & 4 and not any(window in s.bases[s.start:s.stop] for s in seqs):
                        faults.append("link window %s of vertex %d occurs in no sequence" % (window, xi))
                    nxt.add_path(a, b, window, bool(links[r][c] & 2))
    nxt.set_refidx_start_end()
    nxt.merge_simple()
    dangling = []
    for i, v in enumerate(nxt.kmers):
        if not v.invalid and not v.inp and not v.out:
            v.invalid = True
            if keep_isolated:
                dangling.append(vbases[i])
    return dangling, faults


def read_state(lines):
    """K k RS rs RE re / S isref start stop bases / L length (seq:pos)... /
    F free / V isref invalid refstart refend refidx refocc readocc ins|outs /
    P start end isref invalid seq"""
    g, seqs = Graph(), []
    for line in lines:
        f = line.split()
        if not f:
            continue
        if f[0] == "K":
            g.k, g.rs, g.re = int(f[1]), int(f[3]), int(f[5])
        elif f[0] == "S":
            seqs.append(Seq(f[1] == "1", int(f[2]), int(f[3]), f[4]))
        elif f[0] == "L":
            g.lists.append([int(f[1]), [tuple(int(x) for x in o.split(":")) for o in f[2:]]])
        elif f[0] == "F":
            g.free = int(f[1])
        elif f[0] == "V":
            v = Vertex()
            v.isref, v.invalid, v.refstart, v.refend = (x == "1" for x in f[1:5])
            v.refidx, v.refocc, v.readocc = int(f[5]), int(f[6]), int(f[7])
            ins, outs = " ".join(f[8:]).split("|")
            v.inp, v.out = [int(x) for x in ins.split()], [int(x) for x in outs.split()]
            g.kmers.append(v)
        elif f[0] == "P":
            p = Path(int(f[1]), int(f[2]), f[5] if len(f) > 5 else "", f[3] == "1")
            p.invalid = f[4] == "1"
            g.paths.append(p)
    return g, seqs


def run_fixup(text):
    """State, then "STEP keep force" lines: the dump after every step, then
    each dangling piece as "D bases"."""
    lines = text.splitlines()
    steps = [l.split() for l in lines if l.startswith("STEP")]
    g, seqs = read_state(l for l in lines if not l.startswith("STEP"))
    other = Graph()
    out = []
    for _, keep, force in steps:
        dangling, faults = fixup(g, other, seqs, keep == "1", force == "1")
        out.append(other.dump())
        out += ["D %s\n" % d for d in dangling]
        out += ["FAULT %s\n" % f for f in faults]
        g, other = other, g
    sys.stdout.write("".join(out))


def check_convert(text):
    """K k / RS id RE id / V kmer onref (list order) / E src tgt isref (each
    vertex's out-edges in order) / S isref start stop bases / then the path
    graph as "GP start end isref seq" and "GO vertex kind seq:pos..."."""
    k = 0
    kmers, onref, edges, seqs, paths, occ = [], [], [], [], [], {}
    rs = re = None
    for line in text.splitlines():
        f = line.split()
        if f[0] == "K":
            k = int(f[1])
        elif f[0] == "RS":
            rs, re = f[1], f[3]
        elif f[0] == "V":
            kmers.append(f[1])
            onref.append(f[2] == "1")
        elif f[0] == "E":
            edges.append((int(f[1]), int(f[2]), f[3] == "1"))
        elif f[0] == "S":
            seqs.append(Seq(f[1] == "1", int(f[2]), int(f[3]), f[4]))
        elif f[0] == "GP":
            paths.append((int(f[1]), int(f[2]), f[3] == "1", f[4]))
        elif f[0] == "GO":
            occ[(int(f[1]), f[2])] = sorted(tuple(int(x) for x in o.split(":")) for o in f[3:])
    g = nx.MultiDiGraph()
    g.add_nodes_from(range(len(kmers)))
    for s, t, isref in edges:
        g.add_edge(s, t, isref=isref)
    ends = {rs, re}

    def inner(v):
        return g.in_degree(v) == 1 and g.out_degree(v) == 1 and kmers[v] not in ends
    index = {}
    for v in range(len(kmers)):
        if not inner(v):
            index[v] = len(index)
    expect = []
    for v in index:
        for s, t, isref in [e for e in edges if e[0] == v]:
            seq = kmers[v] + kmers[t][-1]
            while inner(t):
                t = next(iter(g.successors(t)))
                seq += kmers[t][-1]
            expect.append((index[v], index[t], isref, seq))
    faults = []
    if expect != paths:
        faults.append("paths differ: expected %s got %s" % (expect, paths))
    for v, e in index.items():
        want = {"ref": [], "read": []}
        for si, s in enumerate(seqs):
            for p in range(s.start, s.stop - k + 1):
                if s.bases[p:p + k] == kmers[v]:
                    want["ref" if s.isref else "read"].append((si, p))
        for kind in ("ref", "read"):
            if kind == "ref" and not onref[v]:
                continue
            if occ.get((e, kind), []) != want[kind]:
                faults.append("vertex %d %s occurrences: expected %s got %s" % (e, kind, want[kind],
                                                                                 occ.get((e, kind))))
    print("\n".join(faults) if faults else "ok")


def check_cover(text):
    """K k / P start end seq (valid paths) / R bases (records): every record
    spells a walk from a source to a sink, and every path reachable from a
    source lies on the walk of some record."""
    k = 0
    paths, records = [], []
    for line in text.splitlines():
        f = line.split()
        if f[0] == "K":
            k = int(f[1])
        elif f[0] == "P":
            paths.append((int(f[1]), int(f[2]), f[3]))
        elif f[0] == "R":
            records.append(f[1] if len(f) > 1 else "")
    g = nx.MultiDiGraph()
    for i, (s, t, _) in enumerate(paths):
        g.add_edge(s, t, key=i)
    sources = [v for v in g.nodes if g.in_degree(v) == 0]
    faults, used = [], set()
    for r in records:
        if not r:  # an isolated vertex
            continue
        found = []
        stack = [(v, None, []) for v in sources]
        while stack:
            v, spelled, walk = stack.pop()
            if spelled is not None and g.out_degree(v) == 0 and spelled == r:
                found.append(walk)
                continue
            for _, t, key in g.out_edges(v, keys=True):
                seq = paths[key][2]
                nxt = seq if spelled is None else spelled + seq[k:]
                if r.startswith(nxt) and key not in walk:
                    stack.append((t, nxt, walk + [key]))
        if not found:
            faults.append("record %s spells no source-to-sink walk" % r)
        for walk in found:
            used.update(walk)
    reachable = set()
    for s in sources:
        reachable |= {key for a, b, key in g.edges(keys=True) if a == s or a in nx.descendants(g, s)}
    for key in sorted(reachable - used):
        faults.append("path %d lies on no record" % key)
    print("\n".join(faults) if faults else "ok")


def has_loop(text):
    """P start end (valid paths) -> "loop" or "none"."""
    g = nx.MultiDiGraph()
    for line in text.splitlines():
        f = line.split()
        if f and f[0] == "N":
            g.add_nodes_from(range(int(f[1])))
        elif f and f[0] == "P":
            g.add_edge(int(f[1]), int(f[2]))
    print("loop" if not nx.is_directed_acyclic_graph(g) else "none")


def main():
    command = {"convert": check_convert, "fixup": run_fixup, "cover": check_cover, "loop": has_loop}[sys.argv[1]]
    # Cases are separated by "CASE" lines; so are their outputs.
    real = sys.stdout
    for i, case in enumerate(sys.stdin.read().split("CASE\n")):
        sys.stdout = io.StringIO()
        command(case)
        text, sys.stdout = sys.stdout.getvalue(), real
        sys.stdout.write(("CASE\n" if i else "") + text)


if __name__ == "__main__":
    main()
