#!/usr/bin/python3
"""Reference models of the local-assembly graphs, fed as text by the C++ tests.

  graph_model.py ops       replays graph edits on a networkx.MultiDiGraph
  graph_model.py kmerids   numbers k-mers with a dict and a successor cache
  graph_model.py seqgraph  converts a k-mer graph into a sequence graph
  graph_model.py threading threads repeat-free sequences into a de Bruijn graph
  graph_model.py graphop   runs a whole-graph operation (cycle test, pruning,
                           trimming, off-reference removal) on a graph
  graph_model.py seqpaths  spells every source-to-sink path of sequence graphs
  graph_model.py bestpaths scores every reference-source-to-sink path

Each command reads its input on standard input and prints the dump the C++
test prints for its own structure; the test compares the two texts.
"""
import math
import sys

import networkx as nx


class OrderedGraph:
    """A multigraph with the orders of the assembly graphs: vertices and edges
    in creation order, and each vertex's out- and in-edges in insertion order.
    networkx keeps the edge sets, multiplicities and degrees; the order lists
    sit beside it and are checked against it."""

    def __init__(self):
        self.g = nx.MultiDiGraph()
        self.vertices = []  # creation order
        self.edges = []  # edge ids in creation order
        self.out = {}
        self.inn = {}
        self.next_edge = 0

    def add_vertex(self, onref=False):
        v = len(self.g.graph.setdefault("made", []))
        self.g.graph["made"].append(v)
        self.g.add_node(v, onref=onref)
        self.vertices.append(v)
        self.out[v], self.inn[v] = [], []
        return v

    def endpoints(self, eid):
        for s, t, key in self.g.edges(keys=True):
            if key == eid:
                return s, t
        raise KeyError(eid)

    def add_edge(self, s, t, mult, isref):
        eid = self.next_edge
        self.next_edge += 1
        self.g.add_edge(s, t, key=eid, mult=mult, isref=isref)
        self.edges.append(eid)
        self.out[s].append(eid)
        self.inn[t].append(eid)
        return eid

    def add_or_merge_edge(self, s, t, mult, isref):
        for eid in self.out[s]:
            if self.endpoints(eid)[1] == t:
                data = self.g.edges[s, t, eid]
                data["mult"] += mult
                data["isref"] = data["isref"] or isref
                return eid
        eid = self.add_edge(s, t, mult, isref)
        if isref:
            self.g.nodes[s]["onref"] = True
            self.g.nodes[t]["onref"] = True
        return eid

    def remove_edge(self, eid):
        s, t = self.endpoints(eid)
        self.g.remove_edge(s, t, key=eid)
        self.edges.remove(eid)
        self.out[s].remove(eid)
        self.inn[t].remove(eid)

    def remove_vertex(self, v):
        for eid in list(self.out[v]) + [e for e in self.inn[v] if e not in self.out[v]]:
            self.remove_edge(eid)
        self.g.remove_node(v)
        self.vertices.remove(v)

    def dump(self):
        lines = []
        for v in self.vertices:
            assert self.g.out_degree(v) == len(self.out[v])
            assert self.g.in_degree(v) == len(self.inn[v])
            lines.append("vertex %d out=%d in=%d onRef=%d outEdges=%s inEdges=%s" % (
                v, self.g.out_degree(v), self.g.in_degree(v), self.g.nodes[v]["onref"],
                ",".join(map(str, self.out[v])), ",".join(map(str, self.inn[v]))))
        assert self.g.number_of_edges() == len(self.edges)
        for eid in self.edges:
            s, t = self.endpoints(eid)
            d = self.g.edges[s, t, eid]
            lines.append("edge %d %d->%d mult=%d ref=%d" % (eid, s, t, d["mult"], d["isref"]))
        return "\n".join(lines) + "\n"


def replay_ops(text):
    """Lines: V | M s t mult ref | A s t mult ref | RE index | RV vertex."""
    g = OrderedGraph()
    for line in text.splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "V":
            g.add_vertex()
        elif f[0] in ("M", "A"):
            s, t, mult, ref = map(int, f[1:5])
            (g.add_or_merge_edge if f[0] == "M" else g.add_edge)(s, t, mult, bool(ref))
        elif f[0] == "RE":
            g.remove_edge(g.edges[int(f[1])])
        elif f[0] == "RV":
            g.remove_vertex(int(f[1]))
        else:
            raise ValueError(line)
    return g.dump()


def signed(b):
    return b - 256 if b > 127 else b


def kmer_hash(bs):
    h = 0
    for b in bs:
        h = (h * 33 + signed(b)) % (1 << 64)
    return h


def code(b):
    return {65: 0, 97: 0, 67: 1, 99: 1, 71: 2, 103: 2, 84: 3, 116: 3}.get(b, 4)


def kmer_ids(text):
    """First line k; then one sequence a line: "ref|read hexbytes stop".
    Prints the ids of each sequence, then "id hash hexbases" per k-mer."""
    lines = text.splitlines()
    k = int(lines[0])
    table = {}  # (hash, bases) -> id: records with equal bases but another hash stay apart
    kmers = []  # id -> [bases, hash, successors]
    lead = pow(33, k - 1, 1 << 64)

    def find_or_add(bs, h):
        key = (h, bs)
        if key not in table:
            table[key] = len(kmers)
            kmers.append([bs, h, [-1] * 5])
        return table[key]

    out = []
    for line in lines[1:]:
        kind, hexbytes, stop = line.split()
        b = bytes.fromhex(hexbytes)
        stop = int(stop)
        ids = []
        h = kmer_hash(b[0:k])
        ids.append(find_or_add(b[0:k], h))
        for p in range(1, stop - k + 1):
            c = code(b[p + k - 1])
            prev = ids[-1]
            if kind == "ref":
                h = ((h - lead * signed(b[p - 1])) * 33 + signed(b[p + k - 1])) % (1 << 64)
                nxt = find_or_add(b[p:p + k], h)
                kmers[prev][2][c] = nxt
            elif kmers[prev][2][c] >= 0:
                nxt = kmers[prev][2][c]
            else:
                rolled = ((kmers[prev][1] - lead * signed(b[p - 1])) * 33 + signed(b[p + k - 1])) % (1 << 64)
                nxt = find_or_add(b[p:p + k], rolled)
                kmers[prev][2][c] = nxt
            ids.append(nxt)
        out.append(" ".join(map(str, ids)))
    for i, (bs, h, _) in enumerate(kmers):
        out.append("%d %d %s" % (i, h, bs.hex()))
    return "\n".join(out) + "\n"


def sequence_graph(text):
    """A k-mer graph as "counter N", "kv id kmer mark" per vertex and
    "ke source target mult ref" per edge (vertices by position in the list),
    in list order. Prints "sv id sequence mark onRef" per vertex and
    "se source target mult ref" per edge of the sequence graph."""
    counter = 0
    kmers, edges = [], []
    for line in text.splitlines():
        f = line.split()
        if f[0] == "counter":
            counter = int(f[1])
        elif f[0] == "kv":
            kmers.append((f[2], int(f[3])))
        elif f[0] == "ke":
            edges.append(tuple(map(int, f[1:5])))
    indeg = [0] * len(kmers)
    for s, t, _, _ in edges:
        indeg[t] += 1
    g = OrderedGraph()
    seq, ids, marks = [], [], []
    for i, (kmer, mark) in enumerate(kmers):
        g.add_vertex()
        seq.append(kmer if indeg[i] == 0 else kmer[-1])
        ids.append(counter)
        counter += 1
        marks.append(mark)
    for s, t, mult, ref in edges:
        g.add_or_merge_edge(s, t, mult, bool(ref))
    out = []
    for v in g.vertices:
        out.append("sv %d %s %d %d" % (ids[v], seq[v], marks[v], g.g.nodes[v]["onref"]))
    for eid in g.edges:
        s, t = g.endpoints(eid)
        d = g.g.edges[s, t, eid]
        out.append("se %d %d %d %d" % (s, t, d["mult"], d["isref"]))
    return "\n".join(out) + "\n"


class Edge:
    def __init__(self, eid, s, t, mult, isref, cap):
        self.eid, self.s, self.t, self.mult, self.isref = eid, s, t, mult, isref
        self.cap = cap
        self.heap = [mult]
        self.sample = mult

    def add_count(self, c):
        self.mult += c
        self.sample += c

    def commit(self):
        self.heap.append(self.sample)
        self.sample = 0
        if len(self.heap) == self.cap + 1:
            self.heap.remove(min(self.heap))

    def weight(self):
        return min(self.heap)


def threading(text):
    """First lines "k K" and "cap C"; then one sequence a line:
    "seq sample isref count start stop bases", samples numbered by the test
    in the order the builder sees them. Read-threading build over sequences
    whose k-mers do not repeat. Prints the vertices ("v kmer mark"), edges
    ("e source target mult ref weight", vertices by position) and ends."""
    k = cap = 0
    seqs = []
    for line in text.splitlines():
        f = line.split()
        if f[0] == "k":
            k = int(f[1])
        elif f[0] == "cap":
            cap = int(f[1])
        else:
            seqs.append((int(f[1]), f[2] == "1", int(f[3]), int(f[4]), int(f[5]), f[6]))
    g = nx.MultiDiGraph()
    vertices = []  # kmer per vertex, creation order
    edges = []  # Edge objects, creation order
    unique = {}  # kmer -> registered vertex
    ref_source_kmer = None
    source = sink = None

    out_lists, in_lists = {}, {}  # vertex -> its edges in creation order

    def new_vertex(kmer):
        v = len(vertices)
        vertices.append(kmer)
        g.add_node(v)
        out_lists[v], in_lists[v] = [], []
        unique.setdefault(kmer, v)
        return v

    def out_edges(v):
        return out_lists[v]

    def in_edges(v):
        return in_lists[v]

    samples = []
    for sq in seqs:
        if sq[4] - sq[3] < k:
            continue
        if sq[0] not in [x[0] for x in samples]:
            samples.append((sq[0], []))
        [x for x in samples if x[0] == sq[0]][0][1].append(sq)
    for _, group in samples:
        for sample, isref, count, start, stop, bases in group:
            kmers = [bases[p:p + k] for p in range(0, stop - k + 1)]
            p0 = 0 if isref else (start if start < stop - k else None)
            if p0 is None:
                continue
            cur = start_vertex = unique.get(kmers[p0])
            if cur is None:
                cur = start_vertex = new_vertex(kmers[p0])
            v, i = cur, k - 2
            while i >= 0:
                ins = in_edges(v)
                if len(ins) != 1 or vertices[ins[0].s][-1] != kmers[p0][i]:
                    break
                ins[0].add_count(count)
                v, i = ins[0].s, i - 1
            for p in range(p0 + 1, stop - k + 1):
                nxt = [e for e in out_edges(cur) if vertices[e.t] == kmers[p]]
                if nxt:
                    nxt[0].add_count(count)
                    cur = nxt[0].t
                    continue
                x = kmers[p]
                if x != ref_source_kmer and x in unique:
                    target = unique[x]
                else:
                    target = new_vertex(x)
                e = Edge(len(edges), cur, target, count, isref, cap)
                edges.append(e)
                out_lists[cur].append(e)
                in_lists[target].append(e)
                g.add_edge(cur, target, key=e.eid)
                cur = target
            if isref:
                ref_source_kmer = kmers[0]
                source, sink = start_vertex, cur
        for e in edges:
            e.commit()
    assert g.number_of_edges() == len(edges)
    registered = set(unique.values())
    out = ["v %s %s" % (kmer, "+" if v in registered else "-") for v, kmer in enumerate(vertices)]
    out += ["e %d %d %d %d %d" % (e.s, e.t, e.mult, e.isref, e.weight()) for e in edges]
    out.append("source %s sink %s" % (source, sink))
    return "\n".join(out) + "\n"


class OpGraph:
    """A graph for the whole-graph operations: vertices and edges in
    creation order (so each vertex's edges in edge order), with optional
    cached reference ends."""

    def __init__(self, text):
        self.g = nx.MultiDiGraph()
        self.vertices, self.edges = [], []
        self.cached = {"source": None, "sink": None}
        self.op, self.arg = None, 0
        for line in text.splitlines():
            f = line.split()
            if f[0] == "op":
                self.op = f[1]
                self.arg = int(f[2]) if len(f) > 2 else 0
            elif f[0] == "v":
                self.vertices.append(int(f[1]))
                self.g.add_node(int(f[1]))
            elif f[0] == "e":
                s, t, mult, ref, w = map(int, f[1:6])
                eid = len(self.edges)
                self.edges.append([eid, s, t, mult, ref, w])
                self.g.add_edge(s, t, key=eid)
            elif f[0] in ("source", "sink"):
                self.cached[f[0]] = int(f[1])

    def out(self, v):
        return [e for e in self.edges if e[1] == v]

    def inn(self, v):
        return [e for e in self.edges if e[2] == v]

    def remove_edge(self, e):
        self.edges.remove(e)
        self.g.remove_edge(e[1], e[2], key=e[0])

    def remove_vertex(self, v):
        for e in [e for e in self.edges if v in (e[1], e[2])]:
            self.remove_edge(e)
        self.vertices.remove(v)
        self.g.remove_node(v)
        for end in ("source", "sink"):
            if self.cached[end] == v:
                self.cached[end] = -1  # cached but gone

    def is_end(self, v, end):
        if self.cached[end] is not None:
            return v == self.cached[end]
        before, after = (self.inn, self.out) if end == "source" else (self.out, self.inn)
        if any(e[4] for e in before(v)):
            return False
        if any(e[4] for e in after(v)):
            return True
        return len(self.vertices) == 1

    def get_end(self, end):
        if self.cached[end] is not None:
            return self.cached[end] if self.cached[end] in self.vertices else None
        for v in self.vertices:
            if self.is_end(v, end):
                return v
        return None

    def remove_singletons(self):
        for v in list(self.vertices):
            if not self.out(v) and not self.inn(v) and not self.is_end(v, "source"):
                self.remove_vertex(v)

    def prune(self, factor):
        if factor < 1:
            return
        starts = [v for v in self.vertices
                  if len(self.inn(v)) > 1 or len(self.out(v)) > 1 or self.is_end(v, "source")
                  or (not self.inn(v) and len(self.out(v)) == 1)]
        keep = set()
        for s in starts:
            for first in self.out(s):
                chain, w = [first], first[2]
                while len(self.inn(w)) <= 1 and len(self.out(w)) == 1 and not self.is_end(w, "source"):
                    chain.append(self.out(w)[0])
                    w = chain[-1][2]
                if any(e[4] or e[5] >= factor for e in chain):
                    keep.update(e[0] for e in chain)
        for e in list(self.edges):
            if e[0] not in keep:
                self.remove_edge(e)
        self.remove_singletons()

    def trim(self):
        s, t = self.get_end("source"), self.get_end("sink")
        if s is None or t is None:
            return
        seen = set()
        for start, follow, nxt in ((s, self.inn, lambda e: self.inn(e[1])), (t, self.out, lambda e: self.out(e[2]))):
            queue = []
            for e in follow(start):
                if e[0] not in seen:
                    seen.add(e[0])
                    queue.append(e)
            while queue:
                e = queue.pop(0)
                if e[4]:
                    continue
                for f in nxt(e):
                    if f[0] not in seen:
                        seen.add(f[0])
                        queue.append(f)
                self.remove_edge(e)
        self.remove_singletons()

    def off_reference(self):
        s, t = self.get_end("source"), self.get_end("sink")
        if s is None or t is None:
            return "error must have ref source and sink"
        keep = (nx.descendants(self.g, s) | {s}) & (nx.ancestors(self.g, t) | {t})
        for v in list(self.vertices):
            if v not in keep:
                self.remove_vertex(v)
        return None

    def run(self):
        if self.op == "cycle":
            return "cycle %d\n" % (not nx.is_directed_acyclic_graph(self.g))
        err = None
        if self.op == "prune":
            self.prune(self.arg)
        elif self.op == "trim":
            self.trim()
        elif self.op == "orphans":
            self.remove_singletons()
        elif self.op == "offref":
            err = self.off_reference()
        if err:
            return err + "\n"
        out = ["v %d" % v for v in self.vertices]
        out += ["e %d %d" % (e[1], e[2]) for e in self.edges]
        return "".join(line + "\n" for line in out)


def graph_ops(text):
    """Graphs separated by lines "==="; each: "op NAME [arg]", "v id" per
    vertex, "e source target mult ref weight" per edge, optional "source id"
    and "sink id" for cached ends. Prints each result followed by "===".
    """
    out = []
    for block in text.split("===\n"):
        if block.strip():
            out.append(OpGraph(block).run())
    return "===\n".join(out) + "===\n"


def sequence_paths(text):
    """Graphs separated by "===" lines; each: "v id sequence" ("-" for an
    empty sequence) and "e source target". Prints, per graph, the distinct
    strings spelled by the paths from a vertex without in-edges to a vertex
    without out-edges (networkx.all_simple_paths), sorted, then "===".
    """
    out = []
    for block in text.split("===\n"):
        if not block.strip():
            continue
        g = nx.MultiDiGraph()
        seq = {}
        for line in block.splitlines():
            f = line.split()
            if f[0] == "v":
                seq[int(f[1])] = "" if f[2] == "-" else f[2]
                g.add_node(int(f[1]))
            elif f[0] == "e":
                g.add_edge(int(f[1]), int(f[2]))
        sources = [v for v in g if g.in_degree(v) == 0]
        sinks = [v for v in g if g.out_degree(v) == 0]
        spelled = set()
        for s in sources:
            for t in sinks:
                if s == t:
                    spelled.add(seq[s])
                    continue
                for path in nx.all_simple_paths(g, s, t):
                    spelled.add("".join(seq[v] for v in path))
        out.append("".join(x + "\n" for x in sorted(spelled)) + "===\n")
    return "".join(out)


def best_paths(text):
    """Graphs separated by "===" lines; each: "v id sequence" ("-" for an
    empty sequence), "e source target multiplicity", "src id" and "sink id".
    Prints, per graph, every edge path from the source to the sink
    (networkx.all_simple_edge_paths) as "score bases", best first, then
    "===". A path's score sums log10(w_e / W_v) over its edges, with w_e =
    max(multiplicity, 0.5) and W_v the weight of those out-edges of v whose
    target reaches the sink.
    """
    out = []
    for block in text.split("===\n"):
        if not block.strip():
            continue
        g = nx.MultiDiGraph()
        seq = {}
        src = sink = None
        for line in block.splitlines():
            f = line.split()
            if f[0] == "v":
                seq[int(f[1])] = "" if f[2] == "-" else f[2]
                g.add_node(int(f[1]))
            elif f[0] == "e":
                g.add_edge(int(f[1]), int(f[2]), w=max(float(f[3]), 0.5))
            elif f[0] == "src":
                src = int(f[1])
            elif f[0] == "sink":
                sink = int(f[1])
        reaches = nx.ancestors(g, sink) | {sink}
        total = {v: sum(d["w"] for _, t, d in g.out_edges(v, data=True) if t in reaches) for v in g}
        paths = []
        if src == sink:
            paths.append((0.0, seq[src]))
        else:
            for path in nx.all_simple_edge_paths(g, src, sink):
                score = sum(math.log10(g.edges[e]["w"] / total[e[0]]) for e in path)
                paths.append((score, seq[src] + "".join(seq[e[1]] for e in path)))
        paths.sort(key=lambda p: -p[0])
        out.append("".join("%.17g %s\n" % p for p in paths) + "===\n")
    return "".join(out)


def main():
    text = sys.stdin.read()
    command = sys.argv[1]
    if command == "ops":
        sys.stdout.write(replay_ops(text))
    elif command == "kmerids":
        sys.stdout.write(kmer_ids(text))
    elif command == "seqgraph":
        sys.stdout.write(sequence_graph(text))
    elif command == "threading":
        sys.stdout.write(threading(text))
    elif command == "graphop":
        sys.stdout.write(graph_ops(text))
    elif command == "seqpaths":
        sys.stdout.write(sequence_paths(text))
    elif command == "bestpaths":
        sys.stdout.write(best_paths(text))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
