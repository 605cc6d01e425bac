#!/usr/bin/python3
"""Reference models of the local-assembly graphs, fed as text by the C++ tests.

  graph_model.py ops       replays graph edits on a networkx.MultiDiGraph
  graph_model.py kmerids   numbers k-mers with a dict and a successor cache
  graph_model.py seqgraph  converts a k-mer graph into a sequence graph

Each command reads its input on standard input and prints the dump the C++
test prints for its own structure; the test compares the two texts.
"""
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


def main():
    text = sys.stdin.read()
    command = sys.argv[1]
    if command == "ops":
        sys.stdout.write(replay_ops(text))
    elif command == "kmerids":
        sys.stdout.write(kmer_ids(text))
    elif command == "seqgraph":
        sys.stdout.write(sequence_graph(text))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
