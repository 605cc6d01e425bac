// The k-mer path graph: conversion from the pruned k-mer graph against the
// chains and sequence scans of tests/algo/assembler/pathgraph_model.py,
// size steps against its transcription of lower, connect and merge, the
// graph checks, the dump text and the path cover.
#include "algo/assembler/kmerpathgraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/graphops.h"
#include "algo/assembler/kmerpathfixup.h"

namespace {

using GRAPH::KmerPathGraph;
using GRAPH::ReadSequenceList;

// A region: the reference first, then the reads, all in one sample.
struct Region {
    std::string ref;
    std::vector<std::string> reads;
    ReadSequenceList list;

    void fill()
    {
        list.push("ref", "s", ref.c_str(), 0, static_cast<int>(ref.size()), 1, true);
        for (const std::string& r : reads)
            list.push("read", "s", r.c_str(), 0, static_cast<int>(r.size()), 1, false);
    }
};

// The reads of a random region: pieces of the reference and of a haplotype
// with a few events, some carrying a sequencing error; every fourth region
// has a repeat in its reference. Short reads leave junctions that no read
// spans.
void randomRegion(std::mt19937& rng, Region& r, size_t minReadLength = 40)
{
    r.ref = randomBases(rng, 100 + rng() % 100);
    if (rng() % 4 == 0) {
        const std::string unit = r.ref.substr(10, 8 + rng() % 8);
        r.ref.insert(40 + rng() % 40, unit);
    }
    const std::string alt = withRandomEvents(rng, r.ref, 1 + rng() % 3, 20, 6);
    for (int i = 0; i < 30; ++i) {
        const std::string& src = i % 2 ? alt : r.ref;
        const size_t len = std::min<size_t>(src.size(), minReadLength + rng() % 40);
        std::string read = src.substr(rng() % (src.size() - len + 1), len);
        if (rng() % 5 == 0)
            read[rng() % read.size()] = "ACGT"[rng() % 4];
        r.reads.push_back(read);
    }
    r.fill();
}

// Threads, prunes and converts the region at size k into g.
void buildPathGraph(Region& r, int k, int pruneFactor, KmerPathGraph& g, std::string* kmerGraphText = nullptr)
{
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(k, &factory, &r.list, false, 1, true);
    int32 ids = 0;
    std::unique_ptr<GRAPH::SeqKmerGraph> graph(builder.buildMultiKmerGraph(&ids, 0));
    GRAPH::pruneLowWeightChains(pruneFactor, *graph);
    if (kmerGraphText) {
        std::string& t = *kmerGraphText;
        t = "K " + std::to_string(k) + "\nRS " + std::string(factory.kmer(graph->refSourceKmerId)->bases, k) + " RE " +
            std::string(factory.kmer(graph->refSinkKmerId)->bases, k) + "\n";
        int n = 0;
        for (GRAPH::SeqKmerGraph::Vertex v : graph->vertices()) {
            v->index = n++;
            t += "V " + std::string((*graph)[v].kmer->bases, k) + " " + ((*graph)[v].onRef ? "1" : "0") + "\n";
        }
        for (GRAPH::SeqKmerGraph::Vertex v : graph->vertices())
            for (GRAPH::SeqKmerGraph::Edge e : graph->outEdges(v))
                t += "E " + std::to_string(v->index) + " " + std::to_string(e->target->index) + " " +
                     ((*graph)[e].isRef ? "1" : "0") + "\n";
    }
    g.init();
    GRAPH::convertKmerGraphToKmerPathGraph(factory, *graph, g, builder);
}

std::string sequencesText(const ReadSequenceList& list)
{
    std::string t;
    for (const GRAPH::ReadSequence& s : list.entries)
        t += "S " + std::string(s.isRef ? "1 " : "0 ") + std::to_string(s.start) + " " + std::to_string(s.stop) + " " +
             std::string(s.bases, s.stop) + "\n";
    return t;
}

int seqIndex(const ReadSequenceList& list, const GRAPH::ReadSequence* s)
{
    return static_cast<int>(s - list.entries.data());
}

// The whole state of a graph, as pathgraph_model.py reads it.
std::string stateText(const KmerPathGraph& g, const ReadSequenceList& list)
{
    std::string t = "K " + std::to_string(g.k) + " RS " + std::to_string(g.ref_source) + " RE " +
                    std::to_string(g.ref_sink) + "\n" + sequencesText(list);
    for (const GRAPH::OccurrenceList& l : g.occurrenceLists) {
        t += "L " + std::to_string(l.length);
        for (const GRAPH::Occurrence& o : l.occurrences)
            t += " " + std::to_string(seqIndex(list, o.seq)) + ":" + std::to_string(o.pos);
        t += "\n";
    }
    t += "F " + std::to_string(g.freeOccurrenceList) + "\n";
    for (const GRAPH::KmerVertex& v : g.kmers) {
        char head[128];
        snprintf(head, sizeof head, "V %d %d %d %d %d %d %d", v.isRef, v.not_valid, v.refStart, v.refEnd,
                 static_cast<int>(v.refidx), v.refOccurrences, v.readOccurrences);
        t += head;
        for (int32 p : v.inPaths)
            t += " " + std::to_string(p);
        t += " |";
        for (int32 p : v.outPaths)
            t += " " + std::to_string(p);
        t += "\n";
    }
    for (const GRAPH::KmerPath& p : g.paths)
        t += "P " + std::to_string(p.start_kmer_id) + " " + std::to_string(p.end_kmer_id) + " " +
             std::to_string(p.isRef) + " " + std::to_string(p.not_valid) + " " + p.seq + "\n";
    return t;
}

// Every vertex and path of a graph (only the valid ones with validOnly),
// each occurrence list by its contents instead of its number (graphs that
// reused other storage number them differently).
std::string graphText(const KmerPathGraph& g, const ReadSequenceList& list, bool validOnly = false)
{
    std::string t =
        "K " + std::to_string(g.k) + " RS " + std::to_string(g.ref_source) + " RE " + std::to_string(g.ref_sink) + "\n";
    auto occurrences = [&](int32 id) {
        if (id < 0)
            return std::string(" -");
        std::string o = " L" + std::to_string(g.occurrenceLists[id].length) + ":";
        for (const GRAPH::Occurrence& x : g.occurrenceLists[id].occurrences)
            o += " " + std::to_string(seqIndex(list, x.seq)) + ":" + std::to_string(x.pos);
        return o;
    };
    for (const GRAPH::KmerVertex& v : g.kmers) {
        if (validOnly && v.not_valid)
            continue;
        char head[128];
        snprintf(head, sizeof head, "V%d %d %d %d %d %d", static_cast<int>(&v - g.kmers.data()), v.isRef, v.not_valid,
                 v.refStart, v.refEnd, static_cast<int>(v.refidx));
        t += head + occurrences(v.refOccurrences) + " /" + occurrences(v.readOccurrences) + " <";
        for (int32 p : v.inPaths)
            t += " " + std::to_string(p);
        t += " >";
        for (int32 p : v.outPaths)
            t += " " + std::to_string(p);
        t += "\n";
    }
    for (const GRAPH::KmerPath& p : g.paths)
        if (!validOnly || !p.not_valid)
            t += "P" + std::to_string(&p - g.paths.data()) + " " + std::to_string(p.start_kmer_id) + " " +
                 std::to_string(p.end_kmer_id) + " " + std::to_string(p.isRef) + std::to_string(p.not_valid) +
                 std::to_string(p.isLoopEdge) + " " + p.seq + "\n";
    return t;
}

std::string dumpText(const KmerPathGraph& g)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    g.dump(f);
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// Runs the model once over all cases; one answer per case.
std::vector<std::string> runModel(const std::string& command, const std::vector<std::string>& cases)
{
    std::string input;
    for (size_t i = 0; i < cases.size(); ++i)
        input += (i ? "CASE\n" : "") + cases[i];
    int status = -1;
    const std::string out = runAssemblerScript("pathgraph_model.py " + command, input, &status);
    EXPECT_EQ(0, status) << out;
    std::vector<std::string> answers;
    size_t from = 0;
    for (size_t at; (at = out.find("CASE\n", from)) != std::string::npos; from = at + 5)
        answers.push_back(out.substr(from, at - from));
    answers.push_back(out.substr(from));
    EXPECT_EQ(cases.size(), answers.size());
    answers.resize(cases.size());
    return answers;
}

// True when reference paths lead from ref_source to ref_sink spelling ref.
bool referenceSpelled(const KmerPathGraph& g, const std::string& ref)
{
    std::function<bool(int, size_t)> walk = [&](int v, size_t done) {
        if (v == g.ref_sink && done == ref.size())
            return true;
        for (int32 pid : g.kmers[v].outPaths) {
            const GRAPH::KmerPath& p = g.paths[pid];
            const size_t add = p.seq.size() - g.k;
            if (p.isRef && done + add <= ref.size() && ref.compare(done, add, p.seq, g.k, add) == 0 &&
                walk(p.end_kmer_id, done + add))
                return true;
        }
        return false;
    };
    const size_t k = static_cast<size_t>(g.k);
    return g.ref_source >= 0 && !g.kmers[g.ref_source].outPaths.empty() &&
           g.paths[g.kmers[g.ref_source].outPaths[0]].seq.compare(0, k, ref, 0, k) == 0 && walk(g.ref_source, k);
}

// A hand-made graph of size k: n vertices and the given paths.
struct Edge {
    int from, to;
    std::string seq;
    bool isRef;
};
void makeGraph(KmerPathGraph& g, int k, int n, const std::vector<Edge>& edges, int source = 0, int sink = -1)
{
    g.init();
    g.reset(k, n, static_cast<int>(edges.size()));
    for (int i = 0; i < n; ++i)
        g.addKmer();
    for (Edge e : edges)
        g.addPath(e.from, e.to, e.seq, e.isRef);
    g.ref_source = source;
    g.ref_sink = sink < 0 ? n - 1 : sink;
}

}  // namespace

// Paths are the unbranched chains of the pruned k-mer graph and each vertex
// lists exactly the positions where its k-mer occurs in the reference and
// in the reads.
TEST(KmerPathGraph, ConversionFollowsChainsAndOccurrences)
{
    std::vector<std::string> cases;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        Region r;
        randomRegion(rng, r);
        const int k = 5 + seed % 10;
        KmerPathGraph g;
        std::string text;
        buildPathGraph(r, k, 2, g, &text);
        text += sequencesText(r.list);
        for (const GRAPH::KmerPath& p : g.paths)
            text += "GP " + std::to_string(p.start_kmer_id) + " " + std::to_string(p.end_kmer_id) + " " +
                    std::to_string(p.isRef) + " " + p.seq + "\n";
        for (size_t v = 0; v < g.kmers.size(); ++v)
            for (int kind = 0; kind < 2; ++kind) {
                const int list = kind ? g.kmers[v].readOccurrences : g.kmers[v].refOccurrences;
                if (list < 0)
                    continue;
                text += "GO " + std::to_string(v) + (kind ? " read" : " ref");
                for (const GRAPH::Occurrence& o : g.occurrenceLists[list].occurrences)
                    text += " " + std::to_string(seqIndex(r.list, o.seq)) + ":" + std::to_string(o.pos);
                text += "\n";
            }
        cases.push_back(text);
        EXPECT_TRUE(referenceSpelled(g, r.ref)) << "seed " << seed;
    }
    const std::vector<std::string> answers = runModel("convert", cases);
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ("ok\n", answers[i]) << "seed " << i + 1;
}

// Size steps agree with the Python transcription dump for dump (occurrence
// list numbers included), dangling pieces appear only with keepIsolated,
// unforced links rest on a (k+2)-base window of some sequence, and the
// reference paths spell the reference at every size. One region starts the
// reference with a k-mer it repeats later: the reference source must follow
// the reference's own continuation.
TEST(KmerPathGraph, FixupAgreesWithModel)
{
    std::vector<std::string> inputs, expected;
    for (unsigned seed = 0; seed <= 30; ++seed) {
        std::mt19937 rng(seed + 100);
        Region r;
        int k = 4 + seed % 8;
        if (seed == 0) {
            r.ref = "ACGTAGGCTTACGTCCATGGATTC";
            r.reads = {r.ref.substr(0, 16), r.ref.substr(6), r.ref.substr(2, 18)};
            r.fill();
            k = 4;
        } else {
            randomRegion(rng, r, seed % 2 ? 14 : 40);
        }
        KmerPathGraph graphs[2];
        buildPathGraph(r, k, 2, graphs[0], nullptr);
        graphs[1].init();
        std::string input = stateText(graphs[0], r.list), dumps;
        std::vector<HaplotypeInfo> dangling;
        for (int step = 0; step < 6; ++step) {
            const bool keep = step % 2 == 1, force = step % 3 != 0;
            input += "STEP " + std::to_string(keep) + " " + std::to_string(force) + "\n";
            KmerPathGraph& prev = graphs[step % 2];
            KmerPathGraph& next = graphs[1 - step % 2];
            dangling.clear();
            GRAPH::fixupKmerPathGraph(prev, next, dangling, r.ref, keep, false, force);
            dumps += dumpText(next);
            for (const HaplotypeInfo& h : dangling) {
                EXPECT_TRUE(h.score == 0 && !h.isRef && !h.atRefStart && !h.atRefEnd);
                dumps += "D " + h.bases + "\n";
            }
            EXPECT_TRUE(referenceSpelled(next, r.ref)) << "seed " << seed << " size " << next.k;
        }
        inputs.push_back(input);
        expected.push_back(dumps);
    }
    const std::vector<std::string> answers = runModel("fixup", inputs);
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(expected[i], answers[i]) << "seed " << i;
}

// Clean steps taken at once by advanceKmerPathGraph, then one fix-up, make
// the graph (every vertex and path, occurrences by content) and the dangling
// pieces that fix-ups one size at a time make, up to the read length. The
// regions have junctions that no read spans (short reads), repeats, and
// reads past the reference ends; some graphs are not in the advance's form
// at every size and take single steps there.
TEST(KmerPathGraph, AdvanceAgreesWithSteps)
{
    int advanced = 0, refused = 0;
    for (unsigned seed = 0; seed < 160; ++seed) {
        std::mt19937 rng(seed + 500);
        Region r;
        randomRegion(rng, r, seed % 3 == 0 ? 14 : 40);
        if (seed % 5 == 0) {
            // Reads that run past both reference ends.
            const std::string before = randomBases(rng, 12), after = randomBases(rng, 12);
            r.reads.push_back(before + r.ref.substr(0, 50));
            r.reads.push_back(r.ref.substr(r.ref.size() - 50) + after);
            r.list = ReadSequenceList();
            r.fill();
        }
        // Some reads use only a middle segment: the bases around it exist
        // but are not theirs.
        for (size_t i = 1; i < r.list.entries.size(); i += 3) {
            GRAPH::ReadSequence& q = r.list.entries[i];
            const int32 margin = std::max(2, q.stop / 4);
            q.start = static_cast<int32>(1 + rng() % margin);
            q.stop -= static_cast<int32>(rng() % margin);
        }
        const int k0 = 5 + seed % 12, maxK = 60;
        KmerPathGraph one[2], jump[2];
        buildPathGraph(r, k0, 2, one[0]);
        buildPathGraph(r, k0, 2, jump[0]);
        one[1].init();
        jump[1].init();
        int a = 0, b = 0;  // the current graph of each
        std::vector<HaplotypeInfo> danglingOne, danglingJump;
        bool loop = true;
        while (one[a].k < maxK) {
            const bool keep = one[a].k % 3 == 0;
            if (loop) {
                loop = one[a].hasLoop();
                jump[b].hasLoop();
            }
            if (loop) {
                GRAPH::fixupKmerPathGraph(one[a], one[1 - a], danglingOne, r.ref, keep, false, false);
                GRAPH::fixupKmerPathGraph(jump[b], jump[1 - b], danglingJump, r.ref, keep, false, false);
                a = 1 - a;
                b = 1 - b;
                continue;
            }
            const int taken = GRAPH::advanceKmerPathGraph(jump[b], maxK - jump[b].k - 1);
            (taken ? advanced : refused) += 1;
            for (int i = 0; i < taken; ++i) {
                GRAPH::fixupKmerPathGraph(one[a], one[1 - a], danglingOne, r.ref, one[a].k + 1 >= 20, false, true);
                a = 1 - a;
            }
            // The valid part already agrees; the fix-up makes the rest.
            ASSERT_EQ(graphText(one[a], r.list, true), graphText(jump[b], r.list, true))
                << "seed " << seed << " size " << one[a].k;
            GRAPH::fixupKmerPathGraph(jump[b], jump[1 - b], danglingJump, r.ref, jump[b].k + 1 >= 20, false, true);
            b = 1 - b;
            GRAPH::fixupKmerPathGraph(one[a], one[1 - a], danglingOne, r.ref, one[a].k + 1 >= 20, false, true);
            a = 1 - a;
            ASSERT_EQ(graphText(one[a], r.list), graphText(jump[b], r.list)) << "seed " << seed << " size " << one[a].k;
            ASSERT_EQ(danglingOne.size(), danglingJump.size()) << "seed " << seed;
            for (size_t i = 0; i < danglingOne.size(); ++i)
                EXPECT_EQ(danglingOne[i].bases, danglingJump[i].bases);
        }
    }
    // Both kinds occur.
    EXPECT_GT(advanced, 200);
    EXPECT_GT(refused, 200);

    // Reference flags that the reference does not bear out: paths 2 and 3
    // leave the branch at vertex 1 marked as reference, but no reference
    // window spells those links, so they lose the mark at the first step and
    // their end vertices 5 and 7 at the second; vertex 5 keeps a reference
    // occurrence, vertex 7 loses its last one.
    const std::string refBases = "AACCGGTTACGT";
    ReadSequenceList refList;
    refList.push("ref", "s", refBases.c_str(), 0, static_cast<int>(refBases.size()), 1, true);
    const GRAPH::ReadSequence& ref = refList.entries[0];
    // Vertex 2p starts path p, 2p + 1 ends it; positions of the reference
    // occurrences by vertex.
    auto build = [&](KmerPathGraph& g, const std::vector<Edge>& edges, const std::vector<std::pair<int, int>>& refAt) {
        makeGraph(g, 3, static_cast<int>(2 * edges.size()), edges, 0, 3);
        for (size_t p = 1; p < edges.size(); ++p)
            g.kmers[2 * p].not_valid = 1;
        for (const std::pair<int, int>& at : refAt) {
            g.kmers[at.first].isRef = 1;
            g.kmers[at.first].refOccurrences = g.newOccurrenceList(3);
            g.occurrenceLists[g.kmers[at.first].refOccurrences].occurrences.push_back({&ref, at.second});
        }
        g.set_refidx_start_end();
    };
    const std::vector<Edge> flags = {
        {0, 1, "AACCGG", true}, {1, 3, "CGGTTACGT", true}, {1, 5, "CGGAGTTAC", true}, {1, 7, "CGGCAGGTT", true}};
    {
        KmerPathGraph one[2], jump[2];
        const std::vector<std::pair<int, int>> refAt = {{0, 0}, {1, 3}, {3, 9}, {5, 7}, {7, 5}};
        build(one[0], flags, refAt);
        build(jump[0], flags, refAt);
        one[1].init();
        jump[1].init();
        std::vector<HaplotypeInfo> dangling;
        ASSERT_EQ(2, GRAPH::advanceKmerPathGraph(jump[0], 5));
        GRAPH::fixupKmerPathGraph(one[0], one[1], dangling, refBases, false, false, true);
        EXPECT_FALSE(one[1].paths[2].isRef || one[1].paths[3].isRef);
        GRAPH::fixupKmerPathGraph(one[1], one[0], dangling, refBases, false, false, true);
        EXPECT_FALSE(one[0].kmers[5].isRef || one[0].kmers[7].isRef);
        EXPECT_GE(one[0].kmers[5].refOccurrences, 0);
        EXPECT_EQ(-1, one[0].kmers[7].refOccurrences);
        EXPECT_TRUE(one[0].paths[1].isRef);
        EXPECT_EQ(graphText(one[0], refList, true), graphText(jump[0], refList, true));
        GRAPH::fixupKmerPathGraph(one[0], one[1], dangling, refBases, false, false, true);
        GRAPH::fixupKmerPathGraph(jump[0], jump[1], dangling, refBases, false, false, true);
        EXPECT_EQ(graphText(one[1], refList), graphText(jump[1], refList));
    }
    {
        // Vertex 5 holds the reference's last k-mer too, and the fix-up
        // moves the reference end there: no advance.
        KmerPathGraph g, next;
        build(g, {flags[0], flags[1], {1, 5, "CGGAACGT", false}}, {{0, 0}, {1, 3}, {3, 9}, {5, 9}});
        EXPECT_EQ(0, GRAPH::advanceKmerPathGraph(g, 5));
        EXPECT_EQ(3, g.k);
        next.init();
        std::vector<HaplotypeInfo> dangling;
        GRAPH::fixupKmerPathGraph(g, next, dangling, refBases, false, false, true);
        EXPECT_EQ(5, next.ref_sink);
    }
}

// A vertex k-mer appearing at the start of the reference and again later
// closes a chain onto itself: a self-path that hasLoop marks 'L'.
TEST(KmerPathGraph, SelfPathAndLoops)
{
    Region r;
    r.ref = "TTACGCCCACGAA";
    r.fill();
    KmerPathGraph g;
    buildPathGraph(r, 3, 1, g);
    bool self = false;
    for (const GRAPH::KmerPath& p : g.paths)
        self |= p.start_kmer_id == p.end_kmer_id && p.seq == "ACGCCCACG";
    EXPECT_TRUE(self) << dumpText(g);
    EXPECT_TRUE(g.hasLoop());
    EXPECT_NE(std::string::npos, dumpText(g).find(" ACGCCCACG 1(2)]RL\n")) << dumpText(g);

    // Random graphs against networkx.
    std::mt19937 rng(7);
    std::vector<std::string> cases, expected;
    for (int i = 0; i < 150; ++i) {
        const int n = 2 + rng() % 8, m = rng() % 12;
        std::vector<Edge> edges;
        std::string text = "N " + std::to_string(n) + "\n";
        for (int e = 0; e < m; ++e) {
            edges.push_back({static_cast<int>(rng() % n), static_cast<int>(rng() % n), "AAAA", false});
            text += "P " + std::to_string(edges.back().from) + " " + std::to_string(edges.back().to) + "\n";
        }
        KmerPathGraph h;
        makeGraph(h, 3, n, edges);
        const bool loop = h.hasLoop();
        cases.push_back(text);
        expected.push_back(loop ? "loop\n" : "none\n");
        EXPECT_EQ(loop, dumpText(h).find("L\n") != std::string::npos);
    }
    const std::vector<std::string> answers = runModel("loop", cases);
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(expected[i], answers[i]) << cases[i];
}

// hasLongIndel on a 150-base deletion bubble, nextTopologyChange, the 16-bit
// reference positions, isolated vertices and the reference ends in merges.
TEST(KmerPathGraph, Checks)
{
    {
        std::mt19937 rng(11);
        Region r;
        r.ref = randomBases(rng, 400);
        const std::string del = r.ref.substr(0, 150) + r.ref.substr(300);
        for (int i = 0; i < 3; ++i)
            r.reads.push_back(del);
        r.fill();
        KmerPathGraph g;
        buildPathGraph(r, 15, 2, g);
        EXPECT_TRUE(g.hasLongIndel(100));
        EXPECT_FALSE(g.hasLongIndel(200));
        Region plain;
        plain.ref = r.ref;
        plain.reads = {r.ref};
        plain.fill();
        buildPathGraph(plain, 15, 2, g);
        EXPECT_FALSE(g.hasLongIndel(0));
    }
    {
        struct Case {
            const char* name;
            std::vector<Edge> edges;
            int n, maxKmerSize, expected;
        } cases[] = {
            // Vertex 2 has two in-paths and two out-paths.
            {"branching both ways",
             {{0, 2, "AAAAA", 1}, {1, 2, "CAAAA", 0}, {2, 3, "AAAAC", 1}, {2, 4, "AAAAG", 0}},
             5,
             30,
             4},
            // Path 2 -> 3 runs from a merge to a branch: its length counts.
            {"merge then branch",
             {{0, 2, "AAAAA", 1},
              {1, 2, "CAAAA", 0},
              {2, 3, std::string(17, 'A'), 1},
              {3, 4, "AAAAC", 1},
              {3, 5, "AAAAG", 0}},
             6,
             30,
             17},
            {"merge then branch, capped",
             {{0, 2, "AAAAA", 1},
              {1, 2, "CAAAA", 0},
              {2, 3, std::string(17, 'A'), 1},
              {3, 4, "AAAAC", 1},
              {3, 5, "AAAAG", 0}},
             6,
             15,
             15},
            {"a plain bubble", {{0, 1, "AAAAA", 1}, {0, 1, "AAACA", 0}, {1, 2, "AAAAC", 1}}, 3, 30, 30},
        };
        for (const Case& c : cases) {
            KmerPathGraph g;
            makeGraph(g, 4, c.n, c.edges);
            EXPECT_EQ(c.expected, g.nextTopologyChange(c.maxKmerSize)) << c.name;
        }
    }
    {
        // Positions keep their low 16 bits.
        GRAPH::ReadSequence seq;
        KmerPathGraph g;
        makeGraph(g, 3, 2, {{0, 1, "AAAA", true}});
        const int positions[][2] = {{32767, 32767}, {32768, -32768}, {65535, -1}, {70000, 4464}};
        for (const auto& p : positions) {
            g.kmers[0].isRef = 1;
            g.kmers[0].refOccurrences = g.newOccurrenceList(3);
            g.occurrenceLists[g.kmers[0].refOccurrences].occurrences.push_back({&seq, p[0]});
            g.set_refidx_start_end();
            EXPECT_EQ(p[1], g.kmers[0].refidx) << p[0];
        }
    }
    {
        // Vertex 2 -> 3 is a 4-base path at k = 3 with no occurrences: its
        // vertex at size 4 gets no link and goes, kept only on request.
        GRAPH::ReadSequence ref;
        const std::string refBases = "CCGTTGA";
        ref.bases = refBases.c_str();
        ref.stop = static_cast<int32>(refBases.size());
        ref.isRef = true;
        for (bool keep : {false, true}) {
            KmerPathGraph prev, next;
            makeGraph(prev, 3, 4, {{0, 1, refBases, true}, {2, 3, "ACGT", false}}, 0, 1);
            for (int v = 0; v < 2; ++v) {
                prev.kmers[v].isRef = 1;
                prev.kmers[v].refOccurrences = prev.newOccurrenceList(3);
                prev.occurrenceLists[prev.kmers[v].refOccurrences].occurrences.push_back({&ref, v ? 4 : 0});
            }
            prev.set_refidx_start_end();
            next.init();
            std::vector<HaplotypeInfo> dangling;
            GRAPH::fixupKmerPathGraph(prev, next, dangling, refBases, keep, false, false);
            EXPECT_EQ(1, next.validPathCount());
            EXPECT_EQ(2, next.validKmerCount());
            ASSERT_EQ(keep ? 1u : 0u, dangling.size());
            if (keep) {
                EXPECT_EQ("ACGT", dangling[0].bases);
            }
            EXPECT_TRUE(next.kmers[next.ref_source].refStart && next.kmers[next.ref_sink].refEnd);
        }
    }
    {
        // Source 1 and sink 2 have one in-path and one out-path each; only
        // vertex 3 is merged away.
        KmerPathGraph g;
        makeGraph(g, 3, 5, {{0, 1, "AAAC", 1}, {1, 3, "AACG", 1}, {3, 2, "ACGT", 1}, {2, 4, "CGTT", 1}}, 1, 2);
        g.mergeSimpleVertices();
        EXPECT_FALSE(g.kmers[1].not_valid || g.kmers[2].not_valid);
        EXPECT_TRUE(g.kmers[3].not_valid);
        EXPECT_EQ("AACGT", g.paths[1].seq);
        EXPECT_TRUE(g.paths[2].not_valid);
        EXPECT_EQ(std::vector<int32>{1}, g.kmers[2].inPaths);
    }
}

// The dump text, and the consistency lines on standard error.
TEST(KmerPathGraph, DumpText)
{
    KmerPathGraph g;
    makeGraph(g, 3, 3, {{0, 1, "ACGTA", true}, {1, 2, "GTAC", false}});
    g.kmers[0].isRef = g.kmers[0].refStart = 1;
    g.kmers[0].refidx = 0;
    g.kmers[0].refOccurrences = 4;
    g.kmers[0].readOccurrences = 7;
    g.kmers[2].outPaths.push_back(0);  // not its out-path: reported
    testing::internal::CaptureStderr();
    const std::string text = dumpText(g);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("PathGraph_K3_KC3_EC2_RS0_RE2{\n"
              "P0[0(0) ACGTA 1(-1)]R \n"
              "P1[1(-1) GTAC 2(-1)]  \n"
              "> V0(0)[4,7]RS > 0\n"
              "0 > V1(-1)[-1,-1] > 1\n"
              "1 > V2(-1)[-1,-1] > 0\n"
              "}\n",
              text);
    EXPECT_EQ("error : in edge 0 of kmer 2 , start kmer id is 0\n", err);
}

// The path cover: random graphs after some size steps re-walk in Python and
// use every path; a merging vertex hands its records out as its first
// in-path takes all but the first; the reference-end flags; cycles and deep
// chains end.
TEST(KmerPathGraph, PathCover)
{
    std::vector<std::string> cases;
    for (unsigned seed = 1; seed <= 25; ++seed) {
        std::mt19937 rng(seed + 300);
        Region r;
        randomRegion(rng, r);
        KmerPathGraph graphs[2];
        const int k = 6 + seed % 6;
        buildPathGraph(r, k, 2, graphs[0]);
        graphs[1].init();
        std::vector<HaplotypeInfo> dangling, records;
        for (int step = 0; step < 3; ++step)
            GRAPH::fixupKmerPathGraph(graphs[step % 2], graphs[1 - step % 2], dangling, r.ref, false, false, true);
        KmerPathGraph& g = graphs[1];
        if (g.hasLoop())
            continue;
        g.collectPathCover(records, false);
        std::string text = "K " + std::to_string(g.k) + "\n";
        for (const GRAPH::KmerPath& p : g.paths)
            if (!p.not_valid)
                text +=
                    "P " + std::to_string(p.start_kmer_id) + " " + std::to_string(p.end_kmer_id) + " " + p.seq + "\n";
        for (const HaplotypeInfo& h : records)
            text += "R " + h.bases + "\n";
        cases.push_back(text);
    }
    for (const std::string& answer : runModel("cover", cases))
        EXPECT_EQ("ok\n", answer);

    // Sources 0 (reference start) and 1 merge into 2, which branches to the
    // sinks 3 (reference end), 4 and 5.
    KmerPathGraph g;
    makeGraph(g, 3, 6,
              {{0, 2, "AAACGT", true},
               {1, 2, "TTCGT", false},
               {2, 3, "CGTAA", true},
               {2, 4, "CGTCC", false},
               {2, 5, "CGTGG", false}},
              0, 3);
    g.kmers[0].isRef = g.kmers[0].refStart = 1;
    g.kmers[1].refStart = 1;  // not on the reference: no start flag
    g.kmers[3].isRef = g.kmers[3].refEnd = 1;
    std::vector<HaplotypeInfo> records;
    testing::internal::CaptureStderr();
    g.collectPathCover(records, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("AAACGTCC", records[0].bases);
    EXPECT_EQ("AAACGTGG", records[1].bases);
    EXPECT_EQ("TTCGTAA", records[2].bases);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(records[i].atRefStart && !records[i].atRefEnd && !records[i].isRef);
    EXPECT_TRUE(!records[2].atRefStart && records[2].atRefEnd && !records[2].isRef);
    EXPECT_NE(std::string::npos, trace.find("kmer 0*\n0 bases=AAACGTCC,S,score=0*.00000001\n")) << trace;

    // A cycle behind a source ends the walk there.
    makeGraph(g, 3, 3, {{0, 1, "AAAC", false}, {1, 2, "AACG", false}, {2, 1, "ACAA", false}});
    g.collectPathCover(records, false);
    EXPECT_TRUE(records.empty());
    // Walks of chains too deep for a call stack end (each vertex of the
    // cover keeps its whole suffix, so that chain is shorter).
    for (int deep : {300000, 5000}) {
        std::vector<Edge> chain;
        for (int i = 0; i + 1 < deep; ++i)
            chain.push_back({i, i + 1, "ACGT", true});
        makeGraph(g, 3, deep, chain);
        EXPECT_FALSE(g.hasLoop());
        EXPECT_FALSE(g.hasLongIndel(0));
        if (deep > 5000)
            continue;
        g.collectPathCover(records, false);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(static_cast<size_t>(deep + 2), records[0].bases.size());
    }
}
