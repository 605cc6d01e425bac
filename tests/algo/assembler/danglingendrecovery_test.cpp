#include "algo/assembler/danglingendrecovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/cigarutils.h"

namespace {

bool repeatFree(const std::string& s, int k)
{
    std::set<std::string> seen;
    for (size_t p = 0; p + k <= s.size(); ++p)
        if (!seen.insert(s.substr(p, k)).second)
            return false;
    return true;
}

using GRAPH::DanglingAlignment;
using GRAPH::DanglingEndRecovery;
using GRAPH::MultiSampleEdge;
using GRAPH::SeqKmerGraph;

// A hand-made k-mer graph whose vertices are named by the last base of
// their k-mers: each vertex gets a k-mer of its own ending in that base.
struct Hand {
    KMerFactory table;
    std::vector<std::string*> store;
    int32 counter = 0;
    SeqKmerGraph g{4, &counter, 1};
    ~Hand()
    {
        for (std::string* s : store)
            delete s;
    }
    SeqKmerGraph::Vertex vertex(char last)
    {
        std::string* s = new std::string("XYZ");
        (*s)[0] = static_cast<char>('a' + counter % 26);
        (*s)[1] = static_cast<char>('a' + counter / 26);
        *s += last;
        store.push_back(s);
        const uint64 id = table.findOrAdd(s->c_str(), 4, kmerHash(s->c_str(), 4));
        return g.addKmerVertex(table.kmer(id), static_cast<int32>(id));
    }
    // A chain of vertices spelling `bases` after `from` (or a fresh start).
    std::vector<SeqKmerGraph::Vertex> chain(SeqKmerGraph::Vertex from, const std::string& bases, bool ref,
                                            int weight = 3)
    {
        std::vector<SeqKmerGraph::Vertex> vs;
        SeqKmerGraph::Vertex prev = from;
        for (char c : bases) {
            SeqKmerGraph::Vertex v = vertex(c);
            if (prev)
                g.addOrMergeEdge(prev, v, MultiSampleEdge(ref, weight, 1));
            vs.push_back(v);
            prev = v;
        }
        return vs;
    }
    bool hasEdge(SeqKmerGraph::Vertex s, SeqKmerGraph::Vertex t) const { return g.findEdge(s, t) != nullptr; }
};

// Reference bases ACGTTA from the branching vertex, branch ACGATA,
// alignment 6M: the branch's fourth vertex joins reference vertex 4.
TEST(DanglingTail, WorkedExample)
{
    Hand h;
    std::vector<SeqKmerGraph::Vertex> ref = h.chain(nullptr, "GACGTTA", true);
    std::vector<SeqKmerGraph::Vertex> branch = h.chain(ref[1], "CGATA", false);
    DanglingEndRecovery r(&h.table, &h.g);
    DanglingAlignment a;
    ASSERT_TRUE(r.alignDanglingTail(branch.back(), 2, 4, a));
    EXPECT_EQ("ACGTTA", a.referenceBases);
    EXPECT_EQ("ACGATA", a.branchBases);
    EXPECT_EQ("6M", cigarToString(a.cigar));
    const size_t edges = h.g.edgeCount();
    EXPECT_EQ(1, r.joinDanglingTail(a));
    EXPECT_EQ(edges + 1, h.g.edgeCount());
    SeqKmerGraph::Edge e = h.g.findEdge(branch[2], ref[5]);
    ASSERT_TRUE(e);
    EXPECT_FALSE(h.g[e].isRef);
    EXPECT_EQ(1, h.g[e].multiplicity);
    // A second join finds the edge and leaves it as it was.
    h.g[e].multiplicity = 9;
    EXPECT_EQ(1, r.joinDanglingTail(a));
    EXPECT_EQ(9, h.g[e].multiplicity);
    EXPECT_EQ(edges + 1, h.g.edgeCount());
}

TEST(DanglingTail, RecoveryOverTheGraph)
{
    struct Case {
        const char* name;
        const char* branch;
        int minLength;
        int weakAt;  // index of a branch edge of weight 1, -1 for none, -2: not attached
        bool joined;
    };
    // The reference runs G A C G T T A C C; the branch leaves after the A.
    const Case cases[] = {
        {"snp joins", "CGATACC", 4, -1, true},
        {"too short for 4", "CGA", 4, -1, false},
        {"long enough for 0", "CG", 0, -1, false},  // the alignment's suffix runs back to the branching vertex
        {"weak edge cuts the branch", "CGATACC", 4, 1, false},
        {"detached chain: the walk meets no branching vertex", "CGATACC", 4, -2, false},
        // An insertion joins unless its last base repeats the branching
        // vertex's base: the alignment then puts it first (1I8M, 2I8M), its
        // suffix runs back to the branching vertex and the branch is left,
        // as it is at the largest k-mer size in tandem repeats.
        {"insertion of another base joins", "TCGTTACC", 4, -1, true},
        {"insertion ending in the branching base", "ACGTTACC", 4, -1, false},
        {"two-base insertion ending in it", "TACGTTACC", 4, -1, false},
    };
    for (const Case& c : cases) {
        Hand h;
        std::vector<SeqKmerGraph::Vertex> ref = h.chain(nullptr, "GACGTTACC", true);
        std::vector<SeqKmerGraph::Vertex> branch;
        SeqKmerGraph::Vertex prev = c.weakAt == -2 ? nullptr : ref[1];
        for (size_t i = 0; c.branch[i]; ++i) {
            branch.push_back(h.vertex(c.branch[i]));
            if (prev)
                h.g.addEdge(prev, branch.back(), MultiSampleEdge(false, static_cast<int>(i) == c.weakAt ? 1 : 3, 1));
            prev = branch.back();
        }
        h.g.setRefSource(ref.front());
        h.g.setRefSink(ref.back());
        const size_t edges = h.g.edgeCount();
        DanglingEndRecovery r(&h.table, &h.g);
        r.recoverDanglingTails(2, c.minLength);
        EXPECT_EQ(c.joined ? edges + 1 : edges, h.g.edgeCount()) << c.name;
        EXPECT_EQ(ref.size() + branch.size(), h.g.vertexCount()) << c.name;
    }
}

TEST(DanglingEnds, CigarAcceptance)
{
    struct Case {
        const char* cigar;
        bool tail, head;
    };
    const Case cases[] = {
        {"3M1I2M", true, true}, {"1D5M", true, false},        {"5M1I", false, true},      {"1I5M", true, false},
        {"6M", true, true},     {"1M1I1M1I1M", false, false}, {"2M1D2M1I", false, false}, {"2M1D2M", true, true},
    };
    for (const Case& c : cases) {
        const Cigar cigar = parseCigarString(c.cigar);
        EXPECT_EQ(c.tail, GRAPH::acceptsTailCigar(cigar)) << c.cigar;
        EXPECT_EQ(c.head, GRAPH::acceptsHeadCigar(cigar)) << c.cigar;
    }
}

TEST(DanglingEnds, InternalErrors)
{
    Hand h;
    std::vector<SeqKmerGraph::Vertex> ref = h.chain(nullptr, "GACG", true);
    DanglingEndRecovery r(&h.table, &h.g);
    auto text = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no throw");
    };
    EXPECT_EQ("recover dangling tail for vertex out-degree > 0", text([&] { r.recoverDanglingTail(ref[0], 2, 4); }));
    DanglingAlignment a;
    a.cigar = parseCigarString("5M1I");
    EXPECT_EQ("The last cigar is not M", text([&] { r.joinDanglingTail(a); }));
    a.cigar = parseCigarString("1I5M");
    EXPECT_EQ("The first Cigar element is not M", text([&] { r.joinDanglingHead(a); }));
}

// A read that starts inside the reference with a SNP near its start makes
// a head: three new k-mers joining the reference after the SNP. Aligned
// backwards from the joining vertex, the mismatch lies beyond the branch, so
// the head is first lengthened by new vertices for the missing k-mers.
TEST(DanglingHead, ExtendsAndJoins)
{
    const int k = 5;
    std::mt19937 rng(12);
    std::string ref;
    do
        ref = randomBases(rng, 60);
    while (!repeatFree(ref, k));
    std::string read = ref.substr(20, 30);
    read[2] = ref[22] == 'A' ? 'C' : 'A';
    GRAPH::ReadSequenceList list;
    const char* sample = "S";
    list.push("ref", sample, ref.c_str(), 0, 60, 1, true);
    list.push("read", sample, read.c_str(), 0, 30, 1, false);
    KMerFactory table;
    GRAPH::ReadSequenceKmerGraphBuilder builder(k, &table, &list, false, 1, false);
    int32 counter = 0;
    std::unique_ptr<SeqKmerGraph> g(builder.buildReadThreadingGraph(&counter, 0));
    ASSERT_TRUE(g);
    ASSERT_EQ(56u + 3u, g->vertexCount());
    std::vector<SeqKmerGraph::Vertex> refVertex;  // by reference k-mer start
    SeqKmerGraph::Vertex h0 = nullptr;
    for (SeqKmerGraph::Vertex v : g->vertices()) {
        if ((*g)[v].onRef)
            refVertex.push_back(v);
        else if (!h0)
            h0 = v;
    }
    ASSERT_EQ(56u, refVertex.size());
    const size_t edges = g->edgeCount();

    DanglingEndRecovery r(&table, g.get());
    r.recoverDanglingHeads(1, 0);
    EXPECT_EQ(56u + 6u, g->vertexCount());
    EXPECT_EQ(0u, g->outDegree(h0));  // the old head end keeps no out-edge
    // Three new vertices and edges, one moved edge and the join.
    EXPECT_EQ(edges + 3, g->edgeCount());
    std::vector<SeqKmerGraph::Vertex> added;
    for (SeqKmerGraph::Vertex v : g->vertices())
        if ((*g)[v].id >= 59)
            added.push_back(v);
    ASSERT_EQ(3u, added.size());
    EXPECT_EQ(std::string(read, 0, k), std::string((*g)[added[0]].kmer->bases, k));  // the old end's k-mer again
    SeqKmerGraph::Edge join = g->findEdge(refVertex[17], added[2]);
    ASSERT_TRUE(join);
    EXPECT_FALSE((*g)[join].isRef);
    EXPECT_EQ(1, (*g)[join].multiplicity);
    // The joined path spells the read from the reference's base 17 on.
    std::string spelled((*g)[refVertex[17]].kmer->bases, k);
    for (SeqKmerGraph::Vertex v = added[2]; !(*g)[v].onRef; v = v->outHead->target)
        spelled += (*g)[v].kmer->bases[k - 1];
    EXPECT_EQ(ref.substr(17, 5) + read.substr(2, 5), spelled);
    EXPECT_EQ(1u, table.ownedSequences.size());
}

}  // namespace
